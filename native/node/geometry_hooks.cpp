// Placeholders of the geometry and instance hooks (see model.h) until the geometry sources land:
// no geometry or instance can be made yet, so none ever reaches a scene, and a scene file that
// holds one is refused. The geometry sources replace this file with the real functions.
#include "model.h"

namespace nerix::node {

struct Geometry {};
struct Instance {};

namespace {
const std::string noName;
}

Geometry* liveGeometry(const void*) { return nullptr; }
Instance* liveInstance(const void*) { return nullptr; }
GeometryPtr copyGeometry(const Geometry&) { return nullptr; }
InstancePtr copyInstance(const Instance&) { return nullptr; }
GeometryPtr adoptGeometry(Geometry*) { return nullptr; }
InstancePtr adoptInstance(Instance*) { return nullptr; }
void destroyGeometry(Geometry* g) { delete g; }
void destroyInstance(Instance* i) { delete i; }
const std::string& geometryName(const Geometry&) { return noName; }
const char* geometryKind(const Geometry&) { return ""; }
void writeGeometryXml(const Geometry&, pugi::xml_node&) {}
void writeGeometryBin(const Geometry&, BinWriter&) {}
void writeInstanceXml(const Instance&, pugi::xml_node&) {}
void writeInstanceBin(const Instance&, BinWriter&) {}

GeometryPtr readGeometryXml(const pugi::xml_node&, std::string& error) {
    error = "geometries are not supported by this build";
    return nullptr;
}
GeometryPtr readGeometryBin(BinReader&, std::string& error) {
    error = "geometries are not supported by this build";
    return nullptr;
}
InstancePtr readInstanceXml(const pugi::xml_node&, std::string& error) {
    error = "instances are not supported by this build";
    return nullptr;
}
InstancePtr readInstanceBin(BinReader&, std::string& error) {
    error = "instances are not supported by this build";
    return nullptr;
}

}  // namespace nerix::node
