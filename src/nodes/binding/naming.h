// How native names become parts of Python method names.
#pragma once

#include <string>

#include "nodes/model/node.h"

namespace NerixNode {

// Replaces each of the characters \ / : ? " < > | - % ^ { } [ ] & * and blank by '_'.
void sanitizeIdentifier(std::string& name);
// The sanitised name with an ASCII lower-case first letter made upper-case: "-x" -> "_x", "ab" -> "Ab".
std::string accessorStem(const std::string& name);
std::string nodeIdentifier(const nodes::Node& node);
std::string childGetterName(const nodes::Node& child);
std::string childSetterName(const nodes::Node& child);

}  // namespace NerixNode
