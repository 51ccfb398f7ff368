// Shared internals of the stand-in libraries: logging, the caller's buffers and the registry
// of live handles. Not a public header: the module never includes it.
#pragma once

#include <atomic>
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
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Release counters that tests read through the hooks library: one atomic counter per kind, found
// without a lock (a release is counted on every hot path that frees an object). A hot path keeps
// the counter of its kind: `static auto& released = releaseCounter("value"); ++released;`.
NERIX_INTERNAL void countRelease(const char* kind);
NERIX_INTERNAL long releaseCount(const char* kind);
NERIX_INTERNAL std::atomic<long>& releaseCounter(const char* kind);

// A lock for a few instructions of work: the registry's writers (an object made or released on
// every accessor call) take it uncontended, where a mutex would cost a system-library call each.
class SpinLock {
public:
    void lock() {
        for (unsigned spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
            while (flag_.load(std::memory_order_relaxed)) {
                if (++spins > 64) std::this_thread::yield();
            }
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

// Live-object registry: every handle coming in from the caller is checked against it, so a
// null, released or foreign pointer is treated as null instead of being dereferenced.
//
// Every C call checks one or more handles, so a check takes no lock: the set is an open-addressing
// hash table read under a sequence counter (a reader retries when a writer changed the table while
// it looked) and changed only under the registry's lock. Tables replaced by a bigger one are kept
// until the registry goes, since a reader may still be looking at one.
template <class T>
class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry() {
        for (Slots* t : retired_) delete t;
        retired_.clear();
        // Objects that outlive a static registry (freed during exit) then find it empty.
        delete slots_.exchange(nullptr, std::memory_order_relaxed);
        count_ = 0;
    }

    void add(T* p) {
        if (!p) return;
        std::lock_guard<SpinLock> g(lock_);
        Slots* t = slots_.load(std::memory_order_relaxed);
        if (!t || (count_ + 1) * 2 > t->size()) t = grow(t);
        const uintptr_t key = reinterpret_cast<uintptr_t>(p);
        size_t i = t->home(key);
        for (;; i = t->next(i)) {
            const uintptr_t v = t->slot[i].load(std::memory_order_relaxed);
            if (v == key) return;  // already there
            if (v == 0) break;
        }
        beginWrite();
        t->slot[i].store(key, std::memory_order_relaxed);
        endWrite();
        ++count_;
        size_.store(count_, std::memory_order_relaxed);
    }

    void remove(T* p) {
        if (!p) return;
        std::lock_guard<SpinLock> g(lock_);
        Slots* t = slots_.load(std::memory_order_relaxed);
        if (!t) return;
        const uintptr_t key = reinterpret_cast<uintptr_t>(p);
        size_t i = t->home(key);
        for (;; i = t->next(i)) {
            const uintptr_t v = t->slot[i].load(std::memory_order_relaxed);
            if (v == key) break;
            if (v == 0) return;  // not there
        }
        // Backward-shift deletion: no tombstones, so probe chains stay short however many
        // objects come and go.
        beginWrite();
        size_t hole = i;
        for (size_t j = t->next(hole);; j = t->next(j)) {
            const uintptr_t v = t->slot[j].load(std::memory_order_relaxed);
            if (v == 0) break;
            const size_t h = t->home(v);
            // Move v into the hole unless its home lies cyclically in (hole, j].
            const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
            if (!stays) {
                t->slot[hole].store(v, std::memory_order_relaxed);
                hole = j;
            }
        }
        t->slot[hole].store(0, std::memory_order_relaxed);
        endWrite();
        --count_;
        size_.store(count_, std::memory_order_relaxed);
    }

    // The object if `p` is a live handle, else null. Lock-free.
    T* get(const void* p) const {
        if (!p) return nullptr;
        const uintptr_t key = reinterpret_cast<uintptr_t>(p);
        for (unsigned spins = 0;; ++spins) {
            const uint64_t before = seq_.load(std::memory_order_acquire);
            if (before & 1) {
                if (spins > 64) std::this_thread::yield();
                continue;
            }
            bool found = false;
            if (const Slots* t = slots_.load(std::memory_order_acquire)) {
                for (size_t i = t->home(key), n = 0; n < t->size(); i = t->next(i), ++n) {
                    const uintptr_t v = t->slot[i].load(std::memory_order_relaxed);
                    if (v == key) {
                        found = true;
                        break;
                    }
                    if (v == 0) break;
                }
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == before) return found ? static_cast<T*>(const_cast<void*>(p)) : nullptr;
        }
    }

    size_t size() const { return size_.load(std::memory_order_relaxed); }

private:
    struct Slots {
        explicit Slots(unsigned bits) : shift(64 - bits), mask((size_t(1) << bits) - 1), slot(new std::atomic<uintptr_t>[mask + 1]) {
            for (size_t i = 0; i <= mask; ++i) slot[i].store(0, std::memory_order_relaxed);
        }
        size_t size() const { return mask + 1; }
        // Fibonacci hashing of the address (its low bits are alignment, always zero).
        size_t home(uintptr_t key) const { return static_cast<size_t>((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift); }
        size_t next(size_t i) const { return (i + 1) & mask; }
        unsigned shift;
        size_t mask;
        std::unique_ptr<std::atomic<uintptr_t>[]> slot;
    };

    void beginWrite() {
        seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void endWrite() { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Caller holds the lock. At most half full, so every probe meets an empty slot.
    Slots* grow(Slots* old) {
        unsigned bits = 6;
        while ((size_t(1) << bits) < (count_ + 1) * 4) ++bits;
        auto fresh = std::make_unique<Slots>(bits);
        if (old)
            for (size_t i = 0; i < old->size(); ++i)
                if (const uintptr_t v = old->slot[i].load(std::memory_order_relaxed)) {
                    size_t j = fresh->home(v);
                    while (fresh->slot[j].load(std::memory_order_relaxed)) j = fresh->next(j);
                    fresh->slot[j].store(v, std::memory_order_relaxed);
                }
        if (old) retired_.push_back(old);
        Slots* t = fresh.release();
        beginWrite();
        slots_.store(t, std::memory_order_release);
        endWrite();
        return t;
    }

    SpinLock lock_;
    std::atomic<uint64_t> seq_{0};
    std::atomic<Slots*> slots_{nullptr};
    std::vector<Slots*> retired_;
    size_t count_ = 0;
    std::atomic<size_t> size_{0};
};

}  // namespace nerix
