/*
 * Checks that a node tree can be written in two forms and read back unchanged: a text form that
 * starts with an XML declaration and a binary form that starts with "VZND". richTree builds one
 * node holding a value of every kind, odd strings and children, and each test writes it, parses it
 * with parseNodeHandle and compares the bytes. Other tests build inputs by hand that are
 * malformed, oversized or deeply nested, and expect them to be refused with an error message or a
 * log line. Parsed handles go into NodeOwner, and serialized buffers are freed with freeCharArray
 * inside serialize.
 */
#include <clocale>

#include "node_fixture.h"

using namespace nodetest;

namespace {

// Sizes the string by the reported length rather than by a terminator, so the zero bytes inside
// the binary form are kept; a null buffer gives an empty string once the expectations have failed.
std::string serialize(nerix_onode_t* n, bool binary) {
    // Starts at -1 so that a call which never writes the size fails EXPECT_GE.
    int size = -1;
    char* buf = nerixNode_serialize(n, binary, &size);
    EXPECT_NE(buf, nullptr);
    EXPECT_GE(size, 0);
    std::string out(buf ? buf : "", buf ? static_cast<size_t>(size) : 0);
    freeCharArray(buf);
    return out;
}

// A tree with a value of every kind, none of them the default, and awkward texts.
nerix_onode_t* richTree() {
    // The name holds XML-special characters, quotes and a tab, so both writers must escape or
    // length-prefix it.
    nerix_onode_t* n = nerixNode_copy(nerixNode_create("nxtest", "all", "rich <&> \"name\"\ttab"));
    nerixNode_setId(n, -12345);
    // CRLF, a control byte and invalid UTF-8 must survive byte for byte; the round-trip test
    // compares them with EXPECT_STREQ.
    nerixNode_setComments(n, "line one\r\nline two \x01 \xff\xfe (not UTF-8)");
    // Each failed set reports the parameter's name, so the output shows which one was rejected.
    auto set = [&](const char* name, nerix_value_t* v) { EXPECT_TRUE(nerixNode_setParameter(n, name, v, 0)) << name; };
    set("gain", nerixValue_create_double(0.1 + 0.2));
    set("count", nerixValue_create_int32(INT32_MIN));
    set("label", nerixValue_create_c_str("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"));
    set("file", nerixValue_create_c_str("/tmp/a b.png"));
    set("ref", nerixValue_create_c_str("other node"));
    set("flag", nerixValue_create_bool(false));
    // A small value, negative zero and a value close to the float maximum; their exact bits must
    // come back from both forms.
    const float pos[] = {1e-30f, -0.f, 3.4e38f};
    set("pos", nerixValue_create_vec_float(pos, 3));
    const float m2[] = {0.1f, 0.2f, 0.3f, 0.4f};
    set("m2", nerixValue_create_vec_float(m2, 4));
    // Sub-parameters of a choice that will not be selected are written too.
    set("value", nerixValue_create_double(-7.5));
    set("inner", nerixValue_create_c_str("b"));
    set("deepb", nerixValue_create_c_str("deep b"));
    set("mode", nerixValue_create_c_str("advanced"));
    set("extra", nerixValue_create_bool(true));
    set("color", nerixValue_create_tricolor(nerixTriColor_create_name("adobergb", 0.5f, 0.25f, 1.f / 3)));
    nerix_tablevalue_t* t = nerixTableValue_create();
    // Column indices 0 to 7 follow this order, and the loop below fills each column with the value
    // kind it stands for.
    for (const char* c : {"t", "b", "i", "u", "f", "d", "y", "p"}) nerixTableValue_addColumn(t, c);
    nerixTableValue_resizeRows(t, 3);
    // Row r takes the first r of these bytes, so row 0 holds an empty vector and row 2 holds a
    // zero byte and a newline.
    const char bytes[] = {'\0', '\n', '\xff'};
    for (uint32_t r = 0; r < 3; ++r) {
        // Row 1 holds an empty string; rows 0 and 2 hold a string with CRLF.
        nerixTableValue_set(t, 0, r, nerixValue_create_c_str(r == 1 ? "" : "cell\r\n"));
        nerixTableValue_set(t, 1, r, nerixValue_create_bool(r != 1));
        nerixTableValue_set(t, 2, r, nerixValue_create_int32(-static_cast<int32_t>(r)));
        // These values lie above INT64_MAX, so a reader that goes through a signed 64-bit value
        // would change them.
        nerixTableValue_set(t, 3, r, nerixValue_create_uint64(UINT64_MAX - r));
        nerixTableValue_set(t, 4, r, nerixValue_create_float(r / 7.f));
        nerixTableValue_set(t, 5, r, nerixValue_create_double(r / 7.0));
        nerixTableValue_set(t, 6, r, nerixValue_create_vec_char(bytes, static_cast<int>(r)));
        nerixTableValue_set(t, 7, r, nerixValue_create_c_str("p"));
    }
    set("data", nerixValue_create_table(t));
    // Children: replace one, fill the empty slot, grow the list; raw data of every kind.
    nerix_onode_t* kid = nerixNode_create("nxchild", "other", "kid");
    nerixNode_setParameter(kid, "note", nerixValue_create_c_str("replaced"), 0);
    nerixNode_setChild(n, kid);
    // setChild returns the child as it is held in the tree (the renaming test relies on this), so
    // the "grand" slot is reached through the returned pointer.
    nerix_onode_t* slot = nerixNode_setChild(n, nerixNode_create("nxchild", "leaf", "slot"));
    nerixNode_setParameter(nerixNode_getChild(slot, "grand"), "note", nerixValue_create_c_str("grandchild"), 0);
    for (const char* name : {"first", "second"}) {
        nerix_onode_t* item = nerixNode_setChild(n, nerixNode_create("nxlist", "item", name));
        // The weight is the character code of the name's first letter: 'f' gives 102.0 and 's'
        // gives 115.0.
        nerixNode_setParameter(item, "weight", nerixValue_create_double(name[0]), 0);
    }
    nerixNode_setRawDataValue(n, "text", nerixValue_create_c_str("raw\ntext"));
    const int32_t ints[] = {INT32_MAX, 0};
    nerixNode_setRawDataValue(n, "ints", nerixValue_create_vec_int32_t(ints, 2));
    const double db[] = {1e308, -1e-308, 0.1};
    nerixNode_setRawDataValue(n, "db", nerixValue_create_vec_double(db, 3));
    const char raw[] = {'\0', 'x', '\0'};
    nerixNode_setRawDataValue(n, "bytes", nerixValue_create_vec_char(raw, 3));
    // A raw-data entry with the same name as the parameter "flag"; the two are stored apart.
    nerixNode_setRawDataValue(n, "flag", nerixValue_create_bool(false));
    return n;
}

}  // namespace

class Serialize : public NodeTest {};

TEST_F(Serialize, BothFormsRoundTripEveryValueKind) {
    NodeOwner n(richTree());
    std::string text = serialize(n.n, false);
    std::string bin = serialize(n.n, true);
    // The text form must hold no zero byte.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // rfind(prefix, 0) == 0 means the string starts with that prefix.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_EQ(bin.rfind("VZND", 0), 0u);
    // Whichever form is parsed, writing it again must give both original forms exactly, so neither
    // form drops anything the other keeps.
    for (const std::string* form : {&text, &bin}) {
        std::string error;
        NodeOwner back(nerix::node::parseNodeHandle(form->data(), form->size(), error));
        ASSERT_NE(back.n, nullptr) << error;
        EXPECT_EQ(serialize(back.n, false), text);
        EXPECT_EQ(serialize(back.n, true), bin);
    }
    std::string error;
    NodeOwner back(nerix::node::parseNodeHandle(bin.data(), bin.size(), error));
    EXPECT_STREQ(nerixNode_comments(back.n), nerixNode_comments(n.n));
    // 0.1 + 0.2 in double is 0.30000000000000004, so the value must be written with every digit it
    // needs to read back to the same bits.
    EXPECT_EQ(paramText(param(back.n, "gain")), "0.30000000000000004");
    EXPECT_EQ(paramText(param(back.n, "mode")), "advanced");
    // Switching the choice to "simple" makes "deepb" reachable; its value was written while the
    // choice was "advanced" and must still be there.
    ASSERT_TRUE(nerixNode_setParameter(back.n, "mode", nerixValue_create_c_str("simple"), 0));
    EXPECT_EQ(paramText(nerixParameter_findRecursive(param(back.n, "mode"), "deepb")), "deep b");
    int count = 0;
    nerixNode_getChildList(back.n, &count);
    // The two list items "first" and "second".
    EXPECT_EQ(count, 2);
    // All three raw bytes survive, zeros included.
    EXPECT_EQ(nerixValue_size(nerixNode_getRawDataValue(back.n, "bytes")), 3);
}

TEST_F(Serialize, TextIsTheSameInAnyNumericLocale) {
    NodeOwner n(richTree());
    std::string before = serialize(n.n, false);
    // A null argument only queries the locale; the result is copied because a later setlocale may
    // overwrite the returned buffer.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    // Both locales use a decimal comma, which is what a locale-dependent number writer would show.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma on this machine";
    std::string after = serialize(n.n, false);
    std::string error;
    NodeOwner back(nerix::node::parseNodeHandle(after.data(), after.size(), error));
    // The locale is restored before the assertion below, because a failing ASSERT returns and
    // would leave the comma locale in place for later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(before, after);
    ASSERT_NE(back.n, nullptr) << error;
}

TEST_F(Serialize, TruncatedBinaryIsRefusedAtEveryLength) {
    NodeOwner n(richTree());
    std::string bin = serialize(n.n, true);
    // len stops below the full size, so every proper prefix is tried, including the empty one.
    for (size_t len = 0; len < bin.size(); ++len) {
        std::string error;
        nerix_onode_t* back = nerix::node::parseNodeHandle(bin.data(), len, error);
        EXPECT_EQ(back, nullptr) << "accepted a prefix of " << len << " bytes";
        EXPECT_FALSE(error.empty());
        nerixNode_release(&back);
    }
}

// Only the absence of a crash is checked; a flipped input may parse or fail, and the result is
// released either way.
TEST_F(Serialize, CorruptedInputNeverCrashes) {
    NodeOwner n(richTree());
    for (bool binary : {true, false}) {
        std::string good = serialize(n.n, binary);
        for (size_t i = 0; i < good.size(); ++i) {
            // Flips the lowest bit, the highest bit, and every bit of each byte in turn.
            for (unsigned char flip : {0x01, 0x80, 0xff}) {
                std::string bad = good;
                bad[i] = static_cast<char>(bad[i] ^ flip);
                std::string error;
                nerix_onode_t* back = nerix::node::parseNodeHandle(bad.data(), bad.size(), error);
                nerixNode_release(&back);
            }
        }
    }
}

TEST_F(Serialize, HugeCountsAreRefusedBeforeAllocating) {
    std::string bin = "VZND";
    // Appends the value's four bytes in host byte order.
    auto u32 = [&](uint32_t v) { bin.append(reinterpret_cast<const char*>(&v), 4); };
    auto str = [&](const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        bin += s;
    };
    u32(1);
    str("nxtest");
    str("all");
    str("n");
    u32(0);           // id
    str("");          // comments
    // A count far larger than the bytes left; the expected error shows the reader compares counts
    // with the remaining input.
    u32(0xFFFFFFFF);  // parameters
    std::string error;
    EXPECT_EQ(nerix::node::parseNodeHandle(bin.data(), bin.size(), error), nullptr);
    EXPECT_NE(error.find("exceeds the input"), std::string::npos) << error;
    std::string longName = "VZND";
    longName.append("\x01\0\0\0\xff\xff\xff\x7f", 8);  // a name claiming 2 GiB
    // error is reused from the first call, and its content is not checked here.
    EXPECT_EQ(nerix::node::parseNodeHandle(longName.data(), longName.size(), error), nullptr);
}

TEST_F(Serialize, XmlOfUnknownTypeOrWrongParameterTypeIsRefused) {
    const char* unknown = R"(<node category="nxtest" type="nope" name="x"/>)";
    std::string error;
    EXPECT_EQ(nerix::node::parseNodeHandle(unknown, strlen(unknown), error), nullptr);
    EXPECT_NE(error.find("unknown node type"), std::string::npos) << error;
    // "gain" is a double in this node type, so a file that calls it int is refused.
    const char* wrongType = R"(<node category="nxtest" type="all" name="x"><param name="gain" type="int" value="1"/></node>)";
    EXPECT_EQ(nerix::node::parseNodeHandle(wrongType, strlen(wrongType), error), nullptr);
    EXPECT_NE(error.find("the file gives type \"int\""), std::string::npos) << error;
    // A decimal comma is not accepted as a number, whatever the locale.
    const char* badNumber = R"(<node category="nxtest" type="all" name="x"><param name="gain" type="float" value="1,5"/></node>)";
    EXPECT_EQ(nerix::node::parseNodeHandle(badNumber, strlen(badNumber), error), nullptr);
    const char* badRows = R"(<node category="nxtest" type="all" name="x"><param name="data" type="table" rows="4000000000"/></node>)";
    EXPECT_EQ(nerix::node::parseNodeHandle(badRows, strlen(badRows), error), nullptr);
    // An unknown parameter is skipped with a warning, the rest is read.
    const char* extra = R"(<node category="nxtest" type="all" name="x"><param name="future" type="float" value="1"/></node>)";
    // error may still hold text from the calls above, so only the returned node is checked.
    NodeOwner ok(nerix::node::parseNodeHandle(extra, strlen(extra), error));
    EXPECT_NE(ok.n, nullptr) << error;
    EXPECT_TRUE(log().contains("unknown parameter \"future\" ignored")) << log().all();
}

namespace {

// Replaces only the first match; if there is none, the expectation fails and s comes back
// unchanged.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// A four-byte host-order length followed by the bytes; on a little-endian host "kid" becomes 03 00
// 00 00 'k' 'i' 'd'.
std::string lengthPrefixed(const std::string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + s;
}

}  // namespace

TEST_F(Serialize, ARenamedChildKeepsItsSlotInBothForms) {
    NodeOwner n(nerixNode_create("nxtest", "all", "n"));
    NodeOwner other(nerixNode_create("nxchild", "other", "kid"));
    nerixNode_setParameter(other.n, "note", nerixValue_create_c_str("kept"), 0);
    nerix_onode_t* kid = nerixNode_setChild(n.n, other.n);
    ASSERT_TRUE(nerixNode_setName(kid, "renamed"));
    // After the rename, the child is found both by its slot name "kid" and by its new name.
    EXPECT_EQ(nerixNode_getChild(n.n, "kid"), kid);
    EXPECT_EQ(nerixNode_getChild(n.n, "renamed"), kid);
    const std::string text = serialize(n.n, false), bin = serialize(n.n, true);
    // Files of earlier versions named the slot after the child it held; the slot is then found by
    // its position.
    const std::string oldText = replaced(text, "<child name=\"kid\">", "<child name=\"renamed\">");
    // In the binary form a slot's name is followed by its child's category, so this pair locates
    // the slot written for "kid".
    const std::string oldBin = replaced(bin, lengthPrefixed("kid") + lengthPrefixed("nxchild"),
                                        lengthPrefixed("renamed") + lengthPrefixed("nxchild"));
    for (const std::string* form : {&text, &bin, &oldText, &oldBin}) {
        std::string error;
        NodeOwner back(nerix::node::parseNodeHandle(form->data(), form->size(), error));
        ASSERT_NE(back.n, nullptr) << error;
        nerix_onode_t* k = nerixNode_getChild(back.n, "kid");
        ASSERT_NE(k, nullptr);
        EXPECT_STREQ(nerixNode_name(k), "renamed");
        EXPECT_EQ(paramText(param(k, "note")), "kept");
        // Every form, the altered ones included, is written back as the current text, with the
        // slot named "kid".
        EXPECT_EQ(serialize(back.n, false), text);
    }
    // No input form may lead to content being skipped with an "ignored" warning.
    EXPECT_FALSE(log().contains("ignored")) << log().all();
}

// Node forms with `levels` levels of nxchild/leaf nodes nested in the slot "grand" below the root.
std::string nestedBinary(int levels) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // Category, type, name "grand", a zero id, empty comments and no parameters, in the same order
    // as the hand-built header in HugeCountsAreRefusedBeforeAllocating.
    auto head = [&](const char* type) {
        return lengthPrefixed("nxchild") + lengthPrefixed(type) + lengthPrefixed("grand") + u32(0) + lengthPrefixed("") +
               u32(0);
    };
    // A leaf header with one "grand" slot for an nxchild; the node nested in that slot follows
    // directly.
    const std::string open = head("leaf") + u32(1) + lengthPrefixed("grand") + lengthPrefixed("nxchild") + '\x01';
    const std::string close = std::string(1, '\0') + u32(0);  // no child list, no raw data
    std::string out = "VZND" + u32(1);
    // Reserving once keeps the 100000-level case from reallocating again and again.
    out.reserve(out.size() + (open.size() + close.size()) * static_cast<size_t>(levels) + 64);
    for (int i = 0; i < levels; ++i) out += open;
    // The innermost node is of type "other" and needs its own close, so levels opens are matched
    // by levels + 1 closes.
    out += head("other") + u32(0) + close;
    for (int i = 0; i < levels; ++i) out += close;
    return out;
}

std::string nestedText(int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += R"(<node category="nxchild" type="leaf" name="grand"><child name="grand">)";
    out += R"(<node category="nxchild" type="other" name="grand"/>)";
    for (int i = 0; i < levels; ++i) out += "</child></node>";
    return out;
}

TEST_F(Serialize, NestingIsReadUpToTheLimitAndRefusedBeyondItWithoutRecursion) {
    for (bool binary : {false, true}) {
        // 128 levels below the root are accepted; 129 and 100000 must both be refused with the
        // depth message, so the deepest input gives an error instead of a crash.
        for (int levels : {128, 129, 100000}) {
            const std::string form = binary ? nestedBinary(levels) : nestedText(levels);
            std::string error;
            NodeOwner back(nerix::node::parseNodeHandle(form.data(), form.size(), error));
            if (levels == 128) {
                ASSERT_NE(back.n, nullptr) << error;
                nerix_onode_t* bottom = back.n;
                // Walks down 128 "grand" slots and stops early if one is missing.
                for (int i = 0; i < levels && bottom; ++i) bottom = nerixNode_getChild(bottom, "grand");
                ASSERT_NE(bottom, nullptr);
                EXPECT_STREQ(nerixNode_typeName(bottom), "other");
            } else {
                EXPECT_EQ(back.n, nullptr) << levels;
                EXPECT_NE(error.find("nested deeper than 128 levels"), std::string::npos) << error;
            }
        }
    }
}

TEST_F(Serialize, TreesDeeperThanFilesHoldAreNeitherBuiltNorWritten) {
    // 128 levels of leaves, each with its default child: 129 levels below the top.
    NodeOwner top(nerixNode_create("nxchild", "leaf", "grand"));
    nerix_onode_t* bottom = top.n;
    // Together with top this makes 128 leaves; each setChild returns the held child, which becomes
    // the next parent.
    for (int i = 0; i < 127; ++i) {
        NodeOwner leaf(nerixNode_create("nxchild", "leaf", "grand"));
        bottom = nerixNode_setChild(bottom, leaf.n);
        ASSERT_NE(bottom, nullptr) << i << log().all();
    }
    NodeOwner leaf(nerixNode_create("nxchild", "leaf", "grand"));
    // One more level would exceed the limit, so setChild refuses it and logs why.
    EXPECT_EQ(nerixNode_setChild(bottom, leaf.n), nullptr);
    EXPECT_TRUE(log().contains("at most 128")) << log().all();
    int size = -1;
    char* out = nullptr;
    for (bool binary : {false, true}) {
        // At the limit, both writers still produce output.
        out = nerixNode_serialize(top.n, binary, &size);
        EXPECT_NE(out, nullptr);
        freeCharArray(out);
    }
    // Built past the rule, the tree is refused by every writer, and nothing is written.
    ASSERT_NE(nerix::node::setChildWithoutDepthRuleForTest(bottom, leaf.n), nullptr);
    // Clears the log so the check at the end sees only messages from the refused writes.
    log().clear();
    for (bool binary : {false, true}) {
        out = nerixNode_serialize(top.n, binary, &size);
        EXPECT_EQ(out, nullptr);
        // A refused write also reports a size of zero.
        EXPECT_EQ(size, 0);
    }
    nerix_scene_t* scene = nerixScene_create("deep");
    nerix_onode_t* held = top.n;
    nerixScene_addNode(scene, &held, true);
    // All four scene formats must refuse the too-deep tree.
    for (int format : {NERIX_SCENE_VZXML, NERIX_SCENE_VZBIN, NERIX_SCENE_VZXMLZ, NERIX_SCENE_VZBINZ})
        EXPECT_EQ(nerixScene_writeToChar(scene, format, &size), nullptr) << format;
    EXPECT_TRUE(log().contains("nests deeper than 128 levels, which no reader accepts")) << log().all();
    nerixScene_release(&scene);
}
