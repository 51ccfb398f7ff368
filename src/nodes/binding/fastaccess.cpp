/*
 * Gives generated node accessors a call path that bypasses pybind11 dispatch. fastAccessor wraps
 * the pybind11 function in a Descriptor that also holds the class and an owned FastAccess. When
 * Python calls the attribute through vectorcall, descriptorCall checks the call shape and that
 * self's class matches exactly. fastCall then runs the getter or setter body on the node, provided
 * the argument already has the exact Python type. Any other call, or any argument fastCall
 * declines, is forwarded unchanged to the pybind11 function. The descriptor reports its references
 * to the garbage collector through traverse and clear, and deletes its FastAccess on dealloc.
 */
#include "nodes/binding/fastaccess.h"

#include <climits>
#include <memory>

#include "nodes/binding/accessors.h"

// The direct call reads pybind11's instance layout (detail::instance) and hands exceptions to its
// translators (detail::try_translate_exceptions): both as pybind11 2.x has them.
#if PYBIND11_VERSION_MAJOR != 2 || PYBIND11_VERSION_MINOR < 13
#error "fastaccess.cpp relies on the instance layout and exception translation of pybind11 2.13 or a later 2.x"
#endif

// The vectorcall protocol under its 3.8 names.
#if PY_VERSION_HEX < 0x03090000
#define NERIX_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
// Before 3.9 the vectorcall call function and type flag exist only under underscore-prefixed
// names; both macros pick the right pair.
#define NERIX_VECTORCALL _PyObject_Vectorcall
#else
#define NERIX_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#define NERIX_VECTORCALL PyObject_Vectorcall
#endif

namespace NerixNode {

namespace {

// Holds its class (a reference cycle through the class's dict, which the garbage collector sees).
struct Descriptor {
    // The interpreter finds the vectorcall field through tp_vectorcall_offset, set in
    // descriptorType, and fastAccessor always stores descriptorCall there.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* function;  // the pybind11 function: every overload, the docstring, the slow path
    PyTypeObject* cls;   // objects of exactly this class take the fast path
    // Owned by the descriptor: allocated in fastAccessor and deleted in descriptorDealloc.
    FastAccess* access;
};

// The node of `self` when it is an initialised object of exactly the descriptor's class.
nodes::Node* nodeOf(const Descriptor* d, PyObject* self) {
    // An exact type match sends subclass instances to the pybind11 path. After descriptorClear cls
    // is null, which no object's type equals.
    if (Py_TYPE(self) != d->cls) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    // Only pybind11's simple layout with a constructed holder and a non-null value pointer is read
    // directly; any other object returns null and takes the pybind11 path.
    if (!inst->simple_layout || !inst->simple_holder_constructed || !inst->simple_value_holder[0]) return nullptr;
    return d->access->nodeOf(inst->simple_value_holder[0]);
}

// On return, taken is true when the fast path produced the result or raised; then the return is a
// new reference, or null with a Python error set. When taken is false the caller must defer to
// pybind11.
PyObject* fastCall(const FastAccess& a, nodes::Node& node, PyObject* arg, bool& taken) {
    taken = true;
    try {
        switch (a.kind) {
            case FastKind::getter:
                // A getter ignores arg. release hands the new reference to the caller.
                return parameterGet(node, a.name, a.prefix, a.code).release().ptr();
            case FastKind::floatSetter:
                // Only an exact float qualifies; ints and float subclasses go to pybind11, which
                // applies its own conversions.
                if (!PyFloat_CheckExact(arg)) break;
                return PyBool_FromLong(parameterFloatSetter(node, a.name, PyFloat_AS_DOUBLE(arg)));
            case FastKind::intSetter: {
                if (!PyLong_CheckExact(arg)) break;
                int overflow = 0;
                const long v = PyLong_AsLongAndOverflow(arg, &overflow);
                // Values beyond long set overflow, and values beyond 32 bits fail the range test.
                // For example, 2**31 breaks out here, so pybind11 handles or rejects it.
                if (overflow || v < INT32_MIN || v > INT32_MAX) break;
                return PyBool_FromLong(parameterIntSetter(node, a.name, static_cast<int32_t>(v)));
            }
            case FastKind::stringSetter: {
                if (!PyUnicode_CheckExact(arg)) break;
                Py_ssize_t size = 0;
                // The size returned here lets the std::string keep embedded NUL bytes.
                const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
                if (!text) {
                    PyErr_Clear();  // not encodable: pybind11 raises its own error for it
                    break;
                }
                return PyBool_FromLong(parameterStringSetter(node, a.name, std::string(text, static_cast<size_t>(size))));
            }
            case FastKind::boolSetter:
                // Only the two bool singletons qualify; an int such as 1 goes to pybind11.
                if (arg != Py_True && arg != Py_False) break;
                return PyBool_FromLong(parameterBoolSetter(node, a.name, arg == Py_True));
            case FastKind::none:
                break;
        }
    } catch (...) {
        // pybind11's registered translators turn the C++ exception into a Python exception. taken
        // stays true, so the caller returns this null.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    // Reached only through a break, meaning the argument was not taken as it is.
    taken = false;
    return nullptr;
}

PyObject* descriptorCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* d = reinterpret_cast<Descriptor*>(callable);
    // PyVectorcall_NARGS strips PY_VECTORCALL_ARGUMENTS_OFFSET from nargsf to give the positional
    // count.
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const FastAccess& a = *d->access;
    // A getter is called with self alone, a setter with self and the value. So obj.setX(1.0)
    // arrives with n equal to 2.
    const Py_ssize_t wanted = a.kind == FastKind::getter ? 1 : 2;
    // Keyword calls and wrong counts skip the fast path. Because wanted is at least 1, args[0]
    // exists whenever the test passes.
    if (!kwnames && a.kind != FastKind::none && n == wanted) {
        if (nodes::Node* node = nodeOf(d, args[0])) {
            bool taken = false;
            PyObject* result = fastCall(a, *node, n > 1 ? args[1] : nullptr, taken);
            if (taken) return result;
        }
    }
    // function is null only after descriptorClear has run.
    if (!d->function) {
        PyErr_SetString(PyExc_TypeError, "the accessor was cleared");
        return nullptr;
    }
    // The original nargsf and kwnames are forwarded, so pybind11 sees exactly the call that was
    // made.
    return NERIX_VECTORCALL(d->function, args, nargsf, kwnames);
}

// Returns a new reference in both cases.
PyObject* descriptorGet(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    auto* d = reinterpret_cast<Descriptor*>(self);
    if (!obj || obj == Py_None) {
        // From the class: the pybind11 function, as for any other method.
        PyObject* f = d->function ? d->function : Py_None;
        Py_INCREF(f);
        return f;
    }
    // Access through an instance binds the descriptor itself, so calling the bound method still
    // goes through descriptorCall with obj prepended.
    return PyMethod_New(self, obj);
}

// Visiting cls lets the collector free the cycle of class, class dict and descriptor. Py_VISIT
// skips null fields.
int descriptorTraverse(PyObject* self, visitproc visit, void* arg) {
    auto* d = reinterpret_cast<Descriptor*>(self);
    Py_VISIT(d->function);
    Py_VISIT(reinterpret_cast<PyObject*>(d->cls));
    return 0;
}

// Also called from dealloc, so it must tolerate fields that are already null.
int descriptorClear(PyObject* self) {
    auto* d = reinterpret_cast<Descriptor*>(self);
    Py_CLEAR(d->function);
    PyObject* cls = reinterpret_cast<PyObject*>(d->cls);
    d->cls = nullptr;  // no object has a null type: nothing takes the fast path any more
    Py_XDECREF(cls);
    return 0;
}

// Untracking first keeps the collector from visiting the object while its fields are being torn
// down.
void descriptorDealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    descriptorClear(self);
    delete reinterpret_cast<Descriptor*>(self)->access;
    PyObject_GC_Del(self);
}

// Returns a borrowed reference, and None once the function has been cleared.
PyObject* functionOf(PyObject* self) {
    PyObject* f = reinterpret_cast<Descriptor*>(self)->function;
    return f ? f : Py_None;
}

PyObject* descriptorRepr(PyObject* self) { return PyObject_Repr(functionOf(self)); }

// The closure carries the attribute name, so one getter serves __doc__, __name__ and __qualname__
// by forwarding to the function.
PyObject* getFunctionAttribute(PyObject* self, void* attribute) {
    return PyObject_GetAttrString(functionOf(self), static_cast<const char*>(attribute));
}

PyObject* getFunction(PyObject* self, void*) {
    PyObject* f = functionOf(self);
    Py_INCREF(f);
    return f;
}

// A null-filled sentinel entry terminates the table.
PyGetSetDef descriptorGetSet[] = {
    {const_cast<char*>("__doc__"), getFunctionAttribute, nullptr, nullptr, const_cast<char*>("__doc__")},
    {const_cast<char*>("__name__"), getFunctionAttribute, nullptr, nullptr, const_cast<char*>("__name__")},
    {const_cast<char*>("__qualname__"), getFunctionAttribute, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {const_cast<char*>("__func__"), getFunction, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type is built on the first call. If PyType_Ready throws, the static initialisation does not
// complete and the next call tries again.
PyTypeObject* descriptorType() {
    static PyTypeObject* type = [] {
        // A static object, so the pointer handed out stays valid for the whole process.
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "vezna.nerix.accessor";
        t.tp_basicsize = sizeof(Descriptor);
        t.tp_dealloc = descriptorDealloc;
        t.tp_vectorcall_offset = offsetof(Descriptor, vectorcall);
        t.tp_repr = descriptorRepr;
        // PyVectorcall_Call routes calls made with an argument tuple through the same vectorcall
        // field.
        t.tp_call = PyVectorcall_Call;
        // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.name(x) with obj prepended,
        // without building a bound method first.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | NERIX_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = descriptorTraverse;
        t.tp_clear = descriptorClear;
        t.tp_doc = "A generated node accessor";
        t.tp_getset = descriptorGetSet;
        t.tp_descr_get = descriptorGet;
        if (PyType_Ready(&t) != 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

}  // namespace

// Returns a new descriptor, or fn itself when no descriptor applies.
py::object fastAccessor(py::handle cls, const std::string& name, const py::object& fn, FastAccess access) {
    PyTypeObject* type = descriptorType();
    // Only the class's own dict is consulted, so an inherited attribute of the same name does not
    // count.
    py::object own = py::getattr(cls, "__dict__").attr("get")(name, py::none());
    // A descriptor of this type is already on the class from an earlier overload. fn is pybind11's
    // newer function object, and the replacement descriptor wraps it.
    if (!own.is_none() && Py_TYPE(own.ptr()) == type) {
        access = *reinterpret_cast<Descriptor*>(own.ptr())->access;  // the first overload stays first
    } else if (!own.is_none() || access.kind == FastKind::none) {
        return fn;
    }
    // pybind11 wraps a method's function in an instance method; the descriptor calls the function.
    PyObject* function = PyInstanceMethod_Check(fn.ptr()) ? PyInstanceMethod_GET_FUNCTION(fn.ptr()) : fn.ptr();
    // Held in a unique_ptr so the copy is freed if the allocation below fails and throws.
    auto kept = std::make_unique<FastAccess>(std::move(access));
    auto* d = PyObject_GC_New(Descriptor, type);
    if (!d) throw py::error_already_set();
    d->vectorcall = descriptorCall;
    d->function = function;
    Py_INCREF(function);
    d->cls = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Py_INCREF(cls.ptr());
    d->access = kept.release();
    // Tracking starts only once every field is set, so descriptorTraverse never sees uninitialised
    // pointers.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(d));
    // The reference from PyObject_GC_New is stolen rather than incremented.
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(d));
}

}  // namespace NerixNode
