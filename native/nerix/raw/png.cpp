// PNG: the 8-bit image written as RGB with the ICC profile, and PNG image-node bytes read back
// into a result (read with libpng).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>
#include <zlib.h>

#include "formats.h"

namespace nerix::raw {
namespace {

// Everything a libpng call may leave behind when it jumps out on an error lives here: the state
// is known to libpng, so the compiler keeps it in memory across the jump.
struct PngState {
    const char* in = nullptr;
    size_t inLeft = 0;
    char message[200] = {0};
    std::unique_ptr<uint8_t[]> pixels;
    std::vector<png_bytep> rows;
};

void pngError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "PNG error");
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    if (n > s->inLeft) png_error(png, "truncated PNG data");
    std::memcpy(data, s->in, n);
    s->in += n;
    s->inLeft -= n;
}

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

}  // namespace

bool isPng(const char* d, size_t n) { return n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0; }

// ---------------------------------------------------------------- writing
//
// The image is cut into bands of rows that are filtered and compressed side by side, each band a
// raw deflate stream ended by a sync flush, so that together they make one zlib stream (the way
// parallel gzip tools do it); each band goes out as its own IDAT chunk and a last chunk carries
// the Adler-32 of the whole, combined from the bands'.
//
// Rows are filtered as libpng does by default (of the five filters, the one whose bytes are
// smallest in absolute value). Bands are compressed as runs (zlib's Z_RLE): on rendered images,
// which carry sampling noise, that stays within a few per cent of a full LZ77 search in a sixth
// of the time. Smooth content with little or no noise can come out several times larger that way:
// when runs shrink a band below half, its first rows are also compressed with a full search
// (level 6, filtered data), and if that saves a tenth there, the whole band is searched fully too
// and the smaller kept.

namespace {

constexpr size_t kBandBytes = size_t(256) << 10;  // filtered bytes a band holds, at least one row

void chunk(std::string& out, const char type[4], const char* data, size_t size, uLong crc) {
    const uint32_t n = uint32_t(size);
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(length, 4);
    out.append(type, 4);
    out.append(data, size);
    const char check[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    out.append(check, 4);
}

uLong chunkCrc(const char type[4], const char* data, size_t size) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    return crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
}

void chunk(std::string& out, const char type[4], const std::string& data) {
    chunk(out, type, data.data(), data.size(), chunkCrc(type, data.data(), data.size()));
}

// Filters one row of n bytes (3 per pixel) into out[0..n]: the filter type, then the bytes.
void filterRow(const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out, uint8_t* trial) {
    auto cost = [n](const uint8_t* row) {
        uint64_t sum = 0;
        for (size_t i = 1; i <= n; ++i) sum += row[i] < 128 ? row[i] : 256 - row[i];
        return sum;
    };
    uint64_t best = ~uint64_t(0);
    for (uint8_t type = 0; type < 5; ++type) {
        uint8_t* t = trial + 1;
        switch (type) {
            case 0: std::memcpy(t, cur, n); break;
            case 1:
                for (size_t i = 0; i < n; ++i) t[i] = uint8_t(cur[i] - (i >= 3 ? cur[i - 3] : 0));
                break;
            case 2:
                for (size_t i = 0; i < n; ++i) t[i] = uint8_t(cur[i] - prev[i]);
                break;
            case 3:
                for (size_t i = 0; i < n; ++i) t[i] = uint8_t(cur[i] - ((i >= 3 ? cur[i - 3] : 0) + prev[i]) / 2);
                break;
            default:
                for (size_t i = 0; i < n; ++i) {
                    const int a = i >= 3 ? cur[i - 3] : 0, b = prev[i], c = i >= 3 ? prev[i - 3] : 0;
                    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                    t[i] = uint8_t(cur[i] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
                }
        }
        trial[0] = type;
        const uint64_t c = cost(trial);
        if (c < best) {
            best = c;
            std::memcpy(out, trial, n + 1);
        }
    }
}

// Raw deflate of one band; `last` ends the stream, otherwise a sync flush ends the band on a byte.
bool deflateBand(const uint8_t* data, size_t size, int level, int strategy, bool last, std::string& out) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
    out.resize(deflateBound(&zs, uLong(size)) + 64);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(size);
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = uInt(out.size());
    const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0;
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return ok;
}

struct Band {
    int y0 = 0, y1 = 0;
    size_t filtered = 0;  // bytes before compression
    uLong adler = 1;
    std::string data;  // the band's IDAT content
    uLong crc = 0;
    bool ok = false;
};

void encodeBand(const uint8_t* bgra, int W, size_t stride, bool first, bool last, Band& band) {
    const size_t n = size_t(W) * 3;
    std::vector<uint8_t> rows(2 * n, 0), trial(n + 1), filtered(size_t(band.y1 - band.y0) * (n + 1));
    uint8_t* prev = rows.data();
    uint8_t* cur = rows.data() + n;
    auto rgb = [&](int y, uint8_t* to) {
        const uint8_t* in = bgra + size_t(y) * stride;
        for (int x = 0; x < W; ++x, in += 4, to += 3) {
            to[0] = in[2];
            to[1] = in[1];
            to[2] = in[0];
        }
    };
    if (band.y0 > 0) rgb(band.y0 - 1, prev);
    for (int y = band.y0; y < band.y1; ++y) {
        rgb(y, cur);
        filterRow(cur, prev, n, &filtered[size_t(y - band.y0) * (n + 1)], trial.data());
        std::swap(prev, cur);
    }
    band.filtered = filtered.size();
    band.adler = adler32_z(1, filtered.data(), filtered.size());
    std::string runs;
    if (!deflateBand(filtered.data(), filtered.size(), 1, Z_RLE, last, runs)) return;
    if (runs.size() < filtered.size() / 2) {
        // Compressible: see on the band's first rows whether a full search pays.
        const size_t sample = std::min(filtered.size(), (filtered.size() / 8 / (n + 1) + 1) * (n + 1));
        std::string quick, full;
        if (!deflateBand(filtered.data(), sample, 1, Z_RLE, true, quick) ||
            !deflateBand(filtered.data(), sample, 6, Z_FILTERED, true, full))
            return;
        if (full.size() < quick.size() - quick.size() / 10) {
            if (!deflateBand(filtered.data(), filtered.size(), 6, Z_FILTERED, last, full)) return;
            if (full.size() < runs.size()) runs.swap(full);
        }
    }
    // The zlib header (deflate, 32 KiB window) opens the first band.
    band.data = first ? std::string("\x78\x01", 2) + runs : std::move(runs);
    band.crc = chunkCrc("IDAT", band.data.data(), band.data.size());
    band.ok = true;
}

}  // namespace

bool encodePng(const uint8_t* bgra, int W, int H, size_t stride, const std::string& icc, std::string& out,
               std::string& why) {
    if (W <= 0 || H <= 0 || W > kMaxDimension || H > kMaxDimension) {
        why = "no image to write";
        return false;
    }
    const size_t rowBytes = size_t(W) * 3 + 1;
    const int rowsPerBand = int(std::max<size_t>(1, kBandBytes / rowBytes));
    std::vector<Band> bands(size_t((H + rowsPerBand - 1) / rowsPerBand));
    for (size_t i = 0; i < bands.size(); ++i) {
        bands[i].y0 = int(i) * rowsPerBand;
        bands[i].y1 = std::min(H, bands[i].y0 + rowsPerBand);
    }
    // Bands are taken in turn by every worker, as some compress much faster than others.
    std::atomic<size_t> next{0};
    parallelFor(bands.size(), 1, [&](size_t, size_t) {
        for (size_t i; (i = next.fetch_add(1)) < bands.size();)
            encodeBand(bgra, W, stride, i == 0, i + 1 == bands.size(), bands[i]);
    });
    uLong adler = 1;
    size_t total = 0;
    for (const Band& b : bands) {
        if (!b.ok) {
            why = "zlib could not compress the image";
            return false;
        }
        adler = adler32_combine(adler, b.adler, z_off_t(b.filtered));
        total += b.data.size() + 12;
    }

    std::string profile;  // the profile's name, then its zlib stream
    if (!icc.empty()) {
        uLongf size = compressBound(uLong(icc.size()));
        std::string packed(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(icc.data()),
                      uLong(icc.size()), 9) != Z_OK) {
            why = "zlib could not compress the ICC profile";
            return false;
        }
        profile = std::string("sRGB") + '\0' + '\0' + packed.substr(0, size);
    }
    out.clear();
    out.reserve(total + profile.size() + 128);
    out.append("\x89PNG\r\n\x1a\n", 8);
    const char header[13] = {char(W >> 24), char(W >> 16), char(W >> 8), char(W), char(H >> 24), char(H >> 16),
                             char(H >> 8), char(H), 8, 2, 0, 0, 0};  // 8-bit RGB, not interlaced
    chunk(out, "IHDR", std::string(header, 13));
    if (!profile.empty()) chunk(out, "iCCP", profile);
    for (const Band& b : bands) chunk(out, "IDAT", b.data.data(), b.data.size(), b.crc);
    const char check[4] = {char(adler >> 24), char(adler >> 16), char(adler >> 8), char(adler)};
    chunk(out, "IDAT", std::string(check, 4));
    chunk(out, "IEND", std::string());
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
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    // Only the pixels are read: the ancillary chunks that could take memory and that this reader
    // has no use for (texts, profiles, suggested palettes, Exif) are skipped unread, so that none
    // is inflated before the image's size is known (a small zTXt chunk can hold megabytes).
    static const png_byte skipped[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0eXIf";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, skipped, int(sizeof skipped / 5));
    png_read_info(png, info);
    W = png_get_image_width(png, info);
    H = png_get_image_height(png, info);
    if (!imagePixelsAllowed(W, H, &why)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_read_update_info(png, info);
    channels = png_get_channels(png, info);
    if ((channels != 1 && channels != 3) || !sizeAllowed(W, H, channels, &why)) {
        if (why.empty()) why = "unsupported PNG layout";
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Left uninitialised: libpng touches a row only once it has decoded it, so data that turns
    // out bad costs no more memory than it holds.
    state.pixels.reset(new uint8_t[size_t(W) * size_t(H) * size_t(channels)]);
    state.rows.resize(H);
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
    double linear[256];
    for (int i = 0; i < 256; ++i) linear[i] = srgbToLinear(i / 255.0);
    size_t c = size_t(channels);
    for (png_uint_32 y = 0; y < H; ++y)
        for (png_uint_32 x = 0; x < W; ++x) {
            size_t p = size_t(x) * H + y;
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
