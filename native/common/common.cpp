#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <climits>
#include <cstdlib>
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

// Release counters: a fixed table of (kind, count) slots. A kind takes a slot the first time it
// is counted (a compare-and-swap on the name), then every count is one atomic add.
struct Counter {
    std::atomic<const char*> kind{nullptr};
    std::atomic<long> count{0};
};
constexpr size_t counterSlots = 64;
Counter counters[counterSlots];

// The slot of a kind, taken if `create`; null when it has none (or the table is full).
Counter* counterOf(const char* kind, bool create) {
    for (Counter& c : counters) {
        const char* k = c.kind.load(std::memory_order_acquire);
        if (!k) {
            if (!create) return nullptr;
            // Kinds are string literals that outlive the process's last count.
            if (c.kind.compare_exchange_strong(k, kind, std::memory_order_acq_rel)) return &c;
        }
        if (k == kind || std::strcmp(k, kind) == 0) return &c;
    }
    return nullptr;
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

bool readRegularFile(const std::string& path, std::string& out, std::string& why, uint64_t maxBytes) {
    out.clear();
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return why = "cannot open \"" + path + "\": " + std::strerror(errno), false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return why = "cannot read \"" + path + "\": " + std::strerror(errno), false;
    if (!S_ISREG(st.st_mode)) return why = "\"" + path + "\" is not a regular file", false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > maxBytes) return why = "\"" + path + "\" is too large (" + std::to_string(size) + " bytes)", false;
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
    if (Counter* c = kind ? counterOf(kind, true) : nullptr) c->count.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<long>& releaseCounter(const char* kind) {
    static std::atomic<long> overflow{0};  // kinds beyond the table's slots are not counted apart
    Counter* c = kind ? counterOf(kind, true) : nullptr;
    return c ? c->count : overflow;
}

long releaseCount(const char* kind) {
    const Counter* c = kind ? counterOf(kind, false) : nullptr;
    return c ? c->count.load(std::memory_order_relaxed) : 0;
}

}  // namespace nerix

extern "C" NERIX_API void freeCharArray(const char* buffer) { std::free(const_cast<char*>(buffer)); }
