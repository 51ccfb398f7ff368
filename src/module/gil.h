// The interpreter lock as the module gives it up and takes it back, and what a thread does when
// the interpreter ends meanwhile.
//
// Once finalisation has begun, CPython ends any thread but the finalising one that takes the
// interpreter lock, with pthread_exit: an unwind (abi::__forced_unwind) through every frame of
// the thread. Through the module's frames it would abort the process (a noexcept destructor
// giving the lock back, a catch (...) of the native libraries that does not rethrow it) or run
// destructors that touch Python without its lock. So wherever the module takes the lock back, and
// where it calls Python code that may give it up meanwhile (callbacks, file-like objects), that
// unwind is caught at once, before any frame of the module or the native libraries, and the
// thread parks there for good: it holds no lock then, and the process ends around it as it would
// have around the ended thread. Whether a thread is ended stays CPython's decision, so there is
// no window between a check and the taking of the lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <utility>

namespace Nerix {

namespace py = pybind11;

// Never returns: the thread waits for the process to end.
[[noreturn]] inline void parkForExit() noexcept {
    for (;;) ::pause();
}

// The one way the module gives up the interpreter lock around a native call: the lock comes back
// when the guard ends, or the thread parks if the interpreter ends it meanwhile.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { retake(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    static void retake(PyThreadState* state) noexcept {
        try {
            PyEval_RestoreThread(state);
        } catch (abi::__forced_unwind&) {
            parkForExit();
        }
    }
    PyThreadState* state_;
};

// True when Python can still be entered from a native thread.
inline bool pythonAlive() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// The interpreter lock for a thread of the native libraries (a callback), when Python is still
// there: test it before use. A thread that Python already knows (one that called into the
// library) simply holds the lock for the guard's life.
class GilAcquire {
public:
    GilAcquire() {
        if (!pythonAlive()) return;
        try {
            state_ = PyGILState_Ensure();
        } catch (abi::__forced_unwind&) {
            parkForExit();
        }
        held_ = true;
    }
    ~GilAcquire() {
        if (held_) PyGILState_Release(state_);
    }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;
    explicit operator bool() const { return held_; }

private:
    PyGILState_STATE state_{};
    bool held_ = false;
};

// fn(*args), with the interpreter lock held; a Python error is thrown as error_already_set.
inline py::object callWithArgs(py::handle fn, const py::tuple& args) {
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
    } catch (abi::__forced_unwind&) {
        parkForExit();
    }
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

template <class... A>
py::object callPython(py::handle fn, A&&... args) {
    return callWithArgs(fn, py::make_tuple(std::forward<A>(args)...));
}

// obj.name(*args): the call of a file-like object's method (which may wait on I/O).
template <class... A>
py::object callMethod(py::handle obj, const char* name, A&&... args) {
    py::object method = obj.attr(name);
    return callWithArgs(method, py::make_tuple(std::forward<A>(args)...));
}

}  // namespace Nerix
