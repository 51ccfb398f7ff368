/*
 * Tests how node types come from catalogues. They cover the types the library carries for
 * "avspectrum", the refusal of unknown categories and types with a logged message, defaults and
 * children taken from the catalogue, and stopping at a type that contains itself. They also check
 * that malformed texts are refused with a message naming the problem, that a bad category does not
 * stop a good one, and that an environment file replaces the categories it names. Each test runs
 * on NodeTest, which loads testCatalogue once per process and clears the log capture first. Tests
 * that reset the catalogue load the test catalogue again before they end, so later tests still
 * find it.
 */
#include <cstdlib>
#include <fstream>

#include "node_fixture.h"

using namespace nodetest;

// An empty subclass that gives the suite its name and NodeTest's setup.
class Catalogue : public NodeTest {};

// "avspectrum" is not in testCatalogue, so these types must come with the library itself.
TEST_F(Catalogue, EmbeddedAvspectrumTypesExist) {
    for (const char* type : {"linked", "table"}) {
        nerix_onode_t* n = nerixNode_create("avspectrum", type, "a");
        ASSERT_NE(n, nullptr) << type;
        EXPECT_STREQ(nerixNode_className(n), "avspectrum");
        EXPECT_STREQ(nerixNode_typeName(n), type);
    }
    // The table type's "data" parameter must be a table with 3 columns and at least one row by
    // default.
    nerix_onode_t* t = nerixNode_create("avspectrum", "table", "t");
    nerix_parameter_t* data = param(t, "data");
    ASSERT_EQ(nerixParameter_type(data), NERIX_PARAM_TABLE);
    nerix_tablevalue_t* table = nerixParameter_tableValues(data);
    EXPECT_EQ(nerixTableValue_numColumns(table), 3u);
    EXPECT_GT(nerixTableValue_numRows(table), 0u);
}

// Only the first refusal's log line is checked; a null category or type must just give null.
TEST_F(Catalogue, UnknownCategoryOrTypeIsRefusedWithAMessage) {
    EXPECT_EQ(nerixNode_create("nosuchcategory", "x", "n"), nullptr);
    EXPECT_TRUE(log().contains("unknown node type \"nosuchcategory/x\"")) << log().all();
    EXPECT_EQ(nerixNode_create("nxtest", "nosuchtype", "n"), nullptr);
    EXPECT_EQ(nerixNode_create(nullptr, "all", "n"), nullptr);
    EXPECT_EQ(nerixNode_create("nxtest", nullptr, "n"), nullptr);
}

// paramText writes vectors and colours as space-separated text: the default [1, 2, 3] becomes "1 2
// 3", and the colour becomes its space followed by its coordinates.
TEST_F(Catalogue, DefaultsComeFromTheCatalogue) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "d");
    EXPECT_EQ(paramText(param(n, "gain")), "1.5");
    EXPECT_EQ(paramText(param(n, "count")), "4");
    EXPECT_EQ(paramText(param(n, "mode")), "simple");
    EXPECT_EQ(paramText(param(n, "pos")), "1 2 3");
    EXPECT_EQ(paramText(param(n, "color")), "srgb 0.1 0.2 0.3");
    // Children from the catalogue, with their own defaults; an untyped slot starts empty.
    int count = 0;
    // One entry per catalogue child, in order. "kid" is built as a "leaf" with its own child
    // "grand", while "slot" names no type, so its entry is null and the count is still 2.
    nerix_onode_t** kids = nerixNode_children(n, &count);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(nerixNode_name(kids[0]), "kid");
    EXPECT_STREQ(nerixNode_typeName(kids[0]), "leaf");
    EXPECT_EQ(kids[1], nullptr);
    EXPECT_NE(nerixNode_getChild(kids[0], "grand"), nullptr);
}

// "selfish" lists a child "me" of its own type. The node must still be made, with that child left
// null and a message logged, rather than building children without end.
TEST_F(Catalogue, ATypeContainingItselfStopsInsteadOfRecursing) {
    nerix_onode_t* n = nerixNode_create("nxchild", "selfish", "s");
    ASSERT_NE(n, nullptr);
    int count = 0;
    nerix_onode_t** kids = nerixNode_children(n, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(kids[0], nullptr);
    EXPECT_TRUE(log().contains("would contain its own type")) << log().all();
}

// One malformed text paired with the fragment its refusal must log.
struct BadCatalogue {
    const char* text;
    const char* message;  // part of the log line naming the problem
};

// Lets gtest name a failing case by its expected message instead of dumping the struct's bytes.
void PrintTo(const BadCatalogue& c, std::ostream* os) { *os << c.message; }

class MalformedCatalogue : public NodeTest, public ::testing::WithParamInterface<BadCatalogue> {};

// Each text defines category "nxbad" with type "t". Creating it afterwards must fail, which shows
// a refused category is skipped as a whole. The log must name the source as "catalogue bad.json".
TEST_P(MalformedCatalogue, IsRefusedWithAClearMessageAndSkipped) {
    const BadCatalogue& c = GetParam();
    EXPECT_FALSE(nerix::node::loadCatalogueText("bad.json", c.text));
    std::string all = log().all();
    EXPECT_NE(all.find("catalogue bad.json"), std::string::npos) << all;
    EXPECT_NE(all.find(c.message), std::string::npos) << all;
    EXPECT_EQ(nerixNode_create("nxbad", "t", "n"), nullptr);
}

// The cases, in order: truncated JSON; no "types"; parameter type 15, past the 1 to 14 the test
// catalogue uses; a vector default with 2 numbers; a choice default that is not a choice; a table
// default naming a column "b" that was not declared; an unknown colour space; a type name
// repeated; a raw integer entry given 1.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedCatalogue,
    ::testing::Values(
        BadCatalogue{"{\"category\": \"nxbad\", \"types\": [", "not valid JSON"},
        BadCatalogue{"{\"category\": \"nxbad\"}", "missing \"types\""},
        BadCatalogue{"{\"category\": \"nxbad\", \"types\": [{\"type\": \"t\", \"parameters\": [{\"name\": \"x\", \"type\": 15}]}]}",
                     "$.types[0].parameters[0].type: integer out of range"},
        BadCatalogue{"{\"category\": \"nxbad\", \"types\": [{\"type\": \"t\", \"parameters\": [{\"name\": \"x\", \"type\": 8, "
                     "\"default\": [1, 2]}]}]}",
                     "expected an array of 3 numbers"},
        BadCatalogue{"{\"category\": \"nxbad\", \"types\": [{\"type\": \"t\", \"parameters\": [{\"name\": \"x\", \"type\": 10, "
                     "\"default\": \"zz\", \"choices\": [{\"name\": \"a\"}]}]}]}",
                     "\"zz\" is not one of the choices"},
        BadCatalogue{"{\"category\": \"nxbad\", \"types\": [{\"type\": \"t\", \"parameters\": [{\"name\": \"x\", \"type\": 11, "
                     "\"columns\": [{\"name\": \"a\", \"value\": 6}], \"default\": {\"a\": [1], \"b\": [2]}}]}]}",
                     "no column of that name"},
        BadCatalogue{"{\"category\": \"nxbad\", \"types\": [{\"type\": \"t\", \"parameters\": [{\"name\": \"x\", \"type\": 12, "
                     "\"default\": {\"space\": \"cmyk\", \"coord\": [0, 0, 0]}}]}]}",
                     "unknown colour space \"cmyk\""},
        BadCatalogue{"{\"category\": \"nxbad\", \"types\": [{\"type\": \"t\"}, {\"type\": \"t\"}]}", "type \"t\" appears twice"},
        BadCatalogue{"{\"category\": \"nxbad\", \"types\": [{\"type\": \"t\", \"raw\": [{\"name\": \"r\", \"type\": 3, "
                     "\"default\": [1.5]}]}]}",
                     "expected an integer"}));

// "types": 5 is not an array, so "nxbad2" is refused. The call reports false overall, yet "nxgood"
// in the same text is still loaded.
TEST_F(Catalogue, AGoodCategoryNextToABadOneStillLoads) {
    const char* text = R"([{"category": "nxbad2", "types": 5},
                           {"category": "nxgood", "types": [{"type": "t", "parameters": [{"name": "x", "type": 2}]}]}])";
    EXPECT_FALSE(nerix::node::loadCatalogueText("mixed.json", text));
    EXPECT_TRUE(log().contains("category \"nxbad2\" refused and skipped")) << log().all();
    EXPECT_NE(nerixNode_create("nxgood", "t", "n"), nullptr);
}

TEST_F(Catalogue, EnvironmentFileReplacesTheCategoriesItNames) {
    // The file goes into gtest's temporary directory. The inner block closes the stream, so the
    // text is flushed before the catalogue reads it.
    std::string path = ::testing::TempDir() + "nerix_catalogue_override.json";
    {
        std::ofstream out(path);
        out << R"({"category": "avspectrum", "types": [{"type": "only", "parameters": []}]})";
    }
    // The variable is read only when resetCatalogue loads again. Since the file names
    // "avspectrum", that category then has only "only", and "table" is gone.
    setenv("NERIX_CATALOGUE_FILE", path.c_str(), 1);
    nerix::node::resetCatalogue();
    EXPECT_NE(nerixNode_create("avspectrum", "only", "o"), nullptr);
    EXPECT_EQ(nerixNode_create("avspectrum", "table", "t"), nullptr);
    // Unsetting and resetting restores the library's own "avspectrum". NodeTest's once-per-process
    // load will not run again, so the test catalogue is loaded here for the tests that follow.
    unsetenv("NERIX_CATALOGUE_FILE");
    nerix::node::resetCatalogue();
    ASSERT_TRUE(nerix::node::loadCatalogueText("node_fixture.h", testCatalogue()));
    EXPECT_NE(nerixNode_create("avspectrum", "table", "t"), nullptr);
    EXPECT_EQ(nerixNode_create("avspectrum", "only", "o"), nullptr);
}
