// A seeded mutator of byte strings: the same seed gives the same inputs on every machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerixfuzz {

// splitmix64: small, fast and the same everywhere (the standard distributions are not).
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); 0 when n is 0.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    bool chance(unsigned oneIn) { return below(oneIn) == 0; }

private:
    uint64_t state_;
};

class Mutator {
public:
    // `dictionary`: tokens of the format worth inserting (element names, keywords).
    explicit Mutator(std::vector<std::string> dictionary = {}) : dictionary_(std::move(dictionary)) {}

    // Applies one to eight stacked mutations; `others` are inputs to splice from.
    std::string mutate(const std::string& input, const std::vector<std::string>& others, Rng& rng) const;

private:
    enum Kind {
        FlipBit,
        SetByte,
        InsertBytes,
        EraseBytes,
        Splice,
        Duplicate,
        IntegerField,
        DecimalNumber,
        DictionaryToken,
        Truncate,
        KindCount
    };
    void apply(Kind kind, std::string& s, const std::vector<std::string>& others, Rng& rng) const;

    std::vector<std::string> dictionary_;
};

// An "interesting" integer for a field of `bytes` bytes that held `old`, in an input of `size`
// bytes: the extremes, powers of two, sizes and small steps away from the old value.
uint64_t interestingInteger(uint64_t old, unsigned bytes, uint64_t size, Rng& rng);

}  // namespace nerixfuzz
