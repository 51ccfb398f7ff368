// Numbers as text, independent of the process locale: shortest round-trip form when writing,
// strict whole-token parsing when reading. Shared by the XML forms (nodes, scenes, geometries).
#pragma once

#include <charconv>
#include <cstdint>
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

template <class T>
std::string numbersText(const std::vector<T>& v) {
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
template <class T>
bool parseNumbers(std::string_view text, std::vector<T>& out, size_t maxCount = SIZE_MAX) {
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

// Bytes as base64 (standard alphabet, padded) and back; decoding refuses anything malformed.
std::string base64Encode(const char* data, size_t n);
bool base64Decode(std::string_view text, std::vector<char>& out);

}  // namespace nerix::node
