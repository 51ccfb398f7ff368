// The binders that turn what a dummy node holds into generated accessors on a node class. The
// templates are thin: they give each method its class (for the signature) and its kept strings;
// the bodies are shared by every class.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "module/arrays.h"
#include "nodes/binding/fastaccess.h"
#include "nodes/binding/naming.h"
#include "nodes/binding/values.h"
#include "nodes/model/node.h"

namespace NerixNode {

namespace py = pybind11;
using nodes::Node;

// A Python result whose signature names a fixed type while its value is decided at call time.
template <int Kind>
class Result : public py::object {
public:
    // Implicit, so a lambda declared to return Result<Kind> can return parameterGet's py::object
    // directly; the object passes through unchanged and only the type name pybind11 prints
    // differs.
    Result(py::object o) : py::object(std::move(o)) {}
};
// Each kind selects, through the specializations below, the return type text shown in generated
// signatures.
enum ResultKind { kFloat, kInt, kStr, kBool, kFloatArray, kDict, kList };

}  // namespace NerixNode

namespace pybind11::detail {
// Specializes pybind11's handle_type_name for one Result kind, so a getter returning Result<kBool>
// is shown as returning bool whatever object parameterGet actually built.
#define NERIX_RESULT_NAME(kind, text)                             \
    template <>                                                   \
    struct handle_type_name<NerixNode::Result<NerixNode::kind>> { \
        static constexpr auto name = const_name(text);            \
    };
NERIX_RESULT_NAME(kFloat, "float")
NERIX_RESULT_NAME(kInt, "int")
NERIX_RESULT_NAME(kStr, "str")
NERIX_RESULT_NAME(kBool, "bool")
NERIX_RESULT_NAME(kFloatArray, "numpy.ndarray[numpy.float32]")
NERIX_RESULT_NAME(kDict, "dict")
NERIX_RESULT_NAME(kList, "list")
#undef NERIX_RESULT_NAME
}  // namespace pybind11::detail

namespace NerixNode {

// ---- bodies shared by every class ----
// The getter of a parameter: reads with the found parameter's own type at call time; the
// binding-time code only decides the default of a missing parameter.
py::object parameterGet(const Node& self, const std::string& name, const std::string& prefix, int code);
py::list parameterChoicesGetter(const Node& self, const std::string& name, const std::string& prefix);
// The bool each setter returns is what the generated Python setter returns; the int setter takes
// int32_t, so pybind11 refuses a Python int outside the 32-bit range before this body is reached.
bool parameterFloatSetter(Node& self, const std::string& name, double value);
bool parameterIntSetter(Node& self, const std::string& name, int32_t value);
bool parameterStringSetter(Node& self, const std::string& name, const std::string& value);
bool parameterBoolSetter(Node& self, const std::string& name, bool value);
// Codes 8, 9 (3 floats), 13 (2x2) and 14 (3x3).
bool parameterArraySetter(Node& self, const std::string& name, const Nerix::CArray<float>& value, int code);
// Table setters take the prefix as getters do, unlike the other setters, which find the parameter
// by name alone.
bool parameterTableSetter(Node& self, const std::string& name, const std::string& prefix, const py::dict& value);
bool parameterTriColorSetter(Node& self, const std::string& name, const py::dict& value);
// Builds the table setter's docstring from the parameter; it replaces the plain set text for
// tables.
std::string tableSetterDoc(const std::string& name, const Parameter& parameter);

// childGet gives an empty Node for a node without handle; childSet refuses a node whose class
// differs from the current child's and otherwise installs a clone renamed to the child's name
// (children.cpp).
Node childGet(const Node& self, const std::string& childName);
Node childSet(Node& self, const std::string& childName, const Node& node);

// code picks the conversion: text to str, the four numeric types to NumPy arrays, any other code
// to bytes.
py::object rawDataGet(const Node& self, const std::string& rawName, int code);
bool rawTextSetter(Node& self, const std::string& rawName, const std::string& text);
template <class T>
bool rawArraySetter(Node& self, const std::string& rawName, const Nerix::CArray<T>& values);
bool rawBytesSetter(Node& self, const std::string& rawName, const py::bytes& data);

// Adds a method to a class as pybind11's def does: a name that the class itself already defined
// gets one more overload; a name inherited from a base is hidden on this class.
template <class F, class... Extra>
void defineMethod(py::handle cls, const std::string& name, F&& f, const Extra&... extra) {
    // A name absent from the class gives None as sibling, which starts a new function; a
    // cpp_function already defined on this class gets the new overload chained after its own.
    py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::is_method(cls),
                        py::sibling(py::getattr(cls, name.c_str(), py::none())), extra...);
    // The new function object replaces the attribute and carries the earlier overloads within it,
    // so definitions are tried in the order they were made.
    py::setattr(cls, name.c_str(), fn);
}

// The node in the value pointer of an object of class T.
template <class T>
Node* nodeOfValue(void* value) {
    // The value pointer must point at a T, and T must derive from Node for this cast to compile;
    // the pointer is adjusted to its Node base here.
    return static_cast<T*>(value);
}

// defineMethod for a parameter accessor, whose first overload the interpreter may call directly
// (see fastaccess.h); `access` names its body and what it keeps (kind none: no direct call).
template <class T, class F, class... Extra>
void defineAccessor(py::handle cls, const std::string& name, FastAccess access, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::is_method(cls),
                        py::sibling(py::getattr(cls, name.c_str(), py::none())), extra...);
    // Set here for every accessor, so callers never fill nodeOf; it gives the direct path the Node
    // of a T through T's own conversion.
    access.nodeOf = &nodeOfValue<T>;
    // The class stores under the name whatever fastAccessor builds from the bound function and the
    // access description.
    py::setattr(cls, name.c_str(), fastAccessor(cls, name, fn, std::move(access)));
}

// Choice trees deeper than this are refused at import: the library must describe a finite tree.
constexpr int kMaxChoiceDepth = 32;

// Kind only fixes the return type shown in the signature; name, prefix and code are captured by
// value, so the method owns them after bindParameter's locals are gone.
template <int Kind, class T>
void defineGetter(py::handle cls, const std::string& getter, const std::string& doc, const std::string& name,
                  const std::string& prefix, int code) {
    defineAccessor<T>(
        cls, getter, FastAccess{FastKind::getter, name, prefix, code},
        [name, prefix, code](const T& self) -> Result<Kind> { return parameterGet(self, name, prefix, code); },
        doc.c_str());
}

// Defines a parameter's accessors on cls and, for a choice, every sub-parameter's; prefix is taken
// by value so a change made for sub-parameters stays in this call, and depth counts choice levels
// from 0.
template <class T>
void bindParameter(py::handle cls, const Parameter& parameter, std::string prefix, int depth = 0) {
    const std::string name = Nerix::keptString(nerixParameter_name(parameter.parameter));
    std::string sanitised = name;
    sanitizeIdentifier(sanitised);
    const std::string stem = accessorStem(name);
    const std::string getter = "get" + stem, setter = "set" + stem;
    const std::string getDoc = "Get the " + name + " parameter";
    const std::string setDoc = "Set the " + name + " parameter";
    // The type code selects the case below; a code no case lists leaves the class without
    // accessors for that parameter.
    const int code = nerixParameter_type(parameter.parameter);
    const py::arg arg(sanitised.c_str());
    // py::arg keeps the pointer: the name must live as long as the function record is built.
    switch (code) {
        // Read-only text gets a getter and no setter.
        case NERIX_PARAM_READONLY_TEXT:
            defineGetter<kStr, T>(cls, getter, getDoc, name, prefix, code);
            break;
        case NERIX_PARAM_FLOAT:
            defineGetter<kFloat, T>(cls, getter, getDoc, name, prefix, code);
            defineAccessor<T>(
                cls, setter, FastAccess{FastKind::floatSetter, name},
                [name](T& self, double v) { return parameterFloatSetter(self, name, v); }, arg, setDoc.c_str());
            break;
        case NERIX_PARAM_INT:
            defineGetter<kInt, T>(cls, getter, getDoc, name, prefix, code);
            defineAccessor<T>(
                cls, setter, FastAccess{FastKind::intSetter, name},
                [name](T& self, int32_t v) { return parameterIntSetter(self, name, v); }, arg, setDoc.c_str());
            break;
        // String, file and reference parameters share str accessors and the same direct string
        // setter.
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_FILE:
        case NERIX_PARAM_REFERENCE:
            defineGetter<kStr, T>(cls, getter, getDoc, name, prefix, code);
            defineAccessor<T>(
                cls, setter, FastAccess{FastKind::stringSetter, name},
                [name](T& self, const std::string& v) { return parameterStringSetter(self, name, v); }, arg,
                setDoc.c_str());
            break;
        case NERIX_PARAM_BOOL:
            defineGetter<kBool, T>(cls, getter, getDoc, name, prefix, code);
            defineAccessor<T>(
                cls, setter, FastAccess{FastKind::boolSetter, name},
                [name](T& self, bool v) { return parameterBoolSetter(self, name, v); }, arg, setDoc.c_str());
            break;
        // These four share NumPy float accessors; the setter's empty FastAccess means it is always
        // called through pybind11, and code is passed on so the setter can tell the shape it
        // expects.
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
        case NERIX_PARAM_MATRIX2:
        case NERIX_PARAM_MATRIX3:
            defineGetter<kFloatArray, T>(cls, getter, getDoc, name, prefix, code);
            defineAccessor<T>(
                cls, setter, FastAccess{},
                [name, code](T& self, const Nerix::CArray<float>& v) { return parameterArraySetter(self, name, v, code); },
                arg, setDoc.c_str());
            break;
        // A choice gets its choices getter, a str getter and a str setter, then the accessors of
        // every sub-parameter of every choice, all on this same class.
        case NERIX_PARAM_CHOICE: {
            defineAccessor<T>(
                cls, "get" + stem + "Choices", FastAccess{},
                [name, prefix](const T& self) -> Result<kList> { return parameterChoicesGetter(self, name, prefix); },
                "Retrieve the possible choices");
            defineGetter<kStr, T>(cls, getter, getDoc, name, prefix, code);
            defineAccessor<T>(
                cls, setter, FastAccess{FastKind::stringSetter, name},
                [name](T& self, const std::string& v) { return parameterStringSetter(self, name, v); }, arg,
                setDoc.c_str());
            // Checked after this choice's own methods are defined: a choice at depth 32, the 33rd
            // nested level, raises ImportError before its sub-parameters are bound.
            if (depth >= kMaxChoiceDepth)
                throw py::import_error("the choice parameter \"" + name + "\" is nested more than " +
                                       std::to_string(kMaxChoiceDepth) + " levels deep");
            // A negative count from the library is read as no choices.
            const int32_t count = std::max<int32_t>(0, nerixParameter_choicesSize(parameter.parameter));
            for (int32_t c = 0; c < count; ++c) {
                for (const Parameter& sub : parameter.getChoiceParameters(c)) {
                    // At the top level prefix is empty and becomes this choice's name at the first
                    // sub-parameter, then stays; nested calls receive it non-empty, so every
                    // sub-parameter below a top-level choice named Mode carries the prefix Mode,
                    // whatever choices lie between.
                    if (prefix.empty()) prefix = name;
                    bindParameter<T>(cls, sub, prefix, depth + 1);
                }
            }
            break;
        }
        // The table getter returns a dict, and the setter's docstring comes from tableSetterDoc.
        case NERIX_PARAM_TABLE: {
            const std::string tableDoc = tableSetterDoc(name, parameter);
            defineGetter<kDict, T>(cls, getter, getDoc, name, prefix, code);
            defineAccessor<T>(
                cls, setter, FastAccess{},
                [name, prefix](T& self, const py::dict& v) { return parameterTableSetter(self, name, prefix, v); }, arg,
                tableDoc.c_str());
            break;
        }
        // Tricolor values are dicts both ways; this setter, unlike the table one, takes no prefix.
        case NERIX_PARAM_TRICOLOR:
            defineGetter<kDict, T>(cls, getter, getDoc, name, prefix, code);
            defineAccessor<T>(
                cls, setter, FastAccess{},
                [name](T& self, const py::dict& v) { return parameterTriColorSetter(self, name, v); }, arg,
                setDoc.c_str());
            break;
        default:
            break;
    }
}

// hasattr also sees inherited attributes, so a child accessor is skipped when the class or any
// base already has that name, whereas defineMethod would hide a base's method.
template <class T>
void bindChildAccessors(py::handle cls, const Node& child) {
    // The library's child name, captured by value and passed to childGet and childSet at call
    // time.
    const std::string childName = child.name();
    const std::string getter = childGetterName(child);
    if (!py::hasattr(cls, getter.c_str())) {
        const std::string doc = "\n            Retrieve the " + childName + " node \n        ";
        defineMethod(
            cls, getter, [childName](const T& self) { return childGet(self, childName); }, doc.c_str());
    }
    const std::string setter = childSetterName(child);
    if (!py::hasattr(cls, setter.c_str())) {
        const std::string doc = "\n            Set the " + childName + " node \n        ";
        defineMethod(
            cls, setter, [childName](T& self, const Node& node) { return childSet(self, childName, node); },
            doc.c_str());
    }
}

// Reads the raw-data slots of a throwaway node of the given category and native type and defines a
// setRaw/getRaw pair per slot; if the node cannot be made, the class gets no raw accessors.
template <class T>
void bindRawData(py::handle cls, const char* category, const char* nativeType) {
    Node dummy(nerixNode_create(category, nativeType, "dummy"), true);
    if (!dummy.handle) return;
    const int32_t count = nerixNode_getRawDataSize(dummy.handle);
    for (int32_t i = 0; i < count; ++i) {
        const std::string rawName = Nerix::adoptLibraryString(nerixNode_getRawDataName(dummy.handle, i));
        // An empty raw name gives an empty stem, so its accessors are named just setRaw and
        // getRaw.
        const std::string stem = rawName.empty() ? std::string() : accessorStem(rawName);
        const std::string setName = "setRaw" + stem, getName = "getRaw" + stem;
        // The value type is read from the dummy by name, and the same code goes to rawDataGet so
        // reading converts as the slot was declared.
        const int code = nerixNode_getRawDataType(dummy.handle, rawName.c_str());
        switch (code) {
            case NERIX_VALUE_TEXT:
                defineMethod(cls, setName,
                             [rawName](T& self, const std::string& v) { return rawTextSetter(self, rawName, v); });
                defineMethod(cls, getName,
                             [rawName](const T& self) -> Result<kStr> { return rawDataGet(self, rawName, NERIX_VALUE_TEXT); });
                break;
            // Numeric slots take an array of the matching element type, handed to the library in C
            // order whatever its dimensions, and return a NumPy array of that type.
            case NERIX_VALUE_INT32:
                defineMethod(cls, setName, [rawName](T& self, const Nerix::CArray<int32_t>& v) {
                    return rawArraySetter<int32_t>(self, rawName, v);
                });
                defineMethod(cls, getName, [rawName](const T& self) -> py::array_t<int32_t> {
                    return rawDataGet(self, rawName, NERIX_VALUE_INT32);
                });
                break;
            case NERIX_VALUE_UINT64:
                defineMethod(cls, setName, [rawName](T& self, const Nerix::CArray<uint64_t>& v) {
                    return rawArraySetter<uint64_t>(self, rawName, v);
                });
                defineMethod(cls, getName, [rawName](const T& self) -> py::array_t<uint64_t> {
                    return rawDataGet(self, rawName, NERIX_VALUE_UINT64);
                });
                break;
            case NERIX_VALUE_FLOAT:
                defineMethod(cls, setName, [rawName](T& self, const Nerix::CArray<float>& v) {
                    return rawArraySetter<float>(self, rawName, v);
                });
                defineMethod(cls, getName,
                             [rawName](const T& self) -> py::array_t<float> { return rawDataGet(self, rawName, NERIX_VALUE_FLOAT); });
                break;
            case NERIX_VALUE_DOUBLE:
                defineMethod(cls, setName, [rawName](T& self, const Nerix::CArray<double>& v) {
                    return rawArraySetter<double>(self, rawName, v);
                });
                defineMethod(cls, getName,
                             [rawName](const T& self) -> py::array_t<double> { return rawDataGet(self, rawName, NERIX_VALUE_DOUBLE); });
                break;
            case NERIX_VALUE_BINARY:
                defineMethod(cls, setName,
                             [rawName](T& self, const py::bytes& v) { return rawBytesSetter(self, rawName, v); });
                defineMethod(cls, getName,
                             [rawName](const T& self) -> py::bytes { return rawDataGet(self, rawName, NERIX_VALUE_BINARY); });
                break;
            // A slot of any other type gets no accessors.
            default:
                break;
        }
    }
}

}  // namespace NerixNode
