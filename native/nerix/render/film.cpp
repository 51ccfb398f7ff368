#include "film.h"

#include <algorithm>

namespace nerix::render {

void Accumulation::reset(int w, int h, int channelCount) {
    width = w;
    height = h;
    channels = std::max(1, channelCount);
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    sum.assign(n * static_cast<size_t>(channels), 0.0);
    sumSq.assign(n * static_cast<size_t>(channels), 0.0);
    depth.assign(n, 0.0);
    count.assign(n, 0);
    wrongSamples = 0;
}

uint64_t Accumulation::totalSamples() const {
    uint64_t total = 0;
    for (uint64_t c : count) total += c;
    return total;
}

bool Accumulation::merge(const Accumulation& other) {
    if (other.width != width || other.height != height || other.channels != channels ||
        other.sum.size() != sum.size() || other.count.size() != count.size())
        return false;
    for (size_t i = 0; i < sum.size(); ++i) {
        sum[i] += other.sum[i];
        sumSq[i] += other.sumSq[i];
    }
    for (size_t i = 0; i < count.size(); ++i) {
        count[i] += other.count[i];
        depth[i] += other.depth[i];
    }
    wrongSamples += other.wrongSamples;
    return true;
}

namespace {
// The finaliser of SplitMix64: each input bit flips about half the output's.
inline uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;  // 2^64 / golden ratio, odd
// Pixel p's stream: its increment (made odd by the generator), distinct for every pixel and
// cheap, as it is made again for every run of the pixel's samples; the states it starts from are
// mixed well (reset()).
inline uint64_t pixelStream(uint64_t key, size_t p) { return key ^ (static_cast<uint64_t>(p) * kGolden); }
}  // namespace

void PixelStreams::reset(uint64_t seed, size_t pixels) {
    key = mix64(seed + kGolden);
    state.resize(pixels);
    for (size_t p = 0; p < pixels; ++p) state[p] = mix64(mix64(pixelStream(key, p)) + kGolden);
}

uint64_t renderRows(const RenderScene& scene, Accumulation& acc, int row0, int row1, PixelStreams& streams) {
    uint64_t wrong = 0;
    for (int y = row0; y < row1; ++y) wrong += renderSpan(scene, acc, y, 0, acc.width, streams);
    return wrong;
}

// The loop over a span's samples is where a render spends its time. It is compiled twice, for any
// x86-64 and for x86-64-v3 (AVX2 and FMA: three-operand instructions, fused multiply-adds), the one
// the processor can run chosen when the library loads; and everything a path calls is inlined into
// it, across the renderer's files (the engine is built with link-time optimisation), so that a
// path's values stay in registers from one part of the path to the next. The sanitized build keeps
// one plain copy.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 && !defined(NERIX_SANITIZE)
#define NERIX_PATH_LOOP __attribute__((target_clones("arch=x86-64-v3", "default"), flatten))
#else
#define NERIX_PATH_LOOP
#endif

NERIX_PATH_LOOP uint64_t renderSpan(const RenderScene& scene, Accumulation& acc, int y, int x0, int x1,
                                    PixelStreams& streams, int samples) {
    const int channels = acc.channels;
    if (channels != scene.sensor.channelCount()) return static_cast<uint64_t>(x1 - x0);
    uint64_t wrong = 0;
    for (int x = x0; x < x1; ++x) {
        const size_t i = static_cast<size_t>(y) * acc.width + x;
        double* sum = acc.sum.data() + i * static_cast<size_t>(channels);
        double* sq = acc.sumSq.data() + i * static_cast<size_t>(channels);
        if (x + 1 < x1) {
            // The next pixel's sums, fetched while this one's paths are traced: a pass over a
            // large image finds them in no cache.
            __builtin_prefetch(sum + channels, 1);
            __builtin_prefetch(sq + channels, 1);
            __builtin_prefetch(sum + 2 * channels - 1, 1);
            __builtin_prefetch(sq + 2 * channels - 1, 1);
            __builtin_prefetch(&acc.depth[i + 1], 1);
            __builtin_prefetch(&acc.count[i + 1], 1);
            __builtin_prefetch(&streams.state[i + 1], 1);
        }
        Rng rng(streams.state[i], pixelStream(streams.key, i));
        for (int k = 0; k < samples; ++k) {
            PathSample s;
            if (!samplePixel(scene, x, y, rng, s)) {
                ++wrong;
                continue;
            }
            scene.sensor.accumulate(s.wavelengths, s.radiance, sum, sq);
            acc.depth[i] += s.depth;
        }
        streams.state[i] = rng.state();
        acc.count[i] += static_cast<uint64_t>(std::max(samples, 0));  // the dropped ones too
    }
    return wrong;
}

}  // namespace nerix::render
