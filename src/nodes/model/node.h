// The wrapper of one native scene node, base of every node class.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "module/handler.h"

namespace NerixNode {
namespace nodes {

class Node : public Nerix::CHandler<nerix_onode_t> {
public:
    Node() = default;
    Node(nerix_onode_t* h, bool isBorrowed) : Nerix::CHandler<nerix_onode_t>(h, isBorrowed) {}
    Node(const std::string& className, const std::string& typeName, const std::string& name);
    Node(const Node&) = default;
    Node(Node&&) = default;

    std::string name() const;
    bool setName(const std::string& name);
    Node parentNode() const;
    std::string comments() const;
    void setComments(const std::string& comment);
    std::vector<Node> children() const;
    Node getChild(const std::string& name) const;
    bool isListType() const;
    std::string listClass() const;
    std::vector<Node> getChildList() const;
    Node getListChild(const std::string& name) const;
    Node clone() const;
    Node setChild(const Node& child);
    std::string className() const;
    std::string typeName() const;
    int32_t getId() const;
    void setId(int32_t id);

    std::vector<nerix_parameter_t*> getParameters() const;
    nerix_parameter_t* findParameter(const std::string& name, const std::string& prefix) const;
};

// The node's own top-level parameter of that exact name, or null.
nerix_parameter_t* findParameterByName(const Node& node, const std::string& name);

// "<nerixnode_ptr: ...>" text of a node.
std::string nodeReprText(const Node& node);

extern const char* const deletedNodeText;

}  // namespace nodes
}  // namespace NerixNode

// The node type hook: gives every node that reaches Python the class registered for its
// category and type.
namespace pybind11 {
template <>
struct polymorphic_type_hook<NerixNode::nodes::Node> {
    static const void* get(const NerixNode::nodes::Node* src, const std::type_info*& type);
};
}  // namespace pybind11
