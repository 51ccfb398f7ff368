/*
 * Connects to one render server for one job and keeps its latest result for the control thread.
 * open() either starts an in-process server on the loopback address with a fresh random token or
 * parses "host:port". It then exchanges hello and welcome, sends the job, waits for the started
 * frame and launches a reader thread. That thread fills latest_, the counters and the message
 * queue under m_, signals cv_ and calls wake_, while the getters read the same state under m_.
 * Socket writes from send, setPassLimit and the reader's error reply are serialized by
 * writeMutex_. close() unblocks and joins the reader before the descriptor is closed, and the
 * destructor calls it.
 */
#include "node.h"

#include <sys/socket.h>
#include <unistd.h>

namespace nerix {

using namespace std::chrono_literals;

namespace {
// Messages kept for the control thread; a flooding server loses the excess.
constexpr size_t kMessageBacklog = 1000;
}  // namespace

std::shared_ptr<RemoteLink> RemoteLink::open(const RemoteTarget& target, const net::Job& job, int width, int height,
                                             int channels, std::function<void()> wake, std::string& error) {
    // Built with new rather than make_shared because the constructor is private.
    std::shared_ptr<RemoteLink> link(new RemoteLink());
    link->width_ = width;
    link->height_ = height;
    link->channels_ = channels;
    link->wake_ = std::move(wake);
    std::string host;
    int port = 0;
    std::string token = target.token;
    if (target.localServer) {
        // A local server gets a token made for this link alone, so its loopback port answers only
        // this link's hello; an empty token means getrandom failed.
        token = net::randomToken();
        if (token.empty()) {
            error = "no random source for the local server's token";
            return nullptr;
        }
        link->localServer_ = nerixServerCreate();
        nerixServerSetParameter(link->localServer_, "auth_token", token.c_str());
        if (target.localServerThreads > 0)
            nerixServerSetParameter(link->localServer_, "num_threads", std::to_string(target.localServerThreads).c_str());
        nerixServerSetParameter(link->localServer_, "library_paths", target.libraryPaths.c_str());
        // Port 0 lets the server pick a free port and report it; a returned 0 means it could not
        // listen.
        port = nerixServerOpenBlocking(link->localServer_, 0);
        if (!port) {
            nerixServerRelease(&link->localServer_);
            error = "the local render server could not be started";
            return nullptr;
        }
        host = "127.0.0.1";
    } else {
        if (!net::splitHostPort(target.host, host, port)) {
            error = "\"remote_host\" must be host:port, not \"" + target.host + "\"";
            return nullptr;
        }
    }
    link->label_ = target.label();
    // connectTo fills `error` itself, so a failed connect returns without setting a reason here.
    link->fd_ = net::connectTo(host, port, 5s, error);
    if (link->fd_ < 0) {
        // close() also releases a local server started above.
        link->close();
        return nullptr;
    }
    auto fail = [&](const std::string& why) {
        error = why;
        link->close();
        return nullptr;
    };
    // A refusal arrives as an error frame whatever we expected; its reason is the server's.
    auto expectFrame = [&](net::Frame& f, net::FrameType type, std::chrono::seconds wait) {
        auto st = net::readFrame(link->fd_, f, net::after(wait));
        if (!st.ok()) return "no answer from the server: " + st.error;
        if (f.type == net::FrameType::Error) {
            std::string reason;
            st = net::parseError(f, reason);
            return st.ok() ? "refused by the server: " + reason : st.error;
        }
        if (f.type != type) return "unexpected " + std::string(net::frameName(f.type)) + " frame from the server";
        return std::string();
    };
    net::Hello hello;
    hello.token = token;
    if (!net::writeAll(link->fd_, net::encode(hello))) return fail("connection lost");
    net::Frame f;
    net::Welcome welcome;
    if (auto why = expectFrame(f, net::FrameType::Welcome, 10s); !why.empty()) return fail(why);
    if (auto st = net::parse(f, welcome); !st.ok()) return fail(st.error);
    if (welcome.version != net::kVersion) return fail("the server speaks another protocol version");
    if (!net::writeAll(link->fd_, net::encode(job))) return fail("connection lost");
    net::Started started;
    // The started frame may take up to 120 s, against 10 s for the welcome.
    if (auto why = expectFrame(f, net::FrameType::Started, 120s); !why.empty()) return fail(why);
    if (auto st = net::parse(f, started); !st.ok()) return fail(st.error);
    // A job of 1920x1080 answered with 1280x720 fails here, because merged accumulations must have
    // equal pixel counts.
    if (started.width != static_cast<uint32_t>(width) || started.height != static_cast<uint32_t>(height))
        return fail("the server's scene has another resolution (" + std::to_string(started.width) + "x" +
                    std::to_string(started.height) + ")");
    // latest_ is sized before the reader exists; addTo still ignores it until a progress frame
    // sets samples_.
    link->latest_.reset(width, height);
    link->passLimit_ = job.passLimit;
    // The thread holds a raw pointer; close(), called by the destructor, joins it before the
    // object can go away.
    link->reader_ = std::thread(&RemoteLink::readLoop, link.get());
    return link;
}

RemoteLink::~RemoteLink() { close(); }

// After close() has reset fd_ this does nothing. A failed write is not reported here; the reader
// sees the lost connection.
void RemoteLink::send(net::FrameType type) {
    std::lock_guard<std::mutex> g(writeMutex_);
    if (fd_ >= 0) net::writeAll(fd_, net::encodeEmpty(type));
}

// passLimit_ starts as the job's own limit, so repeating the value already in force sends no
// frame.
void RemoteLink::setPassLimit(uint64_t passes) {
    std::lock_guard<std::mutex> g(writeMutex_);
    if (fd_ < 0 || passes == passLimit_) return;
    passLimit_ = passes;
    net::writeAll(fd_, net::encodeLimit(passes));
}

void RemoteLink::pause() { send(net::FrameType::Pause); }
void RemoteLink::resume() { send(net::FrameType::Resume); }
void RemoteLink::stop() { send(net::FrameType::Stop); }

void RemoteLink::note(LogLevel_t level, const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    // Once the backlog holds kMessageBacklog entries, further notices are dropped until
    // takeMessages empties it.
    if (messages_.size() < kMessageBacklog) messages_.push_back({level, "renderer", text});
}

void RemoteLink::readLoop() {
    // Parsed into a separate buffer and swapped in only when valid, since parseProgress resets its
    // target before checking the values. The swap also hands the previous buffer back for reuse.
    render::Accumulation incoming;
    while (true) {
        net::Frame f;
        // Waits with no deadline for a frame to begin; close() shuts the socket down, which makes
        // this read fail and ends the loop.
        auto st = net::readFrame(fd_, f, net::noDeadline());
        bool end = false;
        if (!st.ok()) {
            note(Warning, "connection lost (" + st.error + ")");
            end = true;
        } else {
            switch (f.type) {
                case net::FrameType::Progress:
                    st = net::parseProgress(f, width_, height_, incoming, static_cast<uint32_t>(channels_));
                    if (st.ok()) {
                        // Every pass gives each pixel a sample, dropped ones included.
                        const uint64_t n = incoming.totalSamples();
                        const uint64_t pixels = static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_);
                        // At 1920x1080 (2,073,600 pixels) and 6,220,800 samples this gives 3
                        // passes. Zero pixels give 0 rather than a division by zero.
                        const uint64_t passes = pixels ? n / pixels : 0;
                        std::lock_guard<std::mutex> g(m_);
                        std::swap(latest_, incoming);
                        samples_ = n;
                        passes_ = {passes, std::chrono::steady_clock::now()};
                    }
                    break;
                case net::FrameType::Log: {
                    net::LogMessage m;
                    st = net::parse(f, m);
                    if (st.ok()) {
                        std::lock_guard<std::mutex> g(m_);
                        if (messages_.size() < kMessageBacklog) messages_.push_back(std::move(m));
                    }
                    break;
                }
                // The state is validated only; a malformed one ends the link like any faulty
                // frame.
                case net::FrameType::State: {
                    uint32_t state;
                    st = net::parseState(f, state);
                    break;
                }
                case net::FrameType::Done:
                    // A done frame with a body counts as faulty.
                    st = net::parseEmpty(f);
                    end = true;
                    break;
                case net::FrameType::Error: {
                    std::string reason;
                    st = net::parseError(f, reason);
                    if (st.ok()) note(Error, "the server stopped the job: " + reason);
                    end = true;
                    break;
                }
                default:
                    st = net::Status::fail(std::string("unexpected ") + net::frameName(f.type) + " frame");
            }
            // Any parse failure is reported to the server as an error frame before the link ends,
            // under writeMutex_ like every other write.
            if (!st.ok()) {
                note(Error, "faulty frame: " + st.error + "; connection closed");
                std::lock_guard<std::mutex> g(writeMutex_);
                net::writeAll(fd_, net::encodeError(st.error));
                end = true;
            }
        }
        if (end) {
            {
                std::lock_guard<std::mutex> g(m_);
                // ended_ is set under m_ before the notify so waitEnded's predicate cannot miss
                // it.
                ended_ = true;
            }
            cv_.notify_all();
            if (wake_) wake_();
            return;
        }
        // Wakes the caller after every accepted frame, including logs.
        if (wake_) wake_();
    }
}

void RemoteLink::addTo(render::Accumulation& acc) {
    std::lock_guard<std::mutex> g(m_);
    // Nothing is merged before the first progress frame.
    if (samples_) acc.merge(latest_);
}

uint64_t RemoteLink::samples() {
    std::lock_guard<std::mutex> g(m_);
    return samples_;
}

RemoteLink::Passes RemoteLink::passes() {
    std::lock_guard<std::mutex> g(m_);
    return passes_;
}

uint64_t RemoteLink::wrongSamples() {
    std::lock_guard<std::mutex> g(m_);
    return latest_.wrongSamples;
}

bool RemoteLink::ended() {
    std::lock_guard<std::mutex> g(m_);
    return ended_;
}

bool RemoteLink::waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m_);
    // True if the job ended within `timeout`, false if the wait timed out first.
    return cv_.wait_for(l, timeout, [&] { return ended_; });
}

std::deque<net::LogMessage> RemoteLink::takeMessages() {
    std::lock_guard<std::mutex> g(m_);
    // Leaves the queue empty, so each message is returned once.
    return std::exchange(messages_, {});
}

void RemoteLink::close() {
    {
        std::lock_guard<std::mutex> g(writeMutex_);
        // closed_ makes repeat calls, such as the destructor's after an explicit close, return at
        // once.
        if (closed_) return;
        closed_ = true;
        // shutdown rather than close wakes the blocked reader without freeing the descriptor
        // number while the reader may still use it.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    // Joined outside both locks, because the reader takes m_ and writeMutex_ on its way out.
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard<std::mutex> g(writeMutex_);
        // The descriptor is closed only after the join, so the reader never touches a closed or
        // reused number.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    if (localServer_) nerixServerRelease(&localServer_);
}

}  // namespace nerix
