/*
 * Creates or reuses the module "<parent>.<category>", registered in sys.modules under that full
 * name, and sets it as an attribute of the parent nodes module.
 */
#include "nodes/binding/nodeclass.h"

namespace NerixNode {

py::module_ makeCategoryModule(py::module_& nodes, const char* category) {
    const char* parent = PyModule_GetName(nodes.ptr());
    if (!parent) throw py::error_already_set();
    const std::string full = std::string(parent) + "." + category;
    PyObject* sub = PyImport_AddModule(full.c_str());  // borrowed; enters sys.modules
    if (!sub) throw py::error_already_set();
    // Borrowed because PyImport_AddModule does not hand over a reference.
    py::module_ result = py::reinterpret_borrow<py::module_>(sub);
    if (PyObject_SetAttrString(nodes.ptr(), category, sub) != 0) throw py::error_already_set();
    return result;
}

}  // namespace NerixNode
