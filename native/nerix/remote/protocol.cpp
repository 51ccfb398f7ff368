/*
 * Encodes and decodes the render protocol's frames and moves them over blocking TCP sockets. Each
 * frame is a little-endian header of magic, type, a zero reserved field and body length, followed
 * by the body. Writer builds frames and patches the length last, and Reader consumes a body with
 * bounds checks. parseHeader enforces a per-type size cap from frameCap before readFrame allocates
 * anything, and each parse function rejects bodies with missing or leftover bytes. The socket
 * helpers bound every wait by a steady-clock deadline. The file also covers connecting with a
 * timeout, host:port parsing, secret comparison and random tokens.
 */
#include "protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace nerix::net {

// A cap of 0 marks a type number outside the enum; parseHeader reports that as an unknown frame
// type.
uint32_t frameCap(uint16_t type) {
    switch (static_cast<FrameType>(type)) {
        case FrameType::Job:
            return kLargeFrameCap;
        case FrameType::Progress:
            return kProgressFrameCap;
        case FrameType::Hello:
            return kHelloCap;
        case FrameType::Welcome:
        case FrameType::Started:
        case FrameType::Log:
        case FrameType::State:
        case FrameType::Stop:
        case FrameType::Pause:
        case FrameType::Resume:
        case FrameType::Done:
        case FrameType::Error:
        case FrameType::Limit:
            return kControlFrameCap;
    }
    // Reached when a type number off the wire matches no case.
    return 0;
}

const char* frameName(FrameType type) {
    switch (type) {
        case FrameType::Hello: return "hello";
        case FrameType::Welcome: return "welcome";
        case FrameType::Job: return "job";
        case FrameType::Started: return "started";
        case FrameType::Progress: return "progress";
        case FrameType::Log: return "log";
        case FrameType::State: return "state";
        case FrameType::Stop: return "stop";
        case FrameType::Pause: return "pause";
        case FrameType::Resume: return "resume";
        case FrameType::Done: return "done";
        case FrameType::Error: return "error";
        case FrameType::Limit: return "limit";
    }
    return "unknown";
}

namespace {

// Little-endian writer of one frame; the header's length is filled in by finish().
class Writer {
public:
    // Writes the 12-byte header with a zero length; finish() patches bytes 8 to 11 once the body
    // is known.
    explicit Writer(FrameType type) {
        u32(kMagic);
        u16(static_cast<uint16_t>(type));
        u16(0);
        u32(0);
    }
    void u16(uint16_t v) {
        for (int i = 0; i < 2; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void f64(double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        u64(v);
    }
    void u8(uint8_t v) { out_.push_back(v); }
    // Length-prefixed with a u32 and no terminator, so a string may contain NUL bytes.
    void text(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void reserve(size_t n) { out_.reserve(n); }
    std::vector<uint8_t> finish() {
        // The length counts the body only. A frame with an empty body, as encodeEmpty makes, gets
        // length 0.
        const uint32_t length = static_cast<uint32_t>(out_.size() - kHeaderSize);
        for (int i = 0; i < 4; ++i) out_[8 + i] = static_cast<uint8_t>(length >> (8 * i));
        // Moves the buffer out, so finish() is called once per Writer.
        return std::move(out_);
    }

private:
    std::vector<uint8_t> out_;
};

// Bounds-checked little-endian reader over a body.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& body) : p_(body.data()), left_(body.size()) {}
    bool u8(uint8_t& v) {
        if (left_ < 1) return false;
        v = *p_++;
        --left_;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p_[i]) << (8 * i);
        p_ += 4;
        left_ -= 4;
        return true;
    }
    bool u64(uint64_t& v) {
        if (left_ < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
        p_ += 8;
        left_ -= 8;
        return true;
    }
    bool f64(double& d) {
        uint64_t v;
        if (!u64(v)) return false;
        std::memcpy(&d, &v, 8);
        return true;
    }
    bool text(std::string& s, uint32_t cap) {
        uint32_t n;
        // The length is checked against both the caller's cap and the remaining bytes before
        // anything is copied, so a forged length cannot read past the body.
        if (!u32(n) || n > cap || n > left_) return false;
        s.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        left_ -= n;
        return true;
    }
    // Parsers require done() so a body with trailing bytes is rejected as malformed.
    bool done() const { return left_ == 0; }
    size_t left() const { return left_; }

private:
    const uint8_t* p_;
    size_t left_;
};

Status expect(const Frame& f, FrameType type) {
    if (f.type != type)
        return Status::fail(std::string("expected a ") + frameName(type) + " frame, got " + frameName(f.type));
    return {};
}

Status truncated(FrameType type) { return Status::fail(std::string("malformed ") + frameName(type) + " frame"); }

bool validLevel(int32_t level) {
    return level == Debug || level == Info || level == Warning || level == Error || level == Critcal;
}

}  // namespace

std::vector<uint8_t> encode(const Hello& m) {
    Writer w(FrameType::Hello);
    w.u32(m.version);
    w.text(m.token);
    return w.finish();
}

std::vector<uint8_t> encode(const Welcome& m) {
    Writer w(FrameType::Welcome);
    w.u32(m.version);
    w.u32(m.threads);
    return w.finish();
}

std::vector<uint8_t> encode(const Job& m) {
    Writer w(FrameType::Job);
    // 64 bytes leaves room for the seed, limit and counts; parameters beyond that let the vector
    // grow.
    w.reserve(kHeaderSize + 64 + m.scene.size());
    w.u64(m.seed);
    w.u64(m.passLimit);
    w.u32(static_cast<uint32_t>(m.parameters.size()));
    for (const auto& [k, v] : m.parameters) {
        w.text(k);
        w.text(v);
    }
    w.u8(m.inlineScene ? 1 : 0);
    w.text(m.scene);
    return w.finish();
}

std::vector<uint8_t> encode(const Started& m) {
    Writer w(FrameType::Started);
    w.u32(m.width);
    w.u32(m.height);
    return w.finish();
}

uint64_t progressBodySize(uint64_t width, uint64_t height, uint64_t channels) {
    // The 20 bytes are width, height and channels (u32 each) plus the dropped-sample count (u64).
    // Each pixel then takes 8 bytes per channel for sum and for sumSq, plus 8 for depth and 8 for
    // its count. For 2x2 pixels and 3 channels that is 20 + 4 * 64 = 276 bytes.
    return 20 + width * height * (16 * channels + 8 + 8);
}

std::vector<uint8_t> encodeProgress(const render::Accumulation& acc) {
    Writer w(FrameType::Progress);
    const size_t pixels = static_cast<size_t>(acc.width) * acc.height;
    const size_t values = pixels * static_cast<size_t>(acc.channels);
    w.reserve(kHeaderSize + progressBodySize(acc.width, acc.height, acc.channels));
    w.u32(static_cast<uint32_t>(acc.width));
    w.u32(static_cast<uint32_t>(acc.height));
    w.u32(static_cast<uint32_t>(acc.channels));
    w.u64(acc.wrongSamples);
    // Arrays go out one after another in the order parseProgress reads them: sum, sumSq, depth,
    // count.
    for (size_t i = 0; i < values; ++i) w.f64(acc.sum[i]);
    for (size_t i = 0; i < values; ++i) w.f64(acc.sumSq[i]);
    for (size_t i = 0; i < pixels; ++i) w.f64(acc.depth[i]);
    for (size_t i = 0; i < pixels; ++i) w.u64(acc.count[i]);
    return w.finish();
}

std::vector<uint8_t> encode(const LogMessage& m) {
    Writer w(FrameType::Log);
    w.u32(static_cast<uint32_t>(m.level));
    // Long texts are cut so the frame stays a control frame.
    w.text(m.name.substr(0, kTextCap));
    w.text(m.message.substr(0, kTextCap));
    return w.finish();
}

std::vector<uint8_t> encodeState(uint32_t state) {
    Writer w(FrameType::State);
    w.u32(state);
    return w.finish();
}

std::vector<uint8_t> encodeLimit(uint64_t passes) {
    Writer w(FrameType::Limit);
    w.u64(passes);
    return w.finish();
}

std::vector<uint8_t> encodeError(const std::string& reason) {
    Writer w(FrameType::Error);
    // Cut to kTextCap for the same reason as log texts, so parseError's cap accepts it.
    w.text(reason.substr(0, kTextCap));
    return w.finish();
}

std::vector<uint8_t> encodeEmpty(FrameType type) { return Writer(type).finish(); }

Status parseHeader(const uint8_t* h, FrameType& type, uint32_t& length) {
    uint32_t magic = 0;
    // The magic is checked first, so a stream that is not this protocol is refused before its
    // length field is trusted.
    for (int i = 0; i < 4; ++i) magic |= static_cast<uint32_t>(h[i]) << (8 * i);
    if (magic != kMagic) return Status::fail("not a render protocol frame");
    const uint16_t t = static_cast<uint16_t>(h[4] | (h[5] << 8));
    const uint16_t reserved = static_cast<uint16_t>(h[6] | (h[7] << 8));
    length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(h[8 + i]) << (8 * i);
    const uint32_t cap = frameCap(t);
    // The type is validated before the reserved field, so an unknown type is reported as such even
    // with a nonzero reserved field.
    if (cap == 0) return Status::fail("unknown frame type " + std::to_string(t));
    if (reserved != 0) return Status::fail("malformed frame header");
    type = static_cast<FrameType>(t);
    // The cap is per type: a job may be large, a control frame may not.
    if (length > cap)
        return Status::fail(std::string("oversized ") + frameName(type) + " frame (" + std::to_string(length) +
                            " bytes, at most " + std::to_string(cap) + ")");
    return {};
}

Status parse(const Frame& f, Hello& m) {
    if (auto s = expect(f, FrameType::Hello); !s.ok()) return s;
    Reader r(f.body);
    if (!r.u32(m.version) || !r.text(m.token, kTextCap) || !r.done()) return truncated(f.type);
    return {};
}

Status parse(const Frame& f, Welcome& m) {
    if (auto s = expect(f, FrameType::Welcome); !s.ok()) return s;
    Reader r(f.body);
    if (!r.u32(m.version) || !r.u32(m.threads) || !r.done()) return truncated(f.type);
    return {};
}

Status parse(const Frame& f, Job& m) {
    if (auto s = expect(f, FrameType::Job); !s.ok()) return s;
    Reader r(f.body);
    uint32_t n;
    if (!r.u64(m.seed) || !r.u64(m.passLimit) || !r.u32(n)) return truncated(f.type);
    // Refused before the loop, so a large count fails at once instead of after many reads.
    if (n > kMaxParameters) return Status::fail("too many job parameters");
    m.parameters.clear();
    for (uint32_t i = 0; i < n; ++i) {
        std::string k, v;
        if (!r.text(k, kTextCap) || !r.text(v, kTextCap)) return truncated(f.type);
        m.parameters.emplace_back(std::move(k), std::move(v));
    }
    uint8_t kind;
    if (!r.u8(kind) || kind > 1) return truncated(f.type);
    m.inlineScene = kind == 1;
    // An inline scene may be as large as a job frame; a file name is held to kTextCap and, below,
    // may not contain NUL.
    if (!r.text(m.scene, kind == 1 ? kLargeFrameCap : kTextCap) || !r.done()) return truncated(f.type);
    if (!m.inlineScene && m.scene.find('\0') != std::string::npos) return Status::fail("malformed scene file name");
    return {};
}

Status parse(const Frame& f, Started& m) {
    if (auto s = expect(f, FrameType::Started); !s.ok()) return s;
    Reader r(f.body);
    if (!r.u32(m.width) || !r.u32(m.height) || !r.done()) return truncated(f.type);
    return {};
}

Status parseProgress(const Frame& f, uint32_t width, uint32_t height, render::Accumulation& acc,
                     uint32_t channels) {
    if (auto s = expect(f, FrameType::Progress); !s.ok()) return s;
    Reader r(f.body);
    uint32_t w, h, c;
    uint64_t wrong;
    if (!r.u32(w) || !r.u32(h) || !r.u32(c) || !r.u64(wrong)) return truncated(f.type);
    // Size and channels must match what the link expects, so a frame cannot resize the caller's
    // accumulation.
    if (w != width || h != height || c != channels) return Status::fail("progress frame of the wrong size");
    // Checked in 64 bits before progressBodySize is used below, which keeps that product small
    // enough not to wrap.
    if (static_cast<uint64_t>(w) * h * (16 * static_cast<uint64_t>(c) + 16) > kProgressFrameCap)
        return Status::fail("progress frame of the wrong size");
    // Once the remaining byte count is exact, the value reads below cannot run short, so their
    // results go unchecked.
    if (r.left() != progressBodySize(w, h, c) - 20) return Status::fail("progress frame with wrong counts");
    // acc is overwritten before validation; on a failed return it holds partial data, which is why
    // the caller parses into a scratch buffer.
    acc.reset(static_cast<int>(w), static_cast<int>(h), static_cast<int>(c));
    acc.wrongSamples = wrong;
    const size_t pixels = static_cast<size_t>(w) * h, values = pixels * c;
    for (size_t i = 0; i < values; ++i) r.f64(acc.sum[i]);
    for (size_t i = 0; i < values; ++i) r.f64(acc.sumSq[i]);
    for (size_t i = 0; i < pixels; ++i) r.f64(acc.depth[i]);
    for (size_t i = 0; i < pixels; ++i) r.u64(acc.count[i]);
    // A sound server drops non-finite samples itself, so they only come from a faulty peer.
    for (size_t i = 0; i < values; ++i)
        if (!std::isfinite(acc.sum[i]) || !std::isfinite(acc.sumSq[i]) || acc.sumSq[i] < 0)
            return Status::fail("progress frame with non-finite values");
    for (size_t i = 0; i < pixels; ++i)
        if (!std::isfinite(acc.depth[i])) return Status::fail("progress frame with non-finite values");
    // Each count is checked before it is added, so the total cannot wrap.
    uint64_t total = 0;
    for (size_t i = 0; i < pixels; ++i) {
        // kMaxFrameSamples - total cannot underflow, because total never exceeds kMaxFrameSamples.
        if (acc.count[i] > kMaxFrameSamples - total) return Status::fail("progress frame with an absurd sample count");
        total += acc.count[i];
    }
    // Dropped samples are counted among the samples, so they can never outnumber them.
    if (wrong > total) return Status::fail("progress frame with more dropped samples than samples");
    return {};
}

Status parse(const Frame& f, LogMessage& m) {
    if (auto s = expect(f, FrameType::Log); !s.ok()) return s;
    Reader r(f.body);
    uint32_t level;
    if (!r.u32(level) || !r.text(m.name, kTextCap) || !r.text(m.message, kTextCap) || !r.done())
        return truncated(f.type);
    m.level = static_cast<int32_t>(level);
    // An unknown level is kept as Info rather than refusing the message.
    if (!validLevel(m.level)) m.level = Info;
    return {};
}

Status parseState(const Frame& f, uint32_t& state) {
    if (auto s = expect(f, FrameType::State); !s.ok()) return s;
    Reader r(f.body);
    // Only states 0 to 3 are accepted.
    if (!r.u32(state) || !r.done() || state > 3) return truncated(f.type);
    return {};
}

Status parseLimit(const Frame& f, uint64_t& passes) {
    if (auto s = expect(f, FrameType::Limit); !s.ok()) return s;
    Reader r(f.body);
    if (!r.u64(passes) || !r.done()) return truncated(f.type);
    return {};
}

Status parseError(const Frame& f, std::string& reason) {
    if (auto s = expect(f, FrameType::Error); !s.ok()) return s;
    Reader r(f.body);
    if (!r.text(reason, kTextCap) || !r.done()) return truncated(f.type);
    return {};
}

Status parseEmpty(const Frame& f) {
    // The type is not checked here, only that the body is empty.
    if (!f.body.empty()) return truncated(f.type);
    return {};
}

// ---- sockets ----

namespace {

int remainingMs(Deadline deadline) {
    // -1 makes poll wait indefinitely.
    if (deadline == Deadline::max()) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    // A past deadline gives 0, which makes poll return at once. Far deadlines are capped at
    // 1,000,000 ms so the value fits poll's int.
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Reads exactly n bytes before the deadline.
Status readExact(int fd, uint8_t* out, size_t n, Deadline deadline) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int wait = remainingMs(deadline);
        // With a past deadline poll still reports data already waiting, so bytes that have arrived
        // are read before "timed out" is returned.
        const int rc = ::poll(&p, 1, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Status::fail("connection error");
        }
        if (rc == 0) return Status::fail("timed out");
        const ssize_t k = ::recv(fd, out + got, n - got, 0);
        // recv returning 0 is an orderly close by the peer, or the result of a local shutdown.
        if (k == 0) return Status::fail("connection closed");
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Status::fail("connection error");
        }
        got += static_cast<size_t>(k);
    }
    return {};
}

}  // namespace

namespace {
// Milliseconds; 0: the constant.
std::atomic<int64_t> frameTimeOverride{0}, sendTimeOverride{0};

// A body's memory starts at this much and then doubles as its bytes arrive.
constexpr size_t kBodyChunk = 64u << 10;
}  // namespace

std::chrono::milliseconds frameTime() {
    const int64_t t = frameTimeOverride.load();
    // A positive override, set only through setFrameTimeForTests, replaces kFrameTime; 0 restores
    // the constant.
    return t > 0 ? std::chrono::milliseconds(t) : kFrameTime;
}

void setFrameTimeForTests(std::chrono::milliseconds t) { frameTimeOverride = t.count(); }

std::chrono::milliseconds sendTime() {
    const int64_t t = sendTimeOverride.load();
    return t > 0 ? std::chrono::milliseconds(t) : kSendTime;
}

void setSendTimeForTests(std::chrono::milliseconds t) { sendTimeOverride = t.count(); }

Status readFrame(int fd, Frame& frame, Deadline start, std::chrono::milliseconds limit, FrameSet accepted) {
    uint8_t header[kHeaderSize];
    // Only the first byte waits until `start`, which allows an idle connection. Once a frame has
    // begun, the rest must arrive within `whole`.
    if (auto s = readExact(fd, header, 1, start); !s.ok()) return s;
    // The rest of the frame is bounded by the smaller of the caller's limit and frameTime().
    const Deadline whole = after(std::min(limit, frameTime()));
    if (auto s = readExact(fd, header + 1, kHeaderSize - 1, whole); !s.ok()) return s;
    uint32_t length;
    FrameType type;
    if (auto s = parseHeader(header, type, length); !s.ok()) return s;
    // The type is checked against the accepted set before any body is read, so an unwanted frame
    // costs no allocation.
    if (!(accepted & frameSet(type))) {
        // x & (x - 1) is zero only when one bit is set, so exactly one type was accepted and is
        // named in the error.
        if ((accepted & (accepted - 1)) == 0)  // one type expected: say which
            return Status::fail(std::string("expected a ") + frameName(static_cast<FrameType>(__builtin_ctz(accepted))) +
                                " frame, got " + frameName(type));
        return Status::fail(std::string("unexpected ") + frameName(type) + " frame");
    }
    frame.type = type;
    frame.body.clear();
    size_t got = 0;
    while (got < length) {
        // The buffer grows only as bytes arrive: 64 KiB, 64 KiB, then doubling. A 300 KiB body is
        // read as 64, 64, 128 and 44 KiB, so a header that claims a large length but sends nothing
        // does not get its full size allocated.
        const size_t step = std::min<size_t>(length - got, std::max(kBodyChunk, got));
        frame.body.resize(got + step);
        if (auto s = readExact(fd, frame.body.data() + got, step, whole); !s.ok()) {
            // On failure the body is emptied, which also releases its memory.
            frame.body = {};
            return Status::fail("truncated " + std::string(frameName(type)) + " frame: " + s.error);
        }
        got += step;
    }
    return {};
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes, Deadline deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Never blocks in send(): the wait is poll's, bounded by what is left of the deadline.
        const ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k >= 0) {
            sent += static_cast<size_t>(k);
            continue;
        }
        if (errno == EINTR) continue;
        // Any error other than a full send buffer ends the write.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{fd, POLLOUT, 0};
        const int wait = remainingMs(deadline);
        // With the deadline already past there is no poll, and the write fails as timed out.
        const int rc = wait == 0 ? 0 : ::poll(&p, 1, wait);
        // An interrupted poll falls through and the loop tries send again.
        if (rc < 0 && errno != EINTR) return false;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

// The two-argument form bounds each frame by sendTime(), so one write cannot hold writeMutex_ for
// ever.
bool writeAll(int fd, const std::vector<uint8_t>& bytes) { return writeAll(fd, bytes, after(sendTime())); }

bool splitHostPort(const std::string& text, std::string& host, int& port) {
    std::string portText;
    // A bracketed host, as in "[::1]:7000", may itself contain colons; the port must follow "]:"
    // directly.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // Without brackets exactly one colon is allowed, so "a:b:7000" and bare IPv6 addresses are
        // refused.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    // At most five digits and, below, digits only, so stoi cannot throw or overflow. "render1:0"
    // and "render1:70000" fail the range check.
    if (host.empty() || portText.empty() || portText.size() > 5) return false;
    for (char c : portText)
        if (c < '0' || c > '9') return false;
    port = std::stoi(portText);
    return port > 0 && port <= 65535;
}

void configureSocket(int fd) {
    // A peer that stops reading is given up by writeAll's deadline, per frame.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Tries each resolved address in turn, with one deadline shared by all of them.
int connectTo(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    const Deadline deadline = after(timeout);
    int fd = -1;
    // Each failed address appends its reason to this text; success clears it.
    error = "cannot connect to " + host + ":" + service;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        // Non-blocking so the connect can be bounded by poll; SOCK_CLOEXEC keeps the descriptor
        // out of child processes.
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) continue;
        int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        // EINPROGRESS means the connect continues in the background; writability plus SO_ERROR 0
        // means it succeeded.
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            rc = ::poll(&p, 1, std::max(0, remainingMs(deadline)));
            int err = 0;
            socklen_t len = sizeof err;
            if (rc == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                rc = 0;
            else {
                if (rc == 0) error += ": timed out";
                else if (err) error += std::string(": ") + std::strerror(err);
                rc = -1;
            }
        } else if (rc < 0) {
            error += std::string(": ") + std::strerror(errno);
        }
        // Blocking mode is restored for readExact and writeAll, which do their own waiting with
        // poll and MSG_DONTWAIT.
        if (rc == 0) {
            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
            configureSocket(s);
            fd = s;
        } else {
            ::close(s);
        }
    }
    ::freeaddrinfo(list);
    if (fd >= 0) error.clear();
    return fd;
}

// diff collects the XOR of every byte pair, so any difference, or a length mismatch alone, makes
// it nonzero.
bool sameSecret(const std::string& expected, const std::string& presented) {
    // Runs over the expected secret's length whatever is presented, and never stops early.
    volatile uint8_t diff = expected.size() != presented.size() ? 1 : 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Past the end of a shorter presented string its bytes are taken as 0, so the loop still
        // covers the expected length.
        const uint8_t p = i < presented.size() ? static_cast<uint8_t>(presented[i]) : 0;
        diff = diff | (static_cast<uint8_t>(expected[i]) ^ p);
    }
    return diff == 0;
}

std::string randomToken() {
    uint8_t bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked; the loop fills all 32.
        const ssize_t k = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (k < 0) {
            if (errno == EINTR) continue;
            return {};  // no random source: the caller refuses to go on without a token
        }
        got += static_cast<size_t>(k);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two hex digits, giving a 64-character token.
    for (uint8_t b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace nerix::net
