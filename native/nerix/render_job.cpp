#include "render_job.h"

#include <algorithm>
#include <atomic>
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

PassRunner::PassRunner(int threads, uint64_t seed) {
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
        std::function<void(int)> work;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            work = work_;
        }
        work(t);
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }
}

uint64_t PassRunner::run(const render::RenderScene& scene, render::Accumulation& acc) {
    std::atomic<int> nextRow{0};
    std::atomic<uint64_t> wrong{0};
    auto work = [&](int t) {
        for (int row; (row = nextRow.fetch_add(1)) < acc.height;)
            wrong += render::renderRows(scene, acc, row, row + 1, rngs_[t]);
    };
    {
        std::lock_guard<std::mutex> g(mutex_);
        work_ = work;
        busy_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    work_ = nullptr;
    return wrong;
}

}  // namespace nerix
