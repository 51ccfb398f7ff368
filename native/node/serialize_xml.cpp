// The text (VZXML) form of a node: one <node> element, written and read with pugixml.
//
//   <node category="avspectrum" type="table" name="t" id="0">
//     <comments value="..."/>
//     <param name="scale" type="float" value="1.5"/>
//     <param name="mode" type="choice" selected="simple">
//       <choice name="simple"><param .../></choice>
//       <choice name="advanced"/>
//     </param>
//     <param name="data" type="table" rows="2">
//       <column name="angle" cells="float64">0 90</column>
//       <column name="label" cells="text"><cell value="a"/><cell value="b"/></column>
//     </param>
//     <param name="color" type="tricolor" space="srgb">1 1 1</param>
//     <child name="spectrum"><node .../></child>      (an empty slot: <child name=".." category=".."/>)
//     <list class="filter"><node .../>...</list>
//     <raw name="samples" type="float32">1 2 3</raw>
//   </node>
//
// Texts go in attributes (which keep every character); a text that is not valid UTF-8 or holds
// control characters goes base64-encoded in a "value64" attribute instead. Bytes are base64.
#include <pugixml.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "model.h"
#include "numtext.h"

namespace nerix::node {

namespace {

// Text that an XML attribute keeps as it is: well-formed UTF-8 without control characters (tab,
// line feed and carriage return excepted, which are written as character references) and
// without U+FFFE and U+FFFF, which XML cannot hold.
bool plainText(const std::string& s) {
    // Walks the text one UTF-8 sequence at a time and checks each decoded code point, so a single
    // bad byte or forbidden character anywhere sends the whole text to base64.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        uint32_t cp;
        // A zero length is taken as a malformed or cut-off sequence, and the text is refused at
        // once.
        const size_t len = utf8Sequence(p + i, n - i, cp);
        if (!len) return false;
        // Below U+0020 only tab, line feed and carriage return pass; "a\x01b", for example, is
        // refused and written as value64.
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
        // DEL and the C1 range U+007F to U+009F are refused as well, together with the two code
        // points that XML cannot carry.
        if ((cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF) return false;
        i += len;
    }
    return true;
}

}  // namespace

// Writes the text under `attr` when it is plain. Otherwise it writes it under the same name with
// "64" appended. readXmlText looks for both names, so the pair always round-trips.
void writeXmlText(pugi::xml_node& e, const char* attr, const std::string& s) {
    if (plainText(s)) {
        e.append_attribute(attr).set_value(s.c_str());
    } else {
        // For example, "value" becomes "value64", holding base64 of the raw bytes, so texts that
        // are not UTF-8 keep every byte.
        std::string enc = std::string(attr) + "64";
        e.append_attribute(enc.c_str()).set_value(base64Encode(s.data(), s.size()).c_str());
    }
}

// Reads a text written by writeXmlText: the plain attribute first, then its "64" twin decoded from
// base64. When neither is present, the result is an empty text, and this fails only if `required`
// is set. Each error names the element, e.g. "<param> has no name attribute".
bool readXmlText(const pugi::xml_node& e, const char* attr, std::string& out, bool required, std::string& error) {
    // If both forms are present, the plain one wins and the base64 one is never looked at.
    if (auto a = e.attribute(attr)) {
        out = a.value();
        return true;
    }
    std::string enc = std::string(attr) + "64";
    if (auto a = e.attribute(enc.c_str())) {
        std::vector<char> bytes;
        // A bad base64 twin is an error even when the attribute is optional; `out` keeps whatever
        // it held before.
        if (!base64Decode(a.value(), bytes)) {
            error = "<" + std::string(e.name()) + "> attribute " + enc + " is not valid base64";
            return false;
        }
        out.assign(bytes.begin(), bytes.end());
        return true;
    }
    // Clearing here keeps a missing optional attribute from leaving the caller's earlier contents
    // in `out`.
    out.clear();
    if (required) {
        error = "<" + std::string(e.name()) + "> has no " + attr + " attribute";
        return false;
    }
    return true;
}

namespace {

// Short local names for the two public text helpers, used all through the reader and writer below.
void setText(pugi::xml_node& e, const char* attr, const std::string& s) { writeXmlText(e, attr, s); }
bool getText(const pugi::xml_node& e, const char* attr, std::string& out, bool required, std::string& error) {
    return readXmlText(e, attr, out, required, error);
}

// Writes `n` numbers as the element's text, in the list form appendNumbers produces and
// parseNumbers reads back.
template <class T>
void setNumbers(pugi::xml_node& e, const T* data, size_t n) {
    std::string s;
    appendNumbers(s, data, n);
    e.text().set(s.c_str());
}

template <class T>
void setNumbers(pugi::xml_node& e, const std::vector<T>& v) {
    setNumbers(e, v.data(), v.size());
}

// Reads the Elements buffer as T, so the caller must pick the T that matches the value's type
// code.
template <class T>
void setElements(pugi::xml_node& e, const Elements& v) {
    setNumbers(e, v.data<T>(), v.size());
}

// Texts and paths go in a "value" attribute, with the value64 fallback, and booleans as
// "true"/"false". Numbers become the element text, and bytes become base64 element text. Type
// codes not in the switch write nothing.
void writeValueContent(pugi::xml_node& e, const Value& v) {
    switch (v.type) {
        case NERIX_VALUE_TEXT:
        case NERIX_VALUE_PATH: setText(e, "value", v.text); break;
        case NERIX_VALUE_BOOL: e.append_attribute("value").set_value(v.boolean ? "true" : "false"); break;
        case NERIX_VALUE_INT32: setElements<int32_t>(e, v.elements); break;
        case NERIX_VALUE_UINT64: setElements<uint64_t>(e, v.elements); break;
        case NERIX_VALUE_FLOAT: setElements<float>(e, v.elements); break;
        case NERIX_VALUE_DOUBLE: setElements<double>(e, v.elements); break;
        case NERIX_VALUE_BINARY: e.text().set(base64Encode(v.elements.data<char>(), v.elements.size()).c_str()); break;
        default: break;
    }
}

// Accepts exactly "true", "1", "false" or "0"; anything else, such as "True" or " 1", fails and
// leaves `b` untouched.
bool parseBool(std::string_view s, bool& b) {
    if (s == "true" || s == "1") return b = true, true;
    if (s == "false" || s == "0") return b = false, true;
    return false;
}

// Parses into a temporary vector, so `out` is replaced only when the whole list parsed.
template <class T>
bool parseElements(const char* body, Elements& out) {
    std::vector<T> numbers;
    if (!parseNumbers(body, numbers)) return false;
    out.assign(numbers.data(), numbers.size());
    return true;
}

// Reads a value of code `type` (0 to 8) from an element written by writeValueContent.
bool readValueContent(const pugi::xml_node& e, int type, Value& v, std::string& error) {
    // The value is reset before reading, so on failure it holds no stale data, only the requested
    // type code and empty content.
    v.reset();
    v.type = type;
    const char* body = e.text().get();
    bool ok = true;
    switch (type) {
        // A none value has no content, so it always succeeds.
        case NERIX_VALUE_NONE: break;
        case NERIX_VALUE_TEXT:
        // Returns directly so that getText's own message, naming the missing attribute, stands
        // instead of the generic one below.
        case NERIX_VALUE_PATH: return getText(e, "value", v.text, true, error);
        // Booleans are read from the "value" attribute, not the element text, matching
        // writeValueContent.
        case NERIX_VALUE_BOOL: ok = parseBool(e.attribute("value").value(), v.boolean); break;
        case NERIX_VALUE_INT32: ok = parseElements<int32_t>(body, v.elements); break;
        case NERIX_VALUE_UINT64: ok = parseElements<uint64_t>(body, v.elements); break;
        case NERIX_VALUE_FLOAT: ok = parseElements<float>(body, v.elements); break;
        case NERIX_VALUE_DOUBLE: ok = parseElements<double>(body, v.elements); break;
        case NERIX_VALUE_BINARY: {
            std::vector<char> bytes;
            ok = base64Decode(body, bytes);
            if (ok) v.elements.assign(bytes.data(), bytes.size());
            break;
        }
        // Any code the writer has no content for is refused here.
        default: ok = false;
    }
    // For example, a float list with a word in it gives "<raw> holds no valid float32 content".
    if (!ok) error = "<" + std::string(e.name()) + "> holds no valid " + valueTypeName(type) + " content";
    return ok;
}

// The cells of one table column, written under <column>: numbers and booleans (0/1) as one
// blank-separated list, texts and bytes one <cell> per row.
void writeColumn(const Column& col, uint32_t rows, pugi::xml_node& ce) {
    // Booleans are written as single digits, so two bytes per row are enough: three rows true,
    // false, true give "1 0 1".
    if (col.type == NERIX_VALUE_BOOL) {
        std::string s;
        s.reserve(size_t(rows) * 2);
        for (uint32_t r = 0; r < rows; ++r) {
            if (r) s.push_back(' ');
            s.push_back(col.b[r] ? '1' : '0');
        }
        ce.text().set(s.c_str());
        return;
    }
    // For a number column, withNumbers hands its storage vector to the lambda and reports true.
    // The first `rows` entries are then written as one list, so that vector must hold at least
    // `rows` entries.
    if (withNumbers(col, [&](const auto& v) { setNumbers(ce, v.data(), rows); })) return;
    // Texts and bytes get one <cell> per row, so the reader can count cells against the row count.
    for (uint32_t r = 0; r < rows; ++r) {
        pugi::xml_node cell = ce.append_child("cell");
        // A column that is not of a buffer type still gets one empty cell per row, keeping the
        // cell count equal to `rows`.
        std::string_view bytes = isBufferType(col.type) ? col.cellBytes(r) : std::string_view();
        // Bytes go as base64 element text; texts go through the value/value64 attribute.
        if (col.type == NERIX_VALUE_BINARY)
            cell.text().set(base64Encode(bytes.data(), bytes.size()).c_str());
        else
            setText(cell, "value", std::string(bytes));
    }
}

// Reads the cells of one <column> of type `vt`: exactly `rows` of them, or the column is refused.
bool readColumn(const pugi::xml_node& ce, int vt, uint32_t rows, Column& col, const std::string& where, std::string& error) {
    // The column type comes from the file's "cells" attribute, already checked by the caller to
    // lie in the cell range.
    col.type = vt;
    // Cells of texts and bytes must number exactly `rows`; fewer or more is refused.
    auto count = [&](size_t got) {
        if (got == rows) return true;
        error = where + ": expected " + std::to_string(rows) + " cells";
        return false;
    };
    if (vt == NERIX_VALUE_BOOL) {
        // The cells are parsed into the column itself: nothing is held beyond what the text gives.
        std::vector<int32_t> flags;
        // Whatever parseNumbers accepts, the size check refuses a list whose length is not `rows`.
        if (!parseNumbers(ce.text().get(), flags, rows) || flags.size() != rows)
            return error = where + ": expected " + std::to_string(rows) + " booleans (0 or 1)", false;
        col.b.assign(flags.begin(), flags.end());
        // Any nonzero number is stored as 1, so a "5" in the text reads as true.
        for (auto& x : col.b) x = x != 0;
        return true;
    }
    bool ok = true;
    // Number columns read one blank-separated list straight into the column's own vector, and
    // again exactly `rows` values are required.
    if (withNumbers(col, [&](auto& v) { ok = parseNumbers(ce.text().get(), v, rows) && v.size() == rows; })) {
        if (!ok) error = where + ": expected " + std::to_string(rows) + " numbers";
        return ok;
    }
    size_t given = 0;
    for (pugi::xml_node cell : ce.children("cell")) {
        // The loop stops at the first cell beyond `rows`. With rows = 2 and three <cell> elements,
        // `given` reaches 3 and count() refuses the column.
        if (++given > rows) break;
        if (vt == NERIX_VALUE_BINARY) {
            std::vector<char> bytes;
            if (!base64Decode(cell.text().get(), bytes))
                return error = where + ": <cell> holds no valid " + valueTypeName(vt) + " content", false;
            // Each cell is appended in file order, so cell k of the file becomes row k.
            col.appendBytes(std::string_view(bytes.data(), bytes.size()));
        } else {
            std::string text;
            // getText has filled `error`; the column location is put in front of it.
            if (!getText(cell, "value", text, true, error)) return error = where + ": " + error, false;
            col.appendBytes(text);
        }
    }
    return count(given);
}

// ---- writing ----

void writeParam(const Parameter& p, pugi::xml_node& parent) {
    // Every parameter becomes one <param> with its name and type name. The payload then depends on
    // the type, and unknown types get only those two attributes.
    pugi::xml_node e = parent.append_child("param");
    setText(e, "name", p.name());
    int type = p.type();
    e.append_attribute("type").set_value(parameterTypeName(type));
    switch (type) {
        case NERIX_PARAM_READONLY_TEXT:
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_FILE:
        case NERIX_PARAM_REFERENCE: setText(e, "value", p.text); break;
        // Float and int values go through numberText into the "value" attribute, where readParam
        // parses them back with parseNumber.
        case NERIX_PARAM_FLOAT: e.append_attribute("value").set_value(numberText(p.f).c_str()); break;
        case NERIX_PARAM_INT: e.append_attribute("value").set_value(numberText(p.i).c_str()); break;
        case NERIX_PARAM_BOOL: e.append_attribute("value").set_value(p.b ? "true" : "false"); break;
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
        case NERIX_PARAM_MATRIX2:
        // Vectors and matrices are written as a number list in the element text; the reader wants
        // 3, 4 or 9 of them by type.
        case NERIX_PARAM_MATRIX3: setNumbers(e, p.vec); break;
        case NERIX_PARAM_CHOICE: {
            const auto& choices = p.desc->choices;
            // An index outside the described choices writes an empty "selected", which the reader
            // accepts only for a parameter with no choices.
            std::string selected =
                p.selected >= 0 && p.selected < static_cast<int>(choices.size()) ? choices[p.selected].name : std::string();
            setText(e, "selected", selected);
            // One <choice> is written per choice that both the descriptor and choiceParams hold,
            // even one with no parameters, each holding its own <param> elements recursively.
            for (size_t c = 0; c < p.choiceParams.size() && c < choices.size(); ++c) {
                pugi::xml_node ce = e.append_child("choice");
                setText(ce, "name", choices[c].name);
                for (const auto& sub : p.choiceParams[c]) writeParam(*sub, ce);
            }
            break;
        }
        case NERIX_PARAM_TABLE: {
            const Table* t = p.table.get();
            // With no table, "rows" is written as 0 and no columns follow.
            uint32_t rows = t ? t->rows : 0;
            e.append_attribute("rows").set_value(rows);
            if (!t) break;
            for (size_t c = 0; c < t->columns.size(); ++c) {
                pugi::xml_node ce = e.append_child("column");
                setText(ce, "name", t->columns[c].name);
                // The cell type written comes from the descriptor's column at the same position,
                // not from the stored column. Past the end of the descriptor, it is "none".
                int vt = c < p.desc->columns.size() ? p.desc->columns[c].valueType : NERIX_VALUE_NONE;
                ce.append_attribute("cells").set_value(valueTypeName(vt));
                writeColumn(t->columns[c], rows, ce);
            }
            break;
        }
        case NERIX_PARAM_TRICOLOR: {
            const char* space = colorSpaceName(p.space);
            // An unknown space code leaves the "space" attribute empty.
            e.append_attribute("space").set_value(space ? space : "");
            // The three coordinates are copied into a vector so the vector form of setNumbers can
            // write them.
            std::vector<float> c(p.coords, p.coords + 3);
            setNumbers(e, c);
            break;
        }
        default: break;
    }
}

// ---- reading ----

// Matches the <param> elements under `container` to `params` by name, in order (a second
// element of a name goes to the second parameter of that name).
bool readParams(std::vector<std::unique_ptr<Parameter>>& params, const pugi::xml_node& container, const std::string& where,
                std::string& error, int depth);

// Fills `p` from one <param> element. The file's type must equal the node type's, or nothing is
// read. The error locations grow from `where`, e.g. `node a/b "n", parameter "scale": not a
// number`.
bool readParam(Parameter& p, const pugi::xml_node& e, const std::string& where, std::string& error, int depth) {
    std::string at = where + ", parameter \"" + p.name() + "\"";
    // An unknown type name maps to -1, which never equals a parameter type, so it fails the check
    // below.
    int fileType = parameterTypeFromName(e.attribute("type").value());
    if (fileType != p.type()) {
        error = at + ": the file gives type \"" + e.attribute("type").value() + "\", the node type has \"" +
                parameterTypeName(p.type()) + "\"";
        return false;
    }
    std::vector<float> fv;
    switch (fileType) {
        case NERIX_PARAM_READONLY_TEXT:
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_FILE:
        case NERIX_PARAM_REFERENCE:
            if (!getText(e, "value", p.text, true, error)) return error = at + ": " + error, false;
            return true;
        case NERIX_PARAM_FLOAT:
            if (!parseNumber(std::string_view(e.attribute("value").value()), p.f)) return error = at + ": not a number", false;
            return true;
        case NERIX_PARAM_INT:
            if (!parseNumber(std::string_view(e.attribute("value").value()), p.i)) return error = at + ": not a 32-bit integer", false;
            return true;
        case NERIX_PARAM_BOOL:
            if (!parseBool(e.attribute("value").value(), p.b)) return error = at + ": not true or false", false;
            return true;
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
        case NERIX_PARAM_MATRIX2:
        case NERIX_PARAM_MATRIX3: {
            // Matrix2 wants 4 numbers and matrix3 wants 9; point and direction want 3.
            size_t want = fileType == NERIX_PARAM_MATRIX2 ? 4 : fileType == NERIX_PARAM_MATRIX3 ? 9 : 3;
            if (!parseNumbers(e.text().get(), fv, want) || fv.size() != want)
                return error = at + ": expected " + std::to_string(want) + " numbers", false;
            // `p.vec` is replaced only after the full count parsed, so a refused element leaves
            // the old vector.
            p.vec = fv;
            return true;
        }
        case NERIX_PARAM_CHOICE: {
            // Nested choices are read recursively, one depth level per choice, so this bound
            // limits the recursion.
            if (depth > maxChoiceDepth) return error = at + ": choices nested too deeply", false;
            std::string selected;
            if (!getText(e, "selected", selected, true, error)) return error = at + ": " + error, false;
            const auto& choices = p.desc->choices;
            int sel = -1;
            // With repeated choice names the last match wins.
            for (size_t c = 0; c < choices.size(); ++c)
                if (choices[c].name == selected) sel = static_cast<int>(c);
            // An empty selection is allowed only when the descriptor has no choices; the selection
            // is then stored as -1.
            if (sel < 0 && !(selected.empty() && choices.empty()))
                return error = at + ": \"" + selected + "\" is not one of its choices", false;
            p.selected = sel;
            // A choice name given twice would read into the same parameters twice, so it is
            // refused.
            std::set<std::string> seen;
            for (pugi::xml_node ce : e.children("choice")) {
                std::string name;
                if (!getText(ce, "name", name, true, error)) return error = at + ": " + error, false;
                if (!seen.insert(name).second) return error = at + ": choice \"" + name + "\" appears twice", false;
                int idx = -1;
                for (size_t c = 0; c < choices.size(); ++c)
                    if (choices[c].name == name) idx = static_cast<int>(c);
                // A choice unknown to the node type is skipped with a warning, not refused.
                if (idx < 0) {
                    nerix::log(Warning, "reading " + at + ": unknown choice \"" + name + "\" ignored");
                    continue;
                }
                // `choiceParams` must have an entry for each described choice, since idx indexes
                // it by the descriptor's position.
                if (!readParams(p.choiceParams[idx], ce, at + ", choice \"" + name + "\"", error, depth + 1)) return false;
            }
            return true;
        }
        case NERIX_PARAM_TABLE: {
            uint32_t rows = 0;
            if (!parseNumber(std::string_view(e.attribute("rows").value()), rows)) return error = at + ": no row count", false;
            // The row count is checked before any column is read, so a huge announced count is
            // refused before parsing any cells.
            if (rows > Table::maxRows) return error = at + ": " + std::to_string(rows) + " rows is too many", false;
            // The table is built apart and handed over only whole. It is marked as owned, not
            // standalone.
            Table t;
            t.standalone = false;
            for (pugi::xml_node ce : e.children("column")) {
                std::string name;
                if (!getText(ce, "name", name, true, error)) return error = at + ": " + error, false;
                int vt = valueTypeFromName(ce.attribute("cells").value());
                std::string cat = at + ", column \"" + name + "\"";
                // Only cell codes 1 to 8 are allowed, so none, table and tri-colour columns are
                // refused.
                if (vt < NERIX_VALUE_TEXT || vt > NERIX_VALUE_PATH) return error = cat + ": unknown cell type", false;
                if (!t.addColumn(name)) return error = cat + ": the column appears twice", false;
                // The column just added is the last one, and readColumn fills it in place.
                if (!readColumn(ce, vt, rows, t.columns.back(), cat, error)) return false;
            }
            // Rows a file announces must be there: a column it leaves out would be made of
            // cells the input never gave.
            if (rows)
                for (const auto& col : p.desc->columns)
                    if (t.columnIndex(col.name) < 0)
                        return error = at + ": " + std::to_string(rows) + " rows announced, but no cells for column \"" + col.name + "\"",
                               false;
            // The row count is set only after every column was read with exactly that many cells.
            t.rows = rows;
            std::string why;
            // assignTable has the final say on whether the table fits the parameter, and its
            // reason is passed on.
            if (!assignTable(p, std::move(t), why)) return error = at + ": " + why, false;
            return true;
        }
        case NERIX_PARAM_TRICOLOR: {
            // The space name is matched ignoring case, so "SRGB" and "srgb" both read.
            int space = colorSpaceCode(e.attribute("space").value());
            if (space < 0) return error = at + ": unknown colour space \"" + e.attribute("space").value() + "\"", false;
            if (!parseNumbers(e.text().get(), fv, 3) || fv.size() != 3) return error = at + ": expected 3 coordinates", false;
            p.space = space;
            std::copy(fv.begin(), fv.end(), p.coords);
            return true;
        }
        default: return error = at + ": unknown parameter type", false;
    }
}

bool readParams(std::vector<std::unique_ptr<Parameter>>& params, const pugi::xml_node& container, const std::string& where,
                std::string& error, int depth) {
    // `used` lets parameters share a name. With two parameters named "x", the first <param
    // name="x"> fills the first one, and the second element fills the second.
    std::vector<bool> used(params.size(), false);
    for (pugi::xml_node e : container.children("param")) {
        std::string name;
        if (!getText(e, "name", name, true, error)) return error = where + ": " + error, false;
        Parameter* target = nullptr;
        for (size_t i = 0; i < params.size() && !target; ++i)
            if (!used[i] && params[i]->name() == name) {
                used[i] = true;
                target = params[i].get();
            }
        // An element with no unused parameter of its name is skipped with a warning; a third "x"
        // for two parameters named "x" is skipped this way too.
        if (!target) {
            nerix::log(Warning, "reading " + where + ": unknown parameter \"" + name + "\" ignored");
            continue;
        }
        // The first failing parameter stops the read; parameters read before it keep their new
        // values.
        if (!readParam(*target, e, where, error, depth)) return false;
    }
    return true;
}

}  // namespace

namespace {

// Thrown by the writer when a tree is deeper than any reader takes, so that no file is produced
// that would fail on reading.
[[noreturn]] void tooDeep() {
    throw std::length_error("a node tree nests deeper than " + std::to_string(maxNodeDepth) +
                            " levels, which no reader accepts; nothing was written");
}

void writeNodeXmlAt(const Node& n, pugi::xml_node& parent, int depth) {
    // The check comes before appending, so the over-deep node never gets its element.
    if (depth > maxNodeDepth) tooDeep();
    pugi::xml_node e = parent.append_child("node");
    setText(e, "category", n.category);
    setText(e, "type", n.type);
    setText(e, "name", n.name);
    // The id is written as an integer attribute; the reader keeps createNode's id when the
    // attribute is absent.
    e.append_attribute("id").set_value(n.id);
    // Comments are written only when there are any.
    if (!n.comments.empty()) {
        pugi::xml_node c = e.append_child("comments");
        setText(c, "value", n.comments);
    }
    for (const auto& p : n.params) writeParam(*p, e);
    for (const auto& s : n.children) {
        // The slot's name: the node inside keeps its own, which a rename may have changed.
        pugi::xml_node c = e.append_child("child");
        setText(c, "name", s.name);
        // A filled slot holds the nested node, whose own category attribute the reader uses. An
        // empty slot stores the slot's category on <child> itself.
        if (s.node)
            writeNodeXmlAt(*s.node, c, depth + 1);
        else
            setText(c, "category", s.category);
    }
    if (n.isList) {
        pugi::xml_node l = e.append_child("list");
        setText(l, "class", n.listClass);
        // List members are written in list order, each one level deeper.
        for (const auto& c : n.list) writeNodeXmlAt(*c, l, depth + 1);
    }
    for (const auto& r : n.raw) {
        pugi::xml_node re = e.append_child("raw");
        setText(re, "name", r.name);
        // The raw datum's type name is written so the reader can refuse a datum whose type no
        // longer matches the node type.
        re.append_attribute("type").set_value(valueTypeName(r.type));
        writeValueContent(re, *r.value);
    }
}

// A nested <node> element waiting to be read, and where it goes once read.
struct PendingXml {
    // The <node> element still to be read.
    pugi::xml_node element;
    // The node that will receive the child once it is read.
    NodePtr parent;
    int slot;  // index of the claimed child slot; -1: the parent's child list
    // The parent's description, used to prefix errors found when the child is attached.
    std::string parentWhere;
    // The child's depth, checked against maxNodeDepth when it is read.
    int depth;
};

// Reads one <node> element without its nested nodes: attributes, comments, parameters and raw
// data. Nested nodes are queued on `pending` (in reverse, so that they are read in order).
NodePtr readNodeElement(const pugi::xml_node& e, int depth, std::vector<PendingXml>& pending, std::string& error) {
    // Each pending child carries its depth, so this bound holds for the whole tree although
    // reading does not recurse.
    if (depth > maxNodeDepth) return error = "nodes nested deeper than " + std::to_string(maxNodeDepth) + " levels", nullptr;
    if (std::string_view(e.name()) != "node") return error = std::string("expected <node>, found <") + e.name() + ">", nullptr;
    std::string category, type, name;
    // Category and type are required, while the name may be absent and is then empty.
    if (!getText(e, "category", category, true, error) || !getText(e, "type", type, true, error) ||
        !getText(e, "name", name, false, error))
        return nullptr;
    std::string where = "node " + category + "/" + type + " \"" + name + "\"";
    // The node is built by its registered type, with its default parameters, child slots and raw
    // data, and the file then overwrites what it names.
    NodePtr n = createNode(category, type, name);
    if (!n) return error = where + ": unknown node type", nullptr;
    if (auto id = e.attribute("id")) {
        if (!parseNumber(std::string_view(id.value()), n->id)) return error = where + ": id is not a 32-bit integer", nullptr;
    }
    if (auto c = e.child("comments")) {
        if (!getText(c, "value", n->comments, true, error)) return error = where + ": " + error, nullptr;
    }
    // Parameters start at choice depth 0 on each node.
    if (!readParams(n->params, e, where, error, 0)) return nullptr;

    const size_t firstPending = pending.size();
    std::vector<bool> usedSlot(n->children.size(), false);
    // `position` counts every <child> element, matched or not, and is passed to claimChildSlot
    // along with the name and category.
    size_t position = 0;
    for (pugi::xml_node c : e.children("child")) {
        std::string childName;
        if (!getText(c, "name", childName, true, error)) return error = where + ": " + error, nullptr;
        pugi::xml_node ne = c.child("node");
        std::string childCategory;
        if (ne) {
            if (!getText(ne, "category", childCategory, true, error)) return error = where + ": " + error, nullptr;
        } else if (!getText(c, "category", childCategory, false, error)) {
            return error = where + ": " + error, nullptr;
        }
        // A null slot means the file's child fits none of the node type's slots; it is skipped
        // with a warning.
        ChildSlot* slot = claimChildSlot(*n, usedSlot, childName, position++, childCategory);
        if (!slot) {
            nerix::log(Warning, "reading " + where + ": unknown child \"" + childName + "\" ignored");
            continue;
        }
        // A slot the file names is emptied even when the file gives it no node, so an empty slot
        // in the file stays empty after reading.
        slot->node.reset();
        // The slot is recorded by index, computed from the pointer's distance into the children
        // vector.
        if (ne) pending.push_back({ne, n, static_cast<int>(slot - n->children.data()), where, depth + 1});
    }
    if (auto l = e.child("list")) {
        std::string cls;
        if (!getText(l, "class", cls, true, error)) return error = where + ": " + error, nullptr;
        // The file may give a list only to a node type that has one of the same class.
        if (!n->isList || cls != n->listClass) return error = where + ": the node type has no child list of \"" + cls + "\"", nullptr;
        for (pugi::xml_node ne : l.children("node")) pending.push_back({ne, n, -1, where, depth + 1});
    }
    // Only this node's entries are reversed. Children A then B are queued as B, A, so popping from
    // the back reads A first, in document order.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(firstPending), pending.end());
    for (pugi::xml_node re : e.children("raw")) {
        std::string rawName;
        if (!getText(re, "name", rawName, true, error)) return error = where + ": " + error, nullptr;
        RawEntry* r = n->findRaw(rawName);
        if (!r) {
            nerix::log(Warning, "reading " + where + ": unknown raw datum \"" + rawName + "\" ignored");
            continue;
        }
        int vt = valueTypeFromName(re.attribute("type").value());
        // The raw datum's type must equal the node type's type for it; there is no conversion.
        if (vt != r->type) return error = where + ", raw datum \"" + rawName + "\": type does not match the node type", nullptr;
        if (!readValueContent(re, vt, *r->value, error)) return error = where + ", raw datum \"" + rawName + "\": " + error, nullptr;
        // The datum belongs to the node, so it is marked not standalone.
        r->value->standalone = false;
    }
    return n;
}

}  // namespace

void writeNodeXml(const Node& n, pugi::xml_node& parent) { writeNodeXmlAt(n, parent, 0); }

// Reads a tree without recursion. It takes the element at the back of `pending`, builds that node,
// which queues its own nested nodes, and attaches it to its parent. Nodes are thus read
// depth-first in document order.
NodePtr readNodeXml(const pugi::xml_node& e, std::string& error) {
    std::vector<PendingXml> pending;
    NodePtr root = readNodeElement(e, 0, pending, error);
    if (!root) return nullptr;
    while (!pending.empty()) {
        PendingXml p = std::move(pending.back());
        pending.pop_back();
        // Any failing descendant fails the whole read; the partly built root is dropped with the
        // returned null.
        NodePtr child = readNodeElement(p.element, p.depth, pending, error);
        if (!child) return nullptr;
        Node& parent = *p.parent;
        if (p.slot >= 0) {
            ChildSlot& slot = parent.children[static_cast<size_t>(p.slot)];
            // The category of the node actually built must equal the slot's, whatever
            // claimChildSlot matched on.
            if (child->category != slot.category)
                return error = p.parentWhere + ": child \"" + slot.name + "\" must be of category \"" + slot.category + "\"", nullptr;
            slot.node = child;
        } else {
            // Every list member must be of the list's class.
            if (child->category != parent.listClass)
                return error = p.parentWhere + ": a child list of \"" + parent.listClass + "\" cannot hold a \"" +
                               child->category + "\" node",
                       nullptr;
            parent.list.push_back(child);
        }
        // The back pointer is set only after the child passed its checks and was attached.
        child->parent = p.parent;
    }
    return root;
}

}  // namespace nerix::node
