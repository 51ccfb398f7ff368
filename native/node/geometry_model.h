// Geometries (meshes, spheres, cones) and instances of the node library: the objects behind the
// geometry hooks of model.h, their checks, and their text (XML) and binary forms.
#pragma once

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "binio.h"
#include "model.h"

// Visible outside the library for the native tests, like NERIX_INTERNAL.
#pragma GCC visibility push(default)
namespace nerix::node {

enum class GeometryKind : uint8_t { Mesh = 0, Sphere = 1, Cone = 2 };
const char* kindName(GeometryKind kind);
bool kindFromName(std::string_view name, GeometryKind* kind);

struct LayerRef {
    int32_t layer = 0;
    std::vector<std::string> names;
};

// The arrays of a mesh, counted in values (three per vertex or triangle, two per uv row).
struct MeshData {
    RawArray<double> vertices;
    RawArray<float> vertexNormals;  // as given; empty: computed when first read (Geometry::vertexNormals)
    RawArray<float> uvs;            // empty, or two values per vertex
    RawArray<int32_t> triangles;
    RawArray<int32_t> materialIndices;  // empty, or one per triangle
};

// Everything a geometry holds; copyable. A held material node is shared by a plain copy of this
// struct: Geometry::clone deep-copies it.
struct GeometryData {
    GeometryKind kind = GeometryKind::Mesh;
    std::string name;
    std::string materialName;
    NodePtr material;
    std::vector<LayerRef> layers;
    // Mesh.
    MeshData mesh;
    // Sphere: its radius. Cone: `rtop`, its radius at z = 1 in its own space, the base of radius 1
    // standing at z = 0 (the renderer's reading too).
    float size = 0.0f;
    bool reverse = false;
};

// A live geometry: registered while it exists, so its address is a valid handle.
struct NERIX_INTERNAL Geometry : GeometryData, WriteGuarded {
    Geometry();
    explicit Geometry(GeometryData data);
    ~Geometry();
    Geometry(const Geometry&) = delete;
    Geometry& operator=(const Geometry&) = delete;

    // True while the caller holds it (made by a create or copy function and not yet released or
    // taken over by a scene). Only such a geometry may be released by the caller.
    bool heldByCaller = false;

    nerix_geom_t* handle() { return reinterpret_cast<nerix_geom_t*>(this); }
    int32_t numPrimitives() const;
    void addLayerRef(int32_t layer, const std::vector<std::string>& names);
    GeometryPtr clone() const;  // material deep-copied
    // The unit normals of a mesh's triangles (zero for a degenerate one), three values each.
    // Computed on first use: they cost as much as the rest of a mesh and few callers want them.
    const std::vector<float>& triangleNormals() const;
    // The vertex normals of a mesh: those given, else the area-weighted ones (computeVertexNormals),
    // computed on first use for the same reason. Every reader of a mesh's normals goes through
    // here; the mesh arrays never change once the geometry is made.
    const RawArray<float>& vertexNormals() const;

private:
    mutable std::once_flag normalsOnce_, vertexNormalsOnce_;
    mutable std::vector<float> triangleNormals_;
    mutable RawArray<float> computedVertexNormals_;
};

struct InstanceData {
    std::array<double, 16> transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::string geometryName;
    // Shared with the copies of this instance.
    NodePtr material;
    // True: the material applies only where the geometry has none of its own; false: it
    // overrides the geometry's material.
    bool fallback = false;
};

struct NERIX_INTERNAL Instance : InstanceData, WriteGuarded {
    Instance();
    explicit Instance(InstanceData data);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool heldByCaller = false;  // as for geometries

    nerix_instance_t* handle() { return reinterpret_cast<nerix_instance_t*>(this); }
    InstancePtr clone() const;  // material shared
};

Registry<Geometry>& geometryRegistry();
Registry<Instance>& instanceRegistry();

// Checks a mesh: counts, triangle indices, material indices, finite vertices. On failure returns
// false and says why in `error`.
bool checkMesh(const MeshData& data, std::string& error);

// The checks of mesh arrays, a block at a time: each returns the index of the first bad value of
// the `k` it is given, or `k`. Vertices are finite, triangles refer to existing vertices, material
// indices are not negative.
size_t firstNonFinite(const double* v, size_t k);
struct FirstBadIndex {
    size_t vertexCount;
    size_t operator()(const int32_t* v, size_t k) const;
};
size_t firstNegative(const int32_t* v, size_t k);
// What is wrong with the value at `index` of the array.
std::string notFinite(size_t index);
std::string badTriangle(size_t index, int32_t value, size_t vertexCount);
std::string negativeMaterial(size_t index, int32_t value);

// The mesh arrays, filled from outside memory (the caller's arrays, a file's bytes; any alignment)
// one block at a time, each block checked while it is in cache: a single pass over the input.
// Each returns false with `error` naming the first bad value.
bool copyVertices(RawArray<double>& out, const void* values, size_t count, std::string& error);  // finite
bool copyTriangles(RawArray<int32_t>& out, const void* values, size_t count, size_t vertexCount,
                   std::string& error);  // indices of existing vertices
bool copyMaterialIndices(RawArray<int32_t>& out, const void* values, size_t count, std::string& error);  // >= 0
void copyFloats(RawArray<float>& out, const void* values, size_t count);
// The checks of checkMesh that compare the counts of the arrays, once they are filled.
bool checkMeshCounts(const MeshData& data, std::string& error);
// The area-weighted vertex normals of a checked mesh: at each vertex the normalised sum of the
// cross products of its triangles' edges (twice their areas), zero where that sum is zero.
RawArray<float> computeVertexNormals(const MeshData& data);
// Sizes of spheres and cones: finite and not negative.
inline bool validSize(float v) { return v >= 0.0f && v <= 3.4028234663852886e38f; }

// Whole serialisations of one object (what nerixGeometry_serialize and nerixInstance_serialize
// give): the text form is the object's element, the binary form a mark followed by its record.
std::string serializeGeometry(const Geometry& g, bool binary);
std::string serializeInstance(const Instance& i, bool binary);
// Reads a whole serialisation of either form (detected by its first bytes); null with `error`.
std::unique_ptr<Geometry> parseGeometry(std::string_view data, std::string& error);
std::unique_ptr<Instance> parseInstance(std::string_view data, std::string& error);

// The text form, inside a scene or alone:
//   <geometry type="mesh|sphere|cone" name=".." material="..">   (sphere: radius="..", cone: rtop="..",
//                                                                   both: reverse="true|false")
//     <vertices count="N">x y z ...</vertices>  <normals/> <uvs/> <triangles/> <materialindices/>
//     <layer index="i"><ref name=".."/>...</layer>
//     <material>(the node's own element)</material>
//   </geometry>
//   <instance geometry=".." fallback="true|false"><transform>16 numbers, row by row</transform>
//     <material>...</material></instance>
// Numbers are written in their shortest exact form, so a round trip keeps every bit.

}  // namespace nerix::node
#pragma GCC visibility pop
