// Parameters of nodes: their current values, the type rules of nerixNode_setParameter and the
// look-ups by name, with the C functions over them.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace nerix::node {

// Allocated once and never destroyed, so a Parameter destroyed during static teardown still finds
// the registry to remove itself from.
Registry<Parameter>& parameterRegistry() {
    static auto* r = new Registry<Parameter>;
    return *r;
}

namespace {

// The parameter type code of a table column parameter, from its cells' value type.
int columnParameterType(int valueType) {
    // Integer cells of either width make an integer parameter, and float and double cells make a
    // float one; text and every other value type fall to a string parameter.
    switch (valueType) {
        case NERIX_VALUE_BOOL: return NERIX_PARAM_BOOL;
        case NERIX_VALUE_INT32:
        case NERIX_VALUE_UINT64: return NERIX_PARAM_INT;
        case NERIX_VALUE_FLOAT:
        case NERIX_VALUE_DOUBLE: return NERIX_PARAM_FLOAT;
        case NERIX_VALUE_PATH: return NERIX_PARAM_FILE;
        default: return NERIX_PARAM_STRING;
    }
}

// One numeric element of a value as a double; false when the value is not a single number.
bool singleNumber(const Value& v, double& out) {
    // A value of zero or several elements is refused before its type is looked at, so a
    // three-element int32 value is not a number here; bool, text and path values reach the default
    // case.
    if (v.elements.size() != 1) return false;
    switch (v.type) {
        case NERIX_VALUE_INT32: out = v.elements.at<int32_t>(0); return true;
        // A uint64 above 2^53 is rounded to the nearest double here.
        case NERIX_VALUE_UINT64: out = static_cast<double>(v.elements.at<uint64_t>(0)); return true;
        case NERIX_VALUE_FLOAT: out = v.elements.at<float>(0); return true;
        case NERIX_VALUE_DOUBLE: out = v.elements.at<double>(0); return true;
        default: return false;
    }
}

// Replaces the contents of `out` with one float per element of `e`: the resize sets the length and
// the loop overwrites every slot, so nothing from before survives.
template <class T>
void appendAsFloats(const Elements& e, std::vector<float>& out) {
    out.resize(e.size());
    for (size_t i = 0; i < e.size(); ++i) out[i] = static_cast<float>(e.at<T>(i));
}

// Only float, double and int32 values give a vector. uint64, bool and text values return false and
// leave `out` untouched, which sends assignParameter to its shared type refusal.
bool floatVector(const Value& v, std::vector<float>& out) {
    switch (v.type) {
        case NERIX_VALUE_FLOAT: appendAsFloats<float>(v.elements, out); return true;
        case NERIX_VALUE_DOUBLE: appendAsFloats<double>(v.elements, out); return true;
        case NERIX_VALUE_INT32: appendAsFloats<int32_t>(v.elements, out); return true;
        default: return false;
    }
}

bool isText(const Value& v) { return isTextType(v.type); }

// Builds the type part of a refusal message: the type name, followed for numeric and other
// multi-element types by " of 3 elements" or " of 1 element". Text, path, none and bool values get
// the type name alone.
std::string describe(const Value& v) {
    std::string s = valueTypeName(v.type);
    if (v.type != NERIX_VALUE_TEXT && v.type != NERIX_VALUE_PATH && v.type != NERIX_VALUE_NONE && v.type != NERIX_VALUE_BOOL)
        s += " of " + std::to_string(v.count()) + " element" + (v.count() == 1 ? "" : "s");
    return s;
}

// The cells of `src` as a column of value type `to` (rows cells): the same type is taken as it
// is (moved out of `movable` when given: it is `src`), numbers convert when the number fits, a
// column without type gives zero cells. False with `why` naming the first cell that does not fit.
bool convertColumn(const Column& src, Column* movable, int to, uint32_t rows, Column& out, std::string& why) {
    // The same-type branch overwrites all of `out` with the source column, name included, and that
    // column carries the same name.
    out.name = src.name;
    const int from = src.type;
    // Two text types, as isTextType decides, count as the same type. The cells are reused and only
    // the type tag changes, with no per-cell check.
    if (from == to || (isTextType(from) && isTextType(to))) {
        if (movable)
            out = std::move(*movable);
        else
            out = src;
        out.type = to;
        // Brings the reused cells to the table's row count, which the caller fixes for every
        // column.
        out.resizeRows(rows);
        return true;
    }
    // From here the output has cells of type `to` made by setType. A source without a type returns
    // now with those cells as setType left them.
    out.setType(to, rows);
    if (from == NERIX_VALUE_NONE) return true;
    // Rows are counted from zero in the message. The first failing row ends the conversion and
    // leaves `out` partly filled; storeTable then drops it with the unfinished table.
    auto fail = [&](uint32_t r) {
        why = "row " + std::to_string(r) + ": a " + std::string(valueTypeName(from)) + " cell does not fit a " + valueTypeName(to) +
              " column";
        return false;
    };
    // Every source cell as a double, when the column holds numbers or booleans.
    auto number = [&](uint32_t r, double& x) {
        switch (from) {
            case NERIX_VALUE_BOOL: x = src.b[r]; return true;
            case NERIX_VALUE_INT32: x = src.i32[r]; return true;
            case NERIX_VALUE_UINT64: x = static_cast<double>(src.u64[r]); return true;
            case NERIX_VALUE_FLOAT: x = src.f32[r]; return true;
            case NERIX_VALUE_DOUBLE: x = src.f64[r]; return true;
            default: return false;
        }
    };
    for (uint32_t r = 0; r < rows; ++r) {
        double x = 0;
        const bool numeric = number(r, x);
        // Example for an int32 target: a double cell 3.0 passes and stores 3, 3.5 fails the floor
        // test, 3e9 fails the range test, and a text cell fails because `numeric` is false.
        switch (to) {
            case NERIX_VALUE_BOOL:
                if (!numeric) return fail(r);
                // Any nonzero number gives true, so a double 0.5 becomes true.
                out.b[r] = x != 0;
                break;
            case NERIX_VALUE_INT32:
                if (!numeric || std::floor(x) != x || x < INT32_MIN || x > INT32_MAX) return fail(r);
                out.i32[r] = static_cast<int32_t>(x);
                break;
            case NERIX_VALUE_UINT64:
                // Only non-negative int32 cells reach a uint64 column, because uint64 to uint64
                // was handled above. A bool, float or double source fails at its first row
                // whatever its value.
                if (from != NERIX_VALUE_INT32 || src.i32[r] < 0) return fail(r);
                out.u64[r] = static_cast<uint64_t>(src.i32[r]);
                break;
            case NERIX_VALUE_FLOAT:
                if (!numeric) return fail(r);
                out.f32[r] = static_cast<float>(x);
                break;
            case NERIX_VALUE_DOUBLE:
                if (!numeric) return fail(r);
                out.f64[r] = x;
                break;
            // Text, path and other non-numeric targets fail on row 0 when the types differ. With
            // zero rows the loop never runs and the conversion still succeeds.
            default: return fail(r);
        }
    }
    return true;
}

// `movable` is `t` when its columns may be moved out.
bool storeTable(Parameter& p, const Table& t, Table* movable, std::string& why) {
    // A parameter without a descriptor is refused. The descriptor's column list is the schema for
    // everything below.
    if (!p.desc) return why = "not a table parameter", false;
    const auto& cols = p.desc->columns;
    // Every column of the incoming table must be named in the descriptor. The first unknown one is
    // refused with the allowed names, e.g. "x" is not a column of this table (columns: "a", "b").
    for (const auto& col : t.columns) {
        bool known = false;
        for (const auto& c : cols) known = known || c.name == col.name;
        if (!known) {
            std::string list;
            for (const auto& c : cols) list += (list.empty() ? "" : ", ") + ("\"" + c.name + "\"");
            why = "\"" + col.name + "\" is not a column of this table (columns: " + list + ")";
            return false;
        }
    }
    // The row limit is checked only after every column name has passed.
    if (t.rows > Table::maxRows) return why = "too many rows", false;
    // The new table is built apart and replaces p.table only once every column has converted, so a
    // refusal leaves the parameter's previous table in place.
    auto fresh = std::make_unique<Table>();
    fresh->standalone = false;
    fresh->rows = t.rows;
    // Output columns follow the descriptor's order, not the input's. A descriptor column the input
    // lacks is converted from an empty untyped column and gets `rows` cells of its type.
    fresh->columns.resize(cols.size());
    for (size_t c = 0; c < cols.size(); ++c) {
        const int src = t.columnIndex(cols[c].name);
        Column none;
        none.name = cols[c].name;
        std::string cellWhy;
        const Column& from = src >= 0 ? t.columns[src] : none;
        // A column is moved only when it exists in the input and the caller gave the whole table
        // away.
        Column* steal = src >= 0 && movable ? &movable->columns[src] : nullptr;
        if (!convertColumn(from, steal, cols[c].valueType, t.rows, fresh->columns[c], cellWhy)) {
            why = "column \"" + cols[c].name + "\", " + cellWhy;
            return false;
        }
    }
    // The previous table is destroyed here, along with any pointer taken to it through
    // nerixParameter_tableValues.
    p.table = std::move(fresh);
    return true;
}

}  // namespace

// ---- Parameter -----------------------------------------------------------------------------

Parameter::Parameter(const ParamDesc* d) : desc(d) { parameterRegistry().add(this); }

// Builds a table column parameter: it has no descriptor, only a column name and value type, and it
// is registered like any other parameter.
Parameter::Parameter(const std::string& name, int valueType) : columnName(name), columnValueType(valueType) {
    parameterRegistry().add(this);
}

// Sub-parameters and column parameters are owned by their parent, so each removes itself from the
// registry when the parent goes.
Parameter::~Parameter() { parameterRegistry().remove(this); }

// Column parameters derive their type from the column's value type through columnParameterType.
int Parameter::type() const { return desc ? desc->type : columnParameterType(columnValueType); }

// Builds sub-parameters for every choice, not only the default one, each through this same
// function, so any choice later selected by assignParameter already has its parameters. Defaults
// are applied last, after the children exist.
std::unique_ptr<Parameter> makeParameter(const ParamDesc& d) {
    auto p = std::make_unique<Parameter>(&d);
    if (d.type == NERIX_PARAM_CHOICE) {
        p->choiceParams.resize(d.choices.size());
        for (size_t c = 0; c < d.choices.size(); ++c)
            for (const auto& sub : d.choices[c].params) p->choiceParams[c].push_back(makeParameter(*sub));
    }
    // Table parameters get one column parameter per descriptor column, in the descriptor's order.
    if (d.type == NERIX_PARAM_TABLE)
        for (const auto& col : d.columns) p->columnParams.push_back(std::make_unique<Parameter>(col.name, col.valueType));
    p->resetToDefault();
    return p;
}

// Builds a table with the descriptor's columns from name/cells pairs, or returns null with `why`
// set. The first pair fixes the row count: if it has 3 cells, every other given column must have 3
// too. Omitted columns keep the cells setType made, and each cell's conversion and refusal is left
// to Table::setCell.
std::shared_ptr<const Table> defaultTable(const ParamDesc& d, const ColumnCells& given, std::string& why) {
    auto t = std::make_shared<Table>();
    t->standalone = false;
    // An empty `given` yields a table of zero rows with every descriptor column typed.
    uint32_t rows = given.empty() ? 0 : static_cast<uint32_t>(given.front().second.size());
    for (const auto& col : d.columns) {
        t->addColumn(col.name);
        t->columns.back().setType(col.valueType, rows);
    }
    t->rows = rows;
    for (const auto& [name, cells] : given) {
        const int c = t->columnIndex(name);
        // A name not in the descriptor ends the build, and cells already set are dropped with the
        // table.
        if (c < 0) return why = "no column \"" + name + "\"", nullptr;
        if (cells.size() != rows) return why = "columns of a table must have the same number of rows", nullptr;
        for (uint32_t r = 0; r < rows; ++r)
            if (!t->setCell(static_cast<uint32_t>(c), r, *cells[r], why)) return nullptr;
    }
    return t;
}

// Column parameters keep their state unchanged. Every default field is copied whatever the
// parameter's type, so a float parameter also gets the descriptor's default text, vector and
// choice.
void Parameter::resetToDefault() {
    if (!desc) return;
    const ParamDesc& d = *desc;
    text = d.defText;
    f = d.defFloat;
    i = d.defInt;
    b = d.defBool;
    vec = d.defVector;
    selected = d.defChoice;
    space = d.defSpace;
    std::copy(d.defCoords, d.defCoords + 3, coords);
    if (d.type == NERIX_PARAM_TABLE) {
        // The descriptor's default table is cloned, so later assignments never touch the
        // descriptor's copy. Without one, the table has the descriptor's columns and no rows.
        if (d.defTable) {
            table = d.defTable->clone();
        } else {
            table = std::make_unique<Table>();
            for (const auto& col : d.columns) {
                table->addColumn(col.name);
                table->columns.back().setType(col.valueType, 0);
            }
        }
        // standalone is cleared on each table this file builds for a parameter or a value.
        // assignParameter moves a value's table columns only when that value is standalone.
        table->standalone = false;
    }
}

// Makes a new registered parameter that shares the descriptor pointer. It copies every value field
// and deep-clones the choice sub-parameters, column parameters and table. Unlike makeParameter, it
// does not reset to defaults.
std::unique_ptr<Parameter> Parameter::clone() const {
    auto p = desc ? std::make_unique<Parameter>(desc) : std::make_unique<Parameter>(columnName, columnValueType);
    p->text = text;
    p->f = f;
    p->i = i;
    p->b = b;
    p->vec = vec;
    p->selected = selected;
    p->space = space;
    std::copy(coords, coords + 3, p->coords);
    p->choiceParams.resize(choiceParams.size());
    for (size_t c = 0; c < choiceParams.size(); ++c)
        for (const auto& sub : choiceParams[c]) p->choiceParams[c].push_back(sub->clone());
    for (const auto& col : columnParams) p->columnParams.push_back(col->clone());
    if (table) {
        p->table = table->clone();
        p->table->standalone = false;
    }
    return p;
}

// Returns a new Value the caller owns, built only from the fields that match the parameter's type;
// the other fields are ignored.
std::unique_ptr<Value> Parameter::value() const {
    auto v = std::make_unique<Value>();
    if (!desc) return v;  // table column parameters describe a column; they hold no value
    switch (type()) {
        case NERIX_PARAM_READONLY_TEXT:
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_REFERENCE:
            v->type = NERIX_VALUE_TEXT;
            v->text = text;
            break;
        case NERIX_PARAM_FILE:
            v->type = NERIX_VALUE_PATH;
            v->text = text;
            break;
        case NERIX_PARAM_FLOAT:
            v->type = NERIX_VALUE_DOUBLE;
            // A float parameter is reported as one double element and an int parameter as one
            // int32 element.
            v->elements.assign({f});
            break;
        case NERIX_PARAM_INT:
            v->type = NERIX_VALUE_INT32;
            v->elements.assign({i});
            break;
        case NERIX_PARAM_BOOL:
            v->type = NERIX_VALUE_BOOL;
            v->boolean = b;
            break;
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
        case NERIX_PARAM_MATRIX2:
        case NERIX_PARAM_MATRIX3:
            v->type = NERIX_VALUE_FLOAT;
            // Points, directions and matrices report one float per stored element, in `vec` order,
            // whatever the count.
            v->elements.assign(vec.data(), vec.size());
            break;
        case NERIX_PARAM_CHOICE:
            v->type = NERIX_VALUE_TEXT;
            // A selection outside the choice list leaves the text as the new Value had it instead
            // of failing.
            if (selected >= 0 && selected < static_cast<int>(desc->choices.size())) v->text = desc->choices[selected].name;
            break;
        case NERIX_PARAM_TABLE:
            // Without a table, the value keeps the type a new Value starts with.
            if (table) {
                v->type = NERIX_VALUE_TABLE;
                v->table = table->clone();
                v->table->standalone = false;
            }
            break;
        case NERIX_PARAM_TRICOLOR:
            v->type = NERIX_VALUE_TRICOLOR;
            v->color = std::make_unique<TriColor>();
            v->color->standalone = false;
            v->color->space = space;
            std::copy(coords, coords + 3, v->color->coords);
            break;
        default: break;
    }
    return v;
}

// Copies every column of `t`, leaving the caller's table as it was.
bool assignTable(Parameter& p, const Table& t, std::string& why) { return storeTable(p, t, nullptr, why); }

// Passes the table itself as `movable`, so columns whose types already match are moved out of it.
bool assignTable(Parameter& p, Table&& t, std::string& why) { return storeTable(p, t, &t, why); }

// Each case does one of three things. It stores the value and returns true; or the kind fits but
// the content does not, and it returns false with its own message; or the kind does not fit, and
// it breaks to the shared message at the end. `v` is non-const because a standalone table is moved
// out of it.
bool assignParameter(Parameter& p, Value& v, std::string& why) {
    int type = p.type();
    if (!p.desc) return why = "a table column parameter holds no value of its own", false;
    double x = 0;
    std::vector<float> fv;
    switch (type) {
        case NERIX_PARAM_READONLY_TEXT: why = "the parameter is read-only"; return false;
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_FILE:
        case NERIX_PARAM_REFERENCE:
            if (!isText(v)) break;
            p.text = v.text;
            return true;
        case NERIX_PARAM_FLOAT:
            // Any single number converts: an int32 5 stores 5.0, and a one-element uint64 passes
            // through double.
            if (!singleNumber(v, x)) break;
            p.f = x;
            return true;
        case NERIX_PARAM_INT:
            if (!singleNumber(v, x)) break;
            // Integral doubles are accepted: 7.0 stores 7, while 7.5 and 3e9 are refused with the
            // value as toString spells it.
            if (std::floor(x) != x || x < INT32_MIN || x > INT32_MAX) {
                why = "the integer parameter cannot take " + v.toString();
                return false;
            }
            p.i = static_cast<int32_t>(x);
            return true;
        case NERIX_PARAM_BOOL:
            // Only a bool value or a single int32 is accepted, with nonzero meaning true. A double
            // 1.0 falls to the shared message.
            if (v.type == NERIX_VALUE_BOOL) {
                p.b = v.boolean;
                return true;
            }
            if (v.type == NERIX_VALUE_INT32 && v.elements.size() == 1) {
                p.b = v.elements.at<int32_t>(0) != 0;
                return true;
            }
            break;
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
        case NERIX_PARAM_MATRIX2:
        case NERIX_PARAM_MATRIX3: {
            // A point or direction takes 3 numbers, a 2x2 matrix 4 and a 3x3 matrix 9. Int32,
            // float and double elements all convert, so an int32 value {1, 2, 3} fits a point.
            size_t want = type == NERIX_PARAM_MATRIX2 ? 4 : type == NERIX_PARAM_MATRIX3 ? 9 : 3;
            if (!floatVector(v, fv)) break;
            if (fv.size() != want) {
                why = "expects " + std::to_string(want) + " numbers, not " + std::to_string(fv.size());
                return false;
            }
            p.vec = fv;
            return true;
        }
        case NERIX_PARAM_CHOICE: {
            if (!isText(v)) break;
            // Matching is exact on the choice name, and the first equal name wins. The newly
            // selected choice's sub-parameters keep whatever values they already held.
            for (size_t c = 0; c < p.desc->choices.size(); ++c)
                if (p.desc->choices[c].name == v.text) {
                    p.selected = static_cast<int>(c);
                    return true;
                }
            std::string list;
            for (const auto& c : p.desc->choices) list += (list.empty() ? "" : ", ") + ("\"" + c.name + "\"");
            why = "\"" + v.text + "\" is not one of the choices (" + list + ")";
            return false;
        }
        case NERIX_PARAM_TABLE:
            if (v.type != NERIX_VALUE_TABLE || !v.table) break;
            // The value is the caller's to give away: its columns move when their types fit.
            return v.standalone ? assignTable(p, std::move(*v.table), why) : assignTable(p, *v.table, why);
        case NERIX_PARAM_TRICOLOR:
            // The colour's space and all three coordinates are copied without any check.
            if (v.type != NERIX_VALUE_TRICOLOR || !v.color) break;
            p.space = v.color->space;
            std::copy(v.color->coords, v.color->coords + 3, p.coords);
            return true;
        default: break;
    }
    why = std::string("a ") + parameterTypeName(type) + " parameter does not take a " + describe(v);
    return false;
}

namespace {
// Walks the choice parameters of `params` in list order and looks only under each one's currently
// selected choice. For each, it checks the selected subs' own names first, then recurses into them
// before moving on. Unselected choices are never searched, and past a nesting depth of 256 a
// branch yields null.
Parameter* findInSelected(const std::vector<std::unique_ptr<Parameter>>& params, std::string_view name, int depth) {
    if (depth > 256) return nullptr;
    for (const auto& p : params) {
        if (p->type() != NERIX_PARAM_CHOICE || p->selected < 0 || p->selected >= static_cast<int>(p->choiceParams.size()))
            continue;
        const auto& subs = p->choiceParams[p->selected];
        for (const auto& s : subs)
            if (s->name() == name) return s.get();
        if (Parameter* found = findInSelected(subs, name, depth + 1)) return found;
    }
    return nullptr;
}
}  // namespace

// Top-level names win, so a nested parameter that shares a top-level name is never returned.
Parameter* findParameter(const std::vector<std::unique_ptr<Parameter>>& params, std::string_view name) {
    for (const auto& p : params)
        if (p->name() == name) return p.get();
    return findInSelected(params, name, 0);
}

// Binary-searches the descriptor's name index only when the node has exactly as many parameters as
// its descriptor; otherwise it scans the node's list. The index must be sorted by name, with
// positions into n.params as second members, for lower_bound and the indexing to hold.
Parameter* findTopParameter(const Node& n, std::string_view name) {
    if (!n.desc || n.desc->params.size() != n.params.size()) {
        for (const auto& p : n.params)
            if (p->name() == name) return p.get();
        return nullptr;
    }
    const auto& index = n.desc->paramIndex;
    // With an index of ("a", 2) and ("b", 0), looking up "b" lands on the second entry and returns
    // n.params[0]; looking up "c" reaches the end and gives null.
    auto it = std::lower_bound(index.begin(), index.end(), name, [](const auto& e, std::string_view k) { return e.first < k; });
    return it != index.end() && it->first == name ? n.params[it->second].get() : nullptr;
}

// Tries the top-level parameters first, then those under currently selected choices.
Parameter* findNodeParameter(const Node& n, std::string_view name) {
    if (Parameter* p = findTopParameter(n, name)) return p;
    return findInSelected(n.params, name, 0);
}

// Looks only below the selected choice of `p`, never at `p`'s own name. A non-choice parameter or
// an out-of-range selection gives null.
Parameter* findBelowSelected(const Parameter& p, std::string_view name) {
    if (p.type() != NERIX_PARAM_CHOICE || p.selected < 0 || p.selected >= static_cast<int>(p.choiceParams.size())) return nullptr;
    const auto& subs = p.choiceParams[p.selected];
    for (const auto& s : subs)
        if (s->name() == name) return s.get();
    // Depth first below each sub-parameter, in order.
    for (const auto& s : subs)
        if (Parameter* found = findBelowSelected(*s, name)) return found;
    return nullptr;
}

}  // namespace nerix::node

// ---- C functions ---------------------------------------------------------------------------

using namespace nerix::node;

namespace {
// A null parameter maps to a null handle, so lookups that find nothing return null to the caller.
nerix_parameter_t* handleOf(Parameter* p) { return reinterpret_cast<nerix_parameter_t*>(p); }
}  // namespace

extern "C" {

NERIX_API bool nerixNode_setParameter(nerix_onode_t* node, const char* name, nerix_value_t* value, int /*flags*/) {
    // The value is taken over whatever the outcome (a value the library owns is left alone).
    Value* v = liveValue(value);
    // Declared before the guarded call, so its destructor consumes the value after every return,
    // including the early refusals.
    struct Consume {
        Value* v;
        ~Consume() { consumeValue(v); }
    } consume{v};
    return guarded("nerixNode_setParameter", false, [&] {
        Node* n = liveNode(node);
        if (!n) return refuse("nerixNode_setParameter", "no node"), false;
        // A node marked as being written is refused before the name or value is examined.
        if (beingWritten(n, "nerixNode_setParameter", "the node")) return false;
        if (!name) return refuse("nerixNode_setParameter", "no parameter name"), false;
        // Messages are built only when something is refused: a set that succeeds formats nothing.
        auto where = [&] { return n->category + "/" + n->type + " \"" + n->name + "\""; };
        if (!v) return refuse("nerixNode_setParameter", "no value for parameter \"" + std::string(name) + "\" of " + where()), false;
        // Found through findNodeParameter, so only top-level parameters and those under currently
        // selected choices can be set.
        Parameter* p = findNodeParameter(*n, name);
        if (!p) {
            refuse("nerixNode_setParameter", where() + " has no parameter \"" + name + "\" in its current mode");
            return false;
        }
        std::string why;
        if (!assignParameter(*p, *v, why)) {
            refuse("nerixNode_setParameter", "parameter \"" + std::string(name) + "\" of " + where() + ": " + why);
            return false;
        }
        return true;
    });
}

// The string belongs to the parameter and lives as long as it does. A handle that is not live
// gives null.
NERIX_API const char* nerixParameter_name(nerix_parameter_t* parameter) {
    Parameter* p = liveParameter(parameter);
    return p ? p->name().c_str() : nullptr;
}

NERIX_API int32_t nerixParameter_type(nerix_parameter_t* parameter) {
    Parameter* p = liveParameter(parameter);
    return p ? p->type() : NERIX_PARAM_MISSING;
}

// The new Value is released to the caller, who owns it from here on.
NERIX_API nerix_value_t* nerixParameter_value(nerix_parameter_t* parameter) {
    return guarded("nerixParameter_value", static_cast<nerix_value_t*>(nullptr), [&]() -> nerix_value_t* {
        Parameter* p = liveParameter(parameter);
        if (!p) return nullptr;
        return reinterpret_cast<nerix_value_t*>(p->value().release());
    });
}

// Zero for column parameters and for parameters that are not choices.
NERIX_API int32_t nerixParameter_choicesSize(nerix_parameter_t* parameter) {
    Parameter* p = liveParameter(parameter);
    return p && p->desc && p->type() == NERIX_PARAM_CHOICE ? static_cast<int32_t>(p->desc->choices.size()) : 0;
}

NERIX_API const char* nerixParameter_choiceName(nerix_parameter_t* parameter, int choice) {
    Parameter* p = liveParameter(parameter);
    if (!p || !p->desc || choice < 0 || choice >= static_cast<int>(p->desc->choices.size())) return nullptr;
    return p->desc->choices[choice].name.c_str();
}

// Counts come from the parameter's own sub-parameter lists, which makeParameter sized to the
// descriptor's choices. Any choice index is accepted, not only the selected one.
NERIX_API int32_t nerixParameter_choiceParametersSize(nerix_parameter_t* parameter, int choice) {
    Parameter* p = liveParameter(parameter);
    if (!p || choice < 0 || choice >= static_cast<int>(p->choiceParams.size())) return 0;
    return static_cast<int32_t>(p->choiceParams[choice].size());
}

NERIX_API nerix_parameter_t* nerixParameter_choiceParameter(nerix_parameter_t* parameter, int choice, int index) {
    Parameter* p = liveParameter(parameter);
    if (!p || choice < 0 || choice >= static_cast<int>(p->choiceParams.size())) return nullptr;
    const auto& subs = p->choiceParams[choice];
    if (index < 0 || index >= static_cast<int>(subs.size())) return nullptr;
    return handleOf(subs[index].get());
}

NERIX_API int32_t nerixParameter_tableColumnParamsSize(nerix_parameter_t* parameter) {
    Parameter* p = liveParameter(parameter);
    return p ? static_cast<int32_t>(p->columnParams.size()) : 0;
}

NERIX_API nerix_parameter_t* nerixParameter_tableColumnParam(nerix_parameter_t* parameter, int index) {
    Parameter* p = liveParameter(parameter);
    if (!p || index < 0 || index >= static_cast<int>(p->columnParams.size())) return nullptr;
    return handleOf(p->columnParams[index].get());
}

// Searches only the selected branches below the parameter, depth first.
NERIX_API nerix_parameter_t* nerixParameter_findRecursive(nerix_parameter_t* parameter, const char* name) {
    Parameter* p = liveParameter(parameter);
    if (!p || !name) return nullptr;
    return handleOf(findBelowSelected(*p, name));
}

// Points at the parameter's own table, which stays owned by the parameter. A later table
// assignment replaces it.
NERIX_API nerix_tablevalue_t* nerixParameter_tableValues(nerix_parameter_t* parameter) {
    Parameter* p = liveParameter(parameter);
    return p && p->table ? reinterpret_cast<nerix_tablevalue_t*>(p->table.get()) : nullptr;
}

}  // extern "C"
