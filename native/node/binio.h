// Little-endian binary writing and bounds-checked reading, shared by the binary node form, VZBIN
// scenes and the geometry records inside them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace nerix::node {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary formats are written in host order: little-endian");

// An allocator whose vectors leave new elements uninitialised when they grow: for big arrays that
// are filled right after (from the caller's memory or a file), which saves a pass over them.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using RawArray = std::vector<T, UninitializedAllocator<T>>;

// Where a streaming writer sends its bytes, in order. put() may throw to stop the writing.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void put(const char* data, size_t n) = 0;
};

// Writes into one malloc'ed buffer (grown with realloc, which moves large blocks without
// copying), so the result can be handed to the caller as it is (freed with freeCharArray).
// Given a sink, it streams instead: what it holds goes to the sink at each flush(), and large
// arrays are not copied at all but handed to the sink where they lie (they must stay unchanged
// until the writer has flushed them).
class BinWriter {
public:
    BinWriter() = default;
    explicit BinWriter(ByteSink& sink) : sink_(&sink) {}
    BinWriter(const BinWriter&) = delete;
    BinWriter& operator=(const BinWriter&) = delete;
    ~BinWriter() { std::free(buf_); }

    // The buffer of a writer without a sink.
    const char* data() const { return buf_; }
    size_t size() const { return size_; }
    std::string str() const { return std::string(buf_ ? buf_ : "", size_); }
    // The buffer, NUL-terminated after its last byte; the writer is empty afterwards.
    char* release() {
        ensure(0);
        buf_[size_] = '\0';
        char* out = buf_;
        buf_ = nullptr;
        size_ = cap_ = 0;
        return out;
    }
    void trimTrailing(char c) {
        while (size_ && buf_[size_ - 1] == c) --size_;
    }
    void reserve(size_t n) {
        if (n + 1 > cap_) grow(n + 1);
    }

    void u8(uint8_t v) { raw(&v, 1); }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void f32(float v) { raw(&v, 4); }
    void f64(double v) { raw(&v, 8); }
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    void raw(const void* p, size_t n) {
        if (!n) return;
        ensure(n);
        std::memcpy(buf_ + size_, p, n);
        size_ += n;
    }
    // A count followed by the elements, stored raw.
    template <class T>
    void array(const T* data, size_t n) {
        static_assert(std::is_arithmetic_v<T>);
        u32(static_cast<uint32_t>(n));
        const size_t bytes = n * sizeof(T);
        if (sink_ && bytes >= externalMin) {
            external_.push_back({size_, reinterpret_cast<const char*>(data), bytes});
            externalBytes_ += bytes;
        } else {
            raw(data, bytes);
        }
    }
    template <class T, class A>
    void array(const std::vector<T, A>& v) {
        array(v.data(), v.size());
    }

    // Length-prefixed record: begin() reserves the 8-byte length, end() fills it in. Records nest.
    size_t begin() {
        size_t at = size_;
        marks_.push_back(size_ + externalBytes_);
        u64(0);
        return at;
    }
    void end(size_t at) {
        uint64_t len = size_ + externalBytes_ - marks_.back() - 8;
        marks_.pop_back();
        std::memcpy(buf_ + at, &len, 8);
    }

    // With a sink and no record open: sends what the writer holds once it is worth a call (or
    // always, with `all`).
    void flush(bool all = false) {
        if (!sink_ || !marks_.empty()) return;
        if (!all && size_ < flushMin && external_.empty()) return;
        size_t from = 0;
        for (const External& e : external_) {
            if (e.at > from) sink_->put(buf_ + from, e.at - from);
            sink_->put(e.data, e.size);
            from = e.at;
        }
        if (size_ > from) sink_->put(buf_ + from, size_ - from);
        external_.clear();
        externalBytes_ = 0;
        size_ = 0;
    }

private:
    static constexpr size_t externalMin = size_t(64) << 10;  // arrays handed over where they lie
    static constexpr size_t flushMin = size_t(256) << 10;    // bytes worth a call of the sink

    struct External {
        size_t at;  // position in buf_ before which it goes
        const char* data;
        size_t size;
    };

    void ensure(size_t n) {
        if (size_ + n + 1 > cap_) grow(size_ + n + 1);  // + 1: room for release()'s NUL
    }
    void grow(size_t need) {
        size_t c = cap_ < 4096 ? 4096 : cap_;
        while (c < need) c = c > (SIZE_MAX / 2) ? need : c * 2;
        char* p = static_cast<char*>(std::realloc(buf_, c));
        if (!p) throw std::bad_alloc();
        buf_ = p;
        cap_ = c;
    }

    char* buf_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    ByteSink* sink_ = nullptr;
    std::vector<External> external_;
    size_t externalBytes_ = 0;
    std::vector<size_t> marks_;  // where the open records begin, counted in bytes written
};

// Reads elements of T from possibly unaligned input, for vector::assign and insert (which then
// fill the vector straight from the input, without zero-filling it first).
template <class T>
struct Unaligned {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;
    const char* p;
    T operator*() const {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
    Unaligned& operator++() {
        p += sizeof(T);
        return *this;
    }
    Unaligned operator++(int) {
        Unaligned old = *this;
        p += sizeof(T);
        return old;
    }
    Unaligned& operator--() {
        p -= sizeof(T);
        return *this;
    }
    Unaligned& operator+=(difference_type n) {
        p += n * static_cast<difference_type>(sizeof(T));
        return *this;
    }
    difference_type operator-(const Unaligned& o) const { return (p - o.p) / static_cast<difference_type>(sizeof(T)); }
    bool operator==(const Unaligned& o) const { return p == o.p; }
    bool operator!=(const Unaligned& o) const { return p != o.p; }
};

// The bytes that a BinReader and the readers of its records take, in input order: a buffer in
// memory, or a file read through a window (large reads go from the file straight into the
// caller's memory). On request it keeps a checksum (XXH3-64) of the bytes taken, updated over
// large runs at a time.
class BinInput {
public:
    BinInput(const char* data, size_t size);
    // The next `size` bytes of an open file (the caller keeps the descriptor open meanwhile).
    BinInput(int fd, uint64_t size);
    ~BinInput();
    BinInput(const BinInput&) = delete;
    BinInput& operator=(const BinInput&) = delete;

    // Copies `n` bytes into `out`; false when the input ends first or cannot be read (error()).
    bool take(void* out, size_t n) {
        if (n <= static_cast<size_t>(end_ - p_)) {
            if (n) std::memcpy(out, p_, n);
            p_ += n;
            return true;
        }
        return takeSlow(out, n);
    }
    // The next `n` bytes where they lie, when they are in memory at once (always for a buffer);
    // null otherwise. advance() then takes them.
    const char* contiguous(size_t n) const { return n <= static_cast<size_t>(end_ - p_) ? p_ : nullptr; }
    void advance(size_t n) { p_ += n; }
    uint64_t left() const { return static_cast<uint64_t>(end_ - p_) + fileLeft_; }
    bool fromFile() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    // Starts the checksum at the current position; checksum() is that of every byte taken since.
    void startChecksum();
    uint64_t checksum();
    // Brings the checksum up to the current position (while recent bytes are in cache).
    void settleChecksum() {
        if (sum_ && hashedTo_ != p_) hashUpTo(p_);
    }

private:
    bool takeSlow(void* out, size_t n);
    void hashUpTo(const char* p);
    void hash(const void* data, size_t n);

    const char* p_;
    const char* end_;
    int fd_ = -1;
    uint64_t fileLeft_ = 0;  // bytes of the file not read into the window yet
    std::unique_ptr<char[]> window_;
    struct Sum;
    std::unique_ptr<Sum> sum_;
    const char* hashedTo_ = nullptr;  // bytes of the window before it are in the checksum
    std::string error_;
};

// Every read checks the remaining length; after the first failure everything fails (ok() false)
// and the reader names what it was reading in error().
class BinReader {
public:
    // A buffer in memory.
    BinReader(const char* data, size_t size) : own_(std::make_unique<BinInput>(data, size)), in_(own_.get()), left_(size) {}
    // The next `size` bytes of `in`.
    BinReader(BinInput& in, uint64_t size) : in_(&in), left_(size) {}
    BinReader(BinReader&&) = default;
    BinReader& operator=(BinReader&&) = default;

    bool ok() const { return ok_; }
    bool atEnd() const { return left_ == 0; }
    uint64_t left() const { return left_; }
    const std::string& error() const { return error_; }
    bool fail(const std::string& what) {
        if (ok_) error_ = what;
        ok_ = false;
        left_ = 0;
        return false;
    }

    bool u8(uint8_t& v, const char* what) { return get(&v, 1, what); }
    bool u32(uint32_t& v, const char* what) { return get(&v, 4, what); }
    bool i32(int32_t& v, const char* what) { return get(&v, 4, what); }
    bool u64(uint64_t& v, const char* what) { return get(&v, 8, what); }
    bool f32(float& v, const char* what) { return get(&v, 4, what); }
    bool f64(double& v, const char* what) { return get(&v, 8, what); }
    bool str(std::string& s, const char* what) {
        uint32_t n = 0;
        if (!u32(n, what)) return false;
        if (n > left_) return fail(std::string("truncated ") + what + " (length " + std::to_string(n) + ")");
        if (const char* p = in_->contiguous(n)) {
            s.assign(p, n);
            in_->advance(n);
            left_ -= n;
            return true;
        }
        s.resize(n);
        return get(&s[0], n, what);
    }
    // A count that promises at least `minBytesEach` further bytes per element: refused at once when
    // the input cannot hold that many, so no count makes the reader allocate beyond the input.
    bool count(uint32_t& n, size_t minBytesEach, const char* what) {
        if (!u32(n, what)) return false;
        if (minBytesEach && n > left_ / minBytesEach)
            return fail(std::string("count of ") + what + " (" + std::to_string(n) + ") exceeds the input");
        return true;
    }
    template <class T, class A>
    bool array(std::vector<T, A>& v, const char* what) {
        static_assert(std::is_arithmetic_v<T>);
        uint32_t n = 0;
        if (!count(n, sizeof(T), what)) return false;
        const size_t bytes = size_t(n) * sizeof(T);
        if (const char* p = in_->contiguous(bytes)) {
            // Filled straight from the input (no zero-filling first); elements may be unaligned there.
            v.assign(Unaligned<T>{p}, Unaligned<T>{p + bytes});
            in_->advance(bytes);
            left_ -= bytes;
            return true;
        }
        v.resize(n);
        return get(v.data(), bytes, what);
    }
    // An array read into `out` a block at a time, each block given to `firstBad` (which returns the
    // index of its first bad element, or the block's size) while it is in cache: one pass over the
    // input. False when the input fails, or with `bad` set to the index of the first bad element.
    template <class T, class FirstBad>
    bool checkedArray(RawArray<T>& out, const char* what, FirstBad&& firstBad, size_t& bad) {
        static_assert(std::is_arithmetic_v<T>);
        constexpr size_t block = (size_t(64) << 10) / sizeof(T);
        bad = SIZE_MAX;
        uint32_t n = 0;
        if (!count(n, sizeof(T), what)) return false;
        out.clear();
        out.reserve(n);
        for (size_t at = 0; at < n; at += block) {
            const size_t k = std::min(block, n - at);
            out.resize(at + k);  // left uninitialised: filled just below
            if (!get(out.data() + at, k * sizeof(T), what)) return false;
            in_->settleChecksum();
            const size_t b = firstBad(out.data() + at, k);
            if (b < k) {
                bad = at + b;
                return false;
            }
        }
        return true;
    }
    // A reader over the next length-prefixed record, which it takes from the same input: this reader
    // goes on after the record once the record's reader has read all of it.
    bool record(BinReader& sub, const char* what) {
        uint64_t n = 0;
        if (!u64(n, what)) return false;
        if (n > left_) return fail(std::string("truncated ") + what + " (length " + std::to_string(n) + ")");
        sub = BinReader(*in_, n);
        left_ -= n;
        return true;
    }
    bool bytes(void* out, size_t n, const char* what) { return get(out, n, what); }
    BinInput& input() { return *in_; }

private:
    bool get(void* out, size_t n, const char* what) {
        if (!ok_) return false;
        if (n > left_) return fail(std::string("truncated ") + what);
        if (!in_->take(out, n)) return fail(in_->error().empty() ? std::string("truncated ") + what : in_->error());
        left_ -= n;
        return true;
    }

    std::unique_ptr<BinInput> own_;
    BinInput* in_;
    uint64_t left_;
    bool ok_ = true;
    std::string error_;
};

}  // namespace nerix::node
