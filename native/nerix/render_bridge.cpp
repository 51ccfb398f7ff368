// The renderer's results: its accumulation (row-major sums of the sensor's channels) as a raw
// result whose channels, instrument and output are the render's.
#include "raw/model.h"
#include "renderer_internal.h"

namespace nerix {

namespace {

raw::Response responseOf(spectral::ChannelKind kind) {
    switch (kind) {
        case spectral::ChannelKind::Energy:
            return raw::Response::Energy;
        case spectral::ChannelKind::Luminous:
            return raw::Response::Luminous;
        case spectral::ChannelKind::Spectral:
            return raw::Response::Spectral;
        default:
            return raw::Response::Unknown;
    }
}

}  // namespace

nerix_raw_t* makeRenderResult(const render::Accumulation& acc, const RenderJobInfo& info) {
    raw::Record rec;
    rec.width = acc.width;
    rec.height = acc.height;
    for (const spectral::SensorChannel& c : info.channels)
        rec.channels.push_back({c.name, responseOf(c.kind), c.kind == spectral::ChannelKind::Spectral ? c.wavelength * 1e-9 : 0.0});
    if (rec.channels.empty())  // a job that named no sensor: CIE XYZ
        rec.channels = {{"X", raw::Response::Luminous, 0}, {"Y", raw::Response::Luminous, 0},
                        {"Z", raw::Response::Luminous, 0}};
    const size_t C = rec.channels.size();
    bool depth = acc.depth.size() == size_t(acc.width) * size_t(acc.height);
    if (depth) rec.depth.assign(1, 0.0f);  // sized by allocate
    std::string why;
    if (acc.width <= 0 || acc.height <= 0 || size_t(acc.channels) != C || !rec.allocate(&why) ||
        acc.sum.size() != rec.sum.size() || acc.sumSq.size() != rec.sumSq.size() || acc.count.size() != rec.count.size()) {
        log(Error, "Raw: cannot make a result from the render" + (why.empty() ? std::string() : ": " + why));
        return nullptr;
    }
    const size_t W = size_t(acc.width), H = size_t(acc.height);
    for (size_t y = 0; y < H; ++y)
        for (size_t x = 0; x < W; ++x) {
            size_t src = y * W + x, p = x * H + y;  // results keep x slowest
            for (size_t c = 0; c < C; ++c) {
                rec.sum[p * C + c] = acc.sum[src * C + c];
                rec.sumSq[p * C + c] = acc.sumSq[src * C + c];
            }
            rec.count[p] = acc.count[src];
            if (depth) rec.depth[p] = acc.count[src] ? float(acc.depth[src] / acc.count[src]) : 0.0f;
        }
    // The engine accumulates the radiance seen through each pixel.
    rec.quantities = {{raw::QuantityRaw, 1.0}, {raw::SceneRadiance, 1.0}};
    rec.renderTime = info.renderTime;
    rec.instrumentName = info.instrumentName;
    rec.instrumentNode = info.instrumentNode;
    rec.instrumentOutputs = info.instrumentOutputs;
    rec.outputName = info.outputName;
    nerix_raw_t* raw = raw::create(std::move(rec));
    // The output node also decides how the result is shown and written (image, table, report).
    if (raw && !info.outputNode.empty())
        nerixRawSetOutput(raw, info.outputNode.data(), static_cast<int64_t>(info.outputNode.size()));
    return raw;
}

}  // namespace nerix
