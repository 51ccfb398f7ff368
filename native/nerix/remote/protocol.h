// The network render protocol between a client renderer and a render server: framed messages
// over TCP, little-endian, every frame checked before it is used. See native/PROTOCOL.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../../common/internal.h"
#include "../render_engine.h"

// Visible to the native tests, like the other internals of the library.
namespace nerix {
namespace net __attribute__((visibility("default"))) {

constexpr uint32_t kMagic = 0x50525A56;  // "VZRP" on the wire
constexpr uint32_t kVersion = 4;
constexpr size_t kHeaderSize = 12;  // magic u32, type u16, reserved u16, length u32

// Body caps: scene and progress frames may be large, control frames are small.
constexpr uint32_t kLargeFrameCap = 256u << 20;
// A progress frame's pixels take 256 MiB for 2048 x 2048 pixels of three channels; a little more
// for its head.
constexpr uint32_t kProgressFrameCap = kLargeFrameCap + (64u << 10);
constexpr uint32_t kControlFrameCap = 64u << 10;
constexpr uint32_t kTextCap = 16u << 10;     // names, messages, parameter values
// A hello is a version and a token: all that is read from a client before it is authenticated.
constexpr uint32_t kHelloCap = 8 + kTextCap;
constexpr uint32_t kMaxParameters = 64;
// Most samples a progress frame may count, in all its pixels together: over two years of a billion
// samples a second, so no render reaches it, and low enough that the frames of 256 nodes added
// together (and a client's own samples) stay within 64 bits.
constexpr uint64_t kMaxFrameSamples = uint64_t{1} << 56;
// A frame once begun must arrive whole within this time.
constexpr std::chrono::milliseconds kFrameTime{60000};
// A frame must be sent whole within this time: a peer that stops reading is given up.
constexpr std::chrono::milliseconds kSendTime{30000};
// The pass limit of a job that has none.
constexpr uint64_t kNoPassLimit = UINT64_MAX;

enum class FrameType : uint16_t {
    Hello = 1,     // client -> server: version, token
    Welcome = 2,   // server -> client: version, threads
    Job = 3,       // client -> server: seed, parameters, scene file name or bytes
    Started = 4,   // server -> client: width, height of the job
    Progress = 5,  // server -> client: the job's accumulation so far (cumulative)
    Log = 6,       // server -> client: level, name, message
    State = 7,     // server -> client: running, paused, stopping
    Stop = 8,      // client -> server
    Pause = 9,     // client -> server
    Resume = 10,   // client -> server
    Done = 11,     // server -> client: the job ended; the last progress came before
    Error = 12,    // either way: a reason; the sender closes the connection
    Limit = 13,    // client -> server: the passes the job may have in all
};

// A set of frame types, for readers that take only some.
using FrameSet = uint32_t;
constexpr FrameSet kAnyFrame = ~FrameSet{0};
constexpr FrameSet frameSet(FrameType t) { return FrameSet{1} << static_cast<unsigned>(t); }
template <class... More>
constexpr FrameSet frameSet(FrameType t, More... more) {
    return frameSet(t) | frameSet(more...);
}

// Largest body a frame of this type may carry; 0 for an unknown type.
uint32_t frameCap(uint16_t type);
const char* frameName(FrameType type);

struct Frame {
    FrameType type = FrameType::Error;
    std::vector<uint8_t> body;
};

// Outcome of reading or parsing: an empty error means success.
struct Status {
    std::string error;
    bool ok() const { return error.empty(); }
    static Status fail(std::string why) { return Status{std::move(why)}; }
};

// ---- messages ----
struct Hello {
    uint32_t version = kVersion;
    std::string token;
};
struct Welcome {
    uint32_t version = kVersion;
    uint32_t threads = 0;
};
struct Job {
    uint64_t seed = 0;
    uint64_t passLimit = kNoPassLimit;  // passes the server renders before it waits for a higher limit
    std::vector<std::pair<std::string, std::string>> parameters;
    bool inlineScene = false;  // true: `scene` holds the scene's bytes, else a file name
    std::string scene;
};
struct Started {
    uint32_t width = 0, height = 0;
};
struct LogMessage {
    int32_t level = Info;
    std::string name, message;
};

// Encoders: a whole frame (header and body), ready to send.
std::vector<uint8_t> encode(const Hello& m);
std::vector<uint8_t> encode(const Welcome& m);
std::vector<uint8_t> encode(const Job& m);
std::vector<uint8_t> encode(const Started& m);
std::vector<uint8_t> encodeProgress(const render::Accumulation& acc);
std::vector<uint8_t> encode(const LogMessage& m);
std::vector<uint8_t> encodeState(uint32_t state);
std::vector<uint8_t> encodeLimit(uint64_t passes);
std::vector<uint8_t> encodeError(const std::string& reason);
std::vector<uint8_t> encodeEmpty(FrameType type);  // Stop, Pause, Resume, Done

// Byte size of a progress body for a width x height job.
uint64_t progressBodySize(uint64_t width, uint64_t height, uint64_t channels = 3);

// Header check: magic, known type, reserved field and the type's cap.
Status parseHeader(const uint8_t* header, FrameType& type, uint32_t& length);

// Body parsers: every field is bounds-checked and the body must be consumed exactly.
Status parse(const Frame& f, Hello& m);
Status parse(const Frame& f, Welcome& m);
Status parse(const Frame& f, Job& m);
Status parse(const Frame& f, Started& m);
// The progress must be of the job's size and channel count; sums must be finite and the counts
// add up to at most kMaxFrameSamples.
Status parseProgress(const Frame& f, uint32_t width, uint32_t height, render::Accumulation& acc,
                     uint32_t channels = 3);
Status parse(const Frame& f, LogMessage& m);
Status parseState(const Frame& f, uint32_t& state);
Status parseLimit(const Frame& f, uint64_t& passes);
Status parseError(const Frame& f, std::string& reason);
Status parseEmpty(const Frame& f);

// ---- sockets ----
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline noDeadline() { return Deadline::max(); }
inline Deadline after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The time a begun frame has to arrive whole: kFrameTime, unless a test shortened it.
std::chrono::milliseconds frameTime();
void setFrameTimeForTests(std::chrono::milliseconds t);  // zero: kFrameTime again
// The time a frame has to be sent whole: kSendTime, unless a test shortened it.
std::chrono::milliseconds sendTime();
void setSendTimeForTests(std::chrono::milliseconds t);  // zero: kSendTime again

// Reads one checked frame of one of the `accepted` types. `start` bounds the wait for its first
// byte; once it has begun, the whole frame must arrive within `limit` (at most frameTime()). A
// frame of another type or over its cap is refused from its header, before its body is read, and
// the body's memory grows as its bytes arrive, never to more than twice what arrived: a header
// announces a length, it does not prove it.
Status readFrame(int fd, Frame& frame, Deadline start, std::chrono::milliseconds limit = kFrameTime,
                 FrameSet accepted = kAnyFrame);
// Writes all bytes before the deadline (whatever the partial sends on the way); false when the
// peer has gone, or (errno ETIMEDOUT) has not taken them in time.
bool writeAll(int fd, const std::vector<uint8_t>& bytes, Deadline deadline);
// The same within sendTime().
bool writeAll(int fd, const std::vector<uint8_t>& bytes);

// Splits "host:port" ("[v6]:port" too); false when it is not of that form.
bool splitHostPort(const std::string& text, std::string& host, int& port);
// Connects within the timeout; -1 with a reason on failure. Numeric addresses and host names.
int connectTo(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error);
// Sets the keep-alive and no-delay options used by both sides.
void configureSocket(int fd);

// Compares secrets in time that does not depend on where they differ.
bool sameSecret(const std::string& expected, const std::string& presented);
// A fresh random token (hex) from the system's random source.
std::string randomToken();

}  // namespace net
}  // namespace nerix
