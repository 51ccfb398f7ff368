// OpenEXR: the raw result (every channel, sample counts and depth) and the RGB result image, and
// any scanline or tiled OpenEXR image read back into a result.
#include <algorithm>
#include <cmath>
#include <cstring>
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

#include "raw_formats.h"

namespace nerix::raw {
namespace {

// An Imf::OStream backed by a caller's string. A write lands wherever seekp last put the position,
// and the string grows as needed.
class MemoryOStream : public Imf::OStream {
public:
    explicit MemoryOStream(std::string& out) : Imf::OStream("memory"), out_(out) {}
    void write(const char c[], int n) override {
        if (n <= 0) return;
        // The string only grows, never shrinks, so a write after seeking back overwrites bytes in
        // place.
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

// An Imf::IStream over a borrowed buffer that must outlive the stream; the bytes are read where
// they lie.
class MemoryIStream : public Imf::IStream {
public:
    MemoryIStream(const char* data, uint64_t size) : Imf::IStream("memory"), data_(data), size_(size) {}
    bool read(char c[], int n) override {
        // Any read past the end throws Iex::InputExc, which decodeExr turns into why. The pos_ >
        // size_ test comes first so that the subtraction cannot wrap after a seek beyond the end.
        if (n < 0 || pos_ > size_ || uint64_t(n) > size_ - pos_) throw Iex::InputExc("Unexpected end of data.");
        std::memcpy(c, data_ + pos_, size_t(n));
        pos_ += uint64_t(n);
        // Reports whether bytes remain after this read.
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
    // Every channel is written as 32-bit float with ZIP compression.
    Imf::Header h(W, H);
    h.compression() = Imf::ZIP_COMPRESSION;
    for (auto it = extra.begin(); it != extra.end(); ++it)
        if (h.find(it.name()) == h.end()) h.insert(it.name(), it.attribute());
    Imf::FrameBuffer fb;
    for (const auto& c : channels) {
        h.channels().insert(c.first, Imf::Channel(Imf::FLOAT));
        // The x stride is one float and the y stride is W floats, so each plane must be row-major
        // with exactly W*H values.
        fb.insert(c.first, Imf::Slice(Imf::FLOAT, (char*)c.second.data(), sizeof(float), sizeof(float) * size_t(W)));
    }
    std::string out;
    MemoryOStream stream(out);
    Imf::OutputFile file(stream, h);
    file.setFrameBuffer(fb);
    // writePixels(H) writes every row in one call, and out is filled through the stream before
    // returning.
    file.writePixels(H);
    return out;
}

// Converts a channel from the record's layout, where pixel p = x*height + y, to OpenEXR's
// row-major order. In a 3×2 image, pixel (1,0) moves from record index 2 to plane index 1.
std::vector<float> channelPlane(const Record& rec, size_t ch) {
    std::vector<float> v(rec.pixelCount());
    for (int x = 0; x < rec.width; ++x)
        for (int y = 0; y < rec.height; ++y) {
            size_t p = size_t(x) * size_t(rec.height) + size_t(y);
            v[size_t(y) * size_t(rec.width) + size_t(x)] = float(rec.value(p, ch));
        }
    return v;
}

// Maps each result channel to a float plane, an optional meta.spp to sample counts and an optional
// meta.depth to depth. OpenEXR errors escape as exceptions for decodeExr to catch.
bool decodeExrStream(Imf::IStream& stream, Record& rec, std::string& why) {
    Imf::InputFile file(stream);
    const Imf::Header& h = file.header();
    Imath::Box2i dw = h.dataWindow();
    // Width and height are computed in 64 bits so that an extreme data window cannot overflow
    // before sizeAllowed checks it.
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
    // Each line of the attribute is name, response and wavelength separated by tabs. Lines with
    // fewer fields are skipped, and names that are not channels of this file are dropped.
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
    // This branch is also taken when the attribute exists but none of its names matched a channel.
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
            // meta.* channels hold counts and depth, not result values, so they never become
            // result channels.
            if (n.rfind("meta.", 0) == 0) continue;
            Info i;
            i.name = n;
            if (n == "X" || n == "Y" || n == "Z") i.response = Response::Luminous;
            order.push_back(i);
        }
    }
    bool hasSpp = std::find(names.begin(), names.end(), "meta.spp") != names.end();
    bool hasDepth = std::find(names.begin(), names.end(), "meta.depth") != names.end();

    // Slots 0..c-1 hold the result channels, slot c holds meta.spp and slot c+1 holds meta.depth;
    // a slot that is not read stays empty.
    std::vector<std::vector<float>> planes(order.size() + 2, std::vector<float>());
    Imf::FrameBuffer fb;
    auto slice = [&](const std::string& name, std::vector<float>& plane) {
        plane.assign(pixels, 0.0f);
        // Slice::Make offsets the pointer by the data window's origin, so plane index 0 is the
        // window's top-left pixel whatever dw.min is.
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
    // A wavelength is kept only for spectral channels; every other channel gets 0.
    for (const Info& i : order) rec.channels.push_back({i.name, i.response, i.response == Response::Spectral ? i.wavelength : 0.0});
    if (hasDepth) rec.depth.assign(pixels, 0.0f);
    if (!rec.allocate(&why)) return false;
    size_t c = order.size();
    // Each stored value is taken as a mean over n samples, giving sum = v*n and sumSq = v*v*n. For
    // example, v = 0.5 with meta.spp 4 gives sum 2 and sumSq 1. Without meta.spp, n is 1.
    for (int64_t x = 0; x < W; ++x)
        for (int64_t y = 0; y < H; ++y) {
            size_t src = size_t(y) * size_t(W) + size_t(x), p = size_t(x) * size_t(H) + size_t(y);
            double n = hasSpp ? double(planes[c][src]) : 1.0;
            // Negative, NaN and infinite counts become 0. The negated comparison is what catches
            // NaN.
            if (!(n >= 0) || !std::isfinite(n)) n = 0;
            rec.count[p] = n;
            for (size_t ch = 0; ch < c; ++ch) {
                double v = planes[ch][src];
                rec.sum[p * c + ch] = v * n;
                rec.sumSq[p * c + ch] = v * v * n;
            }
            if (hasDepth) rec.depth[p] = planes[c + 1][src];
        }
    // renderTime is clamped to non-negative. A missing attribute leaves the default from Record().
    if (auto* a = h.findTypedAttribute<Imf::DoubleAttribute>("vezna.renderTime")) rec.renderTime = std::max(0.0, a->value());
    if (auto* a = h.findTypedAttribute<Imf::StringAttribute>("vezna.instrument")) rec.instrumentName = a->value();
    if (auto* a = h.findTypedAttribute<Imf::StringAttribute>("vezna.output")) rec.outputName = a->value();
    rec.defaultFormat = "exr";
    return true;
}

}  // namespace

bool isExr(const char* d, size_t n) { return n >= 4 && (unsigned char)d[0] == 0x76 && d[1] == 0x2f && d[2] == 0x31 && d[3] == 0x01; }

// Writes the per-pixel values from channelPlane, not sum and sumSq, so reading the file back
// rebuilds sumSq as v*v*n. The vezna.channels table lets decodeExrStream restore channel order,
// response and wavelength.
std::string encodeRawExr(const Record& rec) {
    std::vector<std::pair<std::string, std::vector<float>>> planes;
    std::string layout;
    for (size_t ch = 0; ch < rec.channels.size(); ++ch) {
        const Channel& c = rec.channels[ch];
        planes.emplace_back(c.name, channelPlane(rec, ch));
        // One line per channel in record order: name, response name and wavelength, separated by
        // tabs.
        layout += c.name + "\t" + responseName(c.response) + "\t" + formatNumber(c.wavelength) + "\n";
    }
    std::vector<float> spp(rec.pixelCount()), depth;
    // Sample counts get the same column-major to row-major reordering as channelPlane.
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

// rgb is interleaved row-major, three floats per pixel, so pixel p's green is rgb[p*3 + 1]. With
// no vezna attributes, the file reads back through the foreign-file path.
std::string encodeRgbExr(const std::vector<float>& rgb, int W, int H) {
    std::vector<std::pair<std::string, std::vector<float>>> planes = {{"R", {}}, {"G", {}}, {"B", {}}};
    for (int i = 0; i < 3; ++i) {
        planes[size_t(i)].second.resize(size_t(W) * size_t(H));
        for (size_t p = 0; p < size_t(W) * size_t(H); ++p) planes[size_t(i)].second[p] = rgb[p * 3 + size_t(i)];
    }
    return encodeExr(W, H, planes, Imf::Header());
}

// OpenEXR's exceptions and any other throw all become a false return with why set.
bool decodeExr(const char* data, size_t size, Record& rec, std::string& why) {
    try {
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
