// The render server: listens on a TCP port, takes one client at a time, renders its job with the
// same engine as the local renderer and streams the accumulated samples back.
//
// Safety: it listens on the loopback address unless "bind_address" names another, which then
// requires an "auth_token"; the token is compared in constant time and never logged or echoed;
// scene file names from clients are confined to the working directory; every frame is checked
// and a faulty one ends only that connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include "../internal_nerix.h"
#include "protocol.h"
#include "../render_job.h"
#include "../renderer_internal.h"

namespace nerix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Frames to one peer, written by their own thread so that no caller (a Python thread sending a
// message, the render loop) ever blocks on a slow client. An unsent progress frame is replaced
// by a newer one: progress is cumulative.
//
// Each frame must be taken within the send time: a client that stops reading is cut off then,
// its job ends and the server is free for the next client.
class Outbox {
public:
    Outbox(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)), writer_([this] { loop(); }) {}
    ~Outbox() { finish(0ms); }
    void push(std::vector<uint8_t> frame, bool progress = false) {
        {
            Guard g(m_);
            if (closed_) return;
            if (progress) {
                for (auto& q : queue_)
                    if (q.second) {
                        q.first = std::move(frame);
                        return;
                    }
            } else if (queue_.size() > 4096) {
                return;  // a client that reads nothing does not get to fill our memory
            }
            queue_.emplace_back(std::move(frame), progress);
        }
        cv_.notify_all();
    }
    // Sends what is queued (within `drain`), then stops the writer. Idempotent.
    void finish(std::chrono::milliseconds drain) {
        bool drained;
        {
            Lock l(m_);
            if (finished_) return;
            finished_ = true;
            drained = cv_.wait_for(l, drain, [&] { return (queue_.empty() && !writing_) || broken_; });
            closed_ = true;
        }
        cv_.notify_all();
        // A client too slow to take the rest in time is cut off, rather than waited for frame by frame.
        if (!drained) ::shutdown(fd_, SHUT_RDWR);
        if (writer_.joinable()) writer_.join();
    }

private:
    void loop() {
        Lock l(m_);
        while (true) {
            cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto frame = std::move(queue_.front().first);
            queue_.pop_front();
            writing_ = true;
            l.unlock();
            const bool ok = net::writeAll(fd_, frame);
            const bool late = !ok && errno == ETIMEDOUT;
            if (late) log(Warning, "render server: " + peer_ + " stopped taking frames; closing the connection");
            l.lock();
            writing_ = false;
            if (!ok) {
                broken_ = true;
                queue_.clear();
                ::shutdown(fd_, SHUT_RDWR);  // wakes the reader too
            }
            cv_.notify_all();
        }
    }
    int fd_;
    std::string peer_;
    Mutex m_;
    CondVar cv_;
    std::deque<std::pair<std::vector<uint8_t>, bool>> queue_;
    bool closed_ = false, broken_ = false, writing_ = false, finished_ = false;
    std::thread writer_;
};

// Sends an error frame and closes the connection, letting the peer read the frame first.
void refuse(int fd, const std::string& reason) {
    net::writeAll(fd, net::encodeError(reason));
    ::shutdown(fd, SHUT_WR);
    const auto end = Clock::now() + 500ms;
    char sink[4096];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(fd);
}

bool isLoopback(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string peerName(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// Resolves a client's scene file name inside the working directory; empty with a reason when the
// name is absolute, climbs with "..", or leads (through links too) outside of it.
std::string confinedPath(const std::string& name, std::string& why) {
    std::string full;
    int64_t size = 0;
    switch (resolveInside(workingDirectory(), name, full, &size)) {
        case Confinement::Ok:
            if (size > static_cast<int64_t>(net::kLargeFrameCap)) {
                why = "the scene file " + name + " is too large";
                return {};
            }
            return full;
        case Confinement::Absolute:
            why = "the scene file name must be relative to the server's working directory";
            break;
        case Confinement::ParentStep:
            why = "the scene file name must not contain \"..\"";
            break;
        case Confinement::NoFolder:
            why = "the server's working directory is not available";
            break;
        case Confinement::Missing:
            why = "the scene file " + name + " does not exist on the server";
            break;
        case Confinement::Outside:
            why = "the scene file name leads outside of the server's working directory";
            break;
        case Confinement::NotRegular:
            why = "the scene file " + name + " is not a regular file";
            break;
    }
    return {};
}

struct Server;

// One client connection: hello, job, the render, done.
struct Session {
    int fd = -1;
    std::string peer;
    Mutex m;
    CondVar cv;
    bool stopRequested = false, pauseRequested = false;
    uint64_t passLimit = net::kNoPassLimit;  // the client's: passes the job may have in all
    std::unique_ptr<Outbox> outbox;  // set once the job runs
    // What the scene loader said of the job's scene, sent to the client once the job runs.
    std::vector<SceneNotice> notices;
    std::thread thread;

    // Wakes every thread blocked on the connection (no-op once it is closed).
    void interrupt() {
        Guard g(m);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    void closeConnection() {
        Guard g(m);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Server : std::enable_shared_from_this<Server> {
    Mutex mutex;
    CondVar changed;
    std::map<std::string, std::string> parameters;
    nerix_busy_callback_t busyFn = nullptr;
    void* busyUser = nullptr;

    enum { Closed, Opening, Listening } listenState = Closed;
    int listenFd = -1;
    int port = 0;
    int wake[2] = {-1, -1};  // closes the accept loop
    std::thread acceptThread;
    std::shared_ptr<Session> session;  // the connected client, if any
    std::thread finishedSession;        // a session thread that ended, joined later

    ~Server() {
        // The last owner can be one of these threads, ending after a release from a callback.
        if (acceptThread.joinable()) acceptThread.detach();
        if (finishedSession.joinable()) finishedSession.detach();
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }
};

Registry<Server>& servers() {
    static auto* r = new Registry<Server>();
    return *r;
}
std::mutex& ownersMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::map<Server*, std::shared_ptr<Server>>& owners() {
    static auto* o = new std::map<Server*, std::shared_ptr<Server>>();
    return *o;
}
std::shared_ptr<Server> lookup(nerix_server_t* handle) {
    Server* s = servers().get(handle);
    if (!s) return nullptr;
    std::lock_guard<std::mutex> g(ownersMutex());
    auto it = owners().find(s);
    return it == owners().end() ? nullptr : it->second;
}

void joinOrDetach(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

// Calls the busy callback as it stands when the call is made, outside every library lock.
void notifyBusy(Server& s, bool busy) {
    callOut([weak = s.weak_from_this(), busy] {
        auto self = weak.lock();
        if (!self) return;
        nerix_busy_callback_t fn;
        void* user;
        {
            Guard g(self->mutex);
            fn = self->busyFn;
            user = self->busyUser;
        }
        if (fn) fn(user, busy);
    });
}

std::string parameter(Server& s, const std::string& key) {
    Guard g(s.mutex);
    auto it = s.parameters.find(key);
    return it == s.parameters.end() ? std::string() : it->second;
}

int serverThreads(Server& s) {
    const std::string text = parameter(s, "num_threads");
    char* end = nullptr;
    const long n = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
    if (n > 0 && end && *end == 0) return static_cast<int>(std::min(n, 1024L));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Reads the client's control frames while the job runs; anything else ends the job.
void readControl(std::shared_ptr<Session> session) {
    Session& ss = *session;
    while (true) {
        net::Frame f;
        auto st = net::readFrame(ss.fd, f, net::noDeadline(), net::kFrameTime,
                                 net::frameSet(net::FrameType::Stop, net::FrameType::Pause, net::FrameType::Resume,
                                               net::FrameType::Limit));
        std::string problem;
        uint64_t limit = 0;
        if (st.ok()) {
            st = f.type == net::FrameType::Limit ? net::parseLimit(f, limit) : net::parseEmpty(f);
            if (!st.ok()) problem = st.error;
        } else if (st.error != "connection closed" && st.error != "connection error") {
            problem = st.error;
        }
        Guard g(ss.m);
        if (!st.ok()) {
            if (!problem.empty()) {
                log(Warning, "render server: " + problem + " from " + ss.peer + "; closing the connection");
                ss.outbox->push(net::encodeError(problem));
            }
            ss.stopRequested = true;
            ss.cv.notify_all();
            return;
        }
        if (f.type == net::FrameType::Stop) ss.stopRequested = true;
        if (f.type == net::FrameType::Pause) ss.pauseRequested = true;
        if (f.type == net::FrameType::Resume) ss.pauseRequested = false;
        if (f.type == net::FrameType::Limit) ss.passLimit = limit;
        ss.cv.notify_all();
    }
}

// Runs the job's passes, as many as the client allows, until it stops the job or goes away.
void renderJob(Session& ss, render::RenderScene& scene, int threads, uint64_t seed) {
    render::Accumulation acc;
    acc.reset(scene.camera.xres, scene.camera.yres, scene.sensor.channelCount());
    PassRunner passes(threads, seed);
    uint64_t done = 0;
    double rate = 0;  // passes per second
    auto lastProgress = Clock::now();
    ss.outbox->push(net::encodeState(Running));
    if (const std::string missing = missingThreadsWarning(passes); !missing.empty()) {
        // The client hears it too: its render is slower than the server's threads promised.
        log(Warning, "render server: the job of " + ss.peer + " " + missing);
        ss.outbox->push(net::encode(net::LogMessage{static_cast<int32_t>(Warning), "render server", missing}));
    }
    while (true) {
        uint64_t allowed;
        {
            Lock l(ss.m);
            if (ss.pauseRequested && !ss.stopRequested) {
                ss.outbox->push(net::encodeProgress(acc), true);
                ss.outbox->push(net::encodeState(Paused));
                ss.cv.wait(l, [&] { return !ss.pauseRequested || ss.stopRequested; });
                if (!ss.stopRequested) ss.outbox->push(net::encodeState(Running));
                continue;
            }
            if (ss.stopRequested) break;
            if (done >= ss.passLimit) {
                ss.cv.wait(l, [&] { return ss.stopRequested || ss.pauseRequested || ss.passLimit > done; });
                continue;
            }
            allowed = ss.passLimit - done;
        }
        const auto start = Clock::now();
        const int run = passesPerRun(rate, allowed);
        acc.wrongSamples += passes.run(scene, acc, run);
        done += static_cast<uint64_t>(run);
        blendRate(rate, run, std::chrono::duration<double>(Clock::now() - start).count());
        bool atLimit;
        {
            Guard g(ss.m);
            atLimit = done >= ss.passLimit;
        }
        // At its limit the client hears at once that the passes it handed out are done.
        if (atLimit || Clock::now() - lastProgress >= 500ms) {
            lastProgress = Clock::now();
            ss.outbox->push(net::encodeProgress(acc), true);
        }
    }
    ss.outbox->push(net::encodeState(Stopping));
    ss.outbox->push(net::encodeProgress(acc), true);
    // The client counts them in its own warning, from the progress.
    if (acc.wrongSamples)
        log(Warning, "render server: the job of " + ss.peer + " dropped " + std::to_string(acc.wrongSamples) + " of " +
                         std::to_string(acc.totalSamples()) + " samples as NaN or infinite");
}

// Hello and job checks; on success fills the scene and the seed. Refusals carry their reason.
bool acceptJob(Server& srv, Session& ss, render::RenderScene& scene, uint64_t& seed, std::string& why) {
    net::Frame f;
    net::Hello hello;
    // Before the client is known, nothing but a hello of its small cap is read.
    auto st = net::readFrame(ss.fd, f, net::after(10s), 10s, net::frameSet(net::FrameType::Hello));
    if (st.ok()) st = net::parse(f, hello);
    if (!st.ok()) {
        why = st.error;
        return false;
    }
    if (hello.version != net::kVersion) {
        why = "unsupported protocol version " + std::to_string(hello.version);
        return false;
    }
    const std::string token = parameter(srv, "auth_token");
    if (!token.empty() && !net::sameSecret(token, hello.token)) {
        why = "authentication failed";
        return false;
    }
    net::Welcome welcome;
    welcome.threads = static_cast<uint32_t>(serverThreads(srv));
    if (!net::writeAll(ss.fd, net::encode(welcome))) {
        why = "connection lost";
        return false;
    }

    net::Job job;
    st = net::readFrame(ss.fd, f, net::after(60s), net::kFrameTime, net::frameSet(net::FrameType::Job));
    if (st.ok()) st = net::parse(f, job);
    if (!st.ok()) {
        why = st.error;
        return false;
    }
    std::string setup;
    for (const auto& [key, value] : job.parameters) {
        // The client's local settings ("library_paths", "output_file_name", ...) do not apply here.
        if (key == "setup")
            setup = value;
        else
            log(Debug, "render server: ignoring the client's parameter \"" + key + "\"");
    }
    std::string data;
    if (job.inlineScene) {
        data = std::move(job.scene);
    } else {
        const std::string path = confinedPath(job.scene, why);
        if (path.empty()) return false;
        std::string ignored;
        if (!readRegularFile(path, data, ignored, INT32_MAX - 1)) {
            why = "cannot read the scene file " + job.scene;
            return false;
        }
    }
    RenderJobInfo info;
    // Linked nodes are looked up in the server's own libraries, as a local render does in the
    // renderer's.
    std::stringstream folders(parameter(srv, "library_paths"));
    for (std::string folder; std::getline(folders, folder, ';');)
        if (!folder.empty()) info.libraryPaths.push_back(folder);
    const bool loaded = loadJobScene(data.data(), data.size(), setup, scene, info);
    for (const auto& warning : info.warnings) log(Warning, "render server: " + warning.node + ": " + warning.text);
    ss.notices = std::move(info.warnings);
    if (!loaded) {
        why = "the scene cannot be rendered" + (info.problem.empty() ? "" : ": " + info.problem);
        return false;
    }
    const int w = scene.camera.xres, h = scene.camera.yres;
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384 ||
        net::progressBodySize(w, h, scene.sensor.channelCount()) + net::kHeaderSize > net::kProgressFrameCap) {
        why = "the instrument's resolution is out of range for network rendering";
        return false;
    }
    seed = job.seed;
    Guard g(ss.m);
    ss.passLimit = job.passLimit;
    return true;
}

// The server stops counting the session as its client (before the connection closes, so a client
// that reconnects at once is not refused as a second one). The accept loop joins the session's
// thread before it starts the next, so the next job's busy notice always follows this one's.
void leaveServer(Server& srv, const std::shared_ptr<Session>& session) {
    Guard g(srv.mutex);
    if (srv.session == session) {
        if (srv.finishedSession.joinable()) srv.finishedSession.detach();
        srv.finishedSession = std::move(session->thread);
        srv.session.reset();
    }
    srv.changed.notify_all();
}

void runSession(std::shared_ptr<Server> srv, std::shared_ptr<Session> session) {
    Session& ss = *session;
    render::RenderScene scene;
    uint64_t seed = 0;
    std::string why;
    bool accepted = acceptJob(*srv, ss, scene, seed, why);
    if (accepted) {
        net::Started started{static_cast<uint32_t>(scene.camera.xres), static_cast<uint32_t>(scene.camera.yres)};
        accepted = net::writeAll(ss.fd, net::encode(started));
        if (!accepted) why = "connection lost";
    }
    const int fd = ss.fd;
    if (!accepted) {
        log(Warning, "render server: refused the job of " + ss.peer + ": " + why);
        leaveServer(*srv, session);
        refuse(fd, why);
        Guard g(ss.m);
        ss.fd = -1;
    } else {
        log(Info, "render server: rendering the job of " + ss.peer);
        {
            Guard g(ss.m);
            ss.outbox = std::make_unique<Outbox>(ss.fd, ss.peer);
            // The client renders our samples into its picture: it hears what we rendered in
            // place of what we could not (a link we cannot follow, a geometry we lack).
            for (const SceneNotice& notice : ss.notices)
                ss.outbox->push(net::encode(net::LogMessage{Warning, notice.node, notice.text}));
        }
        notifyBusy(*srv, true);
        std::thread reader(readControl, session);
        std::string failure;
        try {
            scene.prepare();
            renderJob(ss, scene, serverThreads(*srv), seed);
        } catch (const std::bad_alloc&) {
            failure = "not enough memory on the server for this job";
        } catch (const std::exception& e) {
            failure = std::string("the job failed on the server: ") + e.what();
        }
        // Free for the next client before this one hears that its job is done.
        leaveServer(*srv, session);
        if (failure.empty()) {
            ss.outbox->push(net::encodeEmpty(net::FrameType::Done));
        } else {
            log(Error, "render server: " + failure + " (" + ss.peer + ")");
            ss.outbox->push(net::encodeError(failure));
        }
        ss.outbox->finish(10s);
        ss.interrupt();
        reader.join();
        ss.closeConnection();
        log(Info, "render server: the job of " + ss.peer + " ended");
        notifyBusy(*srv, false);
    }
}

void acceptLoop(std::shared_ptr<Server> srv, int listenFd, int wakeFd) {
    while (true) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        net::configureSocket(fd);
        Lock l(srv->mutex);
        if (srv->session) {
            l.unlock();
            log(Info, "render server: refused " + peerName(ss) + ": busy with another client");
            refuse(fd, "the server is busy with another client");
            continue;
        }
        if (srv->finishedSession.joinable()) {
            std::thread previous = std::move(srv->finishedSession);
            l.unlock();
            previous.join();
            l.lock();
        }
        auto session = std::make_shared<Session>();
        session->fd = fd;
        session->peer = peerName(ss);
        srv->session = session;
        session->thread = std::thread(runSession, srv, session);
    }
}

// Binds the listening socket; the port actually used, or 0 with a log message.
int bindListener(Server& s, int wanted) {
    std::string address = parameter(s, "bind_address");
    if (address.empty()) address = "127.0.0.1";
    if (!isLoopback(address) && parameter(s, "auth_token").empty()) {
        log(Error, "render server: listening on " + address + " requires an \"auth_token\" server parameter");
        return 0;
    }
    if (address == "localhost") address = "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(address.c_str(), "0", &hints, &list) != 0 || !list) {
        log(Error, "render server: \"" + address + "\" is not a numeric address to listen on");
        return 0;
    }
    const int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(list);
        log(Error, "render server: cannot create a socket");
        return 0;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto bindTo = [&](int port) {
        sockaddr_storage a{};
        std::memcpy(&a, list->ai_addr, list->ai_addrlen);
        if (a.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(static_cast<uint16_t>(port));
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), list->ai_addrlen) == 0;
    };
    bool bound = wanted > 0 && wanted <= 65535 && bindTo(wanted);
    if (!bound) bound = bindTo(0);  // the system picks a free port
    ::freeaddrinfo(list);
    if (!bound || ::listen(fd, 16) != 0) {
        ::close(fd);
        log(Error, "render server: cannot listen on " + address);
        return 0;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (port != wanted)
        log(Info, "render server: port " + std::to_string(wanted) + " is not available, listening on port " +
                      std::to_string(port) + " instead");
    log(Info, "render server: listening on " + address + ":" + std::to_string(port));
    Guard g(s.mutex);
    s.listenFd = fd;
    return port;
}

// Starts listening, on the caller's thread (blocking) or on the accept thread (async).
int open(const std::shared_ptr<Server>& s, int wanted, bool async) {
    Lock l(s->mutex);
    s->changed.wait(l, [&] { return s->listenState != Server::Opening; });
    if (s->listenState == Server::Listening) return async ? 0 : s->port;
    if (s->acceptThread.joinable()) {  // a failed asynchronous open left its thread behind
        std::thread old = std::move(s->acceptThread);
        l.unlock();
        old.join();
        l.lock();
    }
    if (s->wake[0] < 0 && ::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    s->listenState = Server::Opening;
    auto finishOpen = [s](int port) {
        nerix::Guard g(s->mutex);
        s->port = port;
        s->listenState = port ? Server::Listening : Server::Closed;
        s->changed.notify_all();
        return port;
    };
    if (async) {
        s->acceptThread = std::thread([s, wanted, finishOpen] {
            const int port = finishOpen(bindListener(*s, wanted));
            if (port) acceptLoop(s, s->listenFd, s->wake[0]);
        });
        return 0;
    }
    l.unlock();
    const int port = finishOpen(bindListener(*s, wanted));
    if (port) {
        l.lock();
        s->acceptThread = std::thread(acceptLoop, s, s->listenFd, s->wake[0]);
    }
    return port;
}

void close(const std::shared_ptr<Server>& s) {
    Lock l(s->mutex);
    s->changed.wait(l, [&] { return s->listenState != Server::Opening; });
    std::thread accept = std::move(s->acceptThread);
    const bool listening = s->listenState == Server::Listening;
    std::shared_ptr<Session> session = s->session;
    l.unlock();
    if (listening) {
        const char byte = 1;
        (void)!::write(s->wake[1], &byte, 1);
    }
    joinOrDetach(accept);
    if (session) {
        // Ends the client's job: its render loop stops and sends what it has. A client still in
        // its handshake is cut off at once.
        bool rendering;
        {
            nerix::Guard g(session->m);
            session->stopRequested = true;
            rendering = session->outbox != nullptr;
        }
        session->cv.notify_all();
        if (!rendering) session->interrupt();
        l.lock();
        // Closed from the session's own busy callback: it ends by itself once that returns.
        const bool own = session->thread.get_id() == std::this_thread::get_id();
        if (!own) {
            s->changed.wait_for(l, 15s, [&] { return s->session != session; });
            if (s->session == session) {
                l.unlock();
                session->interrupt();
                l.lock();
            }
            s->changed.wait(l, [&] { return s->session != session; });
        }
        l.unlock();
    }
    l.lock();
    std::thread finished = std::move(s->finishedSession);
    if (listening) {
        char drain[16];
        while (::read(s->wake[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
        }
        ::close(s->listenFd);
        s->listenFd = -1;
        s->port = 0;
        s->listenState = Server::Closed;
        log(Info, "render server: closed");
    }
    l.unlock();
    joinOrDetach(finished);
}

}  // namespace
}  // namespace nerix

using nerix::Server;

extern "C" {

NERIX_API nerix_server_t* nerixServerCreate(void) {
    auto s = std::make_shared<Server>();
    {
        std::lock_guard<std::mutex> g(nerix::ownersMutex());
        nerix::owners()[s.get()] = s;
    }
    nerix::servers().add(s.get());
    return reinterpret_cast<nerix_server_t*>(s.get());
}

NERIX_API void nerixServerRelease(nerix_server_t** handle) {
    if (!handle) return;
    Server* raw = nerix::servers().get(*handle);
    *handle = nullptr;
    if (!raw) return;
    nerix::servers().remove(raw);
    std::shared_ptr<Server> s;
    {
        std::lock_guard<std::mutex> g(nerix::ownersMutex());
        auto it = nerix::owners().find(raw);
        if (it == nerix::owners().end()) return;
        s = it->second;
        nerix::owners().erase(it);
    }
    {
        nerix::Guard g(s->mutex);
        s->busyFn = nullptr;
        s->busyUser = nullptr;
    }
    nerix::close(s);
}

NERIX_API void nerixServerOpenAsync(nerix_server_t* handle, int32_t port) {
    if (auto s = nerix::lookup(handle)) nerix::open(s, port, true);
}

NERIX_API int nerixServerOpenBlocking(nerix_server_t* handle, int32_t port) {
    auto s = nerix::lookup(handle);
    return s ? nerix::open(s, port, false) : 0;
}

NERIX_API void nerixServerCloseBlocking(nerix_server_t* handle) {
    if (auto s = nerix::lookup(handle)) nerix::close(s);
}

NERIX_API void nerixServerSendMessage(nerix_server_t* handle, const char* name, const char* message, int type) {
    auto s = nerix::lookup(handle);
    if (!s) return;
    nerix::net::LogMessage m;
    m.level = type;
    m.name = name ? name : "server";
    m.message = message ? message : "";
    std::shared_ptr<nerix::Session> session;
    {
        nerix::Guard g(s->mutex);
        session = s->session;
    }
    // Without a client rendering, the message goes nowhere. Not logged: a server that forwards
    // its log with this function would be sent that notice again, for ever.
    if (session) {
        nerix::Guard g(session->m);
        if (session->outbox) session->outbox->push(nerix::net::encode(m));
    }
}

NERIX_API void nerixServerSetParameter(nerix_server_t* handle, const char* name, const char* value) {
    auto s = nerix::lookup(handle);
    if (!s || !name) return;
    nerix::Guard g(s->mutex);
    s->parameters[name] = value ? value : "";
}

NERIX_API void nerixServerSetBusyChangedCallback(nerix_server_t* handle, void* user, nerix_busy_callback_t callback) {
    auto s = nerix::lookup(handle);
    if (!s) return;
    nerix::Guard g(s->mutex);
    s->busyFn = callback;
    s->busyUser = user;
}

}  // extern "C"
