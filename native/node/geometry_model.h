// Geometries (meshes, spheres, cones) and instances of the node library, with their own text
// (XML) and binary serialisations. The material node they may carry is an ordinary library node,
// reached only through the public node functions.
#pragma once

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../common/internal.h"
#include "nerixNode.h"

// Visible outside the library for the native tests (and the scene code), like NERIX_INTERNAL.
#pragma GCC visibility push(default)
namespace nerix::geom {

// A material node owned by the library; shared by the objects that hold it and released with
// the last of them.
class MaterialHold {
public:
    explicit MaterialHold(nerix_onode_t* node) : node_(node) {}
    ~MaterialHold();
    MaterialHold(const MaterialHold&) = delete;
    MaterialHold& operator=(const MaterialHold&) = delete;
    nerix_onode_t* node() const { return node_; }

private:
    nerix_onode_t* node_;
};
using SharedMaterial = std::shared_ptr<MaterialHold>;

// A library-owned deep copy of `node`, or null when the node library refuses it.
SharedMaterial copyMaterial(nerix_onode_t* node);

enum class Kind : uint8_t { Mesh = 0, Sphere = 1, Cone = 2 };
const char* kindName(Kind kind);
bool kindFromName(std::string_view name, Kind* kind);

struct LayerRef {
    int32_t layer = 0;
    std::vector<std::string> names;
};

// The arrays of a mesh, counted in values (three per vertex or triangle, two per uv row).
struct MeshData {
    std::vector<double> vertices;
    std::vector<float> vertexNormals;  // empty: computed
    std::vector<float> uvs;            // empty, or two values per vertex
    std::vector<int32_t> triangles;
    std::vector<int32_t> materialIndices;  // empty, or one per triangle
};

struct Geometry {
    Kind kind = Kind::Mesh;
    std::string name;
    std::string materialName;
    SharedMaterial material;
    std::vector<LayerRef> layers;
    // Mesh.
    MeshData mesh;
    std::vector<float> triangleNormals;
    // Sphere: its radius. Cone: `rtop`, its radius at z = 1 in its own space, the base of radius 1
    // standing at z = 0 (the renderer's reading too).
    float size = 0.0f;
    bool reverse = false;

    int32_t numPrimitives() const;
    void addLayerRef(int32_t layer, const std::vector<std::string>& names);
};

struct Instance {
    std::array<double, 16> transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::string geometryName;
    // Shared with the copies of this instance.
    SharedMaterial material;
    // True: the material applies only where the geometry has none of its own; false: it
    // overrides the geometry's material.
    bool fallback = false;
};

// Live objects; every handle coming in is checked here.
Registry<Geometry>& geometries();
Registry<Instance>& instances();

Geometry* liveGeometry(const void* handle);
Instance* liveInstance(const void* handle);
nerix_geom_t* toHandle(Geometry* g);
nerix_instance_t* toHandle(Instance* i);
// Registers a new object and returns its handle.
nerix_geom_t* adopt(std::unique_ptr<Geometry> g);
nerix_instance_t* adopt(std::unique_ptr<Instance> i);
// Unregisters and deletes; null and unknown handles are ignored.
void destroy(Geometry* g);
void destroy(Instance* i);

// Checks and completes a mesh: counts, triangle indices, material indices, finite vertices; fills
// the vertex normals (area-weighted) when absent and the triangle normals. On failure returns
// false and says why in `error`.
bool buildMesh(MeshData& data, std::vector<float>& triangleNormals, std::string& error);
// Sizes of spheres and cones.
inline bool validSize(float v) { return v >= 0.0f && v <= 3.4028234663852886e38f; }

std::unique_ptr<Geometry> cloneGeometry(const Geometry& g);  // material deep-copied
std::unique_ptr<Instance> cloneInstance(const Instance& i);  // material shared

// ---- serialisation ----
// How an embedded material node is read back: given its own serialisation (an XML element or
// the node's binary bytes), a new library node or null. Without a reader the material is left
// out with a warning.
struct NodeReaders {
    std::function<nerix_onode_t*(const pugi::xml_node&)> xml;
    std::function<nerix_onode_t*(std::string_view)> binary;
};
void setNodeReaders(NodeReaders readers);
const NodeReaders& nodeReaders();

// Text form: one element appended to `parent`:
//   <geometry type="mesh|sphere|cone" name=".." material="..">   (sphere: radius="..", cone: rtop="..",
//                                                                   both: reverse="true|false")
//     <vertices count="N">x y z ...</vertices>  <normals/> <uvs/> <triangles/> <materialindices/>
//     <layer index="i"><ref name=".."/>...</layer>
//     <material>(the node's own XML)</material>
//   </geometry>
//   <instance geometry=".." fallback="true|false"><transform>16 numbers, row by row</transform>
//     <material>...</material></instance>
// Numbers are written in their shortest exact form, so a round trip keeps every bit.
void appendXml(pugi::xml_node parent, const Geometry& g);
void appendXml(pugi::xml_node parent, const Instance& i);
// Parses one element; null (and a log message) for anything malformed.
std::unique_ptr<Geometry> geometryFromXml(const pugi::xml_node& element);
std::unique_ptr<Instance> instanceFromXml(const pugi::xml_node& element);

// Binary form, appended to `out`.
void appendBinary(std::string& out, const Geometry& g);
void appendBinary(std::string& out, const Instance& i);
// Reads one object at `pos`, advancing it; null (and a log message) for anything malformed or
// truncated.
std::unique_ptr<Geometry> geometryFromBinary(std::string_view data, size_t& pos);
std::unique_ptr<Instance> instanceFromBinary(std::string_view data, size_t& pos);

// Whole serialisations of one object (what nerixGeometry_serialize and nerixInstance_serialize give).
std::string serialize(const Geometry& g, bool binary);
std::string serialize(const Instance& i, bool binary);
// Reads a whole serialisation of either form (detected by its first bytes).
std::unique_ptr<Geometry> parseGeometry(std::string_view data);
std::unique_ptr<Instance> parseInstance(std::string_view data);

}  // namespace nerix::geom
#pragma GCC visibility pop
