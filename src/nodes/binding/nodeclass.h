// One template registers every node class: a category is a table of rows handed to it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "nodes/binding/accessors.h"
#include "nodes/binding/doclinks.h"
#include "nodes/binding/typehook.h"
#include "nodes/model/node.h"

namespace NerixNode {
namespace nodes {

// One node type of a category: Python class name, native type string, documentation type path.
struct NodeRow {
    const char* className;
    const char* nativeType;
    const char* typePath;
};

// The node class of row I of a category. It has Node's layout exactly, so a Node handed back by
// the library can become an object of this class.
template <class Category, size_t I>
class NodeClass : public Node {
public:
    explicit NodeClass(const std::string& name)
        : Node(nerixNode_create(Category::name, Category::rows[I].nativeType, name.c_str()), true) {}
};

}  // namespace nodes

// Makes nodes.<category> (or takes the module of that name that exists) and sets it on `nodes`.
py::module_ makeCategoryModule(py::module_& nodes, const char* category);

// Walks a dummy node of the type: parameter accessors first, then child accessors.
template <class T>
void bindNodeMembers(py::handle cls, const char* category, const char* nativeType) {
    nodes::Node dummy(nerixNode_create(category, nativeType, "dummy"), true);
    if (!dummy.handle) return;
    for (nerix_parameter_t* p : dummy.getParameters()) bindParameter<T>(cls, Parameter(p), "");
    for (const nodes::Node& child : dummy.children())
        if (child.handle) bindChildAccessors<T>(cls, child);
}

template <class T>
void bindNodeClass(py::module_& scope, const char* category, const nodes::NodeRow& row) {
    const std::string doc = nodeClassDoc(row.className, row.typePath);
    // One C++ base: the Python MRO is still (class, Node, CNodeHandler), and pybind11 keeps its fast
    // path for converting the object to Node (naming CHandler as a second base made every call of an
    // inherited method a thousand times slower).
    py::class_<T, std::shared_ptr<T>, nodes::Node> cls(scope, row.className,
                                                                                       doc.c_str());
    cls.def(py::init<const std::string&>(), py::arg("name"));
    registerNodeClass(category, row.nativeType, typeid(T));
    bindNodeMembers<T>(cls, category, row.nativeType);
    bindRawData<T>(cls, category, row.nativeType);
}

template <class Category, size_t... I>
void bindCategoryRows(py::module_& sub, std::index_sequence<I...>) {
    (bindNodeClass<nodes::NodeClass<Category, I>>(sub, Category::name, Category::rows[I]), ...);
}

// The registration function of a category: its submodule with one class per row, in row order.
template <class Category>
py::module_ bindCategory(py::module_& nodes) {
    py::module_ sub = makeCategoryModule(nodes, Category::name);
    constexpr size_t count = sizeof(Category::rows) / sizeof(Category::rows[0]);
    bindCategoryRows<Category>(sub, std::make_index_sequence<count>{});
    return sub;
}

}  // namespace NerixNode

// Defines the registration function bind<Cat>Nodes of a category from its rows.
#define NERIX_NODE_CATEGORY(cat, Cat, ...)                                                 \
    namespace NerixNode::nodes::cat {                                                      \
    struct Category {                                                                      \
        static constexpr const char* name = #cat;                                          \
        static constexpr NodeRow rows[] = {__VA_ARGS__};                                   \
    };                                                                                     \
    }                                                                                      \
    py::module_ bind##Cat##Nodes(py::module_& nodes, std::string /*package*/) {            \
        return NerixNode::bindCategory<NerixNode::nodes::cat::Category>(nodes);            \
    }

// A category whose node types are not built yet: the submodule alone.
#define NERIX_EMPTY_NODE_CATEGORY(cat, Cat)                                                \
    py::module_ bind##Cat##Nodes(py::module_& nodes, std::string /*package*/) {            \
        return NerixNode::makeCategoryModule(nodes, #cat);                                 \
    }
