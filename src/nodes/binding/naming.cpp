/*
 * Turns native names into parts of Python identifiers. Each character from a fixed set becomes
 * '_', and an accessor stem also upper-cases an ASCII lower-case first letter. A child named
 * "my-light" thus gets the accessors "getMy_light" and "setMy_light".
 */
#include "nodes/binding/naming.h"

#include <cstring>

namespace NerixNode {

void sanitizeIdentifier(std::string& name) {
    static const char forbidden[] = "\\/:?\"<>|-%^{}[]&* ";
    // strchr also matches the forbidden string's terminating NUL, so a NUL byte is tested for and
    // left unchanged.
    for (char& c : name)
        if (c != '\0' && std::strchr(forbidden, c)) c = '_';
}

std::string accessorStem(const std::string& name) {
    std::string s = name;
    sanitizeIdentifier(s);
    // ASCII only: the result must not depend on the process locale.
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

std::string nodeIdentifier(const nodes::Node& node) {
    std::string name = node.name();
    sanitizeIdentifier(name);
    return name;
}

std::string childGetterName(const nodes::Node& child) { return "get" + accessorStem(child.name()); }
std::string childSetterName(const nodes::Node& child) { return "set" + accessorStem(child.name()); }

}  // namespace NerixNode
