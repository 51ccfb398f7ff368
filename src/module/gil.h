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

#include <condition_variable>
#include <mutex>
#include <thread>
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

// Callbacks from the native libraries' threads, counted while they run in Python. A native
// thread must not be waiting for the interpreter lock, nor running Python, when finalisation
// begins: CPython would end it, and a thread joining it (a renderer's release) would wait for
// ever. So the module's last exit hook, which runs just before finalisation, closes the entrance:
// it waits (lock released) for the callbacks inside to return, and later ones are dropped.
class CallbackEntrance {
public:
    static bool enter() {
        State& s = state();
        std::lock_guard<std::mutex> g(s.mutex);
        if (s.closed && std::this_thread::get_id() != s.closer) return false;
        ++s.inside;
        ++depth();
        return true;
    }
    static void leave() {
        State& s = state();
        std::lock_guard<std::mutex> g(s.mutex);
        --s.inside;
        --depth();
        s.left.notify_all();
    }
    // At exit, with the interpreter lock held.
    static void close();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable left;
        int inside = 0;
        bool closed = false;
        std::thread::id closer;  // the exiting thread, which may still enter
    };
    static State& state() {
        static auto* s = new State();  // outlives the interpreter
        return *s;
    }
    // Callbacks of this thread that are running (the exit may start inside one).
    static int& depth() {
        static thread_local int d = 0;
        return d;
    }
};

// The interpreter lock for a callback from a thread of the native libraries, when Python can still
// take it: test it before use. A thread that Python already knows (one that called into the
// library) simply holds the lock for the guard's life.
class GilAcquire {
public:
    GilAcquire() {
        if (!pythonAlive() || !CallbackEntrance::enter()) return;
        try {
            state_ = PyGILState_Ensure();
        } catch (abi::__forced_unwind&) {
            parkForExit();
        }
        held_ = true;
    }
    ~GilAcquire() {
        if (!held_) return;
        PyGILState_Release(state_);
        CallbackEntrance::leave();
    }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;
    explicit operator bool() const { return held_; }

private:
    PyGILState_STATE state_{};
    bool held_ = false;
};

inline void CallbackEntrance::close() {
    State& s = state();
    std::unique_lock<std::mutex> g(s.mutex);
    s.closed = true;
    s.closer = std::this_thread::get_id();
    if (s.inside == depth()) return;
    g.unlock();
    GilRelease unlocked;  // the callbacks inside may be waiting for it
    g.lock();
    s.left.wait(g, [&] { return s.inside == depth(); });
}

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
