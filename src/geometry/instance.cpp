// Instance: a geometry placed in a scene by name, with a 4x4 transform and a material.
#include <array>
#include <sstream>

#include "geometry/geometry.h"
#include "module/registration.h"
#include "nodes/model/serialize.h"

namespace NerixNode {

template <>
struct SerializeTraits<Instance> {
    static nerix_instance_t* handle(const Instance& i) { return i.handle; }
    static char* serialize(nerix_instance_t* h, bool binary, int* size) {
        return nerixInstance_serialize(h, binary, size);
    }
    static constexpr const char* missingText = "This instance was deleted";
};

const char* const deletedInstanceText = "This instance was deleted";

std::string Instance::geometryName() const {
    return handle ? Nerix::keptString(nerixInstance_geometryName(handle)) : deletedInstanceText;
}

std::string instanceReprText(const Instance& i) {
    // Also for an instance the library has deleted: repr never raises.
    if (!i.isValid()) return "This Instance has been deleted. You should considerer calling \"del\" on it.";
    std::ostringstream out;
    out << "<nerixInstance_ptr: " << reinterpret_cast<uintptr_t>(i.handle) << " geometry: " << i.geometryName() << ">";
    return out.str();
}

}  // namespace NerixNode

namespace {

using NerixNode::Instance;
using NerixNode::nodes::Node;

const char* const copyDoc =
    " Copy an instance\n"
    "            \n"
    "            .. note:: \n"
    "\n"
    "                The underlying material (if any) is shared with the original\n"
    "\n"
    "        ";

std::shared_ptr<Instance> copyInstance(const Instance& source) {
    // The temporary never releases; the new wrapper owns the copy.
    Instance temporary(source.handle ? nerixInstance_copy(source.handle) : nullptr, true);
    return std::make_shared<Instance>(temporary.handle, false);
}

py::array_t<double> getTransform(const Instance& i) {
    std::array<double, 16> values{};
    if (i.handle) {
        const double* p = nerixInstance_getTransform(i.handle);
        if (p) std::copy(p, p + 16, values.begin());
    }
    return Nerix::vectorToNumpy2D(values, 4, 0);
}

bool setTransform(Instance& i, const Nerix::CArray<double>& matrix) {
    if (!NerixNode::checkShape2D(matrix, 4, 4)) return false;
    std::array<double, 16> values{};
    std::copy(matrix.data(), matrix.data() + 16, values.begin());
    // Nothing is set without a native instance, and the answer says so; otherwise the answer is
    // the library's (it refuses a value that is not finite).
    if (!i.handle) return false;
    return nerixInstance_setTransform(i.handle, values.data());
}

void setMaterial(Instance& i, Node& mat, bool fallback, bool keepOriginal) {
    if (!i.handle || !mat.handle) return;
    // Handed over: the library may take the node and clear the field, so the wrapper must no
    // longer release it.
    if (!keepOriginal) mat.borrowed = true;
    nerixInstance_setMaterial(i.handle, &mat.handle, fallback, keepOriginal);
}

}  // namespace

void bindInstance(py::module_& nodes, const std::string& /*package*/) {
    Nerix::bindHandlerClass<nerix_instance_t>(nodes, "CInstanceHandler");
    py::class_<Instance, std::shared_ptr<Instance>, Nerix::CHandler<nerix_instance_t>>(nodes, "Instance")
        .def(py::init([] { return std::make_shared<Instance>(nerixInstance_create(), true); }))
        .def("copy", &copyInstance, copyDoc)
        .def(
            "getPtr", [](const Instance& i) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(i.handle)); },
            "Get pointer to data as an integer")
        .def("__repr__", &NerixNode::instanceReprText)
        .def("print", &NerixNode::print<Instance>, "Return the instance as an vzxml string")
        .def("write", &NerixNode::write<Instance>, py::arg("file"), "Write data to a python file object")
        .def("getTransform", &getTransform,
             "Retrieve the 4x4 transformation matrix (which defined the translation, orientation and scale of the "
             "geometry)")
        .def("setTransform", &setTransform, "Set the 4x4 transformation matrix")
        .def(
            "setGeometryName",
            [](Instance& i, const std::string& name) {
                if (i.handle) nerixInstance_setGeometryName(i.handle, name.c_str());
            },
            "Set the geometry used by its name")
        .def("geometryName", &Instance::geometryName, "Retrieve the geometry name")
        .def(
            "material", [](const Instance& i) { return i.handle ? Node(nerixInstance_material(i.handle), true) : Node(); },
            "Get the material used by this instance")
        .def("setMaterial", &setMaterial, py::arg("mat"), py::arg("fallback") = false, py::arg("keepOriginal") = true,
             "Set the material used by this instance.");
}
