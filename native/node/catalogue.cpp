// The node type catalogue: JSON files (one per category) embedded at build time, read once by
// nerixNode_register(). The format is described in catalogue/README.md.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "internal_node.h"
#include "model.h"

namespace nerix::node {

// Returns pairs of a file name and that file's JSON text; loadAllLocked turns each name into a
// source label "catalogue/<name>.json" for log messages.
const std::vector<std::pair<std::string, std::string>>& embeddedCatalogue();  // generated

namespace {

using json = nlohmann::json;

// Each parameter list inside a choice is parsed one level deeper; parseParam refuses anything past
// this level, which bounds the recursion on deeply nested input.
constexpr int maxCatalogueDepth = 100;               // nesting of choices
// Byte limit passed to readRegularFile for the file named by NERIX_CATALOGUE_FILE; 64 << 20 is 64
// MiB.
constexpr size_t maxCatalogueFileSize = 64u << 20;   // NERIX_CATALOGUE_FILE

// Thrown by fail and caught per category in loadLocked, so one bad category is skipped without
// stopping the others.
struct CatalogueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The message starts with the JSON path of the offending value, such as
// "[0].types[2].parameters[1].name: expected a string".
[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw CatalogueError(path + ": " + problem);
}

// Maps each category name to that category's types, keyed by type name. loaded turns true after
// the first full load, and every access goes through mutex.
class Catalogue {
public:
    nerix::Mutex mutex;
    std::map<std::string, std::map<std::string, TypeDescPtr>> categories;
    bool loaded = false;
};

// Allocated on the first call and never deleted, so the catalogue stays reachable during static
// destruction.
Catalogue& catalogue() {
    static auto* c = new Catalogue;
    return *c;
}

// Unknown keys are reported (a misspelt key would otherwise silently give defaults) but loading goes on.
void warnUnknownKeys(const json& j, const std::string& path, std::initializer_list<const char*> known, const std::string& source) {
    // Each key of the object is compared with every name in known; a key matching none is only
    // logged.
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool ok = false;
        for (const char* k : known) ok = ok || it.key() == k;
        if (!ok) nerix::log(Warning, "catalogue " + source + ": " + path + ": unknown key \"" + it.key() + "\" ignored");
    }
}

// A missing key throws through fail; the result refers into j, so it lives only as long as j does.
const json& member(const json& j, const char* key, const std::string& path) {
    auto it = j.find(key);
    if (it == j.end()) fail(path, std::string("missing \"") + key + "\"");
    return *it;
}

std::string stringAt(const json& j, const std::string& path) {
    if (!j.is_string()) fail(path, "expected a string");
    return j.get<std::string>();
}

double numberAt(const json& j, const std::string& path) {
    if (!j.is_number()) fail(path, "expected a number");
    return j.get<double>();
}

// Non-negative JSON integers are held as unsigned by nlohmann::json and take the first branch,
// where only hi is compared; this refuses a value such as 2^63 before the signed cast.
int64_t integerAt(const json& j, const std::string& path, int64_t lo, int64_t hi) {
    if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) fail(path, "integer out of range");
        return static_cast<int64_t>(u);
    }
    // A float such as 1.5 fails here; negative integers go on to the two-sided check.
    if (!j.is_number_integer()) fail(path, "expected an integer");
    int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) fail(path, "integer out of range");
    return v;
}

// Accepts unsigned integers and signed ones that are zero or more: -1 is refused and 5 gives 5.
uint64_t unsignedAt(const json& j, const std::string& path) {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0))
        fail(path, "expected a non-negative integer");
    return j.get<uint64_t>();
}

bool boolAt(const json& j, const std::string& path) {
    if (!j.is_boolean()) fail(path, "expected true or false");
    return j.get<bool>();
}

// Needs exactly n numbers. Each is read as a double and narrowed to float, and errors name the
// element, as in ".default[2]".
std::vector<float> floatsAt(const json& j, const std::string& path, size_t n) {
    if (!j.is_array() || j.size() != n) fail(path, "expected an array of " + std::to_string(n) + " numbers");
    std::vector<float> v;
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<float>(numberAt(j[i], path + "[" + std::to_string(i) + "]")));
    return v;
}

// One table cell or raw datum of a value type, from JSON.
std::shared_ptr<Value> valueAt(const json& j, int type, const std::string& path, bool vector) {
    // The value is marked not standalone and tagged with type. With vector true, a JSON array
    // fills elements one entry at a time; otherwise j is a single datum. For INT32, [1, 2] gives
    // {1, 2} and 7 gives {7}.
    auto v = std::make_shared<Value>();
    v->standalone = false;
    v->type = type;
    auto each = [&](auto&& one) {
        if (vector && j.is_array()) {
            for (size_t i = 0; i < j.size(); ++i) one(j[i], path + "[" + std::to_string(i) + "]");
        } else {
            one(j, path);
        }
    };
    switch (type) {
        case NERIX_VALUE_NONE: break;
        // Text and path values need a single string; an array is refused even when vector is true.
        case NERIX_VALUE_TEXT:
        case NERIX_VALUE_PATH: v->text = stringAt(j, path); break;
        case NERIX_VALUE_BOOL: v->boolean = boolAt(j, path); break;
        case NERIX_VALUE_INT32:
            each([&](const json& e, const std::string& p) {
                v->elements.push_back(static_cast<int32_t>(integerAt(e, p, INT32_MIN, INT32_MAX)));
            });
            break;
        case NERIX_VALUE_UINT64: each([&](const json& e, const std::string& p) { v->elements.push_back(unsignedAt(e, p)); }); break;
        case NERIX_VALUE_FLOAT:
            each([&](const json& e, const std::string& p) { v->elements.push_back(static_cast<float>(numberAt(e, p))); });
            break;
        case NERIX_VALUE_DOUBLE: each([&](const json& e, const std::string& p) { v->elements.push_back(numberAt(e, p)); }); break;
        // A JSON string gives its bytes as they are; otherwise each element must be an integer
        // from 0 to 255, so [0, 255] gives two bytes.
        case NERIX_VALUE_BINARY:
            if (j.is_string()) {
                std::string s = j.get<std::string>();
                v->elements.assign(s.data(), s.size());
            } else {
                each([&](const json& e, const std::string& p) { v->elements.push_back(static_cast<char>(integerAt(e, p, 0, 255))); });
            }
            break;
        // Reached for any type code outside the cases above.
        default: fail(path, "value type code " + std::to_string(type) + " is not 0 to 8");
    }
    return v;
}

ParamDescPtr parseParam(const json& j, const std::string& path, int depth, const std::string& source);

// Each parameter's path gets its index, as in ".parameters[3]", and all of them share the given
// depth.
void parseParamList(const json& j, const std::string& path, int depth, const std::string& source, std::vector<ParamDescPtr>& out) {
    if (!j.is_array()) fail(path, "expected an array of parameters");
    for (size_t i = 0; i < j.size(); ++i) out.push_back(parseParam(j[i], path + "[" + std::to_string(i) + "]", depth, source));
}

ParamDescPtr parseParam(const json& j, const std::string& path, int depth, const std::string& source) {
    // Checked before anything else, so a choice nested too deep fails before its own parameters
    // are read. Top-level parameters are at depth 0, and those inside one choice are at depth 1.
    if (depth > maxCatalogueDepth) fail(path, "choices nested deeper than " + std::to_string(maxCatalogueDepth) + " levels");
    if (!j.is_object()) fail(path, "expected a parameter object");
    warnUnknownKeys(j, path, {"name", "type", "default", "choices", "columns"}, source);
    auto p = std::make_shared<ParamDesc>();
    p->name = stringAt(member(j, "name", path), path + ".name");
    // The type code must lie between NERIX_PARAM_READONLY_TEXT and NERIX_PARAM_MATRIX3; any
    // "default" is then read by that type's own rule.
    p->type = static_cast<int>(integerAt(member(j, "type", path), path + ".type", NERIX_PARAM_READONLY_TEXT, NERIX_PARAM_MATRIX3));
    auto d = j.find("default");
    bool has = d != j.end();
    std::string dp = path + ".default";
    switch (p->type) {
        case NERIX_PARAM_READONLY_TEXT:
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_FILE:
        case NERIX_PARAM_REFERENCE:
            if (has) p->defText = stringAt(*d, dp);
            break;
        case NERIX_PARAM_FLOAT:
            if (has) p->defFloat = numberAt(*d, dp);
            break;
        case NERIX_PARAM_INT:
            if (has) p->defInt = static_cast<int32_t>(integerAt(*d, dp, INT32_MIN, INT32_MAX));
            break;
        case NERIX_PARAM_BOOL:
            if (has) p->defBool = boolAt(*d, dp);
            break;
        case NERIX_PARAM_POINT:
        // Without a default, points and directions start at (0, 0, 0) and the matrices at the
        // identity.
        case NERIX_PARAM_DIRECTION: p->defVector = has ? floatsAt(*d, dp, 3) : std::vector<float>(3, 0.f); break;
        case NERIX_PARAM_MATRIX2: p->defVector = has ? floatsAt(*d, dp, 4) : std::vector<float>{1, 0, 0, 1}; break;
        case NERIX_PARAM_MATRIX3:
            p->defVector = has ? floatsAt(*d, dp, 9) : std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1};
            break;
        case NERIX_PARAM_CHOICE: {
            std::string cp = path + ".choices";
            const json& cs = member(j, "choices", path);
            if (!cs.is_array()) fail(cp, "expected an array of choices");
            for (size_t i = 0; i < cs.size(); ++i) {
                std::string ip = cp + "[" + std::to_string(i) + "]";
                if (!cs[i].is_object()) fail(ip, "expected a choice object");
                warnUnknownKeys(cs[i], ip, {"name", "parameters"}, source);
                ChoiceDesc c;
                c.name = stringAt(member(cs[i], "name", ip), ip + ".name");
                // Choice names must be unique within a parameter; comparing with the choices
                // already stored finds the second of two equal names.
                for (const auto& other : p->choices)
                    if (other.name == c.name) fail(ip + ".name", "choice \"" + c.name + "\" appears twice");
                auto ps = cs[i].find("parameters");
                // Parameters of a choice are parsed one level deeper, which maxCatalogueDepth
                // limits.
                if (ps != cs[i].end()) parseParamList(*ps, ip + ".parameters", depth + 1, source, c.params);
                p->choices.push_back(std::move(c));
            }
            // The first choice is the default unless "default" names another one. With no choices
            // defChoice is -1, and any given default then fails to match and is refused.
            p->defChoice = p->choices.empty() ? -1 : 0;
            if (has) {
                std::string name = stringAt(*d, dp);
                p->defChoice = -1;
                for (size_t i = 0; i < p->choices.size(); ++i)
                    if (p->choices[i].name == name) p->defChoice = static_cast<int>(i);
                if (p->defChoice < 0) fail(dp, "\"" + name + "\" is not one of the choices");
            }
            break;
        }
        case NERIX_PARAM_TABLE: {
            std::string cp = path + ".columns";
            const json& cs = member(j, "columns", path);
            if (!cs.is_array()) fail(cp, "expected an array of columns");
            for (size_t i = 0; i < cs.size(); ++i) {
                std::string ip = cp + "[" + std::to_string(i) + "]";
                if (!cs[i].is_object()) fail(ip, "expected a column object");
                warnUnknownKeys(cs[i], ip, {"name", "value"}, source);
                ColumnDesc c;
                c.name = stringAt(member(cs[i], "name", ip), ip + ".name");
                // Column value types run from NERIX_VALUE_TEXT to NERIX_VALUE_PATH, so
                // NERIX_VALUE_NONE cannot be a column type.
                c.valueType = static_cast<int>(integerAt(member(cs[i], "value", ip), ip + ".value", NERIX_VALUE_TEXT, NERIX_VALUE_PATH));
                for (const auto& other : p->columns)
                    if (other.name == c.name) fail(ip + ".name", "column \"" + c.name + "\" appears twice");
                p->columns.push_back(std::move(c));
            }
            // Default cells are gathered per named column. Each column array must have as many
            // rows as the first one, so {"a": [1, 2], "b": [3]} fails at ".default.b".
            ColumnCells cells;
            if (has) {
                if (!d->is_object()) fail(dp, "expected an object mapping column names to arrays");
                for (auto it = d->begin(); it != d->end(); ++it) {
                    std::string kp = dp + "." + it.key();
                    int col = -1;
                    for (size_t i = 0; i < p->columns.size(); ++i)
                        if (p->columns[i].name == it.key()) col = static_cast<int>(i);
                    if (col < 0) fail(kp, "no column of that name");
                    if (!it->is_array()) fail(kp, "expected an array");
                    if (!cells.empty() && it->size() != cells.front().second.size())
                        fail(kp, "columns of a table must have the same number of rows");
                    // Cells are read with vector false, so each cell must be a single datum of its
                    // column's type.
                    cells.emplace_back(it.key(), std::vector<std::shared_ptr<const Value>>());
                    for (size_t r = 0; r < it->size(); ++r)
                        cells.back().second.push_back(
                            valueAt((*it)[r], p->columns[col].valueType, kp + "[" + std::to_string(r) + "]", false));
                }
            }
            // defaultTable builds the table from cells, even when there are none; a null result
            // means it refused them, and why holds the reason.
            std::string why;
            p->defTable = defaultTable(*p, cells, why);
            if (!p->defTable) fail(dp, why);
            break;
        }
        case NERIX_PARAM_TRICOLOR:
            if (has) {
                if (!d->is_object()) fail(dp, "expected {\"space\": ..., \"coord\": [x, y, z]}");
                std::string space = stringAt(member(*d, "space", dp), dp + ".space");
                // colorSpaceCode gives a negative code for a name it does not know, and that name
                // is refused.
                p->defSpace = colorSpaceCode(space);
                if (p->defSpace < 0) fail(dp + ".space", "unknown colour space \"" + space + "\"");
                auto c = floatsAt(member(*d, "coord", dp), dp + ".coord", 3);
                std::copy(c.begin(), c.end(), p->defCoords);
            }
            break;
        // Other type codes in range take no default.
        default: break;
    }
    return p;
}

// Reads one type of a category in order: parameters, a name index over them, child slots, an
// optional list class and raw-data entries. It fails at the first invalid value.
TypeDescPtr parseType(const json& j, const std::string& category, const std::string& path, const std::string& source) {
    if (!j.is_object()) fail(path, "expected a type object");
    warnUnknownKeys(j, path, {"type", "parameters", "children", "list", "raw"}, source);
    auto t = std::make_shared<TypeDesc>();
    t->category = category;
    t->type = stringAt(member(j, "type", path), path + ".type");
    if (auto ps = j.find("parameters"); ps != j.end()) parseParamList(*ps, path + ".parameters", 0, source, t->params);
    // Sorted by name, the first parameter of a name first (it is the one a look-up finds).
    for (uint32_t i = 0; i < t->params.size(); ++i) t->paramIndex.emplace_back(t->params[i]->name, i);
    // stable_sort keeps equal names in source order: for two parameters named "x" at indices 2 and
    // 5, (x, 2) comes before (x, 5).
    std::stable_sort(t->paramIndex.begin(), t->paramIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (auto cs = j.find("children"); cs != j.end()) {
        std::string cp = path + ".children";
        if (!cs->is_array()) fail(cp, "expected an array of children");
        for (size_t i = 0; i < cs->size(); ++i) {
            std::string ip = cp + "[" + std::to_string(i) + "]";
            const json& c = (*cs)[i];
            if (!c.is_object()) fail(ip, "expected a child object");
            warnUnknownKeys(c, ip, {"name", "category", "type"}, source);
            ChildDesc d;
            d.name = stringAt(member(c, "name", ip), ip + ".name");
            d.category = stringAt(member(c, "category", ip), ip + ".category");
            // A child's "type" key is optional, but its category must be a non-empty string.
            if (d.category.empty()) fail(ip + ".category", "empty category");
            if (auto ty = c.find("type"); ty != c.end()) d.type = stringAt(*ty, ip + ".type");
            t->children.push_back(std::move(d));
        }
    }
    if (auto l = j.find("list"); l != j.end()) {
        // The presence of "list" marks the type as a list, and its class name must not be empty.
        t->listClass = stringAt(*l, path + ".list");
        if (t->listClass.empty()) fail(path + ".list", "empty list class");
        t->isList = true;
    }
    if (auto rs = j.find("raw"); rs != j.end()) {
        std::string rp = path + ".raw";
        if (!rs->is_array()) fail(rp, "expected an array of raw-data entries");
        for (size_t i = 0; i < rs->size(); ++i) {
            std::string ip = rp + "[" + std::to_string(i) + "]";
            const json& r = (*rs)[i];
            if (!r.is_object()) fail(ip, "expected a raw-data object");
            warnUnknownKeys(r, ip, {"name", "type", "default"}, source);
            RawDesc d;
            d.name = stringAt(member(r, "name", ip), ip + ".name");
            // Raw-data types run from NERIX_VALUE_NONE to NERIX_VALUE_PATH, and raw-data names
            // must be unique within the type.
            d.type = static_cast<int>(integerAt(member(r, "type", ip), ip + ".type", NERIX_VALUE_NONE, NERIX_VALUE_PATH));
            for (const auto& other : t->raw)
                if (other.name == d.name) fail(ip + ".name", "raw datum \"" + d.name + "\" appears twice");
            auto def = r.find("default");
            if (def != r.end()) {
                // vector is true here, so defaults may be arrays. Without a default, the datum
                // gets an empty Value of its type, so def is never null.
                d.def = valueAt(*def, d.type, ip + ".default", true);
            } else {
                auto v = std::make_shared<Value>();
                v->standalone = false;
                v->type = d.type;
                d.def = v;
            }
            t->raw.push_back(std::move(d));
        }
    }
    return t;
}

using TypeMap = std::map<std::string, TypeDescPtr>;

// Returns the category name with its types keyed by type name. A type name repeated within the
// category refuses the whole category.
std::pair<std::string, TypeMap> parseCategory(const json& j, const std::string& path, const std::string& source) {
    if (!j.is_object()) fail(path, "expected a category object");
    warnUnknownKeys(j, path, {"category", "types"}, source);
    std::string category = stringAt(member(j, "category", path), path + ".category");
    if (category.empty()) fail(path + ".category", "empty category name");
    const json& types = member(j, "types", path);
    if (!types.is_array()) fail(path + ".types", "expected an array of types");
    TypeMap map;
    for (size_t i = 0; i < types.size(); ++i) {
        std::string tp = path + ".types[" + std::to_string(i) + "]";
        TypeDescPtr t = parseType(types[i], category, tp, source);
        if (map.count(t->type)) fail(tp + ".type", "type \"" + t->type + "\" appears twice");
        map.emplace(t->type, t);
    }
    return {category, std::move(map)};
}

// Caller holds the catalogue mutex.
bool loadLocked(const std::string& source, const std::string& text) {
    // Returns false when the text is not JSON or any category in it is refused; the categories
    // that do parse are stored either way.
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        nerix::log(Error, "catalogue " + source + " refused: not valid JSON (" + e.what() + ")");
        return false;
    }
    std::vector<std::pair<const json*, std::string>> items;
    // A document is either an array of category objects, with paths "[0]", "[1]" and so on, or a
    // single category object with the path "$".
    if (doc.is_array()) {
        for (size_t i = 0; i < doc.size(); ++i) items.emplace_back(&doc[i], "[" + std::to_string(i) + "]");
    } else {
        items.emplace_back(&doc, "$");
    }
    bool allOk = true;
    for (auto& [j, path] : items) {
        // The name is read before parsing only for the log message; it falls back to "?" when the
        // item has no string "category".
        std::string name = j->is_object() && j->contains("category") && (*j)["category"].is_string()
                               ? (*j)["category"].get<std::string>()
                               : std::string("?");
        try {
            auto [category, types] = parseCategory(*j, path, source);
            // A category replaces any earlier one of the same name as a whole; a refused category
            // leaves the earlier one in place.
            catalogue().categories[category] = std::move(types);
        } catch (const CatalogueError& e) {
            nerix::log(Error, "catalogue " + source + ": category \"" + name + "\" refused and skipped: " + e.what());
            allOk = false;
        } catch (const json::exception& e) {
            nerix::log(Error, "catalogue " + source + ": category \"" + name + "\" refused and skipped: " + e.what());
            allOk = false;
        }
    }
    return allOk;
}

// The embedded files load first and the NERIX_CATALOGUE_FILE file last, so a category defined in
// both ends up as the file's version. loaded is set even when something was refused, so nothing is
// retried until resetCatalogue.
void loadAllLocked() {
    for (const auto& [name, text] : embeddedCatalogue()) loadLocked("catalogue/" + name + ".json", text);
    if (const char* file = std::getenv("NERIX_CATALOGUE_FILE"); file && *file) {
        std::string text, why;
        if (!nerix::readRegularFile(file, text, why, maxCatalogueFileSize))
            nerix::log(Error, "catalogue (NERIX_CATALOGUE_FILE) refused: " + why);
        else
            loadLocked(file, text);
    }
    catalogue().loaded = true;
}

}  // namespace

// Loads the catalogue on the first call only; later calls just take and release the mutex.
void ensureCatalogue() {
    Catalogue& c = catalogue();
    nerix::Guard g(c.mutex);
    if (!c.loaded) loadAllLocked();
}

// ensureCatalogue releases the mutex before it returns, so the mutex is taken again here. Returns
// null when the category or the type is unknown.
TypeDescPtr findType(std::string_view category, std::string_view type) {
    ensureCatalogue();
    Catalogue& c = catalogue();
    nerix::Guard g(c.mutex);
    auto it = c.categories.find(std::string(category));
    if (it == c.categories.end()) return nullptr;
    auto t = it->second.find(std::string(type));
    return t == it->second.end() ? nullptr : t->second;
}

// The embedded catalogue must load first. Otherwise a later first ensureCatalogue would load
// embedded categories over the ones of the same name given here.
bool loadCatalogueText(const std::string& source, const std::string& text) {
    ensureCatalogue();
    nerix::Guard g(catalogue().mutex);
    return guarded("loadCatalogueText", false, [&] { return loadLocked(source, text); });
}

// Drops every category, including those from loadCatalogueText, then loads the embedded and
// NERIX_CATALOGUE_FILE categories again.
void resetCatalogue() {
    Catalogue& c = catalogue();
    nerix::Guard g(c.mutex);
    c.categories.clear();
    loadAllLocked();
}

// Counts the types of every category, so one type name used in two categories counts twice.
size_t catalogueTypeCount() {
    ensureCatalogue();
    nerix::Guard g(catalogue().mutex);
    size_t n = 0;
    for (const auto& [name, types] : catalogue().categories) n += types.size();
    return n;
}

}  // namespace nerix::node

// Forces the one-time catalogue load.
extern "C" NERIX_API void nerixNode_register(void) {
    nerix::node::guardedVoid("nerixNode_register", [] { nerix::node::ensureCatalogue(); });
}
