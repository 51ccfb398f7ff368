// The (category, native type) -> node class map behind the node type hook.
#pragma once

#include <string>
#include <typeinfo>

namespace NerixNode {

void registerNodeClass(const std::string& category, const std::string& nativeType, const std::type_info& type);
// The registered class of that pair, or null.
const std::type_info* findNodeClass(const std::string& category, const std::string& nativeType);

}  // namespace NerixNode
