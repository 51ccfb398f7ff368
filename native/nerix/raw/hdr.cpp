// Radiance HDR (RGBE) of the linear colour.
#include <algorithm>
#include <cmath>

#include "../internal_nerix.h"
#include "formats.h"

namespace nerix::raw {
namespace {

// The largest channel sets the shared exponent: frexp gives v = f·2^e with f in [0.5, 1), so m =
// 2^(8−e) and that channel lands in [128, 256). For v = 3, f = 0.75 and e = 2, so m = 64, the
// channel byte is 192 and the exponent byte is 130. Negative channels become 0, and a pixel whose
// maximum is tiny, zero, NaN or infinite is all zero.
void rgbe(float r, float g, float b, unsigned char out[4]) {
    float v = std::max({r, g, b});
    if (!(v > 1e-32f) || !std::isfinite(v)) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    int e;
    float m = std::frexp(v, &e) * 256.0f / v;
    out[0] = (unsigned char)(std::max(0.0f, r) * m);
    out[1] = (unsigned char)(std::max(0.0f, g) * m);
    out[2] = (unsigned char)(std::max(0.0f, b) * m);
    out[3] = (unsigned char)(e + 128);
}

}  // namespace

std::string encodeHdr(const std::vector<float>& rgb, int W, int H) {
    std::string o = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=" NERIX_VERSION_TEXT "\n\n";
    // "-Y H +X W" states rows top to bottom and columns left to right, which matches the buffer's
    // row-major index y·W + x.
    o += "-Y " + std::to_string(H) + " +X " + std::to_string(W) + "\n";
    std::vector<unsigned char> line(size_t(W) * 4);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float* px = &rgb[(size_t(y) * size_t(W) + size_t(x)) * 3];
            rgbe(px[0], px[1], px[2], &line[size_t(x) * 4]);
        }
        if (W < 8 || W > 0x7fff) {  // run-length scanlines only exist for these widths
            o.append(reinterpret_cast<char*>(line.data()), line.size());
            continue;
        }
        // Run-length scanline made of literal runs only: unambiguous for every reader.
        o += char(2);
        o += char(2);
        // The width goes high byte first, and the check above keeps it within 15 bits.
        o += char(W >> 8);
        o += char(W & 0xff);
        // Each of the four components is written as its own plane in literal runs of at most 128
        // bytes, each run preceded by its count. For W = 300 that is runs of 128, 128 and 44 per
        // component.
        for (int c = 0; c < 4; ++c)
            for (int x = 0; x < W;) {
                int n = std::min(128, W - x);
                o += char(n);
                for (int i = 0; i < n; ++i) o += char(line[size_t(x + i) * 4 + size_t(c)]);
                x += n;
            }
    }
    return o;
}

}  // namespace nerix::raw
