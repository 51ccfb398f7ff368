// Bodies of the generated child and raw-data accessors, shared by every node class.
#include "module/arrays.h"
#include "nodes/binding/accessors.h"

namespace NerixNode {

Node childGet(const Node& self, const std::string& childName) {
    if (!self.handle) return Node();
    return Node(nerixNode_getChild(self.handle, childName.c_str()), true);
}

Node childSet(Node& self, const std::string& childName, const Node& node) {
    Node current(self.handle ? nerixNode_getChild(self.handle, childName.c_str()) : nullptr, true);
    const std::string expected = current.className();
    const std::string given = node.className();
    if (expected != given) {
        py::print("Wrong Node type. Expecting:", expected, "get: ", given);
        return Node();
    }
    // Nothing to put in place: neither a current child nor a given node.
    if (!node.handle) return Node();
    // The clone carries the child's name, so the copy lands in the child's place while the
    // caller's node keeps its own name.
    Node clone(nerixNode_clone(node.handle), false);
    if (clone.handle) nerixNode_setName(clone.handle, current.name().c_str());
    if (!self.handle || !clone.handle) return Node();
    return Node(nerixNode_setChild(self.handle, clone.handle), true);
}

py::object rawDataGet(const Node& self, const std::string& rawName, int code) {
    // A node without handle reads an empty value of our own, released after reading.
    Value value = self.handle ? Value(nerixNode_getRawDataValue(self.handle, rawName.c_str()), true)
                              : Value(nerixValue_create(), false);
    switch (code) {
        case NERIX_VALUE_TEXT:
            return py::str(Nerix::adoptLibraryString(nerixValue_toString(value.handle)));
        case NERIX_VALUE_INT32:
            return Nerix::vectorToNumpy(value.getInt32());
        case NERIX_VALUE_UINT64:
            return Nerix::vectorToNumpy(value.getUint64());
        case NERIX_VALUE_FLOAT:
            return Nerix::vectorToNumpy(value.getFloat());
        case NERIX_VALUE_DOUBLE:
            return Nerix::vectorToNumpy(value.getDouble());
        default: {
            auto bytes = value.getBinary();
            return py::bytes(bytes.data(), bytes.size());
        }
    }
}

bool rawTextSetter(Node& self, const std::string& rawName, const std::string& text) {
    if (!self.handle) return false;
    return nerixNode_setRawDataValue(self.handle, rawName.c_str(), nerixValue_create_c_str(text.c_str()));
}

namespace {
nerix_value_t* makeVector(const int32_t* data, int count) { return nerixValue_create_vec_int32_t(data, count); }
nerix_value_t* makeVector(const uint64_t* data, int count) { return nerixValue_create_vec_uint64_t(data, count); }
nerix_value_t* makeVector(const float* data, int count) { return nerixValue_create_vec_float(data, count); }
nerix_value_t* makeVector(const double* data, int count) { return nerixValue_create_vec_double(data, count); }
}  // namespace

template <class T>
bool rawArraySetter(Node& self, const std::string& rawName, const Nerix::CArray<T>& values) {
    Nerix::firstExtent(values);  // a 0-d array raises IndexError
    // Every element, in the order the user sees (C order), whatever the array's dimensions; the
    // count is checked before anything is copied.
    const int count = Nerix::count32(static_cast<size_t>(values.size()));
    if (!self.handle) return false;
    return nerixNode_setRawDataValue(self.handle, rawName.c_str(), makeVector(count ? values.data() : nullptr, count));
}
template bool rawArraySetter<int32_t>(Node&, const std::string&, const Nerix::CArray<int32_t>&);
template bool rawArraySetter<uint64_t>(Node&, const std::string&, const Nerix::CArray<uint64_t>&);
template bool rawArraySetter<float>(Node&, const std::string&, const Nerix::CArray<float>&);
template bool rawArraySetter<double>(Node&, const std::string&, const Nerix::CArray<double>&);

bool rawBytesSetter(Node& self, const std::string& rawName, const py::bytes& data) {
    if (!self.handle) return false;
    char* buffer = nullptr;
    py::ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) throw py::error_already_set();
    return nerixNode_setRawDataValue(self.handle, rawName.c_str(),
                                     nerixValue_create_vec_char(length ? buffer : nullptr, Nerix::count32(static_cast<size_t>(length))));
}

}  // namespace NerixNode
