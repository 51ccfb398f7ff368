// Geometries: the Geometry base class and Mesh, Sphere and Cone in nodes.geometries.
#include "geometry/geometry.h"

#include <pybind11/stl.h>

#include <iostream>
#include <sstream>

#include "module/registration.h"
#include "nodes/model/serialize.h"

namespace NerixNode {

template <>
struct SerializeTraits<Geometry> {
    // Gives the serializer the native geometry handle, which is null once the geometry has been
    // deleted.
    static nerix_geom_t* handle(const Geometry& g) { return g.handle; }
    // Forwards to the library serializer, choosing text or binary output, with the size passed
    // back through the pointer argument.
    static char* serialize(nerix_geom_t* h, bool binary, int* size) { return nerixGeometry_serialize(h, binary, size); }
    static constexpr const char* missingText = "This geometry was deleted";
};

// Returned in place of a name, type or material name by the accessors below whenever the wrapper
// has no handle.
const char* const deletedGeometryText = "This geometry was deleted";

// With no handle this skips the library and answers with the deleted-geometry text.
std::string Geometry::name() const {
    return handle ? Nerix::keptString(nerixGeometry_name(handle)) : deletedGeometryText;
}

std::string Geometry::typeName() const {
    return handle ? Nerix::keptString(nerixGeometry_getType(handle)) : deletedGeometryText;
}

// A geometry without a handle counts as having zero primitives rather than raising.
int32_t Geometry::numPrimitives() const { return handle ? nerixGeometry_numPrimitives(handle) : 0; }

namespace {

// Python's print of the items, flushed so that the caller sees the line at once.
template <class... Args>
void printFlushed(Args&&... args) {
    // Adds Python's flush keyword so the message appears before any later output of the caller.
    py::print(std::forward<Args>(args)..., py::arg("flush") = true);
}

// Returns the base pointer, so a caller that needs the concrete class casts it back, as copyMesh
// does.
template <class G>
std::shared_ptr<Geometry> ownedCopy(nerix_geom_t* source) {
    // The temporary never releases; the new wrapper owns the copy.
    G temporary(nerixGeometry_copy(source), true);
    // The second argument, false, marks the new wrapper as the owner of the library copy.
    return std::make_shared<G>(temporary.handle, false);
}

}  // namespace

std::shared_ptr<Mesh> copyMesh(const Mesh& mesh) {
    // Unlike copyGeometryByType, nothing to copy yields an empty Mesh rather than null.
    if (!mesh.handle) return std::make_shared<Mesh>();
    return std::static_pointer_cast<Mesh>(ownedCopy<Mesh>(mesh.handle));
}

// Dimensions are checked before shape(1) is read, so a 1-D array is rejected and never indexed
// past its last axis.
bool checkShape2D(const py::array& array, int rows, int cols) {
    if (array.ndim() != 2) {
        printFlushed("Number of dimensions must be 2, got:", array.ndim());
        return false;
    }
    // The message prints rows and cols as given, so a wildcard shows up as -1, e.g. "( -1 , 3 )".
    if (rows != -1 && array.shape(0) != rows) {
        printFlushed("Expecting a numpy.array of shape (", rows, ",", cols, ")");
        return false;
    }
    if (cols != -1 && array.shape(1) != cols) {
        printFlushed("Expecting a numpy.array of size (", rows, ",", cols, ")");
        return false;
    }
    return true;
}

// Unlike checkShape2D, n has no wildcard: the length must match exactly.
bool checkSize1D(const py::array& array, int n) {
    if (array.ndim() != 1) {
        printFlushed("Number of dimensions must be 1, got:", array.ndim());
        return false;
    }
    if (array.shape(0) != n) {
        printFlushed("Expecting a numpy.array of size ", n);
        return false;
    }
    return true;
}

namespace {

// An array that passed its shape check goes to the library as it lies in numpy's memory (the
// typed arrays are C-contiguous): the library copies it once, straight into the mesh.
template <class T>
struct Values {
    // Null together with count 0 means the array was absent or rejected; the library then receives
    // a null pointer.
    const T* data = nullptr;
    // Counts scalar values, not rows: a (4, 3) array gives 12.
    size_t count = 0;
};

template <class T>
Values<T> valuesOf(const Nerix::CArray<T>& array, size_t width) {
    // Arrays with no dimensions or no rows give the empty Values, so zero-row input never hands
    // numpy's pointer on.
    if (array.ndim() == 0 || array.shape(0) <= 0) return {};
    // Rows times the width the shape check enforced, e.g. shape (5, 3) with width 3 gives 15
    // values.
    return {array.data(), static_cast<size_t>(array.shape(0)) * width};
}

// The library counts values in 32 bits.
int32_t valueCount(size_t n, const char* what) {
    // Rejects any count above INT32_MAX before the narrowing cast below, which would otherwise
    // wrap to a wrong count.
    if (n > static_cast<size_t>(INT32_MAX))
        throw std::overflow_error(std::string("a mesh holds at most 2147483647 ") + what + " values, got " +
                                  std::to_string(n));
    return static_cast<int32_t>(n);
}

}  // namespace

std::unique_ptr<Mesh> createMesh(const std::string& name, const Nerix::CArray<double>& vertices,
                                 const Nerix::CArray<float>& normals, const Nerix::CArray<int32_t>& triangles,
                                 const Nerix::CArray<float>& uvs, const Nerix::CArray<int32_t>& matIndices) {
    // If the vertex check fails, v stays empty and the mesh is still created, with no vertices.
    Values<double> v;
    if (checkShape2D(vertices, -1, 3)) v = valuesOf(vertices, 3);
    // Vertex rows from the value count, e.g. 12 values give 4 rows; rejected vertices give 0 rows.
    const auto vertexRows = static_cast<py::ssize_t>(v.count / 3);

    // Normals, when given, need one row per vertex; an empty array means none.
    Values<float> n;
    // A (0, 3) normals array waives the row match by passing -1; valuesOf then turns its zero rows
    // into the empty Values.
    const bool noNormalRows = normals.ndim() == 2 && normals.shape(0) == 0;
    // With 4 vertex rows, normals must be (4, 3); otherwise the check prints and n stays empty.
    if (checkShape2D(normals, noNormalRows ? -1 : static_cast<int>(vertexRows), 3)) n = valuesOf(normals, 3);

    Values<int32_t> t;
    // Triangles have any row count; only their width of 3 is enforced.
    if (checkShape2D(triangles, -1, 3)) t = valuesOf(triangles, 3);

    // shape(0) of an array without dimensions raises IndexError, before anything is created.
    Values<float> uv;
    if (uvs.shape(0) != 0 && checkShape2D(uvs, -1, 2)) uv = valuesOf(uvs, 2);

    Values<int32_t> m;
    if (matIndices.shape(0) != 0) {
        // Triangle rows from the triangle value count, e.g. 15 values give 5, so mat_indices must
        // be a 1-D array of length 5.
        const int triangleRows = static_cast<int>(static_cast<double>(t.count) / 3.0);
        if (checkSize1D(matIndices, triangleRows)) m = valuesOf(matIndices, 1);
    }

    // The mesh starts without a handle; the early returns below hand it back that way.
    auto mesh = std::make_unique<Mesh>();
    // Compares uv rows with vertex rows, e.g. 8 uv values give 4 rows against 12 / 3 = 4 vertex
    // rows, which passes.
    if (uv.count && uv.count / 2 != v.count / 3) {
        std::cout << "Please provide uv for each vertex " << uv.count / 2 << "!=" << v.count / 3 << std::endl;
        return mesh;
    }
    // One material index per triangle row; a mismatch prints and returns the handle-less mesh.
    if (m.count && m.count != t.count / 3) {
        std::cout << "Please provide material indices for each triangles " << m.count << "!=" << t.count / 3
                  << std::endl;
        return mesh;
    }
    // All counts are scalar value counts, not rows; if one overflows, the throw happens before the
    // library call and the unique_ptr frees the mesh.
    mesh->handle = nerixMesh_create(name.c_str(), v.data, n.data, uv.data, valueCount(v.count, "vertex"), t.data,
                                    m.data, valueCount(t.count, "triangle"), valueCount(n.count, "normal"));
    return mesh;
}

// The wrappers are marked borrowed (true); a type string other than the three known ones gives
// null.
std::shared_ptr<Geometry> wrapGeometry(nerix_geom_t* handle, const std::string& type) {
    if (type == "mesh") return std::make_shared<Mesh>(handle, true);
    if (type == "cone") return std::make_shared<Cone>(handle, true);
    if (type == "sphere") return std::make_shared<Sphere>(handle, true);
    return nullptr;
}

// With no handle, typeName returns the deleted-geometry text, which matches no type, so the result
// is null.
std::shared_ptr<Geometry> copyGeometryByType(const Geometry& g) {
    // Each test reads the type afresh from the library.
    if (g.typeName() == "mesh") return ownedCopy<Mesh>(g.handle);
    if (g.typeName() == "cone") return ownedCopy<Cone>(g.handle);
    if (g.typeName() == "sphere") return ownedCopy<Sphere>(g.handle);
    return nullptr;
}

// Both branches return text, so repr stays usable on any wrapper.
std::string geometryReprText(const Geometry& g) {
    // Also for a geometry the library has deleted: repr never raises.
    if (!g.isValid()) return "This geometry has been deleted. You should considerer calling \"del\" on it.";
    std::ostringstream out;
    // The handle is printed as an integer, the same value getPtr returns.
    out << "<nerixgeometry_ptr: " << reinterpret_cast<uintptr_t>(g.handle) << " name: " << g.name()
        << " type: " << g.typeName() << " primitives: " << g.numPrimitives() << ">";
    return out.str();
}

}  // namespace NerixNode

namespace {

using NerixNode::Cone;
using NerixNode::Geometry;
using NerixNode::Mesh;
using NerixNode::Sphere;
using NerixNode::nodes::Node;

// pybind11 trampoline so Python subclasses of Geometry can supply emptyHook; calling it on a
// subclass that does not define it raises.
class pyGeometry : public Geometry {
public:
    using Geometry::Geometry;
    // The empty argument after emptyHook is the empty argument list.
    void emptyHook() override { PYBIND11_OVERRIDE_PURE(void, Geometry, emptyHook, ); }
};

// Copies Width-wide rows out of the library into a new numpy array, e.g. 12 values at width 3
// become a (4, 3) array.
template <class T, int Width>
py::array_t<T> meshArray(const Geometry& g, int32_t (*size)(nerix_geom_t*), const T* (*values)(nerix_geom_t*)) {
    std::vector<T> out;
    // Without a handle the result is an empty array with zero rows.
    if (g.handle) {
        const uint32_t n = static_cast<uint32_t>(size(g.handle));
        const T* p = values(g.handle);
        // A null data pointer or a zero size also leaves the vector empty.
        if (p && n) out.assign(p, p + n);
    }
    // Integer division drops a trailing partial row if the library size is not a multiple of
    // Width.
    const auto rows = static_cast<int32_t>(out.size() / Width);
    return Nerix::vectorToNumpy2D(std::move(out), rows, Width);
}

// Binds the same reverse setter and getter on Sphere and Cone; both answer false when the handle
// is null.
template <class G>
void bindAnalyticReverse(py::class_<G, std::shared_ptr<G>, Geometry, Nerix::CHandler<nerix_geom_t>>& cls,
                         bool (*set)(nerix_geom_t*, bool), bool (*get)(nerix_geom_t*)) {
    cls.def(
           "setReverse", [set](G& g, bool reverse) { return g.handle ? set(g.handle, reverse) : false; },
           "Reverse the normals (True|False)")
        .def(
            "getReverse", [get](const G& g) { return g.handle ? get(g.handle) : false; },
            "Does the normals are inverted");
}

}  // namespace

void bindGeometry(py::module_& m, const std::string& /*package*/) {
    // Registered first because pybind11 needs every base class bound before a class that names it.
    Nerix::bindHandlerClass<nerix_geom_t>(m, "CGeomHandler");

    // pyGeometry is the trampoline that lets Python code derive from the abstract Geometry.
    py::class_<Geometry, pyGeometry, std::shared_ptr<Geometry>, Nerix::CHandler<nerix_geom_t>>(m, "Geometry")
        .def(
            "getPtr", [](const Geometry& g) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(g.handle)); },
            "Get pointer to data as an integer")
        .def("__repr__", &NerixNode::geometryReprText)
        .def("print", &NerixNode::print<Geometry>, "Return the node as an vzxml string")
        .def("write", &NerixNode::write<Geometry>, py::arg("file"), "Write data to a python file object")
        .def("typeName", &Geometry::typeName, "Get the geometry type 'mesh', 'sphere' or 'cone'")
        .def(
            "setMaterial",
            [](Geometry& g, const std::string& name) {
                // A deleted geometry ignores the call without raising.
                if (g.handle) nerixGeometry_setMaterialName(g.handle, name.c_str());
            },
            "Associate a material named 'name' to this mesh")
        .def(
            "setMaterial",
            [](Geometry& g, const Node& node) {
                // Does nothing unless both the geometry and the material node still have handles.
                if (g.handle && node.handle) nerixGeometry_setMaterial(g.handle, node.handle);
            },
            "Associate a material to this mesh")
        .def(
            "getMaterialName",
            [](const Geometry& g) {
                // The two branches give the same string type, so a deleted geometry returns text
                // instead of failing.
                return g.handle ? Nerix::adoptLibraryString(nerixGeometry_getMaterialName(g.handle))
                                : std::string(NerixNode::deletedGeometryText);
            },
            "Retrieve the associated material name")
        .def(
            "getMaterial",
            [](const Geometry& g) { return g.handle ? Node(nerixGeometry_getMaterial(g.handle), true) : Node(); },
            "Retrieve the associated material")
        .def(
            "setName",
            [](Geometry& g, const std::string& name) {
                if (g.handle) nerixGeometry_setName(g.handle, name.c_str());
            },
            "Set the geometry name")
        .def("name", &Geometry::name, "Retrieve the geometry name")
        .def("numPrimitives", &Geometry::numPrimitives, "Retrieve the number of primitives")
        .def(
            "addLayerRef",
            [](Geometry& g, int32_t layer, const std::vector<std::string>& names) {
                // A deleted geometry ignores the call.
                if (!g.handle) return;
                std::vector<const char*> array;
                // Reserves one extra slot for the terminating null pointer.
                array.reserve(names.size() + 1);
                for (const std::string& n : names) array.push_back(n.c_str());
                // The library receives a null-terminated array of C strings; they point into
                // names, which lives until the call returns.
                array.push_back(nullptr);
                nerixGeometry_addLayerRef(g.handle, layer, array.data());
            },
            "Add this geometry to a layer")
        .def("copy", &NerixNode::copyGeometryByType, "Create a copy of this geom");

    // Mesh gets its own copy below, which Python finds before Geometry.copy.
    py::class_<Mesh, std::shared_ptr<Mesh>, Geometry, Nerix::CHandler<nerix_geom_t>>(m, "Mesh")
        .def(py::init([](const std::string& name, const Nerix::CArray<double>& vertices,
                         const Nerix::CArray<float>& normals, const Nerix::CArray<int32_t>& triangles,
                         const Nerix::CArray<float>& uvs, const Nerix::CArray<int32_t>& matIndices) {
                 // Bad input still produces a Mesh, one without a handle, after createMesh prints
                 // why; only a count overflow raises.
                 return std::shared_ptr<Mesh>(NerixNode::createMesh(name, vertices, normals, triangles, uvs, matIndices));
             }),
             py::arg("name"), py::arg("vertices"), py::arg("normals"), py::arg("triangles"),
             py::arg("uvs") = Nerix::CArray<float>(0), py::arg("mat_indices") = Nerix::CArray<int32_t>(0))
        .def(
            "copy",
            &NerixNode::copyMesh, "Create a copy of this mesh")
        .def(
            "getVertices",
            [](const Mesh& g) { return meshArray<double, 3>(g, nerixMesh_getVerticesSize, nerixMesh_getVertices); },
            "Retrieve the vertices as a numpy array")
        .def(
            "getTriangles",
            [](const Mesh& g) { return meshArray<int32_t, 3>(g, nerixMesh_getTrianglesSize, nerixMesh_getTriangles); },
            "Retrieve the triangles indices as a numpy array")
        .def(
            "getVertexNormals",
            [](const Mesh& g) {
                // Vertex normals are float triples, whereas the vertices are doubles.
                return meshArray<float, 3>(g, nerixMesh_getVertexNormalsSize, nerixMesh_getVertexNormals);
            },
            "Retrieve the vertex normals as a numpy array")
        .def(
            "getTriangleNormals",
            [](const Mesh& g) {
                // One float triple per triangle, read through the library's own size and data
                // getters.
                return meshArray<float, 3>(g, nerixMesh_getTriangleNormalsSize, nerixMesh_getTriangleNormals);
            },
            "Retrieve the triangle normals as a numpy array")
        .def(
            "getUvs", [](const Mesh& g) { return meshArray<float, 2>(g, nerixMesh_getUvsSize, nerixMesh_getUvs); },
            "Retrieve the uvs as a numpy array");

    // Kept in a variable so bindAnalyticReverse can add methods to it after the chain.
    py::class_<Sphere, std::shared_ptr<Sphere>, Geometry, Nerix::CHandler<nerix_geom_t>> sphere(m, "Sphere");
    sphere
        .def(py::init([](const std::string& name, float radius, bool reverse) {
                 // The wrapper is marked borrowed (true), as wrapGeometry's wrappers are.
                 return std::make_shared<Sphere>(nerixSphere_create(name.c_str(), radius, reverse), true);
             }),
             py::arg("name"), py::arg("radius"), py::arg("reverse") = false,
             "Build a Sphere with its name, its radius [m] and reverse which inverse normals if set to true")
        .def(
            "setRadius", [](Sphere& g, float radius) { return g.handle ? nerixSphere_setRadius(g.handle, radius) : false; },
            "Set the sphere radius [m]")
        .def(
            "getRadius", [](const Sphere& g) { return g.handle ? nerixSphere_getRadius(g.handle) : -1.0f; },
            "Retrieve the sphere radius [m]");
    // Adds setReverse and getReverse to Sphere.
    bindAnalyticReverse(sphere, nerixSphere_setReverse, nerixSphere_getReverse);

    // Kept in a variable for the same reason as sphere.
    py::class_<Cone, std::shared_ptr<Cone>, Geometry, Nerix::CHandler<nerix_geom_t>> cone(m, "Cone");
    // Of the two constructors, this one takes reverse; the one below omits it and always passes
    // false.
    cone.def(py::init([](const std::string& name, float rtop, bool reverse) {
            return std::make_shared<Cone>(nerixCone_create(name.c_str(), rtop, reverse), true);
        }))
        .def(py::init([](const std::string& name, float rtop) {
            return std::make_shared<Cone>(nerixCone_create(name.c_str(), rtop, false), true);
        }))
        .def("setRtop", [](Cone& g, float rtop) { return g.handle ? nerixCone_setRtop(g.handle, rtop) : false; })
        .def("getRtop", [](const Cone& g) { return g.handle ? nerixCone_getRtop(g.handle) : -1.0f; });
    // Adds setReverse and getReverse to Cone.
    bindAnalyticReverse(cone, nerixCone_setReverse, nerixCone_getReverse);
}
