/*
 * Wraps one native scene node for Python and binds its base class. Every Node getter checks the
 * handle first; when it is null, as for a deleted node, the getter returns deletedNodeText, false,
 * 0, an empty list or an empty Node without calling the library. Lookups wrap the nodes they find
 * with true, while clone and copy wrap their new node with false. The type hook gives each
 * returned node the class registered for its className and typeName.
 */
#include "nodes/model/node.h"

#include <pybind11/stl.h>

#include <cstring>

#include "module/registration.h"
#include "nodes/binding/typehook.h"
#include "nodes/model/serialize.h"

namespace NerixNode {

// Lets serializeHandle, and so print<Node> and write<Node>, reach the handle and the library
// serialiser; the missing text has the same words as deletedNodeText.
template <>
struct SerializeTraits<nodes::Node> {
    static nerix_onode_t* handle(const nodes::Node& n) { return n.handle; }
    static char* serialize(nerix_onode_t* h, bool binary, int* size) { return nerixNode_serialize(h, binary, size); }
    static constexpr const char* missingText = "This node was deleted";
};

namespace nodes {

// Returned by each string getter when the handle is null, so a deleted node reads the same from
// name(), className(), typeName() or print().
const char* const deletedNodeText = "This node was deleted";

Node::Node(const std::string& className, const std::string& typeName, const std::string& name)
    : Nerix::CHandler<nerix_onode_t>(nerixNode_create(className.c_str(), typeName.c_str(), name.c_str()), true) {}

std::string Node::name() const { return handle ? Nerix::keptString(nerixNode_name(handle)) : deletedNodeText; }

bool Node::setName(const std::string& name) { return handle ? nerixNode_setName(handle, name.c_str()) : false; }

Node Node::parentNode() const { return handle ? Node(nerixNode_parentNode(handle), true) : Node(); }

std::string Node::comments() const { return handle ? Nerix::keptString(nerixNode_comments(handle)) : deletedNodeText; }

void Node::setComments(const std::string& comment) {
    if (handle) nerixNode_setComments(handle, comment.c_str());
}

namespace {
std::vector<Node> nodeArray(nerix_onode_t** array, int count) {
    std::vector<Node> result;
    // Both callers pass 0 when the array is null, so they never build wrappers around nullptr
    // elements.
    for (unsigned i = 0; i < static_cast<unsigned>(count); ++i) result.emplace_back(array ? array[i] : nullptr, true);
    return result;
}
}  // namespace

// The direct children come back as borrowed wrappers (the true flag); the list is empty for a
// deleted node or when the library gives no array.
std::vector<Node> Node::children() const {
    if (!handle) return {};
    int count = 0;
    nerix_onode_t** array = nerixNode_children(handle, &count);
    return nodeArray(array, array ? count : 0);
}

Node Node::getChild(const std::string& name) const {
    return handle ? Node(nerixNode_getChild(handle, name.c_str()), true) : Node();
}

bool Node::isListType() const { return handle ? nerixNode_isListType(handle) : false; }

std::string Node::listClass() const { return handle ? Nerix::keptString(nerixNode_listClass(handle)) : deletedNodeText; }

std::vector<Node> Node::getChildList() const {
    if (!handle) return {};
    int count = 0;
    nerix_onode_t** array = nerixNode_getChildList(handle, &count);
    return nodeArray(array, array ? count : 0);
}

Node Node::getListChild(const std::string& name) const {
    return handle ? Node(nerixNode_getListChild(handle, name.c_str()), true) : Node();
}

// The clone is wrapped with false, unlike the lookups, so it is not marked borrowed; a deleted
// node clones to an empty Node.
Node Node::clone() const { return handle ? Node(nerixNode_clone(handle), false) : Node(); }

// Returns the node the library reports as added, wrapped as borrowed.
Node Node::setChild(const Node& child) {
    return handle ? Node(nerixNode_setChild(handle, child.handle), true) : Node();
}

std::string Node::className() const { return handle ? Nerix::keptString(nerixNode_className(handle)) : deletedNodeText; }

std::string Node::typeName() const { return handle ? Nerix::keptString(nerixNode_typeName(handle)) : deletedNodeText; }

// 0 also stands for a deleted node, so it can't be told apart from a real id of 0.
int32_t Node::getId() const { return handle ? nerixNode_getId(handle) : 0; }

void Node::setId(int32_t id) {
    if (handle) nerixNode_setId(handle, id);
}

// A null array or a count of 0 or less gives an empty vector; otherwise the pointers are copied
// out.
std::vector<nerix_parameter_t*> Node::getParameters() const {
    if (!handle) return {};
    int count = 0;
    nerix_parameter_t** array = nerixNode_getParameters(handle, &count);
    if (!array || count <= 0) return {};
    return std::vector<nerix_parameter_t*>(array, array + count);
}

// Scans the top-level parameters in order and returns the first exact, case-sensitive match; a
// null name from the library raises std::logic_error instead of being skipped.
nerix_parameter_t* findParameterByName(const Node& node, const std::string& name) {
    if (!node.handle) return nullptr;
    int count = 0;
    nerix_parameter_t** array = nerixNode_getParameters(node.handle, &count);
    for (int i = 0; array && i < count; ++i) {
        const char* text = nerixParameter_name(array[i]);
        if (!text) throw std::logic_error("basic_string: construction from null is not valid");
        // Compared in place, stopping at the first differing byte: every accessor call comes here.
        // (Names hold no NUL: both come from the library's NUL-terminated texts.)
        if (std::strcmp(name.c_str(), text) == 0) return array[i];
    }
    return nullptr;
}

// Without a prefix this is a plain top-level lookup. With a prefix, that prefix names a top-level
// group and name is searched inside it recursively: findParameter("gain", "linear") first finds
// "linear", then "gain" under it. The group is null when the node is deleted or has no such group,
// and it is passed on anyway.
nerix_parameter_t* Node::findParameter(const std::string& name, const std::string& prefix) const {
    if (prefix.empty()) return handle ? findParameterByName(*this, name) : nullptr;
    nerix_parameter_t* group = handle ? findParameterByName(*this, prefix) : nullptr;
    return nerixParameter_findRecursive(group, name.c_str());
}

std::string nodeReprText(const Node& node) {
    // A node the library has deleted reads as one without a handle: repr never raises for it.
    if (!node.isValid()) return "This node has been deleted. You should considerer calling \"del\" on it.";
    // The pointer prints as a decimal integer, the same number getPtr returns.
    return "<nerixnode_ptr: " + std::to_string(reinterpret_cast<uintptr_t>(node.handle)) + " class: " +
           node.className() + " type: " + node.typeName() + " name: " + node.name() + ">";
}

}  // namespace nodes
}  // namespace NerixNode

namespace pybind11 {
// pybind11 calls this for each Node it casts to Python. Setting type to the registered class makes
// it build that subclass, and src is returned unchanged because no pointer offset is needed. An
// unregistered pair leaves type as it was.
const void* polymorphic_type_hook<NerixNode::nodes::Node>::get(const NerixNode::nodes::Node* src,
                                                               const std::type_info*& type) {
    if (!src) return src;
    const std::type_info* found = NerixNode::findNodeClass(src->className(), src->typeName());
    if (found) type = found;
    return src;
}
}  // namespace pybind11

using NerixNode::nodes::Node;

void bindNodeBase(py::module_& nodes, const std::string& /*package*/) {
    // The handler base is bound first, because pybind11 requires a base class to be registered
    // before class_ names it.
    Nerix::bindHandlerClass<nerix_onode_t>(nodes, "CNodeHandler");
    // Held by std::shared_ptr, which is why copy below returns make_shared.
    py::class_<Node, std::shared_ptr<Node>, Nerix::CHandler<nerix_onode_t>>(
        nodes, "Node", "\n        A scene node.\n\n        This is the parent class of nodes.\n    \n    ")
        .def(py::init<const std::string&, const std::string&, const std::string&>(), py::arg("className"),
             py::arg("typeName"), py::arg("name"))
        .def(
            "getPtr",
            [](const Node& n) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(n.handle)); },
            "Get pointer to data as an integer")
        .def("__repr__", &NerixNode::nodes::nodeReprText)
        .def("print", &NerixNode::print<Node>, "Return the node as an vzxml string")
        .def("write", &NerixNode::write<Node>, py::arg("file"), "Write data to a python file object")
        .def("name", &Node::name, "Retrieve the name of the node")
        .def("setName", &Node::setName, py::arg("name"), "Set node name")
        .def("parentNode", &Node::parentNode, "Retrieve the parent of the node")
        .def("comments", &Node::comments, "Retrieve comments of this node")
        .def("setComments", &Node::setComments, py::arg("comment"), "Set comments to this node")
        .def("children", &Node::children, "Retrieve the list of childrens of this node")
        .def("getChild", &Node::getChild, py::arg("name"), "Get a child named \"name\" from this node")
        .def("isListType", &Node::isListType, "Is this node has a variable list of childs")
        .def("listClass", &Node::listClass, "Retrieve the className of the variable list of childs")
        .def("getChildList", &Node::getChildList, "Retrieve the list of varying childs")
        .def("getListChild", &Node::getListChild, py::arg("name"),
             "Retrieve a child named \"name\" in the varying child list")
        .def("clone", &Node::clone, "Return a clone of this node. Childrens are shared with the original")
        .def(
            "copy",
            [](const Node& n) { return std::make_shared<Node>(n.handle ? nerixNode_copy(n.handle) : nullptr, false); },
            "Return a copy of this node. All its nodes are also copied")
        .def(
            "setChild",
            [](Node& self, const Node* child) {
                // None: the reference error (an empty RuntimeError), before the library is called.
                if (!child) throw std::runtime_error("");
                // Dereferenced only after the null check; a deleted self yields an empty Node.
                return self.setChild(*child);
            },
            py::arg("child"),
             "Set a child. The child is copied.\n If a child in the list has the same name it is replaced by this "
             "one. The returned node is the one added as child")
        .def("className", &Node::className, "Retrieve the className of this node")
        .def("typeName", &Node::typeName, "Retrieve the typeName of this node")
        .def("getId", &Node::getId, "Retrieve the id of this node")
        .def("setId", &Node::setId, "Set the id of this node");
}
