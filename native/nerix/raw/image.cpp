// What the library derives from a result for display: colour, automatic exposure, the 8-bit
// BGRA image, its ICC profile, the output filters and the glare rating.
//
// Colour. The display colour is linear sRGB (D65), a weighted sum of the channels:
//   - channels named X, Y, Z: CIE XYZ, turned into sRGB by the standard matrix;
//   - else channels named R, G, B: already linear sRGB;
//   - else spectral channels: each the radiance integrated over a box of wavelengths around its
//     own (the boxes meet halfway between neighbouring channels), weighted by the mean of the
//     CIE 1931 colour-matching functions over its box, times 683 lm/W, then as XYZ;
//   - else the first luminous channel, or failing that the first channel, as grey.
// Luminance is the Y of the same weights.
//
// Exposure. The auto-range value is a white point: each pixel looked at (all, or an even grid of
// about 65536 in a larger result) counts with the median luminance of its 3x3 neighbourhood; of
// those that are positive, the geometric mean of the ones ranked between the 95th and the 99.5th
// percentile; 0 when none is. The 8-bit image is the colour times the instrument's `exposure`
// (1 when it has none) divided by the auto-range value, so that at exposure 1 the white point
// shows as white.
//
// Output filters (nerixRawFilter). Until they are applied the image is the exposed colour,
// clipped. Once applied: a denoise, then a tone map, both on the exposed linear colour.
//   - denoise: each pixel becomes the average of its neighbourhood, weighted by the
//     neighbours' sample counts; a 3x3 box in fast (draft) mode, a 5x5 binomial (1 4 6 4 1)
//     kernel otherwise;
//   - tone map: the extended Reinhard curve c (1 + c / 4) / (1 + c), which maps 2 to white.
// Both encode with the sRGB transfer curve and round to 8 bits; alpha is 255.
//
// Glare (UGR over a rectangle, simplified). L is the luminance of each pixel, in the scene
// radiance quantity when the result provides it, else in its own unit. In the rectangle
// (corners clamped to the image, inclusive): glare sources are the pixels brighter than 4x the
// rectangle's mean luminance, Lb is the mean luminance of the other pixels, w the solid angle of
// one pixel, and the Guth position index is taken as 1:
//   UGR = 8 log10( 0.25 / Lb * sum over sources of L^2 w )
// 0 when there is no glare source or no background light.
#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "model.h"
#include "../spectral.h"

namespace nerix::raw {
namespace {

// The box of wavelengths (nm) a spectral channel stands for: halfway to its neighbours on either
// side (as far on the open side as on the other), nothing for a lone channel.
void spectralBox(const Record& rec, size_t ch, double& lo, double& hi) {
    const double centre = rec.channels[ch].wavelength * 1e9;
    double below = 0, above = 0;
    for (const Channel& c : rec.channels) {
        if (c.response != Response::Spectral || c.wavelength <= 0) continue;
        const double w = c.wavelength * 1e9;
        if (w < centre && (below == 0 || w > below)) below = w;
        if (w > centre && (above == 0 || w < above)) above = w;
    }
    const double down = below > 0 ? (centre - below) / 2 : (above > 0 ? (above - centre) / 2 : 0);
    const double up = above > 0 ? (above - centre) / 2 : down;
    lo = centre - down;
    hi = centre + up;
}

const double kXyzToRgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                {-0.9692660, 1.8760108, 0.0415560},
                                {0.0556434, -0.2040259, 1.0572252}};

int findChannel(const Record& rec, const char* name) {
    for (size_t i = 0; i < rec.channels.size(); ++i)
        if (rec.channels[i].name == name) return int(i);
    return -1;
}

uint8_t encodeSrgb(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 1) return 255;
    double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return uint8_t(std::lround(e * 255.0));
}

// 256-entry table of the sRGB curve would lose precision at the dark end; a 4096-entry one on
// the linear value is plenty for 8 bits.
struct SrgbTable {
    uint8_t t[4097];
    SrgbTable() {
        for (int i = 0; i <= 4096; ++i) t[i] = encodeSrgb(i / 4096.0);
    }
    uint8_t operator()(float v) const {
        if (!(v > 0)) return 0;
        if (v >= 1) return 255;
        return t[int(v * 4096.0f + 0.5f)];
    }
};
const SrgbTable& srgb() {
    static const SrgbTable table;
    return table;
}

}  // namespace

void parallelFor(size_t n, size_t minChunk, const std::function<void(size_t, size_t)>& fn) {
    size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    threads = std::min(threads, std::max<size_t>(1, n / std::max<size_t>(minChunk, 1)));
    if (threads <= 1) {
        fn(0, n);
        return;
    }
    std::vector<std::thread> pool;
    size_t step = (n + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
        size_t b = t * step, e = std::min(n, b + step);
        if (b < e) pool.emplace_back(fn, b, e);
    }
    fn(0, std::min(n, step));
    for (auto& th : pool) th.join();
}

ColourWeights colourWeights(const Record& rec) {
    ColourWeights w;
    size_t c = rec.channels.size();
    if (c == 0) return w;
    w.r.assign(c, 0.0);
    w.g.assign(c, 0.0);
    w.b.assign(c, 0.0);
    w.y.assign(c, 0.0);
    std::vector<double>* rgb[3] = {&w.r, &w.g, &w.b};
    auto fromXyz = [&](size_t ch, double x, double y, double z) {
        for (int i = 0; i < 3; ++i) (*rgb[i])[ch] += kXyzToRgb[i][0] * x + kXyzToRgb[i][1] * y + kXyzToRgb[i][2] * z;
        w.y[ch] += y;
    };
    int X = findChannel(rec, "X"), Y = findChannel(rec, "Y"), Z = findChannel(rec, "Z");
    int R = findChannel(rec, "R"), G = findChannel(rec, "G"), B = findChannel(rec, "B");
    if (X >= 0 && Y >= 0 && Z >= 0) {
        fromXyz(size_t(X), 1, 0, 0);
        fromXyz(size_t(Y), 0, 1, 0);
        fromXyz(size_t(Z), 0, 0, 1);
    } else if (R >= 0 && G >= 0 && B >= 0) {
        w.r[size_t(R)] = 1;
        w.g[size_t(G)] = 1;
        w.b[size_t(B)] = 1;
        w.y[size_t(R)] = 0.2126;
        w.y[size_t(G)] = 0.7152;
        w.y[size_t(B)] = 0.0722;
    } else {
        bool spectral = false;
        for (size_t ch = 0; ch < c; ++ch) {
            if (rec.channels[ch].response != Response::Spectral || rec.channels[ch].wavelength <= 0) continue;
            double lo, hi, xyz[3];
            spectralBox(rec, ch, lo, hi);
            spectral::cmfMean(spectral::Observer::Cie1931, lo, hi, xyz);
            const double k = spectral::kMaxLuminousEfficacy;
            fromXyz(ch, k * xyz[0], k * xyz[1], k * xyz[2]);
            spectral = true;
        }
        if (!spectral) {
            size_t grey = 0;
            for (size_t ch = 0; ch < c; ++ch)
                if (rec.channels[ch].response == Response::Luminous) {
                    grey = ch;
                    break;
                }
            w.r[grey] = w.g[grey] = w.b[grey] = w.y[grey] = 1;
        }
    }
    w.valid = true;
    return w;
}

double luminance(const Record& rec, const ColourWeights& w, size_t pixel) {
    double y = 0;
    size_t c = rec.channels.size();
    for (size_t ch = 0; ch < c; ++ch)
        if (w.y[ch] != 0) y += w.y[ch] * rec.value(pixel, ch);
    return y;
}

// The white point of the automatic exposure, in two steps that each stand against a kind of
// outlier a path tracer makes:
//   - each pixel looked at counts with the median luminance of its 3x3 neighbourhood (edges
//     repeated): a firefly, a pixel that one unlucky sample made bright, is alone among its
//     neighbours and never survives a median, however bright it is;
//   - of these, the geometric mean over the band of ranks from the 95th to the 99.5th percentile.
//     The top half percent is left out, so that clusters too large for the median (specks of
//     highlight, a small lamp) cannot set it; and a band holds still where a single rank does
//     not: high percentiles fall where the histogram is thin (a lamp's edge, a bright wall's
//     noise), where one pixel more or less above moves a percentile across the gap but the
//     band's mean by one part in the band's width. Logarithms, as brightness is seen in ratios.
// An image of one luminance has that luminance as its white point. Large results are looked at
// on an even grid of at most about 65536 pixels.
double autoRangeValue(nerix_raw_t& obj) {
    if (obj.autoRangeValid) return obj.autoRange;
    const Record& rec = obj.read();
    ColourWeights w = colourWeights(rec);
    double result = 0;
    if (w.valid && rec.pixelCount() > 0) {
        const size_t W = size_t(rec.width), H = size_t(rec.height);
        const size_t step = std::max<size_t>(1, size_t(std::ceil(std::sqrt(double(W * H) / 65536.0))));
        // Unlit (0) where there is no positive light, NaN included: no NaN reaches a comparison.
        auto lightAt = [&](size_t p) {
            const double y = luminance(rec, w, p);
            return y > 0 ? float(y) : 0.0f;
        };
        // Every pixel's at once when every pixel is looked at; else each where it is needed.
        std::vector<float> all;
        if (step == 1) {
            all.resize(W * H);
            for (size_t p = 0; p < all.size(); ++p) all[p] = lightAt(p);
        }
        std::vector<double> lit;
        lit.reserve((W / step + 1) * (H / step + 1));
        for (size_t x = step / 2; x < W; x += step)
            for (size_t y = step / 2; y < H; y += step) {
                float around[9];
                int k = 0;
                for (size_t xx : {x ? x - 1 : x, x, std::min(x + 1, W - 1)})
                    for (size_t yy : {y ? y - 1 : y, y, std::min(y + 1, H - 1)}) {
                        const size_t p = xx * H + yy;  // pixel order: x slowest
                        around[k++] = all.empty() ? lightAt(p) : all[p];
                    }
                std::nth_element(around, around + 4, around + 9);
                const double m = around[4];
                if (m > 0 && std::isfinite(m)) lit.push_back(m);
            }
        if (!lit.empty()) {
            const size_t count = lit.size();
            const size_t first = std::min(count - 1, size_t(0.95 * double(count)));
            const size_t last = std::max(first + 1, size_t(0.995 * double(count)));  // past the band
            std::nth_element(lit.begin(), lit.begin() + long(first), lit.end());
            if (last < count) std::nth_element(lit.begin() + long(first), lit.begin() + long(last), lit.end());
            double logs = 0;
            for (size_t i = first; i < last; ++i) logs += std::log(lit[i]);
            result = std::exp(logs / double(last - first));
        }
    }
    obj.autoRange = result;
    obj.autoRangeValid = true;
    return result;
}

void linearRgbTile(const Record& rec, const ColourWeights& w, int x0, int x1, int y0, int y1, char* const rgb[3],
                   size_t xBytes, size_t yBytes) {
    const size_t H = size_t(rec.height), c = w.valid ? rec.channels.size() : 0;
    const double *wr = w.r.data(), *wg = w.g.data(), *wb = w.b.data();
    char *const r = rgb[0], *const g = rgb[1], *const b = rgb[2];
    // The record runs down columns: each column of the tile is read front to back.
    for (size_t x = size_t(x0); x < size_t(x1); ++x) {
        const double* count = rec.count.data() + x * H;
        const double* sum = rec.sum.data() + x * H * c;  // no channels: never read
        for (size_t y = size_t(y0); y < size_t(y1); ++y) {
            const double n = count[y];
            double v[3] = {0, 0, 0};
            if (n > 0) {
                const double* s = sum + y * c;
                for (size_t ch = 0; ch < c; ++ch) {
                    const double m = s[ch] / n;
                    v[0] += wr[ch] * m;
                    v[1] += wg[ch] * m;
                    v[2] += wb[ch] * m;
                }
            }
            const float f[3] = {float(v[0]), float(v[1]), float(v[2])};
            const size_t at = (x - size_t(x0)) * xBytes + (y - size_t(y0)) * yBytes;
            std::memcpy(r + at, &f[0], sizeof(float));
            std::memcpy(g + at, &f[1], sizeof(float));
            std::memcpy(b + at, &f[2], sizeof(float));
        }
    }
}

std::vector<float> linearRgb(const Record& rec, bool applyFilters) {
    ColourWeights w = colourWeights(rec);
    int W = rec.width, H = rec.height;
    std::vector<float> rgb(size_t(W) * size_t(H) * 3, 0.0f);
    if (!w.valid) return rgb;
    const size_t band = 64;  // columns a worker takes at a time
    parallelFor((size_t(W) + band - 1) / band, 1, [&](size_t first, size_t last) {
        for (size_t x0 = first * band; x0 < std::min(size_t(W), last * band); x0 += band) {
            char* at = reinterpret_cast<char*>(rgb.data() + x0 * 3);
            char* const planes[3] = {at, at + sizeof(float), at + 2 * sizeof(float)};
            linearRgbTile(rec, w, int(x0), int(std::min(size_t(W), x0 + band)), 0, H, planes, 3 * sizeof(float),
                          size_t(W) * 3 * sizeof(float));
        }
    });
    if (!applyFilters || !rec.filtered) return rgb;

    // Denoise: neighbourhood average weighted by kernel and sample count.
    static const double box[] = {1, 1, 1};
    static const double binomial[] = {1, 4, 6, 4, 1};
    const double* k = rec.draft ? box : binomial;
    int radius = rec.draft ? 1 : 2;
    std::vector<float> out(rgb.size(), 0.0f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double acc[3] = {0, 0, 0}, weight = 0;
            for (int dy = -radius; dy <= radius; ++dy) {
                int yy = y + dy;
                if (yy < 0 || yy >= H) continue;
                for (int dx = -radius; dx <= radius; ++dx) {
                    int xx = x + dx;
                    if (xx < 0 || xx >= W) continue;
                    double wgt = k[dx + radius] * k[dy + radius] * rec.count[size_t(xx) * size_t(H) + size_t(yy)];
                    const float* in = &rgb[(size_t(yy) * size_t(W) + size_t(xx)) * 3];
                    for (int i = 0; i < 3; ++i) acc[i] += wgt * in[i];
                    weight += wgt;
                }
            }
            float* o = &out[(size_t(y) * size_t(W) + size_t(x)) * 3];
            for (int i = 0; i < 3; ++i) o[i] = weight > 0 ? float(acc[i] / weight) : 0.0f;
        }
    return out;
}

namespace {

// Renders the image into `out` (rows `stride` bytes apart, stride >= 4 width), padding zeroed.
void renderInto(const Record& rec, double exposure, uint8_t* out, int stride) {
    int W = rec.width, H = rec.height;
    const SrgbTable& enc = srgb();
    if (size_t(stride) > size_t(W) * 4)
        for (int y = 0; y < H; ++y) std::memset(out + size_t(y) * size_t(stride) + size_t(W) * 4, 0, size_t(stride) - size_t(W) * 4);
    if (!rec.filtered) {
        // Straight from the accumulators, without an intermediate colour buffer.
        // In tiles: the accumulators run down columns, the image along rows. Everything the
        // loop reads is held in locals, as the byte stores could alias any memory.
        ColourWeights w = colourWeights(rec);
        const size_t c = rec.channels.size();
        std::vector<double> weights(c * 3);
        for (size_t ch = 0; ch < c; ++ch) {
            weights[ch * 3] = w.b[ch];
            weights[ch * 3 + 1] = w.g[ch];
            weights[ch * 3 + 2] = w.r[ch];
        }
        const double* wt = weights.data();
        const double* sums = rec.sum.data();
        const double* counts = rec.count.data();
        const uint8_t* table = enc.t;
        const size_t rowBytes = size_t(stride), height = size_t(H);
        const int tile = 32;
        const size_t tiles = size_t((W + tile - 1) / tile);
        parallelFor(tiles, std::max<size_t>(1, 65536 / (size_t(tile) * size_t(H))), [&](size_t first, size_t last) {
        for (int x0 = int(first) * tile; x0 < int(last) * tile && x0 < W; x0 += tile) {
            const int x1 = std::min(W, x0 + tile);
            for (int y0 = 0; y0 < H; y0 += tile) {
                const int y1 = std::min(H, y0 + tile);
                for (int x = x0; x < x1; ++x) {
                    const size_t column = size_t(x) * height;
                    for (int y = y0; y < y1; ++y) {
                        const size_t p = column + size_t(y);
                        const double n = counts[p];
                        double bgr[3] = {0, 0, 0};
                        if (n > 0) {
                            const double* sp = sums + p * c;
                            const double scale = exposure / n;
                            for (size_t ch = 0; ch < c; ++ch) {
                                const double v = sp[ch] * scale;
                                bgr[0] += wt[ch * 3] * v;
                                bgr[1] += wt[ch * 3 + 1] * v;
                                bgr[2] += wt[ch * 3 + 2] * v;
                            }
                        }
                        uint8_t code[4];
                        for (int i = 0; i < 3; ++i) {
                            // Branch-free clamp to [0, 1]; NaN goes to 0.
                            const double v = std::min(std::max(0.0, bgr[i]), 1.0);
                            code[i] = table[int(v * 4096.0 + 0.5)];
                        }
                        code[3] = 255;
                        std::memcpy(out + size_t(y) * rowBytes + size_t(x) * 4, code, 4);
                    }
                }
            }
        }
        });
    } else {
        std::vector<float> rgb = linearRgb(rec, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float* in = &rgb[(size_t(y) * size_t(W) + size_t(x)) * 3];
                uint8_t* px = out + size_t(y) * size_t(stride) + size_t(x) * 4;
                for (int i = 0; i < 3; ++i) {
                    double v = in[2 - i] * exposure;  // B, G, R
                    double t = v > 0 ? v * (1 + v / 4) / (1 + v) : 0.0;
                    px[i] = enc(float(t));
                }
                px[3] = 255;
            }
    }
}

// The factor from the colour to the exposed colour: the camera's exposure over the auto-range.
double exposureOf(nerix_raw_t& obj) {
    const double range = autoRangeValue(obj);
    const double camera = instrumentExposure(obj.read());
    return range > 0 ? camera / range : camera;
}

bool hasImage(const Record& rec) { return !rec.channels.empty() && rec.width > 0 && rec.height > 0; }

}  // namespace

namespace {
std::atomic<uint64_t> imageRenders{0};
}  // namespace

uint64_t imageRenderCount() { return imageRenders.load(); }

bool renderImage8bit(nerix_raw_t& obj) {
    if (obj.imageValid) return true;
    const Record& rec = obj.read();
    if (!hasImage(rec)) return false;
    int stride = imageStrideFor(rec.width);
    const size_t bytes = size_t(stride) * size_t(rec.height);
    std::unique_ptr<uint8_t[]> img(new uint8_t[bytes]);
    renderInto(rec, exposureOf(obj), img.get(), stride);
    obj.image = std::move(img);
    obj.imageBytes = bytes;
    obj.imageStride = stride;
    obj.imageValid = true;
    imageRenders.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::string iccProfile() {
    static const std::string profile = [] {
        std::string bytes;
        cmsHPROFILE p = cmsCreate_sRGBProfile();
        if (!p) return bytes;
        cmsUInt32Number size = 0;
        if (cmsSaveProfileToMem(p, nullptr, &size) && size > 0) {
            bytes.resize(size);
            if (!cmsSaveProfileToMem(p, &bytes[0], &size)) bytes.clear();
        }
        cmsCloseProfile(p);
        return bytes;
    }();
    return profile;
}

Glare glareRating(const Record& rec, int x1, int y1, int x2, int y2) {
    Glare g;
    ColourWeights w = colourWeights(rec);
    if (!w.valid || rec.width <= 0 || rec.height <= 0) return g;
    auto clamp = [](int v, int hi) { return std::min(std::max(v, 0), hi - 1); };
    int xa = clamp(std::min(x1, x2), rec.width), xb = clamp(std::max(x1, x2), rec.width);
    int ya = clamp(std::min(y1, y2), rec.height), yb = clamp(std::max(y1, y2), rec.height);
    double factor = 1;
    if (!rec.quantityFactor(SceneRadiance, factor)) factor = 1;
    std::vector<double> lum;
    lum.reserve(size_t(xb - xa + 1) * size_t(yb - ya + 1));
    double total = 0;
    for (int x = xa; x <= xb; ++x)
        for (int y = ya; y <= yb; ++y) {
            double l = luminance(rec, w, size_t(x) * size_t(rec.height) + size_t(y)) * factor;
            if (!std::isfinite(l) || l < 0) l = 0;
            lum.push_back(l);
            total += l;
            g.maxLuminance = std::max(g.maxLuminance, l);
        }
    g.pixels = long(lum.size());
    double mean = total / double(lum.size());
    double threshold = 4 * mean;
    double background = 0, sources = 0;
    long backgroundPixels = 0;
    for (double l : lum) {
        if (l > threshold) {
            sources += l * l * rec.pixelSolidAngle;
            ++g.glarePixels;
        } else {
            background += l;
            ++backgroundPixels;
        }
    }
    g.backgroundLuminance = backgroundPixels ? background / double(backgroundPixels) : 0.0;
    if (g.glarePixels > 0 && g.backgroundLuminance > 0 && sources > 0)
        g.ugr = 8 * std::log10(0.25 / g.backgroundLuminance * sources);
    return g;
}

}  // namespace nerix::raw

using namespace nerix::raw;

extern "C" {

NERIX_API bool nerixRawGetImage8bitInfo(nerix_raw_t* raw, int* width, int* height, int* stride, int* alignment) {
    Locked obj(raw);
    if (!obj) return false;
    int w, h, s, a;
    bool ok;
    if (obj->layoutOverride) {
        ok = obj->overrideSucceed;
        w = obj->overrideWidth;
        h = obj->overrideHeight;
        s = obj->overrideStride;
        a = obj->overrideAlignment;
    } else {
        const Record& rec = obj->read();
        ok = !rec.channels.empty() && rec.width > 0 && rec.height > 0;
        w = rec.width;
        h = rec.height;
        s = imageStrideFor(rec.width);
        a = kImageAlignment;
    }
    if (!ok) return false;
    if (width) *width = w;
    if (height) *height = h;
    if (stride) *stride = s;
    if (alignment) *alignment = a;
    return true;
}

NERIX_API void nerixRawGetImage8bit(nerix_raw_t* raw, uint8_t* buffer) {
    Locked obj(raw);
    if (!obj || !buffer) return;
    const Record& rec = obj->read();
    if (!obj->layoutOverride) {
        // Kept in the result until the result changes (every change drops it): asking again,
        // after filter() above all, costs one copy. The layout is the one that
        // nerixRawGetImage8bitInfo reports.
        if (renderImage8bit(*obj)) std::memcpy(buffer, obj->image.get(), obj->imageBytes);
        return;
    }
    if (!renderImage8bit(*obj)) return;
    // A test layout: the image clipped into it, the rest zero; never beyond stride * height.
    if (!obj->overrideSucceed || obj->overrideStride <= 0 || obj->overrideHeight <= 0) return;
    size_t stride = size_t(obj->overrideStride);
    int rows = std::min(obj->overrideHeight, rec.height);
    size_t rowBytes = std::min({stride, size_t(std::max(obj->overrideWidth, 0)) * 4, size_t(rec.width) * 4});
    std::memset(buffer, 0, stride * size_t(obj->overrideHeight));
    for (int y = 0; y < rows; ++y)
        std::memcpy(buffer + size_t(y) * stride, obj->image.get() + size_t(y) * size_t(obj->imageStride), rowBytes);
}

}  // extern "C"
