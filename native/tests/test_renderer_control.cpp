// The renderer's control from several threads at once, and from inside its own callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nerix.h"
#include "nerix/render_job.h"

using namespace std::chrono_literals;

namespace {

// "size W H": an empty scene of that size.
bool sizedScene(const char* data, size_t size, const std::string&, nerix::render::RenderScene& scene,
                nerix::RenderJobInfo&) {
    int w = 0, h = 0;
    if (std::sscanf(std::string(data, size).c_str(), "size %d %d", &w, &h) != 2) return false;
    scene = nerix::render::RenderScene();
    scene.camera.xres = w;
    scene.camera.yres = h;
    return true;
}

struct SizedScenes {
    SizedScenes() { nerix::setSceneLoaderForTests(sizedScene); }
    ~SizedScenes() { nerix::setSceneLoaderForTests(nullptr); }
};

const std::string kScene = "size 6 4";

bool start(nerix_renderer_t* r) { return nerixRendererStartData(r, kScene.data(), uint32_t(kScene.size())); }

// The states a renderer reported, and what its callbacks do on the idle state.
struct States {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
    std::function<void(int)> onState;
    static void record(void* user, int state) {
        auto* self = static_cast<States*>(user);
        {
            std::lock_guard<std::mutex> g(self->m);
            self->seen.push_back(state);
        }
        self->cv.notify_all();
        if (self->onState) self->onState(state);
    }
    bool waitIdle(size_t times) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 20s, [&] {
            size_t n = 0;
            for (int s : seen) n += s == 0;
            return n >= times;
        });
    }
};

nerix_renderer_t* localRenderer() {
    nerix_renderer_t* r = nerixRendererCreate();
    nerixRendererSetParameterInt(r, "num_threads", 1);
    nerixRendererAddLocalNode(r);
    return r;
}

}  // namespace

TEST(RendererControl, CallsFromSeveralThreadsAtOnce) {
    SizedScenes scenes;
    nerix_renderer_t* r = localRenderer();
    States states;
    nerixRendererSetStateChangedCallback(r, &states, States::record);
    for (size_t round = 1; round <= 10; ++round) {
        std::atomic<int> ready{0}, started{0};
        auto together = [&] {
            ++ready;
            while (ready < 6) std::this_thread::yield();
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                together();
                if (start(r)) ++started;
            });
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                together();
                nerixRendererTogglePause(r, true);
                nerixRendererGetStatistic(r, 2);
                nerixRendererUpdateRaw(r);
                nerixRendererSetStateChangedCallback(r, &states, States::record);
                nerixRendererTogglePause(r, false);
                nerixRendererSetHaltCondition(r, 0, 0, 1);
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(started.load(), 1);
        nerixRendererStop(r);
        ASSERT_TRUE(states.waitIdle(round));
    }
    nerixRendererRelease(&r);
}

TEST(RendererControl, StartFromTheIdleCallbackThenReleaseFromIt) {
    SizedScenes scenes;
    nerix_renderer_t* r = localRenderer();
    nerixRendererSetHaltCondition(r, 0, 1, 1);
    States states;
    std::vector<bool> answers;
    std::atomic<bool> released{false};
    states.onState = [&](int state) {
        if (state != 0) return;
        if (answers.empty()) {
            answers.push_back(start(r));  // on the control thread itself
            answers.push_back(start(r));  // refused: under way
        } else if (!released) {
            nerixRendererRelease(&r);  // from the renderer's own thread: it ends by itself
            released = true;
        }
    };
    nerixRendererSetStateChangedCallback(r, &states, States::record);
    ASSERT_TRUE(start(r));
    ASSERT_TRUE(states.waitIdle(2));
    for (int i = 0; i < 2000 && !released; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(released);
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    std::lock_guard<std::mutex> g(states.m);
    EXPECT_EQ(states.seen, (std::vector<int>{1, 3, 0, 1, 3, 0}));
}
