// Test-only builder of render results, so that the tests need no renderer.
//
// Channel specs: entries separated by ',', each "name:response[:wavelength in nm]", response one
// of unknown, energy, luminous, spectral. Values come in the order of the module's arrays:
// x slowest, then y, then channel.
#include <cstdlib>
#include <sstream>

#include "nerix/raw/model.h"

using namespace nerix::raw;

namespace {

bool parseChannels(const char* spec, std::vector<Channel>& out) {
    if (!spec) return false;
    std::stringstream all(spec);
    std::string entry;
    while (std::getline(all, entry, ',')) {
        if (entry.empty()) continue;
        std::stringstream f(entry);
        std::string name, resp, wl;
        std::getline(f, name, ':');
        std::getline(f, resp, ':');
        std::getline(f, wl);
        Channel c;
        c.name = name;
        if (resp.empty()) resp = "unknown";
        if (name.empty() || !parseResponse(resp, c.response)) return false;
        if (!wl.empty()) c.wavelength = std::strtod(wl.c_str(), nullptr) * 1e-9;
        out.push_back(c);
    }
    return true;
}

std::vector<std::string> split(const char* text) {
    std::vector<std::string> out;
    if (!text || !*text) return out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, '|')) out.push_back(item);
    return out;
}

}  // namespace

extern "C" {

// A result of width x height pixels; `values` (may be null: zeros) are the pixel means, each
// made of `samples` identical samples.
NERIX_API nerix_raw_t* nerixTest_makeRaw(int width, int height, const char* channels, const double* values,
                                         double samples) {
    Record rec;
    rec.width = width;
    rec.height = height;
    std::string why;
    if (!parseChannels(channels, rec.channels) || !rec.allocate(&why)) return nullptr;
    size_t c = rec.channels.size();
    for (size_t p = 0; p < rec.pixelCount(); ++p) {
        rec.count[p] = samples;
        for (size_t ch = 0; ch < c; ++ch) {
            double v = values ? values[p * c + ch] : 0.0;
            rec.sum[p * c + ch] = v * samples;
            rec.sumSq[p * c + ch] = v * v * samples;
        }
    }
    return create(std::move(rec));
}

// Adds one sample (one value per channel) to a pixel.
NERIX_API bool nerixTest_rawAddSample(nerix_raw_t* raw, int x, int y, const double* values) {
    Locked obj(raw);
    if (!obj || !values || x < 0 || y < 0 || x >= obj->read().width || y >= obj->read().height) return false;
    Record& rec = obj->write();
    size_t p = size_t(x) * size_t(rec.height) + size_t(y), c = rec.channels.size();
    for (size_t ch = 0; ch < c; ++ch) {
        rec.sum[p * c + ch] += values[ch];
        rec.sumSq[p * c + ch] += values[ch] * values[ch];
    }
    rec.count[p] += 1;
    return true;
}

NERIX_API bool nerixTest_rawSetDepth(nerix_raw_t* raw, const float* depth) {
    Locked obj(raw);
    if (!obj || !depth) return false;
    Record& rec = obj->write();
    rec.depth.assign(depth, depth + rec.pixelCount());
    return true;
}

NERIX_API bool nerixTest_rawSetStats(nerix_raw_t* raw, double renderTime, bool draft) {
    Locked obj(raw);
    if (!obj) return false;
    Record& rec = obj->write();
    rec.renderTime = renderTime;
    rec.draft = draft;
    return true;
}

// Adds (or changes) a light quantity the result provides, with its factor from Raw.
NERIX_API bool nerixTest_rawSetQuantity(nerix_raw_t* raw, int quantity, double factor) {
    Locked obj(raw);
    if (!obj || quantity < 0 || quantity >= kQuantityCount) return false;
    Record& rec = obj->write();
    for (auto& q : rec.quantities)
        if (q.first == quantity) {
            q.second = factor;
            return true;
        }
    rec.quantities.emplace_back(quantity, factor);
    return true;
}

NERIX_API bool nerixTest_rawSetPixelSolidAngle(nerix_raw_t* raw, double steradians) {
    Locked obj(raw);
    if (!obj) return false;
    obj->write().pixelSolidAngle = steradians;
    return true;
}

// Presets are joined by '|'.
NERIX_API bool nerixTest_rawSetInstrument(nerix_raw_t* raw, const char* name, const char* presets) {
    Locked obj(raw);
    if (!obj) return false;
    Record& rec = obj->write();
    rec.instrumentName = name ? name : "";
    rec.instrumentOutputs = split(presets);
    return true;
}

// kind: image, table or glarereport; formats and header names joined by '|'.
NERIX_API bool nerixTest_rawSetOutput(nerix_raw_t* raw, const char* name, const char* kind, const char* formats,
                                      const char* defaultFormat, const char* xHeaders, const char* yHeaders) {
    Locked obj(raw);
    OutputKind k;
    if (!obj || !kind || !parseOutputKind(kind, k)) return false;
    Record& rec = obj->write();
    rec.outputName = name ? name : "";
    rec.outputKind = k;
    rec.outputFormats = split(formats);
    rec.defaultFormat = defaultFormat ? defaultFormat : "";
    rec.xHeaders = split(xHeaders);
    rec.yHeaders = split(yHeaders);
    return true;
}

// Makes the result report this 8-bit image layout (to test how callers treat odd layouts).
NERIX_API bool nerixTest_rawSetImageLayout(nerix_raw_t* raw, bool succeed, int width, int height, int stride,
                                           int alignment) {
    Locked obj(raw);
    if (!obj) return false;
    obj->layoutOverride = true;
    obj->overrideSucceed = succeed;
    obj->overrideWidth = width;
    obj->overrideHeight = height;
    obj->overrideStride = stride;
    obj->overrideAlignment = alignment;
    return true;
}

NERIX_API nerix_raw_t* nerixTest_rawLastCreated(void) { return lastCreated(); }
NERIX_API long nerixTest_rawLiveCount(void) { return long(liveCount()); }
// Drops a result as the library would (a reader's or a renderer's result going away).
NERIX_API bool nerixTest_rawDrop(nerix_raw_t* raw) { return release(raw); }
}
