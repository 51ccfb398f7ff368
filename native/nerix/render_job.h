// Render passes over a scene on a fixed set of worker threads. Shared by the renderer's control
// thread and the render server's jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The passes of one run of a PassRunner: about kRunSeconds of work at `rate` passes per second
// (one while the rate is unknown), at most `allowed`. Small images render several passes a run,
// so that the threads do not wait for each other and for the control thread after every pass;
// halts still come between whole passes, a run's time at the latest.
constexpr double kRunSeconds = 0.02;
int passesPerRun(double rate, uint64_t allowed);
// A node's passes per second, blended with what it did lately, so that the estimate follows
// changes (other work on its machine) within a few runs.
void blendRate(double& rate, double passes, double seconds);

// The workers live as long as the runner, so that a pass of a small image does not pay for
// starting threads; the calling thread works as worker 0. Between passes the workers wait a few
// microseconds before they sleep, so that back-to-back passes do not pay for waking them.
class NERIX_INTERNAL PassRunner {
public:
    // Up to `threads` workers (at least one): the caller and the threads that could be started.
    // A thread that cannot be started (the system's limits) leaves the runner with fewer, never
    // failing: compare threads() with wanted(). The pixels' random streams derive from `seed`.
    PassRunner(int threads, uint64_t seed);
    ~PassRunner();
    PassRunner(const PassRunner&) = delete;
    PassRunner& operator=(const PassRunner&) = delete;
    // Renders `passes` passes, each adding one sample to every pixel of `acc` (a pixel's samples
    // one after the other); returns the number of samples dropped as NaN or infinite. Each thread
    // renders the same share of the image run after run (its pixels' sums stay in its own
    // cache); one that is done early takes spans from the end of the others'.
    uint64_t run(const render::RenderScene& scene, render::Accumulation& acc, int passes = 1);
    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    int wanted() const { return wanted_; }

private:
    void workerLoop(int t);
    // Takes the next span of a share: from its front for its owner, from its back for the others.
    bool take(int share, bool owner, int& span);

    uint64_t seed_;
    int wanted_;
    render::PixelStreams streams_;  // made for the image of the first run
    // Each worker's share of a pass: the spans [front, back), packed as front << 32 | back.
    struct alignas(64) Share {
        std::atomic<uint64_t> range{0};
    };
    std::unique_ptr<Share[]> shares_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* work_ = nullptr;  // the current pass
    std::atomic<uint64_t> generation_{0};              // counts passes, so a worker takes each pass once
    std::atomic<int> busy_{0};                         // workers still in the current pass
    std::atomic<bool> quit_{false};
};

// The warning of a render whose runner has fewer threads than it wanted; empty when it has all.
NERIX_INTERNAL std::string missingThreadsWarning(const PassRunner& runner);

// For tests: the `k`-th worker thread of every runner (k >= 1) fails to start as a thread does
// when the system refuses one; 0: none fails.
NERIX_INTERNAL void setWorkerStartFailureForTests(int k);

}  // namespace nerix
