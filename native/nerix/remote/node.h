// The client side of a remote render node: one connection to a render server for one job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nerix.h"
#include "protocol.h"

namespace nerix {

// Where a remote node renders, fixed when the node is added.
struct RemoteTarget {
    std::string host;             // "host:port"
    std::string token;            // presented in the hello (may be empty)
    bool localServer = false;     // start an in-process server on the loopback address instead
    int localServerThreads = 0;   // its "num_threads" (0: the machine's cores)
    std::string libraryPaths;     // its "library_paths": the renderer's as the render starts
    // How messages name the server: "host:port", or "(local server)".
    std::string label() const { return localServer ? "(local server)" : host; }
};

class NERIX_INTERNAL RemoteLink {
public:
    // Connects, says hello, sends the job and waits for the server to start it. The job must be
    // of the given size. Null with a reason on failure. `wake` is called (from the reader thread)
    // whenever something arrives, so the caller can look.
    static std::shared_ptr<RemoteLink> open(const RemoteTarget& target, const net::Job& job, int width, int height, int channels,
                                            std::function<void()> wake, std::string& error);
    ~RemoteLink();

    const std::string& label() const { return label_; }
    void pause();
    void resume();
    void stop();
    // Lets the server render this many passes in all (net::kNoPassLimit: no limit); sent only when
    // it changes.
    void setPassLimit(uint64_t passes);
    // Adds the latest accumulation the server sent into `acc`.
    void addTo(render::Accumulation& acc);
    uint64_t samples();
    uint64_t wrongSamples();
    // The passes of the latest accumulation, and when it arrived.
    struct Passes {
        uint64_t done = 0;
        std::chrono::steady_clock::time_point at;
    };
    Passes passes();
    // True once the job is done, refused, or the connection is lost.
    bool ended();
    // Waits for the end of the job, at most `timeout`.
    bool waitEnded(std::chrono::milliseconds timeout);
    // The log messages received since the last call, and the link's own notices (named
    // "renderer": they are about no node of the scene).
    std::deque<net::LogMessage> takeMessages();
    // Closes the connection and joins the reader; idempotent.
    void close();

private:
    RemoteLink() = default;
    void send(net::FrameType type);
    void readLoop();
    void note(LogLevel_t level, const std::string& text);

    int fd_ = -1;
    int width_ = 0, height_ = 0, channels_ = 3;
    std::string label_;
    nerix_server_t* localServer_ = nullptr;
    std::function<void()> wake_;
    std::mutex m_;
    std::mutex writeMutex_;
    std::condition_variable cv_;
    render::Accumulation latest_;
    uint64_t samples_ = 0;
    Passes passes_;
    uint64_t passLimit_ = net::kNoPassLimit;  // as last sent (guarded by writeMutex_)
    bool ended_ = false;
    bool closed_ = false;
    std::deque<net::LogMessage> messages_;
    std::thread reader_;
};

}  // namespace nerix
