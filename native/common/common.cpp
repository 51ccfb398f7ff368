#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

int openRegularFile(const std::string& path, uint64_t& size, std::string& why, uint64_t maxBytes) {
    size = 0;
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return why = "cannot open \"" + path + "\": " + std::strerror(errno), -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) why = "cannot read \"" + path + "\": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "\"" + path + "\" is not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > maxBytes)
        why = "\"" + path + "\" is too large (" + std::to_string(st.st_size) + " bytes)";
    else {
        size = static_cast<uint64_t>(st.st_size);
        return fd;
    }
    ::close(fd);
    return -1;
}

bool readRegularFile(const std::string& path, std::string& out, std::string& why, uint64_t maxBytes) {
    out.clear();
    uint64_t size = 0;
    const int fd = openRegularFile(path, size, why, maxBytes);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return out.clear(), why = "cannot read \"" + path + "\": " + std::strerror(errno), false;
        if (n == 0) break;  // the file shrank while being read: keep what is there
        got += static_cast<size_t>(n);
    }
    // A file that grew while being read is taken as it was when opened.
    out.resize(got);
    return true;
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
