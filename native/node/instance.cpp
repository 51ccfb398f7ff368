// Instances: a geometry placed by name, with a transform and an optional material.
#include <cmath>

#include "geometry_model.h"

using namespace nerix::geom;

extern "C" {

NERIX_API nerix_instance_t* nerixInstance_create(void) { return adopt(std::make_unique<Instance>()); }

NERIX_API nerix_instance_t* nerixInstance_copy(nerix_instance_t* instance) {
    Instance* i = liveInstance(instance);
    return i ? adopt(cloneInstance(*i)) : nullptr;
}

NERIX_API void nerixInstance_release(nerix_instance_t** instance) {
    if (!instance) return;
    destroy(liveInstance(*instance));
    *instance = nullptr;
}

NERIX_API const double* nerixInstance_getTransform(nerix_instance_t* instance) {
    Instance* i = liveInstance(instance);
    return i ? i->transform.data() : nullptr;
}

NERIX_API void nerixInstance_setTransform(nerix_instance_t* instance, const double* matrix16) {
    Instance* i = liveInstance(instance);
    if (!i || !matrix16) return;
    for (int k = 0; k < 16; ++k) {
        if (!std::isfinite(matrix16[k])) {
            nerix::log(Error, "instance of '" + i->geometryName + "': a transform with a value that is not finite was refused");
            return;
        }
    }
    std::copy(matrix16, matrix16 + 16, i->transform.begin());
}

NERIX_API const char* nerixInstance_geometryName(nerix_instance_t* instance) {
    Instance* i = liveInstance(instance);
    return i ? i->geometryName.c_str() : nullptr;
}

NERIX_API void nerixInstance_setGeometryName(nerix_instance_t* instance, const char* name) {
    Instance* i = liveInstance(instance);
    if (i && name) i->geometryName = name;
}

NERIX_API nerix_onode_t* nerixInstance_material(nerix_instance_t* instance) {
    Instance* i = liveInstance(instance);
    return i && i->material ? i->material->node() : nullptr;
}

NERIX_API void nerixInstance_setMaterial(nerix_instance_t* instance, nerix_onode_t** material, bool fallback,
                                         bool keepOriginal) {
    Instance* i = liveInstance(instance);
    if (!i || !material) return;
    if (!*material) {
        i->material.reset();
        i->fallback = fallback;
        return;
    }
    // The copy also proves the node is live: a released or foreign handle is refused here.
    SharedMaterial copy = copyMaterial(*material);
    if (!copy) {
        nerix::log(Warning, "instance of '" + i->geometryName + "': the material node is not valid; nothing was set");
        return;
    }
    i->material = std::move(copy);
    i->fallback = fallback;
    // Taking over a node that sits inside a tree would tear it out of its parent: only a root
    // node is consumed.
    if (!keepOriginal && !nerixNode_parentNode(*material)) {
        nerixNode_release(material);
        *material = nullptr;
    }
}

NERIX_API char* nerixInstance_serialize(nerix_instance_t* instance, bool binary, int* size) {
    Instance* i = liveInstance(instance);
    if (size) *size = 0;
    if (!i) return nullptr;
    std::string data = serialize(*i, binary);
    if (size) *size = static_cast<int>(data.size());
    return nerix::makeBuffer(data.data(), data.size());
}

}  // extern "C"
