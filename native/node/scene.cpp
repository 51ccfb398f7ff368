// Scenes: nodes, geometries, instances, search paths, the active setup and import tags, with the
// C functions over them. The file formats are in scene_formats.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "scene.h"

namespace nerix::node {

// Allocated once and never destroyed, so a Scene destroyed during static teardown still finds the
// registry to leave.
Registry<Scene>& sceneRegistry() {
    static auto* r = new Registry<Scene>;
    return *r;
}

// Every scene is registered, held or not, including the temporary ones built while reading a file.
Scene::Scene() { sceneRegistry().add(this); }
Scene::~Scene() { sceneRegistry().remove(this); }

// Swaps only these seven fields. The writer count, the cached handle arrays and the object's own
// identity stay with each side, which readInto relies on when it swaps in a freshly read scene.
void Scene::swapContent(Scene& o) {
    std::swap(name, o.name);
    std::swap(activeSetup, o.activeSetup);
    std::swap(searchPaths, o.searchPaths);
    std::swap(imports, o.imports);
    std::swap(nodes, o.nodes);
    std::swap(geometries, o.geometries);
    std::swap(instances, o.instances);
}

// Appends deep copies of another scene's nodes, geometries and instances, with each instance's
// layer lists, and copies its import tags. Name, active setup and search paths are not touched,
// and nothing is deduplicated.
void Scene::appendCopies(const Scene& o) {
    for (const auto& n : o.nodes) nodes.push_back(copyNode(*n));
    for (const auto& g : o.geometries) geometries.push_back(copyGeometry(*g));
    for (const auto& i : o.instances) instances.push_back({copyInstance(*i.instance), i.layers});
    for (const auto& t : o.imports) imports.push_back(t);
}

// Adjusts the scene's writer count and that of every node, geometry and instance it holds by the
// same delta. Calls come in +1/-1 pairs around a write.
void Scene::markWritten(int delta) {
    writers += delta;
    for (auto& n : nodes) node::markWritten(*n, delta);
    for (auto& g : geometries) node::markWritten(*g, delta);
    for (auto& i : instances) node::markWritten(*i.instance, delta);
}

// Keeps the name and search paths and empties everything else, active setup included.
void Scene::clearAll() {
    nodes.clear();
    geometries.clear();
    instances.clear();
    imports.clear();
    activeSetup.clear();
}

void GeometryDeleter::operator()(Geometry* g) const { destroyGeometry(g); }
void InstanceDeleter::operator()(Instance* i) const { destroyInstance(i); }

namespace {

// Scenes the caller holds (create and copy results), kept until released.
struct Held {
    // Guards the map only: lookups and removals take it, but the scenes themselves are used
    // without it.
    std::mutex mutex;
    // Keyed by the owned scene's own address, so release finds a scene from its handle's pointer.
    // A scene not created through create or copy is never in this map.
    std::unordered_map<Scene*, std::unique_ptr<Scene>> scenes;
};
Held& held() {
    static auto* h = new Held;
    return *h;
}

// Stores the scene under the lock and hands back its handle; the map keeps it alive until
// nerixScene_release.
nerix_scene_t* holdScene(std::unique_ptr<Scene> s) {
    Scene* p = s.get();
    std::lock_guard<std::mutex> g(held().mutex);
    held().scenes[p] = std::move(s);
    return p->handle();
}

// Only a leading slash counts as absolute.
bool isAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// ("a", "b") gives "a/b", ("a/", "b") gives "a/b", and an empty directory returns `rel` unchanged.
std::string joinPath(const std::string& dir, const std::string& rel) {
    if (dir.empty()) return rel;
    return dir.back() == '/' ? dir + rel : dir + "/" + rel;
}

// stat follows links. A missing path, a directory or any other non-regular entry gives false.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool beingWritten(const Scene* s, const char* function) { return beingWritten(s, function, "the scene"); }

// Refills one of the scene's cached vectors and returns its data. The pointer stays valid until
// that same vector is refilled or the scene goes. An empty result gives null with *count set to 0.
template <class T, class Get>
T** arrayOf(std::vector<T*>& array, int* count, Get&& fill) {
    array.clear();
    fill(array);
    if (count) *count = static_cast<int>(array.size());
    return array.empty() ? nullptr : array.data();
}

// Reads a scene with `read` into a fresh one, which replaces the content of `s` only when the
// read succeeds.
template <class Read>
bool readInto(Scene& s, const std::string& what, Read&& read) {
    // Registered like any scene. After the swap it holds the old content, which is destroyed when
    // it leaves scope.
    Scene fresh;
    std::string error;
    if (!read(fresh, error)) {
        nerix::log(Error, "reading scene " + what + " refused: " + error);
        return false;
    }
    // Search paths are the caller's configuration: those of the file are added to them.
    std::vector<std::string> paths = s.searchPaths;
    // Caller's paths come first, then each file path not already present: a scene with [a] reading
    // a file with [b, a] ends with [a, b].
    for (const auto& p : fresh.searchPaths)
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    // Name and active setup come from the file too, since swapContent exchanges them.
    s.swapContent(fresh);
    s.searchPaths = std::move(paths);
    return true;
}

}  // namespace

}  // namespace nerix::node

// ---- C functions ---------------------------------------------------------------------------

using namespace nerix::node;

namespace {
// These helpers turn owned pointers into the opaque handles returned to callers, and addressOf
// gives the integer that nerixScene_addInstance returns and nerixScene_remove compares.
nerix_onode_t* nodeHandle(const NodePtr& n) { return n->handle(); }
nerix_geom_t* geomHandle(const GeometryPtr& g) { return reinterpret_cast<nerix_geom_t*>(g.get()); }
nerix_instance_t* instanceHandle(const SceneInstance& i) { return reinterpret_cast<nerix_instance_t*>(i.instance.get()); }
uint64_t addressOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

extern "C" {

NERIX_API nerix_scene_t* nerixScene_create(const char* name) {
    return guarded("nerixScene_create", static_cast<nerix_scene_t*>(nullptr), [&] {
        auto s = std::make_unique<Scene>();
        s->name = textOf(name);
        return holdScene(std::move(s));
    });
}

// Name, active setup and search paths are copied directly; content and import tags come through
// appendCopies.
NERIX_API nerix_scene_t* nerixScene_copy(nerix_scene_t* scene) {
    return guarded("nerixScene_copy", static_cast<nerix_scene_t*>(nullptr), [&]() -> nerix_scene_t* {
        Scene* s = liveScene(scene);
        if (!s) return nullptr;
        auto c = std::make_unique<Scene>();
        c->name = s->name;
        c->activeSetup = s->activeSetup;
        c->searchPaths = s->searchPaths;
        c->appendCopies(*s);
        return holdScene(std::move(c));
    });
}

// Only scenes in the held map are released, and *scene is cleared only when one was found.
NERIX_API void nerixScene_release(nerix_scene_t** scene) {
    guardedVoid("nerixScene_release", [&] {
        if (!scene) return;
        Scene* s = liveScene(*scene);
        if (beingWritten(s, "nerixScene_release")) return;
        if (!s) return;
        std::unique_ptr<Scene> gone;
        {
            std::lock_guard<std::mutex> g(held().mutex);
            auto it = held().scenes.find(s);
            if (it == held().scenes.end()) return;
            gone = std::move(it->second);
            held().scenes.erase(it);
        }
        // Destroyed after the lock is released, so the scene's destructor runs without
        // held().mutex.
        gone.reset();
        nerix::countRelease("scene");
        *scene = nullptr;
    });
}

// The pointer lives until the scene's name changes or the scene is destroyed.
NERIX_API const char* nerixScene_name(nerix_scene_t* scene) {
    Scene* s = liveScene(scene);
    return s ? s->name.c_str() : nullptr;
}

NERIX_API void nerixScene_setName(nerix_scene_t* scene, const char* name) {
    guardedVoid("nerixScene_setName", [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_setName")) return;
        if (s && name) s->name = name;
    });
}

NERIX_API void nerixScene_addSearchPath(nerix_scene_t* scene, const char* path) {
    guardedVoid("nerixScene_addSearchPath", [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_addSearchPath")) return;
        if (!s || !path || !*path) return refuse("nerixScene_addSearchPath", s ? "empty path" : "no scene");
        // Duplicates are ignored by exact string comparison, so "lib" and "lib/" both stay.
        if (std::find(s->searchPaths.begin(), s->searchPaths.end(), path) == s->searchPaths.end()) s->searchPaths.push_back(path);
    });
}

NERIX_API bool nerixScene_setActiveSetupName(nerix_scene_t* scene, const char* name) {
    return guarded("nerixScene_setActiveSetupName", false, [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_setActiveSetupName")) return false;
        if (!s || !name) return refuse("nerixScene_setActiveSetupName", s ? "no name" : "no scene"), false;
        // Only a setup the scene holds can be made active; an empty name clears the choice.
        bool found = !*name;
        // A node counts only with category "setup" and an equal name; several matching nodes are
        // fine.
        for (const auto& n : s->nodes) found = found || (n->category == "setup" && n->name == name);
        if (!found) {
            refuse("nerixScene_setActiveSetupName", std::string("the scene holds no setup node named \"") + name + "\"");
            return false;
        }
        s->activeSetup = name;
        return true;
    });
}

NERIX_API const char* nerixScene_getActiveSetupName(nerix_scene_t* scene) {
    Scene* s = liveScene(scene);
    return s ? s->activeSetup.c_str() : nullptr;
}

// With keepOriginal false and an external node, the node itself is stored and the caller's handle
// is cleared. In every other case a copy is stored and the caller's node stays theirs. The
// returned handle is that of the stored node.
NERIX_API nerix_onode_t* nerixScene_addNode(nerix_scene_t* scene, nerix_onode_t** node, bool keepOriginal) {
    return guarded("nerixScene_addNode", static_cast<nerix_onode_t*>(nullptr), [&]() -> nerix_onode_t* {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_addNode")) return nullptr;
        Node* n = node ? liveNode(*node) : nullptr;
        if (!s || !n) return refuse("nerixScene_addNode", s ? "no node" : "no scene"), nullptr;
        NodePtr stored;
        if (!keepOriginal && isExternal(n)) {
            // Taken over as it is: the caller's handle field is cleared.
            stored = n->shared_from_this();
            releaseExternal(n);
            *node = nullptr;
        } else {
            stored = copyNode(*n);
        }
        s->nodes.push_back(stored);
        return stored->handle();
    });
}

NERIX_API nerix_geom_t* nerixScene_addGeom(nerix_scene_t* scene, nerix_geom_t** geometry, bool keepOriginal) {
    return guarded("nerixScene_addGeom", static_cast<nerix_geom_t*>(nullptr), [&]() -> nerix_geom_t* {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_addGeom")) return nullptr;
        Geometry* g = geometry ? liveGeometry(*geometry) : nullptr;
        if (!s || !g) return refuse("nerixScene_addGeom", s ? "no geometry" : "no scene"), nullptr;
        GeometryPtr stored;
        // adoptGeometry may give nothing; the call then falls back to a copy and leaves the
        // caller's pointer set.
        if (!keepOriginal) stored = adoptGeometry(g);
        if (stored)
            *geometry = nullptr;
        else
            stored = copyGeometry(*g);
        if (!stored) return nullptr;
        s->geometries.push_back(std::move(stored));
        return geomHandle(s->geometries.back());
    });
}

// `layers` is a null-terminated array of null-terminated string arrays, and each inner array
// becomes one layer path. The returned integer is the stored instance's address, for
// nerixScene_remove, and is 0 on any failure.
NERIX_API uint64_t nerixScene_addInstance(nerix_scene_t* scene, nerix_instance_t** instance, const char*** layers,
                                          bool keepOriginal) {
    return guarded("nerixScene_addInstance", uint64_t(0), [&]() -> uint64_t {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_addInstance")) return 0;
        Instance* i = instance ? liveInstance(*instance) : nullptr;
        if (!s || !i) return refuse("nerixScene_addInstance", s ? "no instance" : "no scene"), 0;
        SceneInstance entry;
        // Layer lists end with a null entry; the bounds stop a list that lacks its end.
        constexpr size_t maxLayers = 1 << 16;
        for (size_t a = 0; layers && a < maxLayers && layers[a]; ++a) {
            std::vector<std::string> path;
            for (size_t b = 0; b < maxLayers && layers[a][b]; ++b) path.emplace_back(layers[a][b]);
            entry.layers.push_back(std::move(path));
        }
        if (!keepOriginal) entry.instance = adoptInstance(i);
        if (entry.instance)
            *instance = nullptr;
        else
            entry.instance = copyInstance(*i);
        if (!entry.instance) return 0;
        s->instances.push_back(std::move(entry));
        return addressOf(s->instances.back().instance.get());
    });
}

// Matches by handle. Erasing drops only the scene's reference, so a node shared elsewhere lives
// on.
NERIX_API bool nerixScene_removeNode(nerix_scene_t* scene, nerix_onode_t* node) {
    return guarded("nerixScene_removeNode", false, [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_removeNode")) return false;
        if (!s || !node) return false;
        auto it = std::find_if(s->nodes.begin(), s->nodes.end(), [&](const NodePtr& n) { return nodeHandle(n) == node; });
        if (it == s->nodes.end()) return false;
        s->nodes.erase(it);
        return true;
    });
}

NERIX_API bool nerixScene_removeGeom(nerix_scene_t* scene, nerix_geom_t* geometry) {
    return guarded("nerixScene_removeGeom", false, [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_removeGeom")) return false;
        if (!s || !geometry) return false;
        auto it = std::find_if(s->geometries.begin(), s->geometries.end(), [&](const GeometryPtr& g) { return geomHandle(g) == geometry; });
        if (it == s->geometries.end()) return false;
        s->geometries.erase(it);
        return true;
    });
}

NERIX_API bool nerixScene_removeInstance(nerix_scene_t* scene, nerix_instance_t* instance) {
    return guarded("nerixScene_removeInstance", false, [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_removeInstance")) return false;
        if (!s || !instance) return false;
        auto it = std::find_if(s->instances.begin(), s->instances.end(),
                               [&](const SceneInstance& i) { return instanceHandle(i) == instance; });
        if (it == s->instances.end()) return false;
        s->instances.erase(it);
        return true;
    });
}

// The integer is only compared with the addresses of the scene's own objects, never followed.
NERIX_API bool nerixScene_remove(nerix_scene_t* scene, uint64_t address) {
    return guarded("nerixScene_remove", false, [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_remove")) return false;
        if (!s || !address) return false;
        for (auto it = s->nodes.begin(); it != s->nodes.end(); ++it)
            if (addressOf(it->get()) == address) return s->nodes.erase(it), true;
        for (auto it = s->geometries.begin(); it != s->geometries.end(); ++it)
            if (addressOf(it->get()) == address) return s->geometries.erase(it), true;
        for (auto it = s->instances.begin(); it != s->instances.end(); ++it)
            if (addressOf(it->instance.get()) == address) return s->instances.erase(it), true;
        nerix::log(Debug, "nerixScene_remove: no object of the scene at that address");
        return false;
    });
}

NERIX_API bool nerixScene_addImport(nerix_scene_t* scene, const char* path, bool load, uint64_t flags, const char* name) {
    return guarded("nerixScene_addImport", false, [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_addImport")) return false;
        if (!s || !path || !*path) return refuse("nerixScene_addImport", s ? "no path" : "no scene"), false;
        SceneImport tag{path, flags, textOf(name)};
        // Without loading, only the tag is recorded and the path is not checked.
        if (!load) {
            s->imports.push_back(tag);
            return true;
        }
        // Resolved against the working directory, then each search path.
        std::string p = path, wd = nerix::workingDirectory();
        // Path "a.x" with working directory "/w" and search paths ["lib", "/abs"] gives "/w/a.x",
        // "/w/lib/a.x", "/abs/a.x", tried in that order.
        std::vector<std::string> candidates;
        if (isAbsolute(p)) {
            candidates.push_back(p);
        } else {
            candidates.push_back(joinPath(wd, p));
            for (const auto& sp : s->searchPaths) candidates.push_back(joinPath(isAbsolute(sp) ? sp : joinPath(wd, sp), p));
        }
        auto found = std::find_if(candidates.begin(), candidates.end(), isRegularFile);
        if (found == candidates.end()) {
            refuse("nerixScene_addImport", "no scene file \"" + p + "\" in the working directory or the search paths");
            return false;
        }
        std::string error;
        Scene imported;
        if (!readSceneFile(*found, imported, error)) {
            nerix::log(Error, "nerixScene_addImport: \"" + *found + "\" refused: " + error);
            return false;
        }
        // The imported content is appended, never replacing what the scene holds. The tag is
        // recorded only after a successful read.
        s->appendCopies(imported);
        s->imports.push_back(tag);
        return true;
    });
}

NERIX_API void nerixScene_clearGeometry(nerix_scene_t* scene) {
    guardedVoid("nerixScene_clearGeometry", [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_clearGeometry")) return;
        if (s) s->geometries.clear();
    });
}

NERIX_API void nerixScene_clearNodes(nerix_scene_t* scene) {
    guardedVoid("nerixScene_clearNodes", [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_clearNodes")) return;
        if (s) s->nodes.clear();
    });
}

NERIX_API void nerixScene_clearInstances(nerix_scene_t* scene) {
    guardedVoid("nerixScene_clearInstances", [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_clearInstances")) return;
        if (s) s->instances.clear();
    });
}

NERIX_API void nerixScene_clear(nerix_scene_t* scene) {
    guardedVoid("nerixScene_clear", [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_clear")) return;
        if (s) s->clearAll();
    });
}

NERIX_API nerix_onode_t** nerixScene_getNodes(nerix_scene_t* scene, int* count) {
    // Zeroed before the guarded call, so a dead scene or an exception still leaves the count at 0.
    if (count) *count = 0;
    return guarded("nerixScene_getNodes", static_cast<nerix_onode_t**>(nullptr), [&]() -> nerix_onode_t** {
        Scene* s = liveScene(scene);
        if (!s) return nullptr;
        return arrayOf(s->nodeArray, count, [&](auto& a) {
            for (const auto& n : s->nodes) a.push_back(nodeHandle(n));
        });
    });
}

NERIX_API nerix_onode_t** nerixScene_findNodes(nerix_scene_t* scene, const char* category, const char* type, const char* name,
                                               int* count) {
    if (count) *count = 0;
    return guarded("nerixScene_findNodes", static_cast<nerix_onode_t**>(nullptr), [&]() -> nerix_onode_t** {
        Scene* s = liveScene(scene);
        if (!s) return nullptr;
        // A null or empty filter matches every node.
        auto match = [](const char* want, const std::string& have) { return !want || !*want || have == want; };
        return arrayOf(s->foundNodes, count, [&](auto& a) {
            for (const auto& n : s->nodes)
                if (match(category, n->category) && match(type, n->type) && match(name, n->name)) a.push_back(nodeHandle(n));
        });
    });
}

NERIX_API nerix_geom_t** nerixScene_findGeometries(nerix_scene_t* scene, const char* name, int* count) {
    if (count) *count = 0;
    return guarded("nerixScene_findGeometries", static_cast<nerix_geom_t**>(nullptr), [&]() -> nerix_geom_t** {
        Scene* s = liveScene(scene);
        if (!s) return nullptr;
        return arrayOf(s->foundGeoms, count, [&](auto& a) {
            for (const auto& g : s->geometries)
                if (!name || !*name || geometryName(*g) == name) a.push_back(geomHandle(g));
        });
    });
}

NERIX_API nerix_instance_t** nerixScene_getInstances(nerix_scene_t* scene, int* count) {
    if (count) *count = 0;
    return guarded("nerixScene_getInstances", static_cast<nerix_instance_t**>(nullptr), [&]() -> nerix_instance_t** {
        Scene* s = liveScene(scene);
        if (!s) return nullptr;
        return arrayOf(s->instanceArray, count, [&](auto& a) {
            for (const auto& i : s->instances) a.push_back(instanceHandle(i));
        });
    });
}

namespace {
// Each getter passes its own cached vector, so one getter's result is not overwritten by
// another's. A null kind takes every geometry.
nerix_geom_t** geometriesOfKind(const char* fn, nerix_scene_t* scene, const char* kind, std::vector<nerix_geom_t*> Scene::*array,
                                int* count) {
    if (count) *count = 0;
    return guarded(fn, static_cast<nerix_geom_t**>(nullptr), [&]() -> nerix_geom_t** {
        Scene* s = liveScene(scene);
        if (!s) return nullptr;
        return arrayOf(s->*array, count, [&](auto& a) {
            for (const auto& g : s->geometries)
                if (!kind || std::string_view(geometryKind(*g)) == kind) a.push_back(geomHandle(g));
        });
    });
}
}  // namespace

NERIX_API nerix_geom_t** nerixScene_getGeometries(nerix_scene_t* scene, int* count) {
    return geometriesOfKind("nerixScene_getGeometries", scene, nullptr, &Scene::geomArray, count);
}
NERIX_API nerix_geom_t** nerixScene_getMeshes(nerix_scene_t* scene, int* count) {
    return geometriesOfKind("nerixScene_getMeshes", scene, "mesh", &Scene::meshArray, count);
}
NERIX_API nerix_geom_t** nerixScene_getSpheres(nerix_scene_t* scene, int* count) {
    return geometriesOfKind("nerixScene_getSpheres", scene, "sphere", &Scene::sphereArray, count);
}
NERIX_API nerix_geom_t** nerixScene_getCones(nerix_scene_t* scene, int* count) {
    return geometriesOfKind("nerixScene_getCones", scene, "cone", &Scene::coneArray, count);
}

NERIX_API bool nerixScene_readFromFile(nerix_scene_t* scene, const char* path) {
    return guarded("nerixScene_readFromFile", false, [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_readFromFile")) return false;
        if (!s || !path || !*path) return refuse("nerixScene_readFromFile", s ? "no path" : "no scene"), false;
        // A relative path is joined to the working directory only; search paths play no part here.
        std::string p = isAbsolute(path) ? std::string(path) : joinPath(nerix::workingDirectory(), path);
        return readInto(*s, "\"" + p + "\"", [&](Scene& fresh, std::string& error) { return readSceneFile(p, fresh, error); });
    });
}

NERIX_API bool nerixScene_readFromChar(nerix_scene_t* scene, const char* data, int size) {
    return guarded("nerixScene_readFromChar", false, [&] {
        Scene* s = liveScene(scene);
        if (beingWritten(s, "nerixScene_readFromChar")) return false;
        if (!s) return refuse("nerixScene_readFromChar", "no scene"), false;
        // A null buffer with size 0 is accepted and read as empty.
        if (size < 0 || (!data && size > 0))
            return refuse("nerixScene_readFromChar", "bad buffer (size " + std::to_string(size) + ")"), false;
        return readInto(*s, "from a buffer", [&](Scene& fresh, std::string& error) {
            return readScene(data, static_cast<size_t>(size), fresh, error);
        });
    });
}

NERIX_API bool nerixScene_writeToStream(nerix_scene_t* scene, int format, nerix_write_callback write, void* user) {
    // Thrown by the sink when the caller's callback asks to stop: not a failure to report.
    struct Stopped {};
    struct CallbackSink : ByteSink {
        nerix_write_callback write;
        void* user;
        void put(const char* data, size_t n) override {
            // Zero-length chunks are not forwarded. A false return from the callback unwinds the
            // write through Stopped.
            if (n && !write(user, data, n)) throw Stopped{};
        }
    };
    return guarded("nerixScene_writeToStream", false, [&] {
        Scene* s = liveScene(scene);
        if (!s || !write) return refuse("nerixScene_writeToStream", s ? "no write function" : "no scene"), false;
        // Valid formats form a contiguous range from NERIX_SCENE_VZXML to NERIX_SCENE_VZBINZ.
        if (format < NERIX_SCENE_VZXML || format > NERIX_SCENE_VZBINZ)
            return refuse("nerixScene_writeToStream", "unknown format " + std::to_string(format)), false;
        CallbackSink sink;
        sink.write = write;
        sink.user = user;
        // Nothing the write hands over may change until it ends: its sink runs the caller's code.
        struct Writing {
            Scene* s;
            // Undoes the mark on every exit: normal return, Stopped, or any other exception passed
            // on to guarded.
            ~Writing() { s->markWritten(-1); }
        } writing{s};
        s->markWritten(1);
        try {
            writeSceneTo(*s, format, sink);
        } catch (const Stopped&) {
            // A stop asked for by the callback returns false, while any other exception from the
            // writer is left to guarded.
            return false;
        }
        return true;
    });
}

NERIX_API char* nerixScene_writeToChar(nerix_scene_t* scene, int format, int* size) {
    if (size) *size = 0;
    return guarded("nerixScene_writeToChar", static_cast<char*>(nullptr), [&]() -> char* {
        Scene* s = liveScene(scene);
        if (!s) return nullptr;
        if (format < NERIX_SCENE_VZXML || format > NERIX_SCENE_VZBINZ) {
            refuse("nerixScene_writeToChar", "unknown format " + std::to_string(format));
            return nullptr;
        }
        OutBuffer out = writeScene(*s, format);
        // The size must fit the int out-parameter, so a larger buffer is freed and refused.
        if (out.size > static_cast<size_t>(INT32_MAX)) {
            freeCharArray(out.data);
            refuse("nerixScene_writeToChar", "the scene exceeds 2 GiB in this format");
            return nullptr;
        }
        // *size is set only when there is data; it stays 0 otherwise.
        if (out.data && size) *size = static_cast<int>(out.size);
        return out.data;
    });
}

}  // extern "C"
