// Render results: handles, queries, statistics, merging and the 8-bit image.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "nerix.h"
#include "nerix/raw/model.h"
#include "nerix/renderer_internal.h"

using namespace nerix::raw;

namespace {

// A result whose pixel (x, y) has value base + 10 x + y + ch / 10 in channel ch, from `samples`
// identical samples.
nerix_raw_t* makeRaw(int w, int h, std::vector<Channel> channels, double samples = 1, double base = 1) {
    Record rec;
    rec.width = w;
    rec.height = h;
    rec.channels = std::move(channels);
    // allocate sizes the arrays from width, height and channels, so those must be set first.
    EXPECT_TRUE(rec.allocate());
    size_t c = rec.channels.size();
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) {
            // Pixels are stored column by column at x * h + y, with their channels side by side;
            // each sum holds v times samples and each sum of squares v squared times samples, so
            // every mean is v and every variance zero, e.g. pixel (2, 1), channel 1, base 1 gives
            // v = 1 + 20 + 1 + 0.1 = 22.1.
            size_t p = size_t(x) * size_t(h) + size_t(y);
            rec.count[p] = samples;
            for (size_t ch = 0; ch < c; ++ch) {
                double v = base + 10 * x + y + double(ch) / 10;
                rec.sum[p * c + ch] = v * samples;
                rec.sumSq[p * c + ch] = v * v * samples;
            }
        }
    // create turns the filled record into a new handle, which the caller must release.
    return create(std::move(rec));
}

std::vector<Channel> xyz() {
    return {{"X", Response::Luminous, 0}, {"Y", Response::Luminous, 0}, {"Z", Response::Luminous, 0}};
}

// Releases the handle when the test scope ends, also when an ASSERT returns early; nerixRawRelease
// takes the handle's address and sets it to null, so a test may release early itself.
struct Released {
    nerix_raw_t* raw;
    explicit Released(nerix_raw_t* r) : raw(r) {}
    ~Released() { nerixRawRelease(&raw); }
};

// A byte sink for the output callbacks: user must point to a std::string, which collects the bytes
// in order.
int sinkBytes(void* user, char c) {
    static_cast<std::string*>(user)->push_back(c);
    return 1;
}

}  // namespace

TEST(Raw, NullAndReleasedHandlesAreRefusedEverywhere) {
    // stale is released through copy and left dangling, and garbage is an address the library
    // never handed out; together with null these are the three kinds of handle every call below
    // must refuse.
    nerix_raw_t* stale = makeRaw(2, 2, xyz());
    nerix_raw_t* copy = stale;
    nerixRawRelease(&copy);
    EXPECT_EQ(copy, nullptr);
    int garbage = 0;
    for (nerix_raw_t* h : {static_cast<nerix_raw_t*>(nullptr), stale, reinterpret_cast<nerix_raw_t*>(&garbage)}) {
        SCOPED_TRACE(h == nullptr ? "null" : h == stale ? "released" : "foreign");
        EXPECT_EQ(nerixRawCopy(h), nullptr);
        EXPECT_EQ(nerixRawWidth(h), 0);
        EXPECT_EQ(nerixRawChannelCount(h), 0);
        EXPECT_EQ(nerixRawChannelName(h, 0), nullptr);
        EXPECT_EQ(nerixRawChannelResponse(h, 0), nullptr);
        EXPECT_EQ(nerixRawGetInstrumentName(h), nullptr);
        EXPECT_EQ(nerixRawGetOutputFormat(h, 0), nullptr);
        EXPECT_EQ(nerixRawGetLightQuantity(h, 0, 0, 0, 0), 0.0);
        float buf[4];
        EXPECT_FALSE(nerixRawGetLightQuantities(h, -1, 0, buf, 4));
        int w = -1;
        EXPECT_FALSE(nerixRawGetImage8bitInfo(h, &w, &w, &w, &w));
        nerixRawGetImage8bit(h, reinterpret_cast<uint8_t*>(buf));
        std::string bytes;
        nerixRawGetOutput(h, &bytes, sinkBytes);
        nerixRawGetImage8bitProfile(h, &bytes, sinkBytes);
        // Both sinks share one string, so empty shows that neither call emitted a byte.
        EXPECT_TRUE(bytes.empty());
        int32_t size = 7;
        EXPECT_EQ(nerixRawWriteResultBytes(h, &size, "png"), nullptr);
        // size started at 7, so this shows the failing call wrote 0 back.
        EXPECT_EQ(size, 0);
        EXPECT_NE(nerixRawWriteRaw(h, "/tmp/never.vzraw", "vzraw"), 0);
        EXPECT_FALSE(nerixRawAdd(h, h));
        EXPECT_FALSE(nerixRawFilter(h, true));
        EXPECT_FALSE(nerixRawSetInstrument(h, "abc", 3));
        nerixRawRemoveChannels(h);
        nerixRawGenerateSNR(h);
        nerix_raw_t* again = h;
        nerixRawRelease(&again);  // a second release is ignored
    }
}

TEST(Raw, ChannelsOfEachSensorKind) {
    struct Case {
        const char* name;
        std::vector<Channel> channels;
        int luminous, energy, spectral;
    };
    std::vector<Channel> boxes;
    // 41 boxes from 380 nm to 780 nm in 10 nm steps, each wavelength given in metres.
    for (int i = 0; i < 41; ++i) boxes.push_back({"S" + std::to_string(i), Response::Spectral, (380 + 10 * i) * 1e-9});
    for (const Case& c : {Case{"xyz", xyz(), 3, 0, 0}, Case{"energy", {{"E", Response::Energy, 0}}, 0, 1, 0},
                          Case{"spectral", boxes, 0, 0, 41}}) {
        SCOPED_TRACE(c.name);
        Released r(makeRaw(3, 2, c.channels));
        int n = nerixRawChannelCount(r.raw);
        ASSERT_EQ(n, int(c.channels.size()));
        int lum = 0, en = 0, sp = 0;
        for (int i = 0; i < n; ++i) {
            lum += nerixRawIsChannelLuminous(r.raw, i);
            en += nerixRawIsChannelEnergy(r.raw, i);
            sp += nerixRawIsChannelSpectral(r.raw, i);
            // Looking a channel up by its own name must give back its index.
            EXPECT_EQ(nerixRawChannelIndex(r.raw, nerixRawChannelName(r.raw, i)), i);
            EXPECT_EQ(nerixRawChannelWavelength(r.raw, i), c.channels[size_t(i)].wavelength);
            EXPECT_STREQ(nerixRawChannelResponse(r.raw, i), responseName(c.channels[size_t(i)].response));
        }
        EXPECT_EQ(lum, c.luminous);
        EXPECT_EQ(en, c.energy);
        EXPECT_EQ(sp, c.spectral);
        EXPECT_EQ(nerixRawChannelIndex(r.raw, "nosuch"), -1);
        EXPECT_EQ(nerixRawChannelName(r.raw, n), nullptr);
        EXPECT_EQ(nerixRawChannelName(r.raw, -1), nullptr);
    }
}

TEST(Raw, BulkReadMatchesSingleValues) {
    // Four samples of each value, so counts and sums differ from the values while the means stay
    // v.
    Released r(makeRaw(5, 3, xyz(), 4));
    {
        // Adds a quantity that scales the values by 2.5; the block ends the Locked object before
        // the API is called on the same handle.
        Locked obj(r.raw);
        obj->write().quantities.push_back({SensorPower, 2.5});
    }
    for (int q : {int(QuantityRaw), int(SensorPower)}) {
        std::vector<float> all(5 * 3 * 3);
        // Channel -1 asks for every channel: 5 by 3 pixels of 3 channels, ordered x outermost,
        // then y, then channel, as the loop below reads them.
        ASSERT_TRUE(nerixRawGetLightQuantities(r.raw, -1, q, all.data(), int64_t(all.size())));
        size_t i = 0;
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 3; ++y)
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_EQ(all[i++], float(nerixRawGetLightQuantity(r.raw, ch, x, y, q)));
    }
    // Pixel (2, 1), channel 1 has v = 22.1 from makeRaw, scaled by 2.5.
    EXPECT_DOUBLE_EQ(nerixRawGetLightQuantity(r.raw, 1, 2, 1, SensorPower), 2.5 * (1 + 20 + 1 + 0.1));
    EXPECT_TRUE(std::isnan(nerixRawGetLightQuantity(r.raw, 0, 0, 0, SceneRadiance)));  // not provided
    std::vector<float> wrong(3);
    EXPECT_FALSE(nerixRawGetLightQuantities(r.raw, -1, 0, wrong.data(), 3));  // count must match
    EXPECT_EQ(nerixRawGetLightQuantity(r.raw, 0, 5, 0, 0), 0.0);             // outside the image
}

TEST(Raw, MetaChannelsFollowTheSamples) {
    Released r(makeRaw(2, 1, {{"E", Response::Energy, 0}}, 0));
    {
        Locked obj(r.raw);
        Record& rec = obj->write();
        // Pixel 0: samples 1, 3 (mean 2, sample variance 2, variance of the mean 1).
        rec.sum = {4, 0};
        rec.sumSq = {10, 0};
        rec.count = {2, 0};
    }
    // Neither meta channel exists yet: SNR appears only once generated, and this record has no
    // depth.
    EXPECT_FALSE(nerixRawHasMetaChannel(r.raw, "snr"));
    EXPECT_FALSE(nerixRawHasMetaChannel(r.raw, "depth"));
    EXPECT_EQ(nerixRawChannelIndex(r.raw, "snr"), -1);
    nerixRawGenerateSNR(r.raw);
    ASSERT_TRUE(nerixRawHasMetaChannel(r.raw, "snr"));
    struct Case {
        const char* name;
        double pixel0;
    };
    // Pixel 0 has a variance of the mean of 1, 2 samples, and an SNR of mean 2 over the square
    // root of 1.
    for (Case c : {Case{"variance", 1.0}, Case{"spp", 2.0}, Case{"snr", 2.0}}) {
        SCOPED_TRACE(c.name);
        int idx = nerixRawChannelIndex(r.raw, c.name);
        // Meta channels are indexed from kMetaIndexBase upward, apart from the sensor's channels.
        ASSERT_GE(idx, kMetaIndexBase);
        EXPECT_DOUBLE_EQ(nerixRawGetLightQuantity(r.raw, idx, 0, 0, 0), c.pixel0);
        EXPECT_DOUBLE_EQ(nerixRawGetLightQuantity(r.raw, idx, 1, 0, 0), 0.0);  // no samples
    }
    // 2 samples spread over 2 pixels, the empty one included, give 1.
    EXPECT_DOUBLE_EQ(nerixRawSPP(r.raw), 1.0);
    EXPECT_EQ(nerixRawSPS(r.raw), 0.0);  // no render time
}

TEST(Raw, CopiesShareUntilChanged) {
    Released a(makeRaw(4, 4, xyz()));
    Released b(nerixRawCopy(a.raw));
    ASSERT_NE(b.raw, nullptr);
    // Equal record pointers: the copy holds the same record until one side writes.
    EXPECT_EQ(lookup(a.raw)->rec, lookup(b.raw)->rec);  // shared, not copied
    // Adding a to itself doubles every count and sum, so a's means stay while its SPP doubles; the
    // write gives a its own record and leaves b's alone.
    ASSERT_TRUE(nerixRawAdd(a.raw, a.raw));             // doubles a's samples
    EXPECT_NE(lookup(a.raw)->rec, lookup(b.raw)->rec);
    EXPECT_DOUBLE_EQ(nerixRawSPP(a.raw), 2.0);
    EXPECT_DOUBLE_EQ(nerixRawSPP(b.raw), 1.0);
    EXPECT_DOUBLE_EQ(nerixRawGetLightQuantity(a.raw, 0, 1, 1, 0), nerixRawGetLightQuantity(b.raw, 0, 1, 1, 0));
    nerixRawRelease(&a.raw);
    EXPECT_EQ(nerixRawWidth(b.raw), 4);  // the copy outlives its source
}

TEST(Raw, AddMergesOnlyCompatibleResults) {
    Released a(makeRaw(3, 2, xyz(), 1, 1));
    // Three samples per pixel and base 5, so each of b's values lies 4 above a's.
    Released b(makeRaw(3, 2, xyz(), 3, 5));
    Released other(makeRaw(3, 2, {{"E", Response::Energy, 0}}));
    Released small(makeRaw(2, 2, xyz()));
    // Compatibility needs the same channels and the same size: other differs in channels, small in
    // width.
    EXPECT_TRUE(nerixRawIsCompatible(a.raw, b.raw));
    EXPECT_FALSE(nerixRawIsCompatible(a.raw, other.raw));
    EXPECT_FALSE(nerixRawIsCompatible(a.raw, small.raw));
    EXPECT_FALSE(nerixRawAdd(a.raw, other.raw));
    ASSERT_TRUE(nerixRawAdd(a.raw, b.raw));
    // Sample-weighted mean: (1 * v + 3 * (v + 4)) / 4 = v + 3.
    EXPECT_DOUBLE_EQ(nerixRawGetLightQuantity(a.raw, 2, 1, 1, 0), 1 + 10 + 1 + 0.2 + 3);
    EXPECT_DOUBLE_EQ(nerixRawSPP(a.raw), 4.0);
}

TEST(Raw, WhitePointLeavesOutLightThatIsNotThere) {
    // Pixels of NaN, infinite, negative or no light, as a broken file or a diverging render
    // leaves them, count as unlit: the white point is that of the one real luminance.
    Record rec;
    rec.width = 7;
    rec.height = 5;
    rec.channels = {{"E", Response::Energy, 0}};
    ASSERT_TRUE(rec.allocate());
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double odd[] = {nan, -inf, -2.0, 0.0};
    // Of the 35 pixels, multiples of 3 get NaN, -inf, -2 or 0 chosen by p % 4, pixels 3, 14 and 25
    // have no samples, and the rest hold 0.5 over 2 samples, a mean of 0.25.
    for (size_t p = 0; p < rec.pixelCount(); ++p) {
        rec.count[p] = p % 11 == 3 ? 0 : 2;
        rec.sum[p] = p % 3 == 0 ? odd[p % 4] : 2 * 0.25;
    }
    // Pixel 17 would be 0.25; a positive infinity must be left out too, not taken as the brightest
    // light.
    rec.sum[17] = inf;
    Released r(create(rec));
    EXPECT_DOUBLE_EQ(nerixRawGetAutoRangeValue(r.raw), 0.25);
}

TEST(Raw, ImageLayoutAndColours) {
    // Pure red, green and blue pixels in linear sRGB.
    Record rec;
    rec.width = 3;
    rec.height = 1;
    rec.channels = {{"R", Response::Unknown, 0}, {"G", Response::Unknown, 0}, {"B", Response::Unknown, 0}};
    ASSERT_TRUE(rec.allocate());
    for (int x = 0; x < 3; ++x) {
        rec.count[size_t(x)] = 1;
        // Puts 1 in channel x of pixel x: red, then green, then blue.
        rec.sum[size_t(x) * 3 + size_t(x)] = 1.0;
    }
    Released r(create(rec));
    int w, h, stride, align;
    ASSERT_TRUE(nerixRawGetImage8bitInfo(r.raw, &w, &h, &stride, &align));
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 1);
    // Each row holds at least 4 bytes per pixel; align & (align - 1) is zero for a power of two.
    EXPECT_GE(stride, 4 * w);
    EXPECT_EQ(align & (align - 1), 0);
    EXPECT_GT(nerixRawGetAutoRangeValue(r.raw), 0.0);
    // Prefilled with 0xAB, so the padding check below shows the writer zeroes the bytes past the
    // pixels.
    std::vector<uint8_t> img(size_t(stride) * size_t(h), 0xAB);
    nerixRawGetImage8bit(r.raw, img.data());
    // BGRA: red pixel first.
    const uint8_t expected[3][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}};
    for (int x = 0; x < 3; ++x)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(img[size_t(x) * 4 + size_t(i)], expected[x][i]) << x << "," << i;
    // From byte 12, just past 3 pixels of 4 bytes, to the end of the row.
    for (size_t i = 12; i < img.size(); ++i) EXPECT_EQ(img[i], 0) << "padding";

    std::string profile;
    nerixRawGetImage8bitProfile(r.raw, &profile, sinkBytes);
    // An ICC profile starts with a 128-byte header, so anything shorter cannot hold the signature.
    ASSERT_GT(profile.size(), 128u);
    EXPECT_EQ(profile.substr(36, 4), "acsp");  // ICC signature
}

TEST(Raw, FilterChangesTheImageOnly) {
    Released r(makeRaw(6, 6, xyz()));
    std::vector<float> before(6 * 6 * 3), after(6 * 6 * 3);
    // Channel -1 and quantity 0 read every channel's values before and after filtering.
    nerixRawGetLightQuantities(r.raw, -1, 0, before.data(), int64_t(before.size()));
    int w, h, stride, align;
    ASSERT_TRUE(nerixRawGetImage8bitInfo(r.raw, &w, &h, &stride, &align));
    std::vector<uint8_t> a(size_t(stride) * size_t(h)), b(a.size());
    nerixRawGetImage8bit(r.raw, a.data());
    EXPECT_FALSE(nerixRawIsDraft(r.raw));
    // With true the result reports itself a draft afterwards; its 8-bit image changes while the
    // quantities stay equal.
    ASSERT_TRUE(nerixRawFilter(r.raw, true));
    EXPECT_TRUE(nerixRawIsDraft(r.raw));
    nerixRawGetImage8bit(r.raw, b.data());
    EXPECT_NE(a, b);
    nerixRawGetLightQuantities(r.raw, -1, 0, after.data(), int64_t(after.size()));
    EXPECT_EQ(before, after);
}

// The 8-bit image is rendered once and then served from the result, until the result changes:
// after every change it is the image a fresh copy of the result renders.
TEST(Raw, ImageIsKeptUntilTheResultChanges) {
    Released r(makeRaw(9, 7, xyz()));
    Released other(makeRaw(9, 7, xyz(), 3, 50));
    auto image = [](nerix_raw_t* raw) {
        int w, h, stride, align;
        std::vector<uint8_t> img;
        if (!nerixRawGetImage8bitInfo(raw, &w, &h, &stride, &align)) return img;
        img.assign(size_t(stride) * size_t(h), 0);
        nerixRawGetImage8bit(raw, img.data());
        return img;
    };
    auto fresh = [&](nerix_raw_t* raw) {
        Released copy(nerixRawCopy(raw));  // shares the record, not the image
        return image(copy.raw);
    };
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"filter", [&] { nerixRawFilter(r.raw, false); }},
        {"fast filter", [&] { nerixRawFilter(r.raw, true); }},
        {"add", [&] { nerixRawAdd(r.raw, other.raw); }},
        {"import output", [&] { nerixRawImportOutput(r.raw, other.raw, ""); }},
        {"filter again", [&] { nerixRawFilter(r.raw, false); }},
    };
    std::vector<uint8_t> last = image(r.raw);
    for (const auto& change : changes) {
        change.second();
        uint64_t renders = imageRenderCount();
        std::vector<uint8_t> first = image(r.raw);
        // The first image after a change is rendered exactly once.
        EXPECT_EQ(imageRenderCount(), renders + 1) << change.first;
        EXPECT_EQ(first, fresh(r.raw)) << change.first;
        // Every change in the list must alter the picture, or matching fresh would prove nothing
        // about the kept image.
        EXPECT_NE(first, last) << change.first << " changed nothing to see";
        // Read again because fresh rendered its copy's image in between.
        renders = imageRenderCount();
        EXPECT_EQ(image(r.raw), first) << change.first;
        EXPECT_EQ(imageRenderCount(), renders) << change.first << ": rendered again";
        last = first;
    }
    // With no channels there is nothing to draw: the info call fails and image returns empty.
    nerixRawRemoveChannels(r.raw);
    EXPECT_TRUE(image(r.raw).empty());
}

TEST(Raw, GlareRatingFollowsTheDocumentedFormula) {
    // 10 x 10 pixels of luminance 1 and one source of luminance 1000.
    Record rec;
    rec.width = 10;
    rec.height = 10;
    rec.channels = {{"Y", Response::Luminous, 0}};
    // The solid angle each pixel covers, which enters the glare value below.
    rec.pixelSolidAngle = 1e-4;
    ASSERT_TRUE(rec.allocate());
    for (size_t p = 0; p < 100; ++p) {
        rec.count[p] = 1;
        rec.sum[p] = p == 55 ? 1000 : 1;
    }
    Released r(create(rec));
    // One source of 1000 on a background of 1 over a pixel of 1e-4: 0.25 x 1000 x 1000 x 1e-4 =
    // 25, and 8 log10 25 is about 11.18.
    double expected = 8 * std::log10(0.25 / 1.0 * 1000.0 * 1000.0 * 1e-4);
    // Corners far beyond the 10 by 10 image are clamped to it; the next call gives them in reverse
    // order.
    EXPECT_NEAR(nerixRawGetUGR(r.raw, 0, 0, 1 << 30, 1 << 30), expected, 1e-9);
    EXPECT_NEAR(nerixRawGetUGR(r.raw, 1 << 30, 1 << 30, -5, -5), expected, 1e-9);  // clamped, any corner order
    // Pixel 55 is (5, 5), outside the box from (0, 0) to (2, 2).
    EXPECT_EQ(nerixRawGetUGR(r.raw, 0, 0, 2, 2), 0.0);                              // no source there
}

TEST(Raw, OutputsAndInstrument) {
    Released a(makeRaw(2, 2, xyz()));
    Released b(makeRaw(2, 2, xyz()));
    // Five bytes with NULs inside, so the output is handled by length, not as a C string.
    const char node[] = {'n', 0, 'o', 0, 'd'};
    ASSERT_TRUE(nerixRawSetOutput(b.raw, node, sizeof node));
    {
        Locked obj(b.raw);
        Record& rec = obj->write();
        rec.outputName = "glare";
        rec.outputKind = OutputKind::GlareReport;
        rec.outputFormats = {"csv", "txt", "html"};
        rec.instrumentOutputs = {"glare", "image"};
    }
    // An output the instrument lacks returns 2; a listed one returns 0 and gives a the output's
    // bytes, name and formats.
    EXPECT_EQ(nerixRawImportOutput(a.raw, b.raw, "nosuch"), 2);
    EXPECT_EQ(nerixRawImportOutput(a.raw, b.raw, "image"), 0);
    EXPECT_STREQ(nerixRawGetOutputName(a.raw), "image");
    EXPECT_EQ(nerixRawGetOutputFormatSize(a.raw), 3u);
    std::string bytes;
    nerixRawGetOutput(a.raw, &bytes, sinkBytes);
    EXPECT_EQ(bytes, std::string(node, sizeof node));
    // A zero length is refused even with a valid pointer.
    EXPECT_FALSE(nerixRawSetInstrument(a.raw, node, 0));
    EXPECT_EQ(nerixRawGetInstrumentOutput(a.raw, 0), nullptr);
}

TEST(Raw, RenderResultFromTheEngine) {
    nerix::render::Accumulation acc;
    acc.reset(3, 2);  // row-major, three XYZ sums per pixel
    // Row-major: y * width + x = 1 * 3 + 2 = 5, and Y is the second of the three sums.
    const size_t pixel = 1 * 3 + 2;  // (x 2, y 1)
    // 6 over 3 samples gives the mean 2 checked below, and depth 9 over 3 samples gives 3.
    acc.sum[pixel * 3 + 1] = 6;
    acc.sumSq[pixel * 3 + 1] = 20;
    acc.depth[pixel] = 9;
    acc.count[pixel] = 3;
    nerix::RenderJobInfo info;
    info.instrumentName = "cam";
    // 3 samples over a render time of 2 give the 1.5 samples per second checked below.
    info.renderTime = 2;
    Released r(nerix::makeRenderResult(acc, info));
    ASSERT_NE(r.raw, nullptr);
    EXPECT_EQ(nerixRawWidth(r.raw), 3);
    EXPECT_EQ(nerixRawHeight(r.raw), 2);
    EXPECT_STREQ(nerixRawChannelName(r.raw, 1), "Y");
    EXPECT_DOUBLE_EQ(nerixRawGetLightQuantity(r.raw, 1, 2, 1, SceneRadiance), 2.0);
    EXPECT_DOUBLE_EQ(nerixRawGetLightQuantity(r.raw, nerixRawChannelIndex(r.raw, "depth"), 2, 1, 0), 3.0);
    EXPECT_DOUBLE_EQ(nerixRawSPS(r.raw), 1.5);
    EXPECT_STREQ(nerixRawGetInstrumentName(r.raw), "cam");
}

// A pixel of more than 2^32 samples keeps its value: the count is not cut to 32 bits.
TEST(Raw, RenderResultPastTwoTo32Samples) {
    nerix::render::Accumulation acc;
    acc.reset(1, 1);
    // 5 x 2^32 + 3: cut to 32 bits this count would be 3, and the mean would come out near 1.4e10
    // instead of 2.
    const uint64_t samples = (uint64_t{5} << 32) + 3;
    acc.count[0] = samples;
    acc.sum[1] = 2.0 * static_cast<double>(samples);
    Released r(nerix::makeRenderResult(acc, nerix::RenderJobInfo{}));
    ASSERT_NE(r.raw, nullptr);
    EXPECT_DOUBLE_EQ(nerixRawGetLightQuantity(r.raw, 1, 0, 0, SceneRadiance), 2.0);
}
