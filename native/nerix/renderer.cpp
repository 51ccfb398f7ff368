// The renderer: render nodes, a control thread running progressive passes, halt conditions,
// pause and stop, statistics and the five callbacks.
//
// Threads and locks. Each renderer has one control thread, started by its first render and kept
// until the renderer is released; start() hands it a job. So start() never waits for a thread,
// and a callback may start the next render (the idle-state callback does) without the control
// thread ever joining itself. `control` serialises start and release, the only users of the
// thread object; `mutex` guards the rest and is held only briefly, never while waiting for
// another thread, and never while a callback runs: every callback goes through callOut().
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <vector>

#include "../common/internal.h"
#include "internal_nerix.h"
#include "remote/pass_plan.h"
#include "raw/model.h"
#include "remote/node.h"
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

using Links = std::vector<std::shared_ptr<RemoteLink>>;

// What start() hands to the control thread.
struct Job {
    render::RenderScene scene;
    RenderJobInfo info;
    int threads = 0;  // local worker threads; 0: the remote nodes do all the work
    uint64_t seed = 0;
    Links links;
    uint64_t passLimit = net::kNoPassLimit;  // the remote nodes' first limit
};

struct Renderer : std::enable_shared_from_this<Renderer> {
    // Lock order: control, then mutex.
    Mutex control;  // held by start and release
    Mutex mutex;    // guards everything below but the atomics
    CondVar wake;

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
    std::unique_ptr<Job> pending;  // the job start() handed over, until the control thread takes it
    std::thread thread;            // the control thread (guarded by `control`)

    // Statistics, written by the control thread under the mutex.
    double elapsed = 0, currentSps = 0;
    uint64_t samples = 0, wrong = 0;
    int pixels = 0;

    // The last results handed out stay alive until the next one or the renderer's end.
    nerix_raw_t* lastUpdate = nullptr;
    nerix_raw_t* lastFinished = nullptr;

    ~Renderer() {
        if (lastUpdate) nerixRawRelease(&lastUpdate);
        if (lastFinished) nerixRawRelease(&lastFinished);
    }
};

Registry<Renderer>& renderers() {
    static auto* r = new Registry<Renderer>();
    return *r;
}
// Keeps each renderer alive while its handle is registered (its control thread holds it too).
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

// Calls a callback slot as it stands when the call is made (a slot replaced or cleared since the
// event no longer gets it), outside every library lock.
template <class Fn, class Call>
void callSlot(Renderer& r, Slot<Fn> Renderer::*field, Call call) {
    callOut([weak = r.weak_from_this(), field, call] {
        auto self = weak.lock();
        if (!self) return;
        Slot<Fn> slot;
        {
            Guard g(self->mutex);
            slot = (*self).*field;
        }
        if (slot.fn) call(slot);
    });
}

void emitMessage(Renderer& r, const std::string& text, LogLevel_t level, const std::string& node = "renderer") {
    callSlot(r, &Renderer::message,
             [node = escapeNonUtf8(node), text = escapeNonUtf8(text), level](Slot<nerix_message_callback_t> s) {
                 s.fn(s.user, node.c_str(), text.c_str(), level);
             });
    log(level, node == "renderer" ? text : node + ": " + text);
}

void setState(Renderer& r, RenderState s) {
    r.state = s;
    callSlot(r, &Renderer::stateChanged, [s](Slot<nerix_state_callback_t> slot) { slot.fn(slot.user, s); });
}

void notifyStatistics(Renderer& r) {
    callSlot(r, &Renderer::statistics, [](Slot<nerix_statistics_callback_t> slot) { slot.fn(slot.user); });
}

// Hands a result to the update or finished callback and keeps it until the next one of its kind.
// A null result is handed to the finished callback only (a render that could make none).
void handOver(Renderer& r, nerix_raw_t* raw, bool final) {
    nerix_raw_t* previous;
    {
        Guard g(r.mutex);
        nerix_raw_t*& keep = final ? r.lastFinished : r.lastUpdate;
        previous = keep;
        keep = raw;
    }
    if (raw || final)
        callSlot(r, final ? &Renderer::finished : &Renderer::update,
                 [raw](Slot<nerix_raw_callback_t> slot) { slot.fn(slot.user, raw); });
    if (previous) nerixRawRelease(&previous);
}

// Builds a result and hands it over.
void deliverResult(Renderer& r, const render::Accumulation& acc, RenderJobInfo info, bool final) {
    {
        Guard g(r.mutex);
        info.renderTime = r.elapsed;
        info.sps = r.elapsed > 0 ? r.samples / r.elapsed : 0;
    }
    handOver(r, makeRenderResult(acc, info), final);
}

void writeOutputFile(Renderer& r, const render::Accumulation& acc, const RenderJobInfo& info) {
    std::string name, rawFlag;
    {
        Guard g(r.mutex);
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

// Says, once before a final result, how many samples the render (its remote nodes included) has
// dropped as NaN or infinite since it last said so.
void warnOfDroppedSamples(Renderer& r, uint64_t& warned) {
    uint64_t wrong, samples;
    {
        Guard g(r.mutex);
        wrong = r.wrong;
        samples = r.samples;
    }
    if (wrong <= warned) return;
    warned = wrong;
    emitMessage(r,
                std::to_string(wrong) + " of " + std::to_string(samples) +
                    " samples were NaN or infinite and were dropped: each counts as a black sample of its pixel",
                Warning);
}

// The local accumulation with the latest samples of every remote node added in.
const render::Accumulation& merged(const render::Accumulation& local, const Links& links,
                                   render::Accumulation& scratch) {
    if (links.empty()) return local;
    scratch = local;
    for (auto& link : links) link->addTo(scratch);
    return scratch;
}

// Forwards what the remote nodes logged to the message callback (on the control thread, so no
// callback ever runs on a connection's reader): with the path of the node a message is about,
// as the server sent it, and the server named in the text.
void forwardRemoteMessages(Renderer& r, const Links& links) {
    for (auto& link : links)
        for (auto& m : link->takeMessages())
            emitMessage(r, "render server " + link->label() + ": " + m.message, static_cast<LogLevel_t>(m.level),
                        m.name.empty() ? "renderer" : m.name);
}

// What the control thread knows of the nodes' speeds, for sharing out the passes of a target.
struct NodeSpeeds {
    Clock::time_point start;
    std::vector<RemoteShare> remotes;
    std::vector<RemoteLink::Passes> seen;  // each remote node's last report
    double local = 0;                      // the local node's passes per second, 0 while unknown

    NodeSpeeds(size_t links, Clock::time_point start) : start(start), remotes(links), seen(links, {0, start}) {}

    // After a pause, the nodes' time without news starts again.
    void resumed() {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& node : remotes) node.waitingSince = seconds;
        for (auto& s : seen) s.at = Clock::now();
    }

    // Hands out passes toward the target (0: none) and tells each remote node its limit. Returns
    // how many passes the local node (if any) may render now.
    uint64_t share(const Links& links, double targetSpp, uint64_t doneSamples, uint64_t pixels, bool localNode) {
        const auto now = Clock::now();
        for (size_t i = 0; i < links.size(); ++i) {
            RemoteShare& node = remotes[i];
            const RemoteLink::Passes p = links[i]->passes();
            if (p.done > seen[i].done) {
                blendRate(node.rate, static_cast<double>(p.done - seen[i].done),
                      std::chrono::duration<double>(p.at - seen[i].at).count());
                seen[i] = p;
            }
            node.done = p.done;
            node.alive = !links[i]->ended();
        }
        const double seconds = std::chrono::duration<double>(now - start).count();
        const uint64_t localPasses = planPasses({targetSpp, doneSamples, pixels, localNode, local, seconds}, remotes);
        for (size_t i = 0; i < links.size(); ++i)
            if (remotes[i].alive) links[i]->setPassLimit(remotes[i].limit);
        return localPasses;
    }
};

// An image whose result the library could not hold: found before anything is allocated for it.
struct ResultTooLarge : std::bad_alloc {
    explicit ResultTooLarge(int channels) : channels(channels) {}
    int channels;
};

// What a failure of the render says, and the path of the node it is about.
std::pair<std::string, std::string> describeFailure(const std::exception& e, const render::Camera& camera,
                                                    const RenderJobInfo& info) {
    const std::string size = std::to_string(camera.xres) + "x" + std::to_string(camera.yres) + " pixels";
    // Too large a result is the instrument's doing: its resolution and its sensor's channels.
    if (auto* large = dynamic_cast<const ResultTooLarge*>(&e))
        return {"not enough memory to render " + size + " of " + std::to_string(large->channels) +
                    " channels: a result holds at most " + std::to_string(raw::kMaxSamples) + " values; the render ends",
                info.instrumentPath.empty() ? "renderer" : info.instrumentPath};
    if (dynamic_cast<const std::bad_alloc*>(&e)) return {"not enough memory to render " + size + "; the render ends", "renderer"};
    return {std::string("the render failed: ") + e.what(), "renderer"};
}

// One render on the control thread. Every way out, a failure included, reports stopping, hands a
// result (or null) to the finished callback and ends idle.
void runJob(Renderer& r, Job& job) {
    Links& links = job.links;
    const RenderJobInfo& info = job.info;
    render::RenderScene& scene = job.scene;
    const int threads = job.threads;
    render::Accumulation acc, scratch;
    uint64_t localSamples = 0, localWrong = 0, wrongWarned = 0;
    {
        Guard g(r.mutex);
        r.elapsed = 0;
        r.samples = 0;
        r.wrong = 0;
        r.currentSps = 0;
        r.pixels = scene.camera.xres * scene.camera.yres;
        r.haltFired = false;
    }
    // Each state is reported once, when it changes.
    RenderState reported = Idle;
    auto report = [&](RenderState s) {
        if (s == reported) return;
        reported = s;
        setState(r, s);
    };
    report(Running);
    bool finishedDelivered = false, failed = false;
    try {
        const int channels = scene.sensor.channelCount();
        if (uint64_t(scene.camera.xres) * uint64_t(scene.camera.yres) * uint64_t(channels) > raw::kMaxSamples)
            throw ResultTooLarge(channels);
        scene.prepare();
        acc.reset(scene.camera.xres, scene.camera.yres, channels);
        PassRunner passes(threads, job.seed);
        if (const std::string missing = missingThreadsWarning(passes); !missing.empty()) emitMessage(r, missing, Warning);
        NodeSpeeds speeds(links.size(), Clock::now());
        for (size_t i = 0; i < links.size(); ++i) speeds.remotes[i].limit = job.passLimit;
        bool remotePaused = false;
        auto lastStats = Clock::now() - std::chrono::seconds(1);
        auto lastUpdate = Clock::now();
        while (true) {
            bool doUpdate = false, paused, stop;
            {
                Guard g(r.mutex);
                stop = r.stopRequested;
                paused = r.pauseRequested;
            }
            if (stop) break;
            if (paused) {
                if (!remotePaused)
                    for (auto& link : links) link->pause();
                remotePaused = true;
                report(Paused);
                {
                    Lock lock(r.mutex);
                    r.wake.wait(lock, [&] {
                        return !r.pauseRequested || r.stopRequested || r.updateRequested || r.remoteEvent;
                    });
                    doUpdate = r.updateRequested;
                    r.updateRequested = false;
                    r.remoteEvent = false;
                }
                forwardRemoteMessages(r, links);
                if (doUpdate) deliverResult(r, merged(acc, links, scratch), info, false);
                continue;  // a resume, even one made during the update, is seen and reported above
            }
            if (remotePaused) {
                for (auto& link : links) link->resume();
                remotePaused = false;
                speeds.resumed();
            }
            report(Running);
            const auto passStart = Clock::now();
            uint64_t wrongInPass = 0, passSamples = 0;
            double targetSpp;
            {
                Guard g(r.mutex);
                targetSpp = r.haltSpp > 0 && !r.haltFired ? r.haltSpp : 0;
            }
            uint64_t doneSamples = localSamples;
            for (auto& link : links) doneSamples += link->samples();
            const uint64_t pixels = static_cast<uint64_t>(acc.width) * static_cast<uint64_t>(acc.height);
            if (const uint64_t allowed = speeds.share(links, targetSpp, doneSamples, pixels, threads > 0)) {
                // A run of passes: each gives every pixel one more sample, rows shared among the threads.
                const int run = passesPerRun(speeds.local, allowed);
                wrongInPass = passes.run(scene, acc, run);
                passSamples = pixels * static_cast<uint64_t>(run);  // the dropped ones included
                blendRate(speeds.local, run, std::chrono::duration<double>(Clock::now() - passStart).count());
            } else {
                // The remote nodes have the passes still to do (or there is no local node): wait
                // for their news (or a request) instead of a pass.
                Lock lock(r.mutex);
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
                Guard g(r.mutex);
                r.stopRequested = true;
            }
            finishedDelivered = false;
            const double dt = std::chrono::duration<double>(Clock::now() - passStart).count();
            bool halt = false, listening = false;
            int action = HaltStops;
            {
                Guard g(r.mutex);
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
                // The periodic update (a copy of the whole image) only for an update callback.
                listening = r.update.fn != nullptr;
            }
            const auto now = Clock::now();
            if (now - lastStats >= std::chrono::milliseconds(100)) {
                lastStats = now;
                notifyStatistics(r);
            }
            if (doUpdate || (listening && now - lastUpdate >= std::chrono::seconds(1))) {
                lastUpdate = now;
                deliverResult(r, merged(acc, links, scratch), info, false);
            }
            if (halt && !(action == HaltStops && !links.empty())) {
                warnOfDroppedSamples(r, wrongWarned);
                deliverResult(r, merged(acc, links, scratch), info, true);
                finishedDelivered = true;
            }
            // A stopping halt with remote nodes delivers once their last samples are in.
        }
    } catch (const std::exception& e) {
        // Out of memory for the image, a thread that could not be started: the render ends, the
        // process goes on.
        failed = true;
        const auto [text, node] = describeFailure(e, scene.camera, info);
        emitMessage(r, text, Error, node);
    }
    report(Stopping);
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
        Guard g(r.mutex);
        r.samples = localSamples + remoteSamples;
        r.wrong = localWrong + remoteWrong;
    }
    warnOfDroppedSamples(r, wrongWarned);
    if (failed) {
        if (!finishedDelivered) handOver(r, nullptr, true);
    } else {
        try {
            const render::Accumulation& result = merged(acc, links, scratch);
            if (!finishedDelivered) {
                finishedDelivered = true;
                deliverResult(r, result, info, true);
            }
            writeOutputFile(r, result, info);
        } catch (const std::exception& e) {
            const auto [text, node] = describeFailure(e, scene.camera, info);
            emitMessage(r, text, Error, node);
            if (!finishedDelivered) handOver(r, nullptr, true);
        }
    }
    notifyStatistics(r);
    for (auto& link : links) link->close();
    links.clear();
    {
        Guard g(r.mutex);
        r.stopRequested = false;
        r.pauseRequested = false;
    }
    report(Idle);
}

// The control thread: runs each job start() hands over, until the renderer is released.
void controlLoop(std::shared_ptr<Renderer> self) {
    Renderer& r = *self;
    while (true) {
        std::unique_ptr<Job> job;
        {
            Lock lock(r.mutex);
            r.wake.wait(lock, [&] { return r.released || r.pending; });
            if (r.released) return;
            job = std::move(r.pending);
        }
        try {
            runJob(r, *job);
        } catch (...) {
            // runJob ends every render itself; this only keeps a failure while it does so (memory
            // for a message, say) from ending the process. The renderer takes the next job.
            Guard g(r.mutex);
            r.stopRequested = false;
            r.pauseRequested = false;
            r.state = Idle;
        }
    }
}

// `fileName`: the scene's file name relative to the working directory, which remote nodes are
// sent instead of the bytes; null to send the bytes.
bool startLocked(const std::shared_ptr<Renderer>& r, const char* data, size_t size, const std::string* fileName) {
    Guard control(r->control);
    if (r->state != Idle) {
        emitMessage(*r, "a render is already in progress", Warning);
        return false;
    }
    std::string setup;
    int threads;
    int local;
    std::vector<RemoteTarget> remotes;
    std::string libraryPaths;
    auto job = std::make_unique<Job>();
    {
        Guard g(r->mutex);
        if (r->released) return false;  // looked up just before another thread released it
        // With a samples target, the remote nodes render only the passes the control thread hands
        // out; it hands out the first ones as soon as the render runs.
        if (r->haltSpp > 0) job->passLimit = 0;
        auto it = r->parameters.find("setup");
        if (it != r->parameters.end()) setup = it->second;
        it = r->parameters.find("library_paths");
        if (it != r->parameters.end()) {
            libraryPaths = it->second;
            std::stringstream folders(it->second);
            for (std::string folder; std::getline(folders, folder, ';');)
                if (!folder.empty()) job->info.libraryPaths.push_back(folder);
        }
        threads = r->numThreads > 0 ? r->numThreads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        local = r->localNodes;
        remotes = r->remoteNodes;
    }
    if (local == 0 && remotes.empty()) {
        emitMessage(*r, "no render node: add one first", Error);
        return false;
    }
    const bool loaded = loadJobScene(data, size, setup, job->scene, job->info);
    for (const auto& warning : job->info.warnings) emitMessage(*r, warning.text, Warning, warning.node);
    if (!loaded) {
        emitMessage(*r, "the scene cannot be rendered" + (job->info.problem.empty() ? "" : ": " + job->info.problem),
                    Error, job->info.problemNode.empty() ? "renderer" : job->info.problemNode);
        return false;
    }
    const render::Camera& camera = job->scene.camera;
    if (camera.xres <= 0 || camera.yres <= 0 || camera.xres > 16384 || camera.yres > 16384) {
        emitMessage(*r,
                    "the instrument's resolution " + std::to_string(camera.xres) + "x" + std::to_string(camera.yres) +
                        " is out of range (1 to 16384 pixels a side)",
                    Error, job->info.instrumentPath.empty() ? "renderer" : job->info.instrumentPath);
        return false;
    }
    if (!remotes.empty()) {
        // Every node gets its own random seed, so their samples are independent.
        net::Job remoteJob;
        if (!setup.empty()) remoteJob.parameters.emplace_back("setup", setup);
        remoteJob.passLimit = job->passLimit;
        remoteJob.inlineScene = fileName == nullptr;
        remoteJob.scene = fileName ? *fileName : std::string(data, size);
        std::random_device entropy;
        std::weak_ptr<Renderer> weak = r;
        auto wake = [weak] {
            if (auto self = weak.lock()) {
                {
                    Guard g(self->mutex);
                    self->remoteEvent = true;
                }
                self->wake.notify_all();
            }
        };
        for (auto& target : remotes) {
            // The in-process server looks up linked nodes where this renderer does; a server
            // elsewhere keeps its own folders (ours mean nothing on another machine).
            if (target.localServer) target.libraryPaths = libraryPaths;
            remoteJob.seed = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
            std::string error;
            auto link = RemoteLink::open(target, remoteJob, camera.xres, camera.yres,
                                         job->scene.sensor.channelCount(), wake, error);
            if (link)
                job->links.push_back(std::move(link));
            else
                emitMessage(*r, "render server " + target.label() + " not used: " + error, Error);
        }
        if (local == 0 && job->links.empty()) {
            emitMessage(*r, "no render node could start the render", Error);
            return false;
        }
    }
    job->threads = threads * local;
    // The setup's seed makes a local render reproducible; without one each render draws its own.
    job->seed = job->info.seed;
    if (job->seed == 0) {
        std::random_device entropy;
        job->seed = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
    }
    // The control thread is started once and reused: a thread object is never replaced while it
    // runs, and no thread ever waits for itself.
    if (!r->thread.joinable()) r->thread = std::thread(controlLoop, r);
    {
        Guard g(r->mutex);
        r->stopRequested = false;
        r->pauseRequested = false;
        r->updateRequested = false;
        r->remoteEvent = false;
        r->state = Running;  // so a second start is refused at once (before the job can end)
        r->pending = std::move(job);
    }
    r->wake.notify_all();
    return true;
}

bool startFromBuffer(nerix_renderer_t* handle, const char* data, size_t size, const std::string* fileName = nullptr) {
    auto r = lookup(handle);
    if (!r) return false;
    try {
        return startLocked(r, data, size, fileName);
    } catch (const std::bad_alloc&) {
        emitMessage(*r, "not enough memory to start the render", Error);
    } catch (const std::exception& e) {
        emitMessage(*r, std::string("the render cannot start: ") + e.what(), Error);
    }
    return false;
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
    std::thread control;
    std::unique_ptr<nerix::Job> dropped;  // destroyed outside the locks: it closes connections
    {
        nerix::Guard c(r->control);  // a start in progress ends first
        {
            nerix::Guard g(r->mutex);
            r->update = {};
            r->finished = {};
            r->stateChanged = {};
            r->statistics = {};
            r->message = {};
            r->stopRequested = true;
            r->released = true;
            dropped = std::move(r->pending);
        }
        r->wake.notify_all();
        if (r->thread.joinable()) {
            // Released from one of its own callbacks: the control thread ends by itself once the
            // callback returns, and the renderer goes with it.
            if (r->thread.get_id() == std::this_thread::get_id())
                r->thread.detach();
            else
                control = std::move(r->thread);
        }
    }
    if (control.joinable()) control.join();
}

NERIX_API void nerixRendererStop(nerix_renderer_t* handle) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    {
        nerix::Guard g(r->mutex);
        if (r->state == nerix::Idle) return;
        r->stopRequested = true;
    }
    r->wake.notify_all();
}

namespace nerix {
namespace {

// The parameters the renderer reads. Others are kept (a caller may read them back from a scene
// it saves), but a misspelt name would otherwise be ignored without a word.
constexpr const char* kRendererParameters[] = {"auth_token",  "library_paths",    "local_remote_server",
                                               "num_threads", "output_file_name", "output_raw",
                                               "remote_host", "setup"};

void warnOfUnknownParameter(Renderer& r, const char* name) {
    std::string known;
    for (const char* k : kRendererParameters) {
        if (std::strcmp(k, name) == 0) return;
        known += (known.empty() ? "" : ", ") + std::string(k);
    }
    emitMessage(r, "\"" + std::string(name) + "\" is not a renderer parameter: it is kept but nothing reads it (the " +
                       "parameters are " + known + ")",
                Warning);
}

}  // namespace
}  // namespace nerix

NERIX_API void nerixRendererSetParameter(nerix_renderer_t* handle, const char* name, const char* value) {
    auto r = nerix::lookup(handle);
    if (!r || !name) return;
    {
        nerix::Guard g(r->mutex);
        r->parameters[name] = value ? value : "";
    }
    nerix::warnOfUnknownParameter(*r, name);
}

NERIX_API void nerixRendererSetParameterInt(nerix_renderer_t* handle, const char* name, int32_t value) {
    auto r = nerix::lookup(handle);
    if (!r || !name) return;
    {
        nerix::Guard g(r->mutex);
        if (std::string(name) == "num_threads")
            r->numThreads = std::max(0, std::min(value, 1024));
        else
            r->parameters[name] = std::to_string(value);
    }
    nerix::warnOfUnknownParameter(*r, name);
}

NERIX_API void nerixRendererSetHaltCondition(nerix_renderer_t* handle, double time, double spp, int action) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    nerix::Guard g(r->mutex);
    r->haltTime = std::isfinite(time) ? time : 0;
    r->haltSpp = std::isfinite(spp) ? spp : 0;
    r->haltAction = action >= 0 && action <= 2 ? action : nerix::HaltStops;
    r->haltFired = false;
}

NERIX_API bool nerixRendererTogglePause(nerix_renderer_t* handle, bool paused) {
    auto r = nerix::lookup(handle);
    if (!r) return false;
    {
        nerix::Guard g(r->mutex);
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
    nerix::Guard g(r->mutex);
    r->localNodes = 0;
    r->remoteNodes.clear();
}

NERIX_API void nerixRendererAddLocalNode(nerix_renderer_t* handle) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    nerix::Guard g(r->mutex);
    ++r->localNodes;
}

NERIX_API void nerixRendererAddRemoteNode(nerix_renderer_t* handle) {
    auto r = nerix::lookup(handle);
    if (!r) return;
    nerix::RemoteTarget target;
    {
        nerix::Guard g(r->mutex);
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
    bool read;
    try {
        read = nerix::readRegularFile(path, data, why, UINT32_MAX);
    } catch (const std::bad_alloc&) {
        read = false;
        why = "not enough memory to read it";
    }
    if (!read) {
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
        nerix::Guard g(r->mutex);
        r->updateRequested = true;
    }
    r->wake.notify_all();
}

// The statistic codes of nerixRendererGetStatistic, as the module's `Renderer.stat_type` numbers them.
enum Statistic : int {
    StatTime = 0,
    StatSamples = 1,
    StatSpp = 2,
    StatSpsAverage = 3,
    StatSpsCurrent = 4,
    StatWrongRate = 5,
    StatHaltTime = 6,
    StatHaltSpp = 7,
};

NERIX_API double nerixRendererGetStatistic(nerix_renderer_t* handle, int stat) {
    auto r = nerix::lookup(handle);
    if (!r) return 0;
    nerix::Guard g(r->mutex);
    switch (stat) {
        case StatTime:
            return r->elapsed;
        case StatSamples:
            return static_cast<double>(r->samples);
        case StatSpp:
            return r->pixels ? static_cast<double>(r->samples) / r->pixels : 0;
        case StatSpsAverage:
            return r->elapsed > 0 ? r->samples / r->elapsed : 0;
        case StatSpsCurrent:
            return r->currentSps;
        case StatWrongRate:
            return r->elapsed > 0 ? r->wrong / r->elapsed : 0;
        case StatHaltTime:
            return r->haltTime;
        case StatHaltSpp:
            return r->haltSpp;
        default:
            return 0;
    }
}

#define NERIX_SET_CALLBACK(Name, field, Type)                                               \
    NERIX_API void Name(nerix_renderer_t* handle, void* user, Type callback) {              \
        auto r = nerix::lookup(handle);                                                     \
        if (!r) return;                                                                     \
        nerix::Guard g(r->mutex);                                            \
        r->field = {callback, user};                                                        \
    }
NERIX_SET_CALLBACK(nerixRendererSetUpdateCallback, update, nerix_raw_callback_t)
NERIX_SET_CALLBACK(nerixRendererSetFinishedCallback, finished, nerix_raw_callback_t)
NERIX_SET_CALLBACK(nerixRendererSetStateChangedCallback, stateChanged, nerix_state_callback_t)
NERIX_SET_CALLBACK(nerixRendererSetStatisticsCallback, statistics, nerix_statistics_callback_t)
NERIX_SET_CALLBACK(nerixRendererSetMessageCallback, message, nerix_message_callback_t)
#undef NERIX_SET_CALLBACK

}  // extern "C"
