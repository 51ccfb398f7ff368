// PNG: the 8-bit image written as RGB with the ICC profile, and PNG image-node bytes read back
// into a result (libpng).
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>

#include "raw_formats.h"

namespace nerix::raw {
namespace {

// Everything a libpng call may leave behind when it jumps out on an error lives here: the state
// is known to libpng, so the compiler keeps it in memory across the jump.
struct PngState {
    // out is the write destination, in and inLeft track the unread input, message holds the last
    // libpng error, and pixels and rows are the decode buffers, freed together with the state.
    std::string* out = nullptr;
    const char* in = nullptr;
    size_t inLeft = 0;
    char message[200] = {0};
    std::unique_ptr<uint8_t[]> pixels;
    std::vector<png_bytep> rows;
};

// Stores the message in the state and longjmps back to the setjmp in encodePng or decodePng; it
// never returns.
void pngError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "PNG error");
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// A C++ exception must not unwind through libpng's C frames, so an append failure is turned into
// png_error and the usual longjmp.
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    try {
        s->out->append(reinterpret_cast<const char*>(data), n);
    } catch (...) {
        png_error(png, "out of memory");
    }
}
void pngFlush(png_structp) {}

// Reading past the end raises a libpng error instead of copying beyond the buffer.
void pngRead(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    if (n > s->inLeft) png_error(png, "truncated PNG data");
    std::memcpy(data, s->in, n);
    s->in += n;
    s->inLeft -= n;
}

// The sRGB transfer curve decoded to linear; for example, 0.5 maps to about 0.214.
double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

}  // namespace

bool isPng(const char* d, size_t n) { return n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0; }

// Input is 8-bit BGRA with stride bytes per row. Each pixel is reordered to RGB and its alpha
// dropped before libpng sees it.
bool encodePng(const uint8_t* bgra, int W, int H, size_t stride, const std::string& icc, std::string& out,
               std::string& why) {
    std::vector<uint8_t> rgb(size_t(W) * size_t(H) * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t* px = bgra + size_t(y) * stride + size_t(x) * 4;
            uint8_t* o = &rgb[(size_t(y) * size_t(W) + size_t(x)) * 3];
            o[0] = px[2];
            o[1] = px[1];
            o[2] = px[0];
        }
    PngState state;
    state.out = &out;
    std::vector<png_bytep> rows(static_cast<size_t>(H));
    for (int y = 0; y < H; ++y) rows[size_t(y)] = &rgb[size_t(y) * size_t(W) * 3];
    // Later libpng errors longjmp to the setjmp below, which frees the structs and copies the
    // message into why. If creating the struct fails, why stays empty.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        why = state.message;
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &state, pngWrite, pngFlush);
    png_set_IHDR(png, info, png_uint_32(W), png_uint_32(H), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // An ICC profile is embedded only when one is given, under the name sRGB.
    if (!icc.empty())
        png_set_iCCP(png, info, "sRGB", PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(icc.data()),
                     png_uint_32(icc.size()));
    png_set_rows(png, info, rows.data());
    // Writes the header, every row set above and the end in one call.
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool decodePng(const char* data, size_t size, Record& rec, std::string& why) {
    PngState state;
    state.in = data;
    state.inLeft = size;
    png_uint_32 W = 0, H = 0;
    int channels = 0;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        why = state.message;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &state, pngRead);
    // Both dimensions are capped at kMaxDimension before png_read_info parses the header, so an
    // oversized image fails inside libpng.
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    png_read_info(png, info);
    W = png_get_image_width(png, info);
    H = png_get_image_height(png, info);
    // After these transforms every image is 8-bit with no alpha: palette and low-bit grey expand,
    // 16-bit samples drop to 8 bits and alpha is removed. Grey and grey+alpha end as 1 channel,
    // colour as 3.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_read_update_info(png, info);
    channels = png_get_channels(png, info);
    // sizeAllowed may set why itself; otherwise the layout message is used.
    if ((channels != 1 && channels != 3) || !sizeAllowed(W, H, channels, &why)) {
        if (why.empty()) why = "unsupported PNG layout";
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Left uninitialised: libpng touches a row only once it has decoded it, so data that turns
    // out bad costs no more memory than it holds.
    state.pixels.reset(new uint8_t[size_t(W) * size_t(H) * size_t(channels)]);
    state.rows.resize(H);
    // Row pointers index into the one pixel block, W*channels bytes apart.
    for (png_uint_32 y = 0; y < H; ++y) state.rows[y] = state.pixels.get() + size_t(y) * size_t(W) * size_t(channels);
    png_read_image(png, state.rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    rec = Record();
    rec.width = int32_t(W);
    rec.height = int32_t(H);
    if (channels == 1)
        rec.channels = {{"Y", Response::Luminous, 0}};
    else
        rec.channels = {{"R", Response::Unknown, 0}, {"G", Response::Unknown, 0}, {"B", Response::Unknown, 0}};
    if (!rec.allocate(&why)) return false;
    // The 256-entry table converts each possible 8-bit sample once instead of once per pixel.
    double linear[256];
    for (int i = 0; i < 256; ++i) linear[i] = srgbToLinear(i / 255.0);
    size_t c = size_t(channels);
    for (png_uint_32 y = 0; y < H; ++y)
        for (png_uint_32 x = 0; x < W; ++x) {
            // Record pixels are column-major (x*H + y), while the decoded buffer is row-major.
            size_t p = size_t(x) * H + y;
            // Each pixel counts as one sample, so sum is the linear value and sumSq is its square.
            rec.count[p] = 1;
            for (size_t ch = 0; ch < c; ++ch) {
                double v = linear[state.pixels[(size_t(y) * W + x) * c + ch]];
                rec.sum[p * c + ch] = v;
                rec.sumSq[p * c + ch] = v * v;
            }
        }
    rec.defaultFormat = "png";
    return true;
}

}  // namespace nerix::raw
