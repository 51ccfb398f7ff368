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
}

uint64_t PassRunner::run(const render::RenderScene& scene, render::Accumulation& acc) {
    std::atomic<int> nextRow{0};
    std::atomic<uint64_t> wrong{0};
    auto work = [&](int t) {
        for (int row; (row = nextRow.fetch_add(1)) < acc.height;)
            wrong += render::renderRows(scene, acc, row, row + 1, rngs_[t]);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads(); ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& th : pool) th.join();
    return wrong;
}

}  // namespace nerix
