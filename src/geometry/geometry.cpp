// Geometries and instances.
#include "module/handler.h"
#include "module/registration.h"

void bindGeometry(py::module_& m, const std::string& /*package*/) {
    Nerix::bindHandlerClass<nerix_geom_t>(m, "CGeomHandler");
}

void bindInstance(py::module_& nodes, const std::string& /*package*/) {
    Nerix::bindHandlerClass<nerix_instance_t>(nodes, "CInstanceHandler");
}
