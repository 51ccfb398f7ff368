// numpy arrays that own a moved std::vector through a capsule, and the copy of a numpy array into
// a vector. Shared by node parameters, meshes, instances and render results.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Nerix {

namespace py = pybind11;

template <class H>
void vectorCapsuleDeleter(void* p) {
    delete static_cast<H*>(p);
}

// A 1-D array over the vector's own memory; `values` is left empty.
template <class T>
py::array_t<T> vectorToNumpy(std::vector<T>&& values) {
    auto* heap = new std::vector<T>(std::move(values));
    py::capsule owner(heap, &vectorCapsuleDeleter<std::vector<T>>);
    const py::ssize_t n = static_cast<py::ssize_t>(heap->size());
    return py::array_t<T>({n}, {static_cast<py::ssize_t>(sizeof(T))}, heap->data(), owner);
}

// A row-major (rows, cols) array over the vector's memory; cols 0 means square. Never reaches past
// the vector: a vector too short for the shape gives an empty (0, cols) array.
template <class T>
py::array_t<T> vectorToNumpy2D(std::vector<T>&& values, int32_t rows, int32_t cols = 0) {
    if (cols == 0) cols = rows;
    if (rows < 0 || cols < 0 || static_cast<int64_t>(rows) * cols > static_cast<int64_t>(values.size())) rows = 0;
    auto* heap = new std::vector<T>(std::move(values));
    py::capsule owner(heap, &vectorCapsuleDeleter<std::vector<T>>);
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)},
                          {cols * item, item}, heap->data(), owner);
}

// A 4x4 matrix (row-major) as a float64 array that owns a copy of the 16 values.
inline py::array_t<double> vectorToNumpy2D(const std::array<double, 16>& matrix, int32_t rows = 4,
                                           int32_t cols = 0) {
    (void)rows;
    (void)cols;
    auto* heap = new std::array<double, 16>(matrix);
    py::capsule owner(heap, &vectorCapsuleDeleter<std::array<double, 16>>);
    return py::array_t<double>({4, 4}, {32, 8}, heap->data(), owner);
}

// A "bool" array holding one byte per flag.
inline py::array boolVectorToNumpy(const std::vector<bool>& flags) {
    auto* heap = new std::vector<uint8_t>(flags.begin(), flags.end());
    py::capsule owner(heap, &vectorCapsuleDeleter<std::vector<uint8_t>>);
    return py::array(py::dtype("bool"), {static_cast<py::ssize_t>(heap->size())}, {1}, heap->data(), owner);
}

// A numpy argument as the user sees it: C order, whatever its memory layout (a Fortran-ordered,
// reversed or stepped view is copied into C order by numpy first).
template <class T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The first extent of an array, read from its shape with a range check: a 0-d array raises the
// standard library's out_of_range (IndexError in Python) for index 0 of an empty shape.
inline py::ssize_t firstExtent(const py::array& array) {
    return std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()).at(0);
}

// Copies `width` elements per entry of the first dimension (width 2, 3 or 4; any other width is 1),
// in C order, never past the array's own elements. A 0-d array raises IndexError.
template <class T>
std::vector<T> numpyToVector(const CArray<T>& array, uint16_t width = 1) {
    const py::ssize_t rows = firstExtent(array);
    const size_t w = (width >= 2 && width <= 4) ? width : 1;
    if (rows <= 0) return {};
    const size_t wanted = static_cast<size_t>(rows) * w;
    const size_t available = static_cast<size_t>(array.size());
    const T* data = array.data();
    return std::vector<T>(data, data + std::min(wanted, available));
}

// An element or byte count for a native call that takes a signed 32-bit count: a larger one raises
// OverflowError rather than wrapping into a small or negative count.
inline int count32(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::overflow_error(std::to_string(n) + " elements do not fit a 32-bit count");
    return static_cast<int>(n);
}

// Every element of an array in C order.
template <class T>
std::vector<T> numpyToFlatVector(const CArray<T>& array) {
    const T* data = array.data();
    return std::vector<T>(data, data + array.size());
}

// An allocator that leaves new elements uninitialised, for buffers that are filled right away
// (saves a pass over large arrays).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Moves `values` into a capsule-owned array of the given shape; `strides` in bytes (empty: C
// order). Refuses (ValueError) a shape or strides that would reach beyond the vector's elements.
template <class T, class Alloc>
pybind11::array_t<T> ownedArray(std::vector<T, Alloc>&& values, std::vector<pybind11::ssize_t> shape,
                                std::vector<pybind11::ssize_t> strides = {}) {
    namespace py = pybind11;
    if (strides.empty()) {
        strides.assign(shape.size(), 0);
        py::ssize_t step = sizeof(T);
        for (size_t i = shape.size(); i-- > 0;) {
            strides[i] = step;
            step *= shape[i] > 0 ? shape[i] : 1;
        }
    }
    if (strides.size() != shape.size()) throw std::invalid_argument("ownedArray: one stride per dimension");
    // Last byte reached, checked against the vector's storage.
    bool empty = false;
    py::ssize_t last = 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0 || strides[i] < 0) throw std::invalid_argument("ownedArray: negative shape or stride");
        if (shape[i] == 0) empty = true;
        else last += (shape[i] - 1) * strides[i];
    }
    if (!empty && size_t(last) + sizeof(T) > values.size() * sizeof(T))
        throw std::invalid_argument("ownedArray: shape larger than the values");

    using Vector = std::vector<T, Alloc>;
    auto heap = std::make_unique<Vector>(std::move(values));
    T* data = heap->data();
    py::capsule owner(heap.get(), [](void* p) { delete static_cast<Vector*>(p); });
    heap.release();  // the capsule owns it now, also if building the array fails
    return py::array_t<T>(std::move(shape), std::move(strides), data, owner);
}

}  // namespace Nerix
