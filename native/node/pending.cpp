// Functions declared but not built yet: each refuses with null, false or zero.
#include "nerixNode.h"

extern "C" {
NERIX_API void nerixNode_register(void) {}
NERIX_API nerix_onode_t* nerixNode_create(const char* category, const char* type, const char* name) { return nullptr; }
NERIX_API void nerixNode_release(nerix_onode_t** node) {}
NERIX_API nerix_onode_t* nerixNode_clone(nerix_onode_t* node) { return nullptr; }
NERIX_API nerix_onode_t* nerixNode_copy(nerix_onode_t* node) { return nullptr; }
NERIX_API const char* nerixNode_name(nerix_onode_t* node) { return nullptr; }
NERIX_API bool nerixNode_setName(nerix_onode_t* node, const char* name) { return false; }
NERIX_API nerix_onode_t* nerixNode_parentNode(nerix_onode_t* node) { return nullptr; }
NERIX_API const char* nerixNode_comments(nerix_onode_t* node) { return nullptr; }
NERIX_API void nerixNode_setComments(nerix_onode_t* node, const char* comments) {}
NERIX_API nerix_onode_t** nerixNode_children(nerix_onode_t* node, int* count) { return nullptr; }
NERIX_API nerix_onode_t* nerixNode_getChild(nerix_onode_t* node, const char* name) { return nullptr; }
NERIX_API bool nerixNode_isListType(nerix_onode_t* node) { return false; }
NERIX_API const char* nerixNode_listClass(nerix_onode_t* node) { return nullptr; }
NERIX_API nerix_onode_t** nerixNode_getChildList(nerix_onode_t* node, int* count) { return nullptr; }
NERIX_API nerix_onode_t* nerixNode_getListChild(nerix_onode_t* node, const char* name) { return nullptr; }
NERIX_API nerix_onode_t* nerixNode_setChild(nerix_onode_t* node, nerix_onode_t* child) { return nullptr; }
NERIX_API const char* nerixNode_className(nerix_onode_t* node) { return nullptr; }
NERIX_API const char* nerixNode_typeName(nerix_onode_t* node) { return nullptr; }
NERIX_API int32_t nerixNode_getId(nerix_onode_t* node) { return 0; }
NERIX_API void nerixNode_setId(nerix_onode_t* node, int32_t id) {}
NERIX_API nerix_parameter_t** nerixNode_getParameters(nerix_onode_t* node, int* count) { return nullptr; }
NERIX_API char* nerixNode_serialize(nerix_onode_t* node, bool binary, int* size) { return nullptr; }
NERIX_API bool nerixNode_setParameter(nerix_onode_t* node, const char* name, nerix_value_t* value, int flags) { return false; }
NERIX_API int32_t nerixNode_getRawDataSize(nerix_onode_t* node) { return 0; }
NERIX_API char* nerixNode_getRawDataName(nerix_onode_t* node, int index) { return nullptr; }
NERIX_API int nerixNode_getRawDataType(nerix_onode_t* node, const char* name) { return 0; }
NERIX_API nerix_value_t* nerixNode_getRawDataValue(nerix_onode_t* node, const char* name) { return nullptr; }
NERIX_API bool nerixNode_setRawDataValue(nerix_onode_t* node, const char* name, nerix_value_t* value) { return false; }
NERIX_API const char* nerixParameter_name(nerix_parameter_t* parameter) { return nullptr; }
NERIX_API int32_t nerixParameter_type(nerix_parameter_t* parameter) { return 0; }
NERIX_API nerix_value_t* nerixParameter_value(nerix_parameter_t* parameter) { return nullptr; }
NERIX_API int32_t nerixParameter_choicesSize(nerix_parameter_t* parameter) { return 0; }
NERIX_API const char* nerixParameter_choiceName(nerix_parameter_t* parameter, int choice) { return nullptr; }
NERIX_API int32_t nerixParameter_choiceParametersSize(nerix_parameter_t* parameter, int choice) { return 0; }
NERIX_API nerix_parameter_t* nerixParameter_choiceParameter(nerix_parameter_t* parameter, int choice, int index) { return nullptr; }
NERIX_API int32_t nerixParameter_tableColumnParamsSize(nerix_parameter_t* parameter) { return 0; }
NERIX_API nerix_parameter_t* nerixParameter_tableColumnParam(nerix_parameter_t* parameter, int index) { return nullptr; }
NERIX_API nerix_parameter_t* nerixParameter_findRecursive(nerix_parameter_t* parameter, const char* name) { return nullptr; }
NERIX_API nerix_tablevalue_t* nerixParameter_tableValues(nerix_parameter_t* parameter) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create(void) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_c_str(const char* text) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_bool(bool value) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_int32(int32_t value) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_uint64(uint64_t value) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_float(float value) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_double(double value) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_vec_char(const char* data, int count) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_vec_int32_t(const int32_t* data, int count) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_vec_uint64_t(const uint64_t* data, int count) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_vec_float(const float* data, int count) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_vec_double(const double* data, int count) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_table(nerix_tablevalue_t* table) { return nullptr; }
NERIX_API nerix_value_t* nerixValue_create_tricolor(nerix_tricolor_t* color) { return nullptr; }
NERIX_API void nerixValue_release(nerix_value_t** value) {}
NERIX_API int nerixValue_type(nerix_value_t* value) { return 0; }
NERIX_API int32_t nerixValue_size(nerix_value_t* value) { return 0; }
NERIX_API char* nerixValue_toString(nerix_value_t* value) { return nullptr; }
NERIX_API bool nerixValue_get_bool(nerix_value_t* value) { return false; }
NERIX_API const float* nerixValue_get_float(nerix_value_t* value) { return nullptr; }
NERIX_API const int32_t* nerixValue_get_int32(nerix_value_t* value) { return nullptr; }
NERIX_API const double* nerixValue_get_double(nerix_value_t* value) { return nullptr; }
NERIX_API const uint64_t* nerixValue_get_uint64(nerix_value_t* value) { return nullptr; }
NERIX_API const char* nerixValue_get_binary(nerix_value_t* value) { return nullptr; }
NERIX_API nerix_tricolor_t* nerixValue_get_color(nerix_value_t* value) { return nullptr; }
NERIX_API nerix_tablevalue_t* nerixTableValue_create(void) { return nullptr; }
NERIX_API void nerixTableValue_release(nerix_tablevalue_t** table) {}
NERIX_API void nerixTableValue_addColumn(nerix_tablevalue_t* table, const char* name) {}
NERIX_API bool nerixTableValue_hasColumn(nerix_tablevalue_t* table, const char* name) { return false; }
NERIX_API uint32_t nerixTableValue_columnIndex(nerix_tablevalue_t* table, const char* name) { return 0; }
NERIX_API uint32_t nerixTableValue_numRows(nerix_tablevalue_t* table) { return 0; }
NERIX_API uint32_t nerixTableValue_numColumns(nerix_tablevalue_t* table) { return 0; }
NERIX_API void nerixTableValue_resizeRows(nerix_tablevalue_t* table, uint32_t rows) {}
NERIX_API nerix_value_t* nerixTableValue_get(nerix_tablevalue_t* table, uint32_t column, uint32_t row) { return nullptr; }
NERIX_API bool nerixTableValue_set(nerix_tablevalue_t* table, uint32_t column, uint32_t row, nerix_value_t* value) { return false; }
NERIX_API nerix_tricolor_t* nerixTriColor_create_name(const char* space, float x, float y, float z) { return nullptr; }
NERIX_API void nerixTriColor_release(nerix_tricolor_t** color) {}
NERIX_API int nerixTriColor_space(nerix_tricolor_t* color) { return 0; }
NERIX_API const char* nerixTriColor_spaceToString(int space) { return nullptr; }
NERIX_API const float* nerixTriColor_coords(nerix_tricolor_t* color) { return nullptr; }
NERIX_API const char* nerixGeometry_getType(nerix_geom_t* geometry) { return nullptr; }
NERIX_API const char* nerixGeometry_name(nerix_geom_t* geometry) { return nullptr; }
NERIX_API void nerixGeometry_setName(nerix_geom_t* geometry, const char* name) {}
NERIX_API int32_t nerixGeometry_numPrimitives(nerix_geom_t* geometry) { return 0; }
NERIX_API void nerixGeometry_setMaterialName(nerix_geom_t* geometry, const char* name) {}
NERIX_API void nerixGeometry_setMaterial(nerix_geom_t* geometry, nerix_onode_t* material) {}
NERIX_API char* nerixGeometry_getMaterialName(nerix_geom_t* geometry) { return nullptr; }
NERIX_API nerix_onode_t* nerixGeometry_getMaterial(nerix_geom_t* geometry) { return nullptr; }
NERIX_API void nerixGeometry_addLayerRef(nerix_geom_t* geometry, int32_t layer, const char* const* names) {}
NERIX_API nerix_geom_t* nerixGeometry_copy(nerix_geom_t* geometry) { return nullptr; }
NERIX_API void nerixGeometry_release(nerix_geom_t** geometry) {}
NERIX_API char* nerixGeometry_serialize(nerix_geom_t* geometry, bool binary, int* size) { return nullptr; }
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
NERIX_API nerix_instance_t* nerixInstance_create(void) { return nullptr; }
NERIX_API nerix_instance_t* nerixInstance_copy(nerix_instance_t* instance) { return nullptr; }
NERIX_API void nerixInstance_release(nerix_instance_t** instance) {}
NERIX_API const double* nerixInstance_getTransform(nerix_instance_t* instance) { return nullptr; }
NERIX_API void nerixInstance_setTransform(nerix_instance_t* instance, const double* matrix16) {}
NERIX_API const char* nerixInstance_geometryName(nerix_instance_t* instance) { return nullptr; }
NERIX_API void nerixInstance_setGeometryName(nerix_instance_t* instance, const char* name) {}
NERIX_API nerix_onode_t* nerixInstance_material(nerix_instance_t* instance) { return nullptr; }
NERIX_API void nerixInstance_setMaterial(nerix_instance_t* instance, nerix_onode_t** material, bool fallback, bool keepOriginal) {}
NERIX_API char* nerixInstance_serialize(nerix_instance_t* instance, bool binary, int* size) { return nullptr; }
NERIX_API nerix_scene_t* nerixScene_create(const char* name) { return nullptr; }
NERIX_API nerix_scene_t* nerixScene_copy(nerix_scene_t* scene) { return nullptr; }
NERIX_API void nerixScene_release(nerix_scene_t** scene) {}
NERIX_API const char* nerixScene_name(nerix_scene_t* scene) { return nullptr; }
NERIX_API void nerixScene_setName(nerix_scene_t* scene, const char* name) {}
NERIX_API void nerixScene_addSearchPath(nerix_scene_t* scene, const char* path) {}
NERIX_API bool nerixScene_setActiveSetupName(nerix_scene_t* scene, const char* name) { return false; }
NERIX_API const char* nerixScene_getActiveSetupName(nerix_scene_t* scene) { return nullptr; }
NERIX_API nerix_onode_t* nerixScene_addNode(nerix_scene_t* scene, nerix_onode_t** node, bool keepOriginal) { return nullptr; }
NERIX_API nerix_geom_t* nerixScene_addGeom(nerix_scene_t* scene, nerix_geom_t** geometry, bool keepOriginal) { return nullptr; }
NERIX_API uint64_t nerixScene_addInstance(nerix_scene_t* scene, nerix_instance_t** instance, const char*** layers, bool keepOriginal) { return 0; }
NERIX_API bool nerixScene_removeNode(nerix_scene_t* scene, nerix_onode_t* node) { return false; }
NERIX_API bool nerixScene_removeGeom(nerix_scene_t* scene, nerix_geom_t* geometry) { return false; }
NERIX_API bool nerixScene_removeInstance(nerix_scene_t* scene, nerix_instance_t* instance) { return false; }
NERIX_API bool nerixScene_remove(nerix_scene_t* scene, uint64_t address) { return false; }
NERIX_API bool nerixScene_addImport(nerix_scene_t* scene, const char* path, bool load, uint64_t flags, const char* name) { return false; }
NERIX_API void nerixScene_clearGeometry(nerix_scene_t* scene) {}
NERIX_API void nerixScene_clearNodes(nerix_scene_t* scene) {}
NERIX_API void nerixScene_clearInstances(nerix_scene_t* scene) {}
NERIX_API void nerixScene_clear(nerix_scene_t* scene) {}
NERIX_API nerix_onode_t** nerixScene_getNodes(nerix_scene_t* scene, int* count) { return nullptr; }
NERIX_API nerix_onode_t** nerixScene_findNodes(nerix_scene_t* scene, const char* category, const char* type, const char* name, int* count) { return nullptr; }
NERIX_API nerix_geom_t** nerixScene_findGeometries(nerix_scene_t* scene, const char* name, int* count) { return nullptr; }
NERIX_API nerix_instance_t** nerixScene_getInstances(nerix_scene_t* scene, int* count) { return nullptr; }
NERIX_API nerix_geom_t** nerixScene_getGeometries(nerix_scene_t* scene, int* count) { return nullptr; }
NERIX_API nerix_geom_t** nerixScene_getMeshes(nerix_scene_t* scene, int* count) { return nullptr; }
NERIX_API nerix_geom_t** nerixScene_getSpheres(nerix_scene_t* scene, int* count) { return nullptr; }
NERIX_API nerix_geom_t** nerixScene_getCones(nerix_scene_t* scene, int* count) { return nullptr; }
NERIX_API bool nerixScene_readFromFile(nerix_scene_t* scene, const char* path) { return false; }
NERIX_API bool nerixScene_readFromChar(nerix_scene_t* scene, const char* data, int size) { return false; }
NERIX_API char* nerixScene_writeToChar(nerix_scene_t* scene, int format, int* size) { return nullptr; }
}
