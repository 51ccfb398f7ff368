// vzraw: the library's own result file, every accumulator and the whole record, little-endian
// with a CRC-32 at the end (native/FORMATS-raw.md).
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "formats.h"

namespace nerix::raw {
namespace {

// Appends fields in the order they are called. decodeVzraw must read them back in exactly the same
// order, because nothing in the stream names a field.
class ByteWriter {
public:
    std::string out;
    // Copies the value's bytes as they lie in memory, so on a little-endian machine a uint32_t of
    // 5 becomes the four bytes 05 00 00 00.
    template <class T>
    void put(T v) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));  // the library targets little-endian machines
        out.append(b, sizeof(T));
    }
    // A string is a 32-bit length followed by the raw bytes, with no terminator. ByteReader::str
    // reads the same shape back.
    void str(const std::string& s) {
        put<uint32_t>(uint32_t(s.size()));
        out += s;
    }
    void list(const std::vector<std::string>& l) {
        put<uint32_t>(uint32_t(l.size()));
        for (const auto& s : l) str(s);
    }
    // Same shape as str but with a 64-bit length prefix. ByteReader::blob reads it back.
    void blob(const std::string& s) {
        put<uint64_t>(uint64_t(s.size()));
        out += s;
    }
    // Writes the elements back to back with no count. The reader works out the count from the
    // record's size and channel count instead.
    template <class T>
    void array(const std::vector<T>& v) {
        // Skipped when empty because data() of an empty vector may be null.
        if (!v.empty()) out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    }
};

// Every read checks the bytes left; the first failure sticks.
class ByteReader {
public:
    // decodeVzraw points data just past the magic and leaves out the trailing CRC, so reads can
    // never run into the checksum.
    ByteReader(const char* data, size_t size) : p_(data), left_(size) {}
    bool ok() const { return ok_; }
    size_t left() const { return left_; }
    template <class T>
    T get() {
        T v{};
        if (!take(sizeof(T))) return v;
        std::memcpy(&v, p_ - sizeof(T), sizeof(T));
        return v;
    }
    // Reads the 32-bit length and then that many bytes. A length past the end gives an empty
    // string and fails the reader.
    std::string str() {
        uint32_t n = get<uint32_t>();
        if (!take(n)) return {};
        return std::string(p_ - n, n);
    }
    std::vector<std::string> list() {
        uint32_t n = get<uint32_t>();
        std::vector<std::string> l;
        if (!ok_ || n > left_ / 4) {  // each entry needs at least its length
            ok_ = false;
            return l;
        }
        // The count check above keeps reserve from allocating for a count that the remaining bytes
        // could never hold.
        l.reserve(n);
        for (uint32_t i = 0; i < n && ok_; ++i) l.push_back(str());
        return l;
    }
    std::string blob() {
        uint64_t n = get<uint64_t>();
        // The 64-bit length is compared with left_ before it is narrowed to size_t, so a huge
        // value fails instead of wrapping.
        if (!ok_ || n > left_) {
            ok_ = false;
            return {};
        }
        take(size_t(n));
        return std::string(p_ - n, size_t(n));
    }
    template <class T>
    bool array(std::vector<T>& v, size_t n) {
        // Comparing n with left_ / sizeof(T), rather than n * sizeof(T) with left_, keeps the
        // product from overflowing. With 80 bytes left and doubles, at most 10 elements pass.
        if (!ok_ || n > left_ / sizeof(T)) return ok_ = false;
        v.resize(n);
        if (n == 0) return true;  // an empty vector may have no storage to copy into
        std::memcpy(v.data(), p_, n * sizeof(T));
        take(n * sizeof(T));
        return true;
    }

private:
    // Every read goes through here. Once ok_ is false it stays false and the pointer stops moving.
    bool take(size_t n) {
        if (!ok_ || n > left_) return ok_ = false;
        p_ += n;
        left_ -= n;
        return true;
    }
    const char* p_;
    size_t left_;
    bool ok_ = true;
};

const char kVzrawMagic[8] = {'V', 'Z', 'R', 'A', 'W', '\r', '\n', '\x1a'};
constexpr uint16_t kVzrawVersion = 1;
enum VzrawFlags : uint8_t { FlagDraft = 1, FlagFiltered = 2, FlagSnr = 4, FlagDepth = 8 };

}  // namespace

// Compares only the first 8 bytes with kVzrawMagic; decodeVzraw checks everything else.
bool isVzraw(const char* d, size_t n) { return n >= 8 && std::memcmp(d, kVzrawMagic, 8) == 0; }

// Layout: magic, version, a reserved zero word, size and channel table, flags, quantities,
// instrument and output descriptions, the pixel arrays, and finally a CRC-32 of all preceding
// bytes.
std::string encodeVzraw(const Record& rec) {
    ByteWriter w;
    w.out.append(kVzrawMagic, 8);
    w.put<uint16_t>(kVzrawVersion);
    w.put<uint16_t>(0);
    w.put<int32_t>(rec.width);
    w.put<int32_t>(rec.height);
    w.put<uint32_t>(uint32_t(rec.channels.size()));
    for (const Channel& c : rec.channels) {
        w.str(c.name);
        w.put<uint8_t>(uint8_t(c.response));
        w.put<double>(c.wavelength);
    }
    w.put<double>(rec.renderTime);
    // The depth flag comes from whether depth holds data, and it alone tells the reader whether a
    // depth array follows the counts.
    w.put<uint8_t>(uint8_t((rec.draft ? FlagDraft : 0) | (rec.filtered ? FlagFiltered : 0) | (rec.snr ? FlagSnr : 0) |
                           (rec.depth.empty() ? 0 : FlagDepth)));
    w.put<uint32_t>(uint32_t(rec.quantities.size()));
    for (const auto& q : rec.quantities) {
        w.put<int32_t>(q.first);
        w.put<double>(q.second);
    }
    w.put<double>(rec.pixelSolidAngle);
    w.str(rec.instrumentName);
    w.list(rec.instrumentOutputs);
    w.blob(rec.instrumentNode);
    w.str(rec.outputName);
    w.put<uint8_t>(uint8_t(rec.outputKind));
    w.list(rec.outputFormats);
    w.str(rec.defaultFormat);
    w.list(rec.xHeaders);
    w.list(rec.yHeaders);
    w.blob(rec.outputNode);
    w.array(rec.sum);
    w.array(rec.sumSq);
    w.array(rec.count);
    if (!rec.depth.empty()) w.array(rec.depth);
    // The CRC covers everything written so far, magic included. Starting crc32_z from 0 gives
    // zlib's standard CRC-32.
    uint32_t crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(w.out.data()), w.out.size()));
    w.put<uint32_t>(crc);
    return std::move(w.out);
}

bool decodeVzraw(const char* data, size_t size, Record& out, std::string& why) {
    // 16 bytes is the least that can hold the magic, the version and reserved words, and the CRC.
    if (!data || size < 8 + 4 + 4 || !isVzraw(data, size)) {
        why = "not a vzraw file";
        return false;
    }
    uint32_t stored;
    // The stored CRC is the last four bytes, read in machine byte order to match how ByteWriter
    // wrote it.
    std::memcpy(&stored, data + size - 4, 4);
    if (uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(data), size - 4)) != stored) {
        why = "truncated or corrupted (checksum mismatch)";
        return false;
    }
    // The reader sees only the bytes between the magic and the CRC, so r.left() is exactly zero
    // once the whole body has been consumed.
    ByteReader r(data + 8, size - 8 - 4);
    uint16_t version = r.get<uint16_t>();
    r.get<uint16_t>();
    if (version != kVzrawVersion) {
        why = "unsupported vzraw version " + std::to_string(version);
        return false;
    }
    Record rec;
    rec.width = r.get<int32_t>();
    rec.height = r.get<int32_t>();
    uint32_t nch = r.get<uint32_t>();
    // A short read leaves the fields zero and ok() false. If no check put a reason in why, the
    // generic message covers it.
    if (!r.ok() || !imagePixelsAllowed(rec.width, rec.height, &why) || !sizeAllowed(rec.width, rec.height, nch, &why)) {
        if (why.empty()) why = "truncated header";
        return false;
    }
    // 13 bytes = 4-byte name length + 1 response byte + 8-byte wavelength. A count that the
    // remaining bytes cannot hold is rejected before any channel is read.
    if (nch > r.left() / 13) {  // each channel takes at least 13 bytes
        why = "channel table larger than the file";
        return false;
    }
    for (uint32_t i = 0; i < nch && r.ok(); ++i) {
        Channel c;
        c.name = r.str();
        uint8_t resp = r.get<uint8_t>();
        c.wavelength = r.get<double>();
        // A response past Response::Spectral or a non-finite wavelength is rejected rather than
        // converted.
        if (resp > uint8_t(Response::Spectral) || !std::isfinite(c.wavelength)) {
            why = "bad channel description";
            return false;
        }
        c.response = Response(resp);
        rec.channels.push_back(std::move(c));
    }
    rec.renderTime = r.get<double>();
    uint8_t flags = r.get<uint8_t>();
    rec.draft = flags & FlagDraft;
    rec.filtered = flags & FlagFiltered;
    rec.snr = flags & FlagSnr;
    uint32_t nq = r.get<uint32_t>();
    if (!r.ok() || nq > kQuantityCount) {
        why = "bad quantity table";
        return false;
    }
    rec.quantities.clear();
    for (uint32_t i = 0; i < nq && r.ok(); ++i) {
        int32_t q = r.get<int32_t>();
        double f = r.get<double>();
        rec.quantities.emplace_back(q, f);
    }
    rec.pixelSolidAngle = r.get<double>();
    rec.instrumentName = r.str();
    rec.instrumentOutputs = r.list();
    rec.instrumentNode = r.blob();
    rec.outputName = r.str();
    uint8_t kind = r.get<uint8_t>();
    rec.outputFormats = r.list();
    rec.defaultFormat = r.str();
    rec.xHeaders = r.list();
    rec.yHeaders = r.list();
    rec.outputNode = r.blob();
    // kind is checked only after every variable-length field has been read, so one ok() test
    // covers all of those reads.
    if (!r.ok() || kind > uint8_t(OutputKind::GlareReport)) {
        why = "truncated or bad record";
        return false;
    }
    rec.outputKind = OutputKind(kind);
    // sum and sumSq hold one value per pixel and channel, while count and depth hold one per
    // pixel. For example, 4×3 pixels with 3 channels gives 36 and 12 entries.
    size_t n = rec.pixelCount() * rec.channels.size();
    r.array(rec.sum, n);
    r.array(rec.sumSq, n);
    r.array(rec.count, rec.pixelCount());
    if (flags & FlagDepth) r.array(rec.depth, rec.pixelCount());
    if (!r.ok()) {
        why = "pixel data shorter than the size";
        return false;
    }
    // Leftover bytes before the CRC are rejected even though the checksum matched.
    if (r.left() != 0) {
        why = "unexpected bytes after the pixel data";
        return false;
    }
    if (!rec.consistent(&why)) return false;
    // out is written only on success, so a failed decode leaves the caller's record untouched.
    out = std::move(rec);
    return true;
}

}  // namespace nerix::raw
