// Documentation links of the node class docstrings.
#pragma once

#include <string>

namespace NerixNode {

// The docstring of a node class: its reference page as an iframe, or the bare class name for a
// type without a page.
std::string nodeClassDoc(const std::string& className, const std::string& typePath);

}  // namespace NerixNode
