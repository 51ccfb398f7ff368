// Geometries and instances.
#include "geometry/geometry.h"

#include "module/registration.h"

namespace NerixNode {

std::string Geometry::typeName() const {
    if (!handle) return "This geometry was deleted";
    return Nerix::keptString(nerixGeometry_getType(handle));
}

std::shared_ptr<Geometry> wrapGeometry(nerix_geom_t* handle, const std::string& type) {
    if (type == "mesh") return std::make_shared<Mesh>(handle, true);
    if (type == "cone") return std::make_shared<Cone>(handle, true);
    if (type == "sphere") return std::make_shared<Sphere>(handle, true);
    return nullptr;
}

}  // namespace NerixNode

void bindGeometry(py::module_& m, const std::string& /*package*/) {
    using namespace NerixNode;
    Nerix::bindHandlerClass<nerix_geom_t>(m, "CGeomHandler");
    py::class_<Geometry, std::shared_ptr<Geometry>, Nerix::CHandler<nerix_geom_t>>(m, "Geometry")
        .def("typeName", &Geometry::typeName, "Get the geometry type 'mesh', 'sphere' or 'cone'");
    py::class_<Mesh, std::shared_ptr<Mesh>, Geometry>(m, "Mesh");
    py::class_<Sphere, std::shared_ptr<Sphere>, Geometry>(m, "Sphere");
    py::class_<Cone, std::shared_ptr<Cone>, Geometry>(m, "Cone");
}

void bindInstance(py::module_& nodes, const std::string& /*package*/) {
    using namespace NerixNode;
    Nerix::bindHandlerClass<nerix_instance_t>(nodes, "CInstanceHandler");
    py::class_<Instance, std::shared_ptr<Instance>, Nerix::CHandler<nerix_instance_t>>(nodes, "Instance");
}
