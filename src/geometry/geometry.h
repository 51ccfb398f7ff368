// Wrappers of native geometries (meshes, spheres, cones) and geometry instances.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "module/handler.h"

namespace NerixNode {

// The polymorphic base of the geometry wrappers: a virtual table first, then the handle wrapper.
class Geometry : public Nerix::CHandler<nerix_geom_t> {
public:
    Geometry() = default;
    Geometry(nerix_geom_t* h, bool isBorrowed) : Nerix::CHandler<nerix_geom_t>(h, isBorrowed) {}
    // A copy never owns; there is no move, so a move is a copy too.
    Geometry(const Geometry& other) : Nerix::CHandler<nerix_geom_t>(other) {}
    virtual ~Geometry() = default;
    // "mesh", "sphere" or "cone"; "This geometry was deleted" without a handle.
    std::string typeName() const;
};

class Mesh : public Geometry {
public:
    using Geometry::Geometry;
    Mesh(const Mesh& other) : Geometry(other) {}
};

class Sphere : public Geometry {
public:
    using Geometry::Geometry;
    Sphere(const Sphere& other) : Geometry(other) {}
};

class Cone : public Geometry {
public:
    using Geometry::Geometry;
    Cone(const Cone& other) : Geometry(other) {}
};

// A borrowed wrapper of the right class for a native geometry, or null for an unknown type.
std::shared_ptr<Geometry> wrapGeometry(nerix_geom_t* handle, const std::string& type);

class Instance : public Nerix::CHandler<nerix_instance_t> {
public:
    Instance() = default;
    Instance(nerix_instance_t* h, bool isBorrowed) : Nerix::CHandler<nerix_instance_t>(h, isBorrowed) {}
    Instance(const Instance&) = default;
    Instance(Instance&&) = default;
};

}  // namespace NerixNode
