/* libnerixNode: scenes, nodes, parameters, values, tables, tri-colours, geometries and instances. */
#ifndef NERIX_NODE_H
#define NERIX_NODE_H

#include "nerixCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nerix_scene_t nerix_scene_t;
typedef struct nerix_onode_t nerix_onode_t;
typedef struct nerix_geom_t nerix_geom_t;
typedef struct nerix_instance_t nerix_instance_t;
typedef struct nerix_parameter_t nerix_parameter_t;
typedef struct nerix_value_t nerix_value_t;
typedef struct nerix_tablevalue_t nerix_tablevalue_t;
typedef struct nerix_tricolor_t nerix_tricolor_t;

/* Value type codes (nerixValue_type, nerixNode_getRawDataType). */
enum {
    NERIX_VALUE_NONE = 0,
    NERIX_VALUE_TEXT = 1,
    NERIX_VALUE_BOOL = 2,
    NERIX_VALUE_INT32 = 3,
    NERIX_VALUE_UINT64 = 4,
    NERIX_VALUE_FLOAT = 5,
    NERIX_VALUE_DOUBLE = 6,
    NERIX_VALUE_BINARY = 7,
    NERIX_VALUE_PATH = 8, /* a file path: text */
    NERIX_VALUE_TABLE = 9,
    NERIX_VALUE_TRICOLOR = 10
};

/* Parameter type codes (nerixParameter_type). */
enum {
    NERIX_PARAM_MISSING = 0,
    NERIX_PARAM_READONLY_TEXT = 1,
    NERIX_PARAM_FLOAT = 2,
    NERIX_PARAM_INT = 3,
    NERIX_PARAM_STRING = 4,
    NERIX_PARAM_FILE = 5,
    NERIX_PARAM_REFERENCE = 6, /* the name of another node */
    NERIX_PARAM_BOOL = 7,
    NERIX_PARAM_POINT = 8,
    NERIX_PARAM_DIRECTION = 9,
    NERIX_PARAM_CHOICE = 10,
    NERIX_PARAM_TABLE = 11,
    NERIX_PARAM_TRICOLOR = 12,
    NERIX_PARAM_MATRIX2 = 13,
    NERIX_PARAM_MATRIX3 = 14
};

/* Scene formats (nerixScene_writeToChar). */
enum {
    NERIX_SCENE_VZXML = 0,
    NERIX_SCENE_VZBIN = 1,
    NERIX_SCENE_VZXMLZ = 2,
    NERIX_SCENE_VZBINZ = 3
};

/* ---- nodes ---- */
NERIX_API void nerixNode_register(void);
NERIX_API nerix_onode_t* nerixNode_create(const char* category, const char* type, const char* name);
NERIX_API void nerixNode_release(nerix_onode_t** node);
NERIX_API nerix_onode_t* nerixNode_clone(nerix_onode_t* node);
NERIX_API nerix_onode_t* nerixNode_copy(nerix_onode_t* node);
NERIX_API const char* nerixNode_name(nerix_onode_t* node);
NERIX_API bool nerixNode_setName(nerix_onode_t* node, const char* name);
NERIX_API nerix_onode_t* nerixNode_parentNode(nerix_onode_t* node);
NERIX_API const char* nerixNode_comments(nerix_onode_t* node);
NERIX_API void nerixNode_setComments(nerix_onode_t* node, const char* comments);
NERIX_API nerix_onode_t** nerixNode_children(nerix_onode_t* node, int* count);
NERIX_API nerix_onode_t* nerixNode_getChild(nerix_onode_t* node, const char* name);
NERIX_API bool nerixNode_isListType(nerix_onode_t* node);
NERIX_API const char* nerixNode_listClass(nerix_onode_t* node);
NERIX_API nerix_onode_t** nerixNode_getChildList(nerix_onode_t* node, int* count);
NERIX_API nerix_onode_t* nerixNode_getListChild(nerix_onode_t* node, const char* name);
/* Copies `child` into `node` and returns the node now in the tree. */
NERIX_API nerix_onode_t* nerixNode_setChild(nerix_onode_t* node, nerix_onode_t* child);
NERIX_API const char* nerixNode_className(nerix_onode_t* node);
NERIX_API const char* nerixNode_typeName(nerix_onode_t* node);
NERIX_API int32_t nerixNode_getId(nerix_onode_t* node);
NERIX_API void nerixNode_setId(nerix_onode_t* node, int32_t id);
NERIX_API nerix_parameter_t** nerixNode_getParameters(nerix_onode_t* node, int* count);
/* Built for the caller (freeCharArray); *size 0 means NUL-terminated text. */
NERIX_API char* nerixNode_serialize(nerix_onode_t* node, bool binary, int* size);
/* Takes `value` over, whatever the outcome. */
NERIX_API bool nerixNode_setParameter(nerix_onode_t* node, const char* name, nerix_value_t* value, int flags);
NERIX_API int32_t nerixNode_getRawDataSize(nerix_onode_t* node);
NERIX_API char* nerixNode_getRawDataName(nerix_onode_t* node, int index);
NERIX_API int nerixNode_getRawDataType(nerix_onode_t* node, const char* name);
NERIX_API nerix_value_t* nerixNode_getRawDataValue(nerix_onode_t* node, const char* name);
NERIX_API bool nerixNode_setRawDataValue(nerix_onode_t* node, const char* name, nerix_value_t* value);

/* ---- parameters (owned by their node, never released) ---- */
NERIX_API const char* nerixParameter_name(nerix_parameter_t* parameter);
NERIX_API int32_t nerixParameter_type(nerix_parameter_t* parameter);
/* A new value owned by the caller. */
NERIX_API nerix_value_t* nerixParameter_value(nerix_parameter_t* parameter);
NERIX_API int32_t nerixParameter_choicesSize(nerix_parameter_t* parameter);
NERIX_API const char* nerixParameter_choiceName(nerix_parameter_t* parameter, int choice);
NERIX_API int32_t nerixParameter_choiceParametersSize(nerix_parameter_t* parameter, int choice);
NERIX_API nerix_parameter_t* nerixParameter_choiceParameter(nerix_parameter_t* parameter, int choice, int index);
NERIX_API int32_t nerixParameter_tableColumnParamsSize(nerix_parameter_t* parameter);
NERIX_API nerix_parameter_t* nerixParameter_tableColumnParam(nerix_parameter_t* parameter, int index);
/* Searches below `parameter`, through the current choice only. */
NERIX_API nerix_parameter_t* nerixParameter_findRecursive(nerix_parameter_t* parameter, const char* name);
NERIX_API nerix_tablevalue_t* nerixParameter_tableValues(nerix_parameter_t* parameter);

/* ---- values ---- */
NERIX_API nerix_value_t* nerixValue_create(void);
NERIX_API nerix_value_t* nerixValue_create_c_str(const char* text);
/* A text of `size` bytes, NUL bytes included (nerixValue_size gives its length back). */
NERIX_API nerix_value_t* nerixValue_create_text(const char* text, int size);
NERIX_API nerix_value_t* nerixValue_create_bool(bool value);
NERIX_API nerix_value_t* nerixValue_create_int32(int32_t value);
NERIX_API nerix_value_t* nerixValue_create_uint64(uint64_t value);
NERIX_API nerix_value_t* nerixValue_create_float(float value);
NERIX_API nerix_value_t* nerixValue_create_double(double value);
NERIX_API nerix_value_t* nerixValue_create_vec_char(const char* data, int count);
NERIX_API nerix_value_t* nerixValue_create_vec_int32_t(const int32_t* data, int count);
NERIX_API nerix_value_t* nerixValue_create_vec_uint64_t(const uint64_t* data, int count);
NERIX_API nerix_value_t* nerixValue_create_vec_float(const float* data, int count);
NERIX_API nerix_value_t* nerixValue_create_vec_double(const double* data, int count);
/* Take the table or tri-colour over. */
NERIX_API nerix_value_t* nerixValue_create_table(nerix_tablevalue_t* table);
NERIX_API nerix_value_t* nerixValue_create_tricolor(nerix_tricolor_t* color);
NERIX_API void nerixValue_release(nerix_value_t** value);
NERIX_API int nerixValue_type(nerix_value_t* value);
NERIX_API int32_t nerixValue_size(nerix_value_t* value);
NERIX_API char* nerixValue_toString(nerix_value_t* value);
NERIX_API bool nerixValue_get_bool(nerix_value_t* value);
NERIX_API const float* nerixValue_get_float(nerix_value_t* value);
NERIX_API const int32_t* nerixValue_get_int32(nerix_value_t* value);
NERIX_API const double* nerixValue_get_double(nerix_value_t* value);
NERIX_API const uint64_t* nerixValue_get_uint64(nerix_value_t* value);
NERIX_API const char* nerixValue_get_binary(nerix_value_t* value);
NERIX_API nerix_tricolor_t* nerixValue_get_color(nerix_value_t* value);

/* ---- tables ---- */
NERIX_API nerix_tablevalue_t* nerixTableValue_create(void);
NERIX_API void nerixTableValue_release(nerix_tablevalue_t** table);
NERIX_API void nerixTableValue_addColumn(nerix_tablevalue_t* table, const char* name);
NERIX_API bool nerixTableValue_hasColumn(nerix_tablevalue_t* table, const char* name);
NERIX_API uint32_t nerixTableValue_columnIndex(nerix_tablevalue_t* table, const char* name);
NERIX_API uint32_t nerixTableValue_numRows(nerix_tablevalue_t* table);
NERIX_API uint32_t nerixTableValue_numColumns(nerix_tablevalue_t* table);
NERIX_API void nerixTableValue_resizeRows(nerix_tablevalue_t* table, uint32_t rows);
/* A new value owned by the caller. */
NERIX_API nerix_value_t* nerixTableValue_get(nerix_tablevalue_t* table, uint32_t column, uint32_t row);
/* Takes `value` over. */
NERIX_API bool nerixTableValue_set(nerix_tablevalue_t* table, uint32_t column, uint32_t row, nerix_value_t* value);

/* ---- tri-colours ---- */
NERIX_API nerix_tricolor_t* nerixTriColor_create_name(const char* space, float x, float y, float z);
NERIX_API void nerixTriColor_release(nerix_tricolor_t** color);
NERIX_API int nerixTriColor_space(nerix_tricolor_t* color);
NERIX_API const char* nerixTriColor_spaceToString(int space);
NERIX_API const float* nerixTriColor_coords(nerix_tricolor_t* color);

/* ---- geometries ---- */
NERIX_API const char* nerixGeometry_getType(nerix_geom_t* geometry); /* library-owned */
NERIX_API const char* nerixGeometry_name(nerix_geom_t* geometry);
NERIX_API void nerixGeometry_setName(nerix_geom_t* geometry, const char* name);
NERIX_API int32_t nerixGeometry_numPrimitives(nerix_geom_t* geometry);
NERIX_API void nerixGeometry_setMaterialName(nerix_geom_t* geometry, const char* name);
NERIX_API void nerixGeometry_setMaterial(nerix_geom_t* geometry, nerix_onode_t* material);
NERIX_API char* nerixGeometry_getMaterialName(nerix_geom_t* geometry);
NERIX_API nerix_onode_t* nerixGeometry_getMaterial(nerix_geom_t* geometry);
NERIX_API void nerixGeometry_addLayerRef(nerix_geom_t* geometry, int32_t layer, const char* const* names);
NERIX_API nerix_geom_t* nerixGeometry_copy(nerix_geom_t* geometry);
NERIX_API void nerixGeometry_release(nerix_geom_t** geometry);
NERIX_API char* nerixGeometry_serialize(nerix_geom_t* geometry, bool binary, int* size);

/* Counts are numbers of values, not of rows. Null arrays are absent; uvs, when given, hold two
   values per vertex, material indices one per triangle, normals `normalValueCount` values (0: the
   vertex normals are computed). A mesh whose counts or indices do not fit is refused (null). */
NERIX_API nerix_geom_t* nerixMesh_create(const char* name, const double* vertices, const float* normals,
                                         const float* uvs, int32_t vertexValueCount, const int32_t* triangles,
                                         const int32_t* materialIndices, int32_t triangleValueCount,
                                         int32_t normalValueCount);
NERIX_API const double* nerixMesh_getVertices(nerix_geom_t* mesh);
NERIX_API int32_t nerixMesh_getVerticesSize(nerix_geom_t* mesh);
NERIX_API const int32_t* nerixMesh_getTriangles(nerix_geom_t* mesh);
NERIX_API int32_t nerixMesh_getTrianglesSize(nerix_geom_t* mesh);
NERIX_API const float* nerixMesh_getVertexNormals(nerix_geom_t* mesh);
NERIX_API int32_t nerixMesh_getVertexNormalsSize(nerix_geom_t* mesh);
NERIX_API const float* nerixMesh_getTriangleNormals(nerix_geom_t* mesh);
NERIX_API int32_t nerixMesh_getTriangleNormalsSize(nerix_geom_t* mesh);
NERIX_API const float* nerixMesh_getUvs(nerix_geom_t* mesh);
NERIX_API int32_t nerixMesh_getUvsSize(nerix_geom_t* mesh);

NERIX_API nerix_geom_t* nerixSphere_create(const char* name, float radius, bool reverse);
NERIX_API bool nerixSphere_setRadius(nerix_geom_t* sphere, float radius);
NERIX_API float nerixSphere_getRadius(nerix_geom_t* sphere);
NERIX_API bool nerixSphere_setReverse(nerix_geom_t* sphere, bool reverse);
NERIX_API bool nerixSphere_getReverse(nerix_geom_t* sphere);

NERIX_API nerix_geom_t* nerixCone_create(const char* name, float rtop, bool reverse);
NERIX_API bool nerixCone_setRtop(nerix_geom_t* cone, float rtop);
NERIX_API float nerixCone_getRtop(nerix_geom_t* cone);
NERIX_API bool nerixCone_setReverse(nerix_geom_t* cone, bool reverse);
NERIX_API bool nerixCone_getReverse(nerix_geom_t* cone);

/* ---- instances ---- */
NERIX_API nerix_instance_t* nerixInstance_create(void);
NERIX_API nerix_instance_t* nerixInstance_copy(nerix_instance_t* instance);
NERIX_API void nerixInstance_release(nerix_instance_t** instance);
NERIX_API const double* nerixInstance_getTransform(nerix_instance_t* instance);
/* False (and the transform unchanged) for a missing instance or matrix, or a value that is not finite. */
NERIX_API bool nerixInstance_setTransform(nerix_instance_t* instance, const double* matrix16);
NERIX_API const char* nerixInstance_geometryName(nerix_instance_t* instance);
NERIX_API void nerixInstance_setGeometryName(nerix_instance_t* instance, const char* name);
NERIX_API nerix_onode_t* nerixInstance_material(nerix_instance_t* instance);
/* Gives the instance a material. keepOriginal true: the instance keeps a copy and `*material` is
   left alone. keepOriginal false: the instance takes the caller's node itself and sets `*material`
   to null, unless the node belongs to a tree or a scene, which keeps it (then copied, as with
   true). A null `*material` removes the instance's material. fallback true: the material applies
   only where the geometry has none of its own; false: it overrides the geometry's material.
   Copies of an instance share its material. */
NERIX_API void nerixInstance_setMaterial(nerix_instance_t* instance, nerix_onode_t** material, bool fallback,
                                         bool keepOriginal);
NERIX_API char* nerixInstance_serialize(nerix_instance_t* instance, bool binary, int* size);

/* ---- scenes ---- */
NERIX_API nerix_scene_t* nerixScene_create(const char* name);
NERIX_API nerix_scene_t* nerixScene_copy(nerix_scene_t* scene);
NERIX_API void nerixScene_release(nerix_scene_t** scene);
NERIX_API const char* nerixScene_name(nerix_scene_t* scene);
NERIX_API void nerixScene_setName(nerix_scene_t* scene, const char* name);
NERIX_API void nerixScene_addSearchPath(nerix_scene_t* scene, const char* path);
NERIX_API bool nerixScene_setActiveSetupName(nerix_scene_t* scene, const char* name);
NERIX_API const char* nerixScene_getActiveSetupName(nerix_scene_t* scene);
/* The add functions put a copy in the scene, or, with keepOriginal false, take the object over
   (the caller's field is then cleared). They return the object now in the scene. */
NERIX_API nerix_onode_t* nerixScene_addNode(nerix_scene_t* scene, nerix_onode_t** node, bool keepOriginal);
NERIX_API nerix_geom_t* nerixScene_addGeom(nerix_scene_t* scene, nerix_geom_t** geometry, bool keepOriginal);
/* `layers` is a null-terminated list of null-terminated name lists. Returns the instance's address. */
NERIX_API uint64_t nerixScene_addInstance(nerix_scene_t* scene, nerix_instance_t** instance, const char*** layers,
                                          bool keepOriginal);
NERIX_API bool nerixScene_removeNode(nerix_scene_t* scene, nerix_onode_t* node);
NERIX_API bool nerixScene_removeGeom(nerix_scene_t* scene, nerix_geom_t* geometry);
NERIX_API bool nerixScene_removeInstance(nerix_scene_t* scene, nerix_instance_t* instance);
NERIX_API bool nerixScene_remove(nerix_scene_t* scene, uint64_t address);
NERIX_API bool nerixScene_addImport(nerix_scene_t* scene, const char* path, bool load, uint64_t flags,
                                    const char* name);
NERIX_API void nerixScene_clearGeometry(nerix_scene_t* scene);
NERIX_API void nerixScene_clearNodes(nerix_scene_t* scene);
NERIX_API void nerixScene_clearInstances(nerix_scene_t* scene);
NERIX_API void nerixScene_clear(nerix_scene_t* scene);
NERIX_API nerix_onode_t** nerixScene_getNodes(nerix_scene_t* scene, int* count);
/* Empty strings match anything. */
NERIX_API nerix_onode_t** nerixScene_findNodes(nerix_scene_t* scene, const char* category, const char* type,
                                               const char* name, int* count);
NERIX_API nerix_geom_t** nerixScene_findGeometries(nerix_scene_t* scene, const char* name, int* count);
NERIX_API nerix_instance_t** nerixScene_getInstances(nerix_scene_t* scene, int* count);
NERIX_API nerix_geom_t** nerixScene_getGeometries(nerix_scene_t* scene, int* count);
NERIX_API nerix_geom_t** nerixScene_getMeshes(nerix_scene_t* scene, int* count);
NERIX_API nerix_geom_t** nerixScene_getSpheres(nerix_scene_t* scene, int* count);
NERIX_API nerix_geom_t** nerixScene_getCones(nerix_scene_t* scene, int* count);
NERIX_API bool nerixScene_readFromFile(nerix_scene_t* scene, const char* path);
NERIX_API bool nerixScene_readFromChar(nerix_scene_t* scene, const char* data, int size);
NERIX_API char* nerixScene_writeToChar(nerix_scene_t* scene, int format, int* size);
/* Writes the scene in `format` a part at a time, without building it whole: `write(user, data,
   size)` receives the parts in order (the data is valid during the call only) and returns false to
   stop. While it runs, calls that would change the scene's content are refused. True when every
   part was written. */
typedef bool (*nerix_write_callback)(void* user, const char* data, size_t size);
NERIX_API bool nerixScene_writeToStream(nerix_scene_t* scene, int format, nerix_write_callback write, void* user);

#ifdef __cplusplus
}
#endif

#endif
