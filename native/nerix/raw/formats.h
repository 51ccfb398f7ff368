// The file formats of render results, one source file each (raw_<format>.cpp), the way image
// libraries keep one reader or writer per format; io.cpp chooses between them and owns the
// files. native/FORMATS-raw.md describes every format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.h"

// Shared with the native tests, which check each format on its own.
#pragma GCC visibility push(default)

namespace nerix::raw {

// Where a writer puts the bytes of a file: front to back, except where it goes back to fill in
// what it knows only at the end (OpenEXR's offset tables). A failure to write throws OutputError.
class Output {
public:
    virtual ~Output() = default;
    virtual void write(const char* data, size_t size) = 0;
    void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
    virtual uint64_t tell() = 0;
    virtual void seek(uint64_t position) = 0;
    // About how many bytes are coming (memory is reserved for them).
    virtual void expect(size_t) {}
    // Room for the next `size` bytes, to be filled in place by the caller before anything else is
    // written; null when the output has no such room (a file): the caller writes them instead.
    virtual char* place(size_t) { return nullptr; }
};

struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes in memory, held in a block of malloc's that the caller can take over as it is: a large
// block grows in place (the pages are remapped, not copied) and is never copied once written.
class MemoryOutput final : public Output {
public:
    MemoryOutput() = default;
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;
    ~MemoryOutput() override;
    void write(const char* data, size_t size) override;
    uint64_t tell() override { return position_; }
    void seek(uint64_t position) override { position_ = position; }
    void expect(size_t size) override { reserve(size); }
    char* place(size_t size) override;
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    // Hands the bytes over, followed by a NUL, in memory the caller frees with free(); null when
    // memory ran out.
    char* release();

private:
    void reserve(size_t capacity);
    char* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    uint64_t position_ = 0;
};

// ---- choosing the format (io.cpp); statuses as the writers return them ----
// A raw format: vzraw, csv, exr or hdr.
int encodeRaw(const Record& rec, const std::string& format, Output& out);
// A format of the result's output (the 8-bit image formats need the handle's image).
int encodeResult(const Record& rec, nerix_raw_t& obj, const std::string& format, Output& out);

// ---- text helpers shared by the text formats (io.cpp) ----
std::string lowerCase(std::string s);
// Nine significant digits, enough for a float to read back unchanged; "nan", "inf", "-inf".
std::string formatNumber(double v);
// RFC 4180 quoting, only when the field needs it.
std::string csvField(const std::string& s);

// ---- signatures ----
bool isVzraw(const char* data, size_t size);
bool isExr(const char* data, size_t size);
bool isPng(const char* data, size_t size);

// ---- CSV (csv.cpp) ----
// Every pixel on a line (y slowest): x, y, the channels in quantity Raw, spp and depth.
std::string encodeRawCsv(const Record& rec);
// A table view: per channel a grid of rows y and columns x under the header names.
std::string encodeTableCsv(const Record& rec);

// ---- glare report (glare.cpp): format "csv", "html" or "txt" ----
std::string encodeGlareReport(const Record& rec, const std::string& format);

// ---- Radiance HDR (hdr.cpp); rgb: linear colour, row-major, y slowest ----
std::string encodeHdr(const std::vector<float>& rgb, int width, int height);

// ---- OpenEXR (exr.cpp) ----
// Every channel, the sample counts and the depth, with the attributes our reader uses.
void encodeRawExr(const Record& rec, Output& out);
// The R, G, B image of a result (linearRgb, with the output filters when applied).
void encodeRgbExr(const Record& rec, Output& out);
// Any scanline or tiled OpenEXR image; false with the reason when refused.
bool decodeExr(const char* data, size_t size, Record& out, std::string& why);

// ---- PNG (png.cpp) ----
// bgra: 8 bits per component, rows `stride` bytes apart; written as RGB with the ICC profile.
bool encodePng(const uint8_t* bgra, int width, int height, size_t stride, const std::string& icc,
               std::string& out, std::string& why);
// Grey gives a luminous Y channel, colour R, G and B; sRGB decoded to linear, one sample a pixel.
bool decodePng(const char* data, size_t size, Record& out, std::string& why);

// ---- JPEG (jpeg.cpp): bgra as for encodePng; quality 92 ----
bool encodeJpeg(const uint8_t* bgra, int width, int height, size_t stride, const std::string& icc,
                std::string& out, std::string& why);

}  // namespace nerix::raw

#pragma GCC visibility pop
