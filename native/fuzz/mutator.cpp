/*
 * Changes byte strings for a fuzzer by stacking random edits. mutate copies the input, draws one
 * to eight edit kinds and hands each to apply, which edits the copy in place. apply may take
 * chunks from other inputs or tokens from the mutator's dictionary. interestingInteger supplies
 * the values written into binary integer fields, and the decimal table supplies the texts written
 * over numbers. Every choice comes from the Rng passed in, so the same Rng state and inputs give
 * the same output.
 */
#include "mutator.h"

#include <algorithm>
#include <cstring>

namespace nerixfuzz {

namespace {

// Decimal texts that sit on the limits readers check: counts, 32-bit edges, odd floats.
const char* const kDecimals[] = {"0",          "-1",         "1",          "-0",        "255",
                                 "256",        "65536",      "65537",      "1000000",   "16777216",
                                 "16777217",   "2147483647", "2147483648", "-2147483649", "4294967295",
                                 "4294967296", "18446744073709551615", "18446744073709551616",
                                 "1e308",      "1e309",      "-1e-320",    "nan",       "inf",
                                 "0x10",       "1.5",        "  7",        "+3",        "99999999999999999999"};

// Any index from 0 to s.size() inclusive, so an insert can land after the last byte; an empty
// string always gives 0.
size_t position(const std::string& s, Rng& rng) { return size_t(rng.below(s.size() + 1)); }

}  // namespace

// The value is built in 64 bits and masked to the field at the end, so wraparound still fits: for
// a 1-byte field holding 0, case 8 gives 0 - 1 - k, masked to 0xff - k.
uint64_t interestingInteger(uint64_t old, unsigned bytes, uint64_t size, Rng& rng) {
    // Shifting by 64 is undefined, so an 8-byte field takes all ones directly; for 2 bytes the
    // mask is 0xffff, top 0x7fff and top + 1 0x8000.
    const uint64_t mask = bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
    const uint64_t top = mask >> 1;
    uint64_t v = 0;
    switch (rng.below(10)) {
        case 0: v = 0; break;
        case 1: v = mask; break;             // -1 / all ones
        case 2: v = top; break;              // largest signed
        case 3: v = top + 1; break;          // smallest signed
        // One set bit inside the field, as below(8 * bytes) stays under its bit count.
        case 4: v = 1ull << rng.below(8 * bytes); break;
        case 5: v = size; break;             // the input's own size
        case 6: v = size + 1 + rng.below(16); break;
        case 7: v = old + 1 + rng.below(8); break;
        case 8: v = old - 1 - rng.below(8); break;
        default: v = old * 2 + 1; break;
    }
    return v & mask;
}

void Mutator::apply(Kind kind, std::string& s, const std::vector<std::string>& others, Rng& rng) const {
    switch (kind) {
        case FlipBit:
            if (!s.empty()) s[rng.below(s.size())] ^= char(1u << rng.below(8));
            break;
        case SetByte: {
            static const char kBytes[] = {'\0', '\xff', '\x7f', '\x80', '\x01', '<', '>', '"', '&', ' ', '\n', '-'};
            if (!s.empty())
                s[rng.below(s.size())] = rng.chance(2) ? kBytes[rng.below(sizeof kBytes)] : char(rng.next());
            break;
        }
        case InsertBytes: {
            // Usually 1 to 16 bytes, one time in eight up to 256.
            const size_t n = 1 + size_t(rng.below(rng.chance(8) ? 256 : 16));
            std::string bytes(n, char(rng.next()));
            // The run starts as one repeated byte; half the time each byte is redrawn.
            if (rng.chance(2))
                for (char& c : bytes) c = char(rng.next());
            s.insert(position(s, rng), bytes);
            break;
        }
        case EraseBytes: {
            if (s.empty()) break;
            const size_t at = size_t(rng.below(s.size()));
            // The length is capped by the bytes left after at, so the erase stays inside s; one
            // time in eight the cap is 4096 instead of 16.
            const size_t n = 1 + size_t(rng.below(std::min<size_t>(s.size() - at, rng.chance(8) ? 4096 : 16)));
            s.erase(at, n);
            break;
        }
        case Splice:
        case Duplicate: {
            // A chunk of another input (or of this one) inserted or written over a part of this one.
            const std::string& from = kind == Splice && !others.empty() ? others[rng.below(others.size())] : s;
            // from may be s itself (Duplicate, or Splice with no others), which is why the chunk
            // is copied out before s changes.
            if (from.empty()) break;
            const size_t at = size_t(rng.below(from.size()));
            const size_t n = 1 + size_t(rng.below(std::min<size_t>(from.size() - at, 512)));
            const std::string chunk = from.substr(at, n);
            const size_t to = position(s, rng);
            // Otherwise the chunk overwrites up to its own length from to, and whatever runs past
            // the end is appended; at to == s.size() the whole chunk is appended.
            if (rng.chance(2))
                s.insert(to, chunk);
            else
                s.replace(to, std::min(chunk.size(), s.size() - to), chunk);
            break;
        }
        case IntegerField: {
            // A little-endian count, length or index of 1, 2, 4 or 8 bytes.
            const unsigned bytes = 1u << rng.below(4);
            if (s.size() < bytes) break;
            // The start keeps the field inside s: for 10 bytes and a 4-byte field, at is 0 to 6.
            const size_t at = size_t(rng.below(s.size() - bytes + 1));
            uint64_t old = 0;
            for (unsigned i = 0; i < bytes; ++i) old |= uint64_t(uint8_t(s[at + i])) << (8 * i);
            const uint64_t v = interestingInteger(old, bytes, s.size(), rng);
            for (unsigned i = 0; i < bytes; ++i) s[at + i] = char(v >> (8 * i));
            break;
        }
        case DecimalNumber: {
            // The same for numbers written as text: the digits after a random place.
            if (s.empty()) break;
            size_t at = s.find_first_of("0123456789", size_t(rng.below(s.size())));
            if (at == std::string::npos) at = s.find_first_of("0123456789");
            if (at == std::string::npos) break;
            // The s[end] test is needed because strchr also matches the terminating NUL, so a zero
            // byte would count as part of the number. Example: in w=-12.5; with the 1 found, end
            // stops at the semicolon and the minus is taken too, so -12.5 is replaced.
            size_t end = at;
            while (end < s.size() && s[end] && std::strchr("0123456789.eE+-", s[end])) ++end;
            if (at > 0 && s[at - 1] == '-') --at;
            s.replace(at, end - at, kDecimals[rng.below(sizeof kDecimals / sizeof *kDecimals)]);
            break;
        }
        case DictionaryToken: {
            if (dictionary_.empty()) {
                apply(InsertBytes, s, others, rng);
                break;
            }
            const std::string& token = dictionary_[rng.below(dictionary_.size())];
            const size_t to = position(s, rng);
            if (rng.chance(2))
                s.insert(to, token);
            else
                s.replace(to, std::min(token.size(), s.size() - to), token);
            break;
        }
        case Truncate:
            // The new size is below the old, so at least one byte goes; one byte leaves an empty
            // string.
            if (!s.empty()) s.resize(size_t(rng.below(s.size())));
            break;
        case KindCount:
            break;
    }
}

std::string Mutator::mutate(const std::string& input, const std::vector<std::string>& others, Rng& rng) const {
    std::string s = input;
    // Mostly one or two changes (inputs that get past the first checks), sometimes many.
    const unsigned count = 1u + unsigned(rng.below(1u << rng.below(4)));
    for (unsigned i = 0; i < count; ++i) {
        // A Truncate drawn before the last edit, or on half of last-edit draws, becomes
        // IntegerField, so a truncation only ever comes last.
        Kind kind = Kind(rng.below(KindCount));
        // A truncation ends a stack: cutting first and editing after mostly edits nothing useful.
        if (kind == Truncate && (i + 1 < count || rng.chance(2))) kind = IntegerField;
        apply(kind, s, others, rng);
    }
    return s;
}

}  // namespace nerixfuzz
