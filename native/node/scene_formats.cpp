// The four scene formats: VZXML, VZBIN and their gzip forms. Described for users in
// native/FORMATS.md. Every reader checks every length, count and index against its input.
#include <unistd.h>
#include <zlib.h>

// xxHash from its header only: the checksum of VZBIN runs near memory speed.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <pugixml.hpp>
#include <sstream>

#include "binio.h"
#include "numtext.h"
#include "scene.h"

namespace nerix::node {

namespace {

// The five bytes that open every VZBIN file, held without a terminating NUL; both readPlain and
// readSceneFile compare exactly these five bytes to tell VZBIN from the other formats.
constexpr char binMagic[5] = {'V', 'Z', 'B', 'I', 'N'};

// Each record of a VZBIN file starts with one of these values as a u32, so the numbers are part of
// the file format and existing files only read back while they keep their values.
enum RecordTag : uint32_t {
    tagEnd = 0,
    tagName = 1,
    tagActiveSetup = 2,
    tagSearchPath = 3,
    tagImport = 4,
    tagNode = 5,
    tagGeometry = 6,
    tagInstance = 7,
};

// ---- VZBIN ----

// Passes the bytes on and keeps their checksum.
class ChecksumSink : public ByteSink {
public:
    // The xxHash state is heap-allocated by the library, so a failed allocation is reported as
    // std::bad_alloc rather than left as a null state for update and digest to use.
    explicit ChecksumSink(ByteSink& next) : next_(next), state_(XXH3_createState()) {
        if (!state_) throw std::bad_alloc();
        XXH3_64bits_reset(state_);
    }
    ~ChecksumSink() override { XXH3_freeState(state_); }
    // The bytes are hashed before they are passed on, so digest() always reflects exactly what
    // this sink has forwarded so far.
    void put(const char* data, size_t n) override {
        XXH3_64bits_update(state_, data, n);
        next_.put(data, n);
    }
    uint64_t digest() const { return XXH3_64bits_digest(state_); }

private:
    ByteSink& next_;
    XXH3_state_t* state_;
};

// Writes the magic and version, then one record per item in a fixed order: name, active setup,
// search paths, imports, nodes, geometries, instances, and finally the end record. Everything goes
// through the checksum sink, so the end record can carry a hash of all bytes before it.
void writeBin(const Scene& s, ByteSink& out) {
    ChecksumSink sum(out);
    BinWriter w(sum);
    w.raw(binMagic, 5);
    w.u32(sceneFormatVersion);
    uint64_t records = 0;
    // Frames each record as its tag, a length reserved by begin() and filled in by end() once the
    // body is written, then the body. The record is flushed after each body so the writer does not
    // hold a whole large scene. The count is kept for the end record.
    auto record = [&](uint32_t tag, auto&& body) {
        w.u32(tag);
        size_t at = w.begin();
        body();
        w.end(at);
        w.flush();
        ++records;
    };
    record(tagName, [&] { w.str(s.name); });
    record(tagActiveSetup, [&] { w.str(s.activeSetup); });
    for (const auto& p : s.searchPaths) record(tagSearchPath, [&] { w.str(p); });
    for (const auto& t : s.imports)
        record(tagImport, [&] {
            w.str(t.path);
            w.u64(t.flags);
            w.str(t.name);
        });
    for (const auto& n : s.nodes) record(tagNode, [&] { writeNodeBin(*n, w); });
    for (const auto& g : s.geometries) record(tagGeometry, [&] { writeGeometryBin(*g, w); });
    for (const auto& i : s.instances)
        record(tagInstance, [&] {
            // Layer lists are written as a count of lists, then for each list a count of names
            // followed by the names, ahead of the instance itself; readBin reads them back in the
            // same order.
            w.u32(static_cast<uint32_t>(i.layers.size()));
            for (const auto& path : i.layers) {
                w.u32(static_cast<uint32_t>(path.size()));
                for (const auto& l : path) w.str(l);
            }
            writeInstanceBin(*i.instance, w);
        });
    // The end record: how many records came before it and a checksum of everything before it.
    w.flush(true);
    const uint64_t checksum = sum.digest();
    w.u32(tagEnd);
    size_t at = w.begin();
    w.u64(records);
    w.u64(checksum);
    w.end(at);
    // The end record's own bytes still pass through the checksum sink, but the digest has already
    // been taken, which matches the reader comparing against the checksum from before the end tag.
    w.flush(true);
}

// Reads a VZBIN scene from the whole of `in`.
bool readBin(BinInput& in, Scene& s, std::string& error) {
    // Records must fill the input exactly. The total size is fixed here and used both for byte
    // offsets in error messages and for the check that nothing follows the end record.
    const uint64_t size = in.left();
    // Checksumming starts before the magic, so the hash covers the same bytes the writer's
    // ChecksumSink saw from its first byte.
    in.startChecksum();
    BinReader r(in, size);
    char magic[5];
    uint32_t version = 0;
    if (!r.bytes(magic, 5, "magic") || std::memcmp(magic, binMagic, 5) != 0) return error = "not a VZBIN scene", false;
    if (!r.u32(version, "version")) return error = r.error(), false;
    if (version != sceneFormatVersion) return error = "unsupported VZBIN version " + std::to_string(version), false;
    uint64_t records = 0;
    bool sawName = false, sawSetup = false;
    while (true) {
        // Example: after the 5-byte magic and 4-byte version, the first record is reported at byte
        // 9.
        const uint64_t offset = size - r.left();
        const uint64_t sumBefore = in.checksum();  // the end record's checksum covers what precedes its tag
        uint32_t tag = 0;
        // Each record body is read through its own bounded reader, so a malformed body cannot read
        // into the next record. The final atEnd check also rejects bodies that leave bytes unread.
        BinReader body(nullptr, 0);
        if (!r.u32(tag, "record tag")) return error = "truncated: no end record", false;
        std::string at = "record " + std::to_string(records) + " (at byte " + std::to_string(offset) + ")";
        if (!r.record(body, "record")) return error = at + ": " + r.error(), false;
        // An empty reason means the failing read already described the problem, so the body
        // reader's own error is used instead.
        auto bad = [&](const std::string& why) {
            error = at + ": " + (why.empty() ? body.error() : why);
            return false;
        };
        switch (tag) {
            case tagEnd: {
                uint64_t count = 0, sum = 0;
                // The end record must hold exactly two u64 values: the count of records before it
                // and the checksum. Example: a scene with a name, a setup and three nodes has
                // count 5.
                if (!body.u64(count, "record count") || !body.u64(sum, "checksum") || !body.atEnd()) return bad("malformed end record");
                if (count != records) return bad("the end record counts " + std::to_string(count) + " records, the file holds " +
                                                 std::to_string(records));
                if (sum != sumBefore) return bad("checksum mismatch: the data is corrupted");
                if (!r.atEnd()) return bad(std::to_string(r.left()) + " bytes after the end record");
                return true;
            }
            case tagName:
                // A second name or setup record is refused rather than overwriting the first. If
                // either record is missing, the field keeps whatever `out` held, which the header
                // requires to be empty.
                if (sawName || !body.str(s.name, "scene name")) return bad(sawName ? "second scene name" : "");
                sawName = true;
                break;
            case tagActiveSetup:
                if (sawSetup || !body.str(s.activeSetup, "active setup")) return bad(sawSetup ? "second active setup" : "");
                sawSetup = true;
                break;
            case tagSearchPath: {
                std::string p;
                if (!body.str(p, "search path")) return bad("");
                s.searchPaths.push_back(p);
                break;
            }
            // Fields are read in the same order writeBin writes them: path, flags, then name.
            case tagImport: {
                SceneImport t;
                if (!body.str(t.path, "import path") || !body.u64(t.flags, "import flags") || !body.str(t.name, "import name"))
                    return bad("");
                s.imports.push_back(t);
                break;
            }
            case tagNode: {
                std::string why;
                NodePtr n = readNodeBin(body, why);
                if (!n) return bad(why);
                s.nodes.push_back(n);
                break;
            }
            case tagGeometry: {
                std::string why;
                GeometryPtr g = readGeometryBin(body, why);
                if (!g) return bad(why);
                s.geometries.push_back(std::move(g));
                break;
            }
            case tagInstance: {
                SceneInstance i;
                uint32_t n = 0;
                // Both counts are read through count(), so a declared number of lists or names is
                // checked before the vector of that size is built.
                if (!body.count(n, 4, "layer lists")) return bad("");
                for (uint32_t a = 0; a < n; ++a) {
                    uint32_t m = 0;
                    if (!body.count(m, 4, "layer names")) return bad("");
                    std::vector<std::string> path(m);
                    for (auto& l : path)
                        if (!body.str(l, "layer name")) return bad("");
                    i.layers.push_back(std::move(path));
                }
                std::string why;
                i.instance = readInstanceBin(body, why);
                if (!i.instance) return bad(why);
                s.instances.push_back(std::move(i));
                break;
            }
            // Any tag outside the enum, including one from a newer writer, stops the read instead
            // of being skipped.
            default: return bad("unknown record type " + std::to_string(tag));
        }
        if (!body.atEnd()) return bad(std::to_string(body.left()) + " unread bytes in the record");
        ++records;
    }
}

// ---- VZXML ----

// pugixml's output into a sink, without the document's last line feeds.
class XmlSink : public pugi::xml_writer {
public:
    explicit XmlSink(ByteSink& out) : out_(out) {}
    // Trailing line feeds of each chunk are held back and written only when more non-newline text
    // follows, so the document's final line feeds are never emitted. Example: "abc\n\n" puts "abc"
    // and holds 2; a following "\n" raises that to 3; if nothing else comes, all 3 are dropped.
    void write(const void* data, size_t size) override {
        const char* p = static_cast<const char*>(data);
        size_t n = size;
        while (n && p[n - 1] == '\n') --n;
        if (!n) {
            heldLineFeeds_ += size;
            return;
        }
        for (; heldLineFeeds_; --heldLineFeeds_) out_.put("\n", 1);
        out_.put(p, n);
        heldLineFeeds_ = size - n;
    }

private:
    ByteSink& out_;
    size_t heldLineFeeds_ = 0;
};

// Builds the whole document in memory with pugixml, then saves it through XmlSink with two-space
// indentation. The element order (name, activeSetup, searchpath, import, nodes, geometries,
// instances) matches the order readXml expects.
void writeXml(const Scene& s, ByteSink& out) {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("UTF-8");
    pugi::xml_node root = doc.append_child("scene");
    root.append_attribute("format").set_value("vzxml");
    root.append_attribute("version").set_value(sceneFormatVersion);
    writeXmlText(root, "name", s.name);
    writeXmlText(root, "activeSetup", s.activeSetup);
    for (const auto& p : s.searchPaths) {
        pugi::xml_node e = root.append_child("searchpath");
        writeXmlText(e, "value", p);
    }
    for (const auto& t : s.imports) {
        pugi::xml_node e = root.append_child("import");
        writeXmlText(e, "path", t.path);
        // The 64-bit flags are stored as decimal text from numberText, and readXml reads them back
        // with parseNumber.
        e.append_attribute("flags").set_value(numberText(t.flags).c_str());
        writeXmlText(e, "name", t.name);
    }
    pugi::xml_node nodes = root.append_child("nodes");
    for (const auto& n : s.nodes) writeNodeXml(*n, nodes);
    pugi::xml_node geoms = root.append_child("geometries");
    for (const auto& g : s.geometries) writeGeometryXml(*g, geoms);
    pugi::xml_node insts = root.append_child("instances");
    // Each instance becomes an <entry> holding its layer lists as <layer> elements of <ref>
    // values, followed by one element written by writeInstanceXml. readXml treats the first
    // non-layer element of an entry as the instance.
    for (const auto& i : s.instances) {
        pugi::xml_node entry = insts.append_child("entry");
        for (const auto& path : i.layers) {
            pugi::xml_node layer = entry.append_child("layer");
            for (const auto& l : path) {
                pugi::xml_node ref = layer.append_child("ref");
                writeXmlText(ref, "value", l);
            }
        }
        writeInstanceXml(*i.instance, entry);
    }
    XmlSink sink(out);
    doc.save(sink, "  ", pugi::format_default, pugi::encoding_utf8);
}

bool readXml(const char* data, size_t size, Scene& s, std::string& error) {
    // Texts that are not UTF-8 are base64-encoded by the writers: raw ones are refused.
    if (!validUtf8(data, size)) return error = "not valid XML: the text is not UTF-8", false;
    pugi::xml_document doc;
    // The buffer is parsed as UTF-8 whatever its declaration says, consistent with the validUtf8
    // check above.
    pugi::xml_parse_result res = doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8);
    if (!res) return error = std::string("not valid XML: ") + res.description() + " at byte " + std::to_string(res.offset), false;
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "scene") return error = "the document is not a <scene>", false;
    if (std::string_view(root.attribute("format").value()) != "vzxml") return error = "the <scene> is not of format vzxml", false;
    uint32_t version = 0;
    // A missing version attribute yields an empty value, which fails parseNumber and is reported
    // as an unsupported version with empty quotes.
    if (!parseNumber(std::string_view(root.attribute("version").value()), version) || version != sceneFormatVersion)
        return error = std::string("unsupported VZXML version \"") + root.attribute("version").value() + "\"", false;
    if (!readXmlText(root, "name", s.name, false, error) || !readXmlText(root, "activeSetup", s.activeSetup, false, error))
        return false;
    for (pugi::xml_node e : root.children("searchpath")) {
        std::string p;
        if (!readXmlText(e, "value", p, true, error)) return false;
        s.searchPaths.push_back(p);
    }
    for (pugi::xml_node e : root.children("import")) {
        SceneImport t;
        if (!readXmlText(e, "path", t.path, true, error) || !readXmlText(e, "name", t.name, false, error)) return false;
        if (!parseNumber(std::string_view(e.attribute("flags").value()), t.flags)) return error = "<import> flags are not a number", false;
        s.imports.push_back(t);
    }
    size_t index = 0;
    // Only element children count. Comments and text between them are skipped, so the index in an
    // error message is the element's position among elements.
    for (pugi::xml_node e : root.child("nodes").children()) {
        if (e.type() != pugi::node_element) continue;
        NodePtr n = readNodeXml(e, error);
        if (!n) return error = "node " + std::to_string(index) + ": " + error, false;
        s.nodes.push_back(n);
        ++index;
    }
    index = 0;
    for (pugi::xml_node e : root.child("geometries").children()) {
        if (e.type() != pugi::node_element) continue;
        GeometryPtr g = readGeometryXml(e, error);
        if (!g) return error = "geometry " + std::to_string(index) + ": " + error, false;
        s.geometries.push_back(std::move(g));
        ++index;
    }
    index = 0;
    for (pugi::xml_node entry : root.child("instances").children("entry")) {
        SceneInstance i;
        pugi::xml_node element;
        // Children named "layer" add layer lists in order. Exactly one other element must be
        // present: it is taken as the instance, and a second one is refused.
        for (pugi::xml_node c : entry.children()) {
            if (c.type() != pugi::node_element) continue;
            if (std::string_view(c.name()) == "layer") {
                std::vector<std::string> path;
                for (pugi::xml_node ref : c.children("ref")) {
                    std::string l;
                    if (!readXmlText(ref, "value", l, true, error)) return false;
                    path.push_back(l);
                }
                i.layers.push_back(std::move(path));
            } else if (!element) {
                element = c;
            } else {
                return error = "instance " + std::to_string(index) + ": more than one instance in an <entry>", false;
            }
        }
        if (!element) return error = "instance " + std::to_string(index) + ": an <entry> without an instance", false;
        i.instance = readInstanceXml(element, error);
        if (!i.instance) return error = "instance " + std::to_string(index) + ": " + error, false;
        s.instances.push_back(std::move(i));
        ++index;
    }
    return true;
}

}  // namespace

// ---- gzip ----

namespace {

// Compresses what it is given into the gzip form, for the sink after it.
class GzipSink : public ByteSink {
public:
    // A window-bits value of 15 + 16 makes zlib write a gzip header and trailer instead of the
    // zlib wrapper, so the output is a .gz stream.
    explicit GzipSink(ByteSink& next) : next_(next) {
        // Fastest level: scenes with big meshes are written often; size matters less than time.
        if (deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("zlib init failed");
    }
    ~GzipSink() override { deflateEnd(&zs_); }
    void put(const char* data, size_t n) override {
        while (n) {
            // zlib counts input in uInt, so large pieces are fed in chunks of at most 1 GiB.
            const uInt chunk = static_cast<uInt>(std::min<size_t>(n, size_t(1) << 30));
            deflateSome(data, chunk, Z_NO_FLUSH);
            data += chunk;
            n -= chunk;
        }
    }
    // Must be called once after the last put, or the gzip trailer and any buffered compressed data
    // never reach the next sink.
    void finish() { deflateSome(nullptr, 0, Z_FINISH); }

private:
    // Deflate runs until the input is consumed and an output pass leaves room in the buffer. A
    // full buffer may mean more output is pending, which matters most under Z_FINISH.
    void deflateSome(const char* data, uInt n, int flush) {
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs_.avail_in = n;
        do {
            zs_.next_out = reinterpret_cast<Bytef*>(buf_);
            zs_.avail_out = sizeof buf_;
            if (deflate(&zs_, flush) == Z_STREAM_ERROR) throw std::runtime_error("zlib compression failed");
            const size_t produced = sizeof buf_ - zs_.avail_out;
            if (produced) next_.put(buf_, produced);
        } while (zs_.avail_out == 0 || zs_.avail_in != 0);
    }

    ByteSink& next_;
    z_stream zs_{};
    char buf_[1 << 16];
};

// Gathers small pieces into calls of the sink after it that are worth making; large ones go on as
// they are.
class GatheringSink : public ByteSink {
public:
    // The buffer is reserved once at full capacity so gathering small pieces does not reallocate.
    explicit GatheringSink(ByteSink& next) : next_(next) { held_.reserve(capacity); }
    // Pieces that still fit are appended. Otherwise the held bytes go out first, keeping order;
    // then a piece of at least 64 KiB goes on directly and a smaller one starts a new batch.
    void put(const char* data, size_t n) override {
        if (held_.size() + n <= capacity) {
            held_.insert(held_.end(), data, data + n);
            return;
        }
        flush();
        if (n >= capacity / 4) next_.put(data, n);
        else held_.insert(held_.end(), data, data + n);
    }
    void flush() {
        if (!held_.empty()) next_.put(held_.data(), held_.size());
        held_.clear();
    }

private:
    static constexpr size_t capacity = size_t(256) << 10;
    ByteSink& next_;
    std::vector<char> held_;
};

// A malloc'ed buffer, grown as needed (realloc moves large blocks without copying).
class BufferSink : public ByteSink {
public:
    ~BufferSink() override { std::free(data_); }
    void put(const char* data, size_t n) override {
        // One byte beyond the data is always kept free so release() can add the terminating NUL.
        // Growth doubles the capacity, with a minimum of 4 KiB. Example: capacity 4096 holding
        // 4000 bytes, put of 200 needs 4201, so the capacity becomes 8192.
        if (size_ + n + 1 > cap_) {
            size_t c = std::max<size_t>(cap_ * 2, size_ + n + 1);
            c = std::max<size_t>(c, 4096);
            char* p = static_cast<char*>(std::realloc(data_, c));
            if (!p) throw std::bad_alloc();
            data_ = p;
            cap_ = c;
        }
        std::memcpy(data_ + size_, data, n);
        size_ += n;
    }
    // The zero-length put reserves room for the NUL even when nothing was written. Ownership of
    // the malloc'ed block passes to the returned OutBuffer, and the sink is left empty so its
    // destructor frees nothing.
    OutBuffer release() {
        put("", 0);
        if (!data_) data_ = static_cast<char*>(std::malloc(1));
        if (!data_) throw std::bad_alloc();
        data_[size_] = '\0';
        OutBuffer out{data_, size_};
        data_ = nullptr;
        size_ = cap_ = 0;
        return out;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

}  // namespace

void writeSceneTo(const Scene& s, int format, ByteSink& out) {
    // Formats are accepted as a contiguous range from NERIX_SCENE_VZXML to NERIX_SCENE_VZBINZ;
    // anything outside it throws before a byte is written.
    if (format < NERIX_SCENE_VZXML || format > NERIX_SCENE_VZBINZ)
        throw std::invalid_argument("unknown scene format " + std::to_string(format));
    // The chain runs format writer, then GzipSink when compressed, then GatheringSink, then `out`.
    // The compressor's 64 KiB outputs and the binary writer's pieces are thus merged into larger
    // calls of `out`.
    GatheringSink gathered(out);
    const bool compressed = format == NERIX_SCENE_VZXMLZ || format == NERIX_SCENE_VZBINZ;
    std::unique_ptr<GzipSink> gzip;
    if (compressed) gzip = std::make_unique<GzipSink>(gathered);
    ByteSink& plain = compressed ? static_cast<ByteSink&>(*gzip) : gathered;
    if (format == NERIX_SCENE_VZXML || format == NERIX_SCENE_VZXMLZ)
        writeXml(s, plain);
    else
        writeBin(s, plain);
    // The order matters: finish() emits the gzip trailer into the gathering sink, and only then
    // does flush() pass the last held bytes to `out`.
    if (gzip) gzip->finish();
    gathered.flush();
}

OutBuffer writeScene(const Scene& s, int format) {
    BufferSink buffer;
    writeSceneTo(s, format, buffer);
    return buffer.release();
}

bool gzipDecompress(const char* data, size_t size, std::string& out, std::string& error) {
    // The limit is 256 times the compressed size, raised to at least 16 MiB and capped at 1 GiB.
    // The size comparison avoids overflow in size * maxRatio. Examples: 10 KiB of input gives 16
    // MiB, 1 MiB gives 256 MiB, and anything over 4 MiB gives 1 GiB.
    size_t limit = std::min(maxInflated, std::max(ratioFloor, size > maxInflated / maxRatio ? maxInflated : size * maxRatio));
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return error = "zlib init failed", false;
    // The guard calls inflateEnd on every return path after a successful init.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    out.clear();
    // The size stored in the gzip trailer is only a hint for the first allocation.
    if (size >= 18) {
        uint32_t isize = 0;
        std::memcpy(&isize, data + size - 4, 4);
        if (isize <= limit) out.reserve(isize);
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    size_t inLeft = size;
    char buf[1 << 16];
    while (true) {
        // zlib advances next_in itself, so each pass only resets avail_in to what is left, in
        // chunks of at most 1 GiB. inLeft then drops by what inflate consumed.
        uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
        zs.avail_in = inChunk;
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        inLeft -= inChunk - zs.avail_in;
        size_t produced = sizeof buf - zs.avail_out;
        // The limit is checked before appending, so the output never grows past it, even by one
        // buffer.
        if (out.size() + produced > limit)
            return error = "decompressed data exceeds " + std::to_string(limit) + " bytes (refused as a decompression bomb)", false;
        out.append(buf, produced);
        // Only one gzip member is read. Bytes after it, such as a second concatenated member, are
        // refused rather than ignored.
        if (rc == Z_STREAM_END) {
            if (inLeft) return error = std::to_string(inLeft) + " bytes after the gzip stream", false;
            return true;
        }
        // Z_BUF_ERROR means no progress was possible. With all input consumed and no output, the
        // stream ended early; otherwise the loop goes on with a fresh output buffer.
        if (rc == Z_BUF_ERROR && inLeft == 0 && produced == 0) return error = "truncated gzip stream", false;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return error = std::string("corrupted gzip stream (") + (zs.msg ? zs.msg : "zlib error") + ")", false;
    }
}

// ---- reading the four formats ----

namespace {
// VZBIN is recognised by its magic. Otherwise a UTF-8 byte-order mark and leading blanks are
// skipped, and the content is taken as XML if the next byte is '<'. The full buffer, byte-order
// mark included, is then passed to readXml.
bool readPlain(const char* data, size_t size, Scene& out, std::string& error) {
    if (size >= 5 && std::memcmp(data, binMagic, 5) == 0) {
        BinInput in(data, size);
        return readBin(in, out, error);
    }
    size_t i = 0;
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) i = 3;
    while (i < size && isBlank(data[i])) ++i;
    if (i < size && data[i] == '<') return readXml(data, size, out, error);
    error = "not a scene: the content is neither VZXML, VZBIN, VZXMLZ nor VZBINZ";
    return false;
}
}  // namespace

bool readSceneFile(const std::string& path, Scene& out, std::string& error) {
    uint64_t size = 0;
    const int fd = nerix::openRegularFile(path, size, error, maxSceneFile);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    // Reading the head with pread at offset 0 leaves the descriptor's position unchanged for
    // BinInput.
    char head[sizeof binMagic];
    if (size >= sizeof head && ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        std::memcmp(head, binMagic, sizeof head) == 0) {
        // Only VZBIN is read straight from the descriptor, a part at a time, so large arrays are
        // not first copied into one big buffer.
        BinInput in(fd, size);
        return readBin(in, out, error);
    }
    // The other formats are parsed from memory.
    ::close(closer.fd);
    closer.fd = -1;
    std::string data;
    if (!nerix::readRegularFile(path, data, error, maxSceneFile)) return false;
    return readScene(data.data(), data.size(), out, error);
}

bool readScene(const char* data, size_t size, Scene& out, std::string& error) {
    if (!data || size == 0) return error = "empty input", false;
    // 0x1f 0x8b are the two magic bytes of a gzip stream. After inflating, the content goes
    // through the same detection as plain input, so the two compressed formats need no marker of
    // their own.
    if (size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b) {
        std::string inflated;
        if (!gzipDecompress(data, size, inflated, error)) return false;
        // Only one layer of gzip is accepted. An inflated result that is itself gzip, or that is
        // empty, is refused instead of being decompressed again.
        if (inflated.size() >= 2 && static_cast<unsigned char>(inflated[0]) == 0x1f && static_cast<unsigned char>(inflated[1]) == 0x8b)
            return error = "a gzip stream inside a gzip stream", false;
        if (inflated.empty()) return error = "empty input inside the gzip stream", false;
        return readPlain(inflated.data(), inflated.size(), out, error);
    }
    return readPlain(data, size, out, error);
}

}  // namespace nerix::node
