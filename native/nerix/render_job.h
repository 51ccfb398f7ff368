// One render pass over a scene on a fixed set of worker threads, each with its own random
// stream. Shared by the renderer's control thread and the render server's jobs.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "render_engine.h"

namespace nerix {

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
