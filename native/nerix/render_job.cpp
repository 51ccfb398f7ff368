#include "render_job.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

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

PassRunner::PassRunner(int threads, uint64_t seed) {
    rngs_.reserve(static_cast<size_t>(std::max(1, threads)));
    for (int t = 0; t < std::max(1, threads); ++t) rngs_.emplace_back(seed * 1000003u + t);
    for (int t = 1; t < this->threads(); ++t) workers_.emplace_back(&PassRunner::workerLoop, this, t);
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

uint64_t PassRunner::run(const render::RenderScene& scene, render::Accumulation& acc) {
    // Work is handed out in spans of a few dozen pixels, so that no thread is left with a long
    // piece of work at the end of a pass.
    constexpr int kSpan = 32;
    const int spansPerRow = (acc.width + kSpan - 1) / kSpan;
    const int spans = spansPerRow * acc.height;
    std::atomic<int> next{0};
    std::atomic<uint64_t> wrong{0};
    // A worker that fails (out of memory, say) ends the pass for all; the failure is raised on the
    // caller's thread once every worker is out of the pass, never on a worker, where it would end
    // the process.
    std::mutex failureMutex;
    std::exception_ptr failure;
    const std::function<void(int)> work = [&](int t) {
        uint64_t dropped = 0;
        try {
            render::Rng& rng = rngs_[static_cast<size_t>(t)].rng;
            for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < spans;) {
                const int y = i / spansPerRow, x0 = (i % spansPerRow) * kSpan;
                dropped += render::renderSpan(scene, acc, y, x0, std::min(acc.width, x0 + kSpan), rng);
            }
        } catch (...) {
            next.store(spans, std::memory_order_relaxed);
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
