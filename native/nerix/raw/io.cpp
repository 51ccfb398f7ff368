// Result files and bytes: which format a writer or a reader uses, the files themselves, and the
// C functions behind them. Each format lives in its own <format>.cpp (formats.h);
// native/FORMATS-raw.md describes the formats and the statuses.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "../internal_nerix.h"
#include "formats.h"

namespace nerix::raw {

// The block comes from malloc or realloc; after release() data_ is null, and freeing it does
// nothing.
MemoryOutput::~MemoryOutput() { std::free(data_); }

// Grows only, always allocating one byte more than capacity. If realloc fails, it throws bad_alloc
// and leaves the old block and capacity as they were.
void MemoryOutput::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // One more byte for the NUL that release() adds.
    char* grown = static_cast<char*>(std::realloc(data_, capacity + 1));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
    // A large block in huge pages where the system gives them on request: a fault for every
    // 4 KiB cost as much as writing the bytes.
    constexpr size_t kPage = 4096, kLarge = size_t(4) << 20;
    // kLarge is 4 MiB. The range is rounded inward to whole 4 KiB pages, and madvise's result is
    // ignored, so this is only a hint.
    if (capacity >= kLarge) {
        const uintptr_t from = (reinterpret_cast<uintptr_t>(data_) + kPage - 1) & ~uintptr_t(kPage - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(data_) + capacity) & ~uintptr_t(kPage - 1);
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
}

char* MemoryOutput::place(size_t size) {
    const size_t end = size_t(position_) + size;
    // Growth is at least half again, so repeated small writes copy in amortised constant time: at
    // capacity 1000, an end of 1001 reserves 1500.
    if (end > capacity_) reserve(std::max(end, capacity_ + capacity_ / 2));
    char* at = data_ + position_;
    position_ = end;
    // size_ is the high-water mark, so writing after a seek backwards never shrinks the output.
    size_ = std::max(size_, end);
    return at;
}

void MemoryOutput::write(const char* data, size_t size) {
    if (size == 0) return;
    const size_t end = size_, gap = position_ > end ? size_t(position_) - end : 0;
    char* at = place(size);
    // The gap is measured before place(), but zeroed through data_ afterwards, because place() may
    // move the block.
    if (gap) std::memset(data_ + end, 0, gap);  // a seek past the end leaves zeros between
    std::memcpy(at, data, size);
}

char* MemoryOutput::release() {
    // Every reserve allocates one byte past the capacity, so index size_ is always writable. An
    // output that never received a byte still has a null block, so it gets malloc(1) and comes
    // back as "".
    reserve(size_);
    if (!data_ && !(data_ = static_cast<char*>(std::malloc(1)))) return nullptr;
    data_[size_] = '\0';
    char* out = data_;
    // Ownership passes to the caller, and the object is left empty and reusable.
    data_ = nullptr;
    size_ = capacity_ = 0;
    position_ = 0;
    return out;
}

std::string lowerCase(std::string s) {
    // Bytes go through unsigned char because tolower on a negative char is undefined.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string formatNumber(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char b[32];
    // Nine significant digits, so 0.1 prints "0.1" and 1e20 prints "1e+20"; NaN and infinities get
    // fixed spellings above.
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

std::string csvField(const std::string& s) {
    // Quotes only fields holding a comma, quote, CR or LF, doubling inner quotes: a"b,c becomes
    // "a""b,c".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

namespace {

// No result file the library writes is larger (kMaxSamples doubles, twice, and their header).
constexpr uint64_t kMaxResultFile = uint64_t(1) << 32;

// Takes a lower-cased format. vzraw is never accepted here; it goes through encodeRaw instead.
bool resultFormatAllowed(OutputKind kind, const std::string& f) {
    switch (kind) {
        case OutputKind::Table: return f == "csv";
        case OutputKind::GlareReport: return f == "csv" || f == "txt" || f == "html";
        default: return f == "jpg" || f == "jpeg" || f == "png" || f == "exr" || f == "hdr";
    }
}

std::string resolvePath(const std::string& name) {
    // An empty or absolute name is returned unchanged. A relative one is joined to the working
    // directory with exactly one slash, or left as is when none is set.
    if (name.empty() || name[0] == '/') return name;
    std::string dir = nerix::workingDirectory();
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A file written through a buffer. It is opened at the first byte, so a writer that fails before
// writing leaves the file as it was; one that fails after does not leave a half-written regular
// file behind: it is removed (never anything else, such as a device). Opened without blocking, so
// that a named pipe without a reader is refused, not waited for.
class FileOutput final : public Output {
public:
    explicit FileOutput(std::string path) : path_(std::move(path)) {}
    ~FileOutput() override {
        // An open descriptor here means finish() was never reached, so the write failed or was
        // abandoned, and a regular file is removed.
        if (fd_ < 0) return;
        ::close(fd_);
        if (regular_) ::unlink(path_.c_str());
    }
    void write(const char* data, size_t size) override {
        // Large writes flush the buffer first so bytes keep their order. position_ counts bytes
        // accepted, not bytes already in the file.
        if (size >= kBuffer) {
            flush();
            put(data, size);
        } else {
            if (buffer_.size() + size > kBuffer) flush();
            buffer_.append(data, size);
        }
        position_ += size;
    }
    uint64_t tell() override { return position_; }
    void seek(uint64_t position) override {
        // Buffered bytes must reach the file before the offset moves, or they would land at the
        // new position; open() lets a seek before any write create the file.
        flush();
        open();
        if (::lseek(fd_, off_t(position), SEEK_SET) < 0) fail();
        position_ = position;
    }
    // Writes what is left and closes the file; false (and logged) when it could not be written.
    bool finish() {
        // open() also runs for a writer that wrote nothing, so an empty result still creates or
        // truncates the file.
        try {
            flush();
            open();
        } catch (const OutputError&) {
            return false;
        }
        // fd_ is cleared before close, so the destructor neither closes twice nor removes a file
        // that was written successfully.
        int fd = fd_;
        fd_ = -1;
        // A failing close may mean lost data, so the file is reported and removed like any other
        // failed write.
        if (::close(fd) != 0) {
            report();
            if (regular_) ::unlink(path_.c_str());
            return false;
        }
        return true;
    }

private:
    static constexpr size_t kBuffer = size_t(1) << 20;

    void open() {
        if (fd_ >= 0) return;
        // With O_NONBLOCK, opening a pipe that has no reader fails instead of waiting. The flag is
        // then cleared so that writes block normally; the 0666 mode is subject to the umask.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
        if (fd_ < 0) fail();
        struct stat st {};
        // If fstat fails, the file counts as not regular and is never removed.
        regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    void flush() {
        if (buffer_.empty()) return;
        put(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    void put(const char* data, size_t size) {
        open();
        // write may be partial, so the loop continues until every byte is out. EINTR is retried,
        // while a zero or an error fails.
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail();
            data += n;
            size -= size_t(n);
        }
    }
    void report() { nerix::log(Error, "Raw: could not write \"" + path_ + "\": " + std::strerror(errno)); }
    // Logs with errno before throwing, so the callers that catch OutputError return WriteIoError
    // without logging again.
    [[noreturn]] void fail() {
        report();
        throw OutputError("could not write \"" + path_ + "\"");
    }

    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    std::string buffer_;
    uint64_t position_ = 0;
};

bool readFile(const std::string& name, std::string& bytes) {
    std::string why;
    // The resolved path is read with kMaxResultFile as the size limit, and the reason for any
    // failure is logged.
    if (!nerix::readRegularFile(resolvePath(name), bytes, why, kMaxResultFile)) {
        nerix::log(Error, "Raw: " + why);
        return false;
    }
    return true;
}

}  // namespace

// Writes the recorded data rather than the displayed image; hdr here uses the colour without the
// output filters. The format is case-insensitive, and an unknown one writes nothing.
int encodeRaw(const Record& rec, const std::string& format, Output& out) {
    std::string f = lowerCase(format);
    try {
        if (f == "vzraw") {
            out.write(encodeVzraw(rec));
        } else if (f == "csv") {
            out.write(encodeRawCsv(rec));
        } else if (f == "exr") {
            encodeRawExr(rec, out);
        } else if (f == "hdr") {
            out.write(encodeHdr(linearRgb(rec, false), rec.width, rec.height));
        } else {
            nerix::log(Error, "Raw: unknown raw format \"" + format + "\" (vzraw, csv, exr, hdr)");
            return WriteBadFormat;
        }
    } catch (const OutputError&) {
        return WriteIoError;  // logged where it happened
    } catch (const std::exception& e) {
        // Other exceptions, such as bad_alloc from MemoryOutput, are logged here because nothing
        // logged them where they were thrown.
        nerix::log(Error, std::string("Raw: could not encode ") + f + ": " + e.what());
        return WriteIoError;
    }
    return WriteOk;
}

int encodeResult(const Record& rec, nerix_raw_t& obj, const std::string& format, Output& out) {
    std::string f = lowerCase(format);
    // The format is checked against the output kind before anything is written. Because FileOutput
    // opens at the first byte, a refused format leaves an existing file untouched.
    if (!resultFormatAllowed(rec.outputKind, f)) {
        nerix::log(Error, "Raw: the " + std::string(outputKindName(rec.outputKind)) + " output \"" + rec.outputName +
                              "\" cannot be written as \"" + format + "\"");
        return WriteBadFormat;
    }
    try {
        std::string why;
        if (rec.outputKind == OutputKind::Table) {
            out.write(encodeTableCsv(rec));
        } else if (rec.outputKind == OutputKind::GlareReport) {
            out.write(encodeGlareReport(rec, f));
        } else if (f == "exr") {
            encodeRgbExr(rec, out);
        } else if (f == "hdr") {
            // Unlike encodeRaw, hdr here takes the colour with the filters applied when the result
            // has them.
            out.write(encodeHdr(linearRgb(rec, true), rec.width, rec.height));
        } else {
            // png and jpg/jpeg reuse the cached exposed 8-bit image, written with its own stride
            // and the sRGB profile.
            if (!renderImage8bit(obj)) {
                nerix::log(Error, "Raw: the result has no image to write");
                return WriteEmpty;
            }
            const uint8_t* image = obj.image.get();
            size_t stride = size_t(obj.imageStride);
            std::string bytes;
            // Every allowed image format other than png reaches this line as jpg or jpeg.
            bool ok = f == "png" ? encodePng(image, rec.width, rec.height, stride, iccProfile(), bytes, why)
                                 : encodeJpeg(image, rec.width, rec.height, stride, iccProfile(), bytes, why);
            if (!ok) {
                nerix::log(Error, "Raw: could not encode " + f + ": " + why);
                return WriteIoError;
            }
            out.write(bytes);
        }
    } catch (const OutputError&) {
        return WriteIoError;
    } catch (const std::exception& e) {
        nerix::log(Error, std::string("Raw: could not encode ") + f + ": " + e.what());
        return WriteIoError;
    }
    return WriteOk;
}

namespace {

using Decoder = bool (*)(const char*, size_t, Record&, std::string&);

nerix_raw_t* decodeWith(Decoder decode, const char* data, size_t size, const std::string& what) {
    Record rec;
    std::string why;
    // On failure the decoder's reason is logged, with `what` naming the source; on success the
    // record is moved into create().
    if (!decode(data, size, rec, why)) {
        nerix::log(Error, "Raw: cannot read " + what + ": " + why);
        return nullptr;
    }
    return create(std::move(rec));
}

}  // namespace

}  // namespace nerix::raw

using namespace nerix::raw;

extern "C" {

NERIX_API nerix_raw_t* nerixRawReadVzraw(const char* filename) {
    if (!filename) return nullptr;
    std::string bytes;
    if (!readFile(filename, bytes)) return nullptr;
    return decodeWith(decodeVzraw, bytes.data(), bytes.size(), "\"" + std::string(filename) + "\"");
}

NERIX_API nerix_raw_t* nerixRawReadOpenExr(const char* filename) {
    if (!filename) return nullptr;
    std::string bytes;
    if (!readFile(filename, bytes)) return nullptr;
    // The OpenEXR signature is checked first, so a wrong kind of file gets a plain message rather
    // than a decoder error.
    if (!isExr(bytes.data(), bytes.size())) {
        nerix::log(Error, "Raw: \"" + std::string(filename) + "\" is not an OpenEXR file");
        return nullptr;
    }
    return decodeWith(decodeExr, bytes.data(), bytes.size(), "\"" + std::string(filename) + "\"");
}

// The format is recognised by content, trying vzraw, then OpenEXR, then PNG. The size is signed,
// so zero and negative sizes are refused before conversion.
NERIX_API nerix_raw_t* nerixRawFromImageNode(const char* data, int64_t size) {
    if (!data || size <= 0) {
        nerix::log(Error, "Raw: no image node data given");
        return nullptr;
    }
    size_t n = size_t(size);
    if (isVzraw(data, n)) return decodeWith(decodeVzraw, data, n, "the image node's vzraw data");
    if (isExr(data, n)) return decodeWith(decodeExr, data, n, "the image node's OpenEXR data");
    if (isPng(data, n)) return decodeWith(decodePng, data, n, "the image node's PNG data");
    nerix::log(Error, "Raw: unsupported image node data: a vzraw buffer, a PNG or an OpenEXR image is expected");
    return nullptr;
}

// The handle stays locked through encoding and finish(). An encoder error returns its own status,
// and the destructor removes a partly written regular file.
NERIX_API int nerixRawWriteResult(nerix_raw_t* raw, const char* filename, const char* format) {
    if (!filename || !format) return WriteBadHandle;
    Locked obj(raw);
    if (!obj) return WriteBadHandle;
    FileOutput file(resolvePath(filename));
    int status = encodeResult(obj->read(), *obj, format, file);
    if (status != WriteOk) return status;
    return file.finish() ? WriteOk : WriteIoError;
}

NERIX_API char* nerixRawWriteResultBytes(nerix_raw_t* raw, int32_t* size, const char* format) {
    // *size is set to 0 first, so every failure leaves it at 0.
    if (size) *size = 0;
    if (!format) return nullptr;
    MemoryOutput encoded;
    {
        Locked obj(raw);
        if (!obj || encodeResult(obj->read(), *obj, format, encoded) != WriteOk) return nullptr;
    }
    // Sizes beyond int32 are refused, and the destructor frees the encoded block.
    if (encoded.size() > size_t(std::numeric_limits<int32_t>::max())) {
        nerix::log(Error, "Raw: the result is too large to be returned as bytes");
        return nullptr;
    }
    // The encoded block itself, not a copy of it.
    const size_t length = encoded.size();
    char* out = encoded.release();
    // The returned block is NUL-terminated one byte past *size and was allocated with
    // malloc/realloc.
    if (out && size) *size = int32_t(length);
    return out;
}

NERIX_API int nerixRawWriteRaw(nerix_raw_t* raw, const char* filename, const char* format) {
    if (!filename || !format) return WriteBadHandle;
    Locked obj(raw);
    if (!obj) return WriteBadHandle;
    FileOutput file(resolvePath(filename));
    int status = encodeRaw(obj->read(), format, file);
    if (status != WriteOk) return status;
    return file.finish() ? WriteOk : WriteIoError;
}

NERIX_API int nerixRawWriteAuto(nerix_raw_t* raw, const char* filename) {
    if (!filename) return WriteBadHandle;
    std::string name = filename;
    // The extension counts only after the last slash: "out/img.PNG" gives "png", while
    // "dir.v/name" has none.
    size_t slash = name.find_last_of('/');
    size_t dot = name.find_last_of('.');
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string ext = hasExt ? lowerCase(name.substr(dot + 1)) : "";
    OutputKind kind;
    std::string defaultFormat;
    {
        Locked obj(raw);
        // The lock is released at the end of this block, before the writers below, which lock the
        // handle themselves.
        if (!obj) return WriteBadHandle;
        kind = obj->read().outputKind;
        defaultFormat = obj->read().defaultFormat;
    }
    if (ext.empty() || ext == "auto") {
        // No extension, or ".auto": the output's default format, which names the file.
        if (defaultFormat.empty()) defaultFormat = "vzraw";
        // For example, "scene.auto" with the default "exr" becomes "scene.exr". The default names
        // the file as written, but is lower-cased for the choice of format.
        name = (hasExt ? name.substr(0, dot) : name) + "." + defaultFormat;
        ext = lowerCase(defaultFormat);
    }
    // vzraw is always raw, and formats the output kind allows are results. csv, exr or hdr that
    // the kind refuses fall back to a raw export, so csv for a table writes the table but for an
    // image writes the samples.
    if (ext == "vzraw") return nerixRawWriteRaw(raw, name.c_str(), "vzraw");
    if (resultFormatAllowed(kind, ext)) return nerixRawWriteResult(raw, name.c_str(), ext.c_str());
    if (ext == "csv" || ext == "exr" || ext == "hdr") return nerixRawWriteRaw(raw, name.c_str(), ext.c_str());
    nerix::log(Error, "Raw: cannot guess a format from \"" + std::string(filename) + "\"");
    return WriteBadFormat;
}

}  // extern "C"
