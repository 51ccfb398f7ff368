// Python callables stored by the renderer and the server, and how the native library's threads
// reach them: take the interpreter lock first (GilAcquire), then read the slot, then call. Nothing
// raised by a callable ever travels back into the native library.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/gil.h"

namespace Nerix {

namespace py = pybind11;

// None or a callable taking Args; its signature reads Callable[[Args...], None].
template <class... Args>
struct PyCallback {
    py::object fn = py::none();
};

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

// The releases of native objects (renderers, servers), which wait for their threads to end. One
// whose last reference went inside a library callback, where it could wait for the very thread
// that is delivering (a renderer's control thread delivering its finish callback), is posted: a
// thread of its own runs those, in order, as soon as they are posted, without the interpreter
// lock, each waiting there for the callbacks in progress to return. The others run on the
// releasing thread (runHere), which may be a daemon thread as the interpreter ends. drain() waits
// for both kinds.
class Reaper {
public:
    // Any thread, with or without the interpreter lock.
    static void post(std::function<void()> release) {
        State& s = state();
        std::lock_guard<std::mutex> g(s.mutex);
        adopt(s);
        if (!s.threadStarted) {
            std::thread(&Reaper::run).detach();
            s.threadStarted = true;
        }
        const uint64_t ticket = ++s.issued;
        s.unfinished.insert(ticket);
        s.queue.emplace_back(ticket, std::move(release));
        s.changed.notify_all();
    }

    // Runs a release on the calling thread, which holds the interpreter lock: it is counted first,
    // then run without the lock (so threads waiting for it can finish). The exit hook may run as
    // soon as the lock is free, and must find it counted.
    template <class Release>
    static void runHere(Release&& release) {
        State& s = state();
        uint64_t ticket;
        {
            std::lock_guard<std::mutex> g(s.mutex);
            adopt(s);
            ticket = ++s.issued;
            s.unfinished.insert(ticket);
        }
        GilRelease unlocked;
        struct Finish {
            State& s;
            uint64_t ticket;
            ~Finish() { finished(s, ticket); }
        } finish{s, ticket};  // before the lock is taken back, where the thread may stay for good
        release();
    }

    // Waits until every release begun before the call has ended: at interpreter exit, before
    // finalisation, so that no native thread is still running then. Without the interpreter lock.
    static void drain() {
        State& s = state();
        std::unique_lock<std::mutex> g(s.mutex);
        if (s.pid != ::getpid()) return;
        const uint64_t target = s.issued;
        s.changed.wait(g, [&] { return s.unfinished.empty() || *s.unfinished.begin() > target; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::pair<uint64_t, std::function<void()>>> queue;
        std::set<uint64_t> unfinished;  // the tickets of the releases posted or running
        uint64_t issued = 0;            // the last ticket
        pid_t pid = 0;                  // the process these releases belong to
        bool threadStarted = false;     // this process's reaper thread
    };
    static State& state() {
        static auto* s = new State();  // outlives the interpreter and the reaper thread
        return *s;
    }
    // After a fork the reaper thread and the releases under way are the parent's: the child starts
    // its own thread, and the releases the parent had begun are not the child's to wait for.
    static void adopt(State& s) {
        if (s.pid == ::getpid()) return;
        s.pid = ::getpid();
        s.queue.clear();
        s.unfinished.clear();
        s.threadStarted = false;
    }
    static void finished(State& s, uint64_t ticket) {
        std::lock_guard<std::mutex> g(s.mutex);
        s.unfinished.erase(ticket);
        s.changed.notify_all();
    }
    static void run() {
        State& s = state();
        std::unique_lock<std::mutex> g(s.mutex);
        for (;;) {
            s.changed.wait(g, [&] { return !s.queue.empty(); });
            auto [ticket, release] = std::move(s.queue.front());
            s.queue.pop_front();
            g.unlock();
            release();
            release = nullptr;
            finished(s, ticket);
            g.lock();
        }
    }
};

// The wrappers that the native library's callbacks reach (renderers, servers), each under a number
// given once in the process's life. That number, not the wrapper's address, is the `user` of its
// callbacks: an event may have read its callback and be waiting for the interpreter lock while its
// wrapper goes and a new one is made at the same address; it must find nobody then. Read and
// written only with the interpreter lock held.
template <class T>
class CallbackTargets {
    static_assert(sizeof(void*) >= sizeof(uint64_t), "a callback's user pointer carries a 64-bit number");

public:
    // Registers a wrapper; the returned `user` names it until remove().
    static void* add(T* target) {
        static uint64_t last = 0;
        const uint64_t id = ++last;
        targets().emplace(id, target);
        return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    }
    static void remove(void* user) { targets().erase(key(user)); }
    // The wrapper that `user` names, or null once it is gone.
    static T* find(void* user) {
        auto it = targets().find(key(user));
        return it == targets().end() ? nullptr : it->second;
    }

    // At interpreter exit, before finalisation: every wrapper is shut down (T::shutDown) while
    // Python can still take its callbacks' calls, and every release under way is waited for (a
    // daemon thread's too). No native thread may be running afterwards: one that reaches for the
    // interpreter lock once finalisation has begun is ended by force.
    static void shutDownAll() {
        // Python references keep the wrappers alive while their native objects are released
        // without the interpreter lock (a callback meanwhile may drop the last reference).
        std::vector<std::pair<T*, py::object>> all;
        for (const auto& entry : targets())
            all.emplace_back(entry.second, py::cast(entry.second, py::return_value_policy::reference));
        for (auto& [target, keep] : all) target->shutDown();
        all.clear();
        GilRelease unlocked;
        Reaper::drain();
    }

private:
    static uint64_t key(void* user) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)); }
    static std::unordered_map<uint64_t, T*>& targets() {
        static auto* map = new std::unordered_map<uint64_t, T*>();  // outlives the interpreter
        return *map;
    }
};

// Calls a callable with the interpreter lock held; errors go to the unraisable hook.
template <class... A>
void invokeCallback(const py::object& fn, const char* where, A&&... args) {
    if (fn.is_none()) return;
    try {
        callPython(fn, std::forward<A>(args)...);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(where);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(nullptr);
    }
}

// A callback of the native library, from any thread: call(target) with the interpreter lock held,
// if the wrapper that registered the callback is still there.
template <class T, class Call>
void deliverTo(void* user, Call&& call) {
    if (!user) return;
    LibraryCallbackScope scope;
    GilAcquire gil;
    if (!gil) return;
    if (T* target = CallbackTargets<T>::find(user)) call(*target);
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
