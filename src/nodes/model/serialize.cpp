/*
 * Validates and inspects the Python stream given to write(). checkFileLike demands write and
 * flush, and isBinaryStream chooses bytes or text.
 */
#include "nodes/model/serialize.h"

namespace NerixNode {

void checkFileLike(const py::object& file) {
    if (!py::hasattr(file, "write") || !py::hasattr(file, "flush")) {
        throw py::type_error(
            "Node::dump(file): incompatible function argument:  `file` must be a file-like object, but `" +
            std::string(py::repr(file)) + "` provided");
    }
}

bool isBinaryStream(const py::object& file) {
    std::string mode;
    std::string className = py::str(file.attr("__class__").attr("__name__"));
    // BytesIO is matched by its exact class name because it carries no mode; any other stream is
    // binary only when its mode contains b.
    if (className == "BytesIO") {
        mode = "b";
    } else if (py::hasattr(file, "mode")) {
        mode = py::str(file.attr("mode"));
    }
    return mode.find('b') != std::string::npos;
}

}  // namespace NerixNode
