// Instances: a geometry placed by name, with a transform and an optional material.
#include <algorithm>
#include <cmath>

#include "geometry_model.h"

namespace nerix::node {

// Function-local static, so the registry is built on first use and is ready for any Instance
// constructed before or after it.
Registry<Instance>& instanceRegistry() {
    static Registry<Instance> r;
    return r;
}

// Each constructor adds `this` to the registry so that liveInstance accepts its handle, and the
// destructor removes it so that a released handle reads as null.
Instance::Instance() { instanceRegistry().add(this); }
Instance::Instance(InstanceData data) : InstanceData(std::move(data)) { instanceRegistry().add(this); }
Instance::~Instance() { instanceRegistry().remove(this); }

// The copy is built from the InstanceData base through the registering constructor, so it becomes
// a separate live handle.
InstancePtr Instance::clone() const { return InstancePtr(new Instance(static_cast<const InstanceData&>(*this))); }

// ---- hooks of the scene ----

Instance* liveInstance(const void* handle) { return instanceRegistry().get(handle); }

InstancePtr copyInstance(const Instance& i) { return i.clone(); }

// This refuses a null or unregistered pointer, and one whose caller-held flag is already clear.
// Clearing the flag makes nerixInstance_release refuse it afterwards, so only the returned
// InstancePtr deletes it.
InstancePtr adoptInstance(Instance* i) {
    if (!i || !liveInstance(i) || !i->heldByCaller) return nullptr;
    i->heldByCaller = false;
    return InstancePtr(i);
}

// Only a registered instance is deleted, so a stale or foreign pointer is ignored.
void destroyInstance(Instance* i) {
    if (i && liveInstance(i)) delete i;
}

// The material node is also counted, so a streaming write blocks changes to it as well. A write
// must later add the opposite delta, or every setter keeps refusing this instance.
void markWritten(Instance& i, int delta) {
    i.writers += delta;
    if (i.material) markWritten(*i.material, delta);
}

}  // namespace nerix::node

using namespace nerix::node;

namespace {

// The flag is set before ownership leaves the InstancePtr, so adoptInstance and
// nerixInstance_release both accept the handle. A null pointer gives a null handle.
nerix_instance_t* handOut(InstancePtr i) {
    if (!i) return nullptr;
    i->heldByCaller = true;
    return i.release()->handle();
}

}  // namespace

extern "C" {

NERIX_API nerix_instance_t* nerixInstance_create(void) {
    return guarded("nerixInstance_create", static_cast<nerix_instance_t*>(nullptr),
                   [] { return handOut(InstancePtr(new Instance)); });
}

// The copy is always held by the caller, even when the source belongs to a scene.
NERIX_API nerix_instance_t* nerixInstance_copy(nerix_instance_t* instance) {
    return guarded("nerixInstance_copy", static_cast<nerix_instance_t*>(nullptr), [&]() -> nerix_instance_t* {
        Instance* i = liveInstance(instance);
        return i ? handOut(i->clone()) : nullptr;
    });
}

// The handle is passed by address so the caller's variable can be nulled on success. A null or
// dead handle is ignored silently. A scene's instance is logged and left untouched.
NERIX_API void nerixInstance_release(nerix_instance_t** instance) {
    guardedVoid("nerixInstance_release", [&] {
        if (!instance) return;
        Instance* i = liveInstance(*instance);
        if (!i) return;
        if (!i->heldByCaller)
            return refuse("nerixInstance_release", "instance of \"" + i->geometryName + "\" belongs to a scene and is not released");
        delete i;
        nerix::countRelease("instance");
        *instance = nullptr;
    });
}

// The pointer is to the instance's own 16 doubles and stays valid only while the instance lives.
NERIX_API const double* nerixInstance_getTransform(nerix_instance_t* instance) {
    Instance* i = liveInstance(instance);
    return i ? i->transform.data() : nullptr;
}

NERIX_API bool nerixInstance_setTransform(nerix_instance_t* instance, const double* matrix16) {
    return guarded("nerixInstance_setTransform", false, [&] {
        Instance* i = liveInstance(instance);
        if (!i || !matrix16 || beingWritten(i, "nerixInstance_setTransform", "the instance")) return false;
        // All 16 values are checked before any is copied, so a non-finite entry leaves the whole
        // transform unchanged. Because refuse returns void, the comma operator makes the lambda
        // return false.
        for (int k = 0; k < 16; ++k)
            if (!std::isfinite(matrix16[k]))
                return refuse("nerixInstance_setTransform",
                              "instance of \"" + i->geometryName + "\": a transform value is not finite"),
                       false;
        std::copy(matrix16, matrix16 + 16, i->transform.begin());
        return true;
    });
}

// The pointer stays valid only until the name is set again or the instance is destroyed.
NERIX_API const char* nerixInstance_geometryName(nerix_instance_t* instance) {
    Instance* i = liveInstance(instance);
    return i ? i->geometryName.c_str() : nullptr;
}

NERIX_API void nerixInstance_setGeometryName(nerix_instance_t* instance, const char* name) {
    Instance* i = liveInstance(instance);
    if (i && name && !beingWritten(i, "nerixInstance_setGeometryName", "the instance")) i->geometryName = name;
}

NERIX_API nerix_onode_t* nerixInstance_material(nerix_instance_t* instance) {
    Instance* i = liveInstance(instance);
    return i && i->material ? i->material->handle() : nullptr;
}

// A null `*material` clears the material but still stores `fallback`. A node the caller holds is
// taken over only when keepOriginal is false. Otherwise a deep copy is stored, leaving the
// caller's node and its tree unchanged.
NERIX_API void nerixInstance_setMaterial(nerix_instance_t* instance, nerix_onode_t** material, bool fallback,
                                         bool keepOriginal) {
    guardedVoid("nerixInstance_setMaterial", [&] {
        Instance* i = liveInstance(instance);
        if (!i || !material || beingWritten(i, "nerixInstance_setMaterial", "the instance")) return;
        if (!*material) {
            i->material.reset();
            i->fallback = fallback;
            return;
        }
        Node* n = liveNode(*material);
        if (!n) return refuse("nerixInstance_setMaterial", "instance of \"" + i->geometryName + "\": no material node");
        if (!keepOriginal && isExternal(n)) {
            // Taken over: the instance keeps the caller's node itself, which the caller no longer
            // holds. A node inside a tree or a scene stays there and is copied instead.
            i->material = n->shared_from_this();
            // The shared pointer is taken first, so dropping the caller's hold here cannot free
            // the node.
            releaseExternal(n);
            *material = nullptr;
        } else {
            i->material = copyNode(*n);
        }
        i->fallback = fallback;
    });
}

NERIX_API char* nerixInstance_serialize(nerix_instance_t* instance, bool binary, int* size) {
    // `*size` is zeroed before anything else, so a dead handle or a caught exception reports 0
    // alongside the null result.
    if (size) *size = 0;
    return guarded("nerixInstance_serialize", static_cast<char*>(nullptr), [&]() -> char* {
        Instance* i = liveInstance(instance);
        if (!i) return nullptr;
        std::string data = serializeInstance(*i, binary);
        if (size) *size = static_cast<int>(data.size());
        return nerix::makeBuffer(data.data(), data.size());
    });
}

}  // extern "C"
