// The film: per-pixel sums of the sensor's channels, their squares, the depth of the first hit and
// the sample count, and the rendering of spans of pixels into it.
#pragma once

#include <cstdint>
#include <vector>

#include "integrator.h"

namespace nerix::render {

struct Accumulation {
    int width = 0, height = 0, channels = 3;
    std::vector<double> sum;       // width*height*channels
    std::vector<double> sumSq;     // width*height*channels
    std::vector<double> depth;     // sum of first-hit distances (0 for a miss)
    std::vector<uint64_t> count;   // samples per pixel, the dropped ones included
    uint64_t wrongSamples = 0;     // NaN or infinite samples: counted, adding nothing (black)
    void reset(int w, int h, int channelCount = 3);
    uint64_t totalSamples() const;
    // Adds another accumulation of the same size and channels.
    bool merge(const Accumulation& other);
};

// The random numbers of a render's pixels. Each pixel draws its samples' numbers one after the
// other from a PCG stream of its own, chosen by the render's seed, so that a pixel's n-th sample
// gets the same numbers whichever thread renders it and however the passes are grouped: a render
// of one seed comes out the same on any number of threads. A pixel's state is kept between its
// samples, which then cost nothing to seed.
struct PixelStreams {
    uint64_t key = 0;            // a mix of the render's seed, which chooses each pixel's stream
    std::vector<uint64_t> state; // each pixel's generator state
    PixelStreams() = default;
    PixelStreams(uint64_t seed, size_t pixels) { reset(seed, pixels); }
    void reset(uint64_t seed, size_t pixels);
};

// Renders `samples` samples into each pixel [x0, x1) of row y of `acc`, one pixel after the
// other, with the pixels' streams; returns the number of samples dropped as NaN or infinite (each
// still counts as a sample of its pixel, so that a render whose samples all fail still reaches its
// sample target).
uint64_t renderSpan(const RenderScene& scene, Accumulation& acc, int y, int x0, int x1, PixelStreams& streams,
                    int samples = 1);
// The same for rows [row0, row1).
uint64_t renderRows(const RenderScene& scene, Accumulation& acc, int row0, int row1, PixelStreams& streams);

}  // namespace nerix::render
