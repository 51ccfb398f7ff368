// The renderer's results: its accumulation (row-major CIE XYZ radiance sums) as a raw result.
#include "raw_model.h"
#include "renderer_internal.h"

namespace nerix {

nerix_raw_t* makeRenderResult(const render::Accumulation& acc, const RenderJobInfo& info) {
    raw::Record rec;
    rec.width = acc.width;
    rec.height = acc.height;
    rec.channels = {{"X", raw::Response::Luminous, 0}, {"Y", raw::Response::Luminous, 0},
                    {"Z", raw::Response::Luminous, 0}};
    bool depth = acc.depth.size() == size_t(acc.width) * size_t(acc.height);
    if (depth) rec.depth.assign(1, 0.0f);  // sized by allocate
    std::string why;
    if (acc.width <= 0 || acc.height <= 0 || !rec.allocate(&why) || acc.sum.size() != rec.sum.size() ||
        acc.sumSq.size() != rec.sumSq.size() || acc.count.size() != rec.count.size()) {
        log(Error, "Raw: cannot make a result from the render" + (why.empty() ? std::string() : ": " + why));
        return nullptr;
    }
    const size_t W = size_t(acc.width), H = size_t(acc.height);
    for (size_t y = 0; y < H; ++y)
        for (size_t x = 0; x < W; ++x) {
            size_t src = y * W + x, p = x * H + y;  // results keep x slowest
            for (size_t c = 0; c < 3; ++c) {
                rec.sum[p * 3 + c] = acc.sum[src * 3 + c];
                rec.sumSq[p * 3 + c] = acc.sumSq[src * 3 + c];
            }
            rec.count[p] = acc.count[src];
            if (depth) rec.depth[p] = acc.count[src] ? float(acc.depth[src] / acc.count[src]) : 0.0f;
        }
    // The engine accumulates the radiance seen through each pixel.
    rec.quantities = {{raw::QuantityRaw, 1.0}, {raw::SceneRadiance, 1.0}};
    rec.renderTime = info.renderTime;
    rec.instrumentName = info.instrumentName;
    rec.outputName = info.outputName;
    return raw::create(std::move(rec));
}

}  // namespace nerix
