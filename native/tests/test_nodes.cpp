/*
 * Tests the node handle API on the fixture's node types: naming, ids, comments, parent links,
 * named child slots versus list children, clone versus copy, ownership on release, and typed raw
 * data entries. Each check compares handles: a child keeps its handle while it lives, and every
 * accessor treats null, released or foreign handles as null and returns null, 0 or false.
 */
#include "node_fixture.h"

using namespace nodetest;

class Nodes : public NodeTest {};

TEST_F(Nodes, NamesIdsCommentsAndCategory) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "first");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(nerixNode_name(n), "first");
    EXPECT_TRUE(nerixNode_setName(n, "renamed"));
    EXPECT_STREQ(nerixNode_name(n), "renamed");
    EXPECT_FALSE(nerixNode_setName(n, nullptr));
    // A fresh node's id is 0, and a negative id such as -42 is stored as given.
    EXPECT_EQ(nerixNode_getId(n), 0);
    nerixNode_setId(n, -42);
    EXPECT_EQ(nerixNode_getId(n), -42);
    EXPECT_STREQ(nerixNode_comments(n), "");
    nerixNode_setComments(n, "a comment");
    EXPECT_STREQ(nerixNode_comments(n), "a comment");
    // An nxtest/all node is a list type whose list class is "nxlist"; a plain nxlist item is not a
    // list and reports an empty class.
    EXPECT_TRUE(nerixNode_isListType(n));
    EXPECT_STREQ(nerixNode_listClass(n), "nxlist");
    EXPECT_EQ(nerixNode_parentNode(n), nullptr);
    // "kid" is a named child slot of this type; its parent link points back at n.
    nerix_onode_t* kid = nerixNode_getChild(n, "kid");
    ASSERT_NE(kid, nullptr);
    EXPECT_EQ(nerixNode_parentNode(kid), n);
    nerix_onode_t* plain = nerixNode_create("nxlist", "item", "p");
    EXPECT_FALSE(nerixNode_isListType(plain));
    EXPECT_STREQ(nerixNode_listClass(plain), "");
}

TEST_F(Nodes, NullAndStaleHandlesAreTreatedAsNull) {
    nerix_onode_t* gone = nerixNode_copy(nerixNode_create("nxlist", "item", "x"));
    nerix_onode_t* stale = gone;
    // Release nulls the caller's variable, so the dangling pointer is kept in `stale` first.
    nerixNode_release(&gone);
    EXPECT_EQ(gone, nullptr);
    int garbage[16] = {};
    auto* foreign = reinterpret_cast<nerix_onode_t*>(garbage);
    for (nerix_onode_t* h : {static_cast<nerix_onode_t*>(nullptr), stale, foreign}) {
        // Starting count at 7 shows that each call resets the out-parameter to 0 rather than
        // leaving it untouched.
        int count = 7;
        EXPECT_EQ(nerixNode_name(h), nullptr);
        EXPECT_FALSE(nerixNode_setName(h, "x"));
        EXPECT_EQ(nerixNode_children(h, &count), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(nerixNode_getParameters(h, &count), nullptr);
        EXPECT_EQ(nerixNode_clone(h), nullptr);
        EXPECT_EQ(nerixNode_copy(h), nullptr);
        EXPECT_EQ(nerixNode_getId(h), 0);
        EXPECT_EQ(nerixNode_serialize(h, true, &count), nullptr);
        EXPECT_EQ(nerixNode_getRawDataSize(h), 0);
        EXPECT_EQ(nerixNode_getRawDataValue(h, "text"), nullptr);
        EXPECT_FALSE(nerixNode_setParameter(h, "gain", nerixValue_create_double(1), 0));
        nerix_onode_t* field = h;
        nerixNode_release(&field);  // nothing happens
    }
    // A null count pointer is accepted as well.
    EXPECT_EQ(nerixNode_children(nullptr, nullptr), nullptr);
}

TEST_F(Nodes, CloneSharesChildrenCopyDuplicatesThem) {
    nerix_onode_t* src = nerixNode_create("nxtest", "all", "src");
    nerix_onode_t* kid = nerixNode_getChild(src, "kid");
    NodeOwner clone(nerixNode_clone(src));
    NodeOwner copy(nerixNode_copy(src));
    ASSERT_NE(clone.n, nullptr);
    ASSERT_NE(copy.n, nullptr);
    EXPECT_NE(clone.n, src);
    // The clone is a new handle, yet its named child is the source's own child handle, so children
    // are shared.
    EXPECT_EQ(nerixNode_getChild(clone.n, "kid"), kid);
    EXPECT_NE(nerixNode_getChild(copy.n, "kid"), kid);
    // A change through the clone's child is the source's change; the copy keeps its own.
    nerixNode_setComments(nerixNode_getChild(clone.n, "kid"), "shared");
    EXPECT_STREQ(nerixNode_comments(kid), "shared");
    EXPECT_STREQ(nerixNode_comments(nerixNode_getChild(copy.n, "kid")), "");
    // The copy's duplicated child has the copy, not the source, as its parent.
    EXPECT_EQ(nerixNode_parentNode(nerixNode_getChild(copy.n, "kid")), copy.n);
    // Parameters are the node's own in both.
    EXPECT_TRUE(nerixNode_setParameter(clone.n, "gain", nerixValue_create_double(9), 0));
    // The clone's gain was set to 9, yet the source still reads 1.5.
    EXPECT_EQ(paramText(param(src, "gain")), "1.5");
}

TEST_F(Nodes, ReleasingASourceKeepsTheCloneChildrenAlive) {
    nerix_onode_t* src = nerixNode_copy(nerixNode_create("nxtest", "all", "src"));
    NodeOwner clone(nerixNode_clone(src));
    nerix_onode_t* kid = nerixNode_getChild(src, "kid");
    nerixNode_release(&src);
    // The shared child outlives the released source because the clone still refers to it; its
    // parent link becomes null instead of pointing at the freed node.
    EXPECT_EQ(nerixNode_getChild(clone.n, "kid"), kid);
    EXPECT_STREQ(nerixNode_name(kid), "kid");
    EXPECT_EQ(nerixNode_parentNode(kid), nullptr);  // its parent is gone
}

TEST_F(Nodes, SetChildCopiesIntoTheSlotOfTheSameName) {
    nerix_onode_t* parent = nerixNode_create("nxtest", "all", "p");
    nerix_onode_t* old = nerixNode_getChild(parent, "kid");
    nerix_onode_t* given = nerixNode_create("nxchild", "other", "kid");
    // setChild copies the given node into the slot whose name matches, here "kid", so the returned
    // handle differs from `given`, which stays parentless; the type "other" shows that any type of
    // the slot's category is accepted.
    nerix_onode_t* placed = nerixNode_setChild(parent, given);
    ASSERT_NE(placed, nullptr);
    EXPECT_NE(placed, given);
    EXPECT_EQ(nerixNode_getChild(parent, "kid"), placed);
    EXPECT_STREQ(nerixNode_typeName(placed), "other");
    EXPECT_EQ(nerixNode_parentNode(placed), parent);
    EXPECT_EQ(nerixNode_parentNode(given), nullptr);
    EXPECT_EQ(nerixNode_name(old), nullptr);  // the replaced child is gone: its handle is stale
    // The empty slot is filled by name too.
    nerix_onode_t* forSlot = nerixNode_create("nxchild", "leaf", "slot");
    nerix_onode_t* inSlot = nerixNode_setChild(parent, forSlot);
    int count = 0;
    nerix_onode_t** kids = nerixNode_children(parent, &count);
    ASSERT_EQ(count, 2);
    // The two named slots are listed in order, "kid" then "slot", so the node placed by the name
    // "slot" is at index 1.
    EXPECT_EQ(kids[1], inSlot);
}

TEST_F(Nodes, SetChildRefusesAWrongCategoryOrAnUnknownName) {
    nerix_onode_t* parent = nerixNode_create("nxtest", "all", "p");
    nerix_onode_t* kid = nerixNode_getChild(parent, "kid");
    // An nxlist node named "kid" is refused because that slot needs category nxchild, and the old
    // child stays in place.
    EXPECT_EQ(nerixNode_setChild(parent, nerixNode_create("nxlist", "item", "kid")), nullptr);
    EXPECT_TRUE(log().contains("must be of category \"nxchild\"")) << log().all();
    EXPECT_EQ(nerixNode_getChild(parent, "kid"), kid);
    // A parent with no slot named "x" refuses the child.
    EXPECT_EQ(nerixNode_setChild(nerixNode_create("nxlist", "item", "i"), nerixNode_create("nxchild", "leaf", "x")), nullptr);
    EXPECT_EQ(nerixNode_setChild(parent, nullptr), nullptr);
    EXPECT_EQ(nerixNode_setChild(nullptr, kid), nullptr);
}

TEST_F(Nodes, ChildListAddsAndReplacesByName) {
    nerix_onode_t* parent = nerixNode_create("nxtest", "all", "p");
    int count = 5;
    // With no list children the result is null and count drops from 5 to 0.
    EXPECT_EQ(nerixNode_getChildList(parent, &count), nullptr);
    EXPECT_EQ(count, 0);
    // An nxlist node handed to a list-type parent is added to its list children, in the order
    // given.
    nerix_onode_t* a = nerixNode_setChild(parent, nerixNode_create("nxlist", "item", "a"));
    nerix_onode_t* b = nerixNode_setChild(parent, nerixNode_create("nxlist", "item", "b"));
    nerix_onode_t** list = nerixNode_getChildList(parent, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[1], b);
    // Adding the name "a" again replaces that entry in place: count stays 2 and index 0 now holds
    // the new handle.
    nerix_onode_t* a2 = nerixNode_setChild(parent, nerixNode_create("nxlist", "item", "a"));
    list = nerixNode_getChildList(parent, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(list[0], a2);
    EXPECT_EQ(nerixNode_getListChild(parent, "a"), a2);
    EXPECT_EQ(nerixNode_getListChild(parent, "zz"), nullptr);
    EXPECT_EQ(nerixNode_getChild(parent, "a"), nullptr);  // list children are not named children
}

TEST_F(Nodes, ArraysStayValidUntilTheNodeChanges) {
    nerix_onode_t* parent = nerixNode_create("nxtest", "all", "p");
    int count = 0;
    nerix_onode_t** first = nerixNode_children(parent, &count);
    nerix_onode_t** again = nerixNode_children(parent, &count);
    // Repeated calls on an unchanged node return the same array, so earlier results stay usable;
    // the nxtest/all type has 14 parameters.
    EXPECT_EQ(first, again);
    nerix_parameter_t** p1 = nerixNode_getParameters(parent, &count);
    nerix_parameter_t** p2 = nerixNode_getParameters(parent, &count);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(count, 14);
}

TEST_F(Nodes, OnlyNodesTheCallerHoldsAreReleased) {
    nerix_onode_t* parent = nerixNode_copy(nerixNode_create("nxtest", "all", "p"));
    nerix_onode_t* kid = nerixNode_getChild(parent, "kid");
    nerix_onode_t* field = kid;
    nerixNode_release(&field);
    // A refused release leaves the caller's variable as it was, unlike a successful release, which
    // nulls it.
    EXPECT_EQ(field, kid);  // refused: the child belongs to its parent
    EXPECT_TRUE(log().contains("belongs to a tree or a scene")) << log().all();
    EXPECT_STREQ(nerixNode_name(kid), "kid");
    // Releasing the parent adds one to the node release count, and its child is destroyed along
    // with it.
    long before = nerix::releaseCount("node");
    nerixNode_release(&parent);
    EXPECT_EQ(nerix::releaseCount("node"), before + 1);
    EXPECT_EQ(nerixNode_name(kid), nullptr);  // gone with its parent
}

TEST_F(Nodes, RawDataEntriesAndTypeChecks) {
    nerix_onode_t* n = nerixNode_create("nxtest", "all", "r");
    // The node has 9 raw data entries, so valid indexes run from 0 to 8, and 9 or -1 give null.
    ASSERT_EQ(nerixNode_getRawDataSize(n), 9);
    EXPECT_EQ(takeText(nerixNode_getRawDataName(n, 0)), "text");
    EXPECT_EQ(nerixNode_getRawDataName(n, 9), nullptr);
    EXPECT_EQ(nerixNode_getRawDataName(n, -1), nullptr);
    EXPECT_EQ(nerixNode_getRawDataType(n, "big"), NERIX_VALUE_UINT64);
    EXPECT_EQ(nerixNode_getRawDataType(n, "nope"), NERIX_VALUE_NONE);
    nerix_value_t* ints = nerixNode_getRawDataValue(n, "ints");
    ASSERT_EQ(nerixValue_size(ints), 3);
    EXPECT_EQ(nerixValue_get_int32(ints)[2], 3);
    EXPECT_EQ(nerixValue_get_uint64(nerixNode_getRawDataValue(n, "big"))[0], UINT64_MAX);
    // A byte array prints as two hex digits per byte.
    EXPECT_EQ(takeText(nerixValue_toString(nerixNode_getRawDataValue(n, "bytes"))), "0001ff");

    const int32_t more[] = {4, 5};
    EXPECT_TRUE(nerixNode_setRawDataValue(n, "ints", nerixValue_create_vec_int32_t(more, 2)));
    // Setting an entry overwrites the existing value object, so the handle fetched earlier now
    // shows two elements.
    EXPECT_EQ(nerixValue_size(ints), 2);  // the same handle, new content
    EXPECT_EQ(nerixValue_get_int32(ints)[1], 5);
    // The new value's type must match the entry's; an int32 entry refuses text and logs both type
    // names.
    EXPECT_FALSE(nerixNode_setRawDataValue(n, "ints", nerixValue_create_c_str("text")));
    EXPECT_TRUE(log().contains("raw datum \"ints\" holds int32, not text")) << log().all();
    EXPECT_FALSE(nerixNode_setRawDataValue(n, "nope", nerixValue_create_c_str("x")));
    EXPECT_TRUE(nerixNode_setRawDataValue(n, "text", nerixValue_create_c_str("new")));
    EXPECT_EQ(takeText(nerixValue_toString(nerixNode_getRawDataValue(n, "text"))), "new");
    // A library-owned value handed back is neither taken nor released.
    nerix_value_t* own = nerixNode_getRawDataValue(n, "fl");
    EXPECT_TRUE(nerixNode_setRawDataValue(n, "fl", own));
    EXPECT_EQ(nerixValue_type(own), NERIX_VALUE_FLOAT);
    nerixValue_release(&own);
    // Releasing a library-owned value is refused and leaves the variable non-null, and the entry
    // keeps its float value.
    EXPECT_NE(own, nullptr);
    EXPECT_EQ(nerixValue_type(nerixNode_getRawDataValue(n, "fl")), NERIX_VALUE_FLOAT);
}

TEST_F(Nodes, NullNameHookMakesTheNameNull) {
    nerix_onode_t* n = nerixNode_create("nxlist", "item", "named");
    // A test hook that forces the node's name to read as null and then restores it; it returns
    // true when applied.
    EXPECT_TRUE(nerix::node::setNodeNameNullForTest(n, true));
    EXPECT_EQ(nerixNode_name(n), nullptr);
    EXPECT_TRUE(nerix::node::setNodeNameNullForTest(n, false));
    EXPECT_STREQ(nerixNode_name(n), "named");
}
