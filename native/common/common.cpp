#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "internal.h"

namespace nerix {
namespace {

struct Sink {
    SinkFn fn;
    void* user;
};

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
std::vector<Sink>& sinks() {
    static std::vector<Sink> s;
    return s;
}

std::mutex& counterMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, long>& counters() {
    static std::map<std::string, long> c;
    return c;
}

std::mutex& workdirMutex() {
    static std::mutex m;
    return m;
}
std::string& workdir() {
    static std::string dir;
    return dir;
}

}  // namespace

std::string workingDirectory() {
    std::lock_guard<std::mutex> g(workdirMutex());
    if (workdir().empty()) {
        std::vector<char> buf(PATH_MAX);
        workdir() = getcwd(buf.data(), buf.size()) ? buf.data() : ".";
    }
    return workdir();
}

void setWorkingDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> g(workdirMutex());
    workdir() = dir;
}

void addSink(SinkFn fn, void* user) {
    if (!fn) return;
    std::lock_guard<std::mutex> g(sinkMutex());
    for (const Sink& s : sinks())
        if (s.fn == fn && s.user == user) return;
    sinks().push_back({fn, user});
}

void log(LogLevel_t level, const std::string& message) {
    std::vector<Sink> copy;
    {
        std::lock_guard<std::mutex> g(sinkMutex());
        copy = sinks();
    }
    // Sinks run outside the lock: they may take other locks (the interpreter's).
    for (const Sink& s : copy) s.fn(s.user, message.c_str(), level);
}

char* makeBuffer(const void* data, size_t size) {
    char* out = static_cast<char*>(std::malloc(size + 1));
    if (!out) return nullptr;
    if (size) std::memcpy(out, data, size);
    out[size] = '\0';
    return out;
}

void countRelease(const char* kind) {
    std::lock_guard<std::mutex> g(counterMutex());
    ++counters()[kind];
}

long releaseCount(const char* kind) {
    std::lock_guard<std::mutex> g(counterMutex());
    auto it = counters().find(kind);
    return it == counters().end() ? 0 : it->second;
}

}  // namespace nerix

extern "C" NERIX_API void freeCharArray(const char* buffer) { std::free(const_cast<char*>(buffer)); }
