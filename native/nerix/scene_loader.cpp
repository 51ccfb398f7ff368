// What the renderer understands of a scene, read through the node library's public API: the
// setup (wavelengths, path length, Russian roulette), its instrument (pinhole and orthographic
// cameras) and the instrument's sensor, the environment (uniform radiance), the instances of
// spheres, cones and meshes, and their materials: Lambertian, mirror and smooth dielectric BSDFs
// and Lambertian emitters, every quantity as a spectrum. Other BSDFs render as diffuse surfaces
// of their reflectance (neutral grey without one). Linked nodes are read from their library
// files, looked up only inside the renderer's library folders.
//
// Units: spectral radiance in W/(m2 sr nm); an emitter's `radiance` in W/(m2 sr) and its `power`
// in W (emitted by each surface that shows it), both over the setup's wavelengths, its
// `luminance` in cd/m2 (CIE 1931 Y at 683 lm/W of the setup's wavelengths); a plain number given
// as light (an environment's radiance, say) is D65 with that Y in cd/m2.
// A setup that names an instrument or an environment the scene does not hold is not rendered;
// instances of a geometry the scene lacks, and geometries naming a material it lacks, are named
// in warnings, as are instances whose transforms cannot place their shapes (left out) and camera
// settings rendered otherwise than set; a camera that cannot be rendered as set is refused.
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "nerixNode.h"
#include "internal_nerix.h"
#include "renderer_internal.h"
#include "spectral.h"

namespace nerix {
namespace {

using render::Vec3;

std::string text(const char* s) { return s ? s : ""; }

// A number for a message, the same in every locale.
std::string numberText(double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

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

using spectral::Spectrum;

// What a colour quantity stands for: a plain number or a colour means different spectra for
// a reflectance and for light.
enum class Role { Reflectance, Light };

bool readBool(nerix_parameter_t* p, bool& out) {
    if (!p || nerixParameter_type(p) != NERIX_PARAM_BOOL) return false;
    OwnedValue value(nerixParameter_value(p));
    out = nerixValue_get_bool(value.v);
    return true;
}

double cellNumber(nerix_value_t* v, bool& ok) {
    ok = true;
    if (const double* d = nerixValue_get_double(v)) return d[0];
    if (const float* f = nerixValue_get_float(v)) return f[0];
    if (const int32_t* i = nerixValue_get_int32(v)) return i[0];
    ok = false;
    return 0;
}

// A table parameter as a spectrum: the first column the wavelengths, the last the values; rows
// sorted by wavelength.
bool readTable(nerix_parameter_t* p, spectral::Table& out) {
    if (!p || nerixParameter_type(p) != NERIX_PARAM_TABLE) return false;
    nerix_tablevalue_t* table = nerixParameter_tableValues(p);
    const uint32_t rows = nerixTableValue_numRows(table), cols = nerixTableValue_numColumns(table);
    if (rows == 0 || cols < 2) return false;
    std::vector<std::pair<double, double>> points;
    for (uint32_t r = 0; r < rows; ++r) {
        OwnedValue w(nerixTableValue_get(table, 0, r)), v(nerixTableValue_get(table, cols - 1, r));
        bool okW, okV;
        const double nm = cellNumber(w.v, okW), value = cellNumber(v.v, okV);
        if (okW && okV && std::isfinite(nm) && std::isfinite(value)) points.emplace_back(nm, value);
    }
    if (points.empty()) return false;
    std::stable_sort(points.begin(), points.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out.nm.clear();
    out.value.clear();
    for (auto& pt : points) {
        out.nm.push_back(pt.first);
        out.value.push_back(pt.second);
    }
    return true;
}

// A tri-colour parameter as linear sRGB.
bool readTriColor(nerix_parameter_t* p, double rgb[3]) {
    if (!p || nerixParameter_type(p) != NERIX_PARAM_TRICOLOR) return false;
    OwnedValue value(nerixParameter_value(p));
    nerix_tricolor_t* color = nerixValue_get_color(value.v);
    const float* c = nerixTriColor_coords(color);
    if (!c) return false;
    const double in[3] = {c[0], c[1], c[2]};
    return spectral::toLinearSrgb(text(nerixTriColor_spaceToString(nerixTriColor_space(color))), in, rgb);
}

// A number, a tri-colour or a table as a spectrum.
bool readQuantity(nerix_parameter_t* p, Role role, Spectrum& out) {
    double v;
    if (readNumber(p, v)) {
        out = role == Role::Light ? Spectrum::neutralLight(v) : Spectrum::constant(v);
        return true;
    }
    double rgb[3];
    if (readTriColor(p, rgb)) {
        out = role == Role::Light ? Spectrum::rgbLight(rgb) : Spectrum::rgbReflectance(rgb);
        return true;
    }
    spectral::Table table;
    if (readTable(p, table)) {
        out = Spectrum::table(table);
        return true;
    }
    return false;
}

// A colour quantity of a node: a "<q>" choice of value / spectrum / color (read from the
// "<q>_<choice>" parameter), or a plain parameter "<q>".
bool readColour(nerix_onode_t* node, const std::string& q, Role role, Spectrum& out) {
    nerix_parameter_t* p = findParam(node, q.c_str());
    if (p && nerixParameter_type(p) == NERIX_PARAM_CHOICE)
        return readQuantity(findParam(node, (q + "_" + readText(p)).c_str()), role, out);
    return readQuantity(p, role, out);
}

double number(nerix_onode_t* node, const char* name, double fallback) {
    double v = fallback;
    return readNumber(findParam(node, name), v) && std::isfinite(v) ? v : fallback;
}

bool flag(nerix_onode_t* node, const char* name, bool fallback) {
    bool v = fallback;
    readBool(findParam(node, name), v);
    return v;
}

std::string choice(nerix_onode_t* node, const char* name) { return readText(findParam(node, name)); }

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
        // Messages name the node of the scene, whose link could not be followed.
        if (node) path_ = nodePath(category, text(nerixNode_name(node)));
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
        info_.warnings.push_back({path_, message});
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
    std::string path_;  // of the node being resolved
    std::map<std::string, nerix_scene_t*> scenes_;
};

// The spectrum a spectrum node stands for.
bool spectrumOfNode(nerix_onode_t* node, Libraries& libraries, RenderJobInfo& info, Spectrum& out) {
    node = node ? libraries.resolve(node, "spectrum") : nullptr;
    if (!node) return false;
    const std::string type = text(nerixNode_typeName(node));
    if (type == "uniform") {
        out = Spectrum::constant(number(node, "value", 1));
    } else if (type == "triangle") {
        // `width` is the full width of the triangle's base.
        out = Spectrum::triangle(number(node, "center", 550), number(node, "width", 100), number(node, "peak", 1),
                                 number(node, "offset", 0));
    } else if (type == "square") {
        out = Spectrum::square(number(node, "lower", 500), number(node, "upper", 600), number(node, "value", 1),
                               number(node, "outside", 0));
    } else if (type == "tabulated") {
        spectral::Table table;
        if (!readTable(findParam(node, "data"), table)) return false;
        const std::string interpolation = choice(node, "interpolation");
        table.interpolation = interpolation == "cubic"  ? spectral::Interpolation::Cubic
                              : interpolation == "step" ? spectral::Interpolation::Step
                                                        : spectral::Interpolation::Linear;
        table.extrapolation = choice(node, "extrapolation") == "zero" ? spectral::Extrapolation::Zero
                                                                       : spectral::Extrapolation::Clamp;
        if (!readText(findParam(node, "file")).empty())
            info.warnings.push_back({nodePath("spectrum", text(nerixNode_name(node))),
                                     "spectrum \"" + text(nerixNode_name(node)) +
                                         "\": its file is not read; the spectrum is its table"});
        out = Spectrum::table(table).scaled(number(node, "scale", 1));
    } else if (type == "preset") {
        static const std::map<std::string, spectral::Illuminant> presets{
            {"cie_d65", spectral::Illuminant::D65}, {"cie_d50", spectral::Illuminant::D50},
            {"cie_a", spectral::Illuminant::A},     {"cie_f2", spectral::Illuminant::F2},
            {"cie_f11", spectral::Illuminant::F11}, {"equal_energy", spectral::Illuminant::E}};
        auto it = presets.find(choice(node, "preset"));
        const spectral::Illuminant which = it == presets.end() ? spectral::Illuminant::D65 : it->second;
        out = Spectrum::illuminant(which).scaled(number(node, "scale", 1));
    } else if (type == "cie-xyz") {
        const std::string component = choice(node, "component");
        const int k = component == "x" ? 0 : component == "z" ? 2 : 1;
        const auto observer = choice(node, "observer") == "cie1964_10deg" ? spectral::Observer::Cie1964
                                                                           : spectral::Observer::Cie1931;
        out = Spectrum::cmf(observer, k).scaled(number(node, "scale", 1));
    } else if (type == "abbenumber") {
        out = Spectrum::abbe(number(node, "index", 1.5168), number(node, "abbe", 64.17), choice(node, "line") == "e");
    } else if (type == "cauchy") {
        out = Spectrum::cauchy(number(node, "a", 1.5046), number(node, "b", 0.0042), number(node, "c", 0),
                               choice(node, "unit") == "nm");
    } else if (type == "rgb") {
        double rgb[3] = {1, 1, 1};
        readTriColor(findParam(node, "color"), rgb);
        out = (flag(node, "illuminant", false) ? Spectrum::rgbLight(rgb) : Spectrum::rgbReflectance(rgb))
                  .scaled(number(node, "scale", 1));
    } else if (type == "blackbody") {
        const double kelvin = number(node, "temperature", 6500), scale = number(node, "scale", 1);
        // Normalised: 1 at the curve's maximum.
        const Spectrum body = Spectrum::planck(kelvin);
        out = (flag(node, "normalize", true) ? body.normalised(0, HUGE_VAL) : body).scaled(scale);
    } else {
        return false;
    }
    return true;
}

bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The instrument's camera, whose messages carry `path`. False, with the reason, for a camera that
// cannot be rendered as it is set; a setting it renders otherwise than it is set gets a warning.
bool readCamera(nerix_onode_t* instrument, const std::string& path, RenderJobInfo& info, render::Camera& cam) {
    const std::string type = text(nerixNode_typeName(instrument));
    const std::string label = "camera \"" + text(nerixNode_name(instrument)) + "\"";
    auto refuse = [&](const std::string& why) {
        info.problem = label + " " + why;
        info.problemNode = path;
        return false;
    };
    cam.kind = type.find("ortho") != std::string::npos ? render::Camera::Orthographic : render::Camera::Pinhole;
    // Instruments other than the two cameras are rendered as one of them: said once, as a sensor
    // that is not simulated is.
    if (type != "stdcam" && type != "orthocam")
        info.warnings.push_back({path, "instrument \"" + text(nerixNode_name(instrument)) + "\" of type " + type +
                                           " is not simulated: it renders as " +
                                           (cam.kind == render::Camera::Orthographic ? "an orthographic" : "a pinhole") +
                                           " camera"});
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
    if (!finite(cam.position) || !finite(cam.target)) return refuse("has a position or a target that is not a finite point");
    const Vec3 forward = cam.target - cam.position;
    if (!(length(forward) > 0)) return refuse("looks nowhere: its target is its position");
    if (!render::Camera::upFits(forward, cam.up)) {
        const Vec3 up = render::Camera::fallbackUp(forward);
        info.warnings.push_back({path, label + ": its up (" + numberText(cam.up.x) + ", " + numberText(cam.up.y) + ", " +
                                           numberText(cam.up.z) + ") is " +
                                           (finite(cam.up) && length(cam.up) > 0 ? "(nearly) parallel to its view direction"
                                                                                 : "not a direction") +
                                           ": it takes (" + numberText(up.x) + ", " + numberText(up.y) + ", " +
                                           numberText(up.z) + ") instead"});
        cam.up = up;
    }
    double v;
    if (readNumber(findAny(instrument, "fov", "field_of_view", "vertical_fov", "vfov"), v)) {
        if (cam.kind == render::Camera::Pinhole && type != "fisheyecam") {
            // A pinhole's view spans less than a half-space; a default in place of a wrong
            // angle would be another picture without a word.
            if (!(v > 0 && v < 180))
                return refuse("has a field of view of " + numberText(v) +
                              " degrees: a pinhole camera's must be more than 0 and less than 180");
            cam.fovDegrees = v;
        } else if (v > 0 && v < 180) {
            // A fisheye's angle may be 180 or more; rendered as a pinhole, it keeps the default.
            cam.fovDegrees = v;
        }
    }
    if (cam.kind == render::Camera::Orthographic &&
        readNumber(findAny(instrument, "width", "ortho_width", "view_width", "size"), v)) {
        if (!(v > 0 && std::isfinite(v)))
            return refuse("has a width of " + numberText(v) + ": an orthographic camera's must be more than 0");
        cam.width = v;
    }
    // Out of the int range: out of the renderer's range, which refuses it.
    auto pixels = [](double n) { return n >= 0 && n < 1e9 ? static_cast<int>(n) : -1; };
    if (readNumber(findAny(instrument, "xresolution", "xres", "resolution_x", "x_resolution", "width_px", "pixels_x"), v))
        cam.xres = pixels(v);
    if (readNumber(findAny(instrument, "yresolution", "yres", "resolution_y", "y_resolution", "height_px", "pixels_y"), v))
        cam.yres = pixels(v);
    return true;
}

std::vector<std::string> splitNames(const std::string& s) {
    std::vector<std::string> names;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');) {
        const size_t a = part.find_first_not_of(" \t"), b = part.find_last_not_of(" \t");
        names.push_back(a == std::string::npos ? std::string() : part.substr(a, b - a + 1));
    }
    return names;
}

constexpr int kMaxChannels = 1024;

// A sensor whose boxes or band [lo, hi] reach past the wavelengths the setup simulates, which
// RenderScene::prepare() fits it to: one warning that says how it reads them.
void warnPastSimulated(nerix_onode_t* sensor, const std::string& what, double lo, double hi,
                       const render::RenderScene& scene, RenderJobInfo& info, const std::string& reading) {
    if (lo >= scene.wavelengthMin && hi <= scene.wavelengthMax) return;
    info.warnings.push_back({nodePath("sensor", text(nerixNode_name(sensor))),
                             what + " past the wavelengths the setup simulates (" + numberText(lo) + " to " +
                                 numberText(hi) + " nm against " + numberText(scene.wavelengthMin) + " to " +
                                 numberText(scene.wavelengthMax) + " nm): " + reading});
}

// The instrument's sensor: the channels of the result. False, with the reason, for a sensor that
// cannot make a result.
bool readSensor(nerix_onode_t* instrument, const render::RenderScene& scene, Libraries& libraries,
                RenderJobInfo& info, spectral::Sensor& out) {
    nerix_onode_t* sensor = childOfCategory(instrument, "sensor");
    if (sensor) sensor = libraries.resolve(sensor, "sensor");
    const std::string type = sensor ? text(nerixNode_typeName(sensor)) : "ciexyz";
    const std::string label = "sensor \"" + (sensor ? text(nerixNode_name(sensor)) : std::string()) + "\"";
    if (type == "ciexyz") {
        const auto observer = sensor && choice(sensor, "observer") == "cie1964_10deg" ? spectral::Observer::Cie1964
                                                                                     : spectral::Observer::Cie1931;
        const double efficacy = sensor ? number(sensor, "luminous_efficacy", 683) : 683;
        out = spectral::Sensor::ciexyz(observer, efficacy,
                                       sensor ? splitNames(readText(findParam(sensor, "channels"))) : std::vector<std::string>{});
    } else if (type == "spectralbox") {
        double boxes = 41;
        readNumber(findParam(sensor, "boxes"), boxes);
        const double lo = number(sensor, "min_wavelength", 375), hi = number(sensor, "max_wavelength", 785);
        if (!(boxes >= 1 && boxes <= kMaxChannels)) {
            info.problem = label + " asks for " + std::to_string(static_cast<long long>(boxes)) +
                           " boxes (1 to " + std::to_string(kMaxChannels) + ")";
            return false;
        }
        if (!(hi > lo) || !(lo > 0)) {
            info.problem = label + " has an empty wavelength range";
            return false;
        }
        out = spectral::Sensor::boxes(static_cast<int>(boxes), lo, hi);
        warnPastSimulated(sensor, label + ": its boxes reach", lo, hi, scene, info,
                          "each box reads the mean over its simulated part, a box wholly outside 0");
    } else if (type == "energy") {
        const double lo = number(sensor, "min_wavelength", 380), hi = number(sensor, "max_wavelength", 780);
        out = spectral::Sensor::energy(lo, hi, choice(sensor, "quantity") == "photon",
                                       readText(findParam(sensor, "channels")));
        warnPastSimulated(sensor, label + ": its band reaches", lo, hi, scene, info,
                          "it reads the mean over its simulated part, or 0 wholly outside");
    } else if (type == "custom") {
        int count = 0;
        nerix_onode_t** list = nerixNode_getChildList(sensor, &count);
        std::vector<std::string> names;
        std::vector<Spectrum> responses;
        const double scale = number(sensor, "scale", 1);
        const bool normalize = flag(sensor, "normalize", false);
        for (int i = 0; list && i < count; ++i) {
            Spectrum f;
            if (!list[i] || !spectrumOfNode(list[i], libraries, info, f)) continue;
            double factor = scale;
            if (normalize) {
                // Each response integrates to one over the simulated wavelengths.
                const double area = f.integral(scene.wavelengthMin, scene.wavelengthMax);
                if (area > 0) factor /= area;
            }
            names.push_back(text(nerixNode_name(list[i])));
            responses.push_back(f.scaled(factor));
        }
        if (names.empty()) {
            info.problem = label + " holds no spectrum to make a channel of";
            return false;
        }
        if (names.size() > static_cast<size_t>(kMaxChannels)) {
            info.problem = label + " holds more than " + std::to_string(kMaxChannels) + " spectra";
            return false;
        }
        out = spectral::Sensor::custom(std::move(names), std::move(responses));
    } else {
        info.warnings.push_back({nodePath("sensor", text(nerixNode_name(sensor))),
                                 label + " of type " + type + " is not simulated: the result has X, Y, Z"});
        out = spectral::Sensor();
    }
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

// Refractive index of a medium node (a simple medium's index, with its Abbe number if any).
Spectrum mediumIndex(nerix_onode_t* medium, Libraries& libraries) {
    if (medium) medium = libraries.resolve(medium, "medium");
    if (!medium || text(nerixNode_typeName(medium)) != "simple") return Spectrum::constant(1.0);
    const double n = number(medium, "refractive_index", 1.0), abbe = number(medium, "abbe_number", 0);
    if (!(abbe > 0)) return Spectrum::constant(n);
    return Spectrum::abbe(n, abbe, false);
}

// The two indices of a smooth dielectric: from its interface law (custom numbers, or the n
// spectrum of a complex Fresnel law), else from the material's inner and outer media.
void readIndices(nerix_onode_t* bsdf, nerix_onode_t* material, Libraries& libraries, RenderJobInfo& info,
                 render::Material& m) {
    nerix_onode_t* law = childOfCategory(bsdf, "intlaw");
    if (law) law = libraries.resolve(law, "intlaw");
    const std::string type = law ? text(nerixNode_typeName(law)) : "";
    if (type == "fresnel" && choice(law, "indices") == "custom") {
        m.insideIndex = Spectrum::constant(number(law, "inside", 1.5));
        m.outsideIndex = Spectrum::constant(number(law, "outside", 1.0));
        return;
    }
    if (type == "cfresnel") {
        Spectrum n;
        if (spectrumOfNode(nerixNode_getChild(law, "n"), libraries, info, n)) {
            m.insideIndex = n;
            m.outsideIndex = Spectrum::constant(1.0);
            return;
        }
    }
    m.insideIndex = mediumIndex(material ? nerixNode_getChild(material, "inner") : nullptr, libraries);
    m.outsideIndex = mediumIndex(material ? nerixNode_getChild(material, "outer") : nullptr, libraries);
}

// Lambertian emission: its amount and the shape of its spectrum. The amounts: `radiance` in
// W/(m2 sr), the integral of the emitted spectral radiance over the setup's wavelengths [lo, hi];
// `power` in W, emitted over [lo, hi] by each surface that shows the material (both sides of a
// two-sided one), made a radiance by RenderScene::prepare() once the areas are known;
// `luminance` in cd/m2, the CIE 1931 Y at 683 lm/W of the radiance over [lo, hi]. `powered`: the
// emitter's name, when it emits a power.
void readEmitter(nerix_onode_t* emitter, double lo, double hi, Libraries& libraries, RenderJobInfo& info,
                 render::Material& m, std::string& powered) {
    emitter = libraries.resolve(emitter, "emitter");
    if (!emitter) return;
    nerix_parameter_t* mode = findParam(emitter, "emission");
    if (!mode || nerixParameter_type(mode) != NERIX_PARAM_CHOICE) {
        // Emitters without an emission choice: a radiance given as a light colour, if they have one.
        Spectrum f;
        if (readColour(emitter, "radiance", Role::Light, f)) m.emission = f.scaled(number(emitter, "scale", 1));
        return;
    }
    const std::string kind = readText(mode);
    const double amount = number(emitter, kind.c_str(), 0);
    Spectrum shape;
    if (!spectrumOfNode(nerixNode_getChild(emitter, "spectrum"), libraries, info, shape))
        shape = Spectrum::neutralLight(1.0);
    m.twoSided = flag(emitter, "two_sided", false);
    m.visible = flag(emitter, "visible", true);
    const bool photometric = kind == "luminance";
    // The wavelengths the amount is of: the simulated ones, for a luminance those the eye sees.
    const double from = photometric ? std::max(lo, 360.0) : lo, to = photometric ? std::min(hi, 830.0) : hi;
    // 1 at its greatest there first: the unit of a cold black body's visible light may lie far
    // beyond double precision; normalised it does not.
    shape = shape.normalised(from, to);
    const double unit = photometric ? spectral::luminance(shape, from, to) : shape.integral(from, to);
    if (!(unit > 0)) {
        if (amount != 0)
            info.warnings.push_back({nodePath("emitter", text(nerixNode_name(emitter))),
                                     "emitter \"" + text(nerixNode_name(emitter)) + "\": its spectrum has no " +
                                         (photometric ? "luminance" : "energy") + " between " + numberText(from) +
                                         " and " + numberText(to) + " nm; it emits nothing"});
        return;
    }
    if (kind == "power") {
        // A radiance of 1 W/(m2 sr), which prepare() scales to the power over each surface's area.
        m.power = amount;
        m.emission = amount > 0 ? shape.scaled(1 / unit) : Spectrum();
        if (amount > 0) powered = text(nerixNode_name(emitter));
        return;
    }
    m.emission = shape.scaled(amount / unit);
}

void readBsdf(nerix_onode_t* bsdf, nerix_onode_t* material, Libraries& libraries, RenderJobInfo& info,
              render::Material& m) {
    const std::string type = text(nerixNode_typeName(bsdf));
    Spectrum f;
    if (type == "reflective") {
        m.kind = render::Material::Mirror;
        m.reflectance = readColour(bsdf, "reflectance", Role::Reflectance, f) ? f : Spectrum::constant(1);
    } else if (type == "refractive") {
        m.kind = render::Material::Dielectric;
        m.transmittance = number(bsdf, "transmittance", 1);
        m.thinWalled = flag(bsdf, "thin_walled", false) || (material && flag(material, "thin_walled", false));
        readIndices(bsdf, material, libraries, info, m);
    } else if (readColour(bsdf, "reflectance", Role::Reflectance, f)) {
        // Lambertian, and every other BSDF with a reflectance, as a diffuse surface of it.
        m.reflectance = f;
    }
}

// A surface's material: its BSDF and its emitter, whose amounts refer to the wavelengths [lo, hi].
render::Material readMaterial(nerix_onode_t* material, double lo, double hi, Libraries& libraries,
                              RenderJobInfo& info, std::string& powered) {
    render::Material m;
    material = libraries.resolve(material, text(nerixNode_className(material)) == "bsdf" ? "bsdf" : "material");
    if (!material) return m;
    const bool isBsdf = text(nerixNode_className(material)) == "bsdf";
    nerix_onode_t* bsdf = isBsdf ? material : childOfCategory(material, "bsdf");
    if (bsdf && !(bsdf = libraries.resolve(bsdf, "bsdf"))) {
        // A link that cannot be followed: the neutral grey surface.
    } else if (bsdf) {
        readBsdf(bsdf, isBsdf ? nullptr : material, libraries, info, m);
    } else {
        Spectrum f;
        if (readColour(material, "reflectance", Role::Reflectance, f)) m.reflectance = f;
    }
    nerix_onode_t* emitter = !isBsdf && emits(material) ? childOfCategory(material, "emitter") : nullptr;
    if (emitter) readEmitter(emitter, lo, hi, libraries, info, m, powered);
    return m;
}

// The determinant of a transform's linear part against the cube of its longest column: what it
// would be with the columns at right angles and all that long (so 1 for a rotation at any scale).
double relativeDeterminant(const render::Matrix& m) {
    double longest = 0;
    for (int column = 0; column < 3; ++column)
        longest = std::max(longest, std::hypot(m[static_cast<size_t>(column)], m[static_cast<size_t>(4 + column)],
                                               m[static_cast<size_t>(8 + column)]));
    if (!(longest > 0)) return 0;
    render::Matrix unit = m;
    for (double& entry : unit) entry /= longest;
    return render::determinant(unit);
}

// Why an instance's transform cannot place a sphere or cone, or empty when it can: a singular one
// (or one too small to invert) flattens the solid to nothing and leaves its rays nothing to follow
// in its own space. (A mesh it flattens stays what its triangles become: a flat mesh, its edge-on
// triangles none.) The node library keeps transforms finite; a NaN would count as singular.
std::string misplacement(const render::Matrix& m) {
    const double det = render::determinant(m);
    if (std::fabs(relativeDeterminant(m)) > 1e-12 && std::fabs(det) >= 1e-300) return {};
    return "has a singular transform (determinant " + numberText(det) + "), which flattens it to nothing";
}

// Whether rays can be carried into a mesh's own space in single precision (as Embree does for a
// mesh that several instances share): a transform that flattens the mesh, or nearly, cannot be
// inverted there, and the rays would come out of it as NaN.
bool invertsInSinglePrecision(const render::Matrix& m) {
    for (int k = 0; k < 12; ++k)
        if (std::fabs(m[static_cast<size_t>(k)]) > 1e30) return false;
    return std::fabs(relativeDeterminant(m)) > 1e-6 && std::fabs(render::determinant(m)) > 1e-30;
}

struct SceneReader {
    nerix_scene_t* scene;
    render::RenderScene& out;
    Libraries& libraries;
    RenderJobInfo& info;
    std::map<nerix_onode_t*, int> materialIndex;
    std::set<std::string> warnedMaterials;  // missing materials, each named once
    std::map<int, std::string> powered;     // the emitter of each material that emits a power
    // Each mesh geometry's triangles, read once for all the instances that show it.
    std::map<nerix_geom_t*, std::shared_ptr<const render::TriangleMesh>> meshes;

    int materialFor(nerix_onode_t* node) {
        if (!node) return 0;
        auto it = materialIndex.find(node);
        if (it != materialIndex.end()) return it->second;
        std::string emitter;
        out.materials.push_back(readMaterial(node, out.wavelengthMin, out.wavelengthMax, libraries, info, emitter));
        const int index = static_cast<int>(out.materials.size() - 1);
        materialIndex[node] = index;
        if (!emitter.empty()) powered[index] = emitter;
        return index;
    }

    // The surfaces of power emitters that have no area emit nothing: one warning per emitter
    // (materials set on instances are copies, each with its emitter). Said here, where the scene's
    // warnings are made, rather than by RenderScene::prepare(), which finds the areas again.
    void warnArealess() {
        std::map<std::string, std::pair<int, int>> surfaces;  // per emitter: how many, how many without area
        for (const render::Shape& shape : out.shapes) {
            const auto emitter = powered.find(shape.material);
            if (emitter == powered.end()) continue;
            render::Shape probe = shape;
            probe.prepare();
            probe.prepareArea();
            auto& [all, none] = surfaces[emitter->second];
            ++all;
            if (!(probe.area > 0)) ++none;
        }
        for (const auto& [name, count] : surfaces) {
            const auto [all, none] = count;
            if (none == 0) continue;
            info.warnings.push_back(
                {nodePath("emitter", name),
                 "emitter \"" + name + "\": " +
                     (none == all ? std::string("its surfaces have no area; it emits nothing")
                                  : std::to_string(none) + " of the " + std::to_string(all) +
                                        " surfaces that show it have no area and emit nothing")});
        }
    }

    int materialOfGeometry(nerix_geom_t* g) {
        if (nerix_onode_t* m = nerixGeometry_getMaterial(g)) return materialFor(m);
        char* name = nerixGeometry_getMaterialName(g);
        const std::string n = text(name);
        freeCharArray(name);
        if (n.empty()) return 0;
        nerix_onode_t* material = firstNode(scene, "material", n);
        if (!material && warnedMaterials.insert(n).second)
            info.warnings.push_back({nodePath("geometry", text(nerixGeometry_name(g))),
                                     "the geometry \"" + text(nerixGeometry_name(g)) + "\" names the material \"" + n +
                                         "\", which is not in the scene: it renders neutral grey"});
        return materialFor(material);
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
            if (!(s.mesh = readMesh(g))) return false;
            if (!invertsInSinglePrecision(toWorld)) {
                // Its own copy, placed in world space: what the transform leaves of it. A
                // mirroring transform turns the winding round; turned back, the winding's normal
                // stays the front side.
                auto placed = std::make_shared<render::TriangleMesh>(*s.mesh);
                for (size_t v = 0; v < placed->vertexCount(); ++v) {
                    const render::Vec3 p = render::transformPoint(toWorld, placed->vertex(static_cast<uint32_t>(v)));
                    placed->vertices[3 * v] = static_cast<float>(p.x);
                    placed->vertices[3 * v + 1] = static_cast<float>(p.y);
                    placed->vertices[3 * v + 2] = static_cast<float>(p.z);
                }
                if (render::determinant(toWorld) < 0)
                    for (size_t i = 0; i + 2 < placed->indices.size(); i += 3)
                        std::swap(placed->indices[i + 1], placed->indices[i + 2]);
                s.mesh = std::move(placed);
                s.toWorld = render::identity();
            }
        } else {
            return false;
        }
        out.shapes.push_back(std::move(s));
        return true;
    }

    std::shared_ptr<const render::TriangleMesh> readMesh(nerix_geom_t* g) {
        if (auto known = meshes.find(g); known != meshes.end()) return known->second;
        const double* v = nerixMesh_getVertices(g);
        const int32_t* t = nerixMesh_getTriangles(g);
        const int nv = nerixMesh_getVerticesSize(g), nt = nerixMesh_getTrianglesSize(g);
        if (!v || !t) return nullptr;
        const int vertices = nv / 3;
        auto mesh = std::make_shared<render::TriangleMesh>();
        const size_t coordinates = 3 * static_cast<size_t>(std::max(vertices, 0));
        mesh->vertices.resize(coordinates + 1);  // the last: Embree reads 16 bytes per vertex
        float* to = mesh->vertices.data();
        for (size_t i = 0; i < coordinates; ++i) to[i] = static_cast<float>(v[i]);
        // Triangles whose corners are not all vertices of the mesh are left out.
        mesh->indices.resize(static_cast<size_t>(std::max(nt, 0)) / 3 * 3);
        uint32_t* kept = mesh->indices.data();
        size_t k = 0;
        for (int i = 0; i + 2 < nt; i += 3) {
            const int a = t[i], b = t[i + 1], c = t[i + 2];
            if (a < 0 || b < 0 || c < 0 || a >= vertices || b >= vertices || c >= vertices) continue;
            kept[k] = uint32_t(a);
            kept[k + 1] = uint32_t(b);
            kept[k + 2] = uint32_t(c);
            k += 3;
        }
        mesh->indices.resize(k);
        meshes[g] = mesh;
        return mesh;
    }
};

// A node as the bytes of a scene that holds a copy of it alone (VZBIN).
std::string sceneBytesOf(nerix_onode_t* node) {
    std::string bytes;
    nerix_scene_t* scene = nerixScene_create("node");
    if (!scene) return bytes;
    nerix_onode_t* n = node;
    if (nerixScene_addNode(scene, &n, true)) {
        int size = 0;
        if (char* data = nerixScene_writeToChar(scene, NERIX_SCENE_VZBIN, &size)) {
            bytes.assign(data, static_cast<size_t>(std::max(size, 0)));
            freeCharArray(data);
        }
    }
    nerixScene_release(&scene);
    return bytes;
}

// The output the result is shown with: the scene's first output node, else a plain RGB image.
void describeOutput(nerix_scene_t* scene, RenderJobInfo& info) {
    int count = 0;
    nerix_onode_t** outputs = nerixScene_findNodes(scene, "output", "", "", &count);
    nerix_onode_t* chosen = nullptr;
    for (int i = 0; outputs && i < count; ++i) {
        if (!outputs[i]) continue;
        if (!chosen) chosen = outputs[i];
        info.instrumentOutputs.push_back(text(nerixNode_name(outputs[i])));
    }
    nerix_onode_t* made = nullptr;
    if (!chosen) {
        made = chosen = nerixNode_create("output", "rgbimage", "image");
        if (made) info.instrumentOutputs.push_back("image");
    }
    if (chosen) {
        info.outputName = text(nerixNode_name(chosen));
        info.outputNode = sceneBytesOf(chosen);
    }
    if (made) nerixNode_release(&made);
}

}  // namespace

std::string nodePath(const std::string& category, const std::string& name) { return category + "/" + name; }

std::string instancePath(size_t index) { return "instance/" + std::to_string(index); }

bool loadRenderScene(const char* data, size_t size, const std::string& setupName, render::RenderScene& out,
                     RenderJobInfo& info) {
    // A refusal, and the path of the node it is about (none: the scene as a whole).
    auto fail = [&](const std::string& why, const std::string& node = std::string()) {
        info.problem = why;
        info.problemNode = node;
        return false;
    };
    if (size > static_cast<size_t>(INT32_MAX)) return fail("the scene buffer is too large");
    nerix_scene_t* scene = nerixScene_create("render");
    if (!scene) return false;
    struct Release {
        nerix_scene_t*& s;
        ~Release() { nerixScene_release(&s); }
    } release{scene};
    if (!nerixScene_readFromChar(scene, data, static_cast<int>(size)))
        return fail("the scene could not be read");
    std::string setupWanted = setupName.empty() ? text(nerixScene_getActiveSetupName(scene)) : setupName;
    nerix_onode_t* setup = firstNode(scene, "setup", setupWanted);
    if (!setup && !setupName.empty()) return fail("the scene has no setup named \"" + setupName + "\"");
    Libraries libraries(info);
    const std::string setupPath = setup ? nodePath("setup", text(nerixNode_name(setup))) : std::string();
    if (setup) setup = libraries.resolve(setup, "setup");
    nerix_onode_t* instrument = nullptr;
    nerix_onode_t* environment = nullptr;
    if (setup) {
        // A setup that names what the scene lacks is not rendered with something else.
        const std::string instrumentName = readText(findParam(setup, "instrument"));
        if (!instrumentName.empty() && !(instrument = firstNode(scene, "instrument", instrumentName)))
            return fail("the setup's instrument \"" + instrumentName + "\" is not in the scene", setupPath);
        const std::string environmentName = readText(findParam(setup, "environment"));
        if (!environmentName.empty() && !(environment = firstNode(scene, "environment", environmentName)))
            return fail("the setup's environment \"" + environmentName + "\" is not in the scene", setupPath);
        out.wavelengthMin = number(setup, "wavelength_min", 380);
        out.wavelengthMax = number(setup, "wavelength_max", 780);
        double length = 16;
        readNumber(findParam(setup, "max_path_length"), length);
        out.maxPathLength = static_cast<int>(std::min(std::max(length, 1.0), 1e6));
        out.russianRoulette = flag(setup, "russian_roulette", true);
        // A 32-bit integer; a negative one is a seed like any other.
        double seed = 0;
        if (readNumber(findParam(setup, "seed"), seed) && std::fabs(seed) < 9e18)
            info.seed = static_cast<uint64_t>(static_cast<int64_t>(seed));
    }
    if (!(out.wavelengthMin >= spectral::kMinWavelength && out.wavelengthMax <= spectral::kMaxWavelength &&
          out.wavelengthMax > out.wavelengthMin))
        return fail("the setup's wavelengths must lie between " + numberText(spectral::kMinWavelength) + " and " +
                    numberText(spectral::kMaxWavelength) + " nm, the minimum below the maximum",
                    setupPath);
    if (!instrument) instrument = firstNode(scene, "instrument", "");
    if (!instrument) return fail("the scene has no instrument to render with");
    // Messages about the camera name the scene's node, a link included.
    const std::string instrumentName = text(nerixNode_name(instrument));
    info.instrumentPath = nodePath("instrument", instrumentName);
    if (!(instrument = libraries.resolve(instrument, "instrument")))
        return fail("the instrument \"" + instrumentName + "\" is a link that cannot be followed", info.instrumentPath);
    if (!readCamera(instrument, info.instrumentPath, info, out.camera)) return false;
    info.instrumentName = text(nerixNode_name(instrument));
    info.instrumentNode = sceneBytesOf(instrument);
    if (!readSensor(instrument, out, libraries, info, out.sensor)) {
        if (info.problemNode.empty())
            if (nerix_onode_t* sensor = childOfCategory(instrument, "sensor"))
                info.problemNode = nodePath("sensor", text(nerixNode_name(sensor)));
        return false;
    }
    info.channels = out.sensor.channels();
    describeOutput(scene, info);
    if (!environment) environment = firstNode(scene, "environment", "");
    if (environment) environment = libraries.resolve(environment, "environment");
    if (environment && text(nerixNode_typeName(environment)) != "black") {
        Spectrum radiance;
        if (readColour(environment, "radiance", Role::Light, radiance)) {
            out.environment = radiance.scaled(number(environment, "scale", 1));
            out.environmentVisible = flag(environment, "visible", true);
        }
    }
    SceneReader reader{scene, out, libraries, info, {}, {}};
    int count = 0;
    nerix_instance_t** instances = nerixScene_getInstances(scene, &count);
    if (instances && count > 0) {
        // Instances of a geometry the scene lacks, by its name: one warning for each name, about
        // the first of them.
        std::map<std::string, std::pair<int, int>> lacking;  // how many, the first's index
        // Instances whose transforms cannot place their shapes: how many, the first not named.
        int misplaced = 0, firstUnnamed = 0;
        constexpr int kNamedMisplaced = 8;
        // The geometries by name (the first of a name), looked up once for all the instances.
        std::map<std::string, nerix_geom_t*> byName;
        nerix_geom_t* first = nullptr;
        int geometryCount = 0;
        if (nerix_geom_t** all = nerixScene_getGeometries(scene, &geometryCount))
            for (int g = 0; g < geometryCount; ++g) {
                if (!all[g]) continue;
                if (!first) first = all[g];
                byName.emplace(text(nerixGeometry_name(all[g])), all[g]);
            }
        for (int i = 0; i < count; ++i) {
            nerix_instance_t* inst = instances[i];
            if (!inst) continue;
            const std::string geometryName = text(nerixInstance_geometryName(inst));
            // An instance without a geometry name shows the scene's first geometry.
            auto found = byName.find(geometryName);
            nerix_geom_t* geometry = geometryName.empty() ? first : found != byName.end() ? found->second : nullptr;
            if (!geometry) {
                auto& [instancesOf, firstIndex] = lacking.try_emplace(geometryName, 0, i).first->second;
                (void)firstIndex;
                ++instancesOf;
                continue;
            }
            render::Matrix m = render::identity();
            if (const double* t = nerixInstance_getTransform(inst)) std::memcpy(m.data(), t, sizeof(double) * 16);
            const std::string type = text(nerixGeometry_getType(geometry));
            const std::string why = type == "sphere" || type == "cone" ? misplacement(m) : std::string();
            if (!why.empty()) {
                // Named one by one up to a few, then counted.
                if (misplaced++ < kNamedMisplaced)
                    info.warnings.push_back({instancePath(static_cast<size_t>(i)),
                                             "the instance of the " + type + " \"" + text(nerixGeometry_name(geometry)) +
                                                 "\" " + why + ": left out of the picture"});
                else if (misplaced == kNamedMisplaced + 1)
                    firstUnnamed = i;
                continue;
            }
            const int material = nerixInstance_material(inst) ? reader.materialFor(nerixInstance_material(inst))
                                                               : reader.materialOfGeometry(geometry);
            reader.addShape(geometry, m, material);
        }
        if (misplaced > kNamedMisplaced)
            info.warnings.push_back({instancePath(static_cast<size_t>(firstUnnamed)),
                                     "this and " + std::to_string(misplaced - kNamedMisplaced - 1) +
                                         " later instances have transforms that cannot place their shapes: left out "
                                         "of the picture"});
        for (const auto& [name, lack] : lacking) {
            const auto [instancesOf, firstIndex] = lack;
            const std::string who = instancesOf == 1 ? std::string("an instance names")
                                                     : std::to_string(instancesOf) + " instances name";
            info.warnings.push_back({instancePath(static_cast<size_t>(firstIndex)),
                                     who + " the geometry \"" + name + "\", which is not in the scene: left out of the picture"});
        }
    } else {
        // A scene without instances shows its geometries where they stand.
        nerix_geom_t** geoms = nerixScene_getGeometries(scene, &count);
        for (int i = 0; geoms && i < count; ++i)
            if (geoms[i]) reader.addShape(geoms[i], render::identity(), reader.materialOfGeometry(geoms[i]));
    }
    reader.warnArealess();
    return true;
}

}  // namespace nerix
