// Geometries (meshes, spheres, cones) and the instances that place them in a scene.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "module/arrays.h"
#include "module/handler.h"
#include "nodes/model/node.h"

namespace NerixNode {

namespace py = pybind11;

// The wrapper every geometry shares. A copy (or a move, which is the same) never owns: only the
// wrapper made by a library copy releases its geometry.
class Geometry : public Nerix::CHandler<nerix_geom_t> {
public:
    Geometry() = default;
    Geometry(nerix_geom_t* h, bool isBorrowed) : Nerix::CHandler<nerix_geom_t>(h, isBorrowed) {}
    Geometry(const Geometry& other) : Nerix::CHandler<nerix_geom_t>(other) {}
    Geometry(Geometry&& other) : Nerix::CHandler<nerix_geom_t>(static_cast<const Nerix::CHandler<nerix_geom_t>&>(other)) {}
    virtual ~Geometry() = default;
    // Keeps Geometry abstract; the concrete classes do nothing in it.
    virtual void emptyHook() = 0;

    std::string name() const;
    std::string typeName() const;
    int32_t numPrimitives() const;
};

class Mesh : public Geometry {
public:
    using Geometry::Geometry;
    void emptyHook() override {}
};

class Sphere : public Geometry {
public:
    using Geometry::Geometry;
    void emptyHook() override {}
};

class Cone : public Geometry {
public:
    using Geometry::Geometry;
    void emptyHook() override {}
};

class Instance : public Nerix::CHandler<nerix_instance_t> {
public:
    Instance() = default;
    Instance(nerix_instance_t* h, bool isBorrowed) : Nerix::CHandler<nerix_instance_t>(h, isBorrowed) {}
    Instance(const Instance&) = default;
    Instance(Instance&&) = default;

    std::string geometryName() const;
};

extern const char* const deletedGeometryText;
extern const char* const deletedInstanceText;

// Shape checks that print their complaint (flushed) and answer false instead of raising; -1
// stands for any length.
bool checkShape2D(const py::array& array, int rows, int cols);
bool checkSize1D(const py::array& array, int n);

// The Python-facing mesh factory; prints and returns a mesh without a handle for bad input.
std::unique_ptr<Mesh> createMesh(const std::string& name, const Nerix::CArray<double>& vertices,
                                 const Nerix::CArray<float>& normals, const Nerix::CArray<int32_t>& triangles,
                                 const Nerix::CArray<float>& uvs, const Nerix::CArray<int32_t>& matIndices);

// A borrowed wrapper of the right class for a native geometry, or null for an unknown type.
std::shared_ptr<Geometry> wrapGeometry(nerix_geom_t* handle, const std::string& type);

// A new wrapper of the geometry's concrete class owning a library copy; null when there is
// nothing to copy.
std::shared_ptr<Geometry> copyGeometryByType(const Geometry& geometry);
// A mesh owning a library copy; a mesh without a handle when there is nothing to copy.
std::shared_ptr<Mesh> copyMesh(const Mesh& mesh);

std::string geometryReprText(const Geometry& geometry);
std::string instanceReprText(const Instance& instance);

}  // namespace NerixNode
