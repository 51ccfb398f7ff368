// Numbers as text, independent of the process locale: shortest round-trip form when writing,
// strict whole-token parsing when reading. Shared by the XML forms (nodes, scenes, geometries).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace nerix::node {

template <class T>
void appendNumber(std::string& out, T v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class T>
std::string numberText(T v) {
    std::string s;
    appendNumber(s, v);
    return s;
}

// Numbers joined by single blanks. Formatted into a stack buffer and appended a block at a time:
// mesh arrays hold millions of numbers, and a per-number append costs as much as the formatting.
template <class T>
void appendNumbers(std::string& out, const T* data, size_t n) {
    constexpr size_t block = 16384, widest = 32;  // no number of these types is longer than 32
    char buf[block];
    char* p = buf;
    for (size_t i = 0; i < n; ++i) {
        if (p > buf + block - widest) {
            out.append(buf, p);
            p = buf;
        }
        if (i) *p++ = ' ';
        p = std::to_chars(p, buf + block, data[i]).ptr;
    }
    out.append(buf, p);
}

template <class T, class A>
std::string numbersText(const std::vector<T, A>& v) {
    std::string s;
    appendNumbers(s, v.data(), v.size());
    return s;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One number filling the whole token; no leading '+', no blanks inside.
template <class T>
bool parseNumber(std::string_view token, T& out) {
    if (token.empty()) return false;
    const char* b = token.data();
    const char* e = b + token.size();
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars rejects "inf"/"nan" spellings other than its own; accept those it writes.
        r = std::from_chars(b, e, out, std::chars_format::general);
    } else {
        r = std::from_chars(b, e, out);
    }
    return r.ec == std::errc() && r.ptr == e;
}

// Blank-separated numbers; false on any token that is not a number of type T.
template <class T, class A>
bool parseNumbers(std::string_view text, std::vector<T, A>& out, size_t maxCount = SIZE_MAX) {
    out.clear();
    size_t i = 0, n = text.size();
    while (true) {
        while (i < n && isBlank(text[i])) ++i;
        if (i >= n) return true;
        size_t j = i;
        while (j < n && !isBlank(text[j])) ++j;
        if (out.size() >= maxCount) return false;
        T v;
        if (!parseNumber(text.substr(i, j - i), v)) return false;
        out.push_back(v);
        i = j;
    }
}

// The UTF-8 sequence at the start of `s` (`left` bytes available): its length and code point, or
// 0 when it is not well-formed in the strict sense (no overlong forms, no surrogates, nothing
// beyond U+10FFFF: what strict decoders such as Python's accept).
inline size_t utf8Sequence(const unsigned char* s, size_t left, uint32_t& cp) {
    if (!left) return 0;
    const unsigned c = s[0];
    if (c < 0x80) return cp = c, 1;
    size_t len;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (len > left) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Whether the bytes are well-formed UTF-8 (as above). Runs of ASCII are skipped eight bytes at a
// time: scene files are large and almost all ASCII.
inline bool validUtf8(const char* data, size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (!(word & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        uint32_t cp;
        const size_t len = utf8Sequence(s + i, n - i, cp);
        if (!len) return false;
        i += len;
    }
    return true;
}

// Bytes as base64 (standard alphabet, padded) and back; decoding refuses anything malformed.
std::string base64Encode(const char* data, size_t n);
bool base64Decode(std::string_view text, std::vector<char>& out);

}  // namespace nerix::node
