/*
 * Defines the fuzz targets over the nerix library and the checks applied to what they read.
 * makeTargets registers the node catalogue, builds seeds with the library's own writers, and pairs
 * each target's seeds and mutator with an optional function that restores checksums or a length,
 * an optional gzip step, and a run function that reads one input and returns an Outcome. The run
 * functions bracket each read with the memory guard, then test a refused scene for changes, an
 * accepted input for a stable write-read-write round trip, image readers under a one-pixel limit,
 * and frames against a socket reader. leaveOut fills the file-wide list of checks that checking
 * turns off for the target run next.
 */
#include "targets.h"

#include <fnmatch.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "guard.h"
#include "nerix.h"
#include "nerix/remote/protocol.h"
#include "nerix/raw/model.h"
#include "nerixNode.h"
#include "node/internal_node.h"

namespace nerixfuzz {

namespace {

// ---------------------------------------------------------------- checks

std::vector<std::string> leftOut;  // of the current target

// Linear search of the left-out names; with an empty list every check runs.
bool checking(const char* name) {
    for (const std::string& s : leftOut)
        if (s == name) return false;
    return true;
}

// The memory bound, unless left out.
void arm(uint64_t inputBytes) {
    if (checking("memory")) guard::arm(inputBytes);
}

// ---------------------------------------------------------------- helpers

std::string slurp(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
    // Truncating first means a shorter input leaves no tail of the previous one in the file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A buffer built for the caller, and the size written beside it (read only after the call).
template <typename Size, typename Call>
std::string take(Call&& call) {
    // size starts at 0, so a call that never writes it gives an empty string; a negative size is
    // clamped to 0, a null buffer also gives an empty string, and the buffer is freed here in
    // every case.
    Size size = 0;
    char* buffer = call(&size);
    std::string out = buffer ? std::string(buffer, size_t(size > 0 ? size : 0)) : std::string();
    freeCharArray(buffer);
    return out;
}

void putLe(std::string& s, size_t at, uint64_t v, unsigned bytes) {
    // Little-endian, over existing bytes; the caller keeps at + bytes within s.
    for (unsigned i = 0; i < bytes; ++i) s[at + i] = char(v >> (8 * i));
}

uint32_t getLe32(const std::string& s, size_t at) {
    uint32_t v = 0;
    // Little-endian: bytes 03 00 00 00 read as 3.
    for (unsigned i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
    return v;
}

std::string gzip(const std::string& data) {
    z_stream zs{};
    // Window bits 15 + 16 ask zlib for a gzip wrapper rather than a bare zlib stream.
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the buffer for the worst case, so the single Z_FINISH call can finish the
    // stream; the string is then cut to what was written.
    std::string out(deflateBound(&zs, uLong(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// What a gzip input inflates to (as far as it goes), without keeping it.
uint64_t inflatedSize(const std::string& data) {
    z_stream zs{};
    // 15 + 16 takes the gzip wrapper; a failed init reports 0 bytes.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return 0;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    // Output is written into this one buffer over and over and dropped, so memory stays at 64 KiB
    // whatever the input inflates to.
    static char scratch[1 << 16];
    int rc = Z_OK;
    // Ends at 2 GiB of output, at the stream's end or on an error, since each of those leaves rc
    // other than Z_OK.
    while (rc == Z_OK && zs.total_out < (uint64_t(1) << 31)) {
        zs.next_out = reinterpret_cast<Bytef*>(scratch);
        zs.avail_out = sizeof scratch;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR with room left means no progress for lack of input, as in a cut-off stream,
        // so the count so far stands; with the buffer full it only means more output waits.
        if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;
        if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    const uint64_t out = zs.total_out;
    inflateEnd(&zs);
    return out;
}

// ---------------------------------------------------------------- checksums

// VZBIN ends with a 28-byte end record whose last 8 bytes are the XXH3-64 of everything before it.
std::string fixVzbinChecksum(std::string s) {
    // The hash covers all but the last 28 bytes and goes into the last 8: for 100 bytes, bytes 0
    // to 71 are hashed and the hash written at 92 to 99. Shorter inputs are left as they are.
    if (s.size() >= 9 + 28) putLe(s, s.size() - 8, XXH3_64bits(s.data(), s.size() - 28), 8);
    return s;
}

// vzraw ends with the CRC-32 of everything before it.
std::string fixVzrawChecksum(std::string s) {
    // Little-endian CRC-32 of all but the last 4 bytes; inputs under 4 bytes are returned
    // unchanged.
    if (s.size() >= 4) putLe(s, s.size() - 4, crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size() - 4)), 4);
    return s;
}

// Every PNG chunk carries the CRC of its type and data (big-endian).
std::string fixPngChecksums(std::string s) {
    // Starts after the 8-byte PNG signature. A chunk is 4 length bytes, 4 type bytes, the data and
    // 4 CRC bytes, 12 + len in all.
    size_t at = 8;
    while (at + 12 <= s.size()) {
        const uint32_t len = uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
                             uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
        // A length running past the end stops the walk, leaving that chunk and all after it
        // unchanged.
        if (len > s.size() - at - 12) break;
        // The CRC spans type and data, len + 4 bytes from at + 4, and is stored big-endian after
        // the data: for an empty chunk at 33, bytes 37 to 40 are hashed and the CRC fills 41 to
        // 44.
        const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(s.data() + at + 4), uInt(len + 4));
        for (int i = 0; i < 4; ++i) s[at + 8 + len + size_t(i)] = char(crc >> (24 - 8 * i));
        at += 12 + len;
    }
    return s;
}

// ---------------------------------------------------------------- scenes

// A node type with a parameter of every kind, a table with a column of every cell type and raw
// data of every type, so that the seeds hold all of them.
const char* const kFuzzCatalogue = R"json([{
  "category": "fuzzkit",
  "types": [
    {"type": "all",
     "parameters": [
        {"name": "info",  "type": 1,  "default": "read only"},
        {"name": "gain",  "type": 2,  "default": 1.5},
        {"name": "count", "type": 3,  "default": 4},
        {"name": "label", "type": 4,  "default": "x"},
        {"name": "file",  "type": 5,  "default": "a.png"},
        {"name": "ref",   "type": 6,  "default": ""},
        {"name": "flag",  "type": 7,  "default": true},
        {"name": "pos",   "type": 8,  "default": [1, 2, 3]},
        {"name": "dir",   "type": 9,  "default": [0, 0, 1]},
        {"name": "mode",  "type": 10, "default": "a", "choices": [
          {"name": "a", "parameters": [{"name": "deep", "type": 3, "default": 7}]},
          {"name": "b", "parameters": [{"name": "other", "type": 4, "default": "b"}]}]},
        {"name": "data",  "type": 11, "columns": [
            {"name": "t", "value": 1}, {"name": "b", "value": 2}, {"name": "i", "value": 3},
            {"name": "u", "value": 4}, {"name": "f", "value": 5}, {"name": "d", "value": 6},
            {"name": "y", "value": 7}, {"name": "p", "value": 8}],
          "default": {"t": ["r0", "r1"], "b": [true, false], "i": [1, -2], "u": [3, 4],
                      "f": [0.5, 1.5], "d": [0.25, 2.5], "y": ["ab", ""], "p": ["x.png", "y.png"]}},
        {"name": "color", "type": 12, "default": {"space": "srgb", "coord": [0.1, 0.2, 0.3]}},
        {"name": "m2",    "type": 13, "default": [1, 0, 0, 1]},
        {"name": "m3",    "type": 14, "default": [1, 0, 0, 0, 1, 0, 0, 0, 1]}],
     "children": [{"name": "kid", "category": "fuzzkit", "type": "leaf"}],
     "list": "fuzzkit",
     "raw": [
        {"name": "text",  "type": 1, "default": "hello"},
        {"name": "flag",  "type": 2, "default": true},
        {"name": "ints",  "type": 3, "default": [1, 2, 3]},
        {"name": "big",   "type": 4, "default": [18446744073709551615]},
        {"name": "fl",    "type": 5, "default": [0.5]},
        {"name": "db",    "type": 6, "default": [0.25, 0.5]},
        {"name": "bytes", "type": 7, "default": [0, 1, 255]},
        {"name": "path",  "type": 8, "default": "p.txt"},
        {"name": "nothing", "type": 0}]},
    {"type": "leaf", "parameters": [{"name": "level", "type": 3, "default": 1}]}
  ]
}])json";

void addNode(nerix_scene_t* s, nerix_onode_t* n) { nerixScene_addNode(s, &n, false); }

nerix_onode_t* fuzzkitNode(const char* name) {
    // Sets values away from the defaults: the choice switched to b, a label with UTF-8 and
    // XML-special characters, a named color, a filled table, two children and raw arrays.
    nerix_onode_t* n = nerixNode_create("fuzzkit", "all", name);
    nerixNode_setComments(n, "made for the fuzz seeds\nsecond line");
    nerixNode_setParameter(n, "gain", nerixValue_create_double(0.1), 0);
    nerixNode_setParameter(n, "label", nerixValue_create_c_str("t\xc3\xa9xt <&> \"q\""), 0);
    nerixNode_setParameter(n, "mode", nerixValue_create_c_str("b"), 0);
    nerixNode_setParameter(n, "color", nerixValue_create_tricolor(nerixTriColor_create_name("adobergb", 0.5f, 0.25f, 1.f)), 0);
    nerix_tablevalue_t* t = nerixTableValue_create();
    // Columns are added in the order t, b, i, u, f, d, y, p, which gives the column indexes used
    // below.
    for (const char* c : {"t", "b", "i", "u", "f", "d", "y", "p"}) nerixTableValue_addColumn(t, c);
    nerixTableValue_resizeRows(t, 3);
    const char bytes[] = {'\0', '\n', '\xff'};
    // Row 1 holds the empty string and false, the u column counts down from UINT64_MAX, and the y
    // column gets r bytes: row 0 empty, row 1 a zero byte, row 2 a zero byte and a newline.
    for (uint32_t r = 0; r < 3; ++r) {
        nerixTableValue_set(t, 0, r, nerixValue_create_c_str(r == 1 ? "" : "cell\r\n"));
        nerixTableValue_set(t, 1, r, nerixValue_create_bool(r != 1));
        nerixTableValue_set(t, 2, r, nerixValue_create_int32(-int32_t(r)));
        nerixTableValue_set(t, 3, r, nerixValue_create_uint64(UINT64_MAX - r));
        nerixTableValue_set(t, 4, r, nerixValue_create_float(float(r) / 7.f));
        nerixTableValue_set(t, 5, r, nerixValue_create_double(r / 7.0));
        nerixTableValue_set(t, 6, r, nerixValue_create_vec_char(bytes, int(r)));
        nerixTableValue_set(t, 7, r, nerixValue_create_c_str("p.png"));
    }
    nerixNode_setParameter(n, "data", nerixValue_create_table(t), 0);
    nerixNode_setChild(n, nerixNode_create("fuzzkit", "leaf", "kid"));
    nerixNode_setChild(n, nerixNode_create("fuzzkit", "leaf", "in the list"));
    // A near-largest double, a tiny negative one, and 0.1, which has no exact binary form.
    const double db[] = {1e308, -1e-308, 0.1};
    nerixNode_setRawDataValue(n, "db", nerixValue_create_vec_double(db, 3));
    const char raw[] = {'\0', 'x', '\xfe'};
    nerixNode_setRawDataValue(n, "bytes", nerixValue_create_vec_char(raw, 3));
    return n;
}

// Nodes of the shipped catalogue (children, a child list, tables, raw data), geometry of every
// kind with materials and layers, instances, a search path and an import tag.
nerix_scene_t* richScene() {
    // Puts elements of many kinds into one scene, so mutations start from each of them.
    nerix_scene_t* s = nerixScene_create("fuzz seed");
    nerixScene_addSearchPath(s, "textures");
    nerixScene_addImport(s, "library.vzxml", false, 5, "lib");
    addNode(s, nerixNode_create("setup", "default", "main"));
    nerixScene_setActiveSetupName(s, "main");
    addNode(s, nerixNode_create("material", "generic", "glass"));
    addNode(s, nerixNode_create("spectrum", "tabulated", "sky spectrum"));
    nerix_onode_t* nk = nerixNode_create("dielectricfunc", "nk", "gold");
    // Two rows of three values, each beginning with a wavelength in metres.
    const double measured[] = {400e-9, 0.2, 3.1, 700e-9, 0.15, 4.0};
    nerixNode_setRawDataValue(nk, "measured", nerixValue_create_vec_double(measured, 6));
    nerixNode_setRawDataValue(nk, "origin", nerixValue_create_c_str("handbook"));
    addNode(s, nk);
    nerix_onode_t* multi = nerixNode_create("material", "multi", "mixed");
    nerixNode_setChild(multi, nerixNode_create("material", "generic", "first"));
    nerixNode_setChild(multi, nerixNode_create("material", "generic", "second"));
    addNode(s, multi);
    addNode(s, nerixNode_create("environment", "uniform", "sky"));
    addNode(s, fuzzkitNode("odd <&> \x01 \xff name"));

    // Four corners of a unit square in the z = 0 plane, split into triangles 0-1-2 and 0-2-3, with
    // normals along +z and a UV per corner.
    const double vertices[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const float uvs[] = {0, 0, 1, 0, 1, 1, 0, 1};
    const int32_t triangles[] = {0, 1, 2, 0, 2, 3};
    const int32_t materials[] = {0, 1};
    nerix_geom_t* mesh = nerixMesh_create("floor", vertices, normals, uvs, 12, triangles, materials, 6, 12);
    nerixGeometry_setMaterialName(mesh, "glass");
    nerixScene_addGeom(s, &mesh, false);
    nerix_geom_t* ball = nerixSphere_create("ball", 0.5f, false);
    // Name lists end with a null pointer.
    const char* const layerNames[] = {"layer a", "layer b", nullptr};
    nerixGeometry_addLayerRef(ball, 1, layerNames);
    nerixScene_addGeom(s, &ball, false);
    nerix_geom_t* cone = nerixCone_create("cone", 0.25f, true);
    nerixScene_addGeom(s, &cone, false);

    nerix_instance_t* inst = nerixInstance_create();
    nerixInstance_setGeometryName(inst, "ball");
    // Identity except for 2, 3 and 4 at indexes 3, 7 and 11.
    const double m[16] = {1, 0, 0, 2, 0, 1, 0, 3, 0, 0, 1, 4, 0, 0, 0, 1};
    nerixInstance_setTransform(inst, m);
    nerix_onode_t* mat = nerixNode_create("material", "generic", "instance material");
    nerixInstance_setMaterial(inst, &mat, true, false);
    nerixNode_release(&mat);
    const char* first[] = {"layer a", nullptr};
    const char* second[] = {"layer c", "layer d", nullptr};
    // A null-terminated array of null-terminated name lists.
    const char** layers[] = {first, second, nullptr};
    nerixScene_addInstance(s, &inst, layers, false);
    nerixInstance_release(&inst);
    return s;
}

nerix_scene_t* smallScene() {
    // One leaf node and one sphere: a short seed between the rich scene and the empty one.
    nerix_scene_t* s = nerixScene_create("small");
    addNode(s, nerixNode_create("fuzzkit", "leaf", "alone"));
    nerix_geom_t* ball = nerixSphere_create("ball", 1.0f, false);
    nerixScene_addGeom(s, &ball, false);
    return s;
}

std::string writeScene(nerix_scene_t* s, int format) {
    // The size comes out through the int pointer; a null buffer gives an empty string by way of
    // take.
    return take<int>([&](int* size) { return nerixScene_writeToChar(s, format, size); });
}

std::vector<std::string> sceneSeeds(int format) {
    std::vector<std::string> out;
    // Three seeds per format: the rich scene, the small one and an empty-named one with no
    // contents; each scene is released once written.
    for (nerix_scene_t* s : {richScene(), smallScene(), nerixScene_create("")}) {
        out.push_back(writeScene(s, format));
        nerixScene_release(&s);
    }
    return out;
}

int sceneCount(nerix_scene_t* s) {
    // Only the counts the getters write are used; their return values are dropped.
    int nodes = 0, geometries = 0, instances = 0;
    nerixScene_getNodes(s, &nodes);
    nerixScene_getGeometries(s, &geometries);
    nerixScene_getInstances(s, &instances);
    return nodes + geometries + instances;
}

// Reads a scene into a scene holding a node: a refused read must leave it so, an accepted one
// must come back the same through the library's own writer and reader (`plain`: the format
// without gzip, whose bytes are comparable).
Outcome runScene(const std::string& input, uint64_t weight, int plain) {
    Outcome o;
    // A refused read is checked against this start: a count other than 1, or a changed or missing
    // name, is a fault.
    nerix_scene_t* s = nerixScene_create("before");
    addNode(s, nerixNode_create("fuzzkit", "leaf", "kept"));
    // Only the read runs under the memory guard; disarming before the checks keeps the library's
    // own writing and re-reading out of the bound.
    arm(weight);
    o.accepted = nerixScene_readFromChar(s, input.data(), int(input.size()));
    guard::disarm();
    if (!o.accepted) {
        const char* name = nerixScene_name(s);
        if (checking("refusal") && (sceneCount(s) != 1 || !name || std::strcmp(name, "before") != 0))
            o.fault = "a refused read changed the scene";
    } else if (checking("roundtrip")) {
        // The first write, not the input, is the reference, since an accepted input need not be in
        // the library's own form; plain keeps gzip out so the bytes compare.
        const std::string once = writeScene(s, plain);
        nerix_scene_t* back = nerixScene_create("back");
        if (once.empty())
            o.fault = "an accepted scene cannot be written";
        else if (!nerixScene_readFromChar(back, once.data(), int(once.size())))
            o.fault = "the reader refuses what the writer wrote of an accepted scene";
        else if (const std::string twice = writeScene(back, plain); twice != once) {
            o.fault = "an accepted scene changes when written, read and written again";
            o.detail = firstDifference(once, twice);
        }
        nerixScene_release(&back);
    }
    nerixScene_release(&s);
    return o;
}

// ---------------------------------------------------------------- results

std::string nodeBytes(const char* category, const char* type, const char* name) {
    // The node is released here; the returned string owns the serialized bytes.
    nerix_onode_t* n = nerixNode_create(category, type, name);
    std::string out = take<int>([&](int* size) { return nerixNode_serialize(n, true, size); });
    nerixNode_release(&n);
    return out;
}

// A result with channels of every kind, depth, several quantities, headers and nodes.
nerix_raw_t* sampleResult(nerix::raw::OutputKind kind, bool depth) {
    using namespace nerix::raw;
    // A 4 by 3 image, 12 pixels, with channels of three different responses.
    Record rec;
    rec.width = 4;
    rec.height = 3;
    rec.channels = {{"X", Response::Luminous, 0},
                    {"Y", Response::Luminous, 0},
                    {"Z", Response::Luminous, 0},
                    {"S550", Response::Spectral, 550e-9},
                    {"E", Response::Energy, 0}};
    // One depth per pixel, sized before allocate is called.
    if (depth) rec.depth.assign(rec.pixelCount(), 0.f);
    rec.allocate();
    const size_t channels = rec.channelCount();
    // Channels of a pixel sit side by side, at p * channels + ch.
    for (size_t p = 0; p < rec.pixelCount(); ++p) {
        // Pixels 0, 5 and 10 get a count of zero.
        rec.count[p] = double(p % 5);
        if (depth) rec.depth[p] = float(p) * 0.75f;
        for (size_t ch = 0; ch < channels; ++ch) {
            // For p = 1 and ch = 2: v is 2.3, count 1, so sum is 2.3 and sumSq 5.29 + 0.25 = 5.54.
            const double v = 0.3 * double(p) + double(ch);
            rec.sum[p * channels + ch] = v * rec.count[p];
            rec.sumSq[p * channels + ch] = v * v * rec.count[p] + 0.25;
        }
    }
    rec.renderTime = 3.5;
    rec.quantities = {{QuantityRaw, 1.0}, {SceneRadiance, 0.5}, {SensorIrradiance, 2.0}};
    rec.instrumentName = "camera";
    rec.instrumentOutputs = {"rgb", "glare"};
    rec.instrumentNode = nodeBytes("instrument", "stdcam", "camera");
    rec.outputName = "out";
    rec.outputKind = kind;
    if (kind == OutputKind::Table) {
        rec.outputFormats = {"csv"};
        rec.defaultFormat = "csv";
        // Four x headers for the width and three y headers for the height, one holding a comma.
        rec.xHeaders = {"a", "b,c", "d", "e"};
        rec.yHeaders = {"1", "2", "3"};
    } else if (kind == OutputKind::GlareReport) {
        rec.outputFormats = {"csv", "txt", "html"};
        rec.defaultFormat = "html";
    }
    rec.outputNode = nodeBytes("output", "rgbimage", "out");
    nerix_raw_t* raw = create(std::move(rec));
    nerixRawGenerateSNR(raw);
    return raw;
}

// Output callback that drops every byte.
int byteSink(void*, char) { return 0; }

// Runs the result's getters and encoders over whatever values the file carried.
void exercise(nerix_raw_t* raw) {
    const int64_t w = nerixRawWidth(raw), h = nerixRawHeight(raw), c = nerixRawChannelCount(raw);
    // Sized for at least one channel per pixel, so a result with no channels still gets w * h
    // floats.
    std::vector<float> values(size_t(w * h * std::max<int64_t>(c, 1)));
    for (int i = 0, n = nerixRawGetQuantityCount(raw); i < n; ++i)
        nerixRawGetLightQuantities(raw, -1, nerixRawGetQuantity(raw, i), values.data(), w * h * c);
    for (int ch = 0; ch < c; ++ch) {
        nerixRawChannelName(raw, ch);
        nerixRawChannelResponse(raw, ch);
    }
    int iw = 0, ih = 0, stride = 0, alignment = 0;
    // The 8-bit image is fetched only when its info call succeeds with a positive stride and
    // height, into stride times height bytes.
    if (nerixRawGetImage8bitInfo(raw, &iw, &ih, &stride, &alignment) && stride > 0 && ih > 0) {
        std::vector<uint8_t> image(size_t(stride) * size_t(ih));
        nerixRawGetImage8bit(raw, image.data());
    }
    nerixRawGetAutoRangeValue(raw);
    // Glare over the whole image, only when it has pixels.
    if (w > 0 && h > 0) nerixRawGetUGR(raw, 0, 0, int(w - 1), int(h - 1));
    for (uint32_t i = 0, n = nerixRawGetOutputFormatSize(raw); i < n; ++i) {
        const char* name = nerixRawGetOutputFormat(raw, i);
        // A null format name is passed on as the empty string.
        const std::string format = name ? name : "";
        int32_t size = 0;
        // The encoded bytes are freed at once; only encoding them matters.
        freeCharArray(nerixRawWriteResultBytes(raw, &size, format.c_str()));
    }
    nerixRawGetOutput(raw, nullptr, byteSink);
    nerixRawGetInstrument(raw, nullptr, byteSink);
}

// An accepted result, written in `format` by the library, must read back and write the same file.
std::string roundTrip(nerix_raw_t* raw, const char* format, nerix_raw_t* (*reader)(const char*),
                      const std::string& scratch) {
    // Fixed names in scratch, overwritten by each call; an empty return means the round trip held.
    const std::string once = scratch + "/once." + format, twice = scratch + "/twice." + format;
    if (nerixRawWriteRaw(raw, once.c_str(), format) != 0) return std::string("an accepted result cannot be written as ") + format;
    nerix_raw_t* back = reader(once.c_str());
    if (!back) return std::string("the reader refuses the ") + format + " file written of an accepted result";
    std::string fault;
    // The two written files are compared, not the input.
    if (nerixRawWriteRaw(back, twice.c_str(), format) != 0 || slurp(once) != slurp(twice))
        fault = std::string("an accepted result changes when written as ") + format + ", read and written again";
    // Only the read-back result is released; raw stays with the caller.
    nerixRawRelease(&back);
    return fault;
}

// With the pixel limit at one pixel, a reader refuses every image of more, and it does so before
// anything the size of the pixels it announces is allocated: the heap grows by no more than
// reading the input takes.
std::string pixelLimitFault(const std::function<nerix_raw_t*()>& read, uint64_t inputBytes) {
    // The old value is copied before setenv, since the pointer getenv returned may not stay valid
    // after it.
    const char* name = nerix::raw::kMaxImagePixelsVariable;
    const char* was = std::getenv(name);
    const std::string saved = was ? was : "";
    setenv(name, "1", 1);
    // Heap growth allowed: 1 MiB plus 4 bytes per input byte, so 1,052,576 bytes for a 1000-byte
    // input.
    guard::armWithin((uint64_t(1) << 20) + 4 * inputBytes, inputBytes);
    nerix_raw_t* raw = read();
    guard::disarm();
    // Restores the variable, or removes it when it was unset, so later reads run without the
    // limit.
    if (was)
        setenv(name, saved.c_str(), 1);
    else
        unsetenv(name);
    // A refusal, or a one-pixel or empty image, is no fault.
    if (!raw) return {};
    const int64_t pixels = int64_t(nerixRawWidth(raw)) * nerixRawHeight(raw);
    nerixRawRelease(&raw);
    return pixels > 1 ? "an image of " + std::to_string(pixels) + " pixels is read with " + name + "=1" : std::string();
}

Outcome runResultFile(const std::string& input, const std::string& path, nerix_raw_t* (*reader)(const char*),
                      const char* format, const std::string& scratch) {
    Outcome o;
    // The readers take a path, so the input goes to a file first.
    spit(path, input);
    arm(input.size());
    nerix_raw_t* raw = reader(path.c_str());
    guard::disarm();
    // A second read of the same file, made even when the first one refused, so its fault is
    // reported before the early return.
    if (checking("pixel-limit")) o.fault = pixelLimitFault([&] { return reader(path.c_str()); }, input.size());
    if (!raw) return o;
    o.accepted = true;
    exercise(raw);
    // The round trip runs only when no pixel-limit fault was found.
    if (o.fault.empty() && checking("roundtrip")) o.fault = roundTrip(raw, format, reader, scratch);
    nerixRawRelease(&raw);
    return o;
}

Outcome runImageNode(const std::string& input, const std::string& scratch) {
    Outcome o;
    arm(input.size());
    // Reads from memory; an accepted image is round-tripped through the vzraw writer and reader.
    nerix_raw_t* raw = nerixRawFromImageNode(input.data(), int64_t(input.size()));
    guard::disarm();
    if (checking("pixel-limit"))
        o.fault = pixelLimitFault([&] { return nerixRawFromImageNode(input.data(), int64_t(input.size())); },
                                  input.size());
    if (!raw) return o;
    o.accepted = true;
    exercise(raw);
    if (o.fault.empty() && checking("roundtrip")) o.fault = roundTrip(raw, "vzraw", nerixRawReadVzraw, scratch);
    nerixRawRelease(&raw);
    return o;
}

// ---------------------------------------------------------------- protocol frames

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::vector<std::string> frameSeeds() {
    using namespace nerix::net;
    std::vector<std::string> out;
    // Hello seeds with a token and an empty one; Job seeds below with an inline scene and
    // parameters, then a scene path without.
    out.push_back(str(encode(Hello{kVersion, "secret token"})));
    out.push_back(str(encode(Hello{kVersion, ""})));
    out.push_back(str(encode(Welcome{kVersion, 8})));
    Job job;
    job.seed = 0x0123456789abcdefull;
    job.passLimit = 17;
    job.parameters = {{"setup", "main"}, {"library_paths", "/lib"}};
    job.inlineScene = true;
    job.scene = "<?xml version=\"1.0\"?><scene name=\"s\"/>";
    out.push_back(str(encode(job)));
    job.inlineScene = false;
    job.parameters.clear();
    job.scene = "scenes/room.vzxml";
    out.push_back(str(encode(job)));
    out.push_back(str(encode(Started{3, 2})));
    // 3 by 2 pixels with three values each: 18 sums and squares, 6 depths and 6 counts.
    nerix::render::Accumulation acc;
    acc.width = 3;
    acc.height = 2;
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 3; ++k) {
            acc.sum.push_back(i + k * 0.5);
            acc.sumSq.push_back((i + k) * 2.0);
        }
        acc.depth.push_back(i * 0.25);
        acc.count.push_back((uint64_t{1} << 32) + i + 1);  // counts past 32 bits, as long renders make
    }
    acc.wrongSamples = 2;
    out.push_back(str(encodeProgress(acc)));
    out.push_back(str(encode(LogMessage{Warning, "server", "a message"})));
    out.push_back(str(encodeState(2)));
    out.push_back(str(encodeLimit(1234)));
    // Both a pass limit and the no-limit value.
    out.push_back(str(encodeLimit(kNoPassLimit)));
    out.push_back(str(encodeError("the server is busy with another client")));
    // Frame types sent with an empty body.
    for (FrameType t : {FrameType::Stop, FrameType::Pause, FrameType::Resume, FrameType::Done})
        out.push_back(str(encodeEmpty(t)));
    return out;
}

// Parses a frame's body by its type; a body that parses must encode to the same bytes.
std::string parseBody(const nerix::net::Frame& f, const std::string& whole, bool& ok) {
    using namespace nerix::net;
    std::string again;
    ok = false;
    switch (f.type) {
        case FrameType::Hello: {
            Hello m;
            if ((ok = parse(f, m).ok())) again = str(encode(m));
            break;
        }
        case FrameType::Welcome: {
            Welcome m;
            if ((ok = parse(f, m).ok())) again = str(encode(m));
            break;
        }
        case FrameType::Job: {
            Job m;
            if ((ok = parse(f, m).ok())) again = str(encode(m));
            break;
        }
        case FrameType::Started: {
            Started m;
            if ((ok = parse(f, m).ok())) again = str(encode(m));
            break;
        }
        case FrameType::Progress: {
            // The size the frame claims, when small, else the seed's: the client checks its own.
            uint32_t w = 3, h = 2;
            // parseProgress needs the image size from outside the frame. The body's first two
            // little-endian words are used when both are at most 64, so a body starting 04 00 00
            // 00 02 00 00 00 is parsed as 4 by 2; otherwise the seeds' 3 by 2.
            if (f.body.size() >= 8) {
                const std::string b = str(f.body);
                if (getLe32(b, 0) <= 64 && getLe32(b, 4) <= 64) w = getLe32(b, 0), h = getLe32(b, 4);
            }
            nerix::render::Accumulation acc;
            if ((ok = parseProgress(f, w, h, acc).ok())) again = str(encodeProgress(acc));
            break;
        }
        case FrameType::Log: {
            // Comparing against whole when the level word differs keeps unknown levels from being
            // reported.
            LogMessage m;
            // An unknown level reads as Info: only a known one comes back as it was.
            if ((ok = parse(f, m).ok()))
                again = getLe32(str(f.body), 0) == uint32_t(m.level) ? str(encode(m)) : whole;
            break;
        }
        case FrameType::State: {
            uint32_t state = 0;
            if ((ok = parseState(f, state).ok())) again = str(encodeState(state));
            break;
        }
        case FrameType::Error: {
            std::string reason;
            if ((ok = parseError(f, reason).ok())) again = str(encodeError(reason));
            break;
        }
        case FrameType::Limit: {
            uint64_t passes = 0;
            if ((ok = parseLimit(f, passes).ok())) again = str(encodeLimit(passes));
            break;
        }
        // Any other type is parsed with parseEmpty and re-encoded from its type alone.
        default:
            if ((ok = parseEmpty(f).ok())) again = str(encodeEmpty(f.type));
            break;
    }
    // A refused body is no fault; a parsed one is compared with the header and announced body
    // only, not bytes after them.
    if (ok && again != whole && checking("roundtrip")) return std::string("a parsed ") + frameName(f.type) + " frame encodes to other bytes";
    return {};
}

Outcome runFrame(const std::string& input) {
    using namespace nerix::net;
    Outcome o;
    // The guard stays armed through parsing and both socket passes, up to the disarm at the end.
    arm(input.size());
    FrameType type = FrameType::Error;
    uint32_t length = 0;
    // Input shorter than a header, or a header parseHeader refuses, leaves type at Error and
    // length at 0.
    const bool headerOk = input.size() >= kHeaderSize &&
                          parseHeader(reinterpret_cast<const uint8_t*>(input.data()), type, length).ok();
    // The announced body fits in the input; trailing bytes are ignored, so a frame followed by
    // junk is still whole.
    const bool whole = headerOk && input.size() - kHeaderSize >= length;
    if (whole) {
        Frame f;
        f.type = type;
        f.body.assign(input.begin() + kHeaderSize, input.begin() + long(kHeaderSize + length));
        // parseBody reports acceptance through o.accepted.
        o.fault = parseBody(f, input.substr(0, kHeaderSize + length), o.accepted);
    }
    // The socket reader must agree with the header check: it reads exactly a whole frame, and
    // its memory grows with what arrives, whatever length a header announces (the guard holds it
    // to the input's weight). A reader that takes hello frames only, as a server before
    // authentication does, takes no other.
    const bool viaSocket = input.size() <= (64u << 10);
    // Two passes: a reader taking any frame, then one taking Hello only. A fault from before or
    // from the first pass, an input over 64 KiB, the socket check being left out or a failed
    // socketpair ends the loop.
    for (const FrameSet accepted : {kAnyFrame, frameSet(FrameType::Hello)}) {
        int fds[2];
        if (!o.fault.empty() || !viaSocket || !checking("socket") ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            break;
        // The whole input is written before reading, then the write end is shut so the reader
        // meets end of stream instead of waiting for more bytes.
        const bool sent = writeAll(fds[0], std::vector<uint8_t>(input.begin(), input.end()));
        shutdown(fds[0], SHUT_WR);
        Frame f;
        const bool read =
            readFrame(fds[1], f, after(std::chrono::milliseconds(2000)), std::chrono::milliseconds(2000), accepted).ok();
        // The reader should accept exactly a whole frame whose type is in its set: a Hello-only
        // reader refuses a whole Job frame.
        const bool expected = whole && (accepted & frameSet(type));
        // After a failed write the accept test is skipped, as the reader did not get all the
        // bytes.
        if (sent && read != expected)
            o.fault = read ? "the socket reader accepts a frame the header check refuses"
                           : "the socket reader refuses a whole frame";
        else if (read && (f.type != type || str(f.body) != input.substr(kHeaderSize, length)))
            o.fault = "the socket reader returns another frame than it was sent";
        close(fds[0]);
        close(fds[1]);
    }
    guard::disarm();
    return o;
}

// ---------------------------------------------------------------- the targets

uint64_t gzipWeight(const std::string& input) { return std::max<uint64_t>(input.size(), inflatedSize(input)); }

// A frame's header announces the length of the body that follows.
std::string fixFrameLength(std::string s) {
    // Sets the 4-byte length at offset 8 to the bytes after the header, so a mutated frame is
    // whole again with nothing trailing.
    if (s.size() >= nerix::net::kHeaderSize) putLe(s, 8, s.size() - nerix::net::kHeaderSize, 4);
    return s;
}

// Tags, attributes and values of the scene format, character and entity references, CDATA,
// comments, a prolog, a DOCTYPE declaring an entity, quotes and odd bytes.
const std::vector<std::string> kXmlTokens = {
    "<node", "</node>", "<param", "</param>", "<child", "</child>", "<list>", "</list>", "<raw", "</raw>",
    "<cell>", "</cell>", "<geometry", "<instance", "<entry>", "<layer>", "<ref value=\"", "rows=\"",
    "cells=\"", "type=\"table\"", "type=\"choice\"", "type=\"bytes\"", "encoding=\"base64\"", "&amp;", "&#0;",
    "&#xD800;", "&#1114112;", "&unknown;", "<![CDATA[", "]]>", "<!--", "-->", "<?xml version=\"1.0\"?>",
    "<!DOCTYPE x [<!ENTITY e \"eee\">]>", "&e;", "\xc3\xa9", "\xff", "\"", "'", "="};

}  // namespace

const std::vector<Check>& checks() {
    // Built once; leaveOut matches patterns against these names.
    static const std::vector<Check> all = {
        {"memory", "reading takes at most 64 MiB + 32 bytes per input byte (a gzip input counts inflated)"},
        {"refusal", "a refused scene read leaves the scene as it was"},
        {"roundtrip", "what a reader accepts, the library writes, reads back and writes again to the same bytes"},
        {"pixel-limit", "with VEZNA_MAX_IMAGE_PIXELS=1 an image reader refuses every larger image, its heap growing "
                        "by at most 1 MiB + 4 bytes per input byte"},
        {"socket", "the socket reader of frames agrees with the header check and returns the frame sent"}};
    return all;
}

void leaveOut(const std::string& target, const std::vector<std::string>& patterns) {
    // Each call replaces the previous target's list.
    leftOut.clear();
    // Shell globs matched against target:check: raw-*:roundtrip turns the round trip off for
    // raw-vzraw and raw-exr, and *:memory turns the memory bound off everywhere.
    for (const Check& c : checks())
        for (const std::string& p : patterns)
            if (fnmatch(p.c_str(), (target + ":" + c.name).c_str(), 0) == 0) leftOut.push_back(c.name);
}

std::string firstDifference(const std::string& a, const std::string& b) {
    // at ends at the first differing index, or at the shorter length when one is a prefix of the
    // other.
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    auto show = [&](const std::string& s) {
        std::string out;
        // Up to 40 bytes before the difference and 80 from it: at = 100 shows bytes 60 to 179.
        const size_t from = at > 40 ? at - 40 : 0;
        for (size_t i = from; i < s.size() && i < at + 80; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            // Printable ASCII except the backslash shows as is, all else as \xNN, so a shown
            // backslash always starts an escape.
            out += c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, char(c)) : std::string(hex);
        }
        return out;
    };
    return "at byte " + std::to_string(at) + " of " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
           ":\n  first:  " + show(a) + "\n  second: " + show(b);
}

std::vector<Target> makeTargets(const std::string& scratch) {
    // Registration and the catalogue come before the seeds, which create nodes of its fuzzkit
    // types.
    nerixNode_register();
    nerix::node::loadCatalogueText("fuzz catalogue", kFuzzCatalogue);

    std::vector<Target> targets;
    // Without a dictionary, the binary mutator's DictionaryToken edits insert random bytes
    // instead.
    const Mutator binary;
    const Mutator xml(kXmlTokens);

    // The last argument of runScene is the format the round trip writes: plain XML or binary, also
    // for the gzip targets.
    targets.push_back({"scene-vzxml", sceneSeeds(NERIX_SCENE_VZXML), xml, nullptr, nullptr,
                       [](const std::string& in) { return runScene(in, in.size(), NERIX_SCENE_VZXML); }});
    targets.push_back({"scene-vzbin", sceneSeeds(NERIX_SCENE_VZBIN), binary, fixVzbinChecksum, nullptr,
                       [](const std::string& in) { return runScene(in, in.size(), NERIX_SCENE_VZBIN); }});
    // The gzip targets reuse the plain seeds with a gzip step and weigh each input by the larger
    // of its size and its inflated size.
    targets.push_back({"scene-vzxmlz", sceneSeeds(NERIX_SCENE_VZXML), xml, nullptr, gzip,
                       [](const std::string& in) { return runScene(in, gzipWeight(in), NERIX_SCENE_VZXML); }});
    targets.push_back({"scene-vzbinz", sceneSeeds(NERIX_SCENE_VZBIN), binary, fixVzbinChecksum, gzip,
                       [](const std::string& in) { return runScene(in, gzipWeight(in), NERIX_SCENE_VZBIN); }});

    // Result files, written by the library.
    using nerix::raw::OutputKind;
    std::vector<nerix_raw_t*> results = {sampleResult(OutputKind::Image, true), sampleResult(OutputKind::Table, false),
                                         sampleResult(OutputKind::GlareReport, true)};
    // A copy of the first result with its channels removed gives a seed with empty arrays.
    nerix_raw_t* empty = nerixRawCopy(results[0]);
    nerixRawRemoveChannels(empty);  // a result whose arrays are empty
    results.push_back(empty);
    std::vector<std::string> vzraw, exr, png;
    const std::string seedPath = scratch + "/seed";
    // Each result is written as vzraw and exr through one seed path and read back before the next
    // write overwrites it; a failed write adds no seed.
    for (nerix_raw_t* r : results) {
        if (nerixRawWriteRaw(r, seedPath.c_str(), "vzraw") == 0) vzraw.push_back(slurp(seedPath));
        if (nerixRawWriteRaw(r, seedPath.c_str(), "exr") == 0) exr.push_back(slurp(seedPath));
    }
    // The first result also as an exr from the result writer, and as PNG bytes, the only PNG seed.
    if (nerixRawWriteResult(results[0], seedPath.c_str(), "exr") == 0) exr.push_back(slurp(seedPath));
    png.push_back(take<int32_t>([&](int32_t* size) { return nerixRawWriteResultBytes(results[0], size, "png"); }));
    // Results are released once their seeds are taken.
    for (nerix_raw_t*& r : results) nerixRawRelease(&r);

    const std::string vzrawPath = scratch + "/input.vzraw", exrPath = scratch + "/input.exr";
    // Paths and scratch are captured by value, since the lambdas run after makeTargets returns.
    targets.push_back({"raw-vzraw", vzraw, binary, fixVzrawChecksum, nullptr, [=](const std::string& in) {
                           return runResultFile(in, vzrawPath, nerixRawReadVzraw, "vzraw", scratch);
                       }});
    targets.push_back({"raw-exr", exr, binary, nullptr, nullptr, [=](const std::string& in) {
                           return runResultFile(in, exrPath, nerixRawReadOpenExr, "exr", scratch);
                       }});
    targets.push_back({"image-png", png, binary, fixPngChecksums, nullptr,
                       [=](const std::string& in) { return runImageNode(in, scratch); }});
    // runFrame needs no scratch files.
    targets.push_back({"protocol", frameSeeds(), binary, fixFrameLength, nullptr, runFrame});
    return targets;
}

}  // namespace nerixfuzz
