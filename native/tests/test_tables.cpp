// Tables stored by column, and the two node readers' handling of table parameters.
#include <cstring>

#include "node_fixture.h"

using namespace nodetest;

namespace {

// Owns a table for one test and releases it at scope end; tests that hand the table to
// nerixValue_create_table first copy the handle out and set t to nullptr, so the value takes
// ownership and the destructor is given a null handle.
struct TableOwner {
    nerix_tablevalue_t* t = nerixTableValue_create();
    ~TableOwner() { nerixTableValue_release(&t); }
};

// The cell comes back as a value of its own, so it is held in a ValueOwner and released once its
// text is taken; an unset text cell reads back as "".
std::string cellText(nerix_tablevalue_t* t, uint32_t c, uint32_t r) {
    ValueOwner v(nerixTableValue_get(t, c, r));
    return takeText(nerixValue_toString(v.v));
}

// The size out-parameter gives the byte count, so binary output with embedded zero bytes is copied
// whole rather than cut at the first NUL; a null buffer gives an empty string. The library buffer
// is freed only after the copy.
std::string serialize(nerix_onode_t* n, bool binary) {
    int size = 0;
    char* buf = nerixNode_serialize(n, binary, &size);
    std::string out(buf ? buf : "", buf ? static_cast<size_t>(size) : 0);
    freeCharArray(buf);
    return out;
}

// The explicit length lets binary data with zero bytes through intact; on failure the parser
// returns nullptr and fills error, which the tests search for expected phrases.
nerix_onode_t* parse(const std::string& data, std::string& error) {
    return nerix::node::parseNodeHandle(data.data(), data.size(), error);
}

}  // namespace

class Tables : public NodeTest {};

TEST_F(Tables, AColumnTakesTheTypeOfItsFirstCell) {
    TableOwner t;
    nerixTableValue_addColumn(t.t, "a");
    nerixTableValue_addColumn(t.t, "s");
    nerixTableValue_resizeRows(t.t, 3);
    EXPECT_TRUE(nerixTableValue_set(t.t, 0, 1, nerixValue_create_double(2.5)));
    // The first set, on row 1 with a double, fixed column "a" as float64, so an int32 is refused
    // even on row 0, which was never set: the type follows the first set, not the first row.
    EXPECT_FALSE(nerixTableValue_set(t.t, 0, 0, nerixValue_create_int32(1)));
    EXPECT_TRUE(log().contains("column \"a\" holds float64 cells, not int32")) << log().all();
    const double two[] = {1, 2};
    // A vector of doubles has the column's element type but is still refused as a cell.
    EXPECT_FALSE(nerixTableValue_set(t.t, 0, 0, nerixValue_create_vec_double(two, 2)));
    // A cell never set in a typed column reads as zero of the column's type.
    ValueOwner unset(nerixTableValue_get(t.t, 0, 2));
    ASSERT_EQ(nerixValue_type(unset.v), NERIX_VALUE_DOUBLE);
    EXPECT_EQ(nerixValue_get_double(unset.v)[0], 0.0);
    EXPECT_EQ(cellText(t.t, 0, 1), "2.5");
    // Texts and paths are alike; bytes are not texts.
    EXPECT_TRUE(nerixTableValue_set(t.t, 1, 0, nerixValue_create_c_str("x")));
    EXPECT_FALSE(nerixTableValue_set(t.t, 1, 1, nerixValue_create_vec_char("y", 1)));
    EXPECT_EQ(cellText(t.t, 1, 2), "");
}

TEST_F(Tables, TextCellsSetInAnyOrderOrAgainReadBack) {
    TableOwner t;
    nerixTableValue_addColumn(t.t, "s");
    const uint32_t rows = 2000;
    nerixTableValue_resizeRows(t.t, rows);
    // Backwards, then every row set again many times over: the old bytes must not pile up.
    for (uint32_t r = rows; r-- > 0;) nerixTableValue_set(t.t, 0, r, nerixValue_create_c_str(("row " + std::to_string(r)).c_str()));
    const std::string big(1000, 'z');
    for (int round = 0; round < 20; ++round)
        for (uint32_t r = 0; r < rows; r += 7) nerixTableValue_set(t.t, 0, r, nerixValue_create_c_str((big + std::to_string(round)).c_str()));
    for (uint32_t r : {0u, 1u, 6u, 7u, 1999u}) {
        SCOPED_TRACE(r);
        // Worked cases: row 7 gives 7 % 7 == 0, so it holds the last round's big + "19"; row 6
        // keeps "row 6"; row 0 is also a multiple of 7 and holds big + "19".
        EXPECT_EQ(cellText(t.t, 0, r), r % 7 ? "row " + std::to_string(r) : big + "19");
    }
    // Shrinking and growing again keeps the first rows and gives empty cells after them.
    nerixTableValue_resizeRows(t.t, 2);
    nerixTableValue_resizeRows(t.t, 4);
    EXPECT_EQ(cellText(t.t, 0, 1), "row 1");
    EXPECT_EQ(cellText(t.t, 0, 3), "");
    const char bytes[] = {'\0', 'b', '\0'};
    nerixTableValue_addColumn(t.t, "y");
    // Column "y" is added after the table already has 4 rows, so row 3 exists in it; the bytes
    // start and end with NUL to check that the length, not a terminator, decides the size.
    ASSERT_TRUE(nerixTableValue_set(t.t, 1, 3, nerixValue_create_vec_char(bytes, 3)));
    ValueOwner y(nerixTableValue_get(t.t, 1, 3));
    ASSERT_EQ(nerixValue_size(y.v), 3);
    EXPECT_EQ(std::memcmp(nerixValue_get_binary(y.v), bytes, 3), 0);
}

TEST_F(Tables, ParameterTablesConvertEachColumnToItsType) {
    NodeOwner n(nerixNode_create("nxtest", "all", "p"));
    TableOwner t;
    for (const char* c : {"b", "f", "u"}) nerixTableValue_addColumn(t.t, c);
    nerixTableValue_resizeRows(t.t, 2);
    for (uint32_t r = 0; r < 2; ++r) {
        // Row 0 gets 0.0 and row 1 gets 3.0, which the parameter turns into false and true.
        nerixTableValue_set(t.t, 0, r, nerixValue_create_double(r * 3.0));  // to booleans
        nerixTableValue_set(t.t, 1, r, nerixValue_create_int32(7));         // to float32
        nerixTableValue_set(t.t, 2, r, nerixValue_create_int32(9));         // to uint64
    }
    nerix_tablevalue_t* given = t.t;
    t.t = nullptr;
    ASSERT_TRUE(nerixNode_setParameter(n.n, "data", nerixValue_create_table(given), 0)) << log().all();
    nerix_tablevalue_t* now = nerixParameter_tableValues(param(n.n, "data"));
    // The parameter's table keeps its own column order, not the given one: here "b" sits at index
    // 1, "u" at 3, "f" at 4 and the text column "t" at 0.
    EXPECT_EQ(cellText(now, 1, 0), "false");
    EXPECT_EQ(cellText(now, 1, 1), "true");
    EXPECT_EQ(cellText(now, 4, 1), "7");
    EXPECT_EQ(cellText(now, 3, 1), "9");
    EXPECT_EQ(cellText(now, 0, 1), "");  // a text column nobody gave: empty texts
    // A negative integer does not fit an unsigned column: refused, the table stays.
    TableOwner bad;
    nerixTableValue_addColumn(bad.t, "u");
    nerixTableValue_resizeRows(bad.t, 1);
    nerixTableValue_set(bad.t, 0, 0, nerixValue_create_int32(-1));
    given = bad.t;
    bad.t = nullptr;
    // -1 cannot be held by the uint64 column "u", so the whole table is refused; the check below
    // reads row 1 of "u", still 9 from the table set before.
    EXPECT_FALSE(nerixNode_setParameter(n.n, "data", nerixValue_create_table(given), 0));
    EXPECT_TRUE(log().contains("column \"u\", row 0: a int32 cell does not fit a uint64 column")) << log().all();
    EXPECT_EQ(cellText(nerixParameter_tableValues(param(n.n, "data")), 3, 1), "9");
}

TEST_F(Tables, ATableCopiedFromANodeIsIndependent) {
    NodeOwner a(nerixNode_create("nxtest", "all", "a"));
    // The copy is made before "a" changes, so "b" must keep the default first text cell, "r0".
    NodeOwner b(nerixNode_copy(a.n));
    TableOwner t;
    nerixTableValue_addColumn(t.t, "t");
    nerixTableValue_resizeRows(t.t, 1);
    nerixTableValue_set(t.t, 0, 0, nerixValue_create_c_str("changed"));
    nerix_tablevalue_t* given = t.t;
    t.t = nullptr;
    ASSERT_TRUE(nerixNode_setParameter(a.n, "data", nerixValue_create_table(given), 0));
    EXPECT_EQ(cellText(nerixParameter_tableValues(param(a.n, "data")), 0, 0), "changed");
    EXPECT_EQ(cellText(nerixParameter_tableValues(param(b.n, "data")), 0, 0), "r0");
}

class TableReaders : public NodeTest {};

// Both forms refuse a table that announces rows its columns do not carry, however the count
// is spread: no column at all, a column missing, a column short of cells.
TEST_F(TableReaders, RowsAnnouncedButNotGivenAreRefused) {
    // The rows count is left open at the end of head so each case can append its own number and
    // body.
    const std::string head = R"(<node category="nxtest" type="all" name="x"><param name="data" type="table" rows=")";
    // Seven of the eight column kinds with one cell each; the path column "p" is left out so that
    // cases can omit it or give it too few cells.
    const std::string allButP =
        R"(<column name="t" cells="text"><cell value="a"/></column><column name="b" cells="bool">1</column>)"
        R"(<column name="i" cells="int32">1</column><column name="u" cells="uint64">1</column>)"
        R"(<column name="f" cells="float32">1</column><column name="d" cells="float64">1</column>)"
        R"(<column name="y" cells="bytes"><cell>AA==</cell></column>)";
    struct Case {
        const char* what;
        std::string xml;
        const char* why;
    } cases[] = {
        {"no column", head + R"(1000000"/></node>)", "no cells for column \"t\""},
        {"one column left out", head + "1\">" + allButP + "</param></node>", "no cells for column \"p\""},
        {"a short column", head + "2\">" + allButP + R"(<column name="p" cells="path"><cell value="a"/></column></param></node>)",
         "expected 2 cells"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(parse(c.xml, error), nullptr);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    // The same table with every column is read; no rows need no columns.
    std::string error;
    NodeOwner ok(parse(head + "1\">" + allButP + R"(<column name="p" cells="path"><cell value="a"/></column></param></node>)", error));
    EXPECT_NE(ok.n, nullptr) << error;
    // A self-closing param with rows="0" carries no columns and is still accepted.
    NodeOwner empty(parse(head + R"(0"/></node>)", error));
    ASSERT_NE(empty.n, nullptr) << error;
    EXPECT_EQ(nerixTableValue_numRows(nerixParameter_tableValues(param(empty.n, "data"))), 0u);
}

TEST_F(TableReaders, BinaryTablesRefuseMissingColumnsAndSkipUnknownOnes) {
    NodeOwner n(nerixNode_create("nxtest", "all", "x"));
    const std::string bin = serialize(n.n, true);
    // The "data" record: name, type 11, u32 rows, u32 columns, then the columns.
    const std::string marker = std::string("\x04\0\0\0data\x0b", 9);
    const size_t at = bin.find(marker);
    ASSERT_NE(at, std::string::npos);
    const size_t counts = at + marker.size();
    uint32_t rows = 0;
    // The u32 straight after the marker is the row count; the default "data" table of a fresh node
    // has 2 rows.
    std::memcpy(&rows, bin.data() + counts, 4);
    ASSERT_EQ(rows, 2u);
    // Announce the same rows with no columns: refused.
    std::string none = bin.substr(0, counts + 4) + std::string(4, '\0');
    const size_t tableEnd = bin.find(std::string("\x05\0\0\0color", 9), counts);
    ASSERT_NE(tableEnd, std::string::npos);
    none += bin.substr(tableEnd);
    std::string error;
    EXPECT_EQ(parse(none, error), nullptr);
    EXPECT_NE(error.find("2 rows announced, but no cells for column \"t\""), std::string::npos) << error;
    // The same table under a name the type does not have is skipped with a warning.
    std::string renamed = bin;
    // "atad" has the same length as "data", so no offset or length field after it has to change.
    renamed.replace(at + 4, 4, "atad");
    NodeOwner back(parse(renamed, error));
    ASSERT_NE(back.n, nullptr) << error;
    EXPECT_TRUE(log().contains("unknown parameter \"atad\" ignored")) << log().all();
    // The node built from the renamed data must serialise exactly like the fresh node, since both
    // leave "data" at its default.
    EXPECT_EQ(serialize(back.n, true), bin);  // everything else read, "data" at its default
}

TEST_F(TableReaders, EveryCellKindRoundTripsInBothForms) {
    NodeOwner n(nerixNode_create("nxtest", "all", "x"));
    TableOwner t;
    for (const char* c : {"t", "b", "i", "u", "f", "d", "y", "p"}) nerixTableValue_addColumn(t.t, c);
    const uint32_t rows = 300;
    nerixTableValue_resizeRows(t.t, rows);
    for (uint32_t r = 0; r < rows; ++r) {
        // The text has r % 5 characters, all one letter, for example r = 27 gives "bb"; every
        // fifth row gives an empty text and empty bytes.
        const std::string s(r % 5, static_cast<char>('a' + r % 26));
        // Every third row (r % 3 == 0) holds a text with a control byte, which both forms have to
        // carry back unchanged.
        nerixTableValue_set(t.t, 0, r, nerixValue_create_c_str(r % 3 ? s.c_str() : "ctl\x01"));
        nerixTableValue_set(t.t, 1, r, nerixValue_create_bool(r % 2));
        nerixTableValue_set(t.t, 2, r, nerixValue_create_int32(-static_cast<int32_t>(r)));
        // UINT64_MAX - r keeps the values at the top of the unsigned range, beyond what a signed
        // 64-bit field could hold.
        nerixTableValue_set(t.t, 3, r, nerixValue_create_uint64(UINT64_MAX - r));
        nerixTableValue_set(t.t, 4, r, nerixValue_create_float(r / 3.f));
        nerixTableValue_set(t.t, 5, r, nerixValue_create_double(r / 3.0));
        nerixTableValue_set(t.t, 6, r, nerixValue_create_vec_char(s.data(), static_cast<int>(s.size())));
        nerixTableValue_set(t.t, 7, r, nerixValue_create_c_str(s.c_str()));
    }
    nerix_tablevalue_t* given = t.t;
    t.t = nullptr;
    ASSERT_TRUE(nerixNode_setParameter(n.n, "data", nerixValue_create_table(given), 0)) << log().all();
    // The parameter's text before the round trip is the reference both serialised forms must
    // reproduce.
    const std::string expected = paramText(param(n.n, "data"));
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary);
        std::string error;
        NodeOwner back(parse(serialize(n.n, binary), error));
        ASSERT_NE(back.n, nullptr) << error;
        EXPECT_EQ(paramText(param(back.n, "data")), expected);
    }
}
