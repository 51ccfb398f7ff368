// Wrappers of native values, parameters, tables and tri-colours used inside one accessor call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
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
