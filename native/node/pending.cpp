// Functions declared but not built yet: each refuses with null, false or zero.
#include "nerixNode.h"

extern "C" {
// Geometry queries return null or zero, and every geometry setter ignores its arguments, so a name
// or material set here is never read back.
NERIX_API const char* nerixGeometry_getType(nerix_geom_t* geometry) { return nullptr; }
NERIX_API const char* nerixGeometry_name(nerix_geom_t* geometry) { return nullptr; }
NERIX_API void nerixGeometry_setName(nerix_geom_t* geometry, const char* name) {}
NERIX_API int32_t nerixGeometry_numPrimitives(nerix_geom_t* geometry) { return 0; }
NERIX_API void nerixGeometry_setMaterialName(nerix_geom_t* geometry, const char* name) {}
NERIX_API void nerixGeometry_setMaterial(nerix_geom_t* geometry, nerix_onode_t* material) {}
// Returns null, so a caller receives no buffer to free.
NERIX_API char* nerixGeometry_getMaterialName(nerix_geom_t* geometry) { return nullptr; }
NERIX_API nerix_onode_t* nerixGeometry_getMaterial(nerix_geom_t* geometry) { return nullptr; }
// The layer list is not read, so neither a null list nor an unterminated one is touched.
NERIX_API void nerixGeometry_addLayerRef(nerix_geom_t* geometry, int32_t layer, const char* const* names) {}
NERIX_API nerix_geom_t* nerixGeometry_copy(nerix_geom_t* geometry) { return nullptr; }
// The caller's pointer is left as it was, not set to null.
NERIX_API void nerixGeometry_release(nerix_geom_t** geometry) {}
// Returns null and leaves *size as the caller set it, whatever `binary` says.
NERIX_API char* nerixGeometry_serialize(nerix_geom_t* geometry, bool binary, int* size) { return nullptr; }
// Returns null whatever buffers and counts are passed, and no array is read. The mesh getters
// below report null arrays with size zero.
NERIX_API nerix_geom_t* nerixMesh_create(const char* name, const double* vertices, const float* normals, const float* uvs, int32_t vertexValueCount, const int32_t* triangles, const int32_t* materialIndices, int32_t triangleValueCount) { return nullptr; }
NERIX_API const double* nerixMesh_getVertices(nerix_geom_t* mesh) { return nullptr; }
NERIX_API int32_t nerixMesh_getVerticesSize(nerix_geom_t* mesh) { return 0; }
NERIX_API const int32_t* nerixMesh_getTriangles(nerix_geom_t* mesh) { return nullptr; }
NERIX_API int32_t nerixMesh_getTrianglesSize(nerix_geom_t* mesh) { return 0; }
NERIX_API const float* nerixMesh_getVertexNormals(nerix_geom_t* mesh) { return nullptr; }
NERIX_API int32_t nerixMesh_getVertexNormalsSize(nerix_geom_t* mesh) { return 0; }
NERIX_API const float* nerixMesh_getTriangleNormals(nerix_geom_t* mesh) { return nullptr; }
NERIX_API int32_t nerixMesh_getTriangleNormalsSize(nerix_geom_t* mesh) { return 0; }
NERIX_API const float* nerixMesh_getUvs(nerix_geom_t* mesh) { return nullptr; }
NERIX_API int32_t nerixMesh_getUvsSize(nerix_geom_t* mesh) { return 0; }
// Sphere and cone constructors return null. Their setters report false and their getters zero or
// false, so the results are the same for a missing object as for a refused change.
NERIX_API nerix_geom_t* nerixSphere_create(const char* name, float radius, bool reverse) { return nullptr; }
NERIX_API bool nerixSphere_setRadius(nerix_geom_t* sphere, float radius) { return false; }
NERIX_API float nerixSphere_getRadius(nerix_geom_t* sphere) { return 0; }
NERIX_API bool nerixSphere_setReverse(nerix_geom_t* sphere, bool reverse) { return false; }
NERIX_API bool nerixSphere_getReverse(nerix_geom_t* sphere) { return false; }
NERIX_API nerix_geom_t* nerixCone_create(const char* name, float rtop, bool reverse) { return nullptr; }
NERIX_API bool nerixCone_setRtop(nerix_geom_t* cone, float rtop) { return false; }
NERIX_API float nerixCone_getRtop(nerix_geom_t* cone) { return 0; }
NERIX_API bool nerixCone_setReverse(nerix_geom_t* cone, bool reverse) { return false; }
NERIX_API bool nerixCone_getReverse(nerix_geom_t* cone) { return false; }
// Instance creation and copy return null, and release leaves the caller's pointer set.
NERIX_API nerix_instance_t* nerixInstance_create(void) { return nullptr; }
NERIX_API nerix_instance_t* nerixInstance_copy(nerix_instance_t* instance) { return nullptr; }
NERIX_API void nerixInstance_release(nerix_instance_t** instance) {}
NERIX_API const double* nerixInstance_getTransform(nerix_instance_t* instance) { return nullptr; }
// The matrix is not read, so any pointer, null included, is accepted.
NERIX_API void nerixInstance_setTransform(nerix_instance_t* instance, const double* matrix16) {}
NERIX_API const char* nerixInstance_geometryName(nerix_instance_t* instance) { return nullptr; }
NERIX_API void nerixInstance_setGeometryName(nerix_instance_t* instance, const char* name) {}
NERIX_API nerix_onode_t* nerixInstance_material(nerix_instance_t* instance) { return nullptr; }
// The caller's material pointer is left untouched whatever `fallback` and `keepOriginal` say.
NERIX_API void nerixInstance_setMaterial(nerix_instance_t* instance, nerix_onode_t** material, bool fallback, bool keepOriginal) {}
// Returns null and leaves *size as the caller set it.
NERIX_API char* nerixInstance_serialize(nerix_instance_t* instance, bool binary, int* size) { return nullptr; }
}
