// The binders that turn what a dummy node holds into generated accessors on a node class.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "nodes/model/node.h"

namespace NerixNode {

namespace py = pybind11;

// get<Name>/set<Name> (and get<Name>Choices) for one parameter, recursively for choices.
void bindParameter(py::handle cls, nerix_parameter_t* parameter, const std::string& prefix);
// get<Child>/set<Child> for one child of the dummy, unless the class already has that name.
void bindChildGetter(py::handle cls, const nodes::Node& child);
void bindChildSetter(py::handle cls, const nodes::Node& child);
// getRaw<Name>/setRaw<Name> for every raw-data entry of a dummy node of the class's type.
void bindRawDataAccessors(py::handle cls, const std::string& category, const std::string& nativeType);

// Adds a method to a class; a name that the class itself already defined gets one more overload,
// a name inherited from a base is hidden on this class.
template <class F, class... Extra>
void defineMethod(py::handle cls, const std::string& name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::is_method(cls),
                        py::sibling(py::getattr(cls, name.c_str(), py::none())), extra...);
    py::setattr(cls, name.c_str(), fn);
}

}  // namespace NerixNode
