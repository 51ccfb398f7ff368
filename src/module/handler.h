// The handle wrapper: ties a Python object to one native object and decides whether the
// object owns (and so releases) it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "nerix.h"
#include "nerixNode.h"

namespace Nerix {

// The release function of each handle kind.
template <class T>
struct HandleTraits;
template <>
struct HandleTraits<nerix_raw_t> {
    static void release(nerix_raw_t** h) { nerixRawRelease(h); }
};
template <>
struct HandleTraits<nerix_server_t> {
    static void release(nerix_server_t** h) { nerixServerRelease(h); }
};
template <>
struct HandleTraits<nerix_renderer_t> {
    static void release(nerix_renderer_t** h) { nerixRendererRelease(h); }
};
template <>
struct HandleTraits<nerix_onode_t> {
    static void release(nerix_onode_t** h) { nerixNode_release(h); }
};
template <>
struct HandleTraits<nerix_geom_t> {
    static void release(nerix_geom_t** h) { nerixGeometry_release(h); }
};
template <>
struct HandleTraits<nerix_instance_t> {
    static void release(nerix_instance_t** h) { nerixInstance_release(h); }
};
template <>
struct HandleTraits<nerix_scene_t> {
    static void release(nerix_scene_t** h) { nerixScene_release(h); }
};

template <class T>
class CHandler {
public:
    T* handle = nullptr;
    bool borrowed = true;

    CHandler() = default;
    CHandler(T* h, bool isBorrowed) : handle(h), borrowed(isBorrowed) {}
    // A copy never owns.
    CHandler(const CHandler& other) : handle(other.handle), borrowed(true) {}
    // A move hands ownership over and empties the source.
    CHandler(CHandler&& other) noexcept : handle(other.handle), borrowed(other.borrowed) {
        other.handle = nullptr;
        other.borrowed = true;
    }
    CHandler& operator=(const CHandler&) = delete;
    CHandler& operator=(CHandler&&) = delete;
    ~CHandler() {
        if (!borrowed && handle) HandleTraits<T>::release(&handle);
    }

    bool isIdentical(const CHandler& other) const { return handle == other.handle; }
    bool isValid() const { return handle != nullptr; }
};

// Registers the Python base class of one handle kind, with isIdentical and isValid.
template <class T>
void bindHandlerClass(pybind11::module_& scope, const char* name) {
    namespace py = pybind11;
    py::class_<CHandler<T>, std::shared_ptr<CHandler<T>>>(scope, name)
        .def("isIdentical", &CHandler<T>::isIdentical, "Does this handler use the same C pointer ")
        .def("isValid", &CHandler<T>::isValid, "Does this handler uses a valid C pointer");
}

// Copies a library-owned text; a null text is refused the way std::string refuses it.
inline std::string keptString(const char* text) {
    if (!text) throw std::logic_error("basic_string: construction from null is not valid");
    return std::string(text);
}

// Copies a text that the library built for the caller, then frees it. `size` 0 means
// NUL-terminated.
inline std::string adoptLibraryString(char* text, int size = 0) {
    if (!text) throw std::logic_error("basic_string: construction from null is not valid");
    std::string copy = size > 0 ? std::string(text, static_cast<size_t>(size)) : std::string(text);
    freeCharArray(text);
    return copy;
}

}  // namespace Nerix
