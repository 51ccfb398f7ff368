// Scenes: building, searching, reading and writing.
#include "scene/scene.h"

#include <pybind11/stl.h>

#include <climits>
#include <clocale>
#include <memory>
#include <vector>

#include "geometry/geometry.h"
#include "module/gil.h"
#include "module/registration.h"
#include "nodes/model/node.h"
#include "nodes/model/serialize.h"

namespace NerixNode {
namespace {

using nodes::Node;

// The geometry's type text ("mesh", "sphere", "cone"); the text stays the library's.
std::string sceneGeometryType(nerix_geom_t* handle) {
    // A null handle gives this message instead of a type name, so callers pass it on as the type
    // text.
    if (!handle) return "This geometry was deleted";
    return Nerix::keptString(nerixGeometry_getType(handle));
}

// Wraps each of the count pointers as W(pointer, true), with the same flag that `add` gives the
// node it returns. A null array or a count of zero or less gives an empty vector.
template <class T, class W>
std::vector<W> wrapArray(T** array, int count) {
    std::vector<W> out;
    if (!array) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(array[i], true);
    return out;
}

// Like wrapArray, but it builds shared_ptr wrappers of one fixed geometry class. Null entries are
// wrapped as they are rather than skipped.
template <class W>
std::vector<std::shared_ptr<W>> typedGeometries(nerix_geom_t** array, int count) {
    std::vector<std::shared_ptr<W>> out;
    if (!array) return out;
    for (int i = 0; i < count; ++i) out.push_back(std::make_shared<W>(array[i], true));
    return out;
}

// Picks each element's class from its library type text through wrapGeometry. Null entries are
// skipped, and so is any entry for which wrapGeometry returns null.
std::vector<std::shared_ptr<Geometry>> mixedGeometries(nerix_geom_t** array, int count) {
    std::vector<std::shared_ptr<Geometry>> out;
    if (!array) return out;
    for (int i = 0; i < count; ++i) {
        if (!array[i]) continue;
        if (auto g = wrapGeometry(array[i], sceneGeometryType(array[i]))) out.push_back(g);
    }
    return out;
}

std::shared_ptr<Geometry> addGeom(Scene& scene, Geometry& geometry, bool keepOriginal) {
    // The type is read before the add, because the library receives the address of geometry.handle
    // and may change it when the original is not kept.
    const std::string type = sceneGeometryType(geometry.handle);
    // With keepOriginal false, the wrapper is marked borrowed before the call, so it no longer
    // releases the handle it passed in.
    if (!keepOriginal) geometry.borrowed = true;
    nerix_geom_t* added = nerixScene_addGeom(scene.handle, &geometry.handle, keepOriginal);
    // The class follows the geometry the library returned when there is one.
    return wrapGeometry(added, added ? sceneGeometryType(added) : type);
}

// The overload's own class, so that its signature names it; Python sees the dynamic class anyway.
template <class G>
std::shared_ptr<G> addGeomAs(Scene& scene, G& geometry, bool keepOriginal) {
    // Gives null when the wrapper built for the returned geometry is not a G. One case is a null
    // return from the library with a type that maps to another class.
    return std::dynamic_pointer_cast<G>(addGeom(scene, geometry, keepOriginal));
}

// The library's serialisation as a Python str (strict UTF-8) or bytes, made straight from its
// buffer: big scenes are copied once, not twice. The buffer goes back to the library in any case.
py::object libraryBufferToPython(char* buffer, int size, bool text) {
    // Scope guard: the buffer is freed on every exit, including the throws below and a failed
    // decode.
    struct Release {
        char* p;
        ~Release() {
            if (p) freeCharArray(p);
        }
    } release{buffer};
    // A null buffer with a positive size is refused. A null buffer with size 0 gives an empty
    // result.
    if (!buffer && size > 0) throw std::logic_error("basic_string: construction from null is not valid");
    const char* data = buffer ? buffer : "";
    // A negative size counts as 0. For example, size -5 with a non-null buffer gives b'' or ''.
    const Py_ssize_t n = buffer ? static_cast<Py_ssize_t>(std::max(size, 0)) : 0;
    if (!text) return py::bytes(data, static_cast<size_t>(n));
    // Strict decoding: invalid UTF-8 raises UnicodeDecodeError, which is rethrown here after the
    // guard has freed the buffer.
    PyObject* str = PyUnicode_DecodeUTF8(data, n, nullptr);
    if (!str) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(str);
}

// True when obj.name is the C method of obj's own type bound to obj, not a callable set on the
// object itself.
bool ownBuiltinMethod(const py::object& obj, const char* name) {
    py::object bound = obj.attr(name);
    // Fails for a Python function, for a callable stored on the instance, and for a builtin bound
    // to another object.
    if (!PyCFunction_Check(bound.ptr()) || PyCFunction_GET_SELF(bound.ptr()) != obj.ptr()) return false;
    py::object declared = py::type::handle_of(obj).attr(name);
    // The type's attribute must be a C method descriptor. A Python subclass that overrides write
    // fails here.
    if (!PyObject_TypeCheck(declared.ptr(), &PyMethodDescr_Type)) return false;
    // Same C function table entry on both sides, so the bound method is the type's own and not one
    // of the same name taken from elsewhere.
    return reinterpret_cast<PyCFunctionObject*>(bound.ptr())->m_ml ==
           reinterpret_cast<PyMethodDescrObject*>(declared.ptr())->d_method;
}

// The standard binary streams whose write() is done with its argument when it returns (it copies
// it or hands it to the system): they are given read-only views of the library's memory, part by
// part, instead of one copy of the whole serialisation. Any other writer (a subclass, a write()
// set on the object) could keep what it is given, and gets bytes of its own.
bool consumesAtOnce(const py::object& file) {
    py::module_ io = py::module_::import("io");
    py::handle type = py::type::handle_of(file);
    // Only the exact BytesIO type qualifies, and only if its write is still its own builtin.
    if (type.is(io.attr("BytesIO"))) return ownBuiltinMethod(file, "write");
    if (!type.is(io.attr("BufferedWriter")) && !type.is(io.attr("BufferedRandom"))) return false;
    // The buffered writer hands large parts on to its raw stream as they are.
    py::object raw = file.attr("raw");
    // The raw stream must be exactly FileIO, and both the wrapper's write and the raw stream's
    // write must be the built-in ones.
    return py::type::handle_of(raw).is(io.attr("FileIO")) && ownBuiltinMethod(file, "write") &&
           ownBuiltinMethod(raw, "write");
}

// State shared with writePart through the library's void* argument. Exceptions cannot cross the
// library, so the first Python error is parked here and rethrown once the write returns.
struct Streaming {
    py::object write;
    std::unique_ptr<py::error_already_set> error;
};

// Returns true to go on and false to make the library stop. Every Python error is caught here and
// stored in `error`.
bool writePart(void* user, const char* data, size_t size) {
    auto& st = *static_cast<Streaming*>(user);
    try {
        // A read-only view over the library's memory, with no copy. Its `size` is cast to
        // Py_ssize_t.
        PyObject* view = PyMemoryView_FromMemory(const_cast<char*>(data), static_cast<Py_ssize_t>(size), PyBUF_READ);
        if (!view) throw py::error_already_set();
        py::object part = py::reinterpret_steal<py::object>(view);
        std::unique_ptr<py::error_already_set> failed;
        try {
            Nerix::callPython(st.write, part);
        } catch (py::error_already_set& e) {
            // The write's error is held so that the view is still released before anything is
            // thrown.
            failed = std::make_unique<py::error_already_set>(std::move(e));
        }
        // The view must not outlive the call: the library's memory behind it is only lent. A
        // writer still holding a buffer of it makes the release fail with BufferError, which
        // ends the write (and outweighs an error of the write itself).
        PyObject* released = PyObject_CallMethod(part.ptr(), "release", nullptr);
        // A failed release is stored in place of any error of the write itself.
        if (!released) throw py::error_already_set();
        Py_DECREF(released);
        // Rethrown only after a successful release. The outer catch stores it and reports failure
        // to the library.
        if (failed) throw std::move(*failed);
        return true;
    } catch (py::error_already_set& e) {
        st.error = std::make_unique<py::error_already_set>(std::move(e));
        return false;
    }
}

// Writes the scene through `write` a part at a time, straight from the library's memory.
void streamScene(Scene& scene, py::object write, int format) {
    // The write callable is moved into the state that writePart receives as `user`.
    Streaming st{std::move(write), nullptr};
    const bool ok = nerixScene_writeToStream(scene.handle, format, &writePart, &st);
    // A Python error from a writer takes precedence over the generic failure below, even if the
    // library reported success.
    if (st.error) throw std::move(*st.error);
    if (!ok) throw std::runtime_error("Can't write scene: the library refused it (its message says why)");
}

void writeScene(Scene& scene, py::object file, int format) {
    // Only the presence of write and flush is checked. seek, which is called at the end, is not.
    if (!py::hasattr(file, "write") || !py::hasattr(file, "flush")) {
        throw py::type_error(
            "Scene::write(file): incompatible function argument:  `file` must be a file-like object, but `" +
            std::string(py::repr(file)) + "` provided");
    }
    const bool binary = isBinaryStream(file);
    // The text format needs a text stream.
    if (binary && format == NERIX_SCENE_VZXML)
        throw py::type_error("Can't write scene, file must be in string mode (use StringIO or with open(path, 'w' ))");
    // Every format that comes after VZXML in the enum needs a binary stream.
    if (!binary && format > NERIX_SCENE_VZXML)
        throw py::type_error(
            "Can't write scene, file must be in binary mode (use BytesIO or with open(path, 'wb' )) )");
    // Streaming in parts is used only for the stream types that consumesAtOnce accepts. All other
    // writers get one bytes or str object.
    if (binary && consumesAtOnce(file)) {
        streamScene(scene, file.attr("write"), format);
    } else {
        int size = 0;
        // The whole serialisation is taken in one buffer. It is decoded to str only for VZXML and
        // handed over as bytes otherwise.
        char* buffer = nerixScene_writeToChar(scene.handle, format, &size);
        py::object payload = libraryBufferToPython(buffer, size, format == NERIX_SCENE_VZXML);
        Nerix::callMethod(file, "write", payload);
    }
    // Rewinds the stream after writing, so a BytesIO or StringIO can be read straight away.
    Nerix::callMethod(file, "seek", 0);
}

// Docstring for the Instance overload of `add`.
const char* const instanceAddDoc =
    " \"Add an Instance to the scene, \n        \n        **layers** is an array of arrays that represents layers. \n"
    "        See the example to understand how to configure nested layers.\n\n        Example: \n\n"
    "        .. code-block:: python\n\n            scene = nerix.nodes.Scene(\"my_scene\")\n"
    "            setup = nerix.nodes.setup.Default(\"default\")\n        \n            # define some layers\n"
    "            layer_main = nerix.nodes.layer.Generic(\"main\")\n            layer_0 = nerix.nodes.layer.Generic(\"layer_0\")\n"
    "            layer_1 = nerix.nodes.layer.Generic(\"layer_1\")\n            layer_0.setChild(layer_1) # nested layer\n"
    "            layer_main.setChild(layer_0)\n\n            # add layers to the setup\n            setup.setLayers(layer_main)\n"
    "            # add setup to the scene\n            scene.add(setup)\n            # create and configure instances:\n"
    "            sphere = nerix.nodes.geometries.Sphere(\"sphere\", 4.0)\n            scene.add(sphere)\n"
    "            instance0 = nerix.nodes.Instance()\n            instance0.setGeometryName(\"sphere\")\n"
    "            instance1 = instance0.copy()\n\n            # add instance to layers and instance to the scene\n"
    "            # makes instance0 to be in layer layer_0\n            scene.add(instance0, [[layer_0.name()]])\n"
    "            # makes instance1 to be in layer_0/layer_1\n"
    "            scene.add(instance1, [[layer_0.name()],[layer_0.name(), layer_1.name()]])\n\n\n        .. note::\n"
    "        \n            This method copies the instance and put it in the scene.\n"
    "            you can choose to delete the original from memory (keepOriginal=False) or to keep it\")\n\n\n        ";

const char* const writeDoc =
    "write scene to a file object or a BytesIO\n\n        Usage:\n\n        .. code-block:: python\n            \n"
    "            #...\n            # assuming an vezna.nerix.nodes.Scene scene has been created and filled.\n            #\n"
    "            # You can save a scene as vzxml, vzbin, vzxmlz, vzbinz (z means gzipped).\n"
    "            # It can be saved in a file or in a io.BytesIO or io.StringIO\n"
    "            # Make sure to use binary streams (open with 'b' or BytesIO) for non ascii format (all but vzxml)\n"
    "            \n            #Write to an vzxml file\n            with open(scene.name()+\".vzxml\", 'w') as f:\n"
    "                scene.write(f, nerix.nodes.Scene.Format.VZXML)\n\n"
    "            #Write to an vzbin file (note the 'b' as binary)\n            with open(scene.name()+\".vzbin\", 'wb') as f:\n"
    "                scene.write(f, nerix.nodes.Scene.Format.VZBIN)\n\n"
    "            #Write to an vzxmlz (gziped vzxml) file (note the 'b' as binary)\n"
    "            with open(scene.name()+\".vzbin\", 'wb') as f:\n                scene.write(f, nerix.nodes.Scene.Format.VZXMLZ)\n"
    "        \n            #Write to an vzbinz (gziped vzbin) file (note the 'b' as binary)\n"
    "            with open(scene.name()+\".vzbin\", 'wb') as f:\n                scene.write(f, nerix.nodes.Scene.Format.VZBINZ)\n\n"
    "            #Write to a bytesIO\n            import io\n\n            bin=io.BytesIO()\n"
    "            scene.write(bin, nerix.nodes.Scene.Format.VZBIN)\n            # scene.write(bin, nerix.nodes.Scene.Format.VZBINZ)\n"
    "            # scene.write(bin, nerix.nodes.Scene.Format.VZXMLZ)\n\n            #Write to a StringIO\n            \n"
    "            bin=io.StringIO()\n            scene.write(bin, nerix.nodes.Scene.Format.VZXML)\n\n    ";

// Appended after "Add a Mesh", "Add a Cone" or "Add a Sphere" to form each geometry overload's
// docstring.
const char* const geomAddDoc =
    " to the scene, this method copies the geom and put it in the scene, you can choose to delete the original from "
    "memory (keepOriginal=False) or to keep it";

}  // namespace
}  // namespace NerixNode

using SceneClass = py::class_<NerixNode::Scene, std::shared_ptr<NerixNode::Scene>, Nerix::CHandler<nerix_scene_t>>;

// Creates the handler class and the Scene class early, with no methods, so that their types are
// known to pybind11 before bindScene fills them in.
void declareScene(py::module_ nodes) {
    Nerix::bindHandlerClass<nerix_scene_t>(nodes, "CSceneHandler");
    SceneClass(nodes, "Scene");
}

void bindScene(py::module_& nodes, const std::string& /*package*/) {
    using namespace NerixNode;
    // The two classes were made early (see declareScene); they take their place in `nodes` now, so
    // that the module's contents keep the order of the start-up sequence.
    for (const char* name : {"CSceneHandler", "Scene"}) {
        // Deleting and setting the attribute again moves the name to the end of the module's
        // attribute order.
        py::object declared = nodes.attr(name);
        py::delattr(nodes, name);
        nodes.attr(name) = declared;
    }
    // Takes the class already registered by declareScene instead of creating a second one.
    auto cls = py::reinterpret_borrow<SceneClass>(py::type::of<Scene>());
    // An arithmetic enum nested in Scene. export_values also puts VZXML and the other values on
    // the class itself.
    py::enum_<nerixScene_format>(cls, "Format", py::arithmetic(), "Enum for scene format options")
        .value("VZXML", VZXML, "Ascii xml format")
        .value("VZBIN", VZBIN, "Binary format")
        .value("VZXMLZ", VZXMLZ, "Ascii gziped xml format")
        .value("VZBINZ", VZBINZ, "Binary gziped binary format")
        .export_values();

    // One keepOriginal=True argument, reused by each `add` overload.
    const auto keep = py::arg("keepOriginal") = true;
    cls.def(py::init<const std::string&>())
        .def(
            "copy",
            [](const Scene& s) {
                // Copying a scene with a null handle gives a Scene with a null handle. The new
                // handle is passed with flag false, as owned.
                return std::make_shared<Scene>(s.handle ? nerixScene_copy(s.handle) : nullptr, false);
            },
            "Create a copy of this Scene")
        .def(
            "name", [](const Scene& s) { return Nerix::keptString(nerixScene_name(s.handle)); }, "Get scene name")
        .def(
            "setName", [](Scene& s, const std::string& n) { nerixScene_setName(s.handle, n.c_str()); },
            "Set scene name")
        .def(
            "addSearchPath", [](Scene& s, const std::string& p) { nerixScene_addSearchPath(s.handle, p.c_str()); },
            "Add a path to search for assets")
        .def(
            "setActiveSetup",
            [](Scene& s, const std::string& n) { return nerixScene_setActiveSetupName(s.handle, n.c_str()); },
            "Set the name of the active setup")
        .def(
            "getActiveSetup", [](const Scene& s) { return Nerix::keptString(nerixScene_getActiveSetupName(s.handle)); },
            "Get the name of the active setup")
        .def(
            "add",
            [](Scene& s, Node& node, bool keepOriginal) {
                // Marked borrowed before the library gets the address of node.handle, as in
                // addGeom.
                if (!keepOriginal) node.borrowed = true;
                // The node returned by the library is wrapped with flag true, so this Node does
                // not release it.
                return Node(nerixScene_addNode(s.handle, &node.handle, keepOriginal), true);
            },
            py::arg("node"), keep,
            "Add an Node to the scene, this method copies the node and put it in the scene, you can choose to "
            "delete the original from memory (keepOriginal=False) or to keep it")
        .def(
            "remove", [](Scene& s, const Node& node) { return nerixScene_removeNode(s.handle, node.handle); },
            "Remove a node from scene")
        .def(
            "add", [](Scene& s, Mesh& g, bool k) { return addGeomAs(s, g, k); }, py::arg("mesh"), keep,
            (std::string("Add a Mesh") + geomAddDoc).c_str())
        .def(
            "add", [](Scene& s, Cone& g, bool k) { return addGeomAs(s, g, k); }, py::arg("cone"), keep,
            (std::string("Add a Cone") + geomAddDoc).c_str())
        .def(
            "add", [](Scene& s, Sphere& g, bool k) { return addGeomAs(s, g, k); }, py::arg("sphere"), keep,
            (std::string("Add a Sphere") + geomAddDoc).c_str())
        .def(
            "remove", [](Scene& s, const Geometry& g) { return nerixScene_removeGeom(s.handle, g.handle); },
            "Remove a geometry from scene")
        .def(
            "add",
            [](Scene& s, Instance& instance, const std::vector<std::vector<std::string>>& layers, bool keepOriginal) {
                // Builds a null-terminated array of null-terminated name arrays. The pointers
                // point into `layers` and `inner`, which both outlive the call. For example,
                // [["l0"],["l0","l1"]] gives {{"l0",0},{"l0","l1",0},0}, and [] gives {0}.
                std::vector<std::vector<const char*>> inner(layers.size());
                std::vector<const char**> outer;
                for (size_t i = 0; i < layers.size(); ++i) {
                    for (const std::string& name : layers[i]) inner[i].push_back(name.c_str());
                    inner[i].push_back(nullptr);
                    // Taken only after inner[i] is complete, so no later push_back can move its
                    // storage.
                    outer.push_back(inner[i].data());
                }
                outer.push_back(nullptr);
                if (!keepOriginal) instance.borrowed = true;
                return nerixScene_addInstance(s.handle, &instance.handle, outer.data(), keepOriginal);
            },
            py::arg("instance"), py::arg("layers") = std::vector<std::vector<std::string>>(), keep, instanceAddDoc)
        .def(
            "addImport",
            [](Scene& s, const std::string& a, bool b, uint64_t c, const std::string& d) {
                // The four arguments are passed straight through. Their meaning is the library's,
                // and the binding gives them no names.
                return nerixScene_addImport(s.handle, a.c_str(), b, c, d.c_str());
            },
            "Add an import tag or load it")
        .def(
            "remove", [](Scene& s, const Instance& i) { return nerixScene_removeInstance(s.handle, i.handle); },
            "Remove an instance from scene")
        .def(
            "remove", [](Scene& s, uint64_t address) { nerixScene_remove(s.handle, address); },
            "Remove an object from scene using its memory adress. Use scene.remove( obj.getPtr() )")
        .def(
            "clearGeometry", [](Scene& s) { nerixScene_clearGeometry(s.handle); }, "Clear all geometries")
        .def(
            "clearNodes", [](Scene& s) { nerixScene_clearNodes(s.handle); }, "Clear all nodes")
        .def(
            "clearInstances", [](Scene& s) { nerixScene_clearInstances(s.handle); }, "Clear all instances")
        .def(
            "clear", [](Scene& s) { nerixScene_clear(s.handle); }, "Clear all")
        .def(
            "getNodes",
            [](const Scene& s) {
                int n = 0;
                nerix_onode_t** a = nerixScene_getNodes(s.handle, &n);
                // Each returned node is wrapped with flag true. A null array gives an empty list.
                return wrapArray<nerix_onode_t, Node>(a, n);
            },
            "Get all nodes from scene")
        .def(
            "findNodes",
            [](const Scene& s, const std::string& c, const std::string& t, const std::string& n) {
                int count = 0;
                // Empty strings, the defaults, are passed to the library as they are.
                nerix_onode_t** a = nerixScene_findNodes(s.handle, c.c_str(), t.c_str(), n.c_str(), &count);
                return wrapArray<nerix_onode_t, Node>(a, count);
            },
            py::arg("class_name") = "", py::arg("type_name") = "", py::arg("name") = "",
            "Get node(s) in this scene  with this classname, typename and name")
        .def(
            "findGeometries",
            [](const Scene& s, const std::string& name) {
                int n = 0;
                nerix_geom_t** a = nerixScene_findGeometries(s.handle, name.c_str(), &n);
                // Results can mix meshes, spheres and cones, and each gets its own Python class.
                return mixedGeometries(a, n);
            },
            py::arg("name"), "Get geometry(ies) in this scene having this name")
        .def(
            "getInstances",
            [](const Scene& s) {
                int n = 0;
                nerix_instance_t** a = nerixScene_getInstances(s.handle, &n);
                return wrapArray<nerix_instance_t, Instance>(a, n);
            },
            "Get all instances from scene")
        .def(
            "getGeometries",
            [](const Scene& s) {
                int n = 0;
                nerix_geom_t** a = nerixScene_getGeometries(s.handle, &n);
                return mixedGeometries(a, n);
            },
            "Get all geometries from scene")
        .def(
            "getMeshes",
            [](const Scene& s) {
                int n = 0;
                nerix_geom_t** a = nerixScene_getMeshes(s.handle, &n);
                // Every element is wrapped as a Mesh, whatever its actual library type.
                return typedGeometries<Mesh>(a, n);
            },
            "Get all geometries of type mesh")
        .def(
            "getSpheres",
            [](const Scene& s) {
                int n = 0;
                nerix_geom_t** a = nerixScene_getSpheres(s.handle, &n);
                return typedGeometries<Sphere>(a, n);
            },
            "Get all geometries of type sphere")
        .def(
            "getCones",
            [](const Scene& s) {
                int n = 0;
                nerix_geom_t** a = nerixScene_getCones(s.handle, &n);
                return typedGeometries<Cone>(a, n);
            },
            "Get all geometries of type cone")
        .def(
            "read",
            [](Scene& s, const std::string& path) {
                // Sets the process-wide numeric locale before parsing, and leaves it set
                // afterwards. The result of setlocale is not checked.
                std::setlocale(LC_NUMERIC, "en_US.UTF-8");
                return nerixScene_readFromFile(s.handle, path.c_str());
            },
            "Read an Vezna'scene from a file")
        .def(
            "readBytes",
            [](Scene& s, const py::bytes& data) {
                // A bytes object never changes and always ends with a NUL after its last byte:
                // the reader gets its buffer as it is (under the interpreter lock), no copy.
                char* buffer = nullptr;
                Py_ssize_t size = 0;
                // Fails only if `data` is not a real bytes object. It yields the internal buffer
                // and its size without a copy.
                if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
                std::setlocale(LC_NUMERIC, "en_US.UTF-8");
                // Beyond the int size of the interface: a negative size, which the library refuses,
                // rather than a wrapped one that would read a part of the buffer.
                const int n = size > INT_MAX ? -1 : static_cast<int>(size);
                // The interpreter lock is held throughout, so the bytes object cannot be freed
                // while it is read.
                return nerixScene_readFromChar(s.handle, buffer, n);
            },
            "Read an Vezna'scene from a Bytes object")
        .def(
            "write", [](Scene& s, py::object file, nerixScene_format format) { writeScene(s, file, format); },
            py::arg("file"), py::arg("format") = VZXML, writeDoc)
        .def(
            "print",
            [](const Scene& s) {
                int size = 0;
                char* buffer = nerixScene_writeToChar(s.handle, VZXML, &size);
                // Always VZXML, decoded as strict UTF-8. py::str around it keeps the return type
                // str.
                return py::str(libraryBufferToPython(buffer, size, true));
            },
            "Return the scene as str (vzxml format)");
}
