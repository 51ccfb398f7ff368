// The render server over the loopback address: ports, one client at a time, authentication,
// confined scene paths and faulty frames. Every wait is bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "nerix.h"
#include "nerix/remote/protocol.h"

using namespace nerix::net;
using namespace std::chrono_literals;

namespace {

// A server that is released at the end of the test.
struct TestServer {
    // Each test owns one server handle, and the destructor releases it even when an assertion ends
    // the test early.
    nerix_server_t* handle = nerixServerCreate();
    ~TestServer() { nerixServerRelease(&handle); }
    void set(const char* key, const char* value) { nerixServerSetParameter(handle, key, value); }
    // Returns the listening port, or 0 when nothing listens. Port 0 lets the server choose one, so
    // parallel tests do not collide.
    int open(int port = 0) { return nerixServerOpenBlocking(handle, port); }
};

// A raw protocol client.
struct Client {
    int fd = -1;
    // EXPECT rather than ASSERT lets a failed connect leave fd at -1. The later reads and writes
    // then fail, and the test reports that failure.
    explicit Client(int port) {
        std::string error;
        fd = connectTo("127.0.0.1", port, 5s, error);
        EXPECT_GE(fd, 0) << error;
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::vector<uint8_t>& bytes) { return writeAll(fd, bytes); }
    bool sendText(const std::string& s) { return writeAll(fd, std::vector<uint8_t>(s.begin(), s.end())); }
    // Every read is bounded to 10 s, so a server that stays silent fails the test instead of
    // hanging it.
    Status read(Frame& f) { return readFrame(fd, f, after(10s), 10s); }
    // The reason of the error frame that must come next.
    std::string error() {
        Frame f;
        auto st = read(f);
        // A failed read is wrapped in angle brackets so it can never equal an expected reason
        // string. Missing frames show up as mismatches with the read error in the message.
        if (!st.ok()) return "<" + st.error + ">";
        std::string reason;
        // A frame of any other type, or an error frame that cannot be parsed, yields its frame
        // name in brackets. A test then sees what came instead of the error.
        if (f.type != FrameType::Error || !parseError(f, reason).ok()) return "<" + std::string(frameName(f.type)) + ">";
        return reason;
    }
    // True when the server closed the connection (nothing more arrives).
    bool closedByServer() {
        Frame f;
        // Only the exact "connection closed" status counts. A timeout or a further frame within 5
        // s gives another result, which is false.
        return readFrame(fd, f, after(5s)).error == "connection closed";
    }
    // Performs the handshake: sends a hello with the protocol version and token, then requires a
    // reply that parses as a welcome. An error frame fails the parse, so it returns false.
    bool welcomed(const std::string& token = "") {
        if (!send(encode(Hello{kVersion, token}))) return false;
        Frame f;
        Welcome w;
        return read(f).ok() && parse(f, w).ok();
    }
};

std::string tempDir() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/nerix-server-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    // If the directory cannot be created, the function falls back to /tmp, so callers always get
    // some directory.
    return dir ? dir : "/tmp";
}

// Leaves inlineScene unset, unlike inlineJob, so the scene string is sent as a file name for the
// server to resolve.
Job fileJob(const std::string& name) {
    Job job;
    job.seed = 1;
    job.scene = name;
    return job;
}

}  // namespace

TEST(Server, PortRules) {
    TestServer s;
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    // Once the server listens, a further blocking open returns the existing port whatever port is
    // asked, including a different explicit one.
    EXPECT_EQ(s.open(0), port);       // already listening: the same port
    EXPECT_EQ(s.open(port + 1), port);
    // An asynchronous open on a server that already listens must not disturb it: the next call
    // still reports the same port.
    nerixServerOpenAsync(s.handle, 0);  // does nothing
    EXPECT_EQ(s.open(0), port);

    // A busy port: another one is chosen.
    TestServer other;
    // Asking for the port the first server holds makes this server fall back to another free port
    // instead of failing.
    const int second = other.open(port);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, port);
    EXPECT_GT(TestServer().open(-5), 0);  // not a port at all: one is chosen too

    nerixServerCloseBlocking(s.handle);
    nerixServerCloseBlocking(s.handle);  // closed twice: nothing happens
    std::string error;
    // Connecting to the old port must fail within 2 s, proving the listening socket was closed and
    // not only marked closed.
    EXPECT_LT(connectTo("127.0.0.1", port, 2s, error), 0);  // the port is really closed
    EXPECT_GT(s.open(port), 0);  // and can be opened again
}

TEST(Server, OpenAsyncThenBlocking) {
    TestServer s;
    nerixServerOpenAsync(s.handle, 0);
    // The blocking open must not start a second listener. It reports the port of the asynchronous
    // open, and a client can complete a handshake on it.
    const int port = s.open(0);  // waits for the asynchronous open and reports its port
    ASSERT_GT(port, 0);
    Client c(port);
    EXPECT_TRUE(c.welcomed());
}

TEST(Server, NullAndReleasedHandlesAreIgnored) {
    // Every entry point must accept a null handle: opening returns 0 and the other calls do
    // nothing.
    EXPECT_EQ(nerixServerOpenBlocking(nullptr, 0), 0);
    nerixServerOpenAsync(nullptr, 0);
    nerixServerCloseBlocking(nullptr);
    nerixServerSendMessage(nullptr, nullptr, nullptr, 4);
    nerixServerSetParameter(nullptr, "a", "b");
    nerixServerSetBusyChangedCallback(nullptr, nullptr, nullptr);
    nerixServerRelease(nullptr);
    nerix_server_t* s = nerixServerCreate();
    nerix_server_t* stale = s;
    // Release takes the address of the pointer and sets it to null, so a second release through
    // the same variable does nothing.
    nerixServerRelease(&s);
    EXPECT_EQ(s, nullptr);
    // The test expects calls through a copy of a released handle to be ignored too: open returns 0
    // and sending a message has no effect.
    EXPECT_EQ(nerixServerOpenBlocking(stale, 0), 0);
    nerixServerSendMessage(stale, "server", "x", 4);
    nerixServerRelease(&stale);
}

TEST(Server, OtherAddressesNeedAToken) {
    TestServer s;
    s.set("bind_address", "0.0.0.0");
    // Binding beyond loopback without an auth token is refused outright, so open reports 0 and no
    // socket listens.
    EXPECT_EQ(s.open(0), 0);  // refused without a token: nothing listens
    s.set("bind_address", "not an address");
    s.set("auth_token", "t");
    // An address that does not parse also fails, even with a token set.
    EXPECT_EQ(s.open(0), 0);
    s.set("bind_address", "127.0.0.2");  // loopback range, no token needed
    s.set("auth_token", "");
    EXPECT_GT(s.open(0), 0);
}

TEST(Server, TokenIsCheckedAndNeverEchoed) {
    TestServer s;
    s.set("auth_token", "correct horse");
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    // The wrong tokens are empty, wrong, a prefix one character short and the right token plus one
    // character. Each must be rejected, so the comparison cannot stop at the shorter length.
    for (const std::string token : {"", "wrong", "correct hors", "correct horse!"}) {
        Client c(port);
        ASSERT_TRUE(c.send(encode(Hello{kVersion, token})));
        const std::string reason = c.error();
        EXPECT_EQ(reason, "authentication failed") << token;
        // The reason must not contain any part of the configured token, so a rejected client
        // learns nothing about it.
        EXPECT_EQ(reason.find("correct"), std::string::npos);
        EXPECT_TRUE(c.closedByServer());
    }
    Client good(port);
    EXPECT_TRUE(good.welcomed("correct horse"));
}

TEST(Server, OneClientAtATime) {
    TestServer s;
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    {
        Client first(port);
        ASSERT_TRUE(first.welcomed());
        // The second client connects while the first holds its session. It must get the busy error
        // and then be disconnected, while the first stays connected.
        Client second(port);
        EXPECT_EQ(second.error(), "the server is busy with another client");
        EXPECT_TRUE(second.closedByServer());
    }
    // Once the first has gone, the next one is served.
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < until) {
        Client next(port);
        served = next.welcomed();
        if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
}

TEST(Server, SceneNamesStayInTheWorkingDirectory) {
    // The global working directory is saved so that the end of the test can restore it for later
    // tests.
    const std::string saved = nerixGlobalGetWorkdir();
    const std::string wd = tempDir();
    ::mkdir((wd + "/sub").c_str(), 0700);
    std::ofstream(wd + "/sub/scene.vzxml") << "<not a scene/>";
    // A symlink inside the working directory points at a file outside it. Names alone look
    // harmless, so it checks that the server resolves links before confining paths.
    ASSERT_EQ(::symlink("/etc/hostname", (wd + "/escape.vzxml").c_str()), 0);
    nerixGlobalSetWorkdir(wd.c_str());
    TestServer s;
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    struct Case {
        std::string name, reason;
    };
    // Cases are checked in order of the rules: absolute path, any "..", a link that leaves the
    // directory, a missing file, a directory, and finally a regular file inside that the scene
    // loader cannot read.
    const Case cases[] = {
        {"/etc/hostname", "the scene file name must be relative to the server's working directory"},
        {"../etc/hostname", "the scene file name must not contain \"..\""},
        {"sub/../../etc/hostname", "the scene file name must not contain \"..\""},
        {"escape.vzxml", "the scene file name leads outside of the server's working directory"},
        {"missing.vzxml", "the scene file missing.vzxml does not exist on the server"},
        {"sub", "the scene file sub is not a regular file"},
        {"sub/scene.vzxml", "the scene cannot be rendered: the scene could not be read"},  // inside, not a scene
    };
    for (const auto& c : cases) {
        // A new client per case, because each refusal ends its connection.
        Client client(port);
        ASSERT_TRUE(client.welcomed());
        ASSERT_TRUE(client.send(encode(fileJob(c.name))));
        EXPECT_EQ(client.error(), c.reason) << c.name;
    }
    nerixGlobalSetWorkdir(saved.c_str());
}

TEST(Server, FaultyFramesCloseOnlyThatConnection) {
    TestServer s;
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    auto oversized = encodeError("");
    // Bytes 8 to 11 of the header hold the body length, little-endian as the loop below writes it.
    // Setting them all to 0xFF claims a length far beyond any limit for an error frame.
    oversized[8] = oversized[9] = oversized[10] = oversized[11] = 0xFF;
    Job job = fileJob("x");
    auto hugeJob = encode(job);
    const uint32_t tooLarge = kLargeFrameCap + 1;
    // Writes kLargeFrameCap + 1 into the same four length bytes, least significant first. The job
    // frame then exceeds the job limit by exactly one byte.
    for (int i = 0; i < 4; ++i) hugeJob[8 + i] = static_cast<uint8_t>(tooLarge >> (8 * i));
    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        bool afterHello;
        std::string reason;
    };
    const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // Cases marked afterHello first complete a handshake, so the server is in its waiting-for-job
    // state. The others hit the server in its waiting-for-hello state.
    const Case cases[] = {
        {"garbage", std::vector<uint8_t>(http.begin(), http.end()), false, "not a render protocol frame"},
        {"oversized control frame", oversized, false, "oversized error frame"},
        {"job before hello", encode(job), false, "expected a hello frame, got job"},
        {"old version", encode(Hello{kVersion + 7, ""}), false, "unsupported protocol version " + std::to_string(kVersion + 7)},
        {"oversized job", hugeJob, true, "oversized job frame"},
        {"hello twice", encode(Hello{kVersion, ""}), true, "expected a job frame, got hello"},
        {"control frame before the job", encodeEmpty(FrameType::Pause), true, "expected a job frame, got pause"},
    };
    for (const auto& c : cases) {
        Client client(port);
        if (c.afterHello) ASSERT_TRUE(client.welcomed()) << c.what;
        ASSERT_TRUE(client.send(c.bytes)) << c.what;
        // Matched with find, not equality, so reasons may carry extra detail around the expected
        // text.
        EXPECT_NE(client.error().find(c.reason), std::string::npos) << c.what;
        EXPECT_TRUE(client.closedByServer()) << c.what;
    }
    // The server goes on serving.
    Client next(port);
    // After every faulty connection is closed, the server must still accept and welcome a new
    // client.
    EXPECT_TRUE(next.welcomed());
}

TEST(Server, CloseCutsOffAClientInItsHandshake) {
    TestServer s;
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.welcomed());
    const auto start = std::chrono::steady_clock::now();
    // The client sits after its welcome with no job sent. Closing must not wait for it to send
    // anything, hence the 5 s bound.
    nerixServerCloseBlocking(s.handle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(c.closedByServer());
    // Sending a message after closing, with no connected client, must simply be dropped.
    nerixServerSendMessage(s.handle, "server", "nobody listens", Info);  // no client: dropped
}

// ---- jobs, with the test scenes of the hooks ----
#include "nerix/remote/node.h"
#include "nerix/render_job.h"

namespace {

// Scene loader hook for tests. It accepts only data of the form "nerix-test-scene W H" and builds
// an empty scene of that resolution with one default shape and a constant environment of 0.5. The
// setup and job info are not used.
bool testScene(const char* data, size_t size, const std::string&, nerix::render::RenderScene& scene,
               nerix::RenderJobInfo&) {
    int w = 0, h = 0;
    // sscanf must fill both numbers. Any other text returns false, so the loader reports the scene
    // as unreadable.
    if (std::sscanf(std::string(data, size).c_str(), "nerix-test-scene %d %d", &w, &h) != 2) return false;
    scene = nerix::render::RenderScene();
    scene.camera.xres = w;
    scene.camera.yres = h;
    scene.environment = nerix::spectral::Spectrum::constant(0.5);
    scene.shapes.emplace_back();
    return true;
}

struct TestScenes {
    // Installs the hook for the lifetime of the object. The destructor uninstalls it, so a failing
    // test does not leave it installed for the next one.
    TestScenes() { nerix::setSceneLoaderForTests(testScene); }
    ~TestScenes() { nerix::setSceneLoaderForTests(nullptr); }
};

struct BusyLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> seen;
    // Busy-changed callback. The user pointer must be the BusyLog passed at registration. Each
    // notice is appended under the mutex, and waiters are woken.
    static void record(void* user, bool busy) {
        auto* self = static_cast<BusyLog*>(user);
        std::lock_guard<std::mutex> g(self->m);
        self->seen.push_back(busy);
        self->cv.notify_all();
    }
    // Waits up to 10 s until at least n notices have arrived. It returns false on timeout, so a
    // missing notice fails the test and does not hang it.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 10s, [&] { return seen.size() >= n; });
    }
};

Job inlineJob(const std::string& scene) {
    Job job;
    job.seed = 42;
    job.inlineScene = true;
    job.scene = scene;
    // Parameters the server must not honour: the test checks that no output file is written and
    // that the library paths stay the server's own.
    job.parameters = {{"output_file_name", "/tmp/should-not-be-written"}, {"library_paths", "/elsewhere"}};
    return job;
}

// Reads frames until one of the type arrives (failing on errors).
bool readUntil(Client& c, FrameType type, Frame& f) {
    // Gives up after 1000 frames, and stops at the first read error, including error frames being
    // read as ordinary frames.
    for (int i = 0; i < 1000; ++i) {
        if (!c.read(f).ok()) return false;
        if (f.type == type) return true;
    }
    return false;
}

}  // namespace

TEST(ServerJob, ProtocolOfAJob) {
    TestScenes scenes;
    TestServer s;
    BusyLog busy;
    // Registered before open, so the busy state of the single job is recorded from its start.
    nerixServerSetBusyChangedCallback(s.handle, &busy, BusyLog::record);
    s.set("num_threads", "2");
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.welcomed());
    ASSERT_TRUE(c.send(encode(inlineJob("nerix-test-scene 8 6"))));
    Frame f;
    Started started;
    ASSERT_TRUE(c.read(f).ok());
    ASSERT_TRUE(parse(f, started).ok());
    EXPECT_EQ(started.width, 8u);
    EXPECT_EQ(started.height, 6u);
    // The job has started, so one busy notice must already have been sent.
    ASSERT_TRUE(busy.waitFor(1));

    // Messages from the server reach the client while it renders.
    nerixServerSendMessage(s.handle, "server", "hello client", Warning);
    ASSERT_TRUE(readUntil(c, FrameType::Log, f));
    LogMessage m;
    ASSERT_TRUE(parse(f, m).ok());
    EXPECT_EQ(m.name, "server");
    EXPECT_EQ(m.message, "hello client");
    EXPECT_EQ(m.level, Warning);

    // Some samples first: a job stopped before its first pass rightly has none.
    nerix::render::Accumulation early;
    // Reads progress frames until one carries samples. Pausing before the first pass would leave
    // nothing to check.
    do {
        ASSERT_TRUE(readUntil(c, FrameType::Progress, f));
        ASSERT_TRUE(parseProgress(f, 8, 6, early).ok());
    } while (early.totalSamples() == 0);

    // Pausing sends the samples so far and the paused state.
    ASSERT_TRUE(c.send(encodeEmpty(FrameType::Pause)));
    uint32_t state = 0;
    // Other state frames may come first, so they are skipped until the reported state is 2.
    while (state != 2) {
        ASSERT_TRUE(readUntil(c, FrameType::State, f));
        ASSERT_TRUE(parseState(f, state).ok());
    }
    ASSERT_TRUE(c.send(encodeEmpty(FrameType::Resume)));
    // Resume and stop are sent back to back. The job must end after one of them and still finish
    // with Done.
    ASSERT_TRUE(c.send(encodeEmpty(FrameType::Stop)));
    // The last progress comes before done, of the job's size.
    nerix::render::Accumulation last;
    // Keeps the last progress before Done, because that is the final accumulation of the job.
    while (true) {
        ASSERT_TRUE(c.read(f).ok());
        if (f.type == FrameType::Done) break;
        if (f.type == FrameType::Progress) ASSERT_TRUE(parseProgress(f, 8, 6, last).ok());
    }
    EXPECT_GT(last.totalSamples(), 0u);
    // An 8x6 image has 48 pixels, so whole passes give totals such as 48, 96 or 144. A partial
    // pass would leave a remainder.
    EXPECT_EQ(last.totalSamples() % 48, 0u);  // whole passes
    EXPECT_TRUE(c.closedByServer());
    ASSERT_TRUE(busy.waitFor(2));
    // Exactly one busy notice and one idle notice for the single job, in that order.
    EXPECT_EQ(busy.seen, (std::vector<bool>{true, false}));
    std::ifstream written("/tmp/should-not-be-written");
    EXPECT_FALSE(written.good());  // the client's output file is not the server's business
}

// Passes of a job's progress: every pass gives each pixel a sample, kept or dropped.
uint64_t passesOf(const nerix::render::Accumulation& acc) {
    // Every pass gives each pixel one sample, kept or dropped. Example: 4x4 with 40 kept and 8
    // dropped gives 48 / 16 = 3 passes.
    return (acc.totalSamples() + acc.wrongSamples) / static_cast<uint64_t>(acc.width * acc.height);
}

TEST(ServerJob, TheServerRendersThePassesItIsAllowed) {
    TestScenes scenes;
    TestServer s;
    s.set("num_threads", "2");
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.welcomed());
    Job job = inlineJob("nerix-test-scene 4 4");
    // The job may render only three passes until the client raises the limit.
    job.passLimit = 3;
    ASSERT_TRUE(c.send(encode(job)));
    Frame f;
    ASSERT_TRUE(readUntil(c, FrameType::Started, f));
    nerix::render::Accumulation acc;
    auto readPasses = [&](uint64_t wanted) {
        do {
            if (!readUntil(c, FrameType::Progress, f) || !parseProgress(f, 4, 4, acc).ok()) return false;
        } while (passesOf(acc) < wanted);
        return true;
    };
    // The progress at the limit comes at once; then the server waits for a higher limit.
    ASSERT_TRUE(readPasses(3));
    // Exactly 3, not more: the server must stop at the limit and not run ahead.
    EXPECT_EQ(passesOf(acc), 3u);
    ASSERT_TRUE(c.send(encodeLimit(5)));
    ASSERT_TRUE(readPasses(5));
    EXPECT_EQ(passesOf(acc), 5u);
    // Waits long enough for a small image to render many more passes. If the server ignored the
    // limit of 5, the final count would exceed it.
    std::this_thread::sleep_for(200ms);  // time enough for many passes of 4x4 pixels
    ASSERT_TRUE(c.send(encodeEmpty(FrameType::Stop)));
    while (true) {
        ASSERT_TRUE(c.read(f).ok());
        if (f.type == FrameType::Done) break;
        if (f.type == FrameType::Progress) ASSERT_TRUE(parseProgress(f, 4, 4, acc).ok());
    }
    EXPECT_EQ(passesOf(acc), 5u);
}

TEST(ServerJob, ClientMergesTheNodesSamples) {
    TestScenes scenes;
    TestServer s;
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    nerix::RemoteTarget target;
    target.host = "127.0.0.1:" + std::to_string(port);
    std::string error;
    // The link starts a remote job of the same 4x4 size as the local scene. The error string
    // receives the reason on failure.
    auto link = nerix::RemoteLink::open(target, inlineJob("nerix-test-scene 4 4"), 4, 4, 3, nullptr, error);
    ASSERT_TRUE(link) << error;
    // A second client is refused while the first renders.
    EXPECT_FALSE(nerix::RemoteLink::open(target, inlineJob("nerix-test-scene 4 4"), 4, 4, 3, nullptr, error));
    EXPECT_EQ(error, "refused by the server: the server is busy with another client");
    // Polls for up to about 5 s until the remote side has delivered some samples.
    for (int i = 0; i < 500 && link->samples() == 0; ++i) std::this_thread::sleep_for(10ms);
    link->stop();
    ASSERT_TRUE(link->waitEnded(10s));
    const uint64_t remote = link->samples();
    EXPECT_GT(remote, 0u);
    nerix::render::Accumulation local;
    local.reset(4, 4);
    local.count.assign(16, 3);
    link->addTo(local);
    // The local accumulation holds 3 samples in each of 16 pixels, which is 48. Merging adds
    // exactly the remote samples to it.
    EXPECT_EQ(local.totalSamples(), remote + 48);
    link->close();

    // A job of another size than the client's scene is not merged.
    link = nerix::RemoteLink::open(target, inlineJob("nerix-test-scene 4 5"), 4, 4, 3, nullptr, error);
    EXPECT_FALSE(link);
    EXPECT_EQ(error, "the server's scene has another resolution (4x5)");
}

TEST(ServerJob, RendererUsesLocalAndRemoteNodes) {
    TestScenes scenes;
    TestServer s;
    BusyLog busy;
    nerixServerSetBusyChangedCallback(s.handle, &busy, BusyLog::record);
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    struct Case {
        bool local, remote, localServer;
    };
    // The cases are local plus remote, remote only, and a local remote server. Only the first two
    // connect to this server.
    for (const Case c : {Case{true, true, false}, Case{false, true, false}, Case{false, false, true}}) {
        nerix_renderer_t* r = nerixRendererCreate();
        nerixRendererSetParameterInt(r, "num_threads", 1);
        if (c.local) nerixRendererAddLocalNode(r);
        if (c.remote) {
            nerixRendererSetParameter(r, "remote_host", ("127.0.0.1:" + std::to_string(port)).c_str());
            nerixRendererAddRemoteNode(r);
        }
        if (c.localServer) {
            nerixRendererSetParameter(r, "local_remote_server", "true");
            nerixRendererAddRemoteNode(r);
        }
        nerixRendererSetHaltCondition(r, 0, 40, 1);
        const std::string scene = "nerix-test-scene 8 8";
        ASSERT_TRUE(nerixRendererStartData(r, scene.data(), static_cast<uint32_t>(scene.size())));
        // Polls statistic 2 until it reaches the halt value of 40, for up to about 10 s, so each
        // render does real work before release.
        for (int i = 0; i < 1000 && nerixRendererGetStatistic(r, 2) < 40; ++i) std::this_thread::sleep_for(10ms);
        nerixRendererRelease(&r);  // waits for the render's end
    }
    ASSERT_TRUE(busy.waitFor(4));
    // Two sessions on this server, each busy then idle. The third case sends no notice here, so
    // there are exactly four entries.
    EXPECT_EQ(busy.seen, (std::vector<bool>{true, false, true, false}));
}

TEST(ServerJob, RemoteNodeRefusals) {
    TestScenes scenes;
    TestServer s;
    s.set("auth_token", "secret");
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    struct Case {
        std::string host, token;
    };
    const std::string here = "127.0.0.1:" + std::to_string(port);
    // Missing token, wrong token, and a host without a port: each must make the start fail.
    for (const Case& c : {Case{here, ""}, Case{here, "guess"}, Case{"127.0.0.1", ""}}) {
        nerix_renderer_t* r = nerixRendererCreate();
        nerixRendererSetParameter(r, "remote_host", c.host.c_str());
        nerixRendererSetParameter(r, "auth_token", c.token.c_str());
        nerixRendererAddRemoteNode(r);
        const std::string scene = "nerix-test-scene 8 8";
        EXPECT_FALSE(nerixRendererStartData(r, scene.data(), static_cast<uint32_t>(scene.size()))) << c.host;
        nerixRendererRelease(&r);
    }
    nerix_renderer_t* r = nerixRendererCreate();
    // Without a remote_host parameter the node is not added. The renderer then has no node, so
    // starting fails.
    nerixRendererAddRemoteNode(r);  // no "remote_host": not added
    const std::string scene = "nerix-test-scene 8 8";
    EXPECT_FALSE(nerixRendererStartData(r, scene.data(), static_cast<uint32_t>(scene.size())));
    nerixRendererRelease(&r);
}

namespace {

// The library folders the last job was loaded with.
std::mutex pathsMutex;
// Written by the loader on the server's job thread and read by the test thread, so both sides take
// pathsMutex.
std::vector<std::string> jobLibraryPaths;

// Records the library paths the server handed to the loader, then builds the scene as testScene
// does.
bool recordingScene(const char* data, size_t size, const std::string& setup, nerix::render::RenderScene& scene,
                    nerix::RenderJobInfo& info) {
    {
        std::lock_guard<std::mutex> g(pathsMutex);
        jobLibraryPaths = info.libraryPaths;
    }
    return testScene(data, size, setup, scene, info);
}

// Shortens the time a begun frame has to arrive, for one test.
struct ShortFrameTime {
    explicit ShortFrameTime(std::chrono::milliseconds t) { setFrameTimeForTests(t); }
    // Resets the frame time with zero when the test ends, so later tests do not run with the
    // shortened value.
    ~ShortFrameTime() { setFrameTimeForTests(std::chrono::milliseconds(0)); }
};

// A message callback that keeps what it is given.
struct MessageLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;
    // The level argument is ignored. Each message is stored as "node: message" so a test can match
    // the whole line.
    static void record(void* user, const char* node, const char* message, int) {
        auto* self = static_cast<MessageLog*>(user);
        std::lock_guard<std::mutex> g(self->m);
        self->texts.push_back(std::string(node) + ": " + message);
        self->cv.notify_all();
    }
    // Waits up to 10 s for an exact match with any stored text. It returns false if none arrives.
    bool waitFor(const std::string& text) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 10s, [&] {
            for (const auto& t : texts)
                if (t == text) return true;
            return false;
        });
    }
};

// Builds the 64-bit pattern least significant byte first, then copies its bits into a double. The
// order of the bytes in memory on the host does not matter.
double f64At(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

TEST(ServerJob, JobsUseTheServersOwnLibraryPaths) {
    struct Recording {
        Recording() { nerix::setSceneLoaderForTests(recordingScene); }
        ~Recording() { nerix::setSceneLoaderForTests(nullptr); }
    } recording;
    {
        TestServer s;
        // The empty entry between the two semicolons is dropped, so exactly two paths are
        // expected.
        s.set("library_paths", "/srv/vzlib;;/srv/more");
        const int port = s.open(0);
        ASSERT_GT(port, 0);
        Client c(port);
        ASSERT_TRUE(c.welcomed());
        ASSERT_TRUE(c.send(encode(inlineJob("nerix-test-scene 4 4"))));  // it names the client's "/elsewhere"
        Frame f;
        ASSERT_TRUE(readUntil(c, FrameType::Started, f));
        // Holding the lock while checking is enough: the loader wrote the paths before the Started
        // frame was sent.
        std::lock_guard<std::mutex> g(pathsMutex);
        EXPECT_EQ(jobLibraryPaths, (std::vector<std::string>{"/srv/vzlib", "/srv/more"}));
    }
}

TEST(ServerJob, AFrameBegunMustArriveWithinTheFrameTime) {
    TestScenes scenes;
    // Shortens the time a begun frame has to arrive to 300 ms, so the stalled job below fails
    // quickly instead of after the normal limit.
    ShortFrameTime shortly(300ms);
    TestServer s;
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.welcomed());
    auto job = encode(inlineJob("nerix-test-scene 4 4"));
    // Dropping the last 3 bytes leaves a header that announces more body than is sent, so the
    // server waits for bytes that never come.
    job.resize(job.size() - 3);  // begun, never finished
    ASSERT_TRUE(c.send(job));
    EXPECT_EQ(c.error(), "truncated job frame: timed out");
    EXPECT_TRUE(c.closedByServer());
}

TEST(ServerJob, ProgressFramesAsDocumented) {
    // The channel count, then four arrays over the pixels, x fastest: sums (3 per pixel), sums of
    // squares (3 per pixel), depth sums, sample counts (64 bits: a pixel may pass 2^32 samples).
    nerix::render::Accumulation acc;
    acc.reset(3, 2);
    const size_t pixels = 6;
    for (size_t i = 0; i < pixels * 3; ++i) {
        acc.sum[i] = 1.5 + i;
        acc.sumSq[i] = 100.25 + i;
    }
    for (size_t i = 0; i < pixels; ++i) {
        acc.depth[i] = 1000.5 + i;
        acc.count[i] = (uint64_t{1} << 32) + 7 + i;
    }
    acc.wrongSamples = 9;
    const auto bytes = encodeProgress(acc);
    // 3x2 is 6 pixels, each with 3 sums, 3 squared sums, one depth and one count, at 8 bytes each:
    // 64 bytes per pixel. Example: kHeaderSize + 20 + 384.
    ASSERT_EQ(bytes.size(), kHeaderSize + 20 + pixels * (24 + 24 + 8 + 8));
    size_t at = kHeaderSize;
    EXPECT_EQ(u32At(bytes, at), 3u);
    EXPECT_EQ(u32At(bytes, at + 4), 2u);
    EXPECT_EQ(u32At(bytes, at + 8), 3u);
    EXPECT_EQ(u32At(bytes, at + 12), 9u);
    at += 20;
    for (size_t i = 0; i < pixels * 3; ++i, at += 8) EXPECT_EQ(f64At(bytes, at), 1.5 + i);
    for (size_t i = 0; i < pixels * 3; ++i, at += 8) EXPECT_EQ(f64At(bytes, at), 100.25 + i);
    for (size_t i = 0; i < pixels; ++i, at += 8) EXPECT_EQ(f64At(bytes, at), 1000.5 + i);
    // Each count is read back as two 32-bit halves, low half first, to show that values above 2^32
    // survive.
    for (size_t i = 0; i < pixels; ++i, at += 8)
        EXPECT_EQ(u32At(bytes, at) | uint64_t{u32At(bytes, at + 4)} << 32, (uint64_t{1} << 32) + 7 + i);

    // Counts past 2^24 and 2^32 a pixel are a long render's; a total no render reaches (or that
    // would wrap when added up) and more dropped samples than samples are a faulty server's.
    const uint64_t cap = kMaxFrameSamples;
    struct Case {
        const char* what;
        std::vector<uint64_t> counts;
        uint64_t wrong;
        std::string error;
    } cases[] = {
        {"past 2^32 a pixel", {uint64_t{1} << 33, 1, 2, 3, 4, 5}, 9, ""},
        {"the whole bound in one pixel", {0, 0, 0, 0, cap, 0}, 0, ""},
        {"the bound spread over the pixels", {cap - 5, 1, 1, 1, 1, 1}, cap, ""},
        {"one over the bound", {cap - 5, 1, 1, 1, 1, 2}, 0, "progress frame with an absurd sample count"},
        {"a count that would wrap the total", {cap, 0, 0, 0, 0, UINT64_MAX - cap + 1}, 0,
         "progress frame with an absurd sample count"},
        {"every pixel at its most", std::vector<uint64_t>(pixels, UINT64_MAX), 0, "progress frame with an absurd sample count"},
        {"more dropped than taken", {1, 1, 1, 1, 1, 1}, 7, "progress frame with more dropped samples than samples"},
    };
    for (const Case& c : cases) {
        // Reuses the sums, squares and depths set above. Only the counts and dropped samples
        // change per case.
        for (size_t i = 0; i < pixels; ++i) acc.count[i] = c.counts[i];
        acc.wrongSamples = c.wrong;
        const auto frame = encodeProgress(acc);
        Frame f;
        uint32_t length = 0;
        // Splits the encoded bytes as a frame reader would: header first, then the body after
        // kHeaderSize, which is all parseProgress sees.
        ASSERT_TRUE(parseHeader(frame.data(), f.type, length).ok());
        f.body.assign(frame.begin() + kHeaderSize, frame.end());
        nerix::render::Accumulation out;
        const Status st = parseProgress(f, 3, 2, out);
        EXPECT_EQ(st.error, c.error) << c.what;
        if (st.ok()) {
            // On success the counts must come back unchanged, including counts above 2^32.
            EXPECT_EQ(out.count, acc.count) << c.what;
            EXPECT_EQ(out.wrongSamples, c.wrong) << c.what;
        }
    }
}

TEST(ServerJob, RemoteMessagesReachTheClientEscaped) {
    TestScenes scenes;
    BusyLog busy;  // outlives the server, whose release waits for its last busy notice
    TestServer s;
    nerixServerSetBusyChangedCallback(s.handle, &busy, BusyLog::record);
    const int port = s.open(0);
    ASSERT_GT(port, 0);
    nerix_renderer_t* r = nerixRendererCreate();
    MessageLog messages;
    nerixRendererSetMessageCallback(r, &messages, MessageLog::record);
    nerixRendererSetParameter(r, "remote_host", ("127.0.0.1:" + std::to_string(port)).c_str());
    nerixRendererAddRemoteNode(r);
    const std::string scene = "nerix-test-scene 4 4";
    ASSERT_TRUE(nerixRendererStartData(r, scene.data(), static_cast<uint32_t>(scene.size())));
    // Sends only after the server reports busy, so a client session exists to receive the message.
    ASSERT_TRUE(busy.waitFor(1));
    nerixServerSendMessage(s.handle, "caf\xe9", "na\xefve \xc3\xa9t\xc3\xa9", Warning);
    // The path the server gave, the server named in the text.
    EXPECT_TRUE(messages.waitFor("caf\\xe9: render server 127.0.0.1:" + std::to_string(port) +
                                 ": na\\xefve \xc3\xa9t\xc3\xa9"));
    // Releases the renderer before the server and the log, so no callback can run into a destroyed
    // MessageLog.
    nerixRendererRelease(&r);
}
