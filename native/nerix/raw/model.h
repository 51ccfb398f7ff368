// The render result of libnerix: what a nerix_raw_t holds, shared by the result functions, the
// file formats, the renderer (which builds results) and the test hooks.
//
// A result is a record of per-pixel accumulators (sum, sum of squares and sample count per
// channel), a few statistics and the instrument and output that made it. Handles share their
// record until one of them changes it (copy-on-write), so nerixRawCopy is cheap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../common/internal.h"
#include "nerix.h"

// Everything here is shared with the renderer, the test hooks and the native tests.
#pragma GCC visibility push(default)

namespace nerix::raw {

enum class Response : uint8_t { Unknown = 0, Energy = 1, Luminous = 2, Spectral = 3 };
const char* responseName(Response r);
bool parseResponse(std::string_view text, Response& out);

// Light quantities, as Raw.quantity numbers them.
enum Quantity : int {
    QuantityRaw = 0,
    SensorIrradiance = 1,
    SceneRadiance = 2,
    SceneIrradiance = 3,
    SensorPower = 4,
    SensorExposure = 5,
    ComputedBSDF = 6,
};
constexpr int kQuantityCount = 7;

// What the output makes of the result: an image, a table or a glare report.
enum class OutputKind : uint8_t { Image = 0, Table = 1, GlareReport = 2 };
const char* outputKindName(OutputKind k);
bool parseOutputKind(std::string_view text, OutputKind& out);

// Meta channels are addressed through channel indices kMetaIndexBase + Meta, so that
// nerixRawChannelIndex(name of a meta channel) gives an index that the light-quantity query
// understands.
enum Meta : int { MetaVariance = 0, MetaSpp = 1, MetaSnr = 2, MetaDepth = 3 };
constexpr int kMetaIndexBase = 1 << 16;
constexpr int kMetaCount = 4;
extern const char* const kMetaNames[kMetaCount];
int metaFromName(std::string_view name);  // -1 when not a meta channel name

// Largest result the library accepts (samples = width * height * channels), so that a corrupt
// header can never ask for an absurd allocation.
constexpr uint64_t kMaxSamples = uint64_t(1) << 27;
constexpr int32_t kMaxDimension = 1 << 16;

struct Channel {
    std::string name;
    Response response = Response::Unknown;
    double wavelength = 0;  // metres; 0 unless spectral
};

struct Record {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<Channel> channels;
    // Pixel (x, y) is number x * height + y: the order of the module's arrays.
    std::vector<double> sum;    // per pixel and channel: pixel * channels + ch
    std::vector<double> sumSq;  // same layout
    std::vector<double> count;  // samples per pixel
    std::vector<float> depth;   // metres per pixel; empty: no depth channel
    bool snr = false;           // the snr meta channel was generated
    double renderTime = 0;      // seconds
    bool draft = false;         // post-processing in draft (fast) mode
    bool filtered = false;      // output filters applied to the displayed image
    // Conversion factor from the Raw quantity for each quantity the result provides.
    std::vector<std::pair<int, double>> quantities{{QuantityRaw, 1.0}};
    double pixelSolidAngle = 1e-6;  // steradians seen by one pixel (glare rating)

    std::string instrumentName;
    std::vector<std::string> instrumentOutputs;  // output presets of the instrument
    std::string instrumentNode;                  // serialised instrument node
    std::string outputName;
    OutputKind outputKind = OutputKind::Image;
    std::vector<std::string> outputFormats{"jpg", "png", "exr", "hdr"};
    std::string defaultFormat = "jpg";
    std::vector<std::string> xHeaders, yHeaders;  // table views
    std::string outputNode;                       // serialised output node

    size_t pixelCount() const { return size_t(width) * size_t(height); }
    size_t channelCount() const { return channels.size(); }
    // Mean of the samples of one channel at one pixel (0 without samples).
    double value(size_t pixel, size_t ch) const {
        double n = count[pixel];
        return n > 0 ? sum[pixel * channels.size() + ch] / n : 0.0;
    }
    bool hasMeta(int meta) const;
    double meta(int meta, size_t pixel) const;
    // The factor of a quantity, false when the result doesn't provide it.
    bool quantityFactor(int quantity, double& factor) const;
    // Sizes agree with width, height and channels; an explanation otherwise.
    bool consistent(std::string* why = nullptr) const;
    // Allocates zeroed accumulators for the current size and channels.
    bool allocate(std::string* why = nullptr);
};

// Checks width * height * channels against the library's limits, in 64 bits.
bool sizeAllowed(int64_t width, int64_t height, int64_t channels, std::string* why = nullptr);

// The most pixels an image read from a file or from bytes may have, so that a small file announcing
// a huge image (a decompression bomb) is refused before its pixels take memory: the environment
// variable VEZNA_MAX_IMAGE_PIXELS, read at every call; 0 or less for no limit; kDefaultMaxImagePixels
// when unset (or not a whole number, with a warning).
constexpr int64_t kDefaultMaxImagePixels = int64_t(1) << 25;  // 8192 x 4096
constexpr const char* kMaxImagePixelsVariable = "VEZNA_MAX_IMAGE_PIXELS";
int64_t maxImagePixels();
// What every reader asks of an image's size before it allocates for its pixels: false, with the
// message, when width x height is above that limit.
bool imagePixelsAllowed(int64_t width, int64_t height, std::string* why = nullptr);

// Display colour of a result: linear sRGB and luminance as weighted sums of its channels.
struct ColourWeights {
    bool valid = false;
    std::vector<double> r, g, b, y;  // one weight per channel
};
ColourWeights colourWeights(const Record& rec);

}  // namespace nerix::raw

// The object behind a handle.
struct nerix_raw_t {
    nerix::Mutex mutex;
    std::shared_ptr<nerix::raw::Record> rec;

    // Caches of derived data, dropped whenever the record changes.
    bool imageValid = false;
    int imageStride = 0;
    // BGRA, rows imageStride apart; imageBytes long. Left uninitialised when made: the renderer
    // writes every byte.
    std::unique_ptr<uint8_t[]> image;
    size_t imageBytes = 0;
    bool autoRangeValid = false;
    double autoRange = 0;
    std::string scratch;  // texts built on demand (kept until the next call)

    // Test-only override of the reported 8-bit image layout.
    bool layoutOverride = false;
    bool overrideSucceed = false;
    int overrideWidth = 0, overrideHeight = 0, overrideStride = 0, overrideAlignment = 0;

    const nerix::raw::Record& read() const { return *rec; }
    // The record for changing: copied first when another handle shares it.
    NERIX_INTERNAL nerix::raw::Record& write();
    NERIX_INTERNAL void dropCaches();
};

namespace nerix::raw {

// Registers a new result and returns its handle (owned by whoever asked for it).
NERIX_INTERNAL nerix_raw_t* create(Record rec);
// The live object behind a handle, or null for a null, released or foreign pointer. The shared
// pointer keeps the object alive for the duration of the call even if another thread releases
// the handle meanwhile.
NERIX_INTERNAL std::shared_ptr<nerix_raw_t> lookup(const void* handle);
NERIX_INTERNAL bool release(nerix_raw_t* handle);
NERIX_INTERNAL size_t liveCount();
NERIX_INTERNAL nerix_raw_t* lastCreated();

// A locked live object: every result function starts with one.
class Locked {
public:
    explicit Locked(const void* handle) : obj_(lookup(handle)) {
        if (obj_) lock_ = nerix::Lock(obj_->mutex);
    }
    explicit operator bool() const { return obj_ != nullptr; }
    nerix_raw_t* operator->() const { return obj_.get(); }
    nerix_raw_t& operator*() const { return *obj_; }

private:
    std::shared_ptr<nerix_raw_t> obj_;
    nerix::Lock lock_;
};

// A snapshot of another handle's record (records are never changed while shared).
std::shared_ptr<const Record> snapshot(const void* handle);

// Runs fn(begin, end) over [0, n) split across a few threads when n is large (large results are
// converted in parallel, the way a renderer library does).
void parallelFor(size_t n, size_t minChunk, const std::function<void(size_t, size_t)>& fn);

// ---- derived data (image.cpp) ----
// The luminance that the automatic exposure shows as white; the camera's exposure is not in it.
double autoRangeValue(nerix_raw_t& obj);
// The exposure of the result's instrument node (its `exposure` parameter), 1 without one
// (raw.cpp, where instrument nodes are read).
double instrumentExposure(const Record& rec);
// Renders the 8-bit BGRA image into obj.image, unless it is there already (kept until the record
// changes). False when the result has no image.
bool renderImage8bit(nerix_raw_t& obj);
// Images rendered so far by renderImage8bit, in every result (the tests see the cache at work).
NERIX_INTERNAL uint64_t imageRenderCount();
constexpr int kImageAlignment = 16;
inline int imageStrideFor(int width) { return ((width * 4 + kImageAlignment - 1) / kImageAlignment) * kImageAlignment; }
// Linear display RGB per pixel (row-major, y slowest), with the output filters when applied.
std::vector<float> linearRgb(const Record& rec, bool applyFilters);
// Pixels [x0, x1) x [y0, y1) of it without the filters, black without weights: the R, G and B
// floats of pixel (x, y) go to rgb[i] + (x - x0) xBytes + (y - y0) yBytes (any alignment).
void linearRgbTile(const Record& rec, const ColourWeights& weights, int x0, int x1, int y0, int y1,
                   char* const rgb[3], size_t xBytes, size_t yBytes);
std::string iccProfile();  // the sRGB profile of the 8-bit image
struct Glare {
    double ugr = 0;
    double backgroundLuminance = 0;
    double maxLuminance = 0;
    long glarePixels = 0;
    long pixels = 0;
};
Glare glareRating(const Record& rec, int x1, int y1, int x2, int y2);
// Luminance of one pixel in the quantity used for glare (scene radiance when provided).
double luminance(const Record& rec, const ColourWeights& w, size_t pixel);

// ---- files (io.cpp) ----
// Statuses of the writers: 0 written.
enum WriteStatus { WriteOk = 0, WriteBadHandle = 1, WriteBadFormat = 2, WriteIoError = 3, WriteEmpty = 4 };
std::string encodeVzraw(const Record& rec);
bool decodeVzraw(const char* data, size_t size, Record& out, std::string& why);

}  // namespace nerix::raw

#pragma GCC visibility pop
