#include "render_job.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/mman.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace nerix {

namespace {
std::atomic<SceneLoader> testLoader{nullptr};
}

void setSceneLoaderForTests(SceneLoader loader) { testLoader = loader; }

bool loadJobScene(const char* data, size_t size, const std::string& setupName, render::RenderScene& scene,
                  RenderJobInfo& info) {
    if (SceneLoader loader = testLoader.load()) return loader(data, size, setupName, scene, info);
    return loadRenderScene(data, size, setupName, scene, info);
}

namespace {
// Spins of a worker waiting for the next pass (or of the caller waiting for the workers) before
// it blocks: about 50 to 100 microseconds.
constexpr int kSpins = 1000;
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
}  // namespace

namespace {
std::atomic<int> failingWorker{0};
}

void setWorkerStartFailureForTests(int k) { failingWorker = k; }

PassRunner::PassRunner(int threads, uint64_t seed) : seed_(seed), wanted_(std::max(1, threads)) {
    shares_ = std::make_unique<Share[]>(static_cast<size_t>(wanted_));
    // Address space kept free while the workers start, given back once they have: stacks that
    // reach the process's limit would leave none for the threads others start later (the task
    // scheduler under Embree starts its own as it needs them, and ends the process when it
    // cannot).
    constexpr size_t kHeadroom = size_t{128} << 20;
    void* headroom = mmap(nullptr, kHeadroom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Workers start in order, so those that did are 1 to threads() - 1 whatever stops the rest;
    // the workers that started wait on members that must outlive them, so nothing here may throw
    // once the first has started.
    try {
        workers_.reserve(static_cast<size_t>(wanted_ - 1));
        for (int t = 1; t < wanted_; ++t) {
            if (t == failingWorker.load(std::memory_order_relaxed))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            workers_.emplace_back(&PassRunner::workerLoop, this, t);
        }
    } catch (const std::exception&) {
        // Out of threads or of memory for their stacks: the render goes on with those it has.
    }
    if (headroom != MAP_FAILED) munmap(headroom, kHeadroom);
}

std::string missingThreadsWarning(const PassRunner& runner) {
    if (runner.threads() >= runner.wanted()) return {};
    return "started " + std::to_string(runner.threads()) + " of " + std::to_string(runner.wanted()) +
           " worker threads (the system would not start more); rendering with those";
}

PassRunner::~PassRunner() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void PassRunner::workerLoop(int t) {
    uint64_t seen = 0;
    while (true) {
        for (int i = 0; i < kSpins && generation_.load(std::memory_order_acquire) == seen && !quit_; ++i) relax();
        if (generation_.load(std::memory_order_acquire) == seen && !quit_) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || generation_.load() != seen; });
        }
        if (quit_) return;
        seen = generation_.load(std::memory_order_acquire);
        (*work_)(t);
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> g(mutex_);
            done_.notify_one();
        }
    }
}

bool PassRunner::take(int share, bool owner, int& span) {
    std::atomic<uint64_t>& range = shares_[static_cast<size_t>(share)].range;
    uint64_t v = range.load(std::memory_order_relaxed);
    while (true) {
        const uint32_t front = static_cast<uint32_t>(v >> 32), back = static_cast<uint32_t>(v);
        if (front >= back) return false;
        const uint64_t next = owner ? (uint64_t(front + 1) << 32 | back) : (uint64_t(front) << 32 | (back - 1));
        if (range.compare_exchange_weak(v, next, std::memory_order_relaxed)) {
            span = static_cast<int>(owner ? front : back - 1);
            return true;
        }
    }
}

namespace {
// Denormal floats flushed to zero while a worker renders (as Embree advises): they only ever
// arise from light too faint to matter, and they are slow. The caller's mode is restored.
struct FlushDenormals {
#if defined(__SSE__)
    unsigned saved = _mm_getcsr();
    FlushDenormals() { _mm_setcsr(saved | 0x8040); }  // flush to zero, denormals are zero
    ~FlushDenormals() { _mm_setcsr(saved); }
#endif
};
}  // namespace

int passesPerRun(double rate, uint64_t allowed) {
    const double wanted = rate > 0 ? std::floor(rate * kRunSeconds) : 1.0;
    return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(allowed, static_cast<uint64_t>(std::clamp(wanted, 1.0, 1024.0)))));
}

void blendRate(double& rate, double passes, double seconds) {
    if (seconds <= 0) return;
    rate = rate > 0 ? 0.5 * (rate + passes / seconds) : passes / seconds;
}

uint64_t PassRunner::run(const render::RenderScene& scene, render::Accumulation& acc, int passes) {
    // Work is cut into spans of a few dozen pixels of a row, so that a thread done early finds
    // small pieces of work to take from the others at the end of a pass.
    constexpr int kSpan = 32;
    const int spansPerRow = (acc.width + kSpan - 1) / kSpan;
    const int spans = spansPerRow * acc.height;
    const int n = threads();
    const size_t pixels = static_cast<size_t>(acc.width) * static_cast<size_t>(acc.height);
    if (streams_.state.size() != pixels) streams_.reset(seed_, pixels);
    for (int t = 0; t < n; ++t) {
        const uint64_t front = uint64_t(spans) * t / n, back = uint64_t(spans) * (t + 1) / n;
        shares_[static_cast<size_t>(t)].range.store(front << 32 | back, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> wrong{0};
    // A worker that fails (out of memory, say) ends the pass for all; the failure is raised on the
    // caller's thread once every worker is out of the pass, never on a worker, where it would end
    // the process.
    std::mutex failureMutex;
    std::exception_ptr failure;
    const std::function<void(int)> work = [&](int t) {
        uint64_t dropped = 0;
        try {
            FlushDenormals flush;
            auto renderOne = [&](int i) {
                const int y = i / spansPerRow, x0 = (i % spansPerRow) * kSpan;
                dropped += render::renderSpan(scene, acc, y, x0, std::min(acc.width, x0 + kSpan), streams_, passes);
            };
            int i;
            while (take(t, true, i)) renderOne(i);
            for (int k = 1; k < n; ++k)
                while (take((t + k) % n, false, i)) renderOne(i);
        } catch (...) {
            for (int k = 0; k < n; ++k) shares_[static_cast<size_t>(k)].range.store(0, std::memory_order_relaxed);
            std::lock_guard<std::mutex> g(failureMutex);
            if (!failure) failure = std::current_exception();
        }
        wrong += dropped;
    };
    {
        std::lock_guard<std::mutex> g(mutex_);
        work_ = &work;
        busy_ = static_cast<int>(workers_.size());
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    work(0);
    for (int i = 0; i < kSpins && busy_.load(std::memory_order_acquire) != 0; ++i) relax();
    if (busy_.load(std::memory_order_acquire) != 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return busy_.load() == 0; });
    }
    if (failure) std::rethrow_exception(failure);
    return wrong;
}

}  // namespace nerix
