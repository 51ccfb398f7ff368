/*
 * Copies native values and parameter descriptions into standard vectors. Value's typed getters all
 * go through readElements with the matching library call. Parameter's getters walk the choice
 * names, one choice's sub-parameters and the table columns by index, and wrap each pointer in a
 * Parameter that is never released.
 */
#include "nodes/binding/values.h"

namespace NerixNode {

namespace {
// Reads element after element while the value's count allows; a null data pointer reads as empty.
template <class T, class Data>
std::vector<T> readElements(nerix_value_t* handle, Data (*dataCall)(nerix_value_t*)) {
    std::vector<T> out;
    Data data = dataCall(handle);
    if (!data) return out;
    // The size is read again on each pass and every element is cast to T, so getBinary turns
    // whatever its call returns into chars; a value of size 3 with non-null data gives 3 elements.
    for (int32_t i = 0; i < nerixValue_size(handle); ++i) out.push_back(static_cast<T>(data[i]));
    return out;
}
}  // namespace

std::vector<float> Value::getFloat() const { return readElements<float>(handle, &nerixValue_get_float); }
std::vector<int32_t> Value::getInt32() const { return readElements<int32_t>(handle, &nerixValue_get_int32); }
std::vector<char> Value::getBinary() const { return readElements<char>(handle, &nerixValue_get_binary); }
std::vector<double> Value::getDouble() const { return readElements<double>(handle, &nerixValue_get_double); }
std::vector<uint64_t> Value::getUint64() const { return readElements<uint64_t>(handle, &nerixValue_get_uint64); }

std::vector<std::string> Parameter::getChoiceNames() const {
    std::vector<std::string> names;
    const int32_t count = nerixParameter_choicesSize(parameter);
    for (int32_t j = 0; j < count; ++j) names.push_back(Nerix::keptString(nerixParameter_choiceName(parameter, j)));
    return names;
}

// The choice index goes to the library as given; a count of 0 or less gives an empty list.
std::vector<Parameter> Parameter::getChoiceParameters(int32_t choice) const {
    std::vector<Parameter> subs;
    const int32_t count = nerixParameter_choiceParametersSize(parameter, choice);
    for (int32_t j = 0; j < count; ++j) subs.emplace_back(nerixParameter_choiceParameter(parameter, choice, j));
    return subs;
}

std::vector<Parameter> Parameter::getTableColumnParameters() const {
    std::vector<Parameter> columns;
    const int32_t count = nerixParameter_tableColumnParamsSize(parameter);
    for (int32_t j = 0; j < count; ++j) columns.emplace_back(nerixParameter_tableColumnParam(parameter, j));
    return columns;
}

// py::print joins the four arguments with single spaces and ends the line.
void printMissingParameter(const std::string& name, const std::string& prefix) {
    py::print(name, "parameter does not exists for the selected", prefix, "mode");
}

}  // namespace NerixNode
