// Geometries: the object model shared by meshes, spheres and cones, the scene hooks, and the C
// functions.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "geometry_model.h"

namespace nerix::node {

// Any value outside the three kinds also gives "mesh".
const char* kindName(GeometryKind kind) {
    switch (kind) {
        case GeometryKind::Mesh: return "mesh";
        case GeometryKind::Sphere: return "sphere";
        case GeometryKind::Cone: return "cone";
    }
    return "mesh";
}

// For an unknown name, *kind is left unchanged and the function returns false.
bool kindFromName(std::string_view name, GeometryKind* kind) {
    if (name == "mesh") *kind = GeometryKind::Mesh;
    else if (name == "sphere") *kind = GeometryKind::Sphere;
    else if (name == "cone") *kind = GeometryKind::Cone;
    else return false;
    return true;
}

// Every Geometry adds itself in its constructors and removes itself in its destructor, so the
// registry holds exactly the live geometries, which liveGeometry relies on.
Registry<Geometry>& geometryRegistry() {
    static Registry<Geometry> r;
    return r;
}

Geometry::Geometry() { geometryRegistry().add(this); }
Geometry::Geometry(GeometryData data) : GeometryData(std::move(data)) { geometryRegistry().add(this); }
Geometry::~Geometry() { geometryRegistry().remove(this); }

// A mesh has one primitive per triangle, so 12 triangle values give 4; a sphere or a cone counts
// as 1.
int32_t Geometry::numPrimitives() const {
    if (kind == GeometryKind::Mesh) return static_cast<int32_t>(mesh.triangles.size() / 3);
    return 1;
}

// Merges names into the entry for layer, creating the entry if needed and skipping names already
// present. Adding {"a", "b"} and then {"b", "c"} to layer 2 leaves one entry holding a, b and c.
// An empty name list still creates the entry.
void Geometry::addLayerRef(int32_t layer, const std::vector<std::string>& names) {
    auto it = std::find_if(layers.begin(), layers.end(), [&](const LayerRef& r) { return r.layer == layer; });
    if (it == layers.end()) {
        layers.push_back({layer, {}});
        it = layers.end() - 1;
    }
    for (const std::string& n : names)
        if (std::find(it->names.begin(), it->names.end(), n) == it->names.end()) it->names.push_back(n);
}

GeometryPtr Geometry::clone() const {
    // The copy is built through the GeometryData constructor, so it registers as a new live
    // geometry.
    GeometryPtr copy(new Geometry(static_cast<const GeometryData&>(*this)));
    // A geometry's material is its own: edits to the copy's material leave the source alone.
    if (material) copy->material = copyNode(*material);
    return copy;
}

namespace {

// Writes (b - a) × (c - a). The result is perpendicular to triangle abc, twice its area in length,
// and points by the right-hand rule over a, b, c.
void cross(const double* a, const double* b, const double* c, double* out) {
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    out[0] = e1[1] * e2[2] - e1[2] * e2[1];
    out[1] = e1[2] * e2[0] - e1[0] * e2[2];
    out[2] = e1[0] * e2[1] - e1[1] * e2[0];
}

// Unit length, or zero for a zero (degenerate) vector.
void normalizeInto(const double* v, float* out) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero-length vector, such as one from a triangle with collinear corners, gives (0, 0, 0)
    // instead of dividing by zero.
    for (int k = 0; k < 3; ++k) out[k] = len > 0.0 ? static_cast<float>(v[k] / len) : 0.0f;
}

// Copies `count` values of T from `src` into `out`, a block at a time, and asks `firstBad` for the
// index of the first bad value of each block (or the block's size) while the block is in cache.
// Returns the index of the first bad value, or `count`.
template <class T, class FirstBad>
size_t copyChecked(RawArray<T>& out, const void* src, size_t count, FirstBad&& firstBad) {
    // Blocks are 8192 bytes: 1024 doubles or 2048 int32 values.
    constexpr size_t block = 8192 / sizeof(T);
    out.resize(count);  // left uninitialised: filled block by block below
    const char* from = static_cast<const char*>(src);
    for (size_t at = 0; at < count; at += block) {
        const size_t k = std::min(block, count - at);
        std::memcpy(out.data() + at, from + at * sizeof(T), k * sizeof(T));
        // Copying stops at the first bad value, and the blocks after it are never written, so out
        // holds usable data only when count is returned.
        const size_t bad = firstBad(out.data() + at, k);
        if (bad < k) return at + bad;
    }
    return count;
}

}  // namespace

// The loops below only combine flags or extremes, so that the compiler vectorises them; the
// position of a bad value is looked for only when a block holds one.
size_t firstNonFinite(const double* v, size_t k) {
    // A value is not finite when its exponent bits are all set: adding one to the exponent field
    // then carries into the sign bit, and only then.
    constexpr uint64_t exponent = 0x7FF0000000000000ull, exponentOne = 0x0010000000000000ull;
    // Example: 1.0 has the exponent field 0x3FF, which becomes 0x400 with the sign bit clear.
    // Infinity and NaN have 0x7FF, which becomes 0x800 and sets bit 63. ORing every sum keeps bit
    // 63 if any value was not finite.
    uint64_t any = 0;
    for (size_t i = 0; i < k; ++i) {
        uint64_t bits;
        std::memcpy(&bits, v + i, 8);
        any |= (bits & exponent) + exponentOne;
    }
    // The slow search runs only when the fast pass has seen a non-finite value.
    if (!(any >> 63)) return k;
    for (size_t i = 0; i < k; ++i)
        if (!std::isfinite(v[i])) return i;
    return k;
}

size_t FirstBadIndex::operator()(const int32_t* v, size_t k) const {
    // As unsigned, a negative index is above every vertex count.
    uint32_t top = 0;
    // -1 becomes 4294967295, so one maximum catches both negative and too-large indices.
    for (size_t i = 0; i < k; ++i) top = std::max(top, static_cast<uint32_t>(v[i]));
    // With a vertexCount of 0 this never holds, so every index is refused.
    if (top < vertexCount) return k;
    for (size_t i = 0; i < k; ++i)
        if (v[i] < 0 || static_cast<size_t>(v[i]) >= vertexCount) return i;
    return k;
}

size_t firstNegative(const int32_t* v, size_t k) {
    // low starts at 0 and so stays 0 unless some value is negative.
    int32_t low = 0;
    for (size_t i = 0; i < k; ++i) low = std::min(low, v[i]);
    if (low >= 0) return k;
    for (size_t i = 0; i < k; ++i)
        if (v[i] < 0) return i;
    return k;
}

// index counts values, three per vertex, so value 7 belongs to vertex 2.
std::string notFinite(size_t index) { return "vertex " + std::to_string(index / 3) + " is not finite"; }

// index counts values, three per triangle, and value is the offending index as it was copied.
std::string badTriangle(size_t index, int32_t value, size_t vertexCount) {
    return "triangle " + std::to_string(index / 3) + " refers to vertex " + std::to_string(value) + " but the mesh has " +
           std::to_string(vertexCount) + " vertices";
}

// There is one material index per triangle, so index already is the triangle number.
std::string negativeMaterial(size_t index, int32_t value) {
    return "triangle " + std::to_string(index) + " has the negative material index " + std::to_string(value);
}

// Copies count doubles and fails at the first non-finite one, putting its vertex into error.
bool copyVertices(RawArray<double>& out, const void* values, size_t count, std::string& error) {
    const size_t bad = copyChecked(out, values, count, firstNonFinite);
    if (bad == count) return true;
    error = notFinite(bad);
    return false;
}

// vertexCount must be known before the triangles are copied, because each index is checked against
// it.
bool copyTriangles(RawArray<int32_t>& out, const void* values, size_t count, size_t vertexCount, std::string& error) {
    const size_t bad = copyChecked(out, values, count, FirstBadIndex{vertexCount});
    if (bad == count) return true;
    error = badTriangle(bad, out[bad], vertexCount);
    return false;
}

bool copyMaterialIndices(RawArray<int32_t>& out, const void* values, size_t count, std::string& error) {
    const size_t bad = copyChecked(out, values, count, firstNegative);
    if (bad == count) return true;
    error = negativeMaterial(bad, out[bad]);
    return false;
}

// The floats are copied without checks; their counts are compared later by checkMeshCounts.
void copyFloats(RawArray<float>& out, const void* values, size_t count) {
    out.resize(count);  // left uninitialised: filled at once
    if (count) std::memcpy(out.data(), values, count * sizeof(float));
}

// Checks counts only. Example: 9 vertex values (3 vertices) and 6 triangle values (2 triangles)
// pass with normals empty or 9 values, uvs empty or 6 values, and material indices empty or 2.
bool checkMeshCounts(const MeshData& d, std::string& error) {
    if (d.vertices.size() % 3 != 0) {
        error = "vertex value count " + std::to_string(d.vertices.size()) + " is not a multiple of 3";
        return false;
    }
    if (d.triangles.size() % 3 != 0) {
        error = "triangle value count " + std::to_string(d.triangles.size()) + " is not a multiple of 3";
        return false;
    }
    const size_t nv = d.vertices.size() / 3;
    const size_t nt = d.triangles.size() / 3;
    if (!d.vertexNormals.empty() && d.vertexNormals.size() != d.vertices.size()) {
        error = "normal value count " + std::to_string(d.vertexNormals.size()) + " differs from the vertex value count " +
                std::to_string(d.vertices.size());
        return false;
    }
    if (!d.uvs.empty() && d.uvs.size() != nv * 2) {
        error = "uv value count " + std::to_string(d.uvs.size()) + " is not two per vertex (" + std::to_string(nv) +
                " vertices)";
        return false;
    }
    if (!d.materialIndices.empty() && d.materialIndices.size() != nt) {
        error = "material index count " + std::to_string(d.materialIndices.size()) + " differs from the triangle count " +
                std::to_string(nt);
        return false;
    }
    return true;
}

// Each triangle adds its unnormalised cross product to all three of its corners, so larger
// triangles weigh more; the sums are then scaled to unit length. Every index must already be in
// range, as checkMesh and copyTriangles ensure.
RawArray<float> computeVertexNormals(const MeshData& d) {
    const size_t nv = d.vertices.size() / 3;
    const size_t nt = d.triangles.size() / 3;
    std::vector<double> sums(nv * 3, 0.0);
    for (size_t t = 0; t < nt; ++t) {
        const int32_t* tri = &d.triangles[t * 3];
        double n[3];
        cross(&d.vertices[tri[0] * 3], &d.vertices[tri[1] * 3], &d.vertices[tri[2] * 3], n);
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) sums[tri[c] * 3 + k] += n[k];
    }
    RawArray<float> normals(nv * 3);  // every value written below
    for (size_t v = 0; v < nv; ++v) normalizeInto(&sums[v * 3], &normals[v * 3]);
    return normals;
}

// Meant for mesh data not built through the copy functions. It runs the same checks and error
// texts in the same order, so its errors read alike.
bool checkMesh(const MeshData& d, std::string& error) {
    if (!checkMeshCounts(d, error)) return false;
    // Checked in place, as the copies check them.
    const size_t nv = d.vertices.size() / 3;
    const size_t badVertex = firstNonFinite(d.vertices.data(), d.vertices.size());
    if (badVertex < d.vertices.size()) return error = notFinite(badVertex), false;
    const size_t badIndex = FirstBadIndex{nv}(d.triangles.data(), d.triangles.size());
    if (badIndex < d.triangles.size()) return error = badTriangle(badIndex, d.triangles[badIndex], nv), false;
    const size_t badMaterial = firstNegative(d.materialIndices.data(), d.materialIndices.size());
    if (badMaterial < d.materialIndices.size())
        return error = negativeMaterial(badMaterial, d.materialIndices[badMaterial]), false;
    return true;
}

const RawArray<float>& Geometry::vertexNormals() const {
    // Normals given with the mesh, and any non-mesh kind, return the stored array. Otherwise
    // normals are computed once, and call_once makes concurrent first calls wait for that one
    // computation.
    if (kind != GeometryKind::Mesh || !mesh.vertexNormals.empty()) return mesh.vertexNormals;
    std::call_once(vertexNormalsOnce_, [this] { computedVertexNormals_ = computeVertexNormals(mesh); });
    return computedVertexNormals_;
}

const std::vector<float>& Geometry::triangleNormals() const {
    // Computed on the first call only: call_once runs the body once, so every later call returns
    // the same array. Non-mesh kinds leave the array unfilled.
    std::call_once(normalsOnce_, [this] {
        if (kind != GeometryKind::Mesh) return;
        const size_t nt = mesh.triangles.size() / 3;
        triangleNormals_.assign(nt * 3, 0.0f);
        for (size_t t = 0; t < nt; ++t) {
            const int32_t* tri = &mesh.triangles[t * 3];
            double n[3];
            cross(&mesh.vertices[tri[0] * 3], &mesh.vertices[tri[1] * 3], &mesh.vertices[tri[2] * 3], n);
            normalizeInto(n, &triangleNormals_[t * 3]);
        }
    });
    return triangleNormals_;
}

// ---- hooks of the scene ----

Geometry* liveGeometry(const void* handle) { return geometryRegistry().get(handle); }

GeometryPtr copyGeometry(const Geometry& g) { return g.clone(); }

// Takes over only a live geometry that the caller holds. Clearing heldByCaller makes
// nerixGeometry_release refuse it from then on.
GeometryPtr adoptGeometry(Geometry* g) {
    if (!g || !liveGeometry(g) || !g->heldByCaller) return nullptr;
    g->heldByCaller = false;
    return GeometryPtr(g);
}

void destroyGeometry(Geometry* g) {
    // Pointers that are not in the registry, such as already deleted ones, are ignored.
    if (g && liveGeometry(g)) delete g;
}

// The writer count moves by delta on the geometry and also on its own material node, so a write on
// the geometry counts as one on its material.
void markWritten(Geometry& g, int delta) {
    g.writers += delta;
    if (g.material) markWritten(*g.material, delta);
}

const std::string& geometryName(const Geometry& g) { return g.name; }
const char* geometryKind(const Geometry& g) { return kindName(g.kind); }

}  // namespace nerix::node

using namespace nerix::node;

namespace {

// A new geometry handed to the caller.
nerix_geom_t* handOut(GeometryPtr g) {
    // Ownership passes to the caller. heldByCaller marks the geometry so that
    // nerixGeometry_release deletes it and adoptGeometry accepts it.
    if (!g) return nullptr;
    g->heldByCaller = true;
    return g.release()->handle();
}

Geometry* geometryOfKind(nerix_geom_t* handle, GeometryKind kind) {
    // Null when the handle is not a live geometry or is of another kind, so a sphere call on a
    // cone fails.
    Geometry* g = liveGeometry(handle);
    return g && g->kind == kind ? g : nullptr;
}

// size is the sphere's radius or the cone's rtop; a refused size gives null and a message naming
// the kind and name.
nerix_geom_t* createAnalytic(const char* function, GeometryKind kind, const char* name, float size, bool reverse) {
    return guarded(function, static_cast<nerix_geom_t*>(nullptr), [&]() -> nerix_geom_t* {
        if (!validSize(size)) {
            refuse(function, std::string("the ") + kindName(kind) + " \"" + textOf(name) +
                                 "\" needs a size that is finite and not negative");
            return nullptr;
        }
        GeometryPtr g(new Geometry);
        g->kind = kind;
        g->name = textOf(name);
        g->size = size;
        g->reverse = reverse;
        return handOut(std::move(g));
    });
}

bool setSize(nerix_geom_t* handle, GeometryKind kind, float size, const char* function) {
    Geometry* g = geometryOfKind(handle, kind);
    // Returns false, keeping the old size, for a wrong handle or kind, a negative or non-finite
    // size, or a geometry that beingWritten reports as being written.
    if (!g || !validSize(size) || beingWritten(g, function, "the geometry")) return false;
    g->size = size;
    return true;
}

bool setReverse(nerix_geom_t* handle, GeometryKind kind, bool reverse, const char* function) {
    Geometry* g = geometryOfKind(handle, kind);
    if (!g || beingWritten(g, function, "the geometry")) return false;
    g->reverse = reverse;
    return true;
}

template <class T>
const T* meshArray(nerix_geom_t* handle, RawArray<T> MeshData::*member) {
    Geometry* g = geometryOfKind(handle, GeometryKind::Mesh);
    return g && !(g->mesh.*member).empty() ? (g->mesh.*member).data() : nullptr;
}

template <class T>
int32_t meshArraySize(nerix_geom_t* handle, RawArray<T> MeshData::*member) {
    Geometry* g = geometryOfKind(handle, GeometryKind::Mesh);
    return g ? static_cast<int32_t>((g->mesh.*member).size()) : 0;
}

}  // namespace

extern "C" {

// Null only when the handle is not a live geometry.
NERIX_API const char* nerixGeometry_getType(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    return g ? kindName(g->kind) : nullptr;
}

NERIX_API const char* nerixGeometry_name(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    // Points into the geometry's own name, which nerixGeometry_setName replaces.
    return g ? g->name.c_str() : nullptr;
}

NERIX_API void nerixGeometry_setName(nerix_geom_t* geometry, const char* name) {
    Geometry* g = liveGeometry(geometry);
    // A null name is ignored rather than clearing the name.
    if (g && name && !beingWritten(g, "nerixGeometry_setName", "the geometry")) g->name = name;
}

NERIX_API int32_t nerixGeometry_numPrimitives(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    return g ? g->numPrimitives() : 0;
}

NERIX_API void nerixGeometry_setMaterialName(nerix_geom_t* geometry, const char* name) {
    Geometry* g = liveGeometry(geometry);
    if (!g || !name || beingWritten(g, "nerixGeometry_setMaterialName", "the geometry")) return;
    g->materialName = name;
    // A held node of another name no longer is the geometry's material: the name now refers to
    // a material of the scene.
    if (g->material && g->material->name != g->materialName) g->material.reset();
}

NERIX_API void nerixGeometry_setMaterial(nerix_geom_t* geometry, nerix_onode_t* material) {
    guardedVoid("nerixGeometry_setMaterial", [&] {
        Geometry* g = liveGeometry(geometry);
        if (!g || beingWritten(g, "nerixGeometry_setMaterial", "the geometry")) return;
        Node* n = liveNode(material);
        if (!n) return refuse("nerixGeometry_setMaterial", "geometry \"" + g->name + "\": no material node");
        // The geometry takes a copy, so later edits to the passed node do not reach it; the
        // material name follows the node's name.
        g->material = copyNode(*n);
        g->materialName = n->name;
    });
}

NERIX_API char* nerixGeometry_getMaterialName(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    // Returns text built by makeText from the name, not a pointer into the geometry.
    return g ? nerix::makeText(g->materialName) : nullptr;
}

NERIX_API nerix_onode_t* nerixGeometry_getMaterial(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    // Gives the handle of the geometry's own copy of the material, or null when only a material
    // name is set.
    return g && g->material ? g->material->handle() : nullptr;
}

NERIX_API void nerixGeometry_addLayerRef(nerix_geom_t* geometry, int32_t layer, const char* const* names) {
    guardedVoid("nerixGeometry_addLayerRef", [&] {
        Geometry* g = liveGeometry(geometry);
        if (!g || beingWritten(g, "nerixGeometry_addLayerRef", "the geometry")) return;
        std::vector<std::string> list;
        // names is a null-terminated list; a null list adds no names but still records the layer.
        for (size_t i = 0; names && names[i]; ++i) list.emplace_back(names[i]);
        g->addLayerRef(layer, list);
    });
}

// The copy is new and always handed to the caller, whoever holds the source.
NERIX_API nerix_geom_t* nerixGeometry_copy(nerix_geom_t* geometry) {
    return guarded("nerixGeometry_copy", static_cast<nerix_geom_t*>(nullptr), [&]() -> nerix_geom_t* {
        Geometry* g = liveGeometry(geometry);
        return g ? handOut(g->clone()) : nullptr;
    });
}

NERIX_API void nerixGeometry_release(nerix_geom_t** geometry) {
    guardedVoid("nerixGeometry_release", [&] {
        if (!geometry) return;
        Geometry* g = liveGeometry(*geometry);
        if (!g) return;
        // Geometries adopted by a scene stay alive. Only caller-held ones are deleted, after which
        // the caller's pointer is cleared.
        if (!g->heldByCaller)
            return refuse("nerixGeometry_release", "geometry \"" + g->name + "\" belongs to a scene and is not released");
        delete g;
        nerix::countRelease("geometry");
        *geometry = nullptr;
    });
}

NERIX_API char* nerixGeometry_serialize(nerix_geom_t* geometry, bool binary, int* size) {
    // size is zeroed first, so it reads 0 whenever null is returned.
    if (size) *size = 0;
    return guarded("nerixGeometry_serialize", static_cast<char*>(nullptr), [&]() -> char* {
        Geometry* g = liveGeometry(geometry);
        if (!g) return nullptr;
        std::string data = serializeGeometry(*g, binary);
        if (size) *size = static_cast<int>(data.size());
        return nerix::makeBuffer(data.data(), data.size());
    });
}

NERIX_API nerix_geom_t* nerixMesh_create(const char* name, const double* vertices, const float* normals,
                                         const float* uvs, int32_t vertexValueCount, const int32_t* triangles,
                                         const int32_t* materialIndices, int32_t triangleValueCount,
                                         int32_t normalValueCount) {
    return guarded("nerixMesh_create", static_cast<nerix_geom_t*>(nullptr), [&]() -> nerix_geom_t* {
        const std::string meshName = textOf(name);
        auto refuseMesh = [&](const std::string& why) -> nerix_geom_t* {
            refuse("nerixMesh_create", "mesh \"" + meshName + "\": " + why);
            return nullptr;
        };
        // These checks run before any copy: negative counts first, then null arrays with non-zero
        // counts, then the multiples of 3.
        if (vertexValueCount < 0 || triangleValueCount < 0 || normalValueCount < 0) return refuseMesh("a negative count");
        if (vertexValueCount > 0 && !vertices) return refuseMesh("vertex values counted but none given");
        if (triangleValueCount > 0 && !triangles) return refuseMesh("triangle values counted but none given");
        if (normalValueCount > 0 && !normals) return refuseMesh("normal values counted but none given");

        GeometryData d;
        d.kind = GeometryKind::Mesh;
        d.name = meshName;
        MeshData& m = d.mesh;
        if (vertexValueCount % 3 != 0)
            return refuseMesh("vertex value count " + std::to_string(vertexValueCount) + " is not a multiple of 3");
        if (triangleValueCount % 3 != 0)
            return refuseMesh("triangle value count " + std::to_string(triangleValueCount) + " is not a multiple of 3");
        // The number of vertices; triangles are checked against it, which is why the vertices are
        // copied first.
        const size_t nv = static_cast<size_t>(vertexValueCount) / 3;
        // One copy of each array straight into the mesh, checked as it lands.
        std::string error;
        if (vertices && !copyVertices(m.vertices, vertices, static_cast<size_t>(vertexValueCount), error))
            return refuseMesh(error);
        // normalValueCount is taken as given; checkMeshCounts below refuses it unless it equals
        // vertexValueCount.
        if (normals) copyFloats(m.vertexNormals, normals, static_cast<size_t>(normalValueCount));
        // uvs is read as two floats per vertex, so 4 vertices copy 8 floats; with no vertices it
        // is skipped.
        if (uvs && vertexValueCount >= 3) copyFloats(m.uvs, uvs, nv * 2);
        if (triangles && !copyTriangles(m.triangles, triangles, static_cast<size_t>(triangleValueCount), nv, error))
            return refuseMesh(error);
        // There is one material index per triangle, so 9 triangle values read 3 indices.
        if (materialIndices && triangleValueCount >= 3 &&
            !copyMaterialIndices(m.materialIndices, materialIndices, static_cast<size_t>(triangleValueCount) / 3, error))
            return refuseMesh(error);
        // This final check catches a wrong normal count; the uv and material index counts already
        // match by construction.
        if (!checkMeshCounts(m, error)) return refuseMesh(error);
        return handOut(GeometryPtr(new Geometry(std::move(d))));
    });
}

NERIX_API const double* nerixMesh_getVertices(nerix_geom_t* mesh) { return meshArray(mesh, &MeshData::vertices); }
NERIX_API int32_t nerixMesh_getVerticesSize(nerix_geom_t* mesh) { return meshArraySize(mesh, &MeshData::vertices); }
NERIX_API const int32_t* nerixMesh_getTriangles(nerix_geom_t* mesh) { return meshArray(mesh, &MeshData::triangles); }
NERIX_API int32_t nerixMesh_getTrianglesSize(nerix_geom_t* mesh) { return meshArraySize(mesh, &MeshData::triangles); }
NERIX_API const float* nerixMesh_getVertexNormals(nerix_geom_t* mesh) {
    return guarded("nerixMesh_getVertexNormals", static_cast<const float*>(nullptr), [&]() -> const float* {
        Geometry* g = geometryOfKind(mesh, GeometryKind::Mesh);
        // vertexNormals may compute the normals on first use, and that runs inside guarded.
        return g && !g->vertexNormals().empty() ? g->vertexNormals().data() : nullptr;
    });
}
NERIX_API int32_t nerixMesh_getVertexNormalsSize(nerix_geom_t* mesh) {
    return guarded("nerixMesh_getVertexNormalsSize", int32_t(0), [&] {
        Geometry* g = geometryOfKind(mesh, GeometryKind::Mesh);
        // Computes the normals if needed, so a mesh given without normals still reports three
        // values per vertex.
        return g ? static_cast<int32_t>(g->vertexNormals().size()) : 0;
    });
}
NERIX_API const float* nerixMesh_getTriangleNormals(nerix_geom_t* mesh) {
    return guarded("nerixMesh_getTriangleNormals", static_cast<const float*>(nullptr), [&]() -> const float* {
        Geometry* g = geometryOfKind(mesh, GeometryKind::Mesh);
        return g && !g->triangleNormals().empty() ? g->triangleNormals().data() : nullptr;
    });
}
NERIX_API int32_t nerixMesh_getTriangleNormalsSize(nerix_geom_t* mesh) {
    return guarded("nerixMesh_getTriangleNormalsSize", int32_t(0), [&] {
        Geometry* g = geometryOfKind(mesh, GeometryKind::Mesh);
        // Three values per triangle.
        return g ? static_cast<int32_t>(g->triangleNormals().size()) : 0;
    });
}
NERIX_API const float* nerixMesh_getUvs(nerix_geom_t* mesh) { return meshArray(mesh, &MeshData::uvs); }
NERIX_API int32_t nerixMesh_getUvsSize(nerix_geom_t* mesh) { return meshArraySize(mesh, &MeshData::uvs); }

NERIX_API nerix_geom_t* nerixSphere_create(const char* name, float radius, bool reverse) {
    return createAnalytic("nerixSphere_create", GeometryKind::Sphere, name, radius, reverse);
}
NERIX_API bool nerixSphere_setRadius(nerix_geom_t* sphere, float radius) {
    return setSize(sphere, GeometryKind::Sphere, radius, "nerixSphere_setRadius");
}
NERIX_API float nerixSphere_getRadius(nerix_geom_t* sphere) {
    Geometry* g = geometryOfKind(sphere, GeometryKind::Sphere);
    // A valid radius is never negative, so -1 marks a handle that is not a live sphere.
    return g ? g->size : -1.0f;
}
NERIX_API bool nerixSphere_setReverse(nerix_geom_t* sphere, bool reverse) {
    return setReverse(sphere, GeometryKind::Sphere, reverse, "nerixSphere_setReverse");
}
NERIX_API bool nerixSphere_getReverse(nerix_geom_t* sphere) {
    Geometry* g = geometryOfKind(sphere, GeometryKind::Sphere);
    // Also false for a handle that is not a live sphere.
    return g && g->reverse;
}

NERIX_API nerix_geom_t* nerixCone_create(const char* name, float rtop, bool reverse) {
    return createAnalytic("nerixCone_create", GeometryKind::Cone, name, rtop, reverse);
}
NERIX_API bool nerixCone_setRtop(nerix_geom_t* cone, float rtop) {
    return setSize(cone, GeometryKind::Cone, rtop, "nerixCone_setRtop");
}
NERIX_API float nerixCone_getRtop(nerix_geom_t* cone) {
    Geometry* g = geometryOfKind(cone, GeometryKind::Cone);
    // Uses the same -1 marker as nerixSphere_getRadius.
    return g ? g->size : -1.0f;
}
NERIX_API bool nerixCone_setReverse(nerix_geom_t* cone, bool reverse) {
    return setReverse(cone, GeometryKind::Cone, reverse, "nerixCone_setReverse");
}
NERIX_API bool nerixCone_getReverse(nerix_geom_t* cone) {
    Geometry* g = geometryOfKind(cone, GeometryKind::Cone);
    return g && g->reverse;
}

}  // extern "C"
