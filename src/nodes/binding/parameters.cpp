// Bodies of the generated parameter accessors, shared by every node class.
#include <pybind11/numpy.h>

#include <limits>
#include <memory>

#include "module/arrays.h"
#include "nodes/binding/accessors.h"

namespace NerixNode {

namespace {

// The value returned for a missing or unreadable parameter, chosen by the accessor's bind code so
// the Python type matches a normal read. Floats give -1.0, ints 0, bools False, points, directions
// and matrices an empty array, tables and tri-colours an empty dict, and every other code an empty
// string.
py::object missingDefault(int code) {
    switch (code) {
        case NERIX_PARAM_FLOAT:
            return py::float_(-1.0);
        case NERIX_PARAM_INT:
            return py::int_(0);
        case NERIX_PARAM_BOOL:
            return py::bool_(false);
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
        case NERIX_PARAM_MATRIX2:
        case NERIX_PARAM_MATRIX3:
            return Nerix::vectorToNumpy(std::vector<float>());
        case NERIX_PARAM_TABLE:
        case NERIX_PARAM_TRICOLOR:
            return py::dict();
        default:
            return py::str("");
    }
}

// The accumulator of one cell kind for a column of `rows` cells: made at its first cell, all its
// other entries left at their initial value (a column holds cells of one kind, so only one is made).
template <class T>
std::vector<T>& accumulator(std::unique_ptr<std::vector<T>>& slot, uint32_t rows) {
    // Created on first use with one default entry per row. Rows whose cells are of another kind
    // keep the default.
    if (!slot) slot = std::make_unique<std::vector<T>>(rows);
    return *slot;
}

// Returns a dict from column name to column values. Each cell is stored in the accumulator of its
// own kind, and after the last row the column is converted by that row's kind. For example, three
// float cells give a float array of length three, and text cells give a list of str.
py::object tableGet(nerix_parameter_t* parameter) {
    const std::vector<Parameter> columns = Parameter(parameter).getTableColumnParameters();
    nerix_tablevalue_t* table = nerixParameter_tableValues(parameter);
    py::dict result;
    const uint32_t rows = nerixTableValue_numRows(table);
    // A table reporting more columns than the parameter describes stops at the described ones.
    for (uint32_t c = 0; c < nerixTableValue_numColumns(table) && c < columns.size(); ++c) {
        std::unique_ptr<std::vector<int32_t>> ints;
        std::unique_ptr<std::vector<uint64_t>> uints;
        std::unique_ptr<std::vector<bool>> bools;
        std::unique_ptr<std::vector<float>> floats;
        std::unique_ptr<std::vector<double>> doubles;
        std::unique_ptr<std::vector<std::string>> texts, blobs;
        // The key comes from the column's parameter description, not from the table value.
        py::str key(Nerix::keptString(nerixParameter_name(columns[c].parameter)));
        // A placeholder, so a column with no rows, or whose last cell has an unhandled kind, still
        // appears as an empty list.
        result[key] = py::list();
        for (uint32_t r = 0; r < rows; ++r) {
            Value cell(nerixTableValue_get(table, c, r), false);
            const int type = nerixValue_type(cell.handle);
            switch (type) {
                case NERIX_VALUE_TEXT:
                case NERIX_VALUE_PATH:
                    // Its length as well: a text may hold NUL bytes.
                    accumulator(texts, rows)[r] =
                        Nerix::adoptLibraryString(nerixValue_toString(cell.handle), nerixValue_size(cell.handle));
                    break;
                case NERIX_VALUE_BOOL:
                    accumulator(bools, rows)[r] = nerixValue_get_bool(cell.handle);
                    break;
                case NERIX_VALUE_INT32:
                    cell.first(accumulator(ints, rows)[r]);
                    break;
                case NERIX_VALUE_UINT64:
                    cell.first(accumulator(uints, rows)[r]);
                    break;
                case NERIX_VALUE_FLOAT:
                    cell.first(accumulator(floats, rows)[r]);
                    break;
                case NERIX_VALUE_DOUBLE:
                    cell.first(accumulator(doubles, rows)[r]);
                    break;
                case NERIX_VALUE_BINARY: {
                    // The binary cell's bytes are copied into a std::string, which then becomes a
                    // Python bytes object.
                    auto v = cell.getBinary();
                    accumulator(blobs, rows)[r].assign(v.begin(), v.end());
                    break;
                }
                default:
                    break;
            }
            // The conversion runs once per column, after its last row has been accumulated.
            if (r + 1 != rows) continue;
            // The last row's type decides what the column becomes.
            switch (type) {
                case NERIX_VALUE_TEXT:
                case NERIX_VALUE_PATH: {
                    py::list l;
                    for (const auto& t : *texts) l.append(py::str(t));
                    result[key] = l;
                    break;
                }
                case NERIX_VALUE_BOOL:
                    result[key] = Nerix::boolVectorToNumpy(*bools);
                    break;
                case NERIX_VALUE_INT32:
                    // The accumulator is not needed again, so its vector is moved into the array.
                    result[key] = Nerix::vectorToNumpy(std::move(*ints));
                    break;
                case NERIX_VALUE_UINT64:
                    result[key] = Nerix::vectorToNumpy(std::move(*uints));
                    break;
                case NERIX_VALUE_FLOAT:
                    result[key] = Nerix::vectorToNumpy(std::move(*floats));
                    break;
                case NERIX_VALUE_DOUBLE:
                    result[key] = Nerix::vectorToNumpy(std::move(*doubles));
                    break;
                case NERIX_VALUE_BINARY: {
                    py::list l;
                    for (const auto& b : *blobs) l.append(py::bytes(b));
                    result[key] = l;
                    break;
                }
                default:
                    break;
            }
        }
    }
    return std::move(result);
}

// Returns {"space": name, "coord": [x, y, z]}, the same shape parameterTriColorSetter accepts.
// Null coordinates read as zeros.
py::object triColorGet(nerix_parameter_t* parameter) {
    Value value(nerixParameter_value(parameter), false);
    nerix_tricolor_t* color = nerixValue_get_color(value.handle);
    py::dict result;
    result["space"] = py::str(Nerix::keptString(nerixTriColor_spaceToString(nerixTriColor_space(color))));
    const float* coords = nerixTriColor_coords(color);
    py::list coord;
    for (int i = 0; i < 3; ++i) coord.append(py::float_(coords ? static_cast<double>(coords[i]) : 0.0));
    result["coord"] = coord;
    return std::move(result);
}

// Reads a parameter by its own type code.
py::object readParameterValue(nerix_parameter_t* parameter, int type, int bindCode) {
    // Tables and tri-colours are read through their own structures before a plain Value is made.
    if (type == NERIX_PARAM_TABLE) return tableGet(parameter);
    if (type == NERIX_PARAM_TRICOLOR) return triColorGet(parameter);
    Value value(nerixParameter_value(parameter), false);
    switch (type) {
        case NERIX_PARAM_READONLY_TEXT:
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_FILE:
        case NERIX_PARAM_REFERENCE:
        case NERIX_PARAM_CHOICE:
            return py::str(Nerix::adoptLibraryString(nerixValue_toString(value.handle)));
        case NERIX_PARAM_FLOAT: {
            // Starts at the same -1.0 that missingDefault gives a float.
            double d = -1.0;
            value.first(d);
            return py::float_(d);
        }
        case NERIX_PARAM_INT: {
            int32_t i = 0;
            value.first(i);
            return py::int_(i);
        }
        case NERIX_PARAM_BOOL:
            return py::bool_(nerixValue_get_bool(value.handle));
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
            return Nerix::vectorToNumpy(value.getFloat());
        case NERIX_PARAM_MATRIX2:
        case NERIX_PARAM_MATRIX3: {
            const int n = type == NERIX_PARAM_MATRIX2 ? 2 : 3;
            auto f = value.getFloat();
            // Fewer than n*n floats, for example three for a 2x2 matrix, give an empty array
            // rather than a partial matrix.
            if (f.size() < static_cast<size_t>(n * n)) return Nerix::vectorToNumpy(std::vector<float>());
            // The flat floats are shaped into an n by n array, for example 9 floats into 3x3.
            return Nerix::vectorToNumpy2D(std::move(f), n);
        }
        default:
            // An unhandled parameter type falls back by the accessor's bind code, not by the
            // parameter's own type.
            return missingDefault(bindCode);
    }
}

bool setValue(Node& self, const std::string& name, nerix_value_t* value) {
    return nerixNode_setParameter(self.handle, name.c_str(), value, 0);
}

}  // namespace

// Looks the parameter up by name under prefix. fastCall's getter path uses this same body.
py::object parameterGet(const Node& self, const std::string& name, const std::string& prefix, int code) {
    nerix_parameter_t* parameter = self.findParameter(name, prefix);
    const int type = nerixParameter_type(parameter);
    if (type == NERIX_PARAM_MISSING) {
        printMissingParameter(name, prefix);
        return missingDefault(code);
    }
    return readParameterValue(parameter, type, code);
}

// A missing parameter prints its message and yields an empty list.
py::list parameterChoicesGetter(const Node& self, const std::string& name, const std::string& prefix) {
    nerix_parameter_t* parameter = self.findParameter(name, prefix);
    py::list result;
    if (nerixParameter_type(parameter) == NERIX_PARAM_MISSING) {
        printMissingParameter(name, prefix);
        return result;
    }
    for (const std::string& choice : Parameter(parameter).getChoiceNames()) result.append(py::str(choice));
    return result;
}

// Each scalar setter returns false for a node without a handle. Short-circuiting means no library
// value is created in that case.
bool parameterFloatSetter(Node& self, const std::string& name, double value) {
    return self.handle && setValue(self, name, nerixValue_create_double(value));
}

bool parameterIntSetter(Node& self, const std::string& name, int32_t value) {
    return self.handle && setValue(self, name, nerixValue_create_int32(value));
}

bool parameterStringSetter(Node& self, const std::string& name, const std::string& value) {
    return self.handle && setValue(self, name, nerixValue_create_c_str(value.c_str()));
}

bool parameterBoolSetter(Node& self, const std::string& name, bool value) {
    return self.handle && setValue(self, name, nerixValue_create_bool(value));
}

// Validates the shape before anything else: a point or direction is 1-D with 3 elements, a matrix
// is n by n. count becomes 3 or n*n, for example 9 for a 3x3. Shape errors raise even when the
// node has no handle.
bool parameterArraySetter(Node& self, const std::string& name, const Nerix::CArray<float>& value, int code) {
    size_t count = 3;
    if (code == NERIX_PARAM_POINT || code == NERIX_PARAM_DIRECTION) {
        if (value.ndim() != 1) throw std::runtime_error("Number of dimensions must be 1");
        if (value.size() != 3) throw std::runtime_error("Number of element must be 3");
    } else {
        const py::ssize_t n = code == NERIX_PARAM_MATRIX2 ? 2 : 3;
        if (value.ndim() != 2) throw std::runtime_error("Number of dimensions must be 2");
        if (value.shape(0) != n || value.shape(1) != n)
            throw std::runtime_error(code == NERIX_PARAM_MATRIX2 ? "Expecting a 2x2 mat" : "Expecting a 3x3 mat");
        count = static_cast<size_t>(n * n);
    }
    if (!self.handle) return false;
    // The array is C-ordered here, so memory order is the order the user sees.
    return setValue(self, name, nerixValue_create_vec_float(value.data(), static_cast<int>(count)));
}

// ---- tables ----

namespace {

// The table the setter builds: released when the setter gives up, by a refusal or by an
// exception part-way (a text that cannot be encoded, an interrupted conversion); handed over
// only to the value that is set.
class BuiltTable {
public:
    BuiltTable() : table_(nerixTableValue_create()) {}
    BuiltTable(const BuiltTable&) = delete;
    BuiltTable& operator=(const BuiltTable&) = delete;
    // The table is released only while still owned, so after handOver the destructor does nothing.
    ~BuiltTable() {
        if (table_) nerixTableValue_release(&table_);
    }
    nerix_tablevalue_t* get() const { return table_; }
    // Transfers ownership to the caller, which must pass the table to the value that is set.
    nerix_tablevalue_t* handOver() {
        nerix_tablevalue_t* t = table_;
        table_ = nullptr;
        return t;
    }

private:
    nerix_tablevalue_t* table_;
};

// A row count for the table: more rows than a 32-bit count holds raise OverflowError.
uint32_t rowCount(size_t n) {
    // For example, 2**32 rows raises here, while 2**32 - 1 rows pass.
    if (n > std::numeric_limits<uint32_t>::max())
        throw std::overflow_error(std::to_string(n) + " rows do not fit a 32-bit count");
    return static_cast<uint32_t>(n);
}

bool setCell(nerix_tablevalue_t* table, uint32_t column, uint32_t row, nerix_value_t* value) {
    return nerixTableValue_set(table, column, row, value);
}

// Fills column cells from a list whose items must all be of type PyT, writing row j from item j.
// Bytes keep their exact length, and an empty bytes item passes a null pointer with a zero count.
template <class PyT>
bool setListCells(const py::list& items, uint32_t column, nerix_tablevalue_t* table) {
    for (size_t j = 0; j < py::len(items); ++j) {
        py::handle item = items[j];
        // A mismatched item stops the fill; the cells already set stay in the table until its
        // owner releases it.
        if (!py::isinstance<PyT>(item)) {
            py::print("A given list mixes types, which is not allowed");
            return false;
        }
        nerix_value_t* value;
        if constexpr (std::is_same_v<PyT, py::bytes>) {
            char* data = nullptr;
            py::ssize_t length = 0;
            if (PyBytes_AsStringAndSize(item.ptr(), &data, &length) != 0) throw py::error_already_set();
            value = nerixValue_create_vec_char(length ? data : nullptr, Nerix::count32(static_cast<size_t>(length)));
        } else {
            const std::string text = item.cast<std::string>();  // every byte, NULs included
            value = nerixValue_create_text(text.data(), Nerix::count32(text.size()));
        }
        if (!setCell(table, column, static_cast<uint32_t>(j), value)) {
            py::print("Can't set a value in the table");
            return false;
        }
    }
    return true;
}

// Writes at most count cells. make returns null to refuse a value, which stops the fill with
// false.
template <class T, class Make>
bool setArrayCells(const py::array& array, uint32_t column, nerix_tablevalue_t* table, uint32_t count, Make make) {
    auto values = Nerix::CArray<T>::ensure(array);
    // ensure leaves the Python error set when it fails, and error_already_set carries that error
    // out.
    if (!values) throw py::error_already_set();
    // The limit is the smaller of the row count and the total element count. A (3, 2) array with
    // count 3 therefore supplies its first three flat elements.
    const size_t n = std::min<size_t>(count, static_cast<size_t>(values.size()));
    const T* data = values.data();
    for (size_t j = 0; j < n; ++j) {
        nerix_value_t* cell = make(data[j]);
        if (!cell) return false;
        if (!setCell(table, column, static_cast<uint32_t>(j), cell)) {
            py::print("Error when setting column values");
            return false;
        }
    }
    return true;
}

// The first column given to an empty table sets its row count, and every later column must match
// it. For example, a list of 4 resizes the table to 4, and a following array of 5 prints a message
// and returns false.
bool setTableColumn(const py::object& value, uint32_t column, nerix_tablevalue_t* table) {
    const uint32_t rows = nerixTableValue_numRows(table);
    if (py::isinstance<py::list>(value)) {
        py::list items = value.cast<py::list>();
        const uint32_t n = rowCount(py::len(items));
        if (rows == 0) {
            nerixTableValue_resizeRows(table, n);
        } else if (rows != n) {
            py::print("[list] Numbers of rows in columns differs", rows, n);
            return false;
        }
        // An empty list on an empty table writes nothing and succeeds.
        if (n == 0) return true;  // an empty column of an empty table
        py::handle first = items[0];
        // The first item decides between bytes and str cells; setListCells then requires every
        // item to match.
        if (py::isinstance<py::bytes>(first)) return setListCells<py::bytes>(items, column, table);
        if (py::isinstance<py::str>(first)) return setListCells<py::str>(items, column, table);
        py::print("In column", column,
                  ".If you want to pass an array of bool or numbers (float,double, int, ...), please use a numpy "
                  "array instead");
        return false;
    }
    if (py::isinstance<py::array>(value)) {
        py::array array = value.cast<py::array>();
        const uint32_t count = rowCount(static_cast<size_t>(array.shape(0)));  // raises for a 0-d array
        if (rows == 0) {
            nerixTableValue_resizeRows(table, count);
        } else if (rows != count) {
            py::print("Numbers of rows in columns differs", rows, "!=", count);
            return false;
        }
        // The dtype is dispatched by its name string.
        const std::string dtype = py::str(array.dtype().attr("name"));
        // Prints the out-of-range value and returns null, which makes setArrayCells stop with
        // false.
        auto outOfRange = [column](auto v) -> nerix_value_t* {
            py::print("In column", column, ": the value", v, "does not fit a 32-bit signed integer");
            return nullptr;
        };
        // int64 values are narrowed to int32 cells after a range check; 3000000000, for example,
        // is refused.
        if (dtype == "int64")
            return setArrayCells<int64_t>(array, column, table, count, [&](int64_t v) {
                if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
                    return outOfRange(v);
                return nerixValue_create_int32(static_cast<int32_t>(v));
            });
        if (dtype == "int32")
            return setArrayCells<int32_t>(array, column, table, count,
                                          [](int32_t v) { return nerixValue_create_int32(v); });
        // uint64 keeps its own cell kind, while uint32 is narrowed to int32 and refused above
        // 2147483647.
        if (dtype == "uint64")
            return setArrayCells<uint64_t>(array, column, table, count,
                                           [](uint64_t v) { return nerixValue_create_uint64(v); });
        if (dtype == "uint32")
            return setArrayCells<uint32_t>(array, column, table, count, [&](uint32_t v) {
                if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return outOfRange(v);
                return nerixValue_create_int32(static_cast<int32_t>(v));
            });
        if (dtype == "float32")
            return setArrayCells<float>(array, column, table, count,
                                        [](float v) { return nerixValue_create_float(v); });
        if (dtype == "float64")
            return setArrayCells<double>(array, column, table, count,
                                         [](double v) { return nerixValue_create_double(v); });
        if (dtype == "bool")
            return setArrayCells<bool>(array, column, table, count,
                                       [](bool v) { return nerixValue_create_bool(v); });
        py::print("This numpy type", dtype, "is not handle");
        py::print("In column", column,
                  ".If you want to pass an array of string or bytes, please use a list instead of a numpy array");
        return false;
    }
    py::print("In column", column, ": a column is given as a list or a numpy array, not as", py::repr(value));
    return false;
}

}  // namespace

// For columns "a" and "b" the docstring ends with table = {"a": np.array(...), "b":
// np.array(...)}.
std::string tableSetterDoc(const std::string& name, const Parameter& parameter) {
    std::string doc = "Set the " + name + " parameter" +
                      "\n        Table is passed as a dict with this format:\n\n        .. code-block:: python\n\n"
                      "            table = {";
    const auto columns = parameter.getTableColumnParameters();
    for (const Parameter& column : columns)
        doc += "\"" + Nerix::keptString(nerixParameter_name(column.parameter)) + "\": np.array(...), ";
    // Removes the trailing ", " left after the last column.
    if (!columns.empty()) doc.resize(doc.size() - 2);
    return doc + "}\n";
}

// Builds a new table with all of the parameter's columns and fills it from the dict. Non-str keys
// are skipped, an unknown key aborts, and columns absent from the dict are left unfilled.
bool parameterTableSetter(Node& self, const std::string& name, const std::string& prefix, const py::dict& value) {
    // Tables below a choice are found through their choice, like the getter finds them.
    if (!self.handle) return false;
    nerix_parameter_t* parameter = self.findParameter(name, prefix);
    // A parameter that is not found returns false before any table is built.
    if (!parameter) return false;
    const std::vector<Parameter> columns = Parameter(parameter).getTableColumnParameters();
    BuiltTable table;
    for (const Parameter& column : columns)
        nerixTableValue_addColumn(table.get(), Nerix::keptString(nerixParameter_name(column.parameter)).c_str());
    for (auto item : value) {
        if (!py::isinstance<py::str>(item.first)) continue;
        const std::string key = item.first.cast<std::string>();
        if (!nerixTableValue_hasColumn(table.get(), key.c_str())) {
            py::print(key, "is not a valid column name for this parameter");
            return false;
        }
        if (!setTableColumn(py::reinterpret_borrow<py::object>(item.second),
                            nerixTableValue_columnIndex(table.get(), key.c_str()), table.get()))
            return false;
    }
    // The table is handed over only here, after every column succeeded; on every earlier return,
    // BuiltTable releases it.
    return setValue(self, name, nerixValue_create_table(table.handOver()));
}

// ---- tri-colours ----

bool parameterTriColorSetter(Node& self, const std::string& name, const py::dict& value) {
    // Needs a str "space" and a "coord" list of exactly three items; other keys, and a coord given
    // as a tuple, are ignored.
    bool hasSpace = false, hasCoord = false;
    std::string space;
    float coord[3] = {0, 0, 0};
    for (auto item : value) {
        if (!py::isinstance<py::str>(item.first)) continue;
        const std::string key = item.first.cast<std::string>();
        if (key == "space" && py::isinstance<py::str>(item.second)) {
            space = item.second.cast<std::string>();
            hasSpace = true;
        } else if (key == "coord" && py::isinstance<py::list>(item.second) && py::len(item.second) == 3) {
            py::list l = py::reinterpret_borrow<py::list>(item.second);
            // cast<float> raises pybind11's cast_error for an item that is not a number.
            for (int i = 0; i < 3; ++i) coord[i] = l[i].cast<float>();
            hasCoord = true;
        }
    }
    if (!hasSpace || !hasCoord) {
        py::print("A tri-colour is given as {\"space\": name, \"coord\": [x, y, z]}");
        return false;
    }
    // The dict format is checked before the handle, so a malformed dict prints its message even
    // for a node without a handle.
    if (!self.handle) return false;
    nerix_tricolor_t* color = nerixTriColor_create_name(space.c_str(), coord[0], coord[1], coord[2]);
    return setValue(self, name, nerixValue_create_tricolor(color));
}

}  // namespace NerixNode
