/*
 * Tests the scene API from outside, through its C functions only. It covers how nodes enter a
 * scene (copied or taken over), finding, removing and clearing them, deep copies, and the stale
 * handles that releasing leaves behind. It round-trips a small scene through the four formats from
 * bytes and from files, and it feeds the reader truncations, bit flips and hand-made bad inputs
 * that must each be refused with a given log message. It also checks that imports load through
 * search paths only when asked. Last, it checks that a streamed write locks the scene and
 * everything it holds until the write returns.
 */
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "node_fixture.h"

using namespace nodetest;

namespace {

// writeToChar reports the length through size, and the string copies exactly that many bytes, so
// binary output with zero bytes survives. On a null buffer the EXPECT records the failure and the
// result is the empty string.
std::string write(nerix_scene_t* s, int format) {
    int size = -1;
    char* buf = nerixScene_writeToChar(s, format, &size);
    EXPECT_NE(buf, nullptr);
    std::string out(buf ? buf : "", buf ? static_cast<size_t>(size) : 0);
    freeCharArray(buf);
    return out;
}

bool read(nerix_scene_t* s, const std::string& data) {
    return nerixScene_readFromChar(s, data.data(), static_cast<int>(data.size()));
}

// windowBits 31 (15 plus 16) makes zlib write a gzip wrapper, not a zlib one. deflateBound gives
// room for the whole output, so the single Z_FINISH call completes the stream, and the string is
// then cut to total_out.
std::string gzip(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

class Scenes : public NodeTest {
protected:
    // A small scene: nodes with children, a child list, non-default values, tags and paths.
    nerix_scene_t* smallScene() {
        nerix_scene_t* s = nerixScene_create("small");
        nerix_onode_t* n = nerixNode_create("nxtest", "all", "a");
        nerixNode_setParameter(n, "gain", nerixValue_create_double(2.5), 0);
        nerixNode_setChild(n, nerixNode_create("nxlist", "item", "i"));
        nerixNode_setRawDataValue(n, "text", nerixValue_create_c_str("raw"));
        nerixScene_addNode(s, &n, true);
        nerix_onode_t* other = nerixNode_create("nxchild", "leaf", "b");
        nerixScene_addNode(s, &other, true);
        nerixScene_addSearchPath(s, "assets");
        // Recorded with load false and flags 3, so the file is never opened; the import only has
        // to survive the round trips.
        nerixScene_addImport(s, "lib.vzxml", false, 3, "lib");
        return s;
    }
};

// With keepOriginal true the scene stores a copy and the caller's pointer is left alone. With
// false the scene takes the very object and nulls the caller's pointer, after which the caller can
// no longer release it.
TEST_F(Scenes, AddStoresACopyOrTakesTheOriginalOver) {
    nerix_scene_t* s = nerixScene_create("s");
    EXPECT_STREQ(nerixScene_name(s), "s");
    nerix_onode_t* n = nerixNode_create("nxlist", "item", "n");
    nerix_onode_t* field = n;
    nerix_onode_t* copy = nerixScene_addNode(s, &field, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, n);
    EXPECT_EQ(field, n);
    nerix_onode_t* taken = nerixScene_addNode(s, &field, false);
    EXPECT_EQ(taken, n);  // the same object, now the scene's
    EXPECT_EQ(field, nullptr);
    nerix_onode_t* again = n;
    nerixNode_release(&again);  // refused: the scene owns it
    EXPECT_STREQ(nerixNode_name(n), "n");
    // A node inside a tree is copied even with keepOriginal false, and left in place.
    nerix_onode_t* parent = nerixNode_create("nxtest", "all", "p");
    // The node type creates a child named "kid" with the parent, so this node already sits inside
    // a tree.
    nerix_onode_t* kid = nerixNode_getChild(parent, "kid");
    nerix_onode_t* kidField = kid;
    EXPECT_NE(nerixScene_addNode(s, &kidField, false), kid);
    EXPECT_EQ(nerixNode_getChild(parent, "kid"), kid);
    int count = 0;
    nerix_onode_t** nodes = nerixScene_getNodes(s, &count);
    // The first copy of n, n itself (taken over) and the copy of kid.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(nodes[0], copy);
    // A null pointer to a pointer, or a pointer holding null, adds nothing and returns null.
    EXPECT_EQ(nerixScene_addNode(s, nullptr, true), nullptr);
    nerix_onode_t* none = nullptr;
    EXPECT_EQ(nerixScene_addNode(s, &none, true), nullptr);
}

TEST_F(Scenes, FindRemoveAndClear) {
    nerix_scene_t* s = smallScene();
    int count = 0;
    // Empty filters match every top-level node: a and b, not a's child.
    nerixScene_findNodes(s, "", "", "", &count);
    EXPECT_EQ(count, 2);
    // The arguments are category, type and name; a null type filters like an empty one.
    nerix_onode_t** found = nerixScene_findNodes(s, "nxchild", nullptr, "", &count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(nerixNode_name(found[0]), "b");
    nerixScene_findNodes(s, "", "", "zz", &count);
    EXPECT_EQ(count, 0);
    nerix_onode_t* b = nerixScene_findNodes(s, "", "", "b", &count)[0];
    // Removal by integer accepts only values that are node handles of this scene; other numbers,
    // up to the largest, return false.
    EXPECT_FALSE(nerixScene_remove(s, 12345));  // an unknown integer removes nothing
    EXPECT_FALSE(nerixScene_remove(s, UINT64_MAX));
    EXPECT_TRUE(nerixScene_remove(s, reinterpret_cast<uint64_t>(b)));
    // A removed node's handle answers with null, not with the old name.
    EXPECT_EQ(nerixNode_name(b), nullptr);  // gone: the handle is stale
    nerix_onode_t* a = nerixScene_getNodes(s, &count)[0];
    // A node that was never added to the scene is not removed.
    EXPECT_FALSE(nerixScene_removeNode(s, nerixNode_create("nxlist", "item", "x")));
    EXPECT_TRUE(nerixScene_removeNode(s, a));
    EXPECT_FALSE(nerixScene_removeNode(s, a));
    nerixScene_getNodes(s, &count);
    EXPECT_EQ(count, 0);
    nerix_scene_t* t = smallScene();
    nerixScene_clear(t);
    nerixScene_getNodes(t, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(nerixScene_getGeometries(t, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(nerixScene_getInstances(t, &count), nullptr);
    EXPECT_EQ(nerixScene_getMeshes(t, &count), nullptr);
}

TEST_F(Scenes, ActiveSetupMustNameASetupOfTheScene) {
    // Probes whether a setup/default type is known and registers one through the catalogue if not,
    // so the test does not depend on which catalogues are loaded.
    if (!nerixNode_create("setup", "default", "probe"))
        ASSERT_TRUE(nerix::node::loadCatalogueText("test", R"({"category": "setup", "types": [{"type": "default"}]})"));
    nerix_scene_t* s = nerixScene_create("s");
    // A name is accepted only if the scene holds a setup node of that name; the refusal is logged.
    EXPECT_FALSE(nerixScene_setActiveSetupName(s, "main"));
    EXPECT_TRUE(log().contains("no setup node named \"main\"")) << log().all();
    nerix_onode_t* setup = nerixNode_create("setup", "default", "main");
    nerixScene_addNode(s, &setup, true);
    EXPECT_TRUE(nerixScene_setActiveSetupName(s, "main"));
    EXPECT_STREQ(nerixScene_getActiveSetupName(s), "main");
    // The empty name clears the active setup even though no node has that name.
    EXPECT_TRUE(nerixScene_setActiveSetupName(s, ""));
    EXPECT_STREQ(nerixScene_getActiveSetupName(s), "");
}

// Equal counts, distinct node handles and identical XML show a deep copy. Releasing the copy nulls
// the caller's pointer and makes only its own node handles stale, while the original's nodes keep
// working.
TEST_F(Scenes, CopyIsDeepAndReleaseMakesHandlesStale) {
    nerix_scene_t* s = smallScene();
    nerix_scene_t* c = nerixScene_copy(s);
    int n1 = 0, n2 = 0;
    nerix_onode_t* a1 = nerixScene_getNodes(s, &n1)[0];
    nerix_onode_t* a2 = nerixScene_getNodes(c, &n2)[0];
    EXPECT_EQ(n1, n2);
    EXPECT_NE(a1, a2);
    EXPECT_EQ(write(s, NERIX_SCENE_VZXML), write(c, NERIX_SCENE_VZXML));
    nerixScene_release(&c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(nerixNode_name(a2), nullptr);
    EXPECT_STREQ(nerixNode_name(a1), "a");
    nerix_scene_t* stale = s;
    nerixScene_release(&s);
    // A released scene's handle stays usable as a value, and every call on it fails: null name, no
    // output, no read.
    EXPECT_EQ(nerixScene_name(stale), nullptr);
    EXPECT_EQ(nerixScene_writeToChar(stale, 0, &n1), nullptr);
    EXPECT_FALSE(nerixScene_readFromChar(stale, "x", 1));
}

class SceneFormats : public Scenes, public ::testing::WithParamInterface<int> {};

TEST_P(SceneFormats, RoundTripFromBytesAndFiles) {
    nerix_scene_t* s = smallScene();
    std::string xml = write(s, NERIX_SCENE_VZXML);
    std::string data = write(s, GetParam());
    nerix_scene_t* back = nerixScene_create("other");
    // The scene is read into one named "other" and comes back named "small", so a read replaces
    // the name as well as the contents.
    ASSERT_TRUE(read(back, data)) << log().all();
    EXPECT_EQ(write(back, NERIX_SCENE_VZXML), xml);
    EXPECT_STREQ(nerixScene_name(back), "small");
    // From a file, by a path relative to the working directory.
    // A name of its own: the formats run as parallel processes, as do other checkouts' suites.
    std::string dir = ::testing::TempDir();
    // The process id and the format make the file name unique, because the formats and other
    // suites run as separate processes sharing the temporary directory.
    std::string name = "scene_roundtrip_" + std::to_string(::getpid()) + "_" + std::to_string(GetParam()) + ".bin";
    std::string saved = nerix::workingDirectory();
    // readFromFile resolves the relative name against the library's working directory, which is
    // set to the temporary directory only for the read. EXPECT, not ASSERT, keeps a failed read
    // from skipping the restore below.
    nerix::setWorkingDirectory(dir);
    {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    nerix_scene_t* fromFile = nerixScene_create("f");
    EXPECT_TRUE(nerixScene_readFromFile(fromFile, name.c_str())) << log().all();
    nerix::setWorkingDirectory(saved);
    EXPECT_EQ(write(fromFile, NERIX_SCENE_VZXML), xml);
    std::remove((dir + "/" + name).c_str());
}

TEST_P(SceneFormats, OddTextsRoundTrip) {
    // Tabs, newlines, a carriage return, a control byte, a byte that is not valid UTF-8 and the
    // XML special characters, all of which the text formats must escape and restore.
    const std::string odd = "tab\tline\ncr\r ctl\x01 bad\xff <&\">";
    nerix_scene_t* s = nerixScene_create(odd.c_str());
    nerixScene_addSearchPath(s, odd.c_str());
    // UINT64_MAX checks that the widest flag value survives every format.
    nerixScene_addImport(s, odd.c_str(), false, UINT64_MAX, odd.c_str());
    nerix_scene_t* back = nerixScene_create("x");
    ASSERT_TRUE(read(back, write(s, GetParam()))) << log().all();
    EXPECT_EQ(nerixScene_name(back), odd);
    // Comparing through VZBIN checks the search path and the import byte for byte, not just the
    // name.
    EXPECT_EQ(write(back, NERIX_SCENE_VZBIN), write(s, NERIX_SCENE_VZBIN));
}

TEST_P(SceneFormats, EveryTruncationIsRefusedAndLeavesTheSceneAsItWas) {
    nerix_scene_t* s = smallScene();
    std::string data = write(s, GetParam());
    nerix_scene_t* target = nerixScene_create("target");
    nerix_onode_t* keep = nerixNode_create("nxlist", "item", "keep");
    nerixScene_addNode(target, &keep, true);
    std::string before = write(target, NERIX_SCENE_VZXML);
    // Every proper prefix, from zero bytes to one short of the whole, must be refused.
    for (size_t len = 0; len < data.size(); ++len) {
        EXPECT_FALSE(nerixScene_readFromChar(target, data.data(), static_cast<int>(len))) << "accepted " << len << " bytes";
    }
    // The failed reads left the target's node "keep" as it was: a refused read changes nothing.
    EXPECT_EQ(write(target, NERIX_SCENE_VZXML), before);
    EXPECT_TRUE(log().contains("reading scene from a buffer refused")) << log().all();
}

TEST_P(SceneFormats, BitFlipsNeverCrash) {
    nerix_scene_t* s = smallScene();
    std::string data = write(s, GetParam());
    nerix_scene_t* target = nerixScene_create("target");
    int accepted = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        std::string bad = data;
        // Byte i gets bit i % 8 flipped, so the flips walk through every bit position across the
        // data. Only a crash would fail the test for the other formats, since they may accept some
        // flips.
        bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
        accepted += read(target, bad);
    }
    // The binary form carries a checksum: every flip is refused. Gzip covers its data with a
    // CRC but not every header byte; XML has no redundancy.
    if (GetParam() == NERIX_SCENE_VZBIN) EXPECT_EQ(accepted, 0);
}

// The parameter values index this table, so the four format codes must be 0 to 3 in this order.
std::string formatName(const ::testing::TestParamInfo<int>& i) {
    static const char* const names[] = {"VZXML", "VZBIN", "VZXMLZ", "VZBINZ"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Formats, SceneFormats,
                         ::testing::Values(NERIX_SCENE_VZXML, NERIX_SCENE_VZBIN, NERIX_SCENE_VZXMLZ, NERIX_SCENE_VZBINZ),
                         formatName);

// make turns the good VZBIN bytes of smallScene into the bad input; message is a substring the log
// must contain once the read is refused.
struct BadInput {
    const char* name;
    std::string (*make)(const std::string& vzbin);
    const char* message;
};

// gtest prints a parameter through PrintTo, so failures and test names show the case's name and
// not its raw bytes.
void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

class BadSceneInput : public Scenes, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadSceneInput, IsRefusedWithAMessage) {
    nerix_scene_t* s = smallScene();
    std::string good = write(s, NERIX_SCENE_VZBIN);
    std::string bad = GetParam().make(good);
    nerix_scene_t* target = nerixScene_create("target");
    // Empty input goes in as a null pointer with size 0. Afterwards the target must still be
    // empty, so a refused read never leaves part of a scene behind.
    EXPECT_FALSE(nerixScene_readFromChar(target, bad.empty() ? nullptr : bad.data(), static_cast<int>(bad.size())));
    EXPECT_TRUE(log().contains(GetParam().message)) << log().all();
    int count = 0;
    nerixScene_getNodes(target, &count);
    EXPECT_EQ(count, 0);
}

namespace {
// Overwrites four bytes at the given offset in the machine's byte order.
void putU32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
std::string withHugeCount(const std::string& vzbin) {
    // The first node record: tag at 9 + name record + setup record + path + import ...
    // simpler: build the record by hand after the header.
    std::string s = vzbin.substr(0, 9);
    uint32_t tag = 5;
    s.append(reinterpret_cast<const char*>(&tag), 4);
    std::string body;
    auto str = [&](const std::string& t) {
        uint32_t n = static_cast<uint32_t>(t.size());
        body.append(reinterpret_cast<const char*>(&n), 4);
        body += t;
    };
    str("nxtest");
    str("all");
    str("n");
    // After three length-prefixed strings, four zero bytes and an empty string, the record ends
    // with a count of 0xffffffff and no parameters.
    body.append(4, '\0');  // id
    str("");
    body.append("\xff\xff\xff\xff", 4);  // parameter count
    // The record length matches the body exactly, so the count is the only inconsistency, and the
    // reader must check it against the bytes that are left.
    uint64_t len = body.size();
    s.append(reinterpret_cast<const char*>(&len), 8);
    return s + body;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSceneInput,
    ::testing::Values(
        BadInput{"empty", [](const std::string&) { return std::string(); }, "empty input"},
        BadInput{"wrong magic", [](const std::string& g) { return "VZBIM" + g.substr(5); }, "neither VZXML, VZBIN"},
        BadInput{"text", [](const std::string&) { return std::string("hello"); }, "neither VZXML, VZBIN"},
        BadInput{"future version",
                 [](const std::string& g) {
                     std::string s = g;
                     // The version field is the four bytes after the magic; 99 is beyond every
                     // version the reader knows.
                     putU32(s, 5, 99);
                     return s;
                 },
                 "unsupported VZBIN version 99"},
        BadInput{"huge record length",
                 [](const std::string& g) {
                     // Keeps the header and a record tag, then declares a length near the largest
                     // signed 64-bit value with only four bytes behind it.
                     std::string s = g.substr(0, 13);
                     s.append("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
                     return s + "xxxx";
                 },
                 "truncated record"},
        BadInput{"huge count", withHugeCount, "count of parameters (4294967295) exceeds the input"},
        BadInput{"data after the end", [](const std::string& g) { return g + "x"; }, "bytes after the end record"},
        BadInput{"no end record", [](const std::string& g) { return g.substr(0, g.size() - 28); }, "no end record"},
        BadInput{"bad xml", [](const std::string&) { return std::string("<scene format=\"vzxml\" version=\"1\"><nodes>"); },
                 "not valid XML"},
        BadInput{"xml of another version",
                 [](const std::string&) { return std::string("<scene format=\"vzxml\" version=\"2\"/>"); },
                 "unsupported VZXML version \"2\""},
        BadInput{"unknown node type",
                 [](const std::string&) {
                     return std::string("<scene format=\"vzxml\" version=\"1\"><nodes><node category=\"zz\" type=\"q\"/></nodes></scene>");
                 },
                 "node 0: node zz/q \"\": unknown node type"},
        BadInput{"truncated gzip", [](const std::string& g) { return gzip(g).substr(0, 30); }, "truncated gzip stream"},
        BadInput{"gzip with trailing data", [](const std::string& g) { return gzip(g) + "zz"; }, "bytes after the gzip stream"},
        BadInput{"gzip in gzip", [](const std::string& g) { return gzip(gzip(g)); }, "a gzip stream inside a gzip stream"},
        BadInput{"decompression bomb", [](const std::string&) { return gzip(std::string(20u << 20, '<')); },
                 "refused as a decompression bomb"},
        BadInput{"geometry record",
                 [](const std::string& g) {
                     std::string s = g.substr(0, 9);
                     // The tag 6 followed by an eight-byte length of zero: a geometry record with
                     // no body at all.
                     s.append("\x06\0\0\0\0\0\0\0\0\0\0\0", 12);
                     return s;
                 },
                 "truncated geometry"}));

TEST_F(Scenes, ImportsAreRecordedAndLoadedOnlyWhenAsked) {
    std::string dir = ::testing::TempDir() + "nerix_imports";
    std::string sub = dir + "/lib";
    // The library goes in a subdirectory, so loading it by its bare name works only through a
    // search path.
    ASSERT_EQ(system(("mkdir -p '" + sub + "'").c_str()), 0);
    nerix_scene_t* lib = nerixScene_create("lib");
    nerix_onode_t* n = nerixNode_create("nxlist", "item", "from library");
    nerixScene_addNode(lib, &n, true);
    // An import inside the library, recorded with load false, so loading the library never opens
    // it.
    nerixScene_addImport(lib, "/nonexistent/never/opened.vzxml", false, 0, "");  // a tag inside the file
    {
        std::string data = write(lib, NERIX_SCENE_VZBINZ);
        std::ofstream(sub + "/lib.vzbinz", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::string saved = nerix::workingDirectory();
    nerix::setWorkingDirectory(dir);
    nerix_scene_t* s = nerixScene_create("s");
    // With load false the import is only recorded, and the scene stays empty.
    EXPECT_TRUE(nerixScene_addImport(s, "lib.vzbinz", false, 1, "tag only"));
    int count = 0;
    nerixScene_getNodes(s, &count);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(nerixScene_addImport(s, "lib.vzbinz", true, 0, "x"));  // not in the working directory
    EXPECT_TRUE(log().contains("no scene file \"lib.vzbinz\"")) << log().all();
    // The search path is stored relative and resolved against the working directory when a load
    // looks for a file.
    nerixScene_addSearchPath(s, "lib");  // relative: against the working directory
    // Found through the search path and then found by the relative path itself: two loads, two
    // copies of the library's node.
    EXPECT_TRUE(nerixScene_addImport(s, "lib.vzbinz", true, 2, "lib")) << log().all();
    EXPECT_TRUE(nerixScene_addImport(s, "lib/lib.vzbinz", true, 2, "lib")) << log().all();
    nerix::setWorkingDirectory(saved);
    nerix_onode_t** nodes = nerixScene_getNodes(s, &count);
    // The library's own import adds no node, because it is only recorded; its path still turns up
    // among the imports written below.
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(nerixNode_name(nodes[0]), "from library");
    std::string xml = write(s, NERIX_SCENE_VZXML);
    EXPECT_NE(xml.find("<import path=\"lib.vzbinz\" flags=\"1\" name=\"tag only\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("/nonexistent/never/opened.vzxml"), std::string::npos);  // kept as a tag, never opened
    // An empty path and a null scene are refused.
    EXPECT_FALSE(nerixScene_addImport(s, "", true, 0, ""));
    EXPECT_FALSE(nerixScene_addImport(nullptr, "x", false, 0, ""));
}

TEST_F(Scenes, WriteRefusesAnUnknownFormat) {
    nerix_scene_t* s = smallScene();
    // size starts at 5 so the check below shows that a refused write sets it to 0 and does not
    // leave it alone.
    int size = 5;
    EXPECT_EQ(nerixScene_writeToChar(s, 4, &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(nerixScene_writeToChar(s, -1, &size), nullptr);
    // A null buffer with a nonzero size and a negative size are refused.
    EXPECT_FALSE(nerixScene_readFromChar(s, nullptr, 5));
    EXPECT_FALSE(nerixScene_readFromChar(s, "x", -1));
}

namespace {

// A scene whose mesh arrays are large enough to be handed over where they lie.
nerix_scene_t* meshScene() {
    nerix_scene_t* s = nerixScene_create("mesh");
    // v holds 40000 vertices as 120000 doubles, and the count passed on is that of the doubles.
    // Triangle k uses vertices k, k+1 and k+2, so the 39998 triangles reach vertex 39999 at most.
    std::vector<double> v(3 * 40000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 101) / 7.0;
    std::vector<int32_t> t(3 * 39998);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<int32_t>(i / 3 + i % 3);
    nerix_geom_t* g = nerixMesh_create("m", v.data(), nullptr, nullptr, static_cast<int32_t>(v.size()), t.data(),
                                       nullptr, static_cast<int32_t>(t.size()), 0);
    nerixScene_addGeom(s, &g, false);
    for (int i = 0; i < 300; ++i) {
        nerix_onode_t* n = nerixNode_create("nxtest", "all", ("n" + std::to_string(i)).c_str());
        // 300 nodes taken over by the scene, adding to the length of the streamed output.
        nerixScene_addNode(s, &n, false);
    }
    return s;
}

// data gathers every chunk and calls counts the callbacks. The callback returns false on call
// number stopAfter, which by default never comes. during runs inside each call, while the write is
// under way.
struct Collected {
    std::string data;
    size_t calls = 0;
    size_t stopAfter = SIZE_MAX;
    std::function<void()> during;
};

bool collect(void* user, const char* data, size_t size) {
    auto* c = static_cast<Collected*>(user);
    c->data.append(data, size);
    if (c->during) c->during();
    // With stopAfter 1 the first call returns false, which asks the writer to stop.
    return ++c->calls < c->stopAfter;
}

}  // namespace

TEST_P(SceneFormats, StreamedWritesHoldWhatWholeWritesHold) {
    nerix_scene_t* s = meshScene();
    Collected c;
    // Streaming and writing whole must give the same bytes.
    ASSERT_TRUE(nerixScene_writeToStream(s, GetParam(), &collect, &c)) << log().all();
    // In parts (the compressed forms of this scene are small enough for one).
    if (GetParam() == NERIX_SCENE_VZXML || GetParam() == NERIX_SCENE_VZBIN) EXPECT_GT(c.calls, 1u);
    EXPECT_EQ(c.data, write(s, GetParam()));
    // The callback can stop the writing.
    Collected stopped;
    stopped.stopAfter = 1;
    // A false return from the callback makes the whole write fail, and no further chunk is asked
    // for.
    EXPECT_FALSE(nerixScene_writeToStream(s, GetParam(), &collect, &stopped));
    EXPECT_EQ(stopped.calls, 1u);
    nerixScene_release(&s);
}

TEST_F(Scenes, AStreamedSceneCannotChangeUntilItsWriteEnds) {
    nerix_scene_t* s = meshScene();
    const std::string whole = write(s, NERIX_SCENE_VZBIN);
    Collected c;
    nerix_scene_t* held = s;
    // Inside the write, each call that would change or free the scene is refused. The release
    // leaves the caller's pointer as it was and does not null it.
    c.during = [&] {
        nerixScene_clear(s);
        nerixScene_clearGeometry(s);
        nerixScene_removeGeom(s, nerixScene_getGeometries(s, nullptr)[0]);
        EXPECT_FALSE(nerixScene_readFromChar(s, whole.data(), static_cast<int>(whole.size())));
        nerixScene_release(&held);
        EXPECT_EQ(held, s);
    };
    ASSERT_TRUE(nerixScene_writeToStream(s, NERIX_SCENE_VZBIN, &collect, &c));
    // The streamed bytes are still those of the scene before the attempted changes.
    EXPECT_EQ(c.data, whole);
    EXPECT_TRUE(log().contains("the scene is being written")) << log().all();
    // Afterwards it changes again.
    nerixScene_clearGeometry(s);
    int count = -1;
    nerixScene_getGeometries(s, &count);
    EXPECT_EQ(count, 0);
    nerixScene_release(&s);
}

namespace {

// A table value of one float64 column "d" of `rows` cells: large enough, it is handed over where
// it lies by a streamed write.
nerix_value_t* tableValue(uint32_t rows) {
    // One float64 column "d" whose cell r holds r * 0.5; 20000 rows make it large enough to be
    // handed over in place.
    nerix_tablevalue_t* t = nerixTableValue_create();
    nerixTableValue_addColumn(t, "d");
    nerixTableValue_resizeRows(t, rows);
    for (uint32_t r = 0; r < rows; ++r) nerixTableValue_set(t, 0, r, nerixValue_create_double(r * 0.5));
    return nerixValue_create_table(t);
}

// A linear search by name over the node's parameters; returns null if there is none.
nerix_parameter_t* parameterNamed(nerix_onode_t* n, const std::string& name) {
    int count = 0;
    nerix_parameter_t** params = nerixNode_getParameters(n, &count);
    for (int i = 0; i < count; ++i)
        if (name == nerixParameter_name(params[i])) return params[i];
    return nullptr;
}

}  // namespace

// What a streamed write hands over where it lies is the scene's nodes, geometries and instances:
// none of them, at any depth and through whatever handle, changes until the write ends, so the
// file is the scene as it was when the write began (and no array it hands over is freed).
TEST_F(Scenes, WhatAStreamedSceneHoldsCannotChangeUntilItsWriteEnds) {
    nerix_scene_t* s = nerixScene_create("held");
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "a");
    ASSERT_TRUE(nerixNode_setParameter(n, "data", tableValue(20000), 0)) << log().all();
    // Taken over (keepOriginal false), so the returned node is the scene's own node and not a
    // copy.
    nerix_onode_t* scene = nerixScene_addNode(s, &n, false);
    // A copy that shares the scene node's children, in a second scene.
    nerix_onode_t* clone = nerixNode_clone(scene);
    nerix_scene_t* other = nerixScene_create("other");
    // The clone shares the scene node's children, so kid can also be reached through a scene that
    // is not being written.
    nerix_onode_t* shared = nerixScene_addNode(other, &clone, false);
    nerix_geom_t* sphere = nerixSphere_create("ball", 1.0f, false);
    nerix_onode_t* material = nerixNode_create("nxchild", "other", "mat");
    nerixGeometry_setMaterial(sphere, material);
    nerixScene_addGeom(s, &sphere, false);
    // An instance whose material the scene's copy of it shares.
    nerix_instance_t* instance = nerixInstance_create();
    nerixInstance_setMaterial(instance, &material, false, false);
    // Added with keepOriginal true: the scene's copy of the instance shares its material with the
    // instance the caller keeps.
    nerixScene_addInstance(s, &instance, nullptr, true);
    const std::string whole = write(s, NERIX_SCENE_VZBIN);

    nerix_onode_t* kid = nerixNode_getChild(scene, "kid");
    nerix_onode_t* grand = nerixNode_getChild(kid, "grand");
    ASSERT_EQ(nerixNode_getChild(shared, "kid"), kid);
    // The parameter's table as it stands (a table parameter set anew gets another one).
    auto table = [&] { return nerixParameter_tableValues(parameterNamed(scene, "data")); };
    nerix_geom_t* geometry = nerixScene_getGeometries(s, nullptr)[0];
    nerix_instance_t* placed = nerixScene_getInstances(s, nullptr)[0];
    nerix_onode_t* placedMaterial = nerixInstance_material(instance);
    ASSERT_EQ(nerixInstance_material(placed), placedMaterial);
    // The matrix the instance-transform change sets: a uniform scale by 2.
    const double identity[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    // Every change, tried from inside the write; each returns whether it was made.
    const std::vector<std::pair<std::string, std::function<bool()>>> changes = {
        {"table parameter", [&] { return nerixNode_setParameter(scene, "data", tableValue(3), 0); }},
        {"number parameter", [&] { return nerixNode_setParameter(scene, "gain", nerixValue_create_double(9), 0); }},
        {"table cell", [&] {
             return nerixTableValue_set(table(), nerixTableValue_columnIndex(table(), "d"), 0, nerixValue_create_double(-1));
         }},
        {"table rows", [&] {
             nerixTableValue_resizeRows(table(), 2);
             return nerixTableValue_numRows(table()) == 2;
         }},
        {"table column", [&] {
             nerixTableValue_addColumn(table(), "new");
             return nerixTableValue_hasColumn(table(), "new");
         }},
        {"node name", [&] { return nerixNode_setName(scene, "renamed"); }},
        {"node comments", [&] {
             nerixNode_setComments(scene, "c");
             return std::string(nerixNode_comments(scene)) == "c";
         }},
        {"node id", [&] {
             nerixNode_setId(scene, 77);
             return nerixNode_getId(scene) == 77;
         }},
        {"raw datum", [&] { return nerixNode_setRawDataValue(scene, "text", nerixValue_create_c_str("x")); }},
        {"child replaced", [&] {
             nerix_onode_t* leaf = nerixNode_create("nxchild", "leaf", "kid");
             // The leaf is released whether or not it was placed: a placed child belongs to the
             // node, and a refused one is still the caller's.
             const bool placed = nerixNode_setChild(scene, leaf) != nullptr;
             nerixNode_release(&leaf);
             return placed;
         }},
        {"shared child", [&] { return nerixNode_setName(nerixNode_getChild(shared, "kid"), "k2"); }},
        {"grandchild", [&] { return nerixNode_setParameter(grand, "note", nerixValue_create_c_str("m"), 0); }},
        {"geometry name", [&] {
             nerixGeometry_setName(geometry, "g2");
             return std::string(nerixGeometry_name(geometry)) == "g2";
         }},
        {"sphere radius", [&] { return nerixSphere_setRadius(geometry, 3.0f); }},
        {"geometry material node", [&] {
             return nerixNode_setParameter(nerixGeometry_getMaterial(geometry), "note", nerixValue_create_c_str("m"), 0);
         }},
        {"instance transform", [&] { return nerixInstance_setTransform(placed, identity); }},
        {"instance geometry", [&] {
             nerixInstance_setGeometryName(placed, "other");
             return std::string(nerixInstance_geometryName(placed)) == "other";
         }},
        {"material shared with an instance the caller holds", [&] {
             return nerixNode_setParameter(placedMaterial, "note", nerixValue_create_c_str("m"), 0);
         }},
    };
    Collected c;
    std::vector<std::string> made;
    // Every change is tried in every callback, and a change counts as made if it succeeds in any
    // of them.
    c.during = [&] {
        for (const auto& [what, change] : changes)
            if (change()) made.push_back(what);
    };
    ASSERT_TRUE(nerixScene_writeToStream(s, NERIX_SCENE_VZBIN, &collect, &c));
    EXPECT_GT(c.calls, 1u);
    // Nothing changed during the write, and the log shows the refusals for a node and for a table.
    EXPECT_EQ(made, std::vector<std::string>{}) << log().all();
    EXPECT_EQ(c.data, whole);
    EXPECT_TRUE(log().contains("nerixNode_setParameter: the node is being written")) << log().all();
    EXPECT_TRUE(log().contains("nerixTableValue_set: the table is being written")) << log().all();
    // Afterwards every one of them can be made again.
    made.clear();
    // Run once more after the write, outside any callback, every change now succeeds and the
    // output differs.
    c.during();
    EXPECT_EQ(made.size(), changes.size()) << log().all();
    EXPECT_NE(write(s, NERIX_SCENE_VZBIN), whole);
    nerixInstance_release(&instance);
    nerixScene_release(&other);
    nerixScene_release(&s);
}
