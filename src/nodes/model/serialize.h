// print() and write(file) of nodes, geometries and instances: the native serialisation as
// text, or written into a Python file-like object as text or bytes by the stream's mode.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "module/handler.h"

namespace NerixNode {

namespace py = pybind11;

// Each wrapper type names its serialiser and its text for a missing handle.
template <class W>
struct SerializeTraits;

// True when the Python stream takes bytes.
bool isBinaryStream(const py::object& file);
// The TypeError for an object that is not file-like.
void checkFileLike(const py::object& file);

template <class W>
std::string serializeHandle(const W& obj, bool binary) {
    auto handle = SerializeTraits<W>::handle(obj);
    if (!handle) return SerializeTraits<W>::missingText;
    int size = 0;
    char* buffer = SerializeTraits<W>::serialize(handle, binary, &size);
    return Nerix::adoptLibraryString(buffer, size);
}

template <class W>
std::string print(const W& obj) {
    return serializeHandle(obj, false);
}

template <class W>
void write(const W& obj, py::object file) {
    checkFileLike(file);
    bool binary = isBinaryStream(file);
    std::string data = serializeHandle(obj, binary);
    py::object payload = binary ? py::object(py::bytes(data)) : py::object(py::str(data));
    file.attr("write")(payload);
    file.attr("seek")(0);
}

}  // namespace NerixNode
