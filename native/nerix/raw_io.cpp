// Result files and bytes: vzraw, CSV, Radiance HDR, OpenEXR, PNG, JPEG and the glare report;
// the readers of vzraw and OpenEXR and the result built from an image node's bytes.
// native/FORMATS-raw.md describes the formats and the statuses.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDoubleAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/Iex.h>
#include <jpeglib.h>
#include <png.h>

#include "internal_nerix.h"
#include "raw_model.h"

namespace nerix::raw {
namespace {

// ---------------------------------------------------------------- little-endian bytes

class ByteWriter {
public:
    std::string out;
    template <class T>
    void put(T v) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));  // the library targets little-endian machines
        out.append(b, sizeof(T));
    }
    void str(const std::string& s) {
        put<uint32_t>(uint32_t(s.size()));
        out += s;
    }
    void list(const std::vector<std::string>& l) {
        put<uint32_t>(uint32_t(l.size()));
        for (const auto& s : l) str(s);
    }
    void blob(const std::string& s) {
        put<uint64_t>(uint64_t(s.size()));
        out += s;
    }
    template <class T>
    void array(const std::vector<T>& v) {
        out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    }
};

// Every read checks the bytes left; the first failure sticks.
class ByteReader {
public:
    ByteReader(const char* data, size_t size) : p_(data), left_(size) {}
    bool ok() const { return ok_; }
    size_t left() const { return left_; }
    template <class T>
    T get() {
        T v{};
        if (!take(sizeof(T))) return v;
        std::memcpy(&v, p_ - sizeof(T), sizeof(T));
        return v;
    }
    std::string str() {
        uint32_t n = get<uint32_t>();
        if (!take(n)) return {};
        return std::string(p_ - n, n);
    }
    std::vector<std::string> list() {
        uint32_t n = get<uint32_t>();
        std::vector<std::string> l;
        if (!ok_ || n > left_ / 4) {  // each entry needs at least its length
            ok_ = false;
            return l;
        }
        l.reserve(n);
        for (uint32_t i = 0; i < n && ok_; ++i) l.push_back(str());
        return l;
    }
    std::string blob() {
        uint64_t n = get<uint64_t>();
        if (!ok_ || n > left_) {
            ok_ = false;
            return {};
        }
        take(size_t(n));
        return std::string(p_ - n, size_t(n));
    }
    template <class T>
    bool array(std::vector<T>& v, size_t n) {
        if (!ok_ || n > left_ / sizeof(T)) return ok_ = false;
        v.resize(n);
        std::memcpy(v.data(), p_, n * sizeof(T));
        take(n * sizeof(T));
        return true;
    }

private:
    bool take(size_t n) {
        if (!ok_ || n > left_) return ok_ = false;
        p_ += n;
        left_ -= n;
        return true;
    }
    const char* p_;
    size_t left_;
    bool ok_ = true;
};

const char kVzrawMagic[8] = {'V', 'Z', 'R', 'A', 'W', '\r', '\n', '\x1a'};
constexpr uint16_t kVzrawVersion = 1;
// No result file the library writes is larger (kMaxSamples doubles, twice, and their header).
constexpr uint64_t kMaxResultFile = uint64_t(1) << 32;
enum VzrawFlags : uint8_t { FlagDraft = 1, FlagFiltered = 2, FlagSnr = 4, FlagDepth = 8 };

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string number(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string htmlEscape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

// ---------------------------------------------------------------- CSV and the glare report

std::string encodeRawCsv(const Record& rec) {
    std::string o = "x,y";
    for (const Channel& c : rec.channels) o += "," + csvField(c.name);
    o += ",spp";
    if (!rec.depth.empty()) o += ",depth";
    o += "\n";
    for (int y = 0; y < rec.height; ++y)
        for (int x = 0; x < rec.width; ++x) {
            size_t p = size_t(x) * size_t(rec.height) + size_t(y);
            o += std::to_string(x) + "," + std::to_string(y);
            for (size_t ch = 0; ch < rec.channels.size(); ++ch) o += "," + number(rec.value(p, ch));
            o += "," + number(rec.count[p]);
            if (!rec.depth.empty()) o += "," + number(rec.depth[p]);
            o += "\n";
        }
    return o;
}

std::string header(const std::vector<std::string>& names, int i) {
    return i < int(names.size()) ? names[size_t(i)] : std::to_string(i);
}

// A table view: one grid per channel (rows y, columns x), the channel's name in the corner.
std::string encodeTableCsv(const Record& rec) {
    std::string o;
    for (size_t ch = 0; ch < rec.channels.size(); ++ch) {
        if (ch) o += "\n";
        o += csvField(rec.channels[ch].name);
        for (int x = 0; x < rec.width; ++x) o += "," + csvField(header(rec.xHeaders, x));
        o += "\n";
        for (int y = 0; y < rec.height; ++y) {
            o += csvField(header(rec.yHeaders, y));
            for (int x = 0; x < rec.width; ++x)
                o += "," + number(rec.value(size_t(x) * size_t(rec.height) + size_t(y), ch));
            o += "\n";
        }
    }
    return o;
}

std::string encodeGlare(const Record& rec, const std::string& format) {
    Glare g = glareRating(rec, 0, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    std::vector<std::pair<std::string, std::string>> rows = {
        {"Instrument", rec.instrumentName},
        {"Output", rec.outputName},
        {"Width", std::to_string(rec.width)},
        {"Height", std::to_string(rec.height)},
        {"UGR", number(g.ugr)},
        {"Background luminance", number(g.backgroundLuminance)},
        {"Maximum luminance", number(g.maxLuminance)},
        {"Glare source pixels", std::to_string(g.glarePixels)},
        {"Pixels", std::to_string(g.pixels)},
    };
    std::string o;
    if (format == "csv") {
        o = "quantity,value\n";
        for (auto& r : rows) o += csvField(r.first) + "," + csvField(r.second) + "\n";
    } else if (format == "html") {
        o = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Glare report</title></head><body>\n"
            "<h1>Glare report</h1>\n<table>\n";
        for (auto& r : rows)
            o += "<tr><th>" + htmlEscape(r.first) + "</th><td>" + htmlEscape(r.second) + "</td></tr>\n";
        o += "</table>\n</body></html>\n";
    } else {
        o = "Glare report\n";
        for (auto& r : rows) o += r.first + ": " + r.second + "\n";
    }
    return o;
}

// ---------------------------------------------------------------- Radiance HDR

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

// rgb: row-major, y slowest.
std::string encodeHdr(const std::vector<float>& rgb, int W, int H) {
    std::string o = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=" NERIX_VERSION_TEXT "\n\n";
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
        o += char(W >> 8);
        o += char(W & 0xff);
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

// ---------------------------------------------------------------- OpenEXR

class MemoryOStream : public Imf::OStream {
public:
    explicit MemoryOStream(std::string& out) : Imf::OStream("memory"), out_(out) {}
    void write(const char c[], int n) override {
        if (n <= 0) return;
        if (pos_ + uint64_t(n) > out_.size()) out_.resize(size_t(pos_) + size_t(n));
        std::memcpy(&out_[size_t(pos_)], c, size_t(n));
        pos_ += uint64_t(n);
    }
    uint64_t tellp() override { return pos_; }
    void seekp(uint64_t pos) override { pos_ = pos; }

private:
    std::string& out_;
    uint64_t pos_ = 0;
};

class MemoryIStream : public Imf::IStream {
public:
    MemoryIStream(const char* data, uint64_t size) : Imf::IStream("memory"), data_(data), size_(size) {}
    bool read(char c[], int n) override {
        if (n < 0 || pos_ > size_ || uint64_t(n) > size_ - pos_) throw Iex::InputExc("Unexpected end of data.");
        std::memcpy(c, data_ + pos_, size_t(n));
        pos_ += uint64_t(n);
        return pos_ < size_;
    }
    uint64_t tellg() override { return pos_; }
    void seekg(uint64_t pos) override { pos_ = pos; }

private:
    const char* data_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

// Channels: (name, values row-major y slowest).
std::string encodeExr(int W, int H, const std::vector<std::pair<std::string, std::vector<float>>>& channels,
                      const Imf::Header& extra) {
    Imf::Header h(W, H);
    h.compression() = Imf::ZIP_COMPRESSION;
    for (auto it = extra.begin(); it != extra.end(); ++it)
        if (h.find(it.name()) == h.end()) h.insert(it.name(), it.attribute());
    Imf::FrameBuffer fb;
    for (const auto& c : channels) {
        h.channels().insert(c.first, Imf::Channel(Imf::FLOAT));
        fb.insert(c.first, Imf::Slice(Imf::FLOAT, (char*)c.second.data(), sizeof(float), sizeof(float) * size_t(W)));
    }
    std::string out;
    MemoryOStream stream(out);
    Imf::OutputFile file(stream, h);
    file.setFrameBuffer(fb);
    file.writePixels(H);
    return out;
}

std::vector<float> channelPlane(const Record& rec, size_t ch) {
    std::vector<float> v(rec.pixelCount());
    for (int x = 0; x < rec.width; ++x)
        for (int y = 0; y < rec.height; ++y) {
            size_t p = size_t(x) * size_t(rec.height) + size_t(y);
            v[size_t(y) * size_t(rec.width) + size_t(x)] = float(rec.value(p, ch));
        }
    return v;
}

std::string encodeRawExr(const Record& rec) {
    std::vector<std::pair<std::string, std::vector<float>>> planes;
    std::string layout;
    for (size_t ch = 0; ch < rec.channels.size(); ++ch) {
        const Channel& c = rec.channels[ch];
        planes.emplace_back(c.name, channelPlane(rec, ch));
        layout += c.name + "\t" + responseName(c.response) + "\t" + number(c.wavelength) + "\n";
    }
    std::vector<float> spp(rec.pixelCount()), depth;
    for (int x = 0; x < rec.width; ++x)
        for (int y = 0; y < rec.height; ++y)
            spp[size_t(y) * size_t(rec.width) + size_t(x)] = float(rec.count[size_t(x) * size_t(rec.height) + size_t(y)]);
    planes.emplace_back("meta.spp", std::move(spp));
    if (!rec.depth.empty()) {
        depth.resize(rec.pixelCount());
        for (int x = 0; x < rec.width; ++x)
            for (int y = 0; y < rec.height; ++y)
                depth[size_t(y) * size_t(rec.width) + size_t(x)] = rec.depth[size_t(x) * size_t(rec.height) + size_t(y)];
        planes.emplace_back("meta.depth", std::move(depth));
    }
    Imf::Header extra;
    extra.insert("vezna.channels", Imf::StringAttribute(layout));
    extra.insert("vezna.renderTime", Imf::DoubleAttribute(rec.renderTime));
    extra.insert("vezna.instrument", Imf::StringAttribute(rec.instrumentName));
    extra.insert("vezna.output", Imf::StringAttribute(rec.outputName));
    return encodeExr(rec.width, rec.height, planes, extra);
}

std::string encodeRgbExr(const std::vector<float>& rgb, int W, int H) {
    std::vector<std::pair<std::string, std::vector<float>>> planes = {{"R", {}}, {"G", {}}, {"B", {}}};
    for (int i = 0; i < 3; ++i) {
        planes[size_t(i)].second.resize(size_t(W) * size_t(H));
        for (size_t p = 0; p < size_t(W) * size_t(H); ++p) planes[size_t(i)].second[p] = rgb[p * 3 + size_t(i)];
    }
    return encodeExr(W, H, planes, Imf::Header());
}

bool decodeExr(Imf::IStream& stream, Record& rec, std::string& why) {
    Imf::InputFile file(stream);
    const Imf::Header& h = file.header();
    Imath::Box2i dw = h.dataWindow();
    int64_t W = int64_t(dw.max.x) - dw.min.x + 1, H = int64_t(dw.max.y) - dw.min.y + 1;
    std::vector<std::string> names;
    for (auto it = h.channels().begin(); it != h.channels().end(); ++it) names.push_back(it.name());
    if (!sizeAllowed(W, H, int64_t(names.size()), &why)) return false;
    size_t pixels = size_t(W) * size_t(H);

    // Our own files keep the channel order, kinds and wavelengths in an attribute.
    struct Info {
        std::string name;
        Response response = Response::Unknown;
        double wavelength = 0;
    };
    std::vector<Info> order;
    if (auto* a = h.findTypedAttribute<Imf::StringAttribute>("vezna.channels")) {
        std::istringstream lines(a->value());
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            Info i;
            std::string resp, wl;
            if (!std::getline(f, i.name, '\t') || !std::getline(f, resp, '\t') || !std::getline(f, wl)) continue;
            parseResponse(resp, i.response);
            i.wavelength = std::strtod(wl.c_str(), nullptr);
            if (std::find(names.begin(), names.end(), i.name) != names.end()) order.push_back(i);
        }
    }
    if (order.empty()) {
        // Foreign files list channels alphabetically: put colour channels in their usual order.
        auto rank = [](const std::string& n) {
            static const char* const usual[] = {"R", "G", "B", "A", "X", "Y", "Z"};
            for (int i = 0; i < 7; ++i)
                if (n == usual[i]) return i;
            return 7;
        };
        std::stable_sort(names.begin(), names.end(),
                         [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
        for (const std::string& n : names) {
            if (n.rfind("meta.", 0) == 0) continue;
            Info i;
            i.name = n;
            if (n == "X" || n == "Y" || n == "Z") i.response = Response::Luminous;
            order.push_back(i);
        }
    }
    bool hasSpp = std::find(names.begin(), names.end(), "meta.spp") != names.end();
    bool hasDepth = std::find(names.begin(), names.end(), "meta.depth") != names.end();

    std::vector<std::vector<float>> planes(order.size() + 2, std::vector<float>());
    Imf::FrameBuffer fb;
    auto slice = [&](const std::string& name, std::vector<float>& plane) {
        plane.assign(pixels, 0.0f);
        fb.insert(name, Imf::Slice::Make(Imf::FLOAT, plane.data(), dw));
    };
    for (size_t i = 0; i < order.size(); ++i) slice(order[i].name, planes[i]);
    if (hasSpp) slice("meta.spp", planes[order.size()]);
    if (hasDepth) slice("meta.depth", planes[order.size() + 1]);
    file.setFrameBuffer(fb);
    file.readPixels(dw.min.y, dw.max.y);

    rec = Record();
    rec.width = int32_t(W);
    rec.height = int32_t(H);
    for (const Info& i : order) rec.channels.push_back({i.name, i.response, i.response == Response::Spectral ? i.wavelength : 0.0});
    if (hasDepth) rec.depth.assign(pixels, 0.0f);
    if (!rec.allocate(&why)) return false;
    size_t c = order.size();
    for (int64_t x = 0; x < W; ++x)
        for (int64_t y = 0; y < H; ++y) {
            size_t src = size_t(y) * size_t(W) + size_t(x), p = size_t(x) * size_t(H) + size_t(y);
            double n = hasSpp ? double(planes[c][src]) : 1.0;
            if (!(n >= 0) || !std::isfinite(n)) n = 0;
            rec.count[p] = n;
            for (size_t ch = 0; ch < c; ++ch) {
                double v = planes[ch][src];
                rec.sum[p * c + ch] = v * n;
                rec.sumSq[p * c + ch] = v * v * n;
            }
            if (hasDepth) rec.depth[p] = planes[c + 1][src];
        }
    if (auto* a = h.findTypedAttribute<Imf::DoubleAttribute>("vezna.renderTime")) rec.renderTime = std::max(0.0, a->value());
    if (auto* a = h.findTypedAttribute<Imf::StringAttribute>("vezna.instrument")) rec.instrumentName = a->value();
    if (auto* a = h.findTypedAttribute<Imf::StringAttribute>("vezna.output")) rec.outputName = a->value();
    rec.defaultFormat = "exr";
    return true;
}

bool isExr(const char* d, size_t n) { return n >= 4 && (unsigned char)d[0] == 0x76 && d[1] == 0x2f && d[2] == 0x31 && d[3] == 0x01; }
bool isPng(const char* d, size_t n) { return n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0; }
bool isVzraw(const char* d, size_t n) { return n >= 8 && std::memcmp(d, kVzrawMagic, 8) == 0; }

// ---------------------------------------------------------------- PNG

struct PngState {
    std::string* out = nullptr;
    const char* in = nullptr;
    size_t inLeft = 0;
    char message[200] = {0};
};

void pngError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "PNG error");
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    try {
        s->out->append(reinterpret_cast<const char*>(data), n);
    } catch (...) {
        png_error(png, "out of memory");
    }
}
void pngFlush(png_structp) {}

void pngRead(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    if (n > s->inLeft) png_error(png, "truncated PNG data");
    std::memcpy(data, s->in, n);
    s->in += n;
    s->inLeft -= n;
}

// rgb: 8-bit, row-major.
bool encodePng(const std::vector<uint8_t>& rgb, int W, int H, const std::string& icc, std::string& out, std::string& why) {
    PngState state;
    state.out = &out;
    std::vector<png_bytep> rows(static_cast<size_t>(H));
    for (int y = 0; y < H; ++y) rows[size_t(y)] = const_cast<png_bytep>(&rgb[size_t(y) * size_t(W) * 3]);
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
    if (!icc.empty())
        png_set_iCCP(png, info, "sRGB", PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(icc.data()),
                     png_uint_32(icc.size()));
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

bool decodePng(const char* data, size_t size, Record& rec, std::string& why) {
    PngState state;
    state.in = data;
    state.inLeft = size;
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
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
    png_read_info(png, info);
    W = png_get_image_width(png, info);
    H = png_get_image_height(png, info);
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
    pixels.resize(size_t(W) * size_t(H) * size_t(channels));
    rows.resize(H);
    for (png_uint_32 y = 0; y < H; ++y) rows[y] = &pixels[size_t(y) * size_t(W) * size_t(channels)];
    png_read_image(png, rows.data());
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
    size_t c = size_t(channels);
    for (png_uint_32 y = 0; y < H; ++y)
        for (png_uint_32 x = 0; x < W; ++x) {
            size_t p = size_t(x) * H + y;
            rec.count[p] = 1;
            for (size_t ch = 0; ch < c; ++ch) {
                double v = srgbToLinear(pixels[(size_t(y) * W + x) * c + ch] / 255.0);
                rec.sum[p * c + ch] = v;
                rec.sumSq[p * c + ch] = v * v;
            }
        }
    rec.defaultFormat = "png";
    return true;
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};
void jpegExit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}

bool encodeJpeg(const std::vector<uint8_t>& rgb, int W, int H, const std::string& icc, std::string& out, std::string& why) {
    jpeg_compress_struct cinfo;
    JpegError err;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegExit;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        why = err.message;
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(W);
    cinfo.image_height = JDIMENSION(H);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (!icc.empty())
        jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(icc.data()), unsigned(icc.size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t(cinfo.next_scanline) * size_t(W) * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.assign(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return true;
}

// ---------------------------------------------------------------- formats of the output

bool resultFormatAllowed(OutputKind kind, const std::string& f) {
    switch (kind) {
        case OutputKind::Table: return f == "csv";
        case OutputKind::GlareReport: return f == "csv" || f == "txt" || f == "html";
        default: return f == "jpg" || f == "jpeg" || f == "png" || f == "exr" || f == "hdr";
    }
}

std::string resolvePath(const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    std::string dir = nerix::workingDirectory();
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

int writeFile(const std::string& name, const std::string& bytes) {
    std::string path = resolvePath(name);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f.write(bytes.data(), std::streamsize(bytes.size()));
    if (f) f.close();
    if (!f) {
        nerix::log(Error, "Raw: could not write \"" + path + "\"");
        return WriteIoError;
    }
    return WriteOk;
}

bool readFile(const std::string& name, std::string& bytes) {
    std::string why;
    if (!nerix::readRegularFile(resolvePath(name), bytes, why, kMaxResultFile)) {
        nerix::log(Error, "Raw: " + why);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- vzraw

std::string encodeVzraw(const Record& rec) {
    ByteWriter w;
    w.out.append(kVzrawMagic, 8);
    w.put<uint16_t>(kVzrawVersion);
    w.put<uint16_t>(0);
    w.put<int32_t>(rec.width);
    w.put<int32_t>(rec.height);
    w.put<uint32_t>(uint32_t(rec.channels.size()));
    for (const Channel& c : rec.channels) {
        w.str(c.name);
        w.put<uint8_t>(uint8_t(c.response));
        w.put<double>(c.wavelength);
    }
    w.put<double>(rec.renderTime);
    w.put<uint8_t>(uint8_t((rec.draft ? FlagDraft : 0) | (rec.filtered ? FlagFiltered : 0) | (rec.snr ? FlagSnr : 0) |
                           (rec.depth.empty() ? 0 : FlagDepth)));
    w.put<uint32_t>(uint32_t(rec.quantities.size()));
    for (const auto& q : rec.quantities) {
        w.put<int32_t>(q.first);
        w.put<double>(q.second);
    }
    w.put<double>(rec.pixelSolidAngle);
    w.str(rec.instrumentName);
    w.list(rec.instrumentOutputs);
    w.blob(rec.instrumentNode);
    w.str(rec.outputName);
    w.put<uint8_t>(uint8_t(rec.outputKind));
    w.list(rec.outputFormats);
    w.str(rec.defaultFormat);
    w.list(rec.xHeaders);
    w.list(rec.yHeaders);
    w.blob(rec.outputNode);
    w.array(rec.sum);
    w.array(rec.sumSq);
    w.array(rec.count);
    if (!rec.depth.empty()) w.array(rec.depth);
    uint32_t crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(w.out.data()), w.out.size()));
    w.put<uint32_t>(crc);
    return std::move(w.out);
}

bool decodeVzraw(const char* data, size_t size, Record& out, std::string& why) {
    if (!data || size < 8 + 4 + 4 || !isVzraw(data, size)) {
        why = "not a vzraw file";
        return false;
    }
    uint32_t stored;
    std::memcpy(&stored, data + size - 4, 4);
    if (uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(data), size - 4)) != stored) {
        why = "truncated or corrupted (checksum mismatch)";
        return false;
    }
    ByteReader r(data + 8, size - 8 - 4);
    uint16_t version = r.get<uint16_t>();
    r.get<uint16_t>();
    if (version != kVzrawVersion) {
        why = "unsupported vzraw version " + std::to_string(version);
        return false;
    }
    Record rec;
    rec.width = r.get<int32_t>();
    rec.height = r.get<int32_t>();
    uint32_t nch = r.get<uint32_t>();
    if (!r.ok() || !sizeAllowed(rec.width, rec.height, nch, &why)) {
        if (why.empty()) why = "truncated header";
        return false;
    }
    if (nch > r.left() / 13) {  // each channel takes at least 13 bytes
        why = "channel table larger than the file";
        return false;
    }
    for (uint32_t i = 0; i < nch && r.ok(); ++i) {
        Channel c;
        c.name = r.str();
        uint8_t resp = r.get<uint8_t>();
        c.wavelength = r.get<double>();
        if (resp > uint8_t(Response::Spectral) || !std::isfinite(c.wavelength)) {
            why = "bad channel description";
            return false;
        }
        c.response = Response(resp);
        rec.channels.push_back(std::move(c));
    }
    rec.renderTime = r.get<double>();
    uint8_t flags = r.get<uint8_t>();
    rec.draft = flags & FlagDraft;
    rec.filtered = flags & FlagFiltered;
    rec.snr = flags & FlagSnr;
    uint32_t nq = r.get<uint32_t>();
    if (!r.ok() || nq > kQuantityCount) {
        why = "bad quantity table";
        return false;
    }
    rec.quantities.clear();
    for (uint32_t i = 0; i < nq && r.ok(); ++i) {
        int32_t q = r.get<int32_t>();
        double f = r.get<double>();
        rec.quantities.emplace_back(q, f);
    }
    rec.pixelSolidAngle = r.get<double>();
    rec.instrumentName = r.str();
    rec.instrumentOutputs = r.list();
    rec.instrumentNode = r.blob();
    rec.outputName = r.str();
    uint8_t kind = r.get<uint8_t>();
    rec.outputFormats = r.list();
    rec.defaultFormat = r.str();
    rec.xHeaders = r.list();
    rec.yHeaders = r.list();
    rec.outputNode = r.blob();
    if (!r.ok() || kind > uint8_t(OutputKind::GlareReport)) {
        why = "truncated or bad record";
        return false;
    }
    rec.outputKind = OutputKind(kind);
    size_t n = rec.pixelCount() * rec.channels.size();
    r.array(rec.sum, n);
    r.array(rec.sumSq, n);
    r.array(rec.count, rec.pixelCount());
    if (flags & FlagDepth) r.array(rec.depth, rec.pixelCount());
    if (!r.ok()) {
        why = "pixel data shorter than the size";
        return false;
    }
    if (r.left() != 0) {
        why = "unexpected bytes after the pixel data";
        return false;
    }
    if (!rec.consistent(&why)) return false;
    out = std::move(rec);
    return true;
}

int encodeRaw(const Record& rec, const std::string& format, std::string& out) {
    std::string f = lower(format);
    try {
        if (f == "vzraw") {
            out = encodeVzraw(rec);
        } else if (f == "csv") {
            out = encodeRawCsv(rec);
        } else if (f == "exr") {
            out = encodeRawExr(rec);
        } else if (f == "hdr") {
            out = encodeHdr(linearRgb(rec, false), rec.width, rec.height);
        } else {
            nerix::log(Error, "Raw: unknown raw format \"" + format + "\" (vzraw, csv, exr, hdr)");
            return WriteBadFormat;
        }
    } catch (const std::exception& e) {
        nerix::log(Error, std::string("Raw: could not encode ") + f + ": " + e.what());
        return WriteIoError;
    }
    return WriteOk;
}

int encodeResult(const Record& rec, nerix_raw_t& obj, const std::string& format, std::string& out) {
    std::string f = lower(format);
    if (!resultFormatAllowed(rec.outputKind, f)) {
        nerix::log(Error, "Raw: the " + std::string(outputKindName(rec.outputKind)) + " output \"" + rec.outputName +
                              "\" cannot be written as \"" + format + "\"");
        return WriteBadFormat;
    }
    try {
        std::string why;
        if (rec.outputKind == OutputKind::Table) {
            out = encodeTableCsv(rec);
        } else if (rec.outputKind == OutputKind::GlareReport) {
            out = encodeGlare(rec, f);
        } else if (f == "exr") {
            out = encodeRgbExr(linearRgb(rec, true), rec.width, rec.height);
        } else if (f == "hdr") {
            out = encodeHdr(linearRgb(rec, true), rec.width, rec.height);
        } else {
            if (!renderImage8bit(obj)) {
                nerix::log(Error, "Raw: the result has no image to write");
                return WriteEmpty;
            }
            int W = rec.width, H = rec.height;
            std::vector<uint8_t> rgb(size_t(W) * size_t(H) * 3);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const uint8_t* px = &obj.image[size_t(y) * size_t(obj.imageStride) + size_t(x) * 4];
                    uint8_t* o = &rgb[(size_t(y) * size_t(W) + size_t(x)) * 3];
                    o[0] = px[2];
                    o[1] = px[1];
                    o[2] = px[0];
                }
            bool ok = f == "png" ? encodePng(rgb, W, H, iccProfile(), out, why) : encodeJpeg(rgb, W, H, iccProfile(), out, why);
            if (!ok) {
                nerix::log(Error, "Raw: could not encode " + f + ": " + why);
                return WriteIoError;
            }
        }
    } catch (const std::exception& e) {
        nerix::log(Error, std::string("Raw: could not encode ") + f + ": " + e.what());
        return WriteIoError;
    }
    return WriteOk;
}

namespace {
nerix_raw_t* readExrStream(Imf::IStream& stream, const std::string& what) {
    Record rec;
    std::string why;
    try {
        if (!decodeExr(stream, rec, why)) {
            nerix::log(Error, "Raw: cannot read " + what + ": " + why);
            return nullptr;
        }
    } catch (const std::exception& e) {
        nerix::log(Error, "Raw: cannot read " + what + ": " + e.what());
        return nullptr;
    } catch (...) {
        nerix::log(Error, "Raw: cannot read " + what);
        return nullptr;
    }
    return create(std::move(rec));
}

nerix_raw_t* readVzrawBytes(const char* data, size_t size, const std::string& what) {
    Record rec;
    std::string why;
    if (!decodeVzraw(data, size, rec, why)) {
        nerix::log(Error, "Raw: cannot read " + what + ": " + why);
        return nullptr;
    }
    return create(std::move(rec));
}
}  // namespace

}  // namespace nerix::raw

using namespace nerix::raw;

extern "C" {

NERIX_API nerix_raw_t* nerixRawReadVzraw(const char* filename) {
    if (!filename) return nullptr;
    std::string bytes;
    if (!readFile(filename, bytes)) return nullptr;
    return readVzrawBytes(bytes.data(), bytes.size(), "\"" + std::string(filename) + "\"");
}

NERIX_API nerix_raw_t* nerixRawReadOpenExr(const char* filename) {
    if (!filename) return nullptr;
    std::string bytes;
    if (!readFile(filename, bytes)) return nullptr;
    if (!isExr(bytes.data(), bytes.size())) {
        nerix::log(Error, "Raw: \"" + std::string(filename) + "\" is not an OpenEXR file");
        return nullptr;
    }
    MemoryIStream stream(bytes.data(), bytes.size());
    return readExrStream(stream, "\"" + std::string(filename) + "\"");
}

NERIX_API nerix_raw_t* nerixRawFromImageNode(const char* data, int64_t size) {
    if (!data || size <= 0) {
        nerix::log(Error, "Raw: no image node data given");
        return nullptr;
    }
    size_t n = size_t(size);
    if (isVzraw(data, n)) return readVzrawBytes(data, n, "the image node's vzraw data");
    if (isExr(data, n)) {
        MemoryIStream stream(data, n);
        return readExrStream(stream, "the image node's OpenEXR data");
    }
    if (isPng(data, n)) {
        Record rec;
        std::string why;
        if (!decodePng(data, n, rec, why)) {
            nerix::log(Error, "Raw: cannot read the image node's PNG data: " + why);
            return nullptr;
        }
        return create(std::move(rec));
    }
    nerix::log(Error, "Raw: unsupported image node data: a vzraw buffer, a PNG or an OpenEXR image is expected");
    return nullptr;
}

NERIX_API int nerixRawWriteResult(nerix_raw_t* raw, const char* filename, const char* format) {
    if (!filename || !format) return WriteBadHandle;
    std::string bytes;
    {
        Locked obj(raw);
        if (!obj) return WriteBadHandle;
        int status = encodeResult(obj->read(), *obj, format, bytes);
        if (status != WriteOk) return status;
    }
    return writeFile(filename, bytes);
}

NERIX_API char* nerixRawWriteResultBytes(nerix_raw_t* raw, int32_t* size, const char* format) {
    if (size) *size = 0;
    if (!format) return nullptr;
    std::string bytes;
    {
        Locked obj(raw);
        if (!obj || encodeResult(obj->read(), *obj, format, bytes) != WriteOk) return nullptr;
    }
    if (bytes.size() > size_t(std::numeric_limits<int32_t>::max())) {
        nerix::log(Error, "Raw: the result is too large to be returned as bytes");
        return nullptr;
    }
    char* out = nerix::makeBuffer(bytes.data(), bytes.size());
    if (out && size) *size = int32_t(bytes.size());
    return out;
}

NERIX_API int nerixRawWriteRaw(nerix_raw_t* raw, const char* filename, const char* format) {
    if (!filename || !format) return WriteBadHandle;
    std::string bytes;
    {
        Locked obj(raw);
        if (!obj) return WriteBadHandle;
        int status = encodeRaw(obj->read(), format, bytes);
        if (status != WriteOk) return status;
    }
    return writeFile(filename, bytes);
}

NERIX_API int nerixRawWriteAuto(nerix_raw_t* raw, const char* filename) {
    if (!filename) return WriteBadHandle;
    std::string name = filename;
    size_t slash = name.find_last_of('/');
    size_t dot = name.find_last_of('.');
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string ext = hasExt ? lower(name.substr(dot + 1)) : "";
    OutputKind kind;
    std::string defaultFormat;
    {
        Locked obj(raw);
        if (!obj) return WriteBadHandle;
        kind = obj->read().outputKind;
        defaultFormat = obj->read().defaultFormat;
    }
    if (ext.empty() || ext == "auto") {
        // No extension, or ".auto": the output's default format, which names the file.
        if (defaultFormat.empty()) defaultFormat = "vzraw";
        name = (hasExt ? name.substr(0, dot) : name) + "." + defaultFormat;
        ext = lower(defaultFormat);
    }
    if (ext == "vzraw") return nerixRawWriteRaw(raw, name.c_str(), "vzraw");
    if (resultFormatAllowed(kind, ext)) return nerixRawWriteResult(raw, name.c_str(), ext.c_str());
    if (ext == "csv" || ext == "exr" || ext == "hdr") return nerixRawWriteRaw(raw, name.c_str(), ext.c_str());
    nerix::log(Error, "Raw: cannot guess a format from \"" + std::string(filename) + "\"");
    return WriteBadFormat;
}

}  // extern "C"
