// The scene: nodes, geometries and instances, read from and written to the four scene formats.
#pragma once

#include "module/handler.h"

namespace NerixNode {

// The scene formats; the number reaches the native serialiser unchanged.
enum nerixScene_format { VZXML = 0, VZBIN = 1, VZXMLZ = 2, VZBINZ = 3 };

class Scene : public Nerix::CHandler<nerix_scene_t> {
public:
    Scene() = default;
    explicit Scene(const std::string& name) : Nerix::CHandler<nerix_scene_t>(nerixScene_create(name.c_str()), true) {}
    Scene(nerix_scene_t* h, bool isBorrowed) : Nerix::CHandler<nerix_scene_t>(h, isBorrowed) {}
};

}  // namespace NerixNode
