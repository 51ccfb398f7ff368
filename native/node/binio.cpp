// The input of the binary readers: a buffer, or a file through a window, with its checksum.
#include "binio.h"

#include <unistd.h>

#include <cerrno>

// xxHash from its header only: the checksum runs near memory speed.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace nerix::node {

namespace {
// Big enough that a read costs little next to copying its bytes, small enough to stay in cache.
constexpr size_t windowSize = size_t(128) << 10;
}  // namespace

struct BinInput::Sum {
    XXH3_state_t* state = XXH3_createState();
    Sum() {
        if (!state) throw std::bad_alloc();
        XXH3_64bits_reset(state);
    }
    ~Sum() { XXH3_freeState(state); }
};

BinInput::BinInput(const char* data, size_t size) : p_(data), end_(data + size) {}

BinInput::BinInput(int fd, uint64_t size)
    : p_(nullptr), end_(nullptr), fd_(fd), fileLeft_(size), window_(new char[windowSize]) {
    p_ = end_ = window_.get();
}

BinInput::~BinInput() = default;

void BinInput::startChecksum() {
    sum_ = std::make_unique<Sum>();
    hashedTo_ = p_;
}

uint64_t BinInput::checksum() {
    if (!sum_) return 0;
    settleChecksum();
    return XXH3_64bits_digest(sum_->state);
}

void BinInput::hash(const void* data, size_t n) {
    if (sum_ && n) XXH3_64bits_update(sum_->state, data, n);
}

void BinInput::hashUpTo(const char* p) {
    if (!sum_) return;
    hash(hashedTo_, static_cast<size_t>(p - hashedTo_));
    hashedTo_ = p;
}

bool BinInput::takeSlow(void* out, size_t n) {
    char* to = static_cast<char*>(out);
    // What the window holds first.
    const size_t inWindow = static_cast<size_t>(end_ - p_);
    if (inWindow) std::memcpy(to, p_, inWindow);
    p_ = end_;
    to += inWindow;
    n -= inWindow;
    if (fd_ < 0 || n > fileLeft_) {
        error_.clear();
        return false;
    }
    hashUpTo(p_);
    auto readFully = [&](char* into, size_t count) {
        size_t got = 0;
        while (got < count) {
            const ssize_t r = ::read(fd_, into + got, count - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error_ = r < 0 ? std::string("cannot read the file: ") + std::strerror(errno)
                               : std::string("the file ended early (it shrank while being read)");
                return false;
            }
            got += static_cast<size_t>(r);
        }
        fileLeft_ -= count;
        return true;
    };
    if (n >= windowSize / 2) {
        // Straight into the caller's memory, checksummed there while it is in cache.
        if (!readFully(to, n)) return false;
        hash(to, n);
        return true;
    }
    const size_t fill = static_cast<size_t>(std::min<uint64_t>(windowSize, fileLeft_));
    if (!readFully(window_.get(), fill)) return false;
    p_ = hashedTo_ = window_.get();
    end_ = p_ + fill;
    std::memcpy(to, p_, n);
    p_ += n;
    return true;
}

}  // namespace nerix::node
