// Little-endian binary writing and bounds-checked reading, shared by the binary node form, VZBIN
// scenes and the geometry records inside them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace nerix::node {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary formats are written in host order: little-endian");

// Writes into one malloc'ed buffer (grown with realloc, which moves large blocks without
// copying), so the result can be handed to the caller as it is (freed with freeCharArray).
class BinWriter {
public:
    BinWriter() = default;
    BinWriter(const BinWriter&) = delete;
    BinWriter& operator=(const BinWriter&) = delete;
    ~BinWriter() { std::free(buf_); }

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
        raw(data, n * sizeof(T));
    }
    template <class T>
    void array(const std::vector<T>& v) {
        array(v.data(), v.size());
    }

    // Length-prefixed record: begin() reserves the 8-byte length, end() fills it in.
    size_t begin() {
        size_t at = size_;
        u64(0);
        return at;
    }
    void end(size_t at) {
        uint64_t len = size_ - at - 8;
        std::memcpy(buf_ + at, &len, 8);
    }

private:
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
};

// Every read checks the remaining length; after the first failure everything fails (ok() false)
// and the reader names what it was reading in error().
class BinReader {
    // Reads elements of T from possibly unaligned input, for vector::assign.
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

public:
    BinReader(const char* data, size_t size) : p_(data), left_(size) {}

    bool ok() const { return ok_; }
    bool atEnd() const { return left_ == 0; }
    size_t left() const { return left_; }
    const char* position() const { return p_; }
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
        s.assign(p_, n);
        skip(n);
        return true;
    }
    // A count that promises at least `minBytesEach` further bytes per element: refused at once when
    // the input cannot hold that many, so no count makes the reader allocate beyond the input.
    bool count(uint32_t& n, size_t minBytesEach, const char* what) {
        if (!u32(n, what)) return false;
        if (minBytesEach && n > left_ / minBytesEach)
            return fail(std::string("count of ") + what + " (" + std::to_string(n) + ") exceeds the input");
        return true;
    }
    template <class T>
    bool array(std::vector<T>& v, const char* what) {
        static_assert(std::is_arithmetic_v<T>);
        uint32_t n = 0;
        if (!count(n, sizeof(T), what)) return false;
        // Filled straight from the input (no zero-filling first); elements may be unaligned there.
        v.assign(Unaligned<T>{p_}, Unaligned<T>{p_ + size_t(n) * sizeof(T)});
        skip(size_t(n) * sizeof(T));
        return true;
    }
    // A sub-reader over a length-prefixed record; the record is skipped in this reader.
    bool record(BinReader& sub, const char* what) {
        uint64_t n = 0;
        if (!u64(n, what)) return false;
        if (n > left_) return fail(std::string("truncated ") + what + " (length " + std::to_string(n) + ")");
        sub = BinReader(p_, static_cast<size_t>(n));
        skip(static_cast<size_t>(n));
        return true;
    }
    bool bytes(void* out, size_t n, const char* what) { return get(out, n, what); }

private:
    bool get(void* out, size_t n, const char* what) {
        if (!ok_) return false;
        if (n > left_) return fail(std::string("truncated ") + what);
        std::memcpy(out, p_, n);
        skip(n);
        return true;
    }
    void skip(size_t n) {
        p_ += n;
        left_ -= n;
    }

    const char* p_;
    size_t left_;
    bool ok_ = true;
    std::string error_;
};

}  // namespace nerix::node
