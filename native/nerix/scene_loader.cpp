// What the renderer understands of a scene, read through the node library's public API: the
// setup, its instrument (pinhole and orthographic cameras) and environment (uniform radiance),
// the instances of spheres, cones and meshes, and their materials (a diffuse reflectance and an
// emission). Any other node type renders as a neutral grey diffuse surface. Linked materials,
// BSDFs, emitters and environments are read from their library files, looked up only inside the
// renderer's library folders.
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "nerixNode.h"
#include "internal_nerix.h"
#include "renderer_internal.h"

namespace nerix {
namespace {

using render::Vec3;

std::string text(const char* s) { return s ? s : ""; }

struct OwnedValue {
    nerix_value_t* v;
    explicit OwnedValue(nerix_value_t* value) : v(value) {}
    ~OwnedValue() {
        if (v) nerixValue_release(&v);
    }
};

// A parameter of the node, at the top level or below its selected choices.
nerix_parameter_t* findParam(nerix_onode_t* node, const char* name) {
    int count = 0;
    nerix_parameter_t** params = nerixNode_getParameters(node, &count);
    if (!params) return nullptr;
    for (int i = 0; i < count; ++i)
        if (text(nerixParameter_name(params[i])) == name) return params[i];
    for (int i = 0; i < count; ++i) {
        if (nerixParameter_type(params[i]) != NERIX_PARAM_CHOICE) continue;
        if (nerix_parameter_t* p = nerixParameter_findRecursive(params[i], name)) {
            if (nerixParameter_type(p) != NERIX_PARAM_MISSING) return p;
        }
    }
    return nullptr;
}

template <class... Names>
nerix_parameter_t* findAny(nerix_onode_t* node, Names... names) {
    for (const char* n : {names...})
        if (nerix_parameter_t* p = findParam(node, n)) return p;
    return nullptr;
}

bool readNumber(nerix_parameter_t* p, double& out) {
    if (!p) return false;
    OwnedValue value(nerixParameter_value(p));
    if (nerixValue_size(value.v) < 1) return false;
    switch (nerixValue_type(value.v)) {
        case NERIX_VALUE_DOUBLE:
            out = nerixValue_get_double(value.v)[0];
            return true;
        case NERIX_VALUE_FLOAT:
            out = nerixValue_get_float(value.v)[0];
            return true;
        case NERIX_VALUE_INT32:
            out = nerixValue_get_int32(value.v)[0];
            return true;
        default:
            return false;
    }
}

std::string readText(nerix_parameter_t* p) {
    if (!p) return "";
    OwnedValue value(nerixParameter_value(p));
    char* s = nerixValue_toString(value.v);
    std::string result = text(s);
    freeCharArray(s);
    return result;
}

bool readVec3(nerix_parameter_t* p, Vec3& out) {
    if (!p) return false;
    OwnedValue value(nerixParameter_value(p));
    const float* f = nerixValue_get_float(value.v);
    if (f && nerixValue_size(value.v) >= 3) {
        out = {f[0], f[1], f[2]};
        return true;
    }
    const double* d = nerixValue_get_double(value.v);
    if (d && nerixValue_size(value.v) >= 3) {
        out = {d[0], d[1], d[2]};
        return true;
    }
    return false;
}

// Linear sRGB (or already XYZ) to CIE XYZ.
Vec3 toXYZ(const std::string& space, Vec3 c) {
    if (space == "xyz" || space == "XYZ") return c;
    auto lin = [&](double v) {
        if (space == "linear_srgb" || space == "linear") return v;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const double r = lin(c.x), g = lin(c.y), b = lin(c.z);
    return {0.4124 * r + 0.3576 * g + 0.1805 * b, 0.2126 * r + 0.7152 * g + 0.0722 * b,
            0.0193 * r + 0.1192 * g + 0.9505 * b};
}

bool readTriColor(nerix_parameter_t* p, Vec3& out) {
    if (!p || nerixParameter_type(p) != NERIX_PARAM_TRICOLOR) return false;
    OwnedValue value(nerixParameter_value(p));
    nerix_tricolor_t* color = nerixValue_get_color(value.v);
    const float* c = nerixTriColor_coords(color);
    if (!c) return false;
    out = toXYZ(text(nerixTriColor_spaceToString(nerixTriColor_space(color))), {c[0], c[1], c[2]});
    return true;
}

// The mean of a table's value column (the last column that is not the wavelength).
bool readTableMean(nerix_parameter_t* p, double& out) {
    if (!p || nerixParameter_type(p) != NERIX_PARAM_TABLE) return false;
    nerix_tablevalue_t* table = nerixParameter_tableValues(p);
    const uint32_t rows = nerixTableValue_numRows(table), cols = nerixTableValue_numColumns(table);
    if (rows == 0 || cols == 0) return false;
    const uint32_t col = cols - 1;
    double sum = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        OwnedValue cell(nerixTableValue_get(table, col, r));
        const double* d = nerixValue_get_double(cell.v);
        const float* f = nerixValue_get_float(cell.v);
        sum += d ? d[0] : (f ? f[0] : 0.0);
    }
    out = sum / rows;
    return true;
}

// A plain number is a neutral (D65 white) colour of that luminance.
Vec3 neutral(double v) { return {0.9505 * v, v, 1.089 * v}; }

// A colour quantity of a node: a "<q>" choice of value / spectrum / color, a plain number, a
// tri-colour or a table.
bool readColour(nerix_onode_t* node, const std::string& q, Vec3& out) {
    nerix_parameter_t* p = findParam(node, q.c_str());
    if (p && nerixParameter_type(p) == NERIX_PARAM_CHOICE) {
        const std::string mode = readText(p);
        nerix_parameter_t* sub = findParam(node, (q + "_" + mode).c_str());
        double v;
        if (readNumber(sub, v)) {
            out = neutral(v);
            return true;
        }
        if (readTriColor(sub, out)) return true;
        if (readTableMean(sub, v)) {
            out = neutral(v);
            return true;
        }
        return false;
    }
    double v;
    if (readNumber(p, v)) {
        out = neutral(v);
        return true;
    }
    if (readTriColor(p, out)) return true;
    if (readTableMean(p, v)) {
        out = neutral(v);
        return true;
    }
    return false;
}

nerix_onode_t* firstNode(nerix_scene_t* scene, const char* category, const std::string& name) {
    int count = 0;
    nerix_onode_t** nodes = nerixScene_findNodes(scene, category, "", name.c_str(), &count);
    for (int i = 0; nodes && i < count; ++i)
        if (nodes[i]) return nodes[i];
    return nullptr;
}

nerix_onode_t* childOfCategory(nerix_onode_t* node, const char* category) {
    int count = 0;
    nerix_onode_t** children = nerixNode_children(node, &count);
    for (int i = 0; children && i < count; ++i)
        if (children[i] && text(nerixNode_className(children[i])) == category) return children[i];
    return nullptr;
}

// The library files that linked nodes name, each read once per scene load.
class Libraries {
public:
    explicit Libraries(RenderJobInfo& info) : info_(info) {}
    Libraries(const Libraries&) = delete;
    ~Libraries() {
        for (auto& entry : scenes_)
            if (entry.second) nerixScene_release(&entry.second);
    }

    // The node that `node` stands for: itself, or for a linked node the node of its category that
    // it names in its library file (following links up to a few levels). Null, with a warning,
    // when the link cannot be followed.
    nerix_onode_t* resolve(nerix_onode_t* node, const char* category) {
        for (int depth = 0; node && text(nerixNode_typeName(node)) == "linked"; ++depth) {
            const std::string label = std::string(category) + " \"" + text(nerixNode_name(node)) + "\"";
            if (depth == 8) return warn("linked " + label + ": too many levels of links");
            const std::string file = readText(findAny(node, "file", "library"));
            const std::string wanted = readText(findParam(node, "node"));
            nerix_scene_t* library = open(file, label);
            if (!library) return nullptr;
            nerix_onode_t* target = wanted.empty() ? nullptr : firstNode(library, category, wanted);
            if (!target)
                return warn("linked " + label + ": the library file " + file + " has no " + category + " named \"" +
                            wanted + "\"");
            node = target;
        }
        return node;
    }

private:
    nerix_onode_t* warn(const std::string& message) {
        info_.warnings.push_back(message);
        return nullptr;
    }

    // A file name relative to one of the library folders, which it may not leave.
    std::string locate(const std::string& name, const std::string& label) {
        if (name.empty()) {
            warn("linked " + label + " names no library file");
            return {};
        }
        if (info_.libraryPaths.empty()) {
            warn("linked " + label + ": no library paths to look up " + name + " in (set \"library_paths\")");
            return {};
        }
        for (const std::string& folder : info_.libraryPaths) {
            std::string full;
            switch (resolveInside(folder, name, full)) {
                case Confinement::Ok:
                    return full;
                case Confinement::Absolute:
                    warn("linked " + label + ": the library file name " + name +
                         " must be relative to the library paths");
                    return {};
                case Confinement::ParentStep:
                    warn("linked " + label + ": the library file name " + name + " must not contain \"..\"");
                    return {};
                default:
                    break;  // not in this folder (or leading out of it): try the next one
            }
        }
        warn("linked " + label + ": the library file " + name + " is not in the library paths");
        return {};
    }

    nerix_scene_t* open(const std::string& name, const std::string& label) {
        const std::string path = locate(name, label);
        if (path.empty()) return nullptr;
        auto found = scenes_.find(path);
        if (found != scenes_.end()) {
            if (!found->second) warn("linked " + label + ": the library file " + name + " could not be read");
            return found->second;
        }
        nerix_scene_t*& library = scenes_[path];
        std::string data, ignored;
        const bool read = nerix::readRegularFile(path, data, ignored, INT32_MAX - 1);
        library = read ? nerixScene_create("library") : nullptr;
        if (library && !nerixScene_readFromChar(library, data.c_str(), static_cast<int>(data.size())))
            nerixScene_release(&library);
        if (!library) warn("linked " + label + ": the library file " + name + " could not be read");
        return library;
    }

    RenderJobInfo& info_;
    std::map<std::string, nerix_scene_t*> scenes_;
};

bool readCamera(nerix_onode_t* instrument, render::Camera& cam) {
    const std::string type = text(nerixNode_typeName(instrument));
    cam.kind = type.find("ortho") != std::string::npos ? render::Camera::Orthographic : render::Camera::Pinhole;
    readVec3(findAny(instrument, "position", "origin", "eye", "location"), cam.position);
    Vec3 target;
    if (readVec3(findAny(instrument, "target", "look_at", "lookat"), target)) {
        cam.target = target;
    } else {
        Vec3 dir{0, 0, -1};
        readVec3(findAny(instrument, "direction", "view_direction", "forward"), dir);
        cam.target = cam.position + dir;
    }
    readVec3(findAny(instrument, "up", "up_vector"), cam.up);
    double v;
    if (readNumber(findAny(instrument, "fov", "field_of_view", "horizontal_fov", "hfov"), v) && v > 0 && v < 179)
        cam.fovDegrees = v;
    if (readNumber(findAny(instrument, "width", "ortho_width", "view_width", "size"), v) && v > 0) cam.width = v;
    if (readNumber(findAny(instrument, "xresolution", "xres", "resolution_x", "x_resolution", "width_px", "pixels_x"), v))
        cam.xres = static_cast<int>(v);
    if (readNumber(findAny(instrument, "yresolution", "yres", "resolution_y", "y_resolution", "height_px", "pixels_y"), v))
        cam.yres = static_cast<int>(v);
    return true;
}

// A generic material always holds an emitter child, so that it can be edited; its "emissive"
// flag says whether it emits. A material without the flag emits through any emitter it has.
bool emits(nerix_onode_t* material) {
    nerix_parameter_t* p = findParam(material, "emissive");
    if (!p || nerixParameter_type(p) != NERIX_PARAM_BOOL) return true;
    OwnedValue value(nerixParameter_value(p));
    return nerixValue_get_bool(value.v);
}

// Material of a surface: the diffuse reflectance of its BSDF and the radiance of its emitter.
render::Material readMaterial(nerix_onode_t* material, Libraries& libraries) {
    render::Material m;
    material = libraries.resolve(material, text(nerixNode_className(material)) == "bsdf" ? "bsdf" : "material");
    if (!material) return m;
    nerix_onode_t* bsdf = text(nerixNode_className(material)) == "bsdf" ? material : childOfCategory(material, "bsdf");
    if (bsdf && !(bsdf = libraries.resolve(bsdf, "bsdf"))) {
        // A link that cannot be followed: the neutral grey surface.
    } else if (bsdf) {
        Vec3 r;
        if (readColour(bsdf, "reflectance", r)) m.reflectance = r;
    } else {
        Vec3 r;
        if (readColour(material, "reflectance", r)) m.reflectance = r;
    }
    nerix_onode_t* emitter = emits(material) ? childOfCategory(material, "emitter") : nullptr;
    if (emitter) emitter = libraries.resolve(emitter, "emitter");
    if (emitter) {
        Vec3 e;
        if (readColour(emitter, "radiance", e) || readColour(emitter, "emission", e)) {
            double scale = 1;
            if (readNumber(findAny(emitter, "scale", "intensity", "power"), scale)) e = e * scale;
            m.emission = e;
        }
    }
    return m;
}

struct SceneReader {
    nerix_scene_t* scene;
    render::RenderScene& out;
    Libraries& libraries;
    std::map<nerix_onode_t*, int> materialIndex;

    int materialFor(nerix_onode_t* node) {
        if (!node) return 0;
        auto it = materialIndex.find(node);
        if (it != materialIndex.end()) return it->second;
        out.materials.push_back(readMaterial(node, libraries));
        const int index = static_cast<int>(out.materials.size() - 1);
        materialIndex[node] = index;
        return index;
    }

    int materialOfGeometry(nerix_geom_t* g) {
        if (nerix_onode_t* m = nerixGeometry_getMaterial(g)) return materialFor(m);
        char* name = nerixGeometry_getMaterialName(g);
        const std::string n = text(name);
        freeCharArray(name);
        if (n.empty()) return 0;
        return materialFor(firstNode(scene, "material", n));
    }

    bool addShape(nerix_geom_t* g, const render::Matrix& toWorld, int material) {
        render::Shape s;
        s.toWorld = toWorld;
        s.material = material;
        const std::string type = text(nerixGeometry_getType(g));
        if (type == "sphere") {
            s.kind = render::Shape::Sphere;
            s.radius = nerixSphere_getRadius(g);
            s.reverse = nerixSphere_getReverse(g);
        } else if (type == "cone") {
            s.kind = render::Shape::Cone;
            s.rtop = nerixCone_getRtop(g);
            s.reverse = nerixCone_getReverse(g);
        } else if (type == "mesh") {
            s.kind = render::Shape::Mesh;
            const double* v = nerixMesh_getVertices(g);
            const int32_t* t = nerixMesh_getTriangles(g);
            const int nv = nerixMesh_getVerticesSize(g), nt = nerixMesh_getTrianglesSize(g);
            if (!v || !t) return false;
            const int vertices = nv / 3;
            for (int i = 0; i + 2 < nt; i += 3) {
                const int a = t[i], b = t[i + 1], c = t[i + 2];
                if (a < 0 || b < 0 || c < 0 || a >= vertices || b >= vertices || c >= vertices) continue;
                s.triangles.push_back({{v[a * 3], v[a * 3 + 1], v[a * 3 + 2]},
                                       {v[b * 3], v[b * 3 + 1], v[b * 3 + 2]},
                                       {v[c * 3], v[c * 3 + 1], v[c * 3 + 2]},
                                       0});
            }
            s.materials = {material};
        } else {
            return false;
        }
        out.shapes.push_back(std::move(s));
        return true;
    }
};

}  // namespace

bool loadRenderScene(const char* data, size_t size, const std::string& setupName, render::RenderScene& out,
                     RenderJobInfo& info) {
    auto fail = [&](const std::string& why) {
        info.problem = why;
        return false;
    };
    if (size > static_cast<size_t>(INT32_MAX)) return fail("the scene buffer is too large");
    nerix_scene_t* scene = nerixScene_create("render");
    if (!scene) return false;
    struct Release {
        nerix_scene_t*& s;
        ~Release() { nerixScene_release(&s); }
    } release{scene};
    // The reader wants a NUL-terminated copy.
    std::string copy(data, size);
    if (!nerixScene_readFromChar(scene, copy.c_str(), static_cast<int>(copy.size())))
        return fail("the scene could not be read");
    std::string setupWanted = setupName.empty() ? text(nerixScene_getActiveSetupName(scene)) : setupName;
    nerix_onode_t* setup = firstNode(scene, "setup", setupWanted);
    if (!setup && !setupName.empty()) return fail("the scene has no setup named \"" + setupName + "\"");
    nerix_onode_t* instrument = nullptr;
    nerix_onode_t* environment = nullptr;
    if (setup) {
        const std::string instrumentName = readText(findParam(setup, "instrument"));
        if (!instrumentName.empty()) instrument = firstNode(scene, "instrument", instrumentName);
        const std::string environmentName = readText(findParam(setup, "environment"));
        if (!environmentName.empty()) environment = firstNode(scene, "environment", environmentName);
    }
    if (!instrument) instrument = firstNode(scene, "instrument", "");
    if (!instrument) return fail("the scene has no instrument to render with");
    readCamera(instrument, out.camera);
    info.instrumentName = text(nerixNode_name(instrument));
    Libraries libraries(info);
    if (!environment) environment = firstNode(scene, "environment", "");
    if (environment) environment = libraries.resolve(environment, "environment");
    if (environment) {
        Vec3 radiance;
        if (readColour(environment, "radiance", radiance)) {
            double scale = 1;
            if (readNumber(findParam(environment, "scale"), scale)) radiance = radiance * scale;
            out.environment = radiance;
        }
    }
    SceneReader reader{scene, out, libraries, {}};
    int count = 0;
    nerix_instance_t** instances = nerixScene_getInstances(scene, &count);
    if (instances && count > 0) {
        for (int i = 0; i < count; ++i) {
            nerix_instance_t* inst = instances[i];
            if (!inst) continue;
            const std::string geometryName = text(nerixInstance_geometryName(inst));
            int n = 0;
            nerix_geom_t** geoms = nerixScene_findGeometries(scene, geometryName.c_str(), &n);
            if (!geoms || n < 1 || !geoms[0]) continue;
            render::Matrix m = render::identity();
            if (const double* t = nerixInstance_getTransform(inst)) std::memcpy(m.data(), t, sizeof(double) * 16);
            const int material = nerixInstance_material(inst) ? reader.materialFor(nerixInstance_material(inst))
                                                               : reader.materialOfGeometry(geoms[0]);
            reader.addShape(geoms[0], m, material);
        }
    } else {
        // A scene without instances shows its geometries where they stand.
        nerix_geom_t** geoms = nerixScene_getGeometries(scene, &count);
        for (int i = 0; geoms && i < count; ++i)
            if (geoms[i]) reader.addShape(geoms[i], render::identity(), reader.materialOfGeometry(geoms[i]));
    }
    return true;
}

}  // namespace nerix
