// The glare report of a glare-report output: the UGR of the whole image and what it was made of,
// as CSV, plain text or HTML.
#include <limits>
#include <utility>

#include "formats.h"

namespace nerix::raw {
namespace {

// Each of the four characters that could open markup or end a quoted attribute becomes its entity,
// and every other byte, non-ASCII included, is copied unchanged: "a<b" becomes "a&lt;b".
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

}  // namespace

std::string encodeGlareReport(const Record& rec, const std::string& format) {
    // glareRating clamps the corners to the image, so 0,0 and INT_MAX,INT_MAX select every pixel
    // of the result.
    Glare g = glareRating(rec, 0, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    std::vector<std::pair<std::string, std::string>> rows = {
        {"Instrument", rec.instrumentName},
        {"Output", rec.outputName},
        {"Width", std::to_string(rec.width)},
        {"Height", std::to_string(rec.height)},
        {"UGR", formatNumber(g.ugr)},
        {"Background luminance", formatNumber(g.backgroundLuminance)},
        {"Maximum luminance", formatNumber(g.maxLuminance)},
        {"Glare source pixels", std::to_string(g.glarePixels)},
        {"Pixels", std::to_string(g.pixels)},
    };
    std::string o;
    // The format arrives lower-cased from encodeResult; any value other than "csv" or "html" gives
    // the plain-text form.
    if (format == "csv") {
        o = "quantity,value\n";
        // The header row is fixed, and each name and value is quoted only when it holds a comma,
        // quote or line break.
        for (auto& r : rows) o += csvField(r.first) + "," + csvField(r.second) + "\n";
    } else if (format == "html") {
        o = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Glare report</title></head><body>\n"
            "<h1>Glare report</h1>\n<table>\n";
        for (auto& r : rows)
            o += "<tr><th>" + htmlEscape(r.first) + "</th><td>" + htmlEscape(r.second) + "</td></tr>\n";
        o += "</table>\n</body></html>\n";
    } else {
        o = "Glare report\n";
        // Values are written as they are, so a name containing a newline spills onto the next
        // line.
        for (auto& r : rows) o += r.first + ": " + r.second + "\n";
    }
    return o;
}

}  // namespace nerix::raw
