// Generated accessors called straight from the interpreter.
//
// A getter or setter is a pybind11 function like every other method (its overloads, docstring,
// signature and argument conversions are pybind11's), but the class attribute that holds it is a
// small method descriptor of our own. A call on an object of exactly that class, without keywords,
// whose argument pybind11 would take as it is (a float for a float setter, an int for an int
// setter, a str, a bool) runs the accessor's body at once: no bound method, argument tuple or
// overload resolution is made. Every other call goes to the pybind11 function, unchanged. Reading
// the attribute from the class gives the pybind11 function itself.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace NerixNode {

namespace py = pybind11;

namespace nodes {
class Node;
}

enum class FastKind : uint8_t { none, getter, floatSetter, intSetter, stringSetter, boolSetter };

// What the first overload of a generated accessor does: its body and the strings it keeps, and
// how the node is found in the value pointer of an object of the class.
struct FastAccess {
    FastKind kind = FastKind::none;
    std::string name;
    std::string prefix;
    int code = 0;
    nodes::Node* (*nodeOf)(void* value) = nullptr;
};

// The attribute to set on `cls` for the method `fn` (the instance method that pybind11 made for
// it) defined under `name`: a descriptor that runs `access` when it can. A descriptor already
// there (an earlier overload) keeps its first overload's access; `fn` itself is the attribute when
// the class holds another kind of attribute under that name, or when neither has a direct call.
py::object fastAccessor(py::handle cls, const std::string& name, const py::object& fn, FastAccess access);

}  // namespace NerixNode
