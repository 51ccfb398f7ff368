// Result files and bytes: every writer, the readers and their refusal of bad input.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>

#include "nerix.h"
#include "nerix/raw/model.h"

using namespace nerix::raw;

namespace {

// Builds a 5 by 3 result with three channels whose sums depend on both pixel and channel, so a
// swap of pixels, channels or arrays shows up in a round trip; the caller owns the handle and must
// release it. For pixel 5 the count is 5 % 4 + 1 = 2, and channel 1 has v = 0.25 * 5 + 1 = 2.25,
// so its sum is 4.5 and its sum of squares is 2.25 * 2.25 * 2 + 0.5 = 10.625.
nerix_raw_t* sample(OutputKind kind = OutputKind::Image) {
    Record rec;
    rec.width = 5;
    rec.height = 3;
    rec.channels = {{"X", Response::Luminous, 0}, {"Y", Response::Luminous, 0}, {"Z", Response::Luminous, 0}};
    // The depth array is sized to the 15 pixels here, and the loop below fills it.
    rec.depth.assign(15, 0.0f);
    EXPECT_TRUE(rec.allocate());
    for (size_t p = 0; p < 15; ++p) {
        rec.count[p] = double(p % 4 + 1);
        rec.depth[p] = float(p) / 2;
        for (size_t ch = 0; ch < 3; ++ch) {
            double v = 0.25 * double(p) + double(ch);
            rec.sum[p * 3 + ch] = v * rec.count[p];
            // The added 0.5 means the stored sum of squares cannot be worked out from sum and
            // count, so a reader has to carry the array itself.
            rec.sumSq[p * 3 + ch] = v * v * rec.count[p] + 0.5;
        }
    }
    rec.renderTime = 12.5;
    rec.instrumentName = "camera";
    rec.instrumentOutputs = {"rgb", "glare"};
    // The name holds an embedded NUL. The explicit length 11 keeps the bytes after it, which the
    // C-string constructor would cut off, so the round trip checks that the full length is kept.
    rec.instrumentNode = std::string("inst\0rument", 11);
    rec.outputName = "rgb";
    rec.outputKind = kind;
    // "b,c" holds a comma; the table case below expects it quoted in the CSV header line.
    rec.xHeaders = {"a", "b,c", "d", "e", "f"};
    rec.quantities.push_back({SceneRadiance, 0.5});
    return create(std::move(rec));
}

// Releases the handle at scope end, including when an ASSERT returns early; nerixRawRelease takes
// the address of the pointer, not the pointer.
struct Released {
    nerix_raw_t* raw;
    explicit Released(nerix_raw_t* r) : raw(r) {}
    ~Released() { nerixRawRelease(&raw); }
};

// The process id in the name keeps test processes running side by side from sharing files.
std::string tempPath(const std::string& name) {
    return "/tmp/nerix_raw_test_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
    // trunc replaces any earlier content, so a file is left holding exactly these bytes.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// Returns the result bytes in the given format, or an empty string when the writer returns null;
// the buffer is copied before freeCharArray releases it.
std::string resultBytes(nerix_raw_t* raw, const char* format) {
    int32_t size = -1;
    char* data = nerixRawWriteResultBytes(raw, &size, format);
    if (!data) return {};
    std::string out(data, size_t(size));
    freeCharArray(data);
    return out;
}

}  // namespace

TEST(RawFiles, VzrawKeepsEverything) {
    Released a(sample());
    std::string bytes = encodeVzraw(lookup(a.raw)->read());
    Record back;
    std::string why;
    ASSERT_TRUE(decodeVzraw(bytes.data(), bytes.size(), back, why)) << why;
    const Record& rec = lookup(a.raw)->read();
    EXPECT_EQ(back.sum, rec.sum);
    EXPECT_EQ(back.sumSq, rec.sumSq);
    EXPECT_EQ(back.count, rec.count);
    EXPECT_EQ(back.depth, rec.depth);
    EXPECT_EQ(back.quantities, rec.quantities);
    EXPECT_EQ(back.instrumentNode, rec.instrumentNode);
    EXPECT_EQ(back.xHeaders, rec.xHeaders);
    EXPECT_EQ(back.renderTime, rec.renderTime);
    // Encoding the decoded record must give the same bytes again, so nothing is lost or reordered
    // on the way back.
    EXPECT_EQ(encodeVzraw(back), bytes);

    std::string path = tempPath("a.vzraw");
    ASSERT_EQ(nerixRawWriteRaw(a.raw, path.c_str(), "vzraw"), 0);
    Released read(nerixRawReadVzraw(path.c_str()));
    ASSERT_NE(read.raw, nullptr);
    // Channel 2 at x 4, y 2 is the last pixel of the 5 by 3 image; reading it from the file must
    // match the original handle.
    EXPECT_EQ(nerixRawGetLightQuantity(read.raw, 2, 4, 2, SceneRadiance),
              nerixRawGetLightQuantity(a.raw, 2, 4, 2, SceneRadiance));
    std::remove(path.c_str());
}

// Without channels the sums are empty arrays: nothing to copy, and nothing may be copied from or
// into the null storage of an empty vector (the sanitized build checks it).
TEST(RawFiles, VzrawOfAResultWithoutChannels) {
    Released a(sample());
    // With the channels removed, the write and read below must still succeed and keep the width.
    nerixRawRemoveChannels(a.raw);
    std::string path = tempPath("empty.vzraw");
    ASSERT_EQ(nerixRawWriteRaw(a.raw, path.c_str(), "vzraw"), 0);
    Released back(nerixRawReadVzraw(path.c_str()));
    std::remove(path.c_str());
    ASSERT_NE(back.raw, nullptr);
    EXPECT_EQ(nerixRawChannelCount(back.raw), 0);
    EXPECT_EQ(nerixRawWidth(back.raw), 5);
    // Reads through the index kMetaIndexBase + MetaSpp at pixel (4, 2), which must still answer
    // with zero channels and agree with the original.
    EXPECT_EQ(nerixRawGetLightQuantity(back.raw, kMetaIndexBase + MetaSpp, 4, 2, 0),
              nerixRawGetLightQuantity(a.raw, kMetaIndexBase + MetaSpp, 4, 2, 0));
    // Both records must encode to the same bytes, so the file keeps everything the channel-less
    // record holds.
    EXPECT_EQ(encodeVzraw(lookup(back.raw)->read()), encodeVzraw(lookup(a.raw)->read()));
}

TEST(RawFiles, VzrawRefusesEveryTruncationAndCorruption) {
    Released a(sample());
    std::string bytes = encodeVzraw(lookup(a.raw)->read());
    Record out;
    std::string why;
    // Every proper prefix, including length 0, must be refused, and each refusal must leave a
    // reason in why.
    for (size_t n = 0; n < bytes.size(); ++n) {
        ASSERT_FALSE(decodeVzraw(bytes.data(), n, out, why)) << "length " << n;
        ASSERT_FALSE(why.empty());
    }
    for (size_t i = 0; i < bytes.size(); i += 7) {
        std::string bad = bytes;
        // XOR with 0x5a changes four bits, so every seventh byte really differs from the good
        // file.
        bad[i] = char(bad[i] ^ 0x5a);
        ASSERT_FALSE(decodeVzraw(bad.data(), bad.size(), out, why)) << "byte " << i;
    }
    // A well-formed checksum over a lying header is still refused.
    std::string lying = bytes.substr(0, bytes.size() - 4);
    // The last four bytes are dropped and 2^30 = 1073741824 is written over the four bytes at
    // offset 12. A fresh crc32 of the rest, seeded with 0, is then appended in host byte order, so
    // only the decoder's checks of the header can refuse it.
    int32_t huge = 1 << 30;
    std::memcpy(&lying[12], &huge, 4);
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const unsigned char*>(lying.data()), unsigned(lying.size())));
    lying.append(reinterpret_cast<const char*>(&crc), 4);
    EXPECT_FALSE(decodeVzraw(lying.data(), lying.size(), out, why));
    EXPECT_EQ(nerixRawReadVzraw("/nonexistent/file.vzraw"), nullptr);
    // The image-node reader also takes vzraw bytes: one byte short is refused, and the whole
    // buffer gives a 5 pixel wide result.
    EXPECT_EQ(nerixRawFromImageNode(bytes.data(), int64_t(bytes.size() - 1)), nullptr);
    Released whole(nerixRawFromImageNode(bytes.data(), int64_t(bytes.size())));
    EXPECT_EQ(nerixRawWidth(whole.raw), 5);
}

TEST(RawFiles, OpenExrRoundTripAndTruncation) {
    Released a(sample());
    std::string path = tempPath("a.exr");
    ASSERT_EQ(nerixRawWriteRaw(a.raw, path.c_str(), "exr"), 0);
    Released back(nerixRawReadOpenExr(path.c_str()));
    ASSERT_NE(back.raw, nullptr);
    ASSERT_EQ(nerixRawChannelCount(back.raw), 3);
    EXPECT_STREQ(nerixRawChannelName(back.raw, 0), "X");
    EXPECT_TRUE(nerixRawHasMetaChannel(back.raw, "depth"));
    EXPECT_DOUBLE_EQ(nerixRawRenderTime(back.raw), 12.5);
    // Values are compared as floats with gtest's tolerance of a few units in the last place, pixel
    // by pixel and channel by channel.
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 3; ++y)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_FLOAT_EQ(float(nerixRawGetLightQuantity(back.raw, ch, x, y, 0)),
                                float(nerixRawGetLightQuantity(a.raw, ch, x, y, 0)));
    EXPECT_DOUBLE_EQ(nerixRawSPP(back.raw), nerixRawSPP(a.raw));

    std::string bytes = slurp(path);
    std::string cut = tempPath("cut.exr");
    // Prefixes of 0, 3 and 20 bytes, half the file and all but one byte; each must be refused both
    // from disk and from memory.
    for (size_t n : {size_t(0), size_t(3), size_t(20), bytes.size() / 2, bytes.size() - 1}) {
        spit(cut, bytes.substr(0, n));
        EXPECT_EQ(nerixRawReadOpenExr(cut.c_str()), nullptr) << "length " << n;
        EXPECT_EQ(nerixRawFromImageNode(bytes.data(), int64_t(n)), nullptr) << "length " << n;
    }
    std::remove(path.c_str());
    std::remove(cut.c_str());
}

TEST(RawFiles, ResultFormatsFollowTheOutput) {
    struct Case {
        OutputKind kind;
        const char* format;
        const char* starts;  // first bytes of a good result, empty when refused
    };
    // Each output kind accepts only some formats: "JPEG" in capitals is taken like "jpg", while an
    // image refuses csv, a table refuses png and a glare report refuses jpg.
    const Case cases[] = {
        {OutputKind::Image, "png", "\x89PNG"},  {OutputKind::Image, "jpg", "\xff\xd8\xff"},
        {OutputKind::Image, "JPEG", "\xff\xd8\xff"}, {OutputKind::Image, "exr", "\x76\x2f\x31\x01"},
        {OutputKind::Image, "hdr", "#?RADIANCE"}, {OutputKind::Image, "csv", ""},
        {OutputKind::Table, "csv", "X,a,\"b,c\",d,e,f\n0,"}, {OutputKind::Table, "png", ""},
        {OutputKind::GlareReport, "txt", "Glare report\n"}, {OutputKind::GlareReport, "csv", "quantity,value\n"},
        {OutputKind::GlareReport, "html", "<!DOCTYPE html>"}, {OutputKind::GlareReport, "jpg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(outputKindName(c.kind)) + " " + c.format);
        Released r(sample(c.kind));
        std::string bytes = resultBytes(r.raw, c.format);
        std::string path = tempPath(std::string("result.") + c.format);
        int status = nerixRawWriteResult(r.raw, path.c_str(), c.format);
        // An empty prefix marks a refused pair, which must give no bytes and WriteBadFormat;
        // nothing more is checked for it.
        if (!*c.starts) {
            EXPECT_TRUE(bytes.empty());
            EXPECT_EQ(status, WriteBadFormat);
            continue;
        }
        // rfind with position 0 returns 0 only when the bytes start with the expected prefix.
        EXPECT_EQ(bytes.rfind(c.starts, 0), 0u);
        EXPECT_EQ(status, 0);
        // The file writer and the byte writer must produce identical bytes.
        EXPECT_EQ(slurp(path), bytes);
        std::remove(path.c_str());
    }
}

TEST(RawFiles, WriteAutoChoosesByExtension) {
    Released r(sample());
    struct Case {
        const char* name;
        const char* written;
        const char* starts;
    };
    // ".vzraw", ".png" and ".csv" pick their format. ".auto" and a name without an extension fall
    // back to jpg, written under a name ending in ".jpg" instead of the path given. The CSV of an
    // image starts with x, y, the channel names, spp and depth.
    for (Case c : {Case{"auto.vzraw", "auto.vzraw", "VZRAW"}, Case{"auto.png", "auto.png", "\x89PNG"},
                   Case{"auto.csv", "auto.csv", "x,y,X,Y,Z,spp,depth\n"}, Case{"auto.auto", "auto.jpg", "\xff\xd8"},
                   Case{"auto", "auto.jpg", "\xff\xd8"}}) {
        SCOPED_TRACE(c.name);
        std::string path = tempPath(c.name), written = tempPath(c.written);
        ASSERT_EQ(nerixRawWriteAuto(r.raw, path.c_str()), 0);
        EXPECT_EQ(slurp(written).rfind(c.starts, 0), 0u);
        std::remove(written.c_str());
    }
    // An unknown extension gives WriteBadFormat, while a directory that does not exist gives
    // WriteIoError.
    EXPECT_EQ(nerixRawWriteAuto(r.raw, tempPath("x.doc").c_str()), WriteBadFormat);
    EXPECT_EQ(nerixRawWriteRaw(r.raw, "/nonexistent/dir/x.vzraw", "vzraw"), WriteIoError);
}

// A writer that cannot finish reports it and leaves no half-written file; what it cannot open
// (a named pipe nobody reads) is refused at once; a format it refuses leaves the file untouched.
TEST(RawFiles, WritersThatFailLeaveNoBrokenFile) {
    Record rec;
    rec.width = 300;
    rec.height = 200;
    rec.channels = {{"X", Response::Luminous, 0}, {"Y", Response::Luminous, 0}, {"Z", Response::Luminous, 0}};
    ASSERT_TRUE(rec.allocate());
    // The generator is seeded with 3, so the same noise comes back on every run.
    std::mt19937 noise(3);  // nothing for a compression to take out
    for (double& v : rec.sum) v = std::uniform_real_distribution<double>(0, 1)(noise);
    for (double& n : rec.count) n = 1;
    Released r(create(std::move(rec)));

    // Files may grow to 64 KiB: an OpenEXR file of the result takes far more.
    std::string big = tempPath("big.exr");
    // Lowers the soft file size limit to 64 << 10 = 65536 bytes. With SIGXFSZ ignored, a write
    // past that limit fails with an error instead of killing the test process.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rawStatus = nerixRawWriteRaw(r.raw, big.c_str(), "exr");
    int resultStatus = nerixRawWriteResult(r.raw, big.c_str(), "exr");
    // The limit and handler are restored right after the two writes, before any check runs.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rawStatus, WriteIoError);
    EXPECT_EQ(resultStatus, WriteIoError);
    // Both writers used the same path, so neither may leave a file behind after failing.
    EXPECT_NE(access(big.c_str(), F_OK), 0) << "a half-written file is left";

    std::string pipe = tempPath("pipe.exr");
    // A FIFO with no reader; the writer has to give up on it rather than block.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(nerixRawWriteRaw(r.raw, pipe.c_str(), "exr"), WriteIoError);  // returns: nobody reads
    struct stat st {};
    // The writer must not delete what it failed to write when that is not a regular file: the FIFO
    // has to remain.
    EXPECT_TRUE(stat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "only regular files are removed";
    std::remove(pipe.c_str());

    std::string kept = tempPath("kept.bmp");
    spit(kept, "old");
    // A refused format must leave the existing file and its content "old" in place.
    EXPECT_EQ(nerixRawWriteRaw(r.raw, kept.c_str(), "bmp"), WriteBadFormat);
    EXPECT_EQ(slurp(kept), "old");
    std::remove(kept.c_str());
}

TEST(RawFiles, ImageNodeFromPngBytes) {
    Released r(sample());
    std::string png = resultBytes(r.raw, "png");
    ASSERT_FALSE(png.empty());
    Released img(nerixRawFromImageNode(png.data(), int64_t(png.size())));
    ASSERT_NE(img.raw, nullptr);
    EXPECT_EQ(nerixRawWidth(img.raw), 5);
    EXPECT_EQ(nerixRawHeight(img.raw), 3);
    // Decoding the PNG gives back a 5 by 3 image with a "G" channel.
    EXPECT_TRUE(nerixRawHasChannel(img.raw, "G"));
    // Prefixes of 8 and 40 bytes, and the file without its last 10 bytes, must all be refused.
    for (size_t n : {size_t(8), size_t(40), png.size() - 10})
        EXPECT_EQ(nerixRawFromImageNode(png.data(), int64_t(n)), nullptr) << n;
    const char text[] = "<node type=\"image\"/>";
    // sizeof includes the terminating NUL. Markup text is not image bytes; null data and a
    // negative size are refused too.
    EXPECT_EQ(nerixRawFromImageNode(text, sizeof text), nullptr);
    EXPECT_EQ(nerixRawFromImageNode(nullptr, 10), nullptr);
    EXPECT_EQ(nerixRawFromImageNode(text, -1), nullptr);
}

TEST(RawFiles, OpenExrKeepsChannelNamesThatHoldSeparators) {
    // Names come from sensors and files: tabs, line ends and '%' must survive the channel lines.
    Record rec;
    rec.width = 2;
    rec.height = 2;
    // Each separator sits in a channel with a different response, so the per-channel spectral and
    // energy flags are checked as well as the names.
    rec.channels = {{"a\tb", Response::Spectral, 5e-7}, {"line\nend", Response::Energy, 0}, {"50%", Response::Luminous, 0}};
    ASSERT_TRUE(rec.allocate());
    // sum[i] = i gives every channel of every pixel a distinct value, so a channel read back under
    // the wrong name shows up.
    for (size_t i = 0; i < rec.sum.size(); ++i) rec.sum[i] = double(i);
    for (double& n : rec.count) n = 1;
    Released a(create(std::move(rec)));
    const std::string path = tempPath("names.exr");
    ASSERT_EQ(nerixRawWriteRaw(a.raw, path.c_str(), "exr"), 0);
    Released back(nerixRawReadOpenExr(path.c_str()));
    ASSERT_NE(back.raw, nullptr);
    ASSERT_EQ(nerixRawChannelCount(back.raw), 3);
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_STREQ(nerixRawChannelName(back.raw, ch), nerixRawChannelName(a.raw, ch));
        EXPECT_EQ(nerixRawIsChannelSpectral(back.raw, ch), nerixRawIsChannelSpectral(a.raw, ch));
        EXPECT_EQ(nerixRawIsChannelEnergy(back.raw, ch), nerixRawIsChannelEnergy(a.raw, ch));
        EXPECT_FLOAT_EQ(float(nerixRawGetLightQuantity(back.raw, ch, 1, 1, 0)),
                        float(nerixRawGetLightQuantity(a.raw, ch, 1, 1, 0)));
    }
    std::remove(path.c_str());
}

TEST(RawFiles, OpenExrTypedAttributeOfAnotherSizeIsRefused) {
    // OpenEXR reads a typed attribute by its type, not by the size the file gives: a lineOrder
    // of 256 bytes would make it read the next attribute from inside that value.
    Released a(sample());
    const std::string path = tempPath("attr.exr");
    ASSERT_EQ(nerixRawWriteRaw(a.raw, path.c_str(), "exr"), 0);
    std::string bytes = slurp(path);
    // The attribute name and the type name are both "lineOrder", each ending in NUL, so the 4-byte
    // size field follows the key directly.
    const std::string key = std::string("lineOrder") + '\0' + "lineOrder" + '\0';
    const size_t at = bytes.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t sizeAt = at + key.size();
    ASSERT_EQ(bytes[sizeAt], 1);
    // Replaces the 4-byte size 1 and its 1-byte value with size 2 followed by two value bytes. The
    // file stays consistent in length but the size disagrees with the type, and the reader must
    // refuse it.
    std::string grown = bytes.substr(0, sizeAt) + std::string("\x02\0\0\0\0\0", 6) + bytes.substr(sizeAt + 5);
    spit(path, grown);
    EXPECT_EQ(nerixRawReadOpenExr(path.c_str()), nullptr);
    std::remove(path.c_str());
}

// A noisy result is stored without compression, its lines written by the library itself: the file
// must be the one OpenEXR writes of the same header and pixels, to a file and in memory, for
// channels in any order, with names longer than OpenEXR's short names and an odd width.
TEST(RawFiles, OpenExrWithoutCompressionIsWhatOpenExrWrites) {
    Record rec;
    rec.width = 37;
    rec.height = 70;
    // OpenEXR keeps its channel list sorted by name, so this order differs from the order in the
    // file.
    rec.channels = {{"Z", Response::Unknown, 0}, {"B", Response::Unknown, 0}, {"R", Response::Unknown, 0},
                    {"G", Response::Unknown, 0}, {"a channel name longer than thirty-one bytes", Response::Energy, 0}};
    // pixelCount() is 37 * 70 = 2590 here.
    rec.depth.assign(rec.pixelCount(), 0.0f);
    ASSERT_TRUE(rec.allocate());
    std::mt19937 noise(11);
    std::uniform_real_distribution<double> u(0, 1);
    for (double& v : rec.sum) v = u(noise);
    for (double& n : rec.count) n = 1 + u(noise) * 3;
    for (float& d : rec.depth) d = float(u(noise) * 5);
    Released r(create(std::move(rec)));

    // Both the raw writer and the result writer must match what the library writes.
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "writeRaw" : "writeResult");
        const std::string ours = tempPath("ours.exr"), theirs = tempPath("theirs.exr");
        const int status = raw ? nerixRawWriteRaw(r.raw, ours.c_str(), "exr") : nerixRawWriteResult(r.raw, ours.c_str(), "exr");
        ASSERT_EQ(status, 0);
        {
            // The library reads our file with every channel as FLOAT and writes it again under the
            // same header. The block closes both files so they are complete before being read
            // back.
            Imf::InputFile in(ours.c_str());
            Imf::Header h = in.header();
            ASSERT_EQ(h.compression(), Imf::NO_COMPRESSION);
            const Imath::Box2i dw = h.dataWindow();
            const int W = dw.max.x - dw.min.x + 1, H = dw.max.y - dw.min.y + 1;
            std::vector<std::vector<float>> planes;
            Imf::FrameBuffer fb;
            for (auto it = h.channels().begin(); it != h.channels().end(); ++it) {
                // Growing the outer vector moves the inner vectors and their buffers with them, so
                // pointers already inserted into fb stay valid.
                planes.emplace_back(size_t(W) * size_t(H));
                // The x stride is one float and the y stride one row of W floats, matching the
                // plane's layout.
                fb.insert(it.name(), Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes.back().data()),
                                                sizeof(float), sizeof(float) * size_t(W)));
            }
            in.setFrameBuffer(fb);
            in.readPixels(dw.min.y, dw.max.y);
            Imf::OutputFile out(theirs.c_str(), h);
            out.setFrameBuffer(fb);
            out.writePixels(H);
        }
        const std::string file = slurp(ours), expected = slurp(theirs);
        size_t at = 0;
        while (at < file.size() && at < expected.size() && file[at] == expected[at]) ++at;
        EXPECT_TRUE(file == expected) << "first difference at byte " << at << " of " << file.size() << " and "
                                      << expected.size();
        if (!raw) {
            // The in-memory result must be the same bytes as the file written by the result
            // writer.
            EXPECT_TRUE(resultBytes(r.raw, "exr") == file) << "writeResultBytes differs from the file";
        }
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
    }
}
