// One render pass over a scene on a fixed set of worker threads, each with its own random
// stream. Shared by the renderer's control thread and the render server's jobs.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "render_engine.h"
#include "renderer_internal.h"

namespace nerix {

// Loads the scene of a render job (local or served) with the library's scene loader, or with
// the one a test installed through the test hooks.
bool loadJobScene(const char* data, size_t size, const std::string& setupName, render::RenderScene& scene,
                  RenderJobInfo& info);
using SceneLoader = bool (*)(const char*, size_t, const std::string&, render::RenderScene&, RenderJobInfo&);
NERIX_INTERNAL void setSceneLoaderForTests(SceneLoader loader);  // null: the library's own

class PassRunner {
public:
    // `threads` workers (at least one); their streams derive from `seed`.
    PassRunner(int threads, uint64_t seed);
    // Adds one sample to every pixel of `acc`, rows shared among the threads; returns the number
    // of samples dropped as NaN or infinite.
    uint64_t run(const render::RenderScene& scene, render::Accumulation& acc);
    int threads() const { return static_cast<int>(rngs_.size()); }

private:
    std::vector<std::mt19937_64> rngs_;
};

}  // namespace nerix
