// The handle wrapper: ties a Python object to one native object and decides whether the
// object owns (and so releases) it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "nerix.h"
#include "nerixNode.h"

namespace Nerix {

// The release function of each handle kind, and whether a non-null handle still names a live
// object (the kinds without such a query count a non-null handle as live).
template <class T>
struct HandleTraits;
template <class T>
struct HandleLiveUntilReleased {
    static bool alive(T*) { return true; }
};
// A borrowed result is released by its owner (a renderer drops the result it handed to a callback
// once it hands out the next one); the library checks every incoming result handle, and a live
// result always has a default format.
template <>
struct HandleTraits<nerix_raw_t> {
    static void release(nerix_raw_t** h) { nerixRawRelease(h); }
    static bool alive(nerix_raw_t* h) { return nerixRawGetDefaultFormat(h) != nullptr; }
};
template <>
struct HandleTraits<nerix_server_t> : HandleLiveUntilReleased<nerix_server_t> {
    static void release(nerix_server_t** h) { nerixServerRelease(h); }
};
template <>
struct HandleTraits<nerix_renderer_t> : HandleLiveUntilReleased<nerix_renderer_t> {
    static void release(nerix_renderer_t** h) { nerixRendererRelease(h); }
};
// Nodes, geometries and instances can be deleted by the library while a wrapper still holds
// their address (a scene's remove or clear, a read that replaces the contents, the release of the
// tree that owned them). Their library checks every incoming handle, so a getter that never
// answers null for a live object tells a dead one apart.
template <>
struct HandleTraits<nerix_onode_t> {
    static void release(nerix_onode_t** h) { nerixNode_release(h); }
    static bool alive(nerix_onode_t* h) { return nerixNode_className(h) != nullptr; }
};
template <>
struct HandleTraits<nerix_geom_t> {
    static void release(nerix_geom_t** h) { nerixGeometry_release(h); }
    static bool alive(nerix_geom_t* h) { return nerixGeometry_getType(h) != nullptr; }
};
template <>
struct HandleTraits<nerix_instance_t> {
    static void release(nerix_instance_t** h) { nerixInstance_release(h); }
    static bool alive(nerix_instance_t* h) { return nerixInstance_getTransform(h) != nullptr; }
};
template <>
struct HandleTraits<nerix_scene_t> : HandleLiveUntilReleased<nerix_scene_t> {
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
    // Valid: the handle is set and the library still has the object behind it.
    bool isValid() const { return handle != nullptr && HandleTraits<T>::alive(handle); }
};

// True for the handle wrapper of any kind and every class built on it.
template <class T>
std::true_type handleBaseProbe(const CHandler<T>*);
std::false_type handleBaseProbe(...);
template <class T>
constexpr bool isHandleClass = decltype(handleBaseProbe(std::declval<T*>()))::value;

// An object made by T.__new__(T) without its __init__ has no C++ object yet: pybind11 would hand a
// method freshly allocated, never constructed memory as `self`, and its handle would be garbage.
// Refused with TypeError before any conversion, so no native call ever sees such an object.
inline void refuseUninitialised(pybind11::handle src, const pybind11::detail::type_info* expected) {
    namespace py = pybind11;
    if (!src || !expected || !PyObject_TypeCheck(src.ptr(), expected->type)) return;
    auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
    bool constructed = true;
    if (inst->simple_layout) {
        constructed = inst->simple_holder_constructed;
    } else {
        for (auto vh : py::detail::values_and_holders(inst)) constructed = constructed && vh.holder_constructed();
    }
    if (!constructed)
        throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                             " object is not initialised: its __init__() was never called");
}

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

namespace pybind11 {
namespace detail {
// Every handle class, as `self` or as an argument, is loaded only from an initialised object.
template <class T>
class type_caster<T, enable_if_t<Nerix::isHandleClass<T>>> : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        Nerix::refuseUninitialised(src, this->typeinfo);
        return type_caster_base<T>::load(src, convert);
    }
};
}  // namespace detail
}  // namespace pybind11
