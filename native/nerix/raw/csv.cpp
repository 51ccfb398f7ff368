// CSV: the raw result (one line per pixel) and table outputs (one grid per channel).
#include "formats.h"

namespace nerix::raw {
namespace {

std::string header(const std::vector<std::string>& names, int i) {
    return i < int(names.size()) ? names[size_t(i)] : std::to_string(i);
}

}  // namespace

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
            for (size_t ch = 0; ch < rec.channels.size(); ++ch) o += "," + formatNumber(rec.value(p, ch));
            o += "," + formatNumber(rec.count[p]);
            if (!rec.depth.empty()) o += "," + formatNumber(rec.depth[p]);
            o += "\n";
        }
    return o;
}

// The channel's name in the corner, x header names along the top, y header names down the side.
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
                o += "," + formatNumber(rec.value(size_t(x) * size_t(rec.height) + size_t(y), ch));
            o += "\n";
        }
    }
    return o;
}

}  // namespace nerix::raw
