// Scenes: what they hold, and the four file formats (scene.cpp, scene_formats.cpp).
#pragma once

#include <string>
#include <vector>

#include "binio.h"
#include "model.h"

namespace nerix::node {

struct SceneImport {
    std::string path;
    uint64_t flags = 0;
    std::string name;
};

struct SceneInstance {
    InstancePtr instance;
    std::vector<std::vector<std::string>> layers;  // as given to nerixScene_addInstance
};

struct Scene : WriteGuarded {
    Scene();
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    std::string name;
    std::string activeSetup;
    std::vector<std::string> searchPaths;
    std::vector<SceneImport> imports;
    std::vector<NodePtr> nodes;
    std::vector<GeometryPtr> geometries;
    std::vector<SceneInstance> instances;
    // Arrays handed out with a count: valid until the scene changes (or the next call of the same
    // function, for the find functions).
    std::vector<nerix_onode_t*> nodeArray, foundNodes;
    std::vector<nerix_geom_t*> geomArray, foundGeoms, meshArray, sphereArray, coneArray;
    std::vector<nerix_instance_t*> instanceArray;

    nerix_scene_t* handle() { return reinterpret_cast<nerix_scene_t*>(this); }
    void swapContent(Scene& other);  // everything but the handed-out arrays
    // Appends deep copies of another scene's nodes, geometries and instances (and its tags).
    void appendCopies(const Scene& other);
    void clearAll();
    // Adds `delta` to the writers of the scene and of everything it holds (see WriteGuarded).
    void markWritten(int delta);
};

// Serialised forms of a whole scene.
constexpr uint32_t sceneFormatVersion = 1;
// Decompressed size limits of the gzip formats: never beyond maxInflated, and beyond
// ratioFloor never more than maxRatio times the compressed size (a decompression bomb).
constexpr size_t maxInflated = size_t(1) << 30;
constexpr size_t ratioFloor = size_t(16) << 20;
constexpr size_t maxRatio = 256;
// Largest scene file read (the buffer functions take an int size).
constexpr size_t maxSceneFile = size_t(INT32_MAX);

// A buffer built for the caller: malloc'ed, NUL-terminated after `size` bytes (freeCharArray).
struct OutBuffer {
    char* data = nullptr;
    size_t size = 0;
};
OutBuffer writeScene(const Scene& s, int format);
// The same a part at a time into `out` (large arrays handed over where they lie, so the scene
// must not change meanwhile: see WriteGuarded).
void writeSceneTo(const Scene& s, int format, ByteSink& out);
// Reads any of the four formats (detected from the content) into `out`, which must be empty.
bool readScene(const char* data, size_t size, Scene& out, std::string& error);
// The same from a regular file (opened without blocking); a VZBIN file is read a part at a time,
// its arrays straight into their place.
bool readSceneFile(const std::string& path, Scene& out, std::string& error);

// gzip (zlib), used by the two compressed formats.
bool gzipDecompress(const char* data, size_t size, std::string& out, std::string& error);

}  // namespace nerix::node
