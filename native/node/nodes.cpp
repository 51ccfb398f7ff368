// Nodes: creation from the catalogue, trees (named children and child lists), clone and copy,
// raw data, and the C functions over them.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "internal_node.h"
#include "model.h"

namespace nerix::node {

// Allocated on first use and never deleted, so the registry outlives every Node that adds itself
// to it or removes itself from it, whatever order static objects are torn down in.
Registry<Node>& nodeRegistry() {
    static auto* r = new Registry<Node>;
    return *r;
}

// Each Node registers itself on construction and unregisters on destruction, so
// liveObjectCount("node") reports the registry's size.
Node::Node() { nodeRegistry().add(this); }
Node::~Node() { nodeRegistry().remove(this); }

// Linear search by name that returns the first entry with that name, or null when none matches, so
// a later entry with a duplicate raw name is never found.
RawEntry* Node::findRaw(std::string_view rawName) {
    for (auto& r : raw)
        if (r.name == rawName) return &r;
    return nullptr;
}

// ---- nodes the caller holds ----------------------------------------------------------------

namespace {
// Holds nodes handed out through the C functions. The map keeps a shared owner for each raw
// pointer, so the node stays alive until nerixNode_release erases its entry. Holding the same node
// twice keeps one entry.
struct External {
    std::mutex mutex;
    std::unordered_map<Node*, NodePtr> nodes;
};
External& external() {
    static auto* e = new External;  // never destroyed: held nodes live until the process ends
    return *e;
}

// Rebuilds the pointer array that nerixNode_getParameters returns. It holds raw pointers into
// params, so it must be redone whenever params changes, as createFrom and shallowCopy do right
// after filling it.
void fillParamArray(Node& n) {
    n.paramArray.clear();
    for (const auto& p : n.params) n.paramArray.push_back(reinterpret_cast<nerix_parameter_t*>(p.get()));
}

// Types being created, to stop a type whose children include itself.
thread_local std::vector<const TypeDesc*> creating;

// Builds a node from a type description: parameters and raw data from its descriptions, then one
// child slot per child description, creating typed children recursively. Example: type A with a
// child "b" of type B makes A, then a B named "b" whose parent is A.
NodePtr createFrom(const TypeDescPtr& t, std::string_view name) {
    auto n = std::make_shared<Node>();
    n->desc = t;
    n->category = t->category;
    n->type = t->type;
    n->name = std::string(name);
    for (const auto& pd : t->params) n->params.push_back(makeParameter(*pd));
    fillParamArray(*n);
    n->isList = t->isList;
    n->listClass = t->listClass;
    for (const auto& rd : t->raw) {
        RawEntry e;
        e.name = rd.name;
        e.type = rd.type;
        // Each raw value is a fresh Value marked not standalone, so the node owns it, and it takes
        // the default when the description has one. The type is set last, so it is rd.type
        // whatever assignFrom leaves.
        e.value = std::make_unique<Value>();
        e.value->standalone = false;
        if (rd.def) e.value->assignFrom(*rd.def);
        e.value->type = rd.type;
        n->raw.push_back(std::move(e));
    }
    // The type is pushed before its children are built and popped by Pop's destructor, so the
    // stack is right again even if a nested createFrom throws.
    creating.push_back(t.get());
    struct Pop {
        ~Pop() { creating.pop_back(); }
    } pop;
    for (const auto& cd : t->children) {
        ChildSlot slot;
        slot.name = cd.name;
        slot.category = cd.category;
        // A child description with no type name keeps a slot whose node is null. So does one whose
        // type is unknown or would recurse.
        if (!cd.type.empty()) {
            TypeDescPtr ct = findType(cd.category, cd.type);
            if (!ct) {
                nerix::log(Debug, "node type " + t->category + "/" + t->type + ": child \"" + cd.name + "\" of unknown type " +
                                      cd.category + "/" + cd.type + " starts empty");
            } else if (std::find(creating.begin(), creating.end(), ct.get()) != creating.end() || creating.size() > 32) {
                nerix::log(Warning, "node type " + t->category + "/" + t->type + ": child \"" + cd.name +
                                        "\" would contain its own type; it starts empty");
            } else {
                slot.node = createFrom(ct, cd.name);
                // The parent is a weak link, read with lock elsewhere, so the child does not keep
                // n alive.
                slot.node->parent = n;
            }
        }
        n->children.push_back(std::move(slot));
    }
    return n;
}

// Copies everything but the children.
NodePtr shallowCopy(const Node& src) {
    // The id and comments are copied, while parameters and raw values are cloned so the copy can
    // change them without touching src. fillParamArray must follow the param clones, and raw
    // clones are marked non-standalone as in createFrom.
    auto n = std::make_shared<Node>();
    n->desc = src.desc;
    n->category = src.category;
    n->type = src.type;
    n->name = src.name;
    n->comments = src.comments;
    n->id = src.id;
    n->isList = src.isList;
    n->listClass = src.listClass;
    for (const auto& p : src.params) n->params.push_back(p->clone());
    fillParamArray(*n);
    for (const auto& r : src.raw) {
        RawEntry e;
        e.name = r.name;
        e.type = r.type;
        e.value = r.value->clone();
        e.value->standalone = false;
        n->raw.push_back(std::move(e));
    }
    return n;
}
}  // namespace

// Adds or replaces the entry for this node, so handing out the same node again keeps one owner in
// the map.
void holdExternal(const NodePtr& n) {
    std::lock_guard<std::mutex> g(external().mutex);
    external().nodes[n.get()] = n;
}

// Returns false for a node never handed out or already released, which is how nerixNode_release
// tells a tree's node from a caller's.
bool releaseExternal(Node* n) {
    NodePtr keep;  // destroyed outside the lock: destruction may be long
    {
        std::lock_guard<std::mutex> g(external().mutex);
        auto it = external().nodes.find(n);
        if (it == external().nodes.end()) return false;
        keep = std::move(it->second);
        external().nodes.erase(it);
    }
    return true;
}

bool isExternal(Node* n) {
    std::lock_guard<std::mutex> g(external().mutex);
    return external().nodes.count(n) != 0;
}

// Returns null for an unknown category/type pair, which nerixNode_create reports as a refusal.
NodePtr createNode(std::string_view category, std::string_view type, std::string_view name) {
    TypeDescPtr t = findType(category, type);
    if (!t) return nullptr;
    return createFrom(t, name);
}

// Deep copy: every child slot and list entry is copied recursively and given the new node as
// parent, so the result shares no node with src. Empty slots stay empty but keep their name and
// category.
NodePtr copyNode(const Node& src) {
    NodePtr n = shallowCopy(src);
    for (const auto& s : src.children) {
        ChildSlot slot{s.name, s.category, nullptr};
        if (s.node) {
            slot.node = copyNode(*s.node);
            slot.node->parent = n;
        }
        n->children.push_back(std::move(slot));
    }
    for (const auto& c : src.list) {
        NodePtr cc = copyNode(*c);
        cc->parent = n;
        n->list.push_back(std::move(cc));
    }
    return n;
}

// Parameters and raw data are cloned, but the slots and list hold the same NodePtrs as src, so a
// change to a child through either node shows in both.
NodePtr cloneNode(const Node& src) {
    NodePtr n = shallowCopy(src);
    n->children = src.children;  // shared: their parent stays the source
    n->list = src.list;
    return n;
}

// Slot names are matched first, then the names of the nodes in the slots, so a slot name wins over
// a child node renamed to it. The pointer is into n.children and is valid until that vector
// changes.
ChildSlot* findChildSlot(Node& n, std::string_view name) {
    for (auto& s : n.children)
        if (s.name == name) return &s;
    for (auto& s : n.children)
        if (s.node && s.node->name == name) return &s;
    return nullptr;
}

// Hands out each slot at most once, using the used flags. The first unused slot with the name
// wins; failing that, the slot at position is taken if it is unused and of the same category.
// Indexes at or past used.size() are never claimed.
ChildSlot* claimChildSlot(Node& n, std::vector<bool>& used, const std::string& name, size_t position,
                          std::string_view category) {
    for (size_t i = 0; i < n.children.size() && i < used.size(); ++i) {
        if (!used[i] && n.children[i].name == name) {
            used[i] = true;
            return &n.children[i];
        }
    }
    // Earlier versions wrote a renamed child under its own name, in the slot's position.
    if (position < n.children.size() && position < used.size() && !used[position] &&
        n.children[position].category == category) {
        used[position] = true;
        return &n.children[position];
    }
    return nullptr;
}

// Counts parents up to the root, stopping once depth passes maxNodeDepth; a root gives 0 and its
// child 1.
int depthInTree(const Node& n) {
    int depth = 0;
    for (NodePtr p = n.parent.lock(); p && depth <= maxNodeDepth; p = p->parent.lock()) ++depth;
    return depth;
}

// Iterative depth-first walk with an explicit stack, so a deep tree cannot overflow the call
// stack. The height counts levels down to the deepest child slot or list entry, and is 0 for a
// node with neither.
int treeHeight(const Node& n) {
    int height = 0;
    std::vector<std::pair<const Node*, int>> todo{{&n, 0}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        height = std::max(height, depth);
        if (height > maxNodeDepth) break;  // deep enough to be refused: no need to walk further
        for (const auto& s : node->children)
            if (s.node) todo.emplace_back(s.node.get(), depth + 1);
        for (const auto& c : node->list) todo.emplace_back(c.get(), depth + 1);
    }
    return height;
}

namespace {
// Files refuse trees deeper than maxNodeDepth: such a tree is never built.
bool fitsInFiles(const Node& parent, const Node& child, std::string& why) {
    // Example: a parent 2 levels below the root with a child of height 1 puts its deepest node 2 +
    // 1 + 1 = 4 levels below the root. This is allowed only when maxNodeDepth is at least 4.
    const int depth = depthInTree(parent) + 1 + treeHeight(child);
    if (depth <= maxNodeDepth) return true;
    why = "child \"" + child.name + "\" would put nodes " + std::to_string(depth) +
          " levels below the root of the tree; scene and node files hold at most " + std::to_string(maxNodeDepth);
    return false;
}
}  // namespace

namespace {
// Places a deep copy of child, never child itself, so the caller keeps its node. A matching named
// slot is tried first and must match the category; otherwise a list parent taking the child's
// category gets it. why is set only when null is returned.
Node* placeChild(Node& parent, const Node& child, bool depthRule, std::string& why) {
    const std::string& childName = child.name;
    if (ChildSlot* slot = findChildSlot(parent, childName)) {
        if (slot->category != child.category) {
            why = "child \"" + slot->name + "\" must be of category \"" + slot->category + "\", not \"" + child.category + "\"";
            return nullptr;
        }
        // The depth check runs before copying, so a refused child costs no copy.
        if (depthRule && !fitsInFiles(parent, child, why)) return nullptr;
        NodePtr copy = copyNode(child);
        // shared_from_this needs parent to be held by a shared_ptr; the nodes built here all come
        // from make_shared.
        copy->parent = parent.shared_from_this();
        slot->node = copy;
        return copy.get();
    }
    if (parent.isList && parent.listClass == child.category) {
        if (depthRule && !fitsInFiles(parent, child, why)) return nullptr;
        NodePtr copy = copyNode(child);
        copy->parent = parent.shared_from_this();
        // Only the first list entry with the same name is replaced, and the old entry is dropped
        // from the list.
        for (auto& c : parent.list)
            if (c->name == childName) {
                c = copy;
                return copy.get();
            }
        parent.list.push_back(copy);
        return copy.get();
    }
    why = parent.category + "/" + parent.type + " \"" + parent.name + "\" has no child \"" + childName + "\"";
    if (parent.isList) why += " and its child list takes \"" + parent.listClass + "\" nodes, not \"" + child.category + "\"";
    return nullptr;
}
}  // namespace

// The public path always applies the depth rule; only the test entry below skips it.
Node* setChild(Node& parent, const Node& child, std::string& why) { return placeChild(parent, child, true, why); }

// Returns null, without refusing, when either handle is not live or placement fails, unlike
// nerixNode_setChild.
nerix_onode_t* setChildWithoutDepthRuleForTest(nerix_onode_t* node, nerix_onode_t* child) {
    Node* n = liveNode(node);
    Node* c = liveNode(child);
    std::string why;
    Node* placed = n && c ? placeChild(*n, *c, false, why) : nullptr;
    return placed ? placed->handle() : nullptr;
}

// While on, nerixNode_name returns null for this node.
bool setNodeNameNullForTest(nerix_onode_t* node, bool on) {
    Node* n = liveNode(node);
    if (!n) return false;
    n->nullNameForTest = on;
    return true;
}

// Returns -1 for an unknown kind name.
long liveObjectCount(const std::string& kind) {
    if (kind == "node") return static_cast<long>(nodeRegistry().size());
    if (kind == "parameter") return static_cast<long>(parameterRegistry().size());
    if (kind == "value") return static_cast<long>(valueRegistry().size());
    if (kind == "table") return static_cast<long>(tableRegistry().size());
    if (kind == "tricolor") return static_cast<long>(triColorRegistry().size());
    if (kind == "scene") return static_cast<long>(sceneRegistry().size());
    return -1;
}

namespace {
// Adds delta to the writer count of the parameter's table and recurses into choice and column
// parameters, so every table reachable from the parameter is marked.
void markWritten(Parameter& p, int delta) {
    if (p.table) p.table->writers += delta;
    for (auto& choice : p.choiceParams)
        for (auto& sub : choice) markWritten(*sub, delta);
    for (auto& column : p.columnParams) markWritten(*column, delta);
}
}  // namespace

// Trees are at most maxNodeDepth deep (setChild and the readers refuse deeper ones).
void markWritten(Node& n, int delta) {
    // Adds delta to the node and to everything under it, so beingWritten refuses changes to any
    // part of the tree while the count is nonzero. The count stays nonzero until a call with the
    // opposite delta brings it back.
    n.writers += delta;
    for (auto& p : n.params) markWritten(*p, delta);
    for (auto& slot : n.children)
        if (slot.node) markWritten(*slot.node, delta);
    for (auto& entry : n.list) markWritten(*entry, delta);
}

// Returns true, after reporting a refusal, when o has writers; a null o counts as not being
// written.
bool beingWritten(const WriteGuarded* o, const char* function, const char* what) {
    if (!o || !o->writers) return false;
    refuse(function, std::string(what) + " is being written");
    return true;
}

}  // namespace nerix::node

// ---- C functions ---------------------------------------------------------------------------

using namespace nerix::node;

namespace {

// Registers the node as held by the caller before handing out its handle. A node made here then
// outlives the local NodePtr and stays until nerixNode_release.
nerix_onode_t* handOut(const NodePtr& n) {
    holdExternal(n);
    return n->handle();
}

// Fills the node's own array and returns a pointer into it, valid until the next call on the same
// node refills it. Empty slots appear as null entries, and an empty array gives null with count 0.
nerix_onode_t** nodeArray(std::vector<nerix_onode_t*>& array, const std::vector<NodePtr>& nodes, int* count) {
    array.clear();
    for (const auto& n : nodes) array.push_back(n ? n->handle() : nullptr);
    if (count) *count = static_cast<int>(array.size());
    return array.empty() ? nullptr : array.data();
}

}  // namespace

extern "C" {

// A null name becomes an empty one. A missing category or type, or an unknown pair, is refused and
// returns null.
NERIX_API nerix_onode_t* nerixNode_create(const char* category, const char* type, const char* name) {
    return guarded("nerixNode_create", static_cast<nerix_onode_t*>(nullptr), [&]() -> nerix_onode_t* {
        if (!category || !type) {
            refuse("nerixNode_create", "no category or type");
            return nullptr;
        }
        NodePtr n = createNode(category, type, name ? name : "");
        if (!n) {
            refuse("nerixNode_create", std::string("unknown node type \"") + category + "/" + type + "\"");
            return nullptr;
        }
        return handOut(n);
    });
}

// Only a node held by the caller is released; one inside a tree or scene is refused and its handle
// left as it is. On success the handle is set to null and the map's owner is dropped.
NERIX_API void nerixNode_release(nerix_onode_t** node) {
    guardedVoid("nerixNode_release", [&] {
        if (!node || !liveNode(*node)) return;
        Node* n = liveNode(*node);
        if (!releaseExternal(n)) {
            refuse("nerixNode_release", "node \"" + n->name + "\" belongs to a tree or a scene and is not released");
            return;
        }
        // The counter reference is looked up once, at the first successful release.
        static auto& released = nerix::releaseCounter("node");
        released.fetch_add(1, std::memory_order_relaxed);
        *node = nullptr;
    });
}

// The clone shares its children with the source, as cloneNode does, and is held for the caller
// like a created node.
NERIX_API nerix_onode_t* nerixNode_clone(nerix_onode_t* node) {
    return guarded("nerixNode_clone", static_cast<nerix_onode_t*>(nullptr), [&]() -> nerix_onode_t* {
        Node* n = liveNode(node);
        return n ? handOut(cloneNode(*n)) : nullptr;
    });
}

NERIX_API nerix_onode_t* nerixNode_copy(nerix_onode_t* node) {
    return guarded("nerixNode_copy", static_cast<nerix_onode_t*>(nullptr), [&]() -> nerix_onode_t* {
        Node* n = liveNode(node);
        return n ? handOut(copyNode(*n)) : nullptr;
    });
}

// The text stays valid while the node lives and its name is unchanged.
NERIX_API const char* nerixNode_name(nerix_onode_t* node) {
    Node* n = liveNode(node);
    return n && !n->nullNameForTest ? n->name.c_str() : nullptr;
}

NERIX_API bool nerixNode_setName(nerix_onode_t* node, const char* name) {
    return guarded("nerixNode_setName", false, [&] {
        Node* n = liveNode(node);
        // Renaming is refused while the node is being written. A null name is ignored without a
        // refusal.
        if (!n || !name || beingWritten(n, "nerixNode_setName", "the node")) return false;
        n->name = name;
        return true;
    });
}

// Returns null for a root, or when the parent no longer exists, since the link is weak.
NERIX_API nerix_onode_t* nerixNode_parentNode(nerix_onode_t* node) {
    Node* n = liveNode(node);
    if (!n) return nullptr;
    NodePtr p = n->parent.lock();
    return p ? p->handle() : nullptr;
}

NERIX_API const char* nerixNode_comments(nerix_onode_t* node) {
    Node* n = liveNode(node);
    return n ? n->comments.c_str() : nullptr;
}

NERIX_API void nerixNode_setComments(nerix_onode_t* node, const char* comments) {
    guardedVoid("nerixNode_setComments", [&] {
        Node* n = liveNode(node);
        if (n && !beingWritten(n, "nerixNode_setComments", "the node")) n->comments = textOf(comments);
    });
}

// count is zeroed first, so it is set on every early return. Each child slot gives one entry in
// slot order, null for an empty slot.
NERIX_API nerix_onode_t** nerixNode_children(nerix_onode_t* node, int* count) {
    if (count) *count = 0;
    return guarded("nerixNode_children", static_cast<nerix_onode_t**>(nullptr), [&]() -> nerix_onode_t** {
        Node* n = liveNode(node);
        if (!n) return nullptr;
        std::vector<NodePtr> nodes;
        for (const auto& s : n->children) nodes.push_back(s.node);
        return nodeArray(n->childArray, nodes, count);
    });
}

// Uses the same lookup as setChild, slot name first and then child node name. An empty slot gives
// null.
NERIX_API nerix_onode_t* nerixNode_getChild(nerix_onode_t* node, const char* name) {
    Node* n = liveNode(node);
    if (!n || !name) return nullptr;
    ChildSlot* slot = findChildSlot(*n, name);
    return slot && slot->node ? slot->node->handle() : nullptr;
}

NERIX_API bool nerixNode_isListType(nerix_onode_t* node) {
    Node* n = liveNode(node);
    return n && n->isList;
}

NERIX_API const char* nerixNode_listClass(nerix_onode_t* node) {
    Node* n = liveNode(node);
    return n ? n->listClass.c_str() : nullptr;
}

NERIX_API nerix_onode_t** nerixNode_getChildList(nerix_onode_t* node, int* count) {
    if (count) *count = 0;
    return guarded("nerixNode_getChildList", static_cast<nerix_onode_t**>(nullptr), [&]() -> nerix_onode_t** {
        Node* n = liveNode(node);
        return n ? nodeArray(n->listArray, n->list, count) : nullptr;
    });
}

// Returns the first list entry with that name.
NERIX_API nerix_onode_t* nerixNode_getListChild(nerix_onode_t* node, const char* name) {
    Node* n = liveNode(node);
    if (!n || !name) return nullptr;
    for (const auto& c : n->list)
        if (c->name == name) return c->handle();
    return nullptr;
}

// Refuses when either handle is dead, when the parent is being written, or when setChild fails.
// The handle returned is the placed copy, not child.
NERIX_API nerix_onode_t* nerixNode_setChild(nerix_onode_t* node, nerix_onode_t* child) {
    return guarded("nerixNode_setChild", static_cast<nerix_onode_t*>(nullptr), [&]() -> nerix_onode_t* {
        Node* n = liveNode(node);
        Node* c = liveNode(child);
        if (!n || !c) {
            refuse("nerixNode_setChild", n ? "no child node" : "no parent node");
            return nullptr;
        }
        if (beingWritten(n, "nerixNode_setChild", "the parent node")) return nullptr;
        std::string why;
        Node* placed = setChild(*n, *c, why);
        if (!placed) refuse("nerixNode_setChild", why);
        return placed ? placed->handle() : nullptr;
    });
}

NERIX_API const char* nerixNode_className(nerix_onode_t* node) {
    Node* n = liveNode(node);
    return n ? n->category.c_str() : nullptr;
}

NERIX_API const char* nerixNode_typeName(nerix_onode_t* node) {
    Node* n = liveNode(node);
    return n ? n->type.c_str() : nullptr;
}

// Returns 0 both for a dead handle and for a node whose id is 0.
NERIX_API int32_t nerixNode_getId(nerix_onode_t* node) {
    Node* n = liveNode(node);
    return n ? n->id : 0;
}

NERIX_API void nerixNode_setId(nerix_onode_t* node, int32_t id) {
    guardedVoid("nerixNode_setId", [&] {
        Node* n = liveNode(node);
        if (n && !beingWritten(n, "nerixNode_setId", "the node")) n->id = id;
    });
}

// The array is the node's own, built by fillParamArray. It is null with count 0 when there are no
// parameters.
NERIX_API nerix_parameter_t** nerixNode_getParameters(nerix_onode_t* node, int* count) {
    if (count) *count = 0;
    Node* n = liveNode(node);
    if (!n || n->paramArray.empty()) return nullptr;
    if (count) *count = static_cast<int>(n->paramArray.size());
    return n->paramArray.data();
}

// ---- raw data ----

NERIX_API int32_t nerixNode_getRawDataSize(nerix_onode_t* node) {
    Node* n = liveNode(node);
    return n ? static_cast<int32_t>(n->raw.size()) : 0;
}

// An out-of-range index or a dead handle gives null; otherwise the name comes back through
// makeText.
NERIX_API char* nerixNode_getRawDataName(nerix_onode_t* node, int index) {
    return guarded("nerixNode_getRawDataName", static_cast<char*>(nullptr), [&]() -> char* {
        Node* n = liveNode(node);
        if (!n || index < 0 || index >= static_cast<int>(n->raw.size())) return nullptr;
        return nerix::makeText(n->raw[index].name);
    });
}

// Returns NERIX_VALUE_NONE both for no node and for an unknown name.
NERIX_API int nerixNode_getRawDataType(nerix_onode_t* node, const char* name) {
    Node* n = liveNode(node);
    RawEntry* e = n && name ? n->findRaw(name) : nullptr;
    return e ? e->type : NERIX_VALUE_NONE;
}

NERIX_API nerix_value_t* nerixNode_getRawDataValue(nerix_onode_t* node, const char* name) {
    Node* n = liveNode(node);
    RawEntry* e = n && name ? n->findRaw(name) : nullptr;
    return e ? reinterpret_cast<nerix_value_t*>(e->value.get()) : nullptr;
}

// consume is built before guarded runs, so consumeValue(v) runs as the function returns on every
// path, after the value has been taken or copied.
NERIX_API bool nerixNode_setRawDataValue(nerix_onode_t* node, const char* name, nerix_value_t* value) {
    Value* v = liveValue(value);
    struct Consume {
        Value* v;
        ~Consume() { consumeValue(v); }
    } consume{v};
    return guarded("nerixNode_setRawDataValue", false, [&] {
        Node* n = liveNode(node);
        if (!n) return refuse("nerixNode_setRawDataValue", "no node"), false;
        if (beingWritten(n, "nerixNode_setRawDataValue", "the node")) return false;
        RawEntry* e = name ? n->findRaw(name) : nullptr;
        if (!e) return refuse("nerixNode_setRawDataValue", n->category + "/" + n->type + " has no raw datum \"" + textOf(name) + "\""), false;
        if (!v) return refuse("nerixNode_setRawDataValue", "no value for raw datum \"" + e->name + "\""), false;
        // Setting a datum's own value onto itself changes nothing and succeeds.
        if (v == e->value.get()) return true;
        Value& dst = *e->value;
        auto texty = [](int t) { return t == NERIX_VALUE_TEXT || t == NERIX_VALUE_PATH; };
        bool ok = true;
        const size_t count = v->elements.size();
        // The same type, or text and path in either direction, is assigned whole. Int32 into
        // uint64 is converted only when no element is negative, and float into double always
        // widens. Any other pair is refused and dst stays unchanged.
        if (v->type == e->type || (texty(v->type) && texty(e->type))) {
            // A value the caller gave away is taken as it is; the library's own ones are copied.
            if (v->standalone)
                dst.takeFrom(*v);
            else
                dst.assignFrom(*v);
        } else if (e->type == NERIX_VALUE_UINT64 && v->type == NERIX_VALUE_INT32) {
            // Example: int32 elements {1, 2} become uint64 {1, 2}, while {1, -1} is refused and
            // the datum keeps its old value.
            const int32_t* in = v->elements.data<int32_t>();
            ok = std::all_of(in, in + count, [](int32_t x) { return x >= 0; });
            if (ok) {
                Elements converted;
                converted.resize<uint64_t>(count);
                std::copy(in, in + count, converted.data<uint64_t>());
                // dst is reset before the converted elements are moved in; its type is set below.
                dst.reset();
                dst.elements = std::move(converted);
            }
        } else if (e->type == NERIX_VALUE_DOUBLE && v->type == NERIX_VALUE_FLOAT) {
            const float* in = v->elements.data<float>();
            Elements converted;
            converted.resize<double>(count);
            std::copy(in, in + count, converted.data<double>());
            dst.reset();
            dst.elements = std::move(converted);
        } else {
            ok = false;
        }
        if (!ok) {
            refuse("nerixNode_setRawDataValue", "raw datum \"" + e->name + "\" holds " + valueTypeName(e->type) + ", not " +
                                                    valueTypeName(v->type));
            return false;
        }
        // The datum keeps its declared type, so a path value stored in a text datum becomes text,
        // and the stored value stays owned by the node.
        dst.type = e->type;
        dst.standalone = false;
        return true;
    });
}

}  // extern "C"
