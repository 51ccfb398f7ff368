// OpenEXR: the raw result (every channel, sample counts and depth) and the RGB result image, and
// any scanline or tiled OpenEXR image read back into a result.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDoubleAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/Iex.h>

#include "formats.h"

namespace nerix::raw {
namespace {

class OutputStream : public Imf::OStream {
public:
    explicit OutputStream(Output& out) : Imf::OStream("output"), out_(out) {}
    void write(const char c[], int n) override {
        if (n > 0) out_.write(c, size_t(n));
    }
    uint64_t tellp() override { return out_.tell(); }
    void seekp(uint64_t pos) override { out_.seek(pos); }

private:
    Output& out_;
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

// ---------------------------------------------------------------- checking a file before reading it
//
// OpenEXR sizes its tables and buffers from the headers alone. Before a file reaches it, the
// headers are read here and held against the file: every chunk that the image needs has its
// entry in an offset table, lies inside the file, belongs where the table puts it, and is no
// longer than its pixels uncompressed (exactly as long when stored without compression). So
// what OpenEXR allocates is bounded by the bytes there are, and no pixel is read from nowhere.

enum ExrVersionFlags : uint32_t { ExrTiled = 0x200, ExrLongNames = 0x400, ExrDeep = 0x800, ExrMultiPart = 0x1000 };

struct ExrChannel {
    std::string name;
    int type = -1;  // an Imf::PixelType: UINT, HALF or FLOAT
    int xSampling = 1, ySampling = 1;
};

struct ExrPart {
    bool hasWindow = false;
    int64_t minX = 0, minY = 0, maxX = -1, maxY = -1;
    int compression = -1;
    bool hasTiles = false;
    uint32_t tileW = 0, tileH = 0;
    int levelMode = 0, rounding = 0;  // levels: 0 one, 1 mipmap, 2 ripmap; rounding: 0 down, 1 up
    std::string type;
    int64_t chunkCount = -1;  // as the header says, -1 when it doesn't
    std::vector<ExrChannel> channels;

    int64_t width() const { return maxX - minX + 1; }
    int64_t height() const { return maxY - minY + 1; }
    bool tiled(uint32_t flags) const {
        return type.empty() ? (flags & ExrTiled) != 0 : type == "tiledimage" || type == "deeptile";
    }
    bool deep(uint32_t flags) const {
        return type.empty() ? (flags & ExrDeep) != 0 : type.rfind("deep", 0) == 0;
    }
    int64_t pixelBytes() const {
        int64_t b = 0;
        for (const ExrChannel& c : channels) b += c.type == Imf::HALF ? 2 : 4;
        return b;
    }
};

class ExrCursor {
public:
    ExrCursor(const char* data, size_t size) : p_(reinterpret_cast<const unsigned char*>(data)), end_(p_ + size) {}
    bool ok() const { return ok_; }
    size_t left() const { return size_t(end_ - p_); }
    const unsigned char* at() const { return p_; }
    bool skip(size_t n) {
        if (!ok_ || n > left()) return ok_ = false;
        p_ += n;
        return true;
    }
    uint64_t u(int bytes) {
        uint64_t v = 0;
        if (!skip(size_t(bytes))) return 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p_[i - bytes];
        return v;
    }
    int32_t i32() { return int32_t(uint32_t(u(4))); }
    // A NUL-terminated name of at most 255 bytes.
    std::string name() {
        for (size_t i = 0; ok_ && i < left() && i < 256; ++i)
            if (p_[i] == 0) {
                std::string s(reinterpret_cast<const char*>(p_), i);
                p_ += i + 1;
                return s;
            }
        ok_ = false;
        return {};
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
    bool ok_ = true;
};

bool fail(std::string& why, const std::string& text) {
    why = text;
    return false;
}

// Channel names in the `vezna.channels` lines: the control characters that separate fields and
// lines, and '%' itself, as %XX (a name without them is written as it is).
std::string escapeLayoutName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : name) {
        if (ch < 0x20 || ch == '%') {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        } else {
            out += char(ch);
        }
    }
    return out;
}

std::string unescapeLayoutName(const std::string& text) {
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
            out += char(digit(text[i + 1]) * 16 + digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The size of a value of a typed attribute that OpenEXR reads by its type, not by the size the file
// gives; -1 for the types read by that size (strings, vectors, opaque types) or checked apart.
int fixedAttributeSize(const std::string& type) {
    static const std::pair<const char*, int> sizes[] = {
        {"box2i", 16}, {"box2f", 16}, {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},
        {"deepImageState", 1}, {"double", 8}, {"float", 4}, {"int", 4}, {"rational", 8},
        {"timecode", 8}, {"keycode", 28}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12},
        {"v3f", 12}, {"v3d", 24}, {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128},
        {"chromaticities", 32}, {"tiledesc", 9},
    };
    for (const auto& [name, size] : sizes)
        if (type == name) return size;
    return -1;
}

// Reads the attributes of one header up to its terminating NUL; false on a malformed header. A
// typed attribute whose given size differs from what OpenEXR reads for its type is malformed: OpenEXR
// would read on from another place than this check does (and could allocate what a later field
// announces).
bool readExrHeader(ExrCursor& in, ExrPart& part) {
    for (;;) {
        std::string name = in.name();
        if (!in.ok()) return false;
        if (name.empty()) return true;
        std::string type = in.name();
        int32_t size = in.i32();
        if (!in.ok() || size < 0 || size_t(size) > in.left()) return false;
        ExrCursor value(reinterpret_cast<const char*>(in.at()), size_t(size));
        in.skip(size_t(size));
        const int fixed = fixedAttributeSize(type);
        if (fixed >= 0 && size != fixed) return false;
        if (type == "chlist") {
            // Read up to its terminating empty name, whatever the size says: it must end there.
            for (;;) {
                std::string channel = value.name();
                if (!value.ok()) return false;
                if (channel.empty()) break;
                value.skip(16);
            }
            if (value.left() != 0) return false;
            value = ExrCursor(reinterpret_cast<const char*>(in.at()) - size, size_t(size));
        } else if (type == "preview") {
            // Width and height, then 4 bytes a pixel: allocated from the two numbers.
            const uint64_t w = value.u(4), h = value.u(4);
            if (!value.ok() || w * h > value.left() / 4 || w * h * 4 != value.left()) return false;
        }
        if (name == "channels" && type == "chlist") {
            for (;;) {
                ExrChannel c;
                c.name = value.name();
                if (!value.ok()) return false;
                if (c.name.empty()) break;
                c.type = value.i32();
                value.skip(4);  // pLinear and reserved
                c.xSampling = value.i32();
                c.ySampling = value.i32();
                if (!value.ok()) return false;
                part.channels.push_back(std::move(c));
            }
        } else if (name == "compression" && type == "compression") {
            part.compression = int(value.u(1));
        } else if (name == "dataWindow" && type == "box2i") {
            part.minX = value.i32();
            part.minY = value.i32();
            part.maxX = value.i32();
            part.maxY = value.i32();
            part.hasWindow = value.ok();
        } else if (name == "tiles" && type == "tiledesc") {
            part.tileW = uint32_t(value.u(4));
            part.tileH = uint32_t(value.u(4));
            int mode = int(value.u(1));
            part.levelMode = mode & 0xf;
            part.rounding = mode >> 4;
            part.hasTiles = value.ok();
        } else if (name == "type" && type == "string") {
            part.type.assign(reinterpret_cast<const char*>(value.at()), value.left());
        } else if (name == "chunkCount" && type == "int") {
            part.chunkCount = value.i32();
        }
        if (!value.ok()) return false;
    }
}

// Scanlines in one chunk, by compression (0 none, 1 rle, 2 zips, 3 zip, 4 piz, 5 pxr24, 6 b44,
// 7 b44a, 8 dwaa, 9 dwab); 0 for a compression this reader does not know.
int64_t linesPerChunk(int compression) {
    static const int64_t lines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    return compression >= 0 && compression < 10 ? lines[compression] : 0;
}

int64_t levelCount(int64_t size, int rounding) {
    int64_t n = 0;
    while ((int64_t(1) << n) < size) ++n;  // ceil(log2(size))
    if (rounding == 0 && (int64_t(1) << n) != size) --n;
    return n + 1;
}

int64_t levelSize(int64_t size, int64_t level, int rounding) {
    int64_t s = rounding == 0 ? size >> level : (size + (int64_t(1) << level) - 1) >> level;
    return std::max<int64_t>(s, 1);
}

// Chunks of a part, saturated just above `cap` (the caller refuses anything above it anyway).
int64_t chunksOf(const ExrPart& part, bool tiled, int64_t cap) {
    int64_t w = part.width(), h = part.height();
    if (!tiled) {
        int64_t lines = linesPerChunk(part.compression);
        return lines ? (h + lines - 1) / lines : cap + 1;
    }
    if (part.tileW == 0 || part.tileH == 0 || part.levelMode > 2 || part.rounding > 1) return cap + 1;
    auto times = [cap](int64_t a, int64_t b) { return a != 0 && b > cap / a ? cap + 1 : a * b; };
    auto tilesX = [&](int64_t l) { return (levelSize(w, l, part.rounding) + part.tileW - 1) / part.tileW; };
    auto tilesY = [&](int64_t l) { return (levelSize(h, l, part.rounding) + part.tileH - 1) / part.tileH; };
    if (part.levelMode == 0) return times(tilesX(0), tilesY(0));
    int64_t total = 0;
    if (part.levelMode == 1) {
        int64_t levels = levelCount(std::max(w, h), part.rounding);
        for (int64_t l = 0; l < levels && total <= cap; ++l) total += times(tilesX(l), tilesY(l));
        return std::min(total, cap + 1);
    }
    int64_t xs = 0, ys = 0;
    for (int64_t l = 0, n = levelCount(w, part.rounding); l < n && xs <= cap; ++l) xs += tilesX(l);
    for (int64_t l = 0, n = levelCount(h, part.rounding); l < n && ys <= cap; ++l) ys += tilesY(l);
    return times(std::min(xs, cap + 1), std::min(ys, cap + 1));
}

bool checkExrLayout(const char* data, size_t size, std::string& why) {
    ExrCursor in(data, size);
    in.skip(4);  // magic, checked by the caller
    uint32_t version = uint32_t(in.u(4));
    if (!in.ok() || (version & 0xff) != 2) return fail(why, "unsupported OpenEXR version");
    bool multi = version & ExrMultiPart;
    std::vector<ExrPart> parts;
    do {
        if (multi && in.ok() && in.left() && *in.at() == 0) {  // the empty header after the last
            in.skip(1);
            break;
        }
        parts.emplace_back();
        if (!readExrHeader(in, parts.back())) return fail(why, "malformed OpenEXR header");
    } while (multi && parts.size() < size / 8);
    if (parts.empty()) return fail(why, "malformed OpenEXR header");
    // The size of the image read (the first part's) before anything else is held against it.
    const ExrPart& first = parts[0];
    if (first.hasWindow && !imagePixelsAllowed(first.width(), first.height(), &why)) return false;

    const int64_t cap = int64_t(in.left());
    std::vector<int64_t> counts;
    int64_t tableEntries = 0;
    for (const ExrPart& p : parts) {
        bool tiled = p.tiled(version);
        if (!p.hasWindow || p.width() < 1 || p.height() < 1 || p.channels.empty() || (tiled && !p.hasTiles))
            return fail(why, "malformed OpenEXR header");
        if (linesPerChunk(p.compression) == 0) return fail(why, "unknown OpenEXR compression");
        int64_t n = chunksOf(p, tiled, cap);
        if (p.chunkCount >= 0 && !p.deep(version) && p.chunkCount != n && n <= cap)
            return fail(why, "the chunk count of the header does not match its image");
        n = std::max(n, p.chunkCount);
        counts.push_back(n);
        tableEntries += n;
        if (tableEntries > cap / 8) break;
    }
    // Each chunk takes at least an offset and a chunk header.
    if (tableEntries > cap / 16) return fail(why, "the file is too short for the image its header announces");

    if (first.deep(version)) return fail(why, "deep OpenEXR images are not supported");
    if (!sizeAllowed(first.width(), first.height(), int64_t(first.channels.size()), &why)) return false;
    for (const ExrChannel& c : first.channels) {
        if (c.type != Imf::UINT && c.type != Imf::HALF && c.type != Imf::FLOAT) return fail(why, "unknown OpenEXR pixel type");
        if (c.xSampling != 1 || c.ySampling != 1) return fail(why, "subsampled OpenEXR channels are not supported");
    }

    // The chunks of the first part, the one read.
    const size_t tablesEnd = size - size_t(cap) + size_t(tableEntries) * 8;
    ExrCursor table(data + (size - size_t(cap)), size_t(counts[0]) * 8);
    const bool tiled = first.tiled(version);
    const int64_t pixelBytes = first.pixelBytes();
    const int64_t lines = linesPerChunk(first.compression);
    const int64_t tilesX = tiled ? (first.width() + first.tileW - 1) / first.tileW : 1;
    const int64_t levelZero = tiled ? tilesX * ((first.height() + first.tileH - 1) / first.tileH) : counts[0];
    const size_t header = (multi ? 4 : 0) + (tiled ? 20 : 8);
    for (int64_t i = 0; i < counts[0]; ++i) {
        uint64_t offset = table.u(8);
        if (!table.ok() || offset < tablesEnd || offset > size || size - offset < header)
            return fail(why, "an OpenEXR chunk lies outside the file");
        if (i >= levelZero) continue;  // other levels of a tiled image are never read
        ExrCursor chunk(data + offset, size - size_t(offset));
        if (multi && chunk.i32() != 0) return fail(why, "an OpenEXR chunk belongs to another part");
        int64_t expected;
        if (tiled) {
            int64_t tx = chunk.i32(), ty = chunk.i32(), lx = chunk.i32(), ly = chunk.i32();
            if (tx != i % tilesX || ty != i / tilesX || lx != 0 || ly != 0)
                return fail(why, "an OpenEXR tile is not where its offset puts it");
            expected = std::min<int64_t>(first.tileW, first.width() - tx * first.tileW) *
                       std::min<int64_t>(first.tileH, first.height() - ty * first.tileH) * pixelBytes;
        } else {
            int64_t y = chunk.i32();
            if (y != first.minY + i * lines) return fail(why, "an OpenEXR chunk is not where its offset puts it");
            expected = std::min(lines, first.maxY - y + 1) * first.width() * pixelBytes;
        }
        int64_t bytes = chunk.i32();
        if (!chunk.ok() || bytes < 0 || uint64_t(bytes) > chunk.left())
            return fail(why, "an OpenEXR chunk is longer than the file");
        // Writers store a chunk uncompressed when compression would not make it shorter.
        if (bytes > expected || (first.compression == 0 && bytes != expected))
            return fail(why, "an OpenEXR chunk does not hold its pixels");
    }
    return true;
}

// OpenEXR's own thread pool on every core, while a file is read or written. The pool's threads
// are stopped once no file is in the works: a process forked later (Python's multiprocessing)
// would otherwise inherit a pool whose threads it does not have, and wait on them for ever. A
// thread count that the process set for itself is kept, and restored.
class ExrThreads {
public:
    ExrThreads() {
        std::lock_guard<std::mutex> lock(state().mutex);
        State& s = state();
        if (s.users++ == 0) {
            s.previous = Imf::globalThreadCount();
            if (s.previous < threads()) Imf::setGlobalThreadCount(threads());
        }
    }
    ~ExrThreads() {
        std::lock_guard<std::mutex> lock(state().mutex);
        State& s = state();
        if (--s.users == 0 && s.previous < threads()) Imf::setGlobalThreadCount(s.previous);
    }
    ExrThreads(const ExrThreads&) = delete;
    ExrThreads& operator=(const ExrThreads&) = delete;

    static int threads() { return int(std::max(1u, std::thread::hardware_concurrency())); }

private:
    struct State {
        std::mutex mutex;
        int users = 0, previous = 0;
    };
    static State& state() {
        static State* s = new State;  // never destroyed: files may be written at exit
        return *s;
    }
};

int exrThreads() { return ExrThreads::threads(); }

bool decodeExrStream(Imf::IStream& stream, Record& rec, std::string& why) {
    ExrThreads pool;
    Imf::InputFile file(stream, exrThreads());
    const Imf::Header& h = file.header();
    Imath::Box2i dw = h.dataWindow();
    int64_t W = int64_t(dw.max.x) - dw.min.x + 1, H = int64_t(dw.max.y) - dw.min.y + 1;
    std::vector<std::string> names;
    for (auto it = h.channels().begin(); it != h.channels().end(); ++it) names.push_back(it.name());
    if (!imagePixelsAllowed(W, H, &why) || !sizeAllowed(W, H, int64_t(names.size()), &why)) return false;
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
            i.name = unescapeLayoutName(i.name);
            parseResponse(resp, i.response);
            i.wavelength = std::strtod(wl.c_str(), nullptr);
            const bool listed = std::any_of(order.begin(), order.end(), [&](const Info& o) { return o.name == i.name; });
            if (!listed && std::find(names.begin(), names.end(), i.name) != names.end()) order.push_back(i);
        }
    }
    if (!order.empty()) {
        // A channel the lines do not name (added by another tool) is kept, after the others.
        for (const std::string& n : names) {
            if (n.rfind("meta.", 0) == 0) continue;
            if (std::none_of(order.begin(), order.end(), [&](const Info& i) { return i.name == n; })) {
                Info i;
                i.name = n;
                order.push_back(i);
            }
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

    // One interleaved buffer, left uninitialised: its pages are touched only as OpenEXR fills
    // them, so a file whose pixel data turns out bad costs no more memory than it holds.
    const size_t c = order.size();
    const size_t stride = c + (hasSpp ? 1 : 0) + (hasDepth ? 1 : 0);
    std::unique_ptr<float[]> buffer(new float[pixels * stride]);
    Imf::FrameBuffer fb;
    const size_t xStride = sizeof(float) * stride, yStride = xStride * size_t(W);
    auto slice = [&](const std::string& name, size_t k) {
        fb.insert(name, Imf::Slice::Make(Imf::FLOAT, buffer.get() + k, dw, xStride, yStride));
    };
    for (size_t i = 0; i < c; ++i) slice(order[i].name, i);
    if (hasSpp) slice("meta.spp", c);
    if (hasDepth) slice("meta.depth", stride - 1);
    file.setFrameBuffer(fb);
    file.readPixels(dw.min.y, dw.max.y);

    rec = Record();
    rec.width = int32_t(W);
    rec.height = int32_t(H);
    for (const Info& i : order) rec.channels.push_back({i.name, i.response, i.response == Response::Spectral ? i.wavelength : 0.0});
    if (hasDepth) rec.depth.assign(pixels, 0.0f);
    if (!rec.allocate(&why)) return false;
    // The record runs down columns, the file along rows: a few columns at a time.
    const float* in = buffer.get();
    const size_t width = size_t(W), height = size_t(H), band = 16;
    parallelFor((width + band - 1) / band, std::max<size_t>(1, 4096 / height), [&](size_t first, size_t last) {
        for (size_t x0 = first * band; x0 < std::min(width, last * band); x0 += band) {
            const size_t x1 = std::min(width, x0 + band);
            for (size_t y = 0; y < height; ++y)
                for (size_t x = x0; x < x1; ++x) {
                    const float* px = in + (y * width + x) * stride;
                    const size_t p = x * height + y;
                    double n = hasSpp ? double(px[c]) : 1.0;
                    if (!(n >= 0) || !std::isfinite(n)) n = 0;
                    rec.count[p] = n;
                    for (size_t ch = 0; ch < c; ++ch) {
                        double v = px[ch];
                        rec.sum[p * c + ch] = v * n;
                        rec.sumSq[p * c + ch] = v * v * n;
                    }
                    if (hasDepth) rec.depth[p] = px[stride - 1];
                }
        }
    });
    if (auto* a = h.findTypedAttribute<Imf::DoubleAttribute>("vezna.renderTime")) rec.renderTime = std::max(0.0, a->value());
    if (auto* a = h.findTypedAttribute<Imf::StringAttribute>("vezna.instrument")) rec.instrumentName = a->value();
    if (auto* a = h.findTypedAttribute<Imf::StringAttribute>("vezna.output")) rec.outputName = a->value();
    rec.defaultFormat = "exr";
    return true;
}

// ---------------------------------------------------------------- writing
//
// Compression. Rendered float data carries sampling noise that no lossless method shrinks much
// (2048 x 2048 noisy floats: RLE saves nothing, ZIP, ZIPS and PIZ 1 to 12 per cent, at 2 to 6
// times the time of RLE, itself well slower than none), while empty areas and constant planes
// (black surroundings, sample counts) shrink to little with RLE, and smooth data without noise
// (an analytic image, a depth plane) with ZIP, both quick on such data. So a sample of rows is
// written each way, and the fastest kept unless a slower one saves much: ZIP at its fastest level
// when it saves a quarter over the others, else RLE when it saves a tenth, else none. All three
// are read by every OpenEXR reader.
//
// Compressed files are written by OpenEXR, a band of rows at a time, the channels of a pixel side
// by side: OpenEXR compresses the band's chunks on its thread pool and a band stays in the caches.
// Uncompressed ones (the common case, noisy renders) have their lines laid out here, the same
// bytes as OpenEXR's: OpenEXR makes a task of its thread pool of every line and copies it a value
// at a time, which cost more than all the rest of the write; here tiles of the image go from the
// result straight into the file's layout, side by side, in the memory of the bytes returned.

struct ExrSource {
    int width = 0, height = 0;
    std::vector<std::string> names;  // the channels
    // Writes pixels [x0, x1) x [y0, y1): the float of channel i at pixel (x, y) goes to
    // planes[i] + (x - x0) xBytes + (y - y0) yBytes (any alignment). Called from several threads
    // at once, for different pixels.
    std::function<void(int x0, int x1, int y0, int y1, char* const* planes, size_t xBytes, size_t yBytes)> tile;
};

int linesPerChunkOf(Imf::Compression c) { return c == Imf::ZIP_COMPRESSION ? 16 : 1; }

// Tiles of the source, side by side: pixels [0, width) x [y0, y1), the float of channel i at pixel
// (x, y) going to planes[i] + x xBytes + (y - y0) yBytes. A tile is a square of 64 pixels a side:
// it reads runs of the result's columns; into lines of channels (xBytes of a float) it goes
// through a small buffer that holds it row by row, so that it is written in runs of whole cache
// lines, a few pages at a time.
void fillTiles(const ExrSource& src, int y0, int y1, const std::vector<char*>& planes, size_t xBytes, size_t yBytes,
               int left = 0, int right = -1) {
    const size_t tile = 64, W = size_t(right < 0 ? src.width : right) - size_t(left), rows = size_t(y1 - y0);
    const size_t k = planes.size(), across = (W + tile - 1) / tile, down = (rows + tile - 1) / tile;
    const bool runs = xBytes == sizeof(float);
    parallelFor(across * down, std::max<size_t>(1, 64 / std::min(rows, tile)), [&](size_t first, size_t last) {
        std::vector<char*> at(k);
        std::vector<float> buffer(runs ? tile * tile * k : 0);
        const size_t rowBytes = tile * k * sizeof(float);
        for (size_t t = first; t < last; ++t) {
            // Down a band of columns first: the next tile goes on with the columns just read.
            const size_t x0 = (t / down) * tile, x1 = std::min(W, x0 + tile);
            const size_t a = (t % down) * tile, b = std::min(rows, a + tile);
            if (!runs) {
                for (size_t i = 0; i < k; ++i) at[i] = planes[i] + x0 * xBytes + a * yBytes;
                src.tile(left + int(x0), left + int(x1), y0 + int(a), y0 + int(b), at.data(), xBytes, yBytes);
                continue;
            }
            char* base = reinterpret_cast<char*>(buffer.data());
            for (size_t i = 0; i < k; ++i) at[i] = base + i * tile * sizeof(float);
            src.tile(left + int(x0), left + int(x1), y0 + int(a), y0 + int(b), at.data(), sizeof(float), rowBytes);
            for (size_t y = a; y < b; ++y)
                for (size_t i = 0; i < k; ++i)
                    std::memcpy(planes[i] + x0 * sizeof(float) + y * yBytes,
                                base + (y - a) * rowBytes + i * tile * sizeof(float), (x1 - x0) * sizeof(float));
        }
    });
}

// Rows [y0, y1) of a source, columns [left, right) (right -1: all), the channels of a pixel side
// by side.
void fillRows(const ExrSource& src, int y0, int y1, float* to, int left = 0, int right = -1) {
    const size_t k = src.names.size(), width = size_t(right < 0 ? src.width : right) - size_t(left);
    std::vector<char*> planes;
    for (size_t i = 0; i < k; ++i) planes.push_back(reinterpret_cast<char*>(to + i));
    fillTiles(src, y0, y1, planes, k * sizeof(float), width * k * sizeof(float), left, right);
}

Imf::Header exrHeader(const ExrSource& src, Imf::Compression compression, const Imf::Header* extra) {
    Imf::Header h(src.width, src.height);
    h.compression() = compression;
    h.zipCompressionLevel() = 1;
    if (extra)
        for (auto it = extra->begin(); it != extra->end(); ++it)
            if (h.find(it.name()) == h.end()) h.insert(it.name(), it.attribute());
    for (const std::string& n : src.names) h.channels().insert(n, Imf::Channel(Imf::FLOAT));
    h.sanityCheck();  // before the first byte goes out
    return h;
}

// `sample`: a few rows to measure a compression by, compressed on this thread.
void writeCompressedExr(const ExrSource& src, const Imf::Header& h, Output& out, const float* whole, bool sample) {
    const size_t k = src.names.size(), xStride = sizeof(float) * k, yStride = xStride * size_t(src.width);
    // A chunk is stored as it is when compressing would not make it shorter.
    out.expect(yStride * size_t(src.height) + size_t(src.height) * 16 + (size_t(64) << 10));
    OutputStream stream(out);
    std::unique_ptr<ExrThreads> pool(sample ? nullptr : new ExrThreads);
    const int threads = sample ? 0 : exrThreads();
    Imf::OutputFile file(stream, h, threads);
    auto frame = [&](const float* base, int y0, int rows) {
        Imf::FrameBuffer fb;
        for (size_t i = 0; i < k; ++i)
            fb.insert(src.names[i], Imf::Slice::Make(Imf::FLOAT, base + i, Imath::V2i(0, y0), src.width, rows,
                                                     xStride, yStride));
        file.setFrameBuffer(fb);
    };
    if (whole) {
        frame(whole, 0, src.height);
        file.writePixels(src.height);
        return;
    }
    // Enough rows a band for every thread to have two chunks.
    const int band = std::max(64, 2 * std::max(threads, 1) * linesPerChunkOf(h.compression()));
    std::unique_ptr<float[]> rows(new float[size_t(std::min(band, src.height)) * size_t(src.width) * k]);
    for (int y0 = 0; y0 < src.height; y0 += band) {
        const int n = std::min(band, src.height - y0);
        fillRows(src, y0, y0 + n, rows.get());
        frame(rows.get(), y0, n);
        file.writePixels(n);
    }
}

void putLe32(char* to, uint32_t v) {
    for (int i = 0; i < 4; ++i) to[i] = char(v >> (8 * i));
}

void writeUncompressedExr(const ExrSource& src, const Imf::Header& h, Output& out) {
    const size_t W = size_t(src.width), H = size_t(src.height), k = src.names.size();
    // The header exactly as OpenEXR writes it: what precedes the offset table of a file that
    // OpenEXR opened and closed without lines.
    MemoryOutput head;
    {
        OutputStream stream(head);
        Imf::OutputFile empty(stream, h, 0);
    }
    if (head.size() < 8 * H) throw std::runtime_error("OpenEXR wrote no offset table");
    const size_t headerBytes = head.size() - 8 * H, lineBytes = W * k * sizeof(float), chunkBytes = 8 + lineBytes;
    if (lineBytes > size_t(INT32_MAX)) throw std::runtime_error("an OpenEXR line of more than 2 GB");
    // A line holds each channel's values in turn, the channels in the header's (alphabetical) order.
    std::vector<size_t> order;
    for (auto it = h.channels().begin(); it != h.channels().end(); ++it)
        order.push_back(size_t(std::find(src.names.begin(), src.names.end(), it.name()) - src.names.begin()));

    out.expect(headerBytes + H * (8 + chunkBytes));
    out.write(head.data(), headerBytes);
    std::string table(8 * H, '\0');
    for (size_t y = 0; y < H; ++y) {
        const uint64_t at = headerBytes + 8 * H + y * chunkBytes;
        putLe32(&table[8 * y], uint32_t(at));
        putLe32(&table[8 * y + 4], uint32_t(at >> 32));
    }
    out.write(table);

    // Lines [y0, y1) into `lines`.
    auto layOut = [&](char* lines, size_t y0, size_t y1) {
        for (size_t y = y0; y < y1; ++y) {
            putLe32(lines + (y - y0) * chunkBytes, uint32_t(y));  // the data window starts at 0
            putLe32(lines + (y - y0) * chunkBytes + 4, uint32_t(lineBytes));
        }
        std::vector<char*> planes(k);
        for (size_t j = 0; j < k; ++j) planes[order[j]] = lines + 8 + j * W * sizeof(float);
        fillTiles(src, int(y0), int(y1), planes, sizeof(float), chunkBytes);
    };
    // In memory, in place.
    if (char* lines = out.place(H * chunkBytes)) return layOut(lines, 0, H);
    // To a file, a band at a time in two buffers: one is written while the next is laid out.
    const size_t band = std::max<size_t>(1, std::min(H, (size_t(4) << 20) / chunkBytes));
    std::unique_ptr<char[]> buffers[2] = {std::unique_ptr<char[]>(new char[band * chunkBytes]),
                                          std::unique_ptr<char[]>(new char[band * chunkBytes])};
    std::thread writer;
    std::exception_ptr failure;
    auto finish = [&] {
        if (writer.joinable()) writer.join();
        if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
    };
    struct Joined {
        std::thread& t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } joined{writer};
    for (size_t y0 = 0, i = 0; y0 < H; y0 += band, ++i) {
        const size_t y1 = std::min(H, y0 + band);
        char* lines = buffers[i % 2].get();
        layOut(lines, y0, y1);
        finish();
        writer = std::thread([&out, &failure, lines, bytes = (y1 - y0) * chunkBytes] {
            try {
                out.write(lines, bytes);
            } catch (...) {
                failure = std::current_exception();
            }
        });
    }
    finish();
}

void writeExr(const ExrSource& src, Imf::Compression compression, const Imf::Header* extra, Output& out,
              const float* whole = nullptr, bool sample = false) {
    const Imf::Header h = exrHeader(src, compression, extra);
    if (compression == Imf::NO_COMPRESSION)
        writeUncompressedExr(src, h, out);
    else
        writeCompressedExr(src, h, out, whole, sample);
}

Imf::Compression chooseCompression(const ExrSource& src) {
    // Two chunks' worth of ZIP, a quarter and three quarters down the image and at most 512 pixels
    // wide in its middle, written both ways.
    const int band = 16, bands = src.height >= 4 * band ? 2 : 1, wide = 512;
    ExrSource sample = src;
    sample.height = bands == 1 ? src.height : bands * band;
    sample.width = std::min(src.width, wide);
    const int left = (src.width - sample.width) / 2, right = left + sample.width;
    const size_t rowFloats = src.names.size() * size_t(sample.width);
    std::vector<float> rows(size_t(sample.height) * rowFloats);
    if (rows.empty()) return Imf::NO_COMPRESSION;
    if (bands == 1) {
        fillRows(src, 0, src.height, rows.data(), left, right);
    } else {
        fillRows(src, src.height / 4, src.height / 4 + band, rows.data(), left, right);
        fillRows(src, src.height * 3 / 4, src.height * 3 / 4 + band, rows.data() + band * rowFloats, left, right);
    }
    MemoryOutput runs, zip;
    writeExr(sample, Imf::RLE_COMPRESSION, nullptr, runs, rows.data(), true);
    writeExr(sample, Imf::ZIP_COMPRESSION, nullptr, zip, rows.data(), true);
    const size_t none = rows.size() * sizeof(float), rle = runs.size(), plain = std::min(none, rle);
    if (zip.size() < plain - plain / 4) return Imf::ZIP_COMPRESSION;
    return rle < none - none / 10 ? Imf::RLE_COMPRESSION : Imf::NO_COMPRESSION;
}

}  // namespace

bool isExr(const char* d, size_t n) { return n >= 4 && (unsigned char)d[0] == 0x76 && d[1] == 0x2f && d[2] == 0x31 && d[3] == 0x01; }

void encodeRawExr(const Record& rec, Output& out) {
    ExrSource src;
    src.width = rec.width;
    src.height = rec.height;
    std::string layout;
    for (const Channel& c : rec.channels) {
        src.names.push_back(c.name);
        layout += escapeLayoutName(c.name) + "\t" + responseName(c.response) + "\t" + formatNumber(c.wavelength) + "\n";
    }
    src.names.push_back("meta.spp");
    const bool depth = !rec.depth.empty();
    if (depth) src.names.push_back("meta.depth");
    const size_t c = rec.channels.size(), height = size_t(rec.height);
    src.tile = [&](int x0, int x1, int y0, int y1, char* const* planes, size_t xBytes, size_t yBytes) {
        // The record runs down columns: each column of the tile is read front to back.
        for (size_t x = size_t(x0); x < size_t(x1); ++x)
            for (size_t y = size_t(y0); y < size_t(y1); ++y) {
                const size_t p = x * height + y, at = (x - size_t(x0)) * xBytes + (y - size_t(y0)) * yBytes;
                const double n = rec.count[p];
                const double* s = rec.sum.data() + p * c;  // no channels: never read
                auto put = [&](size_t ch, float v) { std::memcpy(planes[ch] + at, &v, sizeof v); };
                for (size_t ch = 0; ch < c; ++ch) put(ch, n > 0 ? float(s[ch] / n) : 0.0f);
                put(c, float(n));
                if (depth) put(c + 1, rec.depth[p]);
            }
    };
    Imf::Header extra;
    extra.insert("vezna.channels", Imf::StringAttribute(layout));
    extra.insert("vezna.renderTime", Imf::DoubleAttribute(rec.renderTime));
    extra.insert("vezna.instrument", Imf::StringAttribute(rec.instrumentName));
    extra.insert("vezna.output", Imf::StringAttribute(rec.outputName));
    writeExr(src, chooseCompression(src), &extra, out);
}

void encodeRgbExr(const Record& rec, Output& out) {
    ExrSource src;
    src.width = rec.width;
    src.height = rec.height;
    src.names = {"R", "G", "B"};
    // Filtered results are filtered as a whole; others are converted a band of rows at a time.
    std::vector<float> whole;
    if (rec.filtered) whole = linearRgb(rec, true);
    const ColourWeights weights = colourWeights(rec);
    const size_t rowFloats = size_t(rec.width) * 3;
    src.tile = [&](int x0, int x1, int y0, int y1, char* const* planes, size_t xBytes, size_t yBytes) {
        if (!rec.filtered) return linearRgbTile(rec, weights, x0, x1, y0, y1, planes, xBytes, yBytes);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                for (size_t i = 0; i < 3; ++i)
                    std::memcpy(planes[i] + size_t(x - x0) * xBytes + size_t(y - y0) * yBytes,
                                &whole[size_t(y) * rowFloats + size_t(x) * 3 + i], sizeof(float));
    };
    writeExr(src, chooseCompression(src), nullptr, out, whole.empty() ? nullptr : whole.data());
}

bool decodeExr(const char* data, size_t size, Record& rec, std::string& why) {
    try {
        if (!isExr(data, size) || !checkExrLayout(data, size, why)) {
            if (why.empty()) why = "not an OpenEXR file";
            return false;
        }
        MemoryIStream stream(data, size);
        return decodeExrStream(stream, rec, why);
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unreadable OpenEXR data";
    }
    return false;
}

}  // namespace nerix::raw
