// Wrappers of native values, parameters, tables and tri-colours used inside one accessor call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <vector>

#include "module/handler.h"

namespace NerixNode {

namespace py = pybind11;

// A native value; released on destruction only when owned.
class Value {
public:
    nerix_value_t* handle = nullptr;
    bool borrowed = true;

    Value(nerix_value_t* h, bool isBorrowed) : handle(h), borrowed(isBorrowed) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() {
        if (!borrowed && handle) nerixValue_release(&handle);
    }

    std::vector<float> getFloat() const;
    std::vector<int32_t> getInt32() const;
    std::vector<char> getBinary() const;
    std::vector<double> getDouble() const;
    std::vector<uint64_t> getUint64() const;

    // Element 0 of what the reader of T (getFloat, getInt32, getDouble, getUint64) would return,
    // without building the vector; `out` is left alone when that reader would return nothing.
    template <class T>
    void first(T& out) const {
        const T* data = dataOf<T>();
        if (data && nerixValue_size(handle) > 0) out = data[0];
    }

private:
    template <class T>
    const T* dataOf() const {
        if constexpr (std::is_same_v<T, float>) return nerixValue_get_float(handle);
        else if constexpr (std::is_same_v<T, int32_t>) return nerixValue_get_int32(handle);
        else if constexpr (std::is_same_v<T, double>) return nerixValue_get_double(handle);
        else return nerixValue_get_uint64(handle);
    }
};

// A native parameter description; never released (it belongs to its node).
class Parameter {
public:
    nerix_parameter_t* parameter = nullptr;
    explicit Parameter(nerix_parameter_t* p) : parameter(p) {}

    std::vector<std::string> getChoiceNames() const;
    std::vector<Parameter> getChoiceParameters(int32_t choice) const;
    std::vector<Parameter> getTableColumnParameters() const;
};

// "<name> parameter does not exists for the selected <prefix> mode" on sys.stdout.
void printMissingParameter(const std::string& name, const std::string& prefix);

}  // namespace NerixNode
