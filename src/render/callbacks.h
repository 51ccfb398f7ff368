// Python callables stored by the renderer and the server, and how the native library's threads
// reach them: take the interpreter lock first, then read the slot, then call. Nothing raised by
// a callable ever travels back into the native library.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace Nerix {

namespace py = pybind11;

// None or a callable taking Args; its signature reads Callable[[Args...], None].
template <class... Args>
struct PyCallback {
    py::object fn = py::none();
};

// True when Python can still be entered from a native thread.
inline bool pythonAlive() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// Marks the current thread as running a callback of the native library for as long as it lives.
// A native object must not be released from such a thread: its release may wait for the very
// thread that is delivering (a renderer's control thread delivering its finish callback).
class LibraryCallbackScope {
public:
    LibraryCallbackScope() { ++depth(); }
    ~LibraryCallbackScope() { --depth(); }
    LibraryCallbackScope(const LibraryCallbackScope&) = delete;
    LibraryCallbackScope& operator=(const LibraryCallbackScope&) = delete;
    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        static thread_local int d = 0;
        return d;
    }
};

// Releases of native objects put off because their last reference went inside a library
// callback. They run, without the interpreter lock, on the next thread that releases or creates a
// renderer or server outside any callback, and at the latest at interpreter exit (before
// finalisation, so that no native thread is still running then). Used with the interpreter lock
// held.
inline std::vector<std::function<void()>>& deferredReleases() {
    static auto* list = new std::vector<std::function<void()>>();
    return *list;
}

// Runs the deferred releases, unless this thread is inside a library callback.
inline void runDeferredReleases() {
    if (LibraryCallbackScope::active() || deferredReleases().empty()) return;
    std::vector<std::function<void()>> due;
    due.swap(deferredReleases());
    py::gil_scoped_release release;
    for (auto& fn : due) fn();
}

// Calls a callable with the interpreter lock held; errors go to the unraisable hook.
template <class... A>
void invokeCallback(const py::object& fn, const char* where, A&&... args) {
    if (fn.is_none()) return;
    try {
        fn(std::forward<A>(args)...);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(where);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(nullptr);
    }
}

// A text from the native library as str; a null or undecodable text becomes "".
inline py::object nativeText(const char* text) {
    if (!text) return py::str("");
    PyObject* s = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (!s) {
        PyErr_Clear();
        return py::str("");
    }
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace Nerix

namespace pybind11::detail {
template <class... Args>
struct type_caster<Nerix::PyCallback<Args...>> {
    PYBIND11_TYPE_CASTER(Nerix::PyCallback<Args...>,
                         const_name("Callable[[") + concat(make_caster<Args>::name...) + const_name("], None]"));
    bool load(handle src, bool) {
        if (!src.is_none() && !PyCallable_Check(src.ptr())) return false;
        value.fn = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const Nerix::PyCallback<Args...>& cb, return_value_policy, handle) { return cb.fn.inc_ref(); }
};
}  // namespace pybind11::detail
