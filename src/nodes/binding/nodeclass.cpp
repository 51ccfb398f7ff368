#include "nodes/binding/nodeclass.h"

namespace NerixNode {

py::module_ makeCategoryModule(py::module_& nodes, const char* category) {
    const char* parent = PyModule_GetName(nodes.ptr());
    if (!parent) throw py::error_already_set();
    const std::string full = std::string(parent) + "." + category;
    PyObject* sub = PyImport_AddModule(full.c_str());  // borrowed; enters sys.modules
    if (!sub) throw py::error_already_set();
    py::module_ result = py::reinterpret_borrow<py::module_>(sub);
    if (PyObject_SetAttrString(nodes.ptr(), category, sub) != 0) throw py::error_already_set();
    return result;
}

void bindNodeMembers(py::handle cls, const char* category, const char* nativeType) {
    nodes::Node dummy(nerixNode_create(category, nativeType, "dummy"), true);
    if (!dummy.handle) return;
    for (nerix_parameter_t* p : dummy.getParameters()) bindParameter(cls, p, "");
    for (const nodes::Node& child : dummy.children()) {
        if (!child.handle) continue;
        bindChildGetter(cls, child);
        bindChildSetter(cls, child);
    }
}

}  // namespace NerixNode
