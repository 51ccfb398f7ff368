// Little-endian binary writing and bounds-checked reading, shared by the binary node form, VZBIN
// scenes and the geometry records inside them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace nerix::node {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary formats are written in host order: little-endian");

class BinWriter {
public:
    std::string& buffer() { return buf_; }

    void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void f32(float v) { raw(&v, 4); }
    void f64(double v) { raw(&v, 8); }
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        buf_.append(s);
    }
    void raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
    // A count followed by the elements, stored raw.
    template <class T>
    void array(const T* data, size_t n) {
        static_assert(std::is_arithmetic_v<T>);
        u32(static_cast<uint32_t>(n));
        if (n) raw(data, n * sizeof(T));
    }
    template <class T>
    void array(const std::vector<T>& v) {
        array(v.data(), v.size());
    }

    // Length-prefixed record: begin() reserves the 8-byte length, end() fills it in.
    size_t begin() {
        size_t at = buf_.size();
        u64(0);
        return at;
    }
    void end(size_t at) {
        uint64_t len = buf_.size() - at - 8;
        std::memcpy(&buf_[at], &len, 8);
    }

private:
    std::string buf_;
};

// Every read checks the remaining length; after the first failure everything fails (ok() false)
// and the reader names what it was reading in error().
class BinReader {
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
        v.resize(n);
        if (n) std::memcpy(v.data(), p_, n * sizeof(T));
        skip(n * sizeof(T));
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
