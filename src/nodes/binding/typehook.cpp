#include "nodes/binding/typehook.h"

#include <map>
#include <utility>

namespace NerixNode {
namespace {
// Filled while the categories register, read only afterwards (always under the interpreter lock).
std::map<std::pair<std::string, std::string>, const std::type_info*>& classes() {
    static auto* map = new std::map<std::pair<std::string, std::string>, const std::type_info*>();
    return *map;
}
}  // namespace

void registerNodeClass(const std::string& category, const std::string& nativeType, const std::type_info& type) {
    classes()[{category, nativeType}] = &type;
}

const std::type_info* findNodeClass(const std::string& category, const std::string& nativeType) {
    auto it = classes().find({category, nativeType});
    return it == classes().end() ? nullptr : it->second;
}

}  // namespace NerixNode
