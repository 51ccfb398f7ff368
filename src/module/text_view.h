// A str or bytes argument read where it lies, for calls that hand large buffers (a whole scene)
// to the library: the std::string a plain argument would be is a copy of tens of megabytes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace Nerix {

// The bytes of a str (its UTF-8 form, kept by the str), a bytes or a bytearray object. Only the
// first two cannot change while the library reads them without the interpreter lock; a bytearray
// can be resized by another thread meanwhile, so it is copied.
class TextView {
public:
    // False for anything but str, bytes and bytearray (and for a str that has no UTF-8 form).
    bool load(pybind11::handle src) {
        PyObject* o = src.ptr();
        if (!o) return false;
        if (PyBytes_Check(o)) {
            view_ = {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
        } else if (PyUnicode_Check(o)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(o, &size);
            if (!text) {
                PyErr_Clear();
                return false;
            }
            view_ = {text, static_cast<size_t>(size)};
        } else if (PyByteArray_Check(o)) {
            copy_.assign(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
            copied_ = true;
        } else {
            return false;
        }
        object_ = pybind11::reinterpret_borrow<pybind11::object>(src);
        return true;
    }
    const char* data() const { return copied_ ? copy_.data() : view_.data(); }
    size_t size() const { return copied_ ? copy_.size() : view_.size(); }

private:
    pybind11::object object_;  // keeps the viewed object alive as long as the view
    std::string_view view_;
    std::string copy_;
    bool copied_ = false;
};

}  // namespace Nerix

namespace pybind11::detail {
// Shown as str in signatures, as a std::string argument would be.
template <>
struct type_caster<Nerix::TextView> {
    PYBIND11_TYPE_CASTER(Nerix::TextView, const_name(PYBIND11_STRING_NAME));
    bool load(handle src, bool) { return value.load(src); }
};
}  // namespace pybind11::detail
