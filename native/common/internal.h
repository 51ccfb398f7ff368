// Shared internals of the stand-in libraries: logging, the caller's buffers and the registry
// of live handles. Not a public header: the module never includes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "nerixCommon.h"

#define NERIX_INTERNAL __attribute__((visibility("default")))

namespace nerix {

// ---- logging and the lock rule ----
//
// No library lock is ever held while the caller's code runs (a message sink, a renderer or
// server callback): that code may call back into the library, or wait for a thread that waits
// for one of our locks. So every lock under which the libraries may log or call out is a
// nerix::Mutex, which counts the library locks the thread holds, and every call into the caller
// goes through callOut(): it runs at once when the thread holds no library lock, else it is
// queued and run, in order, when the thread releases its last one. (A plain std::mutex remains
// only where it guards a container for a few instructions and nothing is called meanwhile.)

// Sends one message to every registered sink (any thread). Bytes of the message that are not
// UTF-8 are escaped (\xNN), so a sink always receives valid UTF-8.
NERIX_INTERNAL void log(LogLevel_t level, const std::string& message);

using SinkFn = void (*)(void*, const char*, LogLevel_t);
// Adds a sink; the same (function, user) pair is kept once.
NERIX_INTERNAL void addSink(SinkFn fn, void* user);

// Runs `fn` (a call into the caller's code) now, or once this thread holds no library lock.
NERIX_INTERNAL void callOut(std::function<void()> fn);
// Library locks this thread holds.
NERIX_INTERNAL int libraryLocksHeld();

// The text with every byte that is not part of a well-formed UTF-8 sequence written as \xNN.
NERIX_INTERNAL std::string escapeNonUtf8(std::string_view text);

// A lock of the libraries (see above). Use it with std::lock_guard or std::unique_lock; wait on
// it with CondVar only (a wait releases the lock without running queued call-outs).
class NERIX_INTERNAL Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    bool try_lock();
    // Runs the thread's queued call-outs when this was its last library lock.
    void unlock();

private:
    std::mutex m_;
};

// A condition variable over a Mutex. While it waits, the thread's queued call-outs stay queued:
// they run when the thread really lets go of its last lock, never from inside the wait.
class NERIX_INTERNAL CondVar {
public:
    template <class L>
    void wait(L& lock) {
        Waiting w;
        cv_.wait(lock);
    }
    template <class L, class Pred>
    void wait(L& lock, Pred pred) {
        Waiting w;
        cv_.wait(lock, std::move(pred));
    }
    template <class L, class Rep, class Period, class Pred>
    bool wait_for(L& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
        Waiting w;
        return cv_.wait_for(lock, d, std::move(pred));
    }
    template <class L, class Rep, class Period>
    std::cv_status wait_for(L& lock, const std::chrono::duration<Rep, Period>& d) {
        Waiting w;
        return cv_.wait_for(lock, d);
    }
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

private:
    struct NERIX_INTERNAL Waiting {
        Waiting();
        ~Waiting();
    };
    std::condition_variable_any cv_;
};

using Guard = std::lock_guard<Mutex>;
using Lock = std::unique_lock<Mutex>;

// Buffers handed to the caller: one allocator, matched by freeCharArray.
NERIX_INTERNAL char* makeBuffer(const void* data, size_t size);  // adds a trailing NUL
inline char* makeText(std::string_view text) { return makeBuffer(text.data(), text.size()); }

// The renderer's working directory, kept by the library (the process never changes directory):
// set through nerixGlobalSetWorkdir, used by every library to resolve relative paths. Until it
// is set it is the process's current directory.
NERIX_INTERNAL std::string workingDirectory();
NERIX_INTERNAL void setWorkingDirectory(const std::string& dir);

// Reads a whole regular file: opens it without blocking (a FIFO, a device or a directory is
// refused at once, never waited on), refuses anything that is not a regular file, and reads no
// more than the size the file had when opened, nor more than `maxBytes`. False with `why` (which
// names the path) otherwise. Every reader of the libraries opens its files through this.
NERIX_INTERNAL bool readRegularFile(const std::string& path, std::string& out, std::string& why,
                                    uint64_t maxBytes = UINT64_MAX);
// Opens a file as readRegularFile does, for a reader that takes its content a part at a time
// (straight into its own storage): the open descriptor, which the caller closes, and in `size`
// the file's size when opened (read no more than that). -1 with `why` otherwise.
NERIX_INTERNAL int openRegularFile(const std::string& path, uint64_t& size, std::string& why,
                                   uint64_t maxBytes = UINT64_MAX);

// Counters that tests read through the hooks library.
NERIX_INTERNAL void countRelease(const char* kind);
NERIX_INTERNAL long releaseCount(const char* kind);

// Live-object registry: every handle coming in from the caller is checked against it, so a
// null, released or foreign pointer is treated as null instead of being dereferenced.
template <class T>
class Registry {
public:
    void add(T* p) {
        std::lock_guard<std::mutex> g(mutex_);
        live_.insert(p);
    }
    void remove(T* p) {
        std::lock_guard<std::mutex> g(mutex_);
        live_.erase(p);
    }
    // The object if `p` is a live handle, else null.
    T* get(const void* p) {
        if (!p) return nullptr;
        std::lock_guard<std::mutex> g(mutex_);
        auto it = live_.find(static_cast<T*>(const_cast<void*>(p)));
        return it == live_.end() ? nullptr : *it;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mutex_);
        return live_.size();
    }

private:
    std::mutex mutex_;
    std::unordered_set<T*> live_;
};

}  // namespace nerix
