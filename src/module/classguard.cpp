// obj.__class__ = Other between the module's classes. Every pybind11 class has the same Python
// layout, so CPython allows the assignment; but the C++ object stays what it was, and methods of
// the new class would read it as their own type (a Raw used as a Renderer). The assignment is
// refused unless both classes stand for the same C++ types (a Python subclass and its base).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

#include "module/registration.h"

namespace {

namespace py = pybind11;

// object.__class__, which makes the change once it is allowed.
PyObject* objectClassDescriptor() {
    static PyObject* d = [] {
        PyObject* found = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__class__");  // borrowed
        Py_XINCREF(found);
        return found;
    }();
    return d;
}

PyObject* getClass(PyObject* self, void*) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Py_INCREF(type);
    return type;
}

int setClass(PyObject* self, PyObject* value, void*) {
    if (value && PyType_Check(value) && reinterpret_cast<PyTypeObject*>(value) != Py_TYPE(self)) {
        // The C++ types each class stands for (none for a class that is not pybind11's).
        const auto& from = py::detail::all_type_info(Py_TYPE(self));
        const auto& to = py::detail::all_type_info(reinterpret_cast<PyTypeObject*>(value));
        if (from != to) {
            PyErr_Format(PyExc_TypeError,
                         "__class__ assignment: a '%s' object cannot become a '%s' object: the native object "
                         "behind it is of another kind",
                         Py_TYPE(self)->tp_name, reinterpret_cast<PyTypeObject*>(value)->tp_name);
            return -1;
        }
    }
    PyObject* inner = objectClassDescriptor();
    if (!inner || !Py_TYPE(inner)->tp_descr_set) {
        PyErr_SetString(PyExc_TypeError, "__class__ cannot be assigned");
        return -1;
    }
    // object's own checks (deletion, layout) and the change itself.
    return Py_TYPE(inner)->tp_descr_set(inner, self, value);
}

PyGetSetDef classGetSet = {"__class__", &getClass, &setClass,
                           "The class of the object; it can only become a class of the same native object kind.",
                           nullptr};

}  // namespace

// The classes bound from C++ (not the Python types pybind11 has merely looked at).
std::vector<PyTypeObject*> registeredClasses() {
    std::vector<PyTypeObject*> types;
    for (const auto& entry : py::detail::get_internals().registered_types_cpp) types.push_back(entry.second->type);
    return types;
}

void guardClassAssignment(const std::vector<PyTypeObject*>& before) {
    for (PyTypeObject* type : registeredClasses()) {
        if (std::find(before.begin(), before.end(), type) != before.end()) continue;
        PyObject* descriptor = PyDescr_NewGetSet(type, &classGetSet);
        if (!descriptor) throw py::error_already_set();
        const int failed = PyDict_SetItemString(type->tp_dict, "__class__", descriptor);
        Py_DECREF(descriptor);
        if (failed) throw py::error_already_set();
        PyType_Modified(type);
    }
}
