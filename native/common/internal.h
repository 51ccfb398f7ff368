// Shared internals of the stand-in libraries: logging, the caller's buffers and the registry
// of live handles. Not a public header: the module never includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "nerixCommon.h"

#define NERIX_INTERNAL __attribute__((visibility("default")))

namespace nerix {

// Sends one message to every registered sink (any thread).
NERIX_INTERNAL void log(LogLevel_t level, const std::string& message);

using SinkFn = void (*)(void*, const char*, LogLevel_t);
// Adds a sink; the same (function, user) pair is kept once.
NERIX_INTERNAL void addSink(SinkFn fn, void* user);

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
