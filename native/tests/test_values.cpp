/*
 * Tests of the value, table, colour and parameter handles of the node C API, driven through the
 * NodeTest fixture and its helpers (log, param, paramText and the owner types from
 * node_fixture.h). The first tests pin down how each value kind is read and how null, released and
 * never-issued handles are refused without being read. Later tests use nodes of the "nxtest"/"all"
 * type to check parameter type codes, choices and their sub-parameters, and recursive lookup that
 * follows only the selected choice. A parameterised suite runs a SetCase list of values through
 * one test body to check which ones setParameter accepts or refuses, and what text the parameter
 * shows afterwards. The last tests check that setParameter takes over its value whatever the
 * outcome and that tables are normalised to the parameter's columns.
 */
#include <cmath>
#include <memory>

#include "node_fixture.h"

using namespace nodetest;

class Values : public NodeTest {};

// Each getter must give non-null only for its own kind; get_color is null for all eight, since no
// case is a colour, and get_bool is true only for the one bool made true.
TEST_F(Values, EachKindReadsOnlyThroughItsOwnReader) {
    const float fl[] = {1.5f, 2.5f};
    const double db[] = {0.25};
    const int32_t in[] = {-1, 2, 3};
    const char by[] = {'a', '\0', 'b'};
    struct Case {
        nerix_value_t* v;
        int type;
        int32_t size;
    } cases[] = {
        {nerixValue_create(), NERIX_VALUE_NONE, 0},
        {nerixValue_create_c_str("abc"), NERIX_VALUE_TEXT, 3},
        {nerixValue_create_bool(true), NERIX_VALUE_BOOL, 1},
        {nerixValue_create_vec_int32_t(in, 3), NERIX_VALUE_INT32, 3},
        {nerixValue_create_uint64(7), NERIX_VALUE_UINT64, 1},
        {nerixValue_create_vec_float(fl, 2), NERIX_VALUE_FLOAT, 2},
        {nerixValue_create_vec_double(db, 1), NERIX_VALUE_DOUBLE, 1},
        {nerixValue_create_vec_char(by, 3), NERIX_VALUE_BINARY, 3},
    };
    for (auto& c : cases) {
        // The owner is made before the ASSERT, so the value is released even when the ASSERT ends
        // the test early.
        ValueOwner owner(c.v);
        SCOPED_TRACE(c.type);
        ASSERT_NE(c.v, nullptr);
        EXPECT_EQ(nerixValue_type(c.v), c.type);
        EXPECT_EQ(nerixValue_size(c.v), c.size);
        EXPECT_EQ(nerixValue_get_float(c.v) != nullptr, c.type == NERIX_VALUE_FLOAT);
        EXPECT_EQ(nerixValue_get_double(c.v) != nullptr, c.type == NERIX_VALUE_DOUBLE);
        EXPECT_EQ(nerixValue_get_int32(c.v) != nullptr, c.type == NERIX_VALUE_INT32);
        EXPECT_EQ(nerixValue_get_uint64(c.v) != nullptr, c.type == NERIX_VALUE_UINT64);
        EXPECT_EQ(nerixValue_get_binary(c.v) != nullptr, c.type == NERIX_VALUE_BINARY);
        EXPECT_EQ(nerixValue_get_color(c.v), nullptr);
        EXPECT_EQ(nerixValue_get_bool(c.v), c.type == NERIX_VALUE_BOOL);
        EXPECT_NE(takeText(nerixValue_toString(c.v)), "<null>");
    }
}

TEST_F(Values, ReadersAreSafeOnNullAndReleasedValues) {
    nerix_value_t* v = nerixValue_create_double(1);
    nerix_value_t* stale = v;
    // A real release nulls the caller's pointer, while stale keeps the old address to show that a
    // released handle is read like a null one.
    nerixValue_release(&v);
    EXPECT_EQ(v, nullptr);
    for (nerix_value_t* h : {static_cast<nerix_value_t*>(nullptr), stale}) {
        EXPECT_EQ(nerixValue_type(h), 0);
        EXPECT_EQ(nerixValue_size(h), 0);
        EXPECT_EQ(nerixValue_get_double(h), nullptr);
        EXPECT_FALSE(nerixValue_get_bool(h));
        EXPECT_EQ(takeText(nerixValue_toString(h)), "");
        nerix_value_t* f = h;
        // Releasing through a copy of a null or already released handle must be refused without
        // harm.
        nerixValue_release(&f);
    }
    // A null pointer-to-handle is also accepted.
    nerixValue_release(nullptr);
}

// Handles that were never given out are refused like null ones, and never read through.
TEST_F(Values, ForeignPointersAreRefusedWithoutBeingRead) {
    ValueOwner live(nerixValue_create_double(2));
    double onStack[8] = {};
    auto heap = std::make_unique<char[]>(256);
    NodeOwner node(nerixNode_create("nxtest", "all", "n"));
    // Candidates are a stack array, a heap block, an address 8 bytes inside a live value, a small
    // integer cast to a pointer, and a real node handle used as the wrong kind.
    void* foreign[] = {onStack, heap.get(), reinterpret_cast<char*>(live.v) + 8, reinterpret_cast<void*>(uintptr_t(0x10)),
                       node.n};
    for (void* p : foreign) {
        SCOPED_TRACE(p);
        auto* v = static_cast<nerix_value_t*>(p);
        EXPECT_EQ(nerixValue_type(v), NERIX_VALUE_NONE);
        EXPECT_EQ(nerixValue_get_double(v), nullptr);
        nerix_value_t* field = v;
        nerixValue_release(&field);
        // Compare the real release above, which set the pointer to nullptr; an unchanged pointer
        // here shows that nothing was released.
        EXPECT_EQ(field, v);  // nothing released
        auto* param = static_cast<nerix_parameter_t*>(p);
        EXPECT_EQ(nerixParameter_name(param), nullptr);
        EXPECT_EQ(nerixParameter_type(param), NERIX_PARAM_MISSING);
        EXPECT_EQ(nerixTableValue_numRows(static_cast<nerix_tablevalue_t*>(p)), 0u);
        EXPECT_FALSE(nerixTableValue_set(static_cast<nerix_tablevalue_t*>(p), 0, 0, nerixValue_create_int32(1)));
    }
    // Starting from -1 shows that the call writes 0 into count even when it refuses the handle.
    int count = -1;
    EXPECT_EQ(nerixNode_getParameters(reinterpret_cast<nerix_onode_t*>(onStack), &count), nullptr);
    EXPECT_EQ(count, 0);
    // The live value has to survive all of the calls made with an address inside it.
    EXPECT_EQ(nerixValue_get_double(live.v)[0], 2.0);
}

TEST_F(Values, CreatorsCopyTheirInputAndRefuseBadCounts) {
    float data[] = {1, 2, 3};
    ValueOwner v(nerixValue_create_vec_float(data, 3));
    // Changing the caller's array after creation must not show up in the value, which proves the
    // data was copied.
    data[0] = 99;
    EXPECT_EQ(nerixValue_get_float(v.v)[0], 1.f);
    // A null array with a positive count, or a negative count, gives no value; a null array with
    // count 0 gives an empty binary value.
    EXPECT_EQ(nerixValue_create_vec_float(nullptr, 3), nullptr);
    EXPECT_EQ(nerixValue_create_vec_float(data, -1), nullptr);
    ValueOwner empty(nerixValue_create_vec_char(nullptr, 0));
    EXPECT_EQ(nerixValue_type(empty.v), NERIX_VALUE_BINARY);
    EXPECT_EQ(nerixValue_size(empty.v), 0);
    ValueOwner text(nerixValue_create_c_str(nullptr));
    EXPECT_EQ(takeText(nerixValue_toString(text.v)), "");
}

TEST_F(Values, ToStringRendersNumbersLocaleIndependently) {
    const double d[] = {0.1, -2.5e-300, 1e21};
    ValueOwner v(nerixValue_create_vec_double(d, 3));
    // Each double takes its shortest form that reads back to the same value, with spaces between
    // them; a decimal comma or other digits would fail.
    EXPECT_EQ(takeText(nerixValue_toString(v.v)), "0.1 -2.5e-300 1e+21");
    ValueOwner f(nerixValue_create_float(0.1f));
    // The float prints at float precision as "0.1", not with the extra digits it would gain if
    // widened to double.
    EXPECT_EQ(takeText(nerixValue_toString(f.v)), "0.1");
}

TEST_F(Values, TablesKeepEqualRowsAndTakeCellsOver) {
    nerix_tablevalue_t* t = nerixTableValue_create();
    nerixTableValue_addColumn(t, "a");
    nerixTableValue_resizeRows(t, 2);
    nerixTableValue_addColumn(t, "b");  // a column added later gets the same rows
    nerixTableValue_addColumn(t, "a");  // refused: exists
    EXPECT_EQ(nerixTableValue_numColumns(t), 2u);
    // Two columns and two rows: the duplicate "a" added nothing.
    EXPECT_EQ(nerixTableValue_numRows(t), 2u);
    EXPECT_TRUE(nerixTableValue_hasColumn(t, "b"));
    EXPECT_FALSE(nerixTableValue_hasColumn(t, "c"));
    EXPECT_EQ(nerixTableValue_columnIndex(t, "b"), 1u);
    // A missing column gives UINT32_MAX as its index, not 0, which would name a real column.
    EXPECT_EQ(nerixTableValue_columnIndex(t, "c"), UINT32_MAX);
    EXPECT_TRUE(nerixTableValue_set(t, 1, 1, nerixValue_create_int32(5)));
    // Column index 2 and row index 2 are each one past the end of a 2 by 2 table.
    EXPECT_FALSE(nerixTableValue_set(t, 2, 0, nerixValue_create_int32(5)));
    EXPECT_FALSE(nerixTableValue_set(t, 0, 2, nerixValue_create_int32(5)));
    nerix_tablevalue_t* inner = nerixTableValue_create();
    EXPECT_FALSE(nerixTableValue_set(t, 0, 0, nerixValue_create_table(inner)));  // a cell is code 1 to 8
    ValueOwner cell(nerixTableValue_get(t, 1, 1));
    EXPECT_EQ(nerixValue_get_int32(cell.v)[0], 5);
    ValueOwner unset(nerixTableValue_get(t, 0, 0));
    // Column "a" was never typed, so its unset cell reads as NERIX_VALUE_NONE, unlike the zero of
    // a typed column.
    EXPECT_EQ(nerixValue_type(unset.v), NERIX_VALUE_NONE);
    EXPECT_EQ(nerixTableValue_get(t, 0, 5), nullptr);
    // Asking for UINT32_MAX rows is refused before anything is allocated; the row count stays 2
    // and the log says why.
    nerixTableValue_resizeRows(t, UINT32_MAX);  // refused, nothing allocated
    EXPECT_EQ(nerixTableValue_numRows(t), 2u);
    EXPECT_TRUE(log().contains("more than a table holds")) << log().all();
    nerixTableValue_release(&t);
    EXPECT_EQ(t, nullptr);
    // After release the handle is null and reading it gives 0 rows.
    EXPECT_EQ(nerixTableValue_numRows(t), 0u);
}

TEST_F(Values, TriColoursKnowASmallSetOfSpaces) {
    nerix_tricolor_t* c = nerixTriColor_create_name("sRGB", 0.1f, 0.2f, 0.3f);
    ASSERT_NE(c, nullptr);
    // The space name is matched without regard to case and always reported in lower case: "sRGB"
    // becomes "srgb".
    EXPECT_STREQ(nerixTriColor_spaceToString(nerixTriColor_space(c)), "srgb");
    EXPECT_EQ(nerixTriColor_coords(c)[1], 0.2f);
    for (const char* bad : {"", "cmyk"}) {
        EXPECT_EQ(nerixTriColor_create_name(bad, 0, 0, 0), nullptr);
    }
    EXPECT_EQ(nerixTriColor_create_name(nullptr, 0, 0, 0), nullptr);
    EXPECT_TRUE(log().contains("unknown colour space \"cmyk\"")) << log().all();
    EXPECT_EQ(nerixTriColor_spaceToString(-1), nullptr);
    EXPECT_EQ(nerixTriColor_coords(nullptr), nullptr);
    EXPECT_EQ(nerixValue_create_tricolor(nullptr), nullptr);
    // The value takes over the colour, so get_color returns the same pointer c, not a copy.
    ValueOwner v(nerixValue_create_tricolor(c));  // takes it over
    nerix_tricolor_t* inside = nerixValue_get_color(v.v);
    EXPECT_EQ(inside, c);
    nerix_tricolor_t* field = inside;
    // A release through the inner handle is refused, so the coordinates stay readable below.
    nerixTriColor_release(&field);  // refused: the value owns it
    EXPECT_EQ(nerixTriColor_coords(inside)[2], 0.3f);
}

class Parameters : public NodeTest {};

TEST_F(Parameters, ValueCodesOfEachParameterKind) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "p");
    struct Case {
        const char* name;
        int paramType;
        int valueType;
    } cases[] = {
        {"info", 1, NERIX_VALUE_TEXT},   {"gain", 2, NERIX_VALUE_DOUBLE}, {"count", 3, NERIX_VALUE_INT32},
        {"label", 4, NERIX_VALUE_TEXT},  {"file", 5, NERIX_VALUE_PATH},   {"ref", 6, NERIX_VALUE_TEXT},
        {"flag", 7, NERIX_VALUE_BOOL},   {"pos", 8, NERIX_VALUE_FLOAT},   {"dir", 9, NERIX_VALUE_FLOAT},
        {"mode", 10, NERIX_VALUE_TEXT},  {"data", 11, NERIX_VALUE_TABLE}, {"color", 12, NERIX_VALUE_TRICOLOR},
        {"m2", 13, NERIX_VALUE_FLOAT},   {"m3", 14, NERIX_VALUE_FLOAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nerix_parameter_t* p = param(n, c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(nerixParameter_type(p), c.paramType);
        ValueOwner v(nerixParameter_value(p));
        EXPECT_EQ(nerixValue_type(v.v), c.valueType);
    }
    ValueOwner m3(nerixParameter_value(param(n, "m3")));
    // m3 holds nine floats, the 3 by 3 layout of its values.
    EXPECT_EQ(nerixValue_size(m3.v), 9);
    ValueOwner color(nerixParameter_value(param(n, "color")));
    EXPECT_EQ(nerixTriColor_coords(nerixValue_get_color(color.v))[0], 0.1f);
    EXPECT_EQ(nerixParameter_type(nullptr), 0);
    EXPECT_EQ(nerixParameter_value(nullptr), nullptr);
    EXPECT_EQ(nerixParameter_name(nullptr), nullptr);
}

TEST_F(Parameters, ChoicesListTheirSubParameters) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "p");
    nerix_parameter_t* mode = param(n, "mode");
    // mode has three choices, so index 3 is out of range and a negative index counts as no choice.
    ASSERT_EQ(nerixParameter_choicesSize(mode), 3);
    EXPECT_STREQ(nerixParameter_choiceName(mode, 1), "advanced");
    EXPECT_EQ(nerixParameter_choiceName(mode, 3), nullptr);
    // Choice 0 lists two sub-parameters, so (0, 1) is "inner" and (0, 2) is past the end.
    EXPECT_EQ(nerixParameter_choiceParametersSize(mode, 0), 2);
    EXPECT_EQ(nerixParameter_choiceParametersSize(mode, 2), 0);
    EXPECT_EQ(nerixParameter_choiceParametersSize(mode, -1), 0);
    nerix_parameter_t* inner = nerixParameter_choiceParameter(mode, 0, 1);
    EXPECT_STREQ(nerixParameter_name(inner), "inner");
    EXPECT_EQ(nerixParameter_choiceParameter(mode, 0, 2), nullptr);
    EXPECT_EQ(nerixParameter_choicesSize(param(n, "gain")), 0);
    nerix_parameter_t* data = param(n, "data");
    // The "data" table lists one parameter per column, eight in all; index 6 is "y" and 8 is out
    // of range.
    ASSERT_EQ(nerixParameter_tableColumnParamsSize(data), 8);
    EXPECT_STREQ(nerixParameter_name(nerixParameter_tableColumnParam(data, 6)), "y");
    EXPECT_EQ(nerixParameter_tableColumnParam(data, 8), nullptr);
}

TEST_F(Parameters, FindRecursiveSearchesOnlyTheSelectedChoiceAtAnyDepth) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "p");
    nerix_parameter_t* mode = param(n, "mode");
    // With the default choice selected, "value" is a float, and "deep" is found further down under
    // another selected choice.
    nerix_parameter_t* value = nerixParameter_findRecursive(mode, "value");
    EXPECT_EQ(nerixParameter_type(value), NERIX_PARAM_FLOAT);
    EXPECT_EQ(nerixParameter_type(nerixParameter_findRecursive(mode, "deep")), NERIX_PARAM_INT);
    EXPECT_EQ(nerixParameter_findRecursive(mode, "deepb"), nullptr);  // choice "b" is not selected
    EXPECT_EQ(nerixParameter_findRecursive(mode, "extra"), nullptr);
    EXPECT_EQ(nerixParameter_findRecursive(nullptr, "value"), nullptr);
    EXPECT_EQ(nerixParameter_findRecursive(mode, nullptr), nullptr);
    // The mode handle taken before the change is reused afterwards, and the lookup now follows the
    // "advanced" choice.
    ASSERT_TRUE(nerixNode_setParameter(n, "mode", nerixValue_create_c_str("advanced"), 0));
    nerix_parameter_t* now = nerixParameter_findRecursive(mode, "value");
    EXPECT_EQ(nerixParameter_type(now), NERIX_PARAM_STRING);  // the same name, another type
    EXPECT_EQ(paramText(now), "text value");
    EXPECT_EQ(nerixParameter_findRecursive(mode, "deep"), nullptr);
}

TEST_F(Parameters, SetParameterResolvesBareNamesThroughSelectedChoices) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "p");
    // The bare name "value" reaches the parameter under the selected mode choice.
    EXPECT_TRUE(nerixNode_setParameter(n, "value", nerixValue_create_double(0.75), 0));
    EXPECT_EQ(paramText(nerixParameter_findRecursive(param(n, "mode"), "value")), "0.75");
    // Selecting "b" for "inner" makes "deepb" reachable and "deep" unreachable.
    EXPECT_TRUE(nerixNode_setParameter(n, "inner", nerixValue_create_c_str("b"), 0));
    EXPECT_TRUE(nerixNode_setParameter(n, "deepb", nerixValue_create_c_str("reached"), 0));
    EXPECT_FALSE(nerixNode_setParameter(n, "deep", nerixValue_create_int32(1), 0));  // no longer selected
    EXPECT_TRUE(log().contains("has no parameter \"deep\" in its current mode")) << log().all();
    EXPECT_FALSE(nerixNode_setParameter(n, "extra", nerixValue_create_bool(true), 0));
    // Values set under a choice that is not selected are kept for when it is again.
    ASSERT_TRUE(nerixNode_setParameter(n, "inner", nerixValue_create_c_str("a"), 0));
    ASSERT_TRUE(nerixNode_setParameter(n, "inner", nerixValue_create_c_str("b"), 0));
    EXPECT_EQ(paramText(nerixParameter_findRecursive(param(n, "mode"), "deepb")), "reached");
}

struct SetCase {
    const char* param;
    // make builds a new value on each run, since setParameter takes over what it is given.
    nerix_value_t* (*make)();
    bool accepted;
    const char* after;  // text of the parameter after the call
};

// Lets gtest name each case in its output by parameter and expected result instead of raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.param << (c.accepted ? " accepts" : " refuses"); }

class SetParameterTypes : public NodeTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetParameterTypes, ChecksTheValueAgainstTheParameterType) {
    const SetCase& c = GetParam();
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "p");
    EXPECT_EQ(nerixNode_setParameter(n, c.param, c.make(), 0), c.accepted) << log().all();
    EXPECT_EQ(paramText(param(n, c.param)), c.after);
    // A refusal has to name the parameter in the log.
    if (!c.accepted) EXPECT_TRUE(log().contains(std::string("parameter \"") + c.param + "\"")) << log().all();
}

// Three floats, the size "pos" takes; vec2 is one short and refused.
nerix_value_t* vec3() {
    const float v[] = {4, 5, 6};
    return nerixValue_create_vec_float(v, 3);
}
nerix_value_t* vec2() {
    const float v[] = {4, 5};
    return nerixValue_create_vec_float(v, 2);
}
// Four doubles in a 2 by 2 layout fit m2; vec9 fits only m3.
nerix_value_t* vec4() {
    const double v[] = {2, 0, 0, 2};
    return nerixValue_create_vec_double(v, 4);
}
nerix_value_t* vec9() {
    const float v[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    return nerixValue_create_vec_float(v, 9);
}
// Two ints are refused by "gain", which takes a single number.
nerix_value_t* two32() {
    const int32_t v[] = {1, 2};
    return nerixValue_create_vec_int32_t(v, 2);
}

// On refusal the after text is the default: gain 1.5, count 4, label "x", flag true, pos "1 2 3",
// m2 "1 0 0 1", mode "simple" and colour "srgb 0.1 0.2 0.3". count accepts 8.0 but refuses 2.5 and
// 1 << 40, which have no exact int32. Choice names match case by case, so "Simple" is refused.
// Texts are not parsed into numbers or booleans.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetParameterTypes,
    ::testing::Values(
        SetCase{"gain", [] { return nerixValue_create_double(2.25); }, true, "2.25"},
        SetCase{"gain", [] { return nerixValue_create_int32(3); }, true, "3"},
        SetCase{"gain", [] { return nerixValue_create_float(0.5f); }, true, "0.5"},
        SetCase{"gain", [] { return nerixValue_create_c_str("2"); }, false, "1.5"},
        SetCase{"gain", two32, false, "1.5"},
        SetCase{"count", [] { return nerixValue_create_int32(-7); }, true, "-7"},
        SetCase{"count", [] { return nerixValue_create_double(8.0); }, true, "8"},
        SetCase{"count", [] { return nerixValue_create_double(2.5); }, false, "4"},
        SetCase{"count", [] { return nerixValue_create_uint64(1ull << 40); }, false, "4"},
        SetCase{"count", [] { return nerixValue_create_c_str("5"); }, false, "4"},
        SetCase{"info", [] { return nerixValue_create_c_str("no"); }, false, "read only"},
        SetCase{"label", [] { return nerixValue_create_c_str("new"); }, true, "new"},
        SetCase{"label", [] { return nerixValue_create_int32(1); }, false, "x"},
        SetCase{"file", [] { return nerixValue_create_c_str("b.exr"); }, true, "b.exr"},
        SetCase{"flag", [] { return nerixValue_create_bool(false); }, true, "false"},
        SetCase{"flag", [] { return nerixValue_create_c_str("false"); }, false, "true"},
        SetCase{"pos", vec3, true, "4 5 6"},
        SetCase{"pos", vec2, false, "1 2 3"},
        SetCase{"m2", vec4, true, "2 0 0 2"},
        SetCase{"m2", vec9, false, "1 0 0 1"},
        SetCase{"m3", vec9, true, "1 2 3 4 5 6 7 8 9"},
        SetCase{"mode", [] { return nerixValue_create_c_str("empty"); }, true, "empty"},
        SetCase{"mode", [] { return nerixValue_create_c_str("Simple"); }, false, "simple"},
        SetCase{"color", [] { return nerixValue_create_tricolor(nerixTriColor_create_name("xyz", 1, 2, 3)); }, true, "xyz 1 2 3"},
        SetCase{"color", [] { return nerixValue_create_double(1); }, false, "srgb 0.1 0.2 0.3"},
        SetCase{"nosuch", [] { return nerixValue_create_double(1); }, false, ""},
        SetCase{"gain", [] { return static_cast<nerix_value_t*>(nullptr); }, false, "1.5"}));

TEST_F(Parameters, SetParameterTakesTheValueOverWhateverTheOutcome) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "p");
    nerix_value_t* good = nerixValue_create_double(1);
    nerix_value_t* bad = nerixValue_create_c_str("x");
    nerix_value_t* orphan = nerixValue_create_double(1);
    EXPECT_TRUE(nerixNode_setParameter(n, "gain", good, 0));
    EXPECT_FALSE(nerixNode_setParameter(n, "gain", bad, 0));
    EXPECT_FALSE(nerixNode_setParameter(nullptr, "gain", orphan, 0));
    // All three handles read as type 0, like the released handles in
    // ReadersAreSafeOnNullAndReleasedValues, so success, refusal and a null node all release the
    // value.
    for (nerix_value_t* v : {good, bad, orphan}) EXPECT_EQ(nerixValue_type(v), 0) << "still alive";
}

TEST_F(Parameters, TablesTakeOnlyTheirColumnsAndNormaliseCells) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "p");
    nerix_parameter_t* data = param(n, "data");
    nerix_tablevalue_t* current = nerixParameter_tableValues(data);
    ASSERT_EQ(nerixTableValue_numRows(current), 2u);
    // The default y cell in column 6 is a binary value of 2 bytes.
    ValueOwner y(nerixTableValue_get(current, 6, 0));
    EXPECT_EQ(nerixValue_type(y.v), NERIX_VALUE_BINARY);
    EXPECT_EQ(nerixValue_size(y.v), 2);
    // The parameter owns this table, so the release is refused and the table still has 2 rows.
    nerixTableValue_release(&current);  // refused: the parameter owns it
    EXPECT_EQ(nerixTableValue_numRows(nerixParameter_tableValues(data)), 2u);

    // A table with a subset of the columns: the others get zero cells; an int column takes
    // the int64-made cells, a double column takes int cells.
    nerix_tablevalue_t* t = nerixTableValue_create();
    nerixTableValue_addColumn(t, "i");
    nerixTableValue_addColumn(t, "d");
    nerixTableValue_resizeRows(t, 3);
    for (uint32_t r = 0; r < 3; ++r) {
        nerixTableValue_set(t, 0, r, nerixValue_create_int32(static_cast<int32_t>(r)));
        nerixTableValue_set(t, 1, r, nerixValue_create_int32(static_cast<int32_t>(r * 10)));
    }
    ASSERT_TRUE(nerixNode_setParameter(n, "data", nerixValue_create_table(t), 0)) << log().all();
    nerix_tablevalue_t* now = nerixParameter_tableValues(data);
    EXPECT_EQ(nerixTableValue_numRows(now), 3u);
    // Only "i" and "d" were given, yet all eight columns exist, each with the 3 new rows.
    EXPECT_EQ(nerixTableValue_numColumns(now), 8u);
    ValueOwner d2(nerixTableValue_get(now, 5, 2));
    ASSERT_EQ(nerixValue_type(d2.v), NERIX_VALUE_DOUBLE);
    // Column 5 is "d": row 2 was given int32 2 * 10 and now reads as the double 20.0.
    EXPECT_EQ(nerixValue_get_double(d2.v)[0], 20.0);
    ValueOwner t0(nerixTableValue_get(now, 0, 0));
    EXPECT_EQ(nerixValue_type(t0.v), NERIX_VALUE_TEXT);

    nerix_tablevalue_t* wrong = nerixTableValue_create();
    nerixTableValue_addColumn(wrong, "zz");
    // An unknown column name makes the whole table refused.
    EXPECT_FALSE(nerixNode_setParameter(n, "data", nerixValue_create_table(wrong), 0));
    EXPECT_TRUE(log().contains("\"zz\" is not a column of this table")) << log().all();
    nerix_tablevalue_t* mismatch = nerixTableValue_create();
    nerixTableValue_addColumn(mismatch, "i");
    nerixTableValue_resizeRows(mismatch, 1);
    nerixTableValue_set(mismatch, 0, 0, nerixValue_create_c_str("text"));
    EXPECT_FALSE(nerixNode_setParameter(n, "data", nerixValue_create_table(mismatch), 0));
    // The text cell cannot go into int column "i", so the table set earlier, with 3 rows, stays.
    EXPECT_EQ(nerixTableValue_numRows(nerixParameter_tableValues(data)), 3u);  // unchanged

    // An empty table round-trips.
    nerix_tablevalue_t* empty = nerixTableValue_create();
    // A table with no columns and no rows is accepted and leaves the parameter with 0 rows.
    EXPECT_TRUE(nerixNode_setParameter(n, "data", nerixValue_create_table(empty), 0));
    EXPECT_EQ(nerixTableValue_numRows(nerixParameter_tableValues(data)), 0u);
}
