// Accessor binders not built yet: classes get no generated accessors.
#include "nodes/binding/accessors.h"

namespace NerixNode {
void bindParameter(py::handle, nerix_parameter_t*, const std::string&) {}
void bindChildGetter(py::handle, const nodes::Node&) {}
void bindChildSetter(py::handle, const nodes::Node&) {}
void bindRawDataAccessors(py::handle, const std::string&, const std::string&) {}
}  // namespace NerixNode
