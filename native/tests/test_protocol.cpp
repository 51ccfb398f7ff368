// The network render protocol's frames: encoding round trips and the checks of the parser.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "nerix/remote/protocol.h"

using namespace nerix;
using namespace nerix::net;

namespace {

// Splits an encoded frame into its checked header and body.
Frame decode(const std::vector<uint8_t>& bytes) {
    // Checks the header with the same parser the readers use and requires its length field to
    // equal the body that follows, so any test built on this fails when an encoder miscounts; the
    // header bytes are dropped and the rest is kept as the body.
    Frame f;
    uint32_t length = 0;
    EXPECT_TRUE(parseHeader(bytes.data(), f.type, length).ok());
    EXPECT_EQ(length, bytes.size() - kHeaderSize);
    f.body.assign(bytes.begin() + kHeaderSize, bytes.end());
    return f;
}

// Builds a header by hand, so the header tests can set fields the encoders never produce: four
// magic bytes, a two-byte type and a four-byte length, each stored least significant byte first,
// with bytes 6 and 7 left at zero.
std::vector<uint8_t> header(uint16_t type, uint32_t length, uint32_t magic = kMagic) {
    std::vector<uint8_t> h(kHeaderSize, 0);
    for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(magic >> (8 * i));
    h[4] = static_cast<uint8_t>(type);
    h[5] = static_cast<uint8_t>(type >> 8);
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    return h;
}

// Every array gets values that differ by index, and counts start at 1 so no pixel is empty; a
// round trip that swapped arrays, reordered entries or dropped a pixel then shows in the
// comparisons.
render::Accumulation sampleAccumulation(int w, int h, int channels = 3) {
    render::Accumulation acc;
    acc.reset(w, h, channels);
    for (size_t i = 0; i < acc.sum.size(); ++i) {
        acc.sum[i] = 0.25 * i;
        acc.sumSq[i] = 0.5 * i;
    }
    for (size_t i = 0; i < acc.count.size(); ++i) {
        acc.count[i] = i + 1;
        acc.depth[i] = 2.0 * i;
    }
    acc.wrongSamples = 3;
    return acc;
}

}  // namespace

TEST(Protocol, MessagesRoundTrip) {
    Hello hello{kVersion, "s3cret"};
    Hello h2;
    ASSERT_TRUE(parse(decode(encode(hello)), h2).ok());
    EXPECT_EQ(h2.version, kVersion);
    EXPECT_EQ(h2.token, "s3cret");

    Job job;
    // A seed that uses all 64 bits, so a round trip keeping only the low half fails the equality
    // below.
    job.seed = 0x0123456789abcdefULL;
    job.passLimit = 12;
    job.parameters = {{"setup", "main"}};
    job.inlineScene = true;
    // The explicit length keeps the NUL and what follows it: an inline scene travels as bytes, not
    // as a C string, unlike the file name refused further down.
    job.scene = std::string("scene\0bytes", 11);
    Job j2;
    ASSERT_TRUE(parse(decode(encode(job)), j2).ok());
    EXPECT_EQ(j2.seed, job.seed);
    EXPECT_EQ(j2.passLimit, 12u);
    EXPECT_EQ(Job().passLimit, kNoPassLimit);  // a job renders freely unless told otherwise
    EXPECT_EQ(j2.parameters, job.parameters);
    EXPECT_TRUE(j2.inlineScene);
    EXPECT_EQ(j2.scene, job.scene);

    LogMessage m{Warning, "server", "hello"}, m2;
    ASSERT_TRUE(parse(decode(encode(m)), m2).ok());
    EXPECT_EQ(m2.level, Warning);
    EXPECT_EQ(m2.name, "server");
    EXPECT_EQ(m2.message, "hello");

    std::string reason;
    ASSERT_TRUE(parseError(decode(encodeError("busy")), reason).ok());
    EXPECT_EQ(reason, "busy");
    uint32_t state = 0;
    ASSERT_TRUE(parseState(decode(encodeState(2)), state).ok());
    EXPECT_EQ(state, 2u);
    EXPECT_TRUE(parseEmpty(decode(encodeEmpty(FrameType::Stop))).ok());
    // Ordinary counts and the no-limit value must all come back intact; got starts at 1, which
    // none of the three equals, so each pass proves parseLimit wrote it.
    for (uint64_t passes : {uint64_t{0}, uint64_t{40}, kNoPassLimit}) {
        uint64_t got = 1;
        ASSERT_TRUE(parseLimit(decode(encodeLimit(passes)), got).ok());
        EXPECT_EQ(got, passes);
    }
}

TEST(Protocol, ProgressRoundTripAndMerge) {
    const auto acc = sampleAccumulation(5, 3);
    render::Accumulation got;
    // The job's width and height go to the parser so it can check the body against them; here they
    // match the encoded 5 by 3.
    ASSERT_TRUE(parseProgress(decode(encodeProgress(acc)), 5, 3, got).ok());
    EXPECT_EQ(got.sum, acc.sum);
    EXPECT_EQ(got.sumSq, acc.sumSq);
    EXPECT_EQ(got.depth, acc.depth);
    EXPECT_EQ(got.count, acc.count);
    EXPECT_EQ(got.wrongSamples, 3u);
    // The client adds a node's samples into its own.
    render::Accumulation local = sampleAccumulation(5, 3);
    // merge adds the parsed counts onto the local ones, so with identical contents the total
    // doubles.
    ASSERT_TRUE(local.merge(got));
    EXPECT_EQ(local.totalSamples(), 2 * acc.totalSamples());
}

TEST(Protocol, ProgressCarriesTheSensorsChannels) {
    const auto acc = sampleAccumulation(3, 2, 41);
    const auto bytes = encodeProgress(acc);
    render::Accumulation got;
    // The last argument is the channel count the job expects, here 41; the same bytes read with 3
    // are refused below.
    ASSERT_TRUE(parseProgress(decode(bytes), 3, 2, got, 41).ok());
    EXPECT_EQ(got.channels, 41);
    EXPECT_EQ(got.sum, acc.sum);
    EXPECT_EQ(got.sumSq, acc.sumSq);
    EXPECT_FALSE(parseProgress(decode(bytes), 3, 2, got, 3).ok());  // another sensor than the job's
}

TEST(Protocol, ProgressMustMatchTheJob) {
    const auto bytes = encodeProgress(sampleAccumulation(4, 4));
    render::Accumulation out;
    EXPECT_FALSE(parseProgress(decode(bytes), 4, 5, out).ok());  // another size than the job's
    EXPECT_FALSE(parseProgress(decode(bytes), 5, 4, out).ok());
    // Counts that do not fill the arrays: a body cut short or padded.
    Frame f = decode(bytes);
    // One byte missing or one byte extra both fail, so the body length must match the job's size
    // exactly, not merely suffice.
    f.body.pop_back();
    EXPECT_FALSE(parseProgress(f, 4, 4, out).ok());
    f = decode(bytes);
    f.body.push_back(0);
    EXPECT_FALSE(parseProgress(f, 4, 4, out).ok());
    // A NaN sum is a faulty server's.
    auto bad = sampleAccumulation(4, 4);
    // Index 7 lies inside the 4 by 4 by 3 sums, so only the value is wrong, not the shape.
    bad.sum[7] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(parseProgress(decode(encodeProgress(bad)), 4, 4, out).ok());
}

TEST(Protocol, EveryTruncatedBodyIsRefused) {
    Job job;
    job.parameters = {{"setup", "a"}, {"x", "y"}};
    job.scene = "scenes/demo.vzxml";
    const std::vector<std::vector<uint8_t>> frames = {encode(Hello{kVersion, "tok"}), encode(job),
                                                      encode(LogMessage{Info, "n", "msg"}), encodeError("why"),
                                                      encode(Welcome{}), encode(Started{3, 4}), encodeLimit(5)};
    for (const auto& bytes : frames) {
        const Frame whole = decode(bytes);
        // Every strict prefix, from an empty body to one byte short, must be refused; the whole
        // body is left out because it parses.
        for (size_t cut = 0; cut < whole.body.size(); ++cut) {
            Frame f = whole;
            f.body.resize(cut);
            Hello h;
            Job j;
            LogMessage m;
            Welcome w;
            Started s;
            std::string e;
            uint64_t passes;
            Status st;
            switch (f.type) {
                case FrameType::Hello: st = parse(f, h); break;
                case FrameType::Job: st = parse(f, j); break;
                case FrameType::Log: st = parse(f, m); break;
                case FrameType::Welcome: st = parse(f, w); break;
                case FrameType::Started: st = parse(f, s); break;
                case FrameType::Limit: st = parseLimit(f, passes); break;
                default: st = parseError(f, e);
            }
            EXPECT_FALSE(st.ok()) << frameName(f.type) << " cut at " << cut;
        }
    }
}

TEST(Protocol, HeaderChecks) {
    FrameType type;
    uint32_t length;
    struct Case {
        std::vector<uint8_t> bytes;
        const char* error;
    };
    // A valid hello header except for byte 6, which must stay zero.
    auto reserved = header(1, 4);
    reserved[6] = 1;
    // The expected messages tie types 1, 5, 12 and 13 to hello, progress, error and limit; hello
    // is tried against both the general control cap and kHelloCap, and the last case uses the
    // largest length the field holds.
    const Case cases[] = {
        {header(1, 4, 0x12345678), "not a render protocol frame"},
        {header(0, 4), "unknown frame type"},
        {header(99, 4), "unknown frame type"},
        {reserved, "malformed frame header"},
        {header(1, kControlFrameCap + 1), "oversized hello frame"},
        {header(1, kHelloCap + 1), "oversized hello frame"},  // a version and a token at most
        {header(13, kControlFrameCap + 1), "oversized limit frame"},
        {header(5, kProgressFrameCap + 1), "oversized progress frame"},
        {header(12, 0xFFFFFFFFu), "oversized error frame"},
    };
    for (const auto& c : cases) {
        const Status st = parseHeader(c.bytes.data(), type, length);
        // find lets the returned message carry more than the expected words.
        EXPECT_NE(st.error.find(c.error), std::string::npos) << st.error;
    }
    // A length exactly at the progress cap passes, so each cap is the largest length allowed.
    EXPECT_TRUE(parseHeader(header(5, kProgressFrameCap).data(), type, length).ok());
}

TEST(Protocol, ParsersRefuseOtherTypesAndBadFields) {
    Hello h;
    // A well-formed frame of another type is refused, so the parser checks the type and not only
    // the body.
    EXPECT_FALSE(parse(decode(encodeError("x")), h).ok());
    // A file name with a NUL in it would name another file than the one checked.
    Job job;
    job.scene = std::string("a\0b", 3);
    Job out;
    EXPECT_FALSE(parse(decode(encode(job)), out).ok());
    // An unknown scene kind.
    job.scene = "a";
    auto bytes = encode(job);
    // With no parameters, nothing stands between the count and the scene kind byte overwritten
    // here.
    bytes[kHeaderSize + 20] = 7;  // after the seed, the pass limit and the parameter count
    EXPECT_FALSE(parse(decode(bytes), out).ok());
    // Too many parameters.
    job.parameters.assign(kMaxParameters + 1, {"k", "v"});
    EXPECT_FALSE(parse(decode(encode(job)), out).ok());
    // A state out of range; an unknown log level falls back to Info.
    uint32_t state;
    EXPECT_FALSE(parseState(decode(encodeState(9)), state).ok());
    LogMessage m;
    // 12345 is no known level, yet parsing succeeds with Info, so an unknown level is not an
    // error, unlike the state above.
    ASSERT_TRUE(parse(decode(encode(LogMessage{12345, "n", "t"})), m).ok());
    EXPECT_EQ(m.level, Info);
}

TEST(Protocol, ReadFrameOverASocket) {
    int sv[2];
    // A connected pair in one process: frames written to sv[0] are read from sv[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Frame f;
    // A whole frame.
    ASSERT_TRUE(writeAll(sv[0], encodeError("why")));
    ASSERT_TRUE(readFrame(sv[1], f, after(std::chrono::seconds(5))).ok());
    EXPECT_EQ(f.type, FrameType::Error);
    // Garbage.
    const std::string junk = "GET / HTTP/1";  // exactly one header's worth
    ASSERT_TRUE(writeAll(sv[0], std::vector<uint8_t>(junk.begin(), junk.end())));
    // readFrame takes exactly these twelve bytes as a header and refuses them by their magic,
    // leaving the socket empty.
    EXPECT_EQ(readFrame(sv[1], f, after(std::chrono::seconds(5))).error, "not a render protocol frame");
    // Nothing arrives in time.
    EXPECT_EQ(readFrame(sv[1], f, after(std::chrono::milliseconds(50))).error, "timed out");
    // A frame whose body never completes: the peer closes after half of it.
    auto bytes = encodeError("a longer reason");
    // Keeps the whole header and about half the body: for a body of B bytes, (12 + B) / 2 + 6 is
    // 12 + B / 2.
    bytes.resize(bytes.size() / 2 + kHeaderSize / 2);
    ASSERT_TRUE(writeAll(sv[0], bytes));
    ::close(sv[0]);
    const Status st = readFrame(sv[1], f, after(std::chrono::seconds(5)));
    EXPECT_NE(st.error.find("truncated error frame"), std::string::npos) << st.error;
    ::close(sv[1]);
}

TEST(Protocol, ReaderTakesOnlyTheTypesItExpects) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Frame f;
    // A header announcing a large job to a reader of hellos is refused at once, without its body.
    const auto start = std::chrono::steady_clock::now();
    // Only a header is written; the body it announces never comes, so a reader that waited for it
    // would run to its 20 s deadline.
    ASSERT_TRUE(writeAll(sv[0], header(3, kLargeFrameCap)));
    EXPECT_EQ(readFrame(sv[1], f, after(std::chrono::seconds(20)), std::chrono::seconds(20), frameSet(FrameType::Hello)).error,
              "expected a hello frame, got job");
    // Well under the 20 s deadlines, which shows the refusal came from the header alone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // No body followed the refused job header, so this done frame is the next thing read; a reader
    // accepting several types words its refusal differently from one accepting a single type.
    ASSERT_TRUE(writeAll(sv[0], encodeEmpty(FrameType::Done)));
    EXPECT_EQ(readFrame(sv[1], f, after(std::chrono::seconds(5)), kFrameTime,
                        frameSet(FrameType::Stop, FrameType::Pause, FrameType::Limit))
                  .error,
              "unexpected done frame");
    ASSERT_TRUE(writeAll(sv[0], encodeLimit(3)));
    ASSERT_TRUE(readFrame(sv[1], f, after(std::chrono::seconds(5)), kFrameTime,
                          frameSet(FrameType::Stop, FrameType::Pause, FrameType::Limit))
                    .ok());
    EXPECT_EQ(f.type, FrameType::Limit);
    ::close(sv[0]);
    ::close(sv[1]);
}

// The deadline holds for the whole frame: a peer that takes a few bytes now and then does not
// earn a new wait with every partial send.
TEST(Protocol, WriteAllHasOneDeadlinePerFrame) {
    // Both cases must time out: with no reader the socket buffer fills and the writer blocks; with
    // a trickling reader each partial send makes progress, and the single deadline must still end
    // the write.
    for (const bool trickle : {false, true}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buffer[512];
            while (trickle && !done) {
                // MSG_DONTWAIT returns at once when nothing is queued; any error other than EAGAIN
                // ends the loop.
                if (::recv(sv[1], buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // 64 MiB: even at 512 bytes every 5 ms the trickle drains only about 30 KB in 300 ms, so
        // the write cannot finish in time.
        const std::vector<uint8_t> frame(64u << 20, 0x5A);
        const auto start = std::chrono::steady_clock::now();
        // Cleared so that ETIMEDOUT below can only have come from writeAll.
        errno = 0;
        EXPECT_FALSE(writeAll(sv[0], frame, after(std::chrono::milliseconds(300)))) << trickle;
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << trickle;
        // Stops the trickling reader before the sockets close; without trickle the reader returned
        // at once.
        done = true;
        reader.join();
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST(Protocol, HostPortAndSecrets) {
    std::string host;
    int port = 0;
    EXPECT_TRUE(splitHostPort("127.0.0.1:9000", host, port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 9000);
    // Brackets are stripped from an IPv6 host, whose own colons would otherwise clash with the
    // port separator.
    EXPECT_TRUE(splitHostPort("[::1]:80", host, port));
    EXPECT_EQ(host, "::1");
    // Refused in turn: empty input, no port, an empty port or host, ports 0 and 65536, a letter in
    // the port, an unbracketed IPv6 address and a bracketed one without the colon.
    for (const char* bad : {"", "host", "host:", ":80", "host:0", "host:65536", "host:8o", "::1:80", "[::1]80"})
        EXPECT_FALSE(splitHostPort(bad, host, port)) << bad;

    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    // A prefix or an extension of the secret is refused as well as a differing byte, so the
    // lengths must match too.
    EXPECT_FALSE(sameSecret("abc", "ab"));
    EXPECT_FALSE(sameSecret("abc", "abcd"));
    EXPECT_FALSE(sameSecret("abc", ""));
    const std::string a = randomToken(), b = randomToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
}
