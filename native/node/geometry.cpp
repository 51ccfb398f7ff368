// Geometries: the object model shared by meshes, spheres and cones, and their C functions.
#include <algorithm>
#include <cmath>

#include "geometry_model.h"

namespace nerix::geom {

MaterialHold::~MaterialHold() {
    if (node_) nerixNode_release(&node_);
}

SharedMaterial copyMaterial(nerix_onode_t* node) {
    if (!node) return nullptr;
    nerix_onode_t* copy = nerixNode_copy(node);
    if (!copy) return nullptr;
    return std::make_shared<MaterialHold>(copy);
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Mesh: return "mesh";
        case Kind::Sphere: return "sphere";
        case Kind::Cone: return "cone";
    }
    return "mesh";
}

bool kindFromName(std::string_view name, Kind* kind) {
    if (name == "mesh") *kind = Kind::Mesh;
    else if (name == "sphere") *kind = Kind::Sphere;
    else if (name == "cone") *kind = Kind::Cone;
    else return false;
    return true;
}

int32_t Geometry::numPrimitives() const {
    if (kind == Kind::Mesh) return static_cast<int32_t>(mesh.triangles.size() / 3);
    return 1;
}

void Geometry::addLayerRef(int32_t layer, const std::vector<std::string>& names) {
    auto it = std::find_if(layers.begin(), layers.end(), [&](const LayerRef& r) { return r.layer == layer; });
    if (it == layers.end()) {
        layers.push_back({layer, {}});
        it = layers.end() - 1;
    }
    for (const std::string& n : names)
        if (std::find(it->names.begin(), it->names.end(), n) == it->names.end()) it->names.push_back(n);
}

Registry<Geometry>& geometries() {
    static Registry<Geometry> r;
    return r;
}
Registry<Instance>& instances() {
    static Registry<Instance> r;
    return r;
}

Geometry* liveGeometry(const void* handle) { return geometries().get(handle); }
Instance* liveInstance(const void* handle) { return instances().get(handle); }
nerix_geom_t* toHandle(Geometry* g) { return reinterpret_cast<nerix_geom_t*>(g); }
nerix_instance_t* toHandle(Instance* i) { return reinterpret_cast<nerix_instance_t*>(i); }

nerix_geom_t* adopt(std::unique_ptr<Geometry> g) {
    if (!g) return nullptr;
    Geometry* raw = g.release();
    geometries().add(raw);
    return toHandle(raw);
}
nerix_instance_t* adopt(std::unique_ptr<Instance> i) {
    if (!i) return nullptr;
    Instance* raw = i.release();
    instances().add(raw);
    return toHandle(raw);
}

void destroy(Geometry* g) {
    if (!g || !geometries().get(g)) return;
    geometries().remove(g);
    delete g;
    countRelease("geometry");
}
void destroy(Instance* i) {
    if (!i || !instances().get(i)) return;
    instances().remove(i);
    delete i;
    countRelease("instance");
}

namespace {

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
    for (int k = 0; k < 3; ++k) out[k] = len > 0.0 ? static_cast<float>(v[k] / len) : 0.0f;
}

}  // namespace

bool buildMesh(MeshData& d, std::vector<float>& triangleNormals, std::string& error) {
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
    for (size_t i = 0; i < d.vertices.size(); ++i) {
        if (!std::isfinite(d.vertices[i])) {
            error = "vertex " + std::to_string(i / 3) + " is not finite";
            return false;
        }
    }
    for (size_t i = 0; i < d.triangles.size(); ++i) {
        const int32_t v = d.triangles[i];
        if (v < 0 || static_cast<size_t>(v) >= nv) {
            error = "triangle " + std::to_string(i / 3) + " refers to vertex " + std::to_string(v) + " but the mesh has " +
                    std::to_string(nv) + " vertices";
            return false;
        }
    }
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
    if (!d.materialIndices.empty()) {
        if (d.materialIndices.size() != nt) {
            error = "material index count " + std::to_string(d.materialIndices.size()) + " differs from the triangle count " +
                    std::to_string(nt);
            return false;
        }
        for (size_t t = 0; t < nt; ++t) {
            if (d.materialIndices[t] < 0) {
                error = "triangle " + std::to_string(t) + " has the negative material index " +
                        std::to_string(d.materialIndices[t]);
                return false;
            }
        }
    }

    // Triangle normals from the cross products; vertex normals (when none were given) as the sum
    // of the adjacent triangles' cross products, whose lengths are twice their areas.
    triangleNormals.assign(nt * 3, 0.0f);
    const bool computeVertexNormals = d.vertexNormals.empty() && nv > 0;
    std::vector<double> sums(computeVertexNormals ? nv * 3 : 0, 0.0);
    for (size_t t = 0; t < nt; ++t) {
        const int32_t* tri = &d.triangles[t * 3];
        double n[3];
        cross(&d.vertices[tri[0] * 3], &d.vertices[tri[1] * 3], &d.vertices[tri[2] * 3], n);
        normalizeInto(n, &triangleNormals[t * 3]);
        if (computeVertexNormals)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k) sums[tri[c] * 3 + k] += n[k];
    }
    if (computeVertexNormals) {
        d.vertexNormals.assign(nv * 3, 0.0f);
        for (size_t v = 0; v < nv; ++v) normalizeInto(&sums[v * 3], &d.vertexNormals[v * 3]);
    }
    return true;
}

std::unique_ptr<Geometry> cloneGeometry(const Geometry& g) {
    auto copy = std::make_unique<Geometry>(g);
    // A geometry's material is its own: edits to the copy's material leave the source alone.
    copy->material = g.material ? copyMaterial(g.material->node()) : nullptr;
    return copy;
}

std::unique_ptr<Instance> cloneInstance(const Instance& i) { return std::make_unique<Instance>(i); }

}  // namespace nerix::geom

using namespace nerix::geom;

namespace {

Geometry* geometryOfKind(nerix_geom_t* handle, Kind kind) {
    Geometry* g = liveGeometry(handle);
    return g && g->kind == kind ? g : nullptr;
}

nerix_geom_t* createAnalytic(Kind kind, const char* name, float size, bool reverse) {
    if (!validSize(size)) {
        nerix::log(Error, std::string("refused to create the ") + kindName(kind) + " '" + (name ? name : "") +
                                       "': its size must be finite and not negative");
        return nullptr;
    }
    auto g = std::make_unique<Geometry>();
    g->kind = kind;
    g->name = name ? name : "";
    g->size = size;
    g->reverse = reverse;
    return adopt(std::move(g));
}

bool setSize(nerix_geom_t* handle, Kind kind, float size) {
    Geometry* g = geometryOfKind(handle, kind);
    if (!g || !validSize(size)) return false;
    g->size = size;
    return true;
}

bool setReverse(nerix_geom_t* handle, Kind kind, bool reverse) {
    Geometry* g = geometryOfKind(handle, kind);
    if (!g) return false;
    g->reverse = reverse;
    return true;
}

template <class T>
const T* meshArray(nerix_geom_t* handle, std::vector<T> MeshData::*member) {
    Geometry* g = geometryOfKind(handle, Kind::Mesh);
    return g && !(g->mesh.*member).empty() ? (g->mesh.*member).data() : nullptr;
}

template <class T>
int32_t meshArraySize(nerix_geom_t* handle, std::vector<T> MeshData::*member) {
    Geometry* g = geometryOfKind(handle, Kind::Mesh);
    return g ? static_cast<int32_t>((g->mesh.*member).size()) : 0;
}

}  // namespace

extern "C" {

NERIX_API const char* nerixGeometry_getType(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    return g ? kindName(g->kind) : nullptr;
}

NERIX_API const char* nerixGeometry_name(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    return g ? g->name.c_str() : nullptr;
}

NERIX_API void nerixGeometry_setName(nerix_geom_t* geometry, const char* name) {
    Geometry* g = liveGeometry(geometry);
    if (g && name) g->name = name;
}

NERIX_API int32_t nerixGeometry_numPrimitives(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    return g ? g->numPrimitives() : 0;
}

NERIX_API void nerixGeometry_setMaterialName(nerix_geom_t* geometry, const char* name) {
    Geometry* g = liveGeometry(geometry);
    if (!g || !name) return;
    g->materialName = name;
    // A held node of another name no longer is the geometry's material: the name now refers to
    // a material of the scene.
    if (g->material) {
        const char* held = nerixNode_name(g->material->node());
        if (!held || g->materialName != held) g->material.reset();
    }
}

NERIX_API void nerixGeometry_setMaterial(nerix_geom_t* geometry, nerix_onode_t* material) {
    Geometry* g = liveGeometry(geometry);
    if (!g) return;
    SharedMaterial copy = copyMaterial(material);
    if (!copy) {
        nerix::log(Warning, "geometry '" + g->name + "': the material node is not valid; nothing was set");
        return;
    }
    const char* name = nerixNode_name(copy->node());
    g->materialName = name ? name : "";
    g->material = std::move(copy);
}

NERIX_API char* nerixGeometry_getMaterialName(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    return g ? nerix::makeText(g->materialName) : nullptr;
}

NERIX_API nerix_onode_t* nerixGeometry_getMaterial(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    return g && g->material ? g->material->node() : nullptr;
}

NERIX_API void nerixGeometry_addLayerRef(nerix_geom_t* geometry, int32_t layer, const char* const* names) {
    Geometry* g = liveGeometry(geometry);
    if (!g) return;
    std::vector<std::string> list;
    for (size_t i = 0; names && names[i]; ++i) list.emplace_back(names[i]);
    g->addLayerRef(layer, list);
}

NERIX_API nerix_geom_t* nerixGeometry_copy(nerix_geom_t* geometry) {
    Geometry* g = liveGeometry(geometry);
    return g ? adopt(cloneGeometry(*g)) : nullptr;
}

NERIX_API void nerixGeometry_release(nerix_geom_t** geometry) {
    if (!geometry) return;
    destroy(liveGeometry(*geometry));
    *geometry = nullptr;
}

NERIX_API char* nerixGeometry_serialize(nerix_geom_t* geometry, bool binary, int* size) {
    Geometry* g = liveGeometry(geometry);
    if (size) *size = 0;
    if (!g) return nullptr;
    std::string data = serialize(*g, binary);
    if (size) *size = static_cast<int>(data.size());
    return nerix::makeBuffer(data.data(), data.size());
}

NERIX_API nerix_geom_t* nerixMesh_create(const char* name, const double* vertices, const float* normals,
                                         const float* uvs, int32_t vertexValueCount, const int32_t* triangles,
                                         const int32_t* materialIndices, int32_t triangleValueCount,
                                         int32_t normalValueCount) {
    const std::string meshName = name ? name : "";
    auto refuse = [&](const std::string& why) -> nerix_geom_t* {
        nerix::log(Error, "refused to create the mesh '" + meshName + "': " + why);
        return nullptr;
    };
    if (vertexValueCount < 0 || triangleValueCount < 0 || normalValueCount < 0) return refuse("a negative count");
    if (vertexValueCount > 0 && !vertices) return refuse("vertex values counted but none given");
    if (triangleValueCount > 0 && !triangles) return refuse("triangle values counted but none given");
    if (normalValueCount > 0 && !normals) return refuse("normal values counted but none given");

    auto g = std::make_unique<Geometry>();
    g->kind = Kind::Mesh;
    g->name = meshName;
    MeshData& d = g->mesh;
    if (vertices) d.vertices.assign(vertices, vertices + vertexValueCount);
    if (normals) d.vertexNormals.assign(normals, normals + normalValueCount);
    if (uvs && vertexValueCount >= 3) {
        const size_t uvCount = static_cast<size_t>(vertexValueCount / 3) * 2;
        d.uvs.assign(uvs, uvs + uvCount);
    }
    if (triangles) d.triangles.assign(triangles, triangles + triangleValueCount);
    if (materialIndices && triangleValueCount >= 3)
        d.materialIndices.assign(materialIndices, materialIndices + triangleValueCount / 3);
    std::string error;
    if (!buildMesh(d, g->triangleNormals, error)) return refuse(error);
    return adopt(std::move(g));
}

NERIX_API const double* nerixMesh_getVertices(nerix_geom_t* mesh) { return meshArray(mesh, &MeshData::vertices); }
NERIX_API int32_t nerixMesh_getVerticesSize(nerix_geom_t* mesh) { return meshArraySize(mesh, &MeshData::vertices); }
NERIX_API const int32_t* nerixMesh_getTriangles(nerix_geom_t* mesh) { return meshArray(mesh, &MeshData::triangles); }
NERIX_API int32_t nerixMesh_getTrianglesSize(nerix_geom_t* mesh) { return meshArraySize(mesh, &MeshData::triangles); }
NERIX_API const float* nerixMesh_getVertexNormals(nerix_geom_t* mesh) {
    return meshArray(mesh, &MeshData::vertexNormals);
}
NERIX_API int32_t nerixMesh_getVertexNormalsSize(nerix_geom_t* mesh) {
    return meshArraySize(mesh, &MeshData::vertexNormals);
}
NERIX_API const float* nerixMesh_getTriangleNormals(nerix_geom_t* mesh) {
    Geometry* g = geometryOfKind(mesh, Kind::Mesh);
    return g && !g->triangleNormals.empty() ? g->triangleNormals.data() : nullptr;
}
NERIX_API int32_t nerixMesh_getTriangleNormalsSize(nerix_geom_t* mesh) {
    Geometry* g = geometryOfKind(mesh, Kind::Mesh);
    return g ? static_cast<int32_t>(g->triangleNormals.size()) : 0;
}
NERIX_API const float* nerixMesh_getUvs(nerix_geom_t* mesh) { return meshArray(mesh, &MeshData::uvs); }
NERIX_API int32_t nerixMesh_getUvsSize(nerix_geom_t* mesh) { return meshArraySize(mesh, &MeshData::uvs); }

NERIX_API nerix_geom_t* nerixSphere_create(const char* name, float radius, bool reverse) {
    return createAnalytic(Kind::Sphere, name, radius, reverse);
}
NERIX_API bool nerixSphere_setRadius(nerix_geom_t* sphere, float radius) { return setSize(sphere, Kind::Sphere, radius); }
NERIX_API float nerixSphere_getRadius(nerix_geom_t* sphere) {
    Geometry* g = geometryOfKind(sphere, Kind::Sphere);
    return g ? g->size : -1.0f;
}
NERIX_API bool nerixSphere_setReverse(nerix_geom_t* sphere, bool reverse) {
    return setReverse(sphere, Kind::Sphere, reverse);
}
NERIX_API bool nerixSphere_getReverse(nerix_geom_t* sphere) {
    Geometry* g = geometryOfKind(sphere, Kind::Sphere);
    return g && g->reverse;
}

NERIX_API nerix_geom_t* nerixCone_create(const char* name, float rtop, bool reverse) {
    return createAnalytic(Kind::Cone, name, rtop, reverse);
}
NERIX_API bool nerixCone_setRtop(nerix_geom_t* cone, float rtop) { return setSize(cone, Kind::Cone, rtop); }
NERIX_API float nerixCone_getRtop(nerix_geom_t* cone) {
    Geometry* g = geometryOfKind(cone, Kind::Cone);
    return g ? g->size : -1.0f;
}
NERIX_API bool nerixCone_setReverse(nerix_geom_t* cone, bool reverse) { return setReverse(cone, Kind::Cone, reverse); }
NERIX_API bool nerixCone_getReverse(nerix_geom_t* cone) {
    Geometry* g = geometryOfKind(cone, Kind::Cone);
    return g && g->reverse;
}

}  // extern "C"
