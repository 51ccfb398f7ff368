/*
 * Watches each fuzz input for two failures: heap growth beyond an armed bound, counted by the
 * AddressSanitizer allocator hooks, and running too long, polled by a detached watchdog thread.
 * The main thread calls install once, then per input setInput, optionally arm or armWithin and
 * disarm, and inputDone. The hooks, the watchdog and the signal handler read only atomics and
 * fixed char buffers, so they never allocate. Every path that ends the process saves the current
 * input, removes the scratch directory and prints how to replay it.
 */
#include "guard.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define NERIX_FUZZ_ASAN 1
#include <sanitizer/common_interface_defs.h>
// The allocator interface of the sanitizer runtime (GCC ships no header for it).
extern "C" {
int __sanitizer_get_ownership(const volatile void* p);
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                              void (*freeHook)(const volatile void*));
}
#endif

namespace nerixfuzz::guard {

namespace {

// 64 MiB; arm adds 32 bytes per input byte, so a 1000-byte input may grow the heap by 64 MiB +
// 32000 bytes.
constexpr int64_t kBaseBound = int64_t(64) << 20;
constexpr int64_t kBytesPerInputByte = 32;

// Everything here is read from hooks, a signal handler and the sanitizers' death callback:
// plain buffers and atomics, no allocation.
std::atomic<int64_t> live{0};
// INT64_MAX while disarmed, so onMalloc's comparison never passes.
std::atomic<int64_t> limit{INT64_MAX};
std::atomic<int64_t> armedLive{0};
std::atomic<uint64_t> armedInput{0};
std::atomic<bool> reported{false};

// The caller's string, held by address; null between inputs, which makes onSanitizerDeath do
// nothing.
std::atomic<const std::string*> bytes{nullptr};
std::atomic<int64_t> startedNs{0};  // 0 while no input runs
char target[128];
char savePath[4096];
char replayHint[4096];
char scratchDir[4096];
uint64_t iteration = 0;
double hangLimit = 0;
pthread_t mainThread;

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Writes straight to fd 2 with no stdio buffering or allocation, so it can run from hooks and
// signal handlers; it stops on an error or a zero-byte write.
void say(const char* text) {
    size_t n = std::strlen(text);
    while (n) {
        const ssize_t k = ::write(2, text, n);
        if (k <= 0) return;
        text += k;
        n -= size_t(k);
    }
}

void saveRaw() {
    const std::string* b = bytes.load();
    if (!b || !savePath[0]) return;
    const int fd = ::open(savePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t off = 0;
    while (off < b->size()) {
        const ssize_t k = ::write(fd, b->data() + off, b->size() - off);
        if (k <= 0) break;
        off += size_t(k);
    }
    ::close(fd);
}

// The scratch directory holds plain files only.
void removeScratch() {
    // Names starting with a dot are skipped, which covers "." and "..".
    if (!scratchDir[0]) return;
    if (DIR* d = opendir(scratchDir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    rmdir(scratchDir);
}

void tellReplay(const char* what) {
    // The scratch directory goes first because the process ends right after, through _exit or a
    // sanitizer abort, without running main's cleanup.
    removeScratch();
    char text[9000];
    std::snprintf(text, sizeof text,
                  "\nfuzz: %s: target %s, iteration %llu; the input is saved as %s\nfuzz: replay it with: %s\n", what,
                  target, static_cast<unsigned long long>(iteration), savePath, replayHint);
    say(text);
}

void printStack() {
#ifdef NERIX_FUZZ_ASAN
    __sanitizer_print_stack_trace();
#endif
}

void onSanitizerDeath() {
    if (!bytes.load()) return;
    saveRaw();
    tellReplay("a sanitizer report");
}

#ifdef NERIX_FUZZ_ASAN
// GCC links AddressSanitizer and UBSan as two runtimes, each with a death callback of its own:
// the one of UBSan is found in the loaded objects.
void setUbsanDeathCallback() {
    // Names are gathered first and opened afterwards; RTLD_NOLOAD only returns a handle to a
    // library already loaded, never loads one.
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libubsan"))
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    for (const std::string& name : names) {
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle) continue;
        if (void* set = dlsym(handle, "__sanitizer_set_death_callback"))
            reinterpret_cast<void (*)(void (*)())>(set)(onSanitizerDeath);
        dlclose(handle);
    }
}

void onMalloc(const volatile void*, size_t size) {
    const int64_t now = live.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
    // The exchange on reported lets only the first allocation that crosses the limit report; later
    // ones return at once.
    if (now <= limit.load(std::memory_order_relaxed) || reported.exchange(true)) return;
    char text[512];
    std::snprintf(text, sizeof text,
                  "\nfuzz: an input of %llu bytes made the reader hold %.1f MiB more than before it (the bound is "
                  "%.1f MiB); the allocation that crossed the bound:\n",
                  static_cast<unsigned long long>(armedInput.load()), double(now - armedLive.load()) / (1 << 20),
                  double(limit.load() - armedLive.load()) / (1 << 20));
    say(text);
    printStack();
    saveRaw();
    tellReplay("memory beyond the bound");
    _exit(1);
}

void onFree(const volatile void* p) {
    // The free hook gets no size, so it asks the allocator, and only for blocks that allocator
    // owns.
    if (__sanitizer_get_ownership(p))
        live.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
#endif

// Delivered to the main thread by the watchdog, so the stack printed is that of the stuck input.
void onHangSignal(int) {
    say("fuzz: where the input was stuck:\n");
    printStack();
    _exit(1);
}

void watchdog() {
    while (true) {
        ::usleep(100 * 1000);
        const int64_t started = startedNs.load();
        // A zero start time means no input is running; the check runs every 100 ms.
        if (!started || double(nowNs() - started) / 1e9 <= hangLimit) continue;
        char what[128];
        std::snprintf(what, sizeof what, "an input still running after %.0f s", hangLimit);
        saveRaw();
        tellReplay(what);
        pthread_kill(mainThread, SIGUSR2);
        ::sleep(5);  // the handler prints the stack and ends the process
        _exit(1);
    }
}

void copyText(char* to, size_t cap, const std::string& from) {
    // Copies at most cap - 1 bytes and always ends with a NUL.
    const size_t n = std::min(cap - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

}  // namespace

void install(double hangSeconds, const std::string& scratch) {
    // Recorded so the watchdog signals this thread; install must run on the thread that runs the
    // inputs.
    mainThread = pthread_self();
    copyText(scratchDir, sizeof scratchDir, scratch);
#ifdef NERIX_FUZZ_ASAN
    __sanitizer_set_death_callback(onSanitizerDeath);
    setUbsanDeathCallback();
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif
    // With zero or a negative value no SIGUSR2 handler and no watchdog are installed.
    if (hangSeconds > 0) {
        hangLimit = hangSeconds;
        struct sigaction sa {};
        sa.sa_handler = onHangSignal;
        sigaction(SIGUSR2, &sa, nullptr);
        std::thread(watchdog).detach();
    }
}

bool measuresMemory() {
#ifdef NERIX_FUZZ_ASAN
    return true;
#else
    return false;
#endif
}

void setInput(const std::string& targetName, const std::string& input, uint64_t it, const std::string& save,
              const std::string& hint) {
    // The start time is cleared before the buffers are rewritten and set last, so the watchdog
    // never times an input by a stale start.
    startedNs.store(0);
    copyText(target, sizeof target, targetName);
    copyText(savePath, sizeof savePath, save);
    copyText(replayHint, sizeof replayHint, hint);
    iteration = it;
    bytes.store(&input);
    startedNs.store(nowNs());
}

void inputDone() {
    startedNs.store(0);
    bytes.store(nullptr);
}

void armWithin(uint64_t bytes, uint64_t inputBytes) {
    const int64_t base = live.load();
    armedLive.store(base);
    armedInput.store(inputBytes);
    // Capping the bound at 2^46 keeps base plus bound within int64_t.
    limit.store(base + int64_t(std::min<uint64_t>(bytes, uint64_t(1) << 46)));
}

void arm(uint64_t inputBytes) {
    // Capping at 2^40 keeps 32 * capped at no more than 2^45, so the product cannot overflow.
    const uint64_t capped = std::min<uint64_t>(inputBytes, uint64_t(1) << 40);
    armWithin(uint64_t(kBaseBound) + uint64_t(kBytesPerInputByte) * capped, inputBytes);
}

void disarm() { limit.store(INT64_MAX); }

void saveInput() { saveRaw(); }

}  // namespace nerixfuzz::guard
