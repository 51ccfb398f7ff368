// Render results: the record, the live-handle registry and the query, merge and edit functions.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "nerixNode.h"
#include "model.h"

namespace nerix::raw {

// The position of each name in this table is the meta id that metaFromName returns and that
// Record::hasMeta and Record::meta take, so the table's order must match those ids.
const char* const kMetaNames[kMetaCount] = {"variance", "spp", "snr", "depth"};

// Unknown and any value outside the three named ones fall to the default branch and come out as
// "unknown".
const char* responseName(Response r) {
    switch (r) {
        case Response::Energy: return "energy";
        case Response::Luminous: return "luminous";
        case Response::Spectral: return "spectral";
        default: return "unknown";
    }
}

// Tries every response, Unknown included, so each name that responseName produces parses back to
// its own value, and "unknown" parses to Unknown. On no match, out is left unchanged.
bool parseResponse(std::string_view text, Response& out) {
    for (Response r : {Response::Unknown, Response::Energy, Response::Luminous, Response::Spectral})
        if (text == responseName(r)) {
            out = r;
            return true;
        }
    return false;
}

// Image is reached only through the default branch, which also catches any value outside the named
// kinds.
const char* outputKindName(OutputKind k) {
    switch (k) {
        case OutputKind::Table: return "table";
        case OutputKind::GlareReport: return "glarereport";
        default: return "image";
    }
}

// Compares the text with the name of each kind, so "image", "table" and "glarereport" are the only
// accepted spellings. On no match, out is left unchanged.
bool parseOutputKind(std::string_view text, OutputKind& out) {
    for (OutputKind k : {OutputKind::Image, OutputKind::Table, OutputKind::GlareReport})
        if (text == outputKindName(k)) {
            out = k;
            return true;
        }
    return false;
}

// Returns the meta id, or -1 when the name is not a meta channel.
int metaFromName(std::string_view name) {
    for (int i = 0; i < kMetaCount; ++i)
        if (name == kMetaNames[i]) return i;
    return -1;
}

// Checks the side lengths first, then the product width × height × channels in 64-bit arithmetic.
// A record with no channels counts as one sample per pixel, so it is still bounded by its pixel
// count: width 100, height 50, channels 0 gives 5000 samples.
bool sizeAllowed(int64_t width, int64_t height, int64_t channels, std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (width < 0 || height < 0 || channels < 0) return fail("negative size");
    if (width > kMaxDimension || height > kMaxDimension) return fail("image larger than 65536 pixels a side");
    uint64_t samples = uint64_t(width) * uint64_t(height) * uint64_t(std::max<int64_t>(channels, 1));
    if (samples > kMaxSamples) return fail("result larger than the library's limit of 2^27 samples");
    return true;
}

// Reads the environment on every call, so a change to the variable affects the next check. Unset
// or empty gives the default, and trailing spaces are accepted. Zero or a negative number is
// returned as it is, which imagePixelsAllowed treats as no limit.
int64_t maxImagePixels() {
    const char* text = std::getenv(kMaxImagePixelsVariable);
    if (!text || !*text) return kDefaultMaxImagePixels;
    char* end = nullptr;
    // Out of range: the largest or smallest number, no limit either way.
    const long long value = std::strtoll(text, &end, 10);
    while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Nothing parsed, or text left after the number and its spaces, as in "12abc": the value is
    // rejected with a warning and the default is used.
    if (end == text || *end) {
        nerix::log(Warning, std::string(kMaxImagePixelsVariable) + "=\"" + text +
                                "\" is not a whole number: images of up to " + std::to_string(kDefaultMaxImagePixels) +
                                " pixels are read");
        return kDefaultMaxImagePixels;
    }
    return value;
}

bool imagePixelsAllowed(int64_t width, int64_t height, std::string* why) {
    const int64_t limit = maxImagePixels();
    // Comparing width with limit / height keeps width × height out of the comparison. Integer
    // division keeps it exact: with limit 100 and height 30, limit / height is 3, so width 4 (120
    // pixels) fails and width 3 (90 pixels) passes. A zero side or a limit of 0 or less always
    // passes.
    if (limit > 0 && width > 0 && height > 0 && width > limit / height) {
        if (why)
            *why = "the image is " + std::to_string(width) + " x " + std::to_string(height) + " = " +
                   std::to_string(uint64_t(width) * uint64_t(height)) + " pixels, more than the limit of " +
                   std::to_string(limit) + " pixels (set " + kMaxImagePixelsVariable +
                   " to a larger number, or to 0 for no limit, to read it)";
        return false;
    }
    return true;
}

// Statistics of one pixel over all channels: mean value and variance of that mean.
namespace {
// The mean is the average of the per-channel means sum / n, and the variance is the average of the
// per-channel variances of those means. A pixel with no samples, or a record with no channels,
// gives 0 for both. The pixel must be below pixelCount().
void pixelStatistics(const Record& rec, size_t pixel, double& mean, double& variance) {
    size_t c = rec.channels.size();
    double n = rec.count[pixel];
    mean = 0;
    variance = 0;
    if (c == 0 || n <= 0) return;
    for (size_t ch = 0; ch < c; ++ch) {
        double s = rec.sum[pixel * c + ch];
        double m = s / n;
        mean += m;
        // With a single sample there is no spread to estimate, so the variance stays 0 and
        // Record::meta reports an SNR of 0.
        if (n >= 2) {
            // Unbiased sample variance, divided by n: the variance of the pixel's estimate.
            double s2 = (rec.sumSq[pixel * c + ch] - n * m * m) / (n - 1);
            variance += std::max(0.0, s2) / n;
        }
    }
    mean /= double(c);
    variance /= double(c);
}
}  // namespace

// Spp comes from the sample counts, which every record has. Variance and SNR need channel sums,
// SNR also needs the flag that nerixRawGenerateSNR sets, and depth needs the depth plane.
bool Record::hasMeta(int m) const {
    switch (m) {
        case MetaVariance: return !channels.empty();
        case MetaSpp: return true;
        case MetaSnr: return snr && !channels.empty();
        case MetaDepth: return !depth.empty();
        default: return false;
    }
}

// The value is computed on each call from the sums and counts rather than stored. The pixel index
// is not checked here, so callers pass one below pixelCount().
double Record::meta(int m, size_t pixel) const {
    double mean, variance;
    switch (m) {
        case MetaVariance:
            pixelStatistics(*this, pixel, mean, variance);
            return variance;
        case MetaSpp: return count[pixel];
        case MetaSnr:
            pixelStatistics(*this, pixel, mean, variance);
            // The SNR is |mean| / sqrt(variance). For example, mean 2 with variance 0.25 gives 4.
            // A pixel with zero variance, including one with fewer than two samples, gives 0
            // instead of dividing by zero.
            return variance > 0 ? std::fabs(mean) / std::sqrt(variance) : 0.0;
        case MetaDepth: return depth.empty() ? 0.0 : depth[pixel];
        default: return 0.0;
    }
}

// Takes the first pair whose id matches. When none matches it returns false and leaves factor
// unchanged.
bool Record::quantityFactor(int quantity, double& factor) const {
    for (const auto& q : quantities)
        if (q.first == quantity) {
            factor = q.second;
            return true;
        }
    return false;
}

// Each buffer must match the size: sum and sumSq have pixels × channels entries, count has one
// entry per pixel, and depth is either empty or has one entry per pixel. Quantity ids must lie in
// [0, kQuantityCount).
bool Record::consistent(std::string* why) const {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (!sizeAllowed(width, height, int64_t(channels.size()), why)) return false;
    size_t n = pixelCount() * channels.size();
    if (sum.size() != n || sumSq.size() != n) return fail("channel data does not match the size");
    if (count.size() != pixelCount()) return fail("sample counts do not match the size");
    if (!depth.empty() && depth.size() != pixelCount()) return fail("depth does not match the size");
    for (const auto& q : quantities)
        if (q.first < 0 || q.first >= kQuantityCount) return fail("unknown light quantity");
    return true;
}

// Sizes sum, sumSq and count to the current width, height and channels and zeroes them. Depth is
// resized only when the record already has a depth plane, so a record without depth stays without
// one.
bool Record::allocate(std::string* why) {
    if (!sizeAllowed(width, height, int64_t(channels.size()), why)) return false;
    size_t n = pixelCount() * channels.size();
    sum.assign(n, 0.0);
    sumSq.assign(n, 0.0);
    count.assign(pixelCount(), 0.0);
    if (!depth.empty()) depth.assign(pixelCount(), 0.0f);
    return true;
}

// ---- registry of live handles ----
//
// A handle is a number of its own, never handed out twice, not the object's address: the memory
// of a released result is soon the next result's, and a handle kept past its release (a borrowed
// Raw whose renderer moved on) would reach that result instead of none.
namespace {
// Maps each handle to the object that owns its record. next only grows, so a released handle is
// never handed out again. last is the handle most recently created, and becomes null once that
// handle is released.
struct Objects {
    std::mutex mutex;
    std::unordered_map<nerix_raw_t*, std::shared_ptr<nerix_raw_t>> live;
    nerix_raw_t* last = nullptr;
    // Each handle advances by alignof(std::max_align_t), so every handle is a multiple of that
    // alignment.
    uintptr_t next = uintptr_t(1) << 16;  // aligned, and far from null
};
Objects& objects() {
    static Objects* o = new Objects;  // never destroyed: results may be released at exit
    return *o;
}
}  // namespace

// The handle is a number taken from the counter and cast to a pointer; it is never dereferenced,
// only used as a key in the registry.
nerix_raw_t* create(Record rec) {
    auto obj = std::make_shared<nerix_raw_t>();
    obj->rec = std::make_shared<Record>(std::move(rec));
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.mutex);
    nerix_raw_t* handle = reinterpret_cast<nerix_raw_t*>(o.next);
    o.next += alignof(std::max_align_t);
    o.live.emplace(handle, std::move(obj));
    o.last = handle;
    return handle;
}

// Returns a shared pointer, so the object outlives a concurrent release for as long as the caller
// holds it. An unknown or null handle gives null.
std::shared_ptr<nerix_raw_t> lookup(const void* handle) {
    if (!handle) return nullptr;
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.mutex);
    auto it = o.live.find(static_cast<nerix_raw_t*>(const_cast<void*>(handle)));
    return it == o.live.end() ? nullptr : it->second;
}

// The entry is moved out under the lock, but the object is destroyed only when dying goes out of
// scope after the lock is released, and even then only if no lookup still holds it. A second
// release of the same handle returns false.
bool release(nerix_raw_t* handle) {
    std::shared_ptr<nerix_raw_t> dying;
    Objects& o = objects();
    {
        std::lock_guard<std::mutex> g(o.mutex);
        auto it = o.live.find(handle);
        if (it == o.live.end()) return false;
        dying = std::move(it->second);
        o.live.erase(it);
        if (o.last == handle) o.last = nullptr;
    }
    return true;  // the object goes with the last call still using it
}

size_t liveCount() {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.mutex);
    return o.live.size();
}

// The handle may already be unusable by the time the caller uses it, because the lock is dropped
// on return.
nerix_raw_t* lastCreated() {
    Objects& o = objects();
    std::lock_guard<std::mutex> g(o.mutex);
    return o.last;
}

// Copies the record pointer under the object's lock. Any later write through that handle sees the
// shared use count and copies the record first, so the snapshot never changes under the caller.
std::shared_ptr<const Record> snapshot(const void* handle) {
    auto obj = lookup(handle);
    if (!obj) return nullptr;
    nerix::Guard g(obj->mutex);
    return obj->rec;
}

}  // namespace nerix::raw

using namespace nerix::raw;

// Copy-on-write: when a snapshot or a copied handle shares the record, the record is duplicated
// before the change. Caches are always dropped, because any write may change the rendered image or
// its range.
nerix::raw::Record& nerix_raw_t::write() {
    if (rec.use_count() > 1) rec = std::make_shared<Record>(*rec);
    dropCaches();
    return *rec;
}

// Cached values are recomputed on their next use.
void nerix_raw_t::dropCaches() {
    imageValid = false;
    image.reset();
    imageBytes = 0;
    autoRangeValid = false;
}

namespace {

// Texts of a record stay valid while the handle keeps that record: until the handle changes it.
const char* listEntry(const std::vector<std::string>& list, int index) {
    // A negative or too large index gives null instead of reading out of range.
    if (index < 0 || size_t(index) >= list.size()) return nullptr;
    return list[size_t(index)].c_str();
}

// The pixel is valid only when 0 ≤ x < width and 0 ≤ y < height.
bool validPixel(const Record& rec, int x, int y) { return x >= 0 && y >= 0 && x < rec.width && y < rec.height; }

// Meta channels ignore quantity. For a real channel, an id the record has no factor for gives NaN,
// so the caller can tell it apart from a zero reading.
double lightValue(const Record& rec, int channel, size_t pixel, int quantity) {
    if (channel >= kMetaIndexBase) return rec.meta(channel - kMetaIndexBase, pixel);
    double factor;
    if (!rec.quantityFactor(quantity, factor)) return std::numeric_limits<double>::quiet_NaN();
    return rec.value(pixel, size_t(channel)) * factor;
}

// Indices from kMetaIndexBase up are meta channels, valid only when the record has that meta;
// lower indices must name an existing channel.
bool validChannel(const Record& rec, int channel) {
    if (channel >= kMetaIndexBase) return rec.hasMeta(channel - kMetaIndexBase);
    return channel >= 0 && size_t(channel) < rec.channels.size();
}

const Channel* channelAt(const Record& rec, int index) {
    if (index < 0 || size_t(index) >= rec.channels.size()) return nullptr;
    return &rec.channels[size_t(index)];
}

// A camera's `exposure`: a linear factor, kept when it is a finite number not below 0.
bool readExposure(nerix_onode_t* node, double& out) {
    // The first parameter named exposure decides the result. A value of another type leaves v at
    // -1, and any negative, NaN or infinite value makes the function return false, leaving out
    // unchanged.
    int count = 0;
    nerix_parameter_t** params = nerixNode_getParameters(node, &count);
    for (int i = 0; params && i < count; ++i) {
        const char* name = nerixParameter_name(params[i]);
        if (!name || std::string_view(name) != "exposure") continue;
        nerix_value_t* value = nerixParameter_value(params[i]);
        double v = -1;
        if (nerixValue_size(value) >= 1) {
            if (nerixValue_type(value) == NERIX_VALUE_DOUBLE) v = nerixValue_get_double(value)[0];
            if (nerixValue_type(value) == NERIX_VALUE_FLOAT) v = nerixValue_get_float(value)[0];
        }
        nerixValue_release(&value);
        if (!(v >= 0) || !std::isfinite(v)) return false;
        out = v;
        return true;
    }
    return false;
}

// A serialised node as the node library reads it: name and category, when it can, and for an
// instrument its exposure (1 when it has none).
struct NodeInfo {
    // read is false when the data could not be parsed as a node; the name fields are then empty.
    bool read = false;
    std::string name, category, type;
    double exposure = 1;
};
// Only the first node of the parsed scene is described. Sizes that cannot be passed as an int are
// not parsed and give an unread NodeInfo. The scene is released whether or not it parsed.
NodeInfo describeNode(const char* data, int64_t size) {
    NodeInfo info;
    if (size <= 0 || size > std::numeric_limits<int>::max() - 1) return info;
    nerix_scene_t* scene = nerixScene_create("raw-node");
    if (!scene) return info;
    std::string copy(data, size_t(size));  // the scene reader wants a NUL-terminated copy
    if (nerixScene_readFromChar(scene, copy.c_str(), int(size))) {
        int n = 0;
        nerix_onode_t** nodes = nerixScene_getNodes(scene, &n);
        if (nodes && n > 0 && nodes[0]) {
            const char* name = nerixNode_name(nodes[0]);
            const char* cat = nerixNode_className(nodes[0]);
            const char* type = nerixNode_typeName(nodes[0]);
            info.read = true;
            info.name = name ? name : "";
            info.category = cat ? cat : "";
            info.type = type ? type : "";
            // An instrument without a usable exposure keeps the default of 1.
            if (info.category == "instrument") readExposure(nodes[0], info.exposure);
        }
    }
    nerixScene_release(&scene);
    return info;
}

// Both "table" and "bsdf" produce table output; any other or empty type is treated as an image.
OutputKind kindOfOutputType(const std::string& type) {
    if (type == "table" || type == "bsdf") return OutputKind::Table;
    if (type == "glarereport") return OutputKind::GlareReport;
    return OutputKind::Image;
}

// Sets the formats a caller may save this kind in. The default is not always the first entry: a
// glare report defaults to "txt".
void setOutputKind(Record& rec, OutputKind kind) {
    rec.outputKind = kind;
    switch (kind) {
        case OutputKind::Table:
            rec.outputFormats = {"csv"};
            rec.defaultFormat = "csv";
            break;
        case OutputKind::GlareReport:
            rec.outputFormats = {"csv", "txt", "html"};
            rec.defaultFormat = "txt";
            break;
        default:
            rec.outputFormats = {"jpg", "png", "exr", "hdr"};
            rec.defaultFormat = "jpg";
    }
}

// Bytes that cannot be parsed are still stored, but the name and output kind stay as they were.
// Parsed bytes of the wrong category are rejected: for example, an instrument node passed as the
// output logs an error and changes nothing.
bool setNode(nerix_raw_t* raw, const char* data, int64_t size, bool instrument) {
    const char* what = instrument ? "instrument" : "output";
    Locked obj(raw);
    if (!obj) return false;
    if (!data || size <= 0) {
        nerix::log(Error, std::string("Raw: cannot set the ") + what + ": no serialised node given");
        return false;
    }
    NodeInfo info = describeNode(data, size);
    if (info.read && info.category != what) {
        nerix::log(Error, std::string("Raw: the node given is a ") + info.category + ", not an " + what);
        return false;
    }
    Record& rec = obj->write();
    if (instrument) {
        rec.instrumentNode.assign(data, size_t(size));
        if (info.read) rec.instrumentName = info.name;
    } else {
        rec.outputNode.assign(data, size_t(size));
        if (info.read) {
            rec.outputName = info.name;
            setOutputKind(rec, kindOfOutputType(info.type));
        }
    }
    return true;
}

// Hands the bytes to the sink one at a time; a null sink receives nothing.
void streamBytes(const std::string& bytes, void* user, nerix_byte_sink_t sink) {
    if (!sink) return;
    for (char c : bytes) sink(user, c);
}

}  // namespace

// Parses the stored node again on every call. The result is 1 when there is no instrument, when it
// cannot be read, or when it has no usable exposure.
double nerix::raw::instrumentExposure(const Record& rec) {
    if (rec.instrumentNode.empty()) return 1.0;
    return describeNode(rec.instrumentNode.data(), int64_t(rec.instrumentNode.size())).exposure;
}

extern "C" {

// The source lock is released before create, which takes the registry lock. The new handle starts
// with an empty record that is at once replaced by the shared one.
NERIX_API nerix_raw_t* nerixRawCopy(nerix_raw_t* raw) {
    std::shared_ptr<Record> rec;
    {
        Locked obj(raw);
        if (!obj) return nullptr;
        rec = obj->rec;
    }
    // The copy shares the record until one of them changes it.
    nerix_raw_t* copy = create(Record());
    Locked target(copy);
    target->rec = std::move(rec);
    return copy;
}

// The caller's pointer is set to null even when the handle was not live; the release is counted
// only when it was.
NERIX_API void nerixRawRelease(nerix_raw_t** raw) {
    if (!raw || !*raw) return;
    if (release(*raw)) nerix::countRelease("raw");
    *raw = nullptr;
}

NERIX_API int nerixRawWidth(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? obj->read().width : 0;
}

NERIX_API int nerixRawHeight(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? obj->read().height : 0;
}

NERIX_API double nerixRawRenderTime(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? obj->read().renderTime : 0.0;
}

// Mean samples per pixel: for example, counts {4, 6} give 5. A record with no pixels gives 0.
NERIX_API double nerixRawSPP(nerix_raw_t* raw) {
    Locked obj(raw);
    if (!obj) return 0.0;
    const Record& rec = obj->read();
    if (rec.count.empty()) return 0.0;
    double total = 0;
    for (double n : rec.count) total += n;
    return total / double(rec.count.size());
}

// Total samples over the whole image divided by the render time; a time of zero or less gives 0.
NERIX_API double nerixRawSPS(nerix_raw_t* raw) {
    Locked obj(raw);
    if (!obj) return 0.0;
    const Record& rec = obj->read();
    if (rec.renderTime <= 0) return 0.0;
    double total = 0;
    for (double n : rec.count) total += n;
    return total / rec.renderTime;
}

NERIX_API bool nerixRawIsDraft(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj && obj->read().draft;
}

NERIX_API int nerixRawChannelCount(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? int(obj->read().channels.size()) : 0;
}

// Real channel names are searched first, so a channel named like a meta channel hides that meta. A
// meta that the record lacks gives -1 rather than its meta index.
NERIX_API int nerixRawChannelIndex(nerix_raw_t* raw, const char* name) {
    Locked obj(raw);
    if (!obj || !name) return -1;
    const Record& rec = obj->read();
    for (size_t i = 0; i < rec.channels.size(); ++i)
        if (rec.channels[i].name == name) return int(i);
    int meta = metaFromName(name);
    if (meta >= 0 && rec.hasMeta(meta)) return kMetaIndexBase + meta;
    return -1;
}

// Only real channels are searched; meta channels are reported by nerixRawHasMetaChannel.
NERIX_API bool nerixRawHasChannel(nerix_raw_t* raw, const char* name) {
    Locked obj(raw);
    if (!obj || !name) return false;
    for (const Channel& c : obj->read().channels)
        if (c.name == name) return true;
    return false;
}

NERIX_API bool nerixRawHasMetaChannel(nerix_raw_t* raw, const char* name) {
    Locked obj(raw);
    if (!obj || !name) return false;
    int meta = metaFromName(name);
    return meta >= 0 && obj->read().hasMeta(meta);
}

NERIX_API const char* nerixRawChannelName(nerix_raw_t* raw, int index) {
    Locked obj(raw);
    if (!obj) return nullptr;
    const Channel* c = channelAt(obj->read(), index);
    return c ? c->name.c_str() : nullptr;
}

NERIX_API bool nerixRawIsChannelLuminous(nerix_raw_t* raw, int index) {
    Locked obj(raw);
    const Channel* c = obj ? channelAt(obj->read(), index) : nullptr;
    return c && c->response == Response::Luminous;
}

NERIX_API bool nerixRawIsChannelEnergy(nerix_raw_t* raw, int index) {
    Locked obj(raw);
    const Channel* c = obj ? channelAt(obj->read(), index) : nullptr;
    return c && c->response == Response::Energy;
}

NERIX_API bool nerixRawIsChannelSpectral(nerix_raw_t* raw, int index) {
    Locked obj(raw);
    const Channel* c = obj ? channelAt(obj->read(), index) : nullptr;
    return c && c->response == Response::Spectral;
}

// Non-spectral channels and invalid indices give 0.
NERIX_API double nerixRawChannelWavelength(nerix_raw_t* raw, int index) {
    Locked obj(raw);
    const Channel* c = obj ? channelAt(obj->read(), index) : nullptr;
    return c && c->response == Response::Spectral ? c->wavelength : 0.0;
}

NERIX_API const char* nerixRawChannelResponse(nerix_raw_t* raw, int index) {
    Locked obj(raw);
    const Channel* c = obj ? channelAt(obj->read(), index) : nullptr;
    return c ? responseName(c->response) : nullptr;
}

NERIX_API double nerixRawGetAutoRangeValue(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? autoRangeValue(*obj) : 0.0;
}

NERIX_API double nerixRawGetUGR(nerix_raw_t* raw, int x1, int y1, int x2, int y2) {
    Locked obj(raw);
    return obj ? glareRating(obj->read(), x1, y1, x2, y2).ugr : 0.0;
}

// The text stays valid only while the handle keeps this record: the next change through the handle
// may replace it.
NERIX_API const char* nerixRawGetInstrumentName(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? obj->read().instrumentName.c_str() : nullptr;
}

NERIX_API const char* nerixRawGetInstrumentOutput(nerix_raw_t* raw, int index) {
    Locked obj(raw);
    return obj ? listEntry(obj->read().instrumentOutputs, index) : nullptr;
}

NERIX_API const char* nerixRawGetOutputName(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? obj->read().outputName.c_str() : nullptr;
}

NERIX_API uint32_t nerixRawGetOutputFormatSize(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? uint32_t(obj->read().outputFormats.size()) : 0u;
}

NERIX_API const char* nerixRawGetOutputFormat(nerix_raw_t* raw, uint32_t index) {
    Locked obj(raw);
    // Indices above the int range are rejected before the narrowing cast.
    if (!obj || index > uint32_t(std::numeric_limits<int>::max())) return nullptr;
    return listEntry(obj->read().outputFormats, int(index));
}

NERIX_API const char* nerixRawGetDefaultFormat(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? obj->read().defaultFormat.c_str() : nullptr;
}

// Header names of a table view: the output's own, else the column or row number.
static const char* headerName(nerix_raw_t* raw, int index, bool x) {
    Locked obj(raw);
    if (!obj) return nullptr;
    const Record& rec = obj->read();
    const auto& names = x ? rec.xHeaders : rec.yHeaders;
    if (!names.empty()) return listEntry(names, index);
    if (index < 0 || index >= (x ? rec.width : rec.height)) return nullptr;
    obj->scratch = std::to_string(index);
    return obj->scratch.c_str();
}

NERIX_API const char* nerixRawGetXHeaderName(nerix_raw_t* raw, int index) { return headerName(raw, index, true); }
NERIX_API const char* nerixRawGetYHeaderName(nerix_raw_t* raw, int index) { return headerName(raw, index, false); }

// Channel metadata must match in order, and wavelengths must be exactly equal.
static bool compatible(const Record& a, const Record& b) {
    if (a.width != b.width || a.height != b.height || a.channels.size() != b.channels.size()) return false;
    for (size_t i = 0; i < a.channels.size(); ++i) {
        const Channel& p = a.channels[i];
        const Channel& q = b.channels[i];
        if (p.name != q.name || p.response != q.response || p.wavelength != q.wavelength) return false;
    }
    return true;
}

NERIX_API bool nerixRawIsCompatible(nerix_raw_t* raw, nerix_raw_t* other) {
    // The other record is snapshotted before raw is locked, so the two object locks are never held
    // together, and passing the same handle twice works.
    auto b = snapshot(other);
    Locked obj(raw);
    return obj && b && compatible(obj->read(), *b);
}

NERIX_API int nerixRawGetQuantityCount(nerix_raw_t* raw) {
    Locked obj(raw);
    return obj ? int(obj->read().quantities.size()) : 0;
}

// A bad handle or index gives 0.
NERIX_API int nerixRawGetQuantity(nerix_raw_t* raw, int index) {
    Locked obj(raw);
    if (!obj) return 0;
    const auto& q = obj->read().quantities;
    if (index < 0 || size_t(index) >= q.size()) return 0;
    return q[size_t(index)].first;
}

NERIX_API double nerixRawGetLightQuantity(nerix_raw_t* raw, int channel, int x, int y, int quantity) {
    Locked obj(raw);
    if (!obj) return 0.0;
    const Record& rec = obj->read();
    if (!validPixel(rec, x, y) || !validChannel(rec, channel)) return 0.0;
    // Pixels are stored column by column: x = 2, y = 1 in an image 10 high is pixel 2 × 10 + 1 =
    // 21.
    return lightValue(rec, channel, size_t(x) * size_t(rec.height) + size_t(y), quantity);
}

// With channel -1 the buffer receives every channel of every pixel, interleaved pixel by pixel in
// storage order, and count must be pixels × channels. Otherwise count must be the pixel count and
// one value per pixel is written. A size mismatch writes nothing and returns false.
NERIX_API bool nerixRawGetLightQuantities(nerix_raw_t* raw, int channel, int quantity, float* buffer,
                                          int64_t count) {
    Locked obj(raw);
    if (!obj || count < 0 || (count > 0 && !buffer)) return false;
    const Record& rec = obj->read();
    size_t pixels = rec.pixelCount();
    size_t c = rec.channels.size();
    if (channel == -1) {
        if (uint64_t(count) != pixels * c) return false;
        if (count == 0) return true;
        double factor;
        // A quantity the record has no factor for fills the whole buffer with NaN and still
        // succeeds.
        if (!rec.quantityFactor(quantity, factor)) {
            std::fill(buffer, buffer + count, std::numeric_limits<float>::quiet_NaN());
            return true;
        }
        const double* sums = rec.sum.data();
        const double* counts = rec.count.data();
        // The ranges run on other threads but only read the record, which the held lock keeps in
        // place until parallelFor returns; each range writes its own part of the buffer.
        parallelFor(pixels, 65536, [=](size_t first, size_t last) {
            float* out = buffer + first * c;
            const double* s = sums + first * c;
            for (size_t p = first; p < last; ++p) {
                double n = counts[p];
                // A pixel with no samples gives 0 on every channel.
                double scale = n > 0 ? factor / n : 0.0;
                for (size_t ch = 0; ch < c; ++ch) *out++ = float(s[ch] * scale);
                s += c;
            }
        });
        return true;
    }
    if (!validChannel(rec, channel) || uint64_t(count) != pixels) return false;
    for (size_t p = 0; p < pixels; ++p) buffer[p] = float(lightValue(rec, channel, p, quantity));
    return true;
}

NERIX_API void nerixRawGenerateSNR(nerix_raw_t* raw) {
    Locked obj(raw);
    // Returning early when the flag is already set, or when there are no channels, avoids a
    // needless copy and cache drop in write().
    if (!obj || obj->read().snr || obj->read().channels.empty()) return;
    obj->write().snr = true;
}

NERIX_API void nerixRawGetOutput(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink) {
    std::string bytes;
    {
        Locked obj(raw);
        if (!obj) return;
        // The bytes are copied so they can be sent after the lock is released.
        bytes = obj->read().outputNode;
    }
    streamBytes(bytes, user, sink);  // outside the lock: the sink is the caller's code
}

NERIX_API void nerixRawGetInstrument(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink) {
    std::string bytes;
    {
        Locked obj(raw);
        if (!obj) return;
        bytes = obj->read().instrumentNode;
    }
    streamBytes(bytes, user, sink);
}

NERIX_API void nerixRawGetImage8bitProfile(nerix_raw_t* raw, void* user, nerix_byte_sink_t sink) {
    // The profile does not depend on the result; the handle is only checked to be live.
    if (!lookup(raw)) return;
    streamBytes(iccProfile(), user, sink);
}

NERIX_API bool nerixRawSetInstrument(nerix_raw_t* raw, const char* data, int64_t size) {
    return setNode(raw, data, size, true);
}

NERIX_API bool nerixRawSetOutput(nerix_raw_t* raw, const char* data, int64_t size) {
    return setNode(raw, data, size, false);
}

// Returns 0 on success, 1 for an unknown handle and 2 when the other result has no output of that
// name. An empty name takes the other result's own output. Only the output description is copied:
// the pixel data stays as it was, and filtered is cleared.
NERIX_API int nerixRawImportOutput(nerix_raw_t* raw, nerix_raw_t* other, const char* output_name) {
    auto src = snapshot(other);
    Locked obj(raw);
    if (!obj || !src) return 1;
    std::string name = output_name ? output_name : "";
    bool known = name.empty() || name == src->outputName ||
                 std::find(src->instrumentOutputs.begin(), src->instrumentOutputs.end(), name) !=
                     src->instrumentOutputs.end();
    if (!known) {
        nerix::log(Error, "Raw: the other result has no output named \"" + name + "\"");
        return 2;
    }
    Record& rec = obj->write();
    rec.outputName = name.empty() ? src->outputName : name;
    rec.outputKind = src->outputKind;
    rec.outputFormats = src->outputFormats;
    rec.defaultFormat = src->defaultFormat;
    rec.xHeaders = src->xHeaders;
    rec.yHeaders = src->yHeaders;
    rec.outputNode = src->outputNode;
    rec.filtered = false;
    return 0;
}

NERIX_API bool nerixRawAdd(nerix_raw_t* raw, nerix_raw_t* other) {
    // Adding a result to itself: the snapshot shares the record, so write() copies it first and
    // src keeps the values from before the merge.
    auto src = snapshot(other);  // a record is never changed while shared, so adding to itself works
    Locked obj(raw);
    if (!obj || !src) return false;
    if (!compatible(obj->read(), *src)) {
        nerix::log(Error, "Raw: cannot merge results of different sizes or channels");
        return false;
    }
    Record& rec = obj->write();
    // compatible() guarantees equal sizes, so the sums line up one to one.
    for (size_t i = 0; i < rec.sum.size(); ++i) {
        rec.sum[i] += src->sum[i];
        rec.sumSq[i] += src->sumSq[i];
    }
    for (size_t p = 0; p < rec.count.size(); ++p) {
        // The nearest surface of the two, where both saw one.
        if (!src->depth.empty()) {
            // The first time through, the whole depth plane of the source is copied. Later pixels
            // then compare the source with that copy and leave it as it is.
            if (rec.depth.empty()) {
                rec.depth = src->depth;
            } else if (src->count[p] > 0 && (rec.count[p] <= 0 || src->depth[p] < rec.depth[p])) {
                rec.depth[p] = src->depth[p];
            }
        }
        rec.count[p] += src->count[p];
    }
    // Render nodes work side by side: the merged result took as long as the slower one.
    rec.renderTime = std::max(rec.renderTime, src->renderTime);
    // SNR stays available if either result had it.
    rec.snr = rec.snr || src->snr;
    return true;
}

// Only marks the record: filtered is set, and draft records whether the fast variant was asked
// for. Calling it again with the other argument replaces draft.
NERIX_API bool nerixRawFilter(nerix_raw_t* raw, bool fast) {
    Locked obj(raw);
    if (!obj) return false;
    if (obj->read().channels.empty()) {
        nerix::log(Warning, "Raw: nothing to filter, the result has no channels");
        return false;
    }
    Record& rec = obj->write();
    rec.filtered = true;
    rec.draft = fast;
    return true;
}

// Sample counts and depth are kept, so spp and depth stay available. SNR is switched off because
// it needs channel sums.
NERIX_API void nerixRawRemoveChannels(nerix_raw_t* raw) {
    Locked obj(raw);
    if (!obj) return;
    Record& rec = obj->write();
    rec.channels.clear();
    rec.sum.clear();
    rec.sumSq.clear();
    rec.snr = false;
    rec.filtered = false;
}

}  // extern "C"
