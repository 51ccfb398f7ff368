// The renderer: render nodes, a control thread running progressive passes, halt conditions,
// pause and stop, statistics and the five callbacks.
//
// Deadlock freedom: no internal lock is held while a callback runs, and stop, togglePause and
// updateRaw only set flags and notify; they never wait for the control thread.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "../common/internal.h"
#include "internal_nerix.h"
#include "remote_node.h"
#include "render_job.h"
#include "renderer_internal.h"

namespace nerix {
namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
struct Slot {
    Fn fn = nullptr;
    void* user = nullptr;
};

struct Renderer : std::enable_shared_from_this<Renderer> {
    std::mutex mutex;  // guards everything below but the atomics
    std::condition_variable wake;

    std::map<std::string, std::string> parameters;
    int numThreads = 0;  // 0: the machine's cores
    double haltTime = 0, haltSpp = 0;
    int haltAction = HaltStops;
    bool haltFired = false;
    int localNodes = 0;
    std::vector<RemoteTarget> remoteNodes;  // each fixed when it was added
    bool remoteEvent = false;               // a remote node sent something

    Slot<nerix_raw_callback_t> update, finished;
    Slot<nerix_state_callback_t> stateChanged;
    Slot<nerix_statistics_callback_t> statistics;
    Slot<nerix_message_callback_t> message;

    std::atomic<int> state{Idle};
    bool stopRequested = false, pauseRequested = false, updateRequested = false;
    bool released = false;
    std::thread control;

    // Statistics, written by the control thread under the mutex.
    double elapsed = 0, currentSps = 0;
    uint64_t samples = 0, wrong = 0;
    int pixels = 0;

    // The last results handed out stay alive until the next one or the renderer's release.
    nerix_raw_t* lastUpdate = nullptr;
    nerix_raw_t* lastFinished = nullptr;
};

Registry<Renderer>& renderers() {
    static auto* r = new Registry<Renderer>();
    return *r;
}
// Keeps each renderer alive while its handle is registered or its control thread runs.
std::mutex& ownersMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::map<Renderer*, std::shared_ptr<Renderer>>& owners() {
    static auto* o = new std::map<Renderer*, std::shared_ptr<Renderer>>();
    return *o;
}

std::shared_ptr<Renderer> lookup(nerix_renderer_t* handle) {
    Renderer* r = renderers().get(handle);
    if (!r) return nullptr;
    std::lock_guard<std::mutex> g(ownersMutex());
    auto it = owners().find(r);
    return it == owners().end() ? nullptr : it->second;
}

void emitMessage(Renderer& r, const std::string& text, LogLevel_t level, const std::string& node = "renderer") {
    Slot<nerix_message_callback_t> slot;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        slot = r.message;
    }
    if (slot.fn) slot.fn(slot.user, node.c_str(), text.c_str(), level);
    log(level, node == "renderer" ? text : node + ": " + text);
}

void setState(Renderer& r, RenderState s) {
    r.state = s;
    Slot<nerix_state_callback_t> slot;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        slot = r.stateChanged;
    }
    if (slot.fn) slot.fn(slot.user, s);
}

void notifyStatistics(Renderer& r) {
    Slot<nerix_statistics_callback_t> slot;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        slot = r.statistics;
    }
    if (slot.fn) slot.fn(slot.user);
}

// Builds a result and hands it to the update or finished callback; the previous result of that
// kind is released once the new one has been delivered.
void deliverResult(Renderer& r, const render::Accumulation& acc, RenderJobInfo info, bool final) {
    {
        std::lock_guard<std::mutex> g(r.mutex);
        info.renderTime = r.elapsed;
        info.sps = r.elapsed > 0 ? r.samples / r.elapsed : 0;
    }
    nerix_raw_t* raw = makeRenderResult(acc, info);
    Slot<nerix_raw_callback_t> slot;
    nerix_raw_t* previous;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        slot = final ? r.finished : r.update;
        nerix_raw_t*& keep = final ? r.lastFinished : r.lastUpdate;
        previous = keep;
        keep = raw;
    }
    if (slot.fn && raw) slot.fn(slot.user, raw);
    if (previous) nerixRawRelease(&previous);
}

void writeOutputFile(Renderer& r, const render::Accumulation& acc, const RenderJobInfo& info) {
    std::string name, rawFlag;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        auto it = r.parameters.find("output_file_name");
        if (it != r.parameters.end()) name = it->second;
        it = r.parameters.find("output_raw");
        if (it != r.parameters.end()) rawFlag = it->second;
    }
    if (name.empty()) return;
    nerix_raw_t* raw = makeRenderResult(acc, info);
    if (!raw) return;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".auto") == 0) name.resize(name.size() - 5);
    int status;
    if (rawFlag == "true") {
        if (name.find('.', name.find_last_of('/') + 1) == std::string::npos) name += ".vzraw";
        status = nerixRawWriteAuto(raw, name.c_str());
    } else {
        if (name.find('.', name.find_last_of('/') + 1) == std::string::npos) name += ".png";
        status = nerixRawWriteAuto(raw, name.c_str());
    }
    nerixRawRelease(&raw);
    emitMessage(r, status == 0 ? "result written to " + name : "could not write the result to " + name,
                status == 0 ? Info : Error);
}

using Links = std::vector<std::shared_ptr<RemoteLink>>;

// The local accumulation with the latest samples of every remote node added in.
const render::Accumulation& merged(const render::Accumulation& local, const Links& links,
                                   render::Accumulation& scratch) {
    if (links.empty()) return local;
    scratch = local;
    for (auto& link : links) link->addTo(scratch);
    return scratch;
}

// Forwards what the remote nodes logged to the message callback (on the control thread, so no
// callback ever runs on a connection's reader).
void forwardRemoteMessages(Renderer& r, const Links& links) {
    for (auto& link : links)
        for (auto& m : link->takeMessages())
            emitMessage(r, m.message, static_cast<LogLevel_t>(m.level), m.name);
}

// `threads` local workers (none: the remote nodes do all the work).
void runRender(std::shared_ptr<Renderer> self, render::RenderScene scene, RenderJobInfo info, int threads,
               uint64_t seed, Links links) {
    Renderer& r = *self;
    scene.prepare();
    render::Accumulation acc, scratch;
    acc.reset(scene.camera.xres, scene.camera.yres, scene.sensor.channelCount());
    uint64_t localSamples = 0, localWrong = 0;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        r.elapsed = 0;
        r.samples = 0;
        r.wrong = 0;
        r.currentSps = 0;
        r.pixels = scene.camera.xres * scene.camera.yres;
        r.haltFired = false;
    }
    setState(r, Running);
    PassRunner passes(threads, seed);
    bool remotePaused = false;
    auto lastStats = Clock::now() - std::chrono::seconds(1);
    auto lastUpdate = Clock::now();
    bool finishedDelivered = false;
    while (true) {
        bool doUpdate = false;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            if (r.pauseRequested && !r.stopRequested) {
                lock.unlock();
                if (!remotePaused)
                    for (auto& link : links) link->pause();
                remotePaused = true;
                setState(r, Paused);
                lock.lock();
                r.wake.wait(lock, [&] {
                    return !r.pauseRequested || r.stopRequested || r.updateRequested || r.remoteEvent;
                });
                const bool resumed = !r.pauseRequested && !r.stopRequested;
                doUpdate = r.updateRequested;
                r.updateRequested = false;
                r.remoteEvent = false;
                lock.unlock();
                forwardRemoteMessages(r, links);
                if (doUpdate) deliverResult(r, merged(acc, links, scratch), info, false);
                if (resumed) {
                    for (auto& link : links) link->resume();
                    remotePaused = false;
                    setState(r, Running);
                }
                continue;
            }
            if (r.stopRequested) break;
        }
        const auto passStart = Clock::now();
        uint64_t wrongInPass = 0, passSamples = 0;
        if (threads > 0) {
            // One pass: every pixel gets one more sample, rows shared among the threads.
            wrongInPass = passes.run(scene, acc);
            passSamples = static_cast<uint64_t>(acc.width) * acc.height - wrongInPass;
        } else {
            // Only remote nodes: wait for their news (or a request) instead of a pass.
            std::unique_lock<std::mutex> lock(r.mutex);
            r.wake.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return r.pauseRequested || r.stopRequested || r.updateRequested || r.remoteEvent;
            });
            r.remoteEvent = false;
        }
        forwardRemoteMessages(r, links);
        localSamples += passSamples;
        localWrong += wrongInPass;
        uint64_t remoteSamples = 0, remoteWrong = 0;
        bool remoteAlive = false;
        for (auto& link : links) {
            remoteSamples += link->samples();
            remoteWrong += link->wrongSamples();
            remoteAlive = remoteAlive || !link->ended();
        }
        if (threads == 0 && !remoteAlive) {
            emitMessage(r, "every render node has stopped", Error);
            std::lock_guard<std::mutex> g(r.mutex);
            r.stopRequested = true;
        }
        finishedDelivered = false;
        const double dt = std::chrono::duration<double>(Clock::now() - passStart).count();
        bool halt = false;
        int action = HaltStops;
        {
            std::lock_guard<std::mutex> g(r.mutex);
            r.elapsed += dt;
            const uint64_t total = localSamples + remoteSamples;
            const uint64_t added = total >= r.samples ? total - r.samples : 0;
            r.samples = total;
            r.wrong = localWrong + remoteWrong;
            r.currentSps = dt > 0 ? added / dt : 0;
            const double spp = r.pixels ? static_cast<double>(r.samples) / r.pixels : 0;
            const bool timeHalt = r.haltTime > 0 && r.elapsed >= r.haltTime;
            const bool sppHalt = r.haltSpp > 0 && spp >= r.haltSpp;
            if ((timeHalt || sppHalt) && !r.haltFired) {
                halt = true;
                action = r.haltAction;
                r.haltFired = true;
                if (action == HaltPauses) r.pauseRequested = true;
                if (action == HaltStops) r.stopRequested = true;
            }
            doUpdate = r.updateRequested;
            r.updateRequested = false;
        }
        const auto now = Clock::now();
        if (now - lastStats >= std::chrono::milliseconds(100)) {
            lastStats = now;
            notifyStatistics(r);
        }
        if (doUpdate || now - lastUpdate >= std::chrono::seconds(1)) {
            lastUpdate = now;
            deliverResult(r, merged(acc, links, scratch), info, false);
        }
        if (halt && !(action == HaltStops && !links.empty())) {
            deliverResult(r, merged(acc, links, scratch), info, true);
            finishedDelivered = true;
        }
        // A stopping halt with remote nodes delivers once their last samples are in.
    }
    setState(r, Stopping);
    if (!links.empty()) {
        // The remote nodes send what they have before they stop; a silent one is given up.
        for (auto& link : links) link->stop();
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        for (auto& link : links) link->waitEnded(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::max(Clock::duration::zero(), giveUp - Clock::now())));
        forwardRemoteMessages(r, links);
        uint64_t remoteSamples = 0, remoteWrong = 0;
        for (auto& link : links) {
            remoteSamples += link->samples();
            remoteWrong += link->wrongSamples();
        }
        {
            std::lock_guard<std::mutex> g(r.mutex);
            r.samples = localSamples + remoteSamples;
            r.wrong = localWrong + remoteWrong;
        }
    }
    const render::Accumulation& result = merged(acc, links, scratch);
    if (!finishedDelivered) deliverResult(r, result, info, true);
    notifyStatistics(r);
    writeOutputFile(r, result, info);
    for (auto& link : links) link->close();
    links.clear();
    {
        std::lock_guard<std::mutex> g(r.mutex);
        r.stopRequested = false;
        r.pauseRequested = false;
    }
    setState(r, Idle);
}

// `fileName`: the scene's file name relative to the working directory, which remote nodes are
// sent instead of the bytes; null to send the bytes.
bool startFromBuffer(nerix_renderer_t* handle, const char* data, size_t size, const std::string* fileName = nullptr) {
    auto r = lookup(handle);
    if (!r) return false;
    if (r->state != Idle) {
        emitMessage(*r, "a render is already in progress", Warning);
        return false;
    }
    if (r->control.joinable()) r->control.join();
    std::string setup;
    int threads;
    int local;
    std::vector<RemoteTarget> remotes;
    RenderJobInfo info;
    {
        std::lock_guard<std::mutex> g(r->mutex);
        auto it = r->parameters.find("setup");
        if (it != r->parameters.end()) setup = it->second;
        it = r->parameters.find("library_paths");
        if (it != r->parameters.end()) {
            std::stringstream folders(it->second);
            for (std::string folder; std::getline(folders, folder, ';');)
                if (!folder.empty()) info.libraryPaths.push_back(folder);
        }
        threads = r->numThreads > 0 ? r->numThreads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        local = r->localNodes;
        remotes = r->remoteNodes;
    }
    if (local == 0 && remotes.empty()) {
        emitMessage(*r, "no render node: add one first", Error);
        return false;
    }
    render::RenderScene scene;
    const bool loaded = loadJobScene(data, size, setup, scene, info);
    for (const auto& warning : info.warnings) emitMessage(*r, warning, Warning);
    if (!loaded) {
        emitMessage(*r, "the scene cannot be rendered" + (info.problem.empty() ? "" : ": " + info.problem), Error);
        return false;
    }
    if (scene.camera.xres <= 0 || scene.camera.yres <= 0 || scene.camera.xres > 16384 || scene.camera.yres > 16384) {
        emitMessage(*r, "the instrument's resolution is out of range", Error);
        return false;
    }
    Links links;
    if (!remotes.empty()) {
        // Every node gets its own random seed, so their samples are independent.
        net::Job job;
        if (!setup.empty()) job.parameters.emplace_back("setup", setup);
        job.inlineScene = fileName == nullptr;
        job.scene = fileName ? *fileName : std::string(data, size);
        std::random_device entropy;
        std::weak_ptr<Renderer> weak = r;
        auto wake = [weak] {
            if (auto self = weak.lock()) {
                {
                    std::lock_guard<std::mutex> g(self->mutex);
                    self->remoteEvent = true;
                }
                self->wake.notify_all();
            }
        };
        for (const auto& target : remotes) {
            job.seed = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
            std::string error;
            auto link = RemoteLink::open(target, job, scene.camera.xres, scene.camera.yres, scene.sensor.channelCount(),
                                         wake, error);
            if (link)
                links.push_back(std::move(link));
            else
                emitMessage(*r, "remote render node " + (target.localServer ? std::string("(local server)") : target.host) +
                                    " not used: " + error,
                            Error);
        }
        if (local == 0 && links.empty()) {
            emitMessage(*r, "no render node could start the render", Error);
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> g(r->mutex);
        r->stopRequested = false;
        r->pauseRequested = false;
        r->updateRequested = false;
        r->remoteEvent = false;
    }
    r->state = Running;  // so a second start is refused at once
    static std::atomic<uint64_t> seeds{1};
    r->control = std::thread(runRender, r, std::move(scene), info, threads * local, seeds++, std::move(links));
    return true;
}

}  // namespace
}  // namespace nerix

using nerix::Renderer;

extern "C" {

NERIX_API nerix_renderer_t* nerixRendererCreate(void) {
    auto r = std::make_shared<Renderer>();
    {
        std::lock_guard<std::mutex> g(nerix::ownersMutex());
        nerix::owners()[r.get()] = r;
    }
    nerix::renderers().add(r.get());
    return reinterpret_cast<nerix_renderer_t*>(r.get());
}

NERIX_API void nerixRendererRelease(nerix_renderer_t** handle) {
    if (!handle) return;
    Renderer* raw = nerix::renderers().get(*handle);
    *handle = nullptr;
    if (!raw) return;
    nerix::renderers().remove(raw);
    std::shared_ptr<Renderer> r;
    {
        std::lock_guard<std::mutex> g(nerix::ownersMutex());
        auto it = nerix::owners().find(raw);
        if (it == nerix::owners().end()) return;
        r = it->second;
        nerix::owners().erase(it);
    }
    {
        std::lock_guard<std::mutex> g(r->mutex);
        r->update = {};
        r->finished = {};
        r->stateChanged = {};
        r->statistics = {};
        r->message = {};
        r->stopRequested = true;
        r->released = true;
    }
    r->wake.notify_all();
    if (r->control.joinable()) {
        // Released from its own callback: the control thread finishes on its own.
        if (r->control.get_id() == std::this_thread::get_id())
            r->control.detach();
        else
            r->control.join();
    }
    std::lock_guard<std::mutex> g(r->mutex);
    if (r->lastUpdate) nerixRawRelease(&r->lastUpdate);
    if (r->lastFinished) nerixRawRelease(&r->lastFinished);
}

NERIX_API void nerixRendererStop(nerix_renderer_t* handle) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    {
        std::lock_guard<std::mutex> g(r->mutex);
        if (r->state == nerix::Idle) return;
        r->stopRequested = true;
    }
    r->wake.notify_all();
}

NERIX_API void nerixRendererSetParameter(nerix_renderer_t* handle, const char* name, const char* value) {
    auto r = nerix::lookup(handle);
    if (!r || !name) return;
    std::lock_guard<std::mutex> g(r->mutex);
    r->parameters[name] = value ? value : "";
}

NERIX_API void nerixRendererSetParameterInt(nerix_renderer_t* handle, const char* name, int32_t value) {
    auto r = nerix::lookup(handle);
    if (!r || !name) return;
    std::lock_guard<std::mutex> g(r->mutex);
    if (std::string(name) == "num_threads")
        r->numThreads = std::max(0, std::min(value, 1024));
    else
        r->parameters[name] = std::to_string(value);
}

NERIX_API void nerixRendererSetHaltCondition(nerix_renderer_t* handle, double time, double spp, int action) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    std::lock_guard<std::mutex> g(r->mutex);
    r->haltTime = std::isfinite(time) ? time : 0;
    r->haltSpp = std::isfinite(spp) ? spp : 0;
    r->haltAction = action >= 0 && action <= 2 ? action : nerix::HaltStops;
    r->haltFired = false;
}

NERIX_API bool nerixRendererTogglePause(nerix_renderer_t* handle, bool paused) {
    auto r = nerix::lookup(handle);
    if (!r) return false;
    {
        std::lock_guard<std::mutex> g(r->mutex);
        const int s = r->state;
        if (s == nerix::Idle || s == nerix::Stopping || r->stopRequested) return false;
        if (!paused && !r->pauseRequested) return false;  // nothing to resume
        r->pauseRequested = paused;
    }
    r->wake.notify_all();
    return true;
}

NERIX_API void nerixRendererClearNodes(nerix_renderer_t* handle) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    std::lock_guard<std::mutex> g(r->mutex);
    r->localNodes = 0;
    r->remoteNodes.clear();
}

NERIX_API void nerixRendererAddLocalNode(nerix_renderer_t* handle) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    std::lock_guard<std::mutex> g(r->mutex);
    ++r->localNodes;
}

NERIX_API void nerixRendererAddRemoteNode(nerix_renderer_t* handle) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    nerix::RemoteTarget target;
    {
        std::lock_guard<std::mutex> g(r->mutex);
        auto get = [&](const char* key) {
            auto it = r->parameters.find(key);
            return it == r->parameters.end() ? std::string() : it->second;
        };
        std::string local = get("local_remote_server");
        std::transform(local.begin(), local.end(), local.begin(), [](unsigned char c) { return std::tolower(c); });
        target.localServer = local == "true" || local == "1" || local == "yes" || local == "on";
        target.host = get("remote_host");
        target.token = get("auth_token");
        target.localServerThreads = r->numThreads;
        if (target.localServer || !target.host.empty()) {
            r->remoteNodes.push_back(target);
            return;
        }
    }
    nerix::emitMessage(*r, "set \"remote_host\" before adding a remote render node", Error);
}

NERIX_API bool nerixRendererStart(nerix_renderer_t* handle, const char* file_name) {
    auto r = nerix::lookup(handle);
    if (!r || !file_name) return false;
    std::string path = file_name;
    if (path.empty() || path[0] != '/') path = nerix::workingDirectory() + "/" + path;
    std::string data, why;
    if (!nerix::readRegularFile(path, data, why, UINT32_MAX)) {
        nerix::emitMessage(*r, "cannot open the scene file: " + why, Error);
        return false;
    }
    // Remote nodes are sent a relative name, which they resolve in their own working directory.
    const std::string relative = file_name;
    const bool isRelative = !relative.empty() && relative[0] != '/';
    return nerix::startFromBuffer(handle, data.data(), data.size(), isRelative ? &relative : nullptr);
}

NERIX_API bool nerixRendererStartData(nerix_renderer_t* handle, const char* data, uint32_t size) {
    if (!data && size) return false;
    return nerix::startFromBuffer(handle, data ? data : "", size);
}

NERIX_API void nerixRendererUpdateRaw(nerix_renderer_t* handle) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    {
        std::lock_guard<std::mutex> g(r->mutex);
        r->updateRequested = true;
    }
    r->wake.notify_all();
}

NERIX_API double nerixRendererGetStatistic(nerix_renderer_t* handle, int stat) {
    auto r = nerix::lookup(handle);
    if (!r) return 0;
    std::lock_guard<std::mutex> g(r->mutex);
    switch (stat) {
        case 0:
            return r->elapsed;
        case 1:
            return static_cast<double>(r->samples);
        case 2:
            return r->pixels ? static_cast<double>(r->samples) / r->pixels : 0;
        case 3:
            return r->elapsed > 0 ? r->samples / r->elapsed : 0;
        case 4:
            return r->currentSps;
        case 5:
            return r->elapsed > 0 ? r->wrong / r->elapsed : 0;
        case 6:
            return r->haltTime;
        case 7:
            return r->haltSpp;
        default:
            return 0;
    }
}

#define NERIX_SET_CALLBACK(Name, field, Type)                                               \
    NERIX_API void Name(nerix_renderer_t* handle, void* user, Type callback) {              \
        auto r = nerix::lookup(handle);                                                     \
        if (!r) return;                                                                     \
        std::lock_guard<std::mutex> g(r->mutex);                                            \
        r->field = {callback, user};                                                        \
    }
NERIX_SET_CALLBACK(nerixRendererSetUpdateCallback, update, nerix_raw_callback_t)
NERIX_SET_CALLBACK(nerixRendererSetFinishedCallback, finished, nerix_raw_callback_t)
NERIX_SET_CALLBACK(nerixRendererSetStateChangedCallback, stateChanged, nerix_state_callback_t)
NERIX_SET_CALLBACK(nerixRendererSetStatisticsCallback, statistics, nerix_statistics_callback_t)
NERIX_SET_CALLBACK(nerixRendererSetMessageCallback, message, nerix_message_callback_t)
#undef NERIX_SET_CALLBACK

}  // extern "C"
