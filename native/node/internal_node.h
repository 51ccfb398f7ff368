// What other parts of the stand-in (libnerix, the test hooks, the GoogleTest suite) may call in
// libnerixNode besides its public C functions. Needs no third-party header.
#pragma once

#include <cstddef>
#include <string>

#include "../common/internal.h"
#include "nerixNode.h"

namespace nerix::node {

// Loads catalogue categories from a JSON text (one category object, or a list of them): each
// category named replaces the one of the same name. A malformed text, or a category in it that is
// malformed, is refused with a log message naming `source` and the problem; the other categories
// in it still load. Returns true when every category in it loaded.
NERIX_INTERNAL bool loadCatalogueText(const std::string& source, const std::string& text);
// Back to the embedded catalogue (plus NERIX_CATALOGUE_FILE), as after the first registration.
NERIX_INTERNAL void resetCatalogue();
// Number of node types currently known.
NERIX_INTERNAL size_t catalogueTypeCount();

// The serialised form of a node (binary or VZXML text); false when the handle is not a live node.
NERIX_INTERNAL bool serializeNodeHandle(nerix_onode_t* node, bool binary, std::string& out);
// A new node (released with nerixNode_release) from either serialised form; null with `error`.
NERIX_INTERNAL nerix_onode_t* parseNodeHandle(const char* data, size_t size, std::string& error);

// Test hook: nerixNode_setChild without the depth rule, to build a tree deeper than files hold
// and check that the writers refuse it.
NERIX_INTERNAL nerix_onode_t* setChildWithoutDepthRuleForTest(nerix_onode_t* node, nerix_onode_t* child);
// Test hook: makes nerixNode_name return null for this node (on: true) or its name again.
NERIX_INTERNAL bool setNodeNameNullForTest(nerix_onode_t* node, bool on);
// Number of live objects of a kind: "node", "parameter", "value", "table", "tricolor", "scene"
// (-1 for another kind). Tests compare it before and after a call to find leaks.
NERIX_INTERNAL long liveObjectCount(const std::string& kind);

}  // namespace nerix::node
