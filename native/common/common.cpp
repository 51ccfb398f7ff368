#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <vector>

#include "internal.h"

namespace nerix {
namespace {

struct Sink {
    SinkFn fn;
    void* user;
};

// Never destroyed: render threads still ending while the process exits log through them after
// the statics' destructors have run.
std::mutex& sinkMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<Sink>& sinks() {
    static auto* s = new std::vector<Sink>();
    return *s;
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

// Never destroyed either: a render ending as the process exits may still write its result file.
std::mutex& workdirMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::string& workdir() {
    static auto* dir = new std::string();
    return *dir;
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

// ---- the lock rule ----
//
// Per thread: the library locks held, the condition-variable waits in progress, and the call-outs
// made meanwhile. Plain thread-locals with no destructor, so that a lock taken while the process
// ends (by a static's destructor) never touches a destroyed object.
namespace {
thread_local int locksHeld = 0;
thread_local int waits = 0;
thread_local bool runningCallOuts = false;
thread_local std::deque<std::function<void()>>* queued = nullptr;

// Runs the queued call-outs in the order they were made. A call-out that makes another (a sink
// that calls the library, which logs) queues it behind the ones already waiting.
void runQueued() {
    if (runningCallOuts || locksHeld > 0 || waits > 0 || !queued) return;
    runningCallOuts = true;
    while (!queued->empty()) {
        std::function<void()> fn = std::move(queued->front());
        queued->pop_front();
        try {
            fn();
        } catch (...) {
            // The caller's code must not throw into the library; if it does, the others still run.
        }
    }
    delete queued;
    queued = nullptr;
    runningCallOuts = false;
}
}  // namespace

void Mutex::lock() {
    m_.lock();
    ++locksHeld;
}

bool Mutex::try_lock() {
    if (!m_.try_lock()) return false;
    ++locksHeld;
    return true;
}

void Mutex::unlock() {
    m_.unlock();
    if (--locksHeld == 0 && queued) runQueued();
}

CondVar::Waiting::Waiting() { ++waits; }
CondVar::Waiting::~Waiting() { --waits; }

int libraryLocksHeld() { return locksHeld; }

void callOut(std::function<void()> fn) {
    if (!fn) return;
    if (!queued) queued = new std::deque<std::function<void()>>();
    queued->push_back(std::move(fn));
    runQueued();
}

std::string escapeNonUtf8(std::string_view text) {
    // Length of the well-formed UTF-8 sequence at text[i], or 0 (RFC 3629: no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    auto sequence = [&](size_t i) -> size_t {
        const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char c = b(0);
        if (c < 0x80) return 1;
        size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return 0;
        }
        if (i + n > text.size()) return 0;
        if (b(1) < lo || b(1) > hi) return 0;
        for (size_t k = 2; k < n; ++k)
            if (b(k) < 0x80 || b(k) > 0xBF) return 0;
        return n;
    };
    std::string out;
    size_t copied = 0;  // text[copied, i) is still to be copied as it is
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequence(i);
        if (n) {
            i += n;
            continue;
        }
        if (out.empty()) out.reserve(text.size() + 16);
        out.append(text.substr(copied, i - copied));
        static const char* hex = "0123456789abcdef";
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        copied = ++i;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

void log(LogLevel_t level, const std::string& message) {
    // Sinks run outside every library lock: they may call the library, or take the interpreter's
    // lock, which another thread may hold while it waits for one of ours.
    callOut([level, text = escapeNonUtf8(message)] {
        std::vector<Sink> copy;
        {
            std::lock_guard<std::mutex> g(sinkMutex());
            copy = sinks();
        }
        for (const Sink& s : copy) s.fn(s.user, text.c_str(), level);
    });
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
