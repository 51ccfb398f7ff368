// Result files and bytes: which format a writer or a reader uses, the files themselves, and the
// C functions behind them. Each format lives in its own raw_<format>.cpp (raw_formats.h);
// native/FORMATS-raw.md describes the formats and the statuses.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "internal_nerix.h"
#include "raw_formats.h"

namespace nerix::raw {

// Lowercases byte by byte. The cast to unsigned char keeps bytes above 127 from reaching
// std::tolower as negative values, which is undefined.
std::string lowerCase(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Prints nine significant digits in %g form, so 1234567891.0 prints as 1.23456789e+09. NaN and
// infinities get fixed spellings instead.
std::string formatNumber(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// A field is quoted only when it contains a comma, quote, CR or LF, and inner quotes are doubled:
// a"b becomes "a""b". Plain text is returned as is.
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

namespace {

// No result file the library writes is larger (kMaxSamples doubles, twice, and their header).
constexpr uint64_t kMaxResultFile = uint64_t(1) << 32;

// Tables accept only csv, glare reports accept csv, txt or html, and every other kind accepts an
// image format. Matching is exact, so callers lowercase f first.
bool resultFormatAllowed(OutputKind kind, const std::string& f) {
    switch (kind) {
        case OutputKind::Table: return f == "csv";
        case OutputKind::GlareReport: return f == "csv" || f == "txt" || f == "html";
        default: return f == "jpg" || f == "jpeg" || f == "png" || f == "exr" || f == "hdr";
    }
}

// Empty and absolute paths pass through unchanged. A relative one is joined to
// nerix::workingDirectory(), with a slash added only if missing, so out.png in /tmp/w becomes
// /tmp/w/out.png.
std::string resolvePath(const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    std::string dir = nerix::workingDirectory();
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Truncates any existing file. If opening, writing or closing fails, the stream is left failed and
// the function returns WriteIoError after logging the resolved path.
int writeFile(const std::string& name, const std::string& bytes) {
    std::string path = resolvePath(name);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f.write(bytes.data(), std::streamsize(bytes.size()));
    if (f) f.close();
    if (!f) {
        nerix::log(Error, "Raw: could not write \"" + path + "\"");
        return WriteIoError;
    }
    return WriteOk;
}

// readRegularFile's reason is logged here; the caller only sees false.
bool readFile(const std::string& name, std::string& bytes) {
    std::string why;
    if (!nerix::readRegularFile(resolvePath(name), bytes, why, kMaxResultFile)) {
        nerix::log(Error, "Raw: " + why);
        return false;
    }
    return true;
}

}  // namespace

// Format names are case-insensitive, and an exception from any encoder becomes WriteIoError.
int encodeRaw(const Record& rec, const std::string& format, std::string& out) {
    std::string f = lowerCase(format);
    try {
        if (f == "vzraw") {
            out = encodeVzraw(rec);
        } else if (f == "csv") {
            out = encodeRawCsv(rec);
        } else if (f == "exr") {
            out = encodeRawExr(rec);
        } else if (f == "hdr") {
            // HDR here comes from linearRgb with false, where encodeResult's HDR passes true.
            out = encodeHdr(linearRgb(rec, false), rec.width, rec.height);
        } else {
            nerix::log(Error, "Raw: unknown raw format \"" + format + "\" (vzraw, csv, exr, hdr)");
            return WriteBadFormat;
        }
    } catch (const std::exception& e) {
        nerix::log(Error, std::string("Raw: could not encode ") + f + ": " + e.what());
        return WriteIoError;
    }
    return WriteOk;
}

// obj is used only for the 8-bit image behind PNG and JPEG; every other branch reads rec alone.
int encodeResult(const Record& rec, nerix_raw_t& obj, const std::string& format, std::string& out) {
    std::string f = lowerCase(format);
    if (!resultFormatAllowed(rec.outputKind, f)) {
        nerix::log(Error, "Raw: the " + std::string(outputKindName(rec.outputKind)) + " output \"" + rec.outputName +
                              "\" cannot be written as \"" + format + "\"");
        return WriteBadFormat;
    }
    try {
        std::string why;
        // Tables and glare reports are chosen by kind, not by format; the check above has already
        // limited f to what the kind accepts.
        if (rec.outputKind == OutputKind::Table) {
            out = encodeTableCsv(rec);
        } else if (rec.outputKind == OutputKind::GlareReport) {
            out = encodeGlareReport(rec, f);
        } else if (f == "exr") {
            out = encodeRgbExr(linearRgb(rec, true), rec.width, rec.height);
        } else if (f == "hdr") {
            out = encodeHdr(linearRgb(rec, true), rec.width, rec.height);
        } else {
            // renderImage8bit provides obj.image and obj.imageStride; a false return means there
            // is nothing to encode.
            if (!renderImage8bit(obj)) {
                nerix::log(Error, "Raw: the result has no image to write");
                return WriteEmpty;
            }
            const uint8_t* image = obj.image.data();
            size_t stride = size_t(obj.imageStride);
            bool ok = f == "png" ? encodePng(image, rec.width, rec.height, stride, iccProfile(), out, why)
                                 : encodeJpeg(image, rec.width, rec.height, stride, iccProfile(), out, why);
            if (!ok) {
                nerix::log(Error, "Raw: could not encode " + f + ": " + why);
                return WriteIoError;
            }
        }
    } catch (const std::exception& e) {
        nerix::log(Error, std::string("Raw: could not encode ") + f + ": " + e.what());
        return WriteIoError;
    }
    return WriteOk;
}

namespace {

using Decoder = bool (*)(const char*, size_t, Record&, std::string&);

// Runs one decoder and wraps the record in a new handle via create. On failure the decoder's
// reason is logged together with what, and null is returned.
nerix_raw_t* decodeWith(Decoder decode, const char* data, size_t size, const std::string& what) {
    Record rec;
    std::string why;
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

// A null filename returns null without logging; read and decode failures are logged.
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
    // The bytes are checked first so that non-OpenEXR input gets a plain message instead of a
    // library exception text.
    if (!isExr(bytes.data(), bytes.size())) {
        nerix::log(Error, "Raw: \"" + std::string(filename) + "\" is not an OpenEXR file");
        return nullptr;
    }
    return decodeWith(decodeExr, bytes.data(), bytes.size(), "\"" + std::string(filename) + "\"");
}

// Tries the formats by their leading bytes in order: vzraw, then OpenEXR, then PNG.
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

NERIX_API int nerixRawWriteResult(nerix_raw_t* raw, const char* filename, const char* format) {
    if (!filename || !format) return WriteBadHandle;
    std::string bytes;
    {
        // The handle lock is held only while encoding; the file is written after the lock is
        // released.
        Locked obj(raw);
        if (!obj) return WriteBadHandle;
        int status = encodeResult(obj->read(), *obj, format, bytes);
        if (status != WriteOk) return status;
    }
    return writeFile(filename, bytes);
}

NERIX_API char* nerixRawWriteResultBytes(nerix_raw_t* raw, int32_t* size, const char* format) {
    // *size is zeroed first, so it reads 0 on every failure path.
    if (size) *size = 0;
    if (!format) return nullptr;
    std::string bytes;
    {
        Locked obj(raw);
        if (!obj || encodeResult(obj->read(), *obj, format, bytes) != WriteOk) return nullptr;
    }
    // The size goes back through an int32_t, so a result larger than INT32_MAX bytes is refused.
    if (bytes.size() > size_t(std::numeric_limits<int32_t>::max())) {
        nerix::log(Error, "Raw: the result is too large to be returned as bytes");
        return nullptr;
    }
    char* out = nerix::makeBuffer(bytes.data(), bytes.size());
    if (out && size) *size = int32_t(bytes.size());
    return out;
}

NERIX_API int nerixRawWriteRaw(nerix_raw_t* raw, const char* filename, const char* format) {
    if (!filename || !format) return WriteBadHandle;
    std::string bytes;
    {
        Locked obj(raw);
        if (!obj) return WriteBadHandle;
        int status = encodeRaw(obj->read(), format, bytes);
        if (status != WriteOk) return status;
    }
    return writeFile(filename, bytes);
}

// An extension counts only when its dot comes after the last slash, so runs.v2/img has none. The
// extension is compared case-insensitively.
NERIX_API int nerixRawWriteAuto(nerix_raw_t* raw, const char* filename) {
    if (!filename) return WriteBadHandle;
    std::string name = filename;
    size_t slash = name.find_last_of('/');
    size_t dot = name.find_last_of('.');
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string ext = hasExt ? lowerCase(name.substr(dot + 1)) : "";
    OutputKind kind;
    std::string defaultFormat;
    {
        // Kind and default format are copied under the lock, which is released before the write
        // functions take it again.
        Locked obj(raw);
        if (!obj) return WriteBadHandle;
        kind = obj->read().outputKind;
        defaultFormat = obj->read().defaultFormat;
    }
    // For example, img or img.auto with default format png is written as img.png, and with no
    // default it becomes img.vzraw.
    if (ext.empty() || ext == "auto") {
        // No extension, or ".auto": the output's default format, which names the file.
        if (defaultFormat.empty()) defaultFormat = "vzraw";
        name = (hasExt ? name.substr(0, dot) : name) + "." + defaultFormat;
        ext = lowerCase(defaultFormat);
    }
    // Order matters: vzraw always goes raw, then come the result formats for this kind, and only
    // then csv, exr or hdr as a raw file. So x.csv is a table for a Table output but a raw CSV for
    // an image output.
    if (ext == "vzraw") return nerixRawWriteRaw(raw, name.c_str(), "vzraw");
    if (resultFormatAllowed(kind, ext)) return nerixRawWriteResult(raw, name.c_str(), ext.c_str());
    if (ext == "csv" || ext == "exr" || ext == "hdr") return nerixRawWriteRaw(raw, name.c_str(), ext.c_str());
    nerix::log(Error, "Raw: cannot guess a format from \"" + std::string(filename) + "\"");
    return WriteBadFormat;
}

}  // extern "C"
