// The binary form of a node (our own: little-endian, length-prefixed, every length and count
// checked against the input when reading), and nerixNode_serialize.
//
//   standalone: "VZND" u32 version, node
//   node:   str category, str type, str name, i32 id, str comments,
//           u32 n, param*; u32 n, {str name, str category, u8 present, [node]}*;
//           u8 isList, [str class, u32 n, node*]; u32 n, {str name, value}*
//   param:  str name, u8 type, payload by type (text: str; float: f64; int: i32; bool: u8;
//           vectors and matrices: u32 n + f32*; choice: str selected, u32 n, {str name, u32 n, param*}*;
//           table: u32 rows, u32 n, {str name, u8 cell type, cells}*; tri-colour: str space, 3 f32)
//   value:  u8 type, payload (text: str; bool: u8; arrays: u32 n + raw elements)
//   str:    u32 length + bytes
#include <pugixml.hpp>

#include <sstream>
#include <stdexcept>

#include "binio.h"
#include "internal_node.h"
#include "model.h"
#include "numtext.h"

namespace nerix::node {

namespace {

// Converts nodes to and from the compact binary form described above, and picks between that form
// and XML on output and input. Writing recurses over the node tree through writeNodeBinAt. Reading
// never recurses on the input: readNodeBin keeps a stack of NodeFrame, reads each node's head,
// then its children, list and raw data, and attaches the finished node to the frame below. Each
// read node starts as createNode gives it for its category and type. The file's parameters,
// children and raw data are matched into it by name: unknown entries are logged and skipped, and
// entries whose type differs from the node type's are errors.
constexpr char nodeMagic[4] = {'V', 'Z', 'N', 'D'};
// parseNode refuses any other version number.
constexpr uint32_t nodeVersion = 1;

template <class T>
void writeElements(BinWriter& w, const Elements& e) {
    // The element count comes from e.size(), so the reader gets back exactly as many elements of T
    // as were written.
    w.array(e.data<T>(), e.size());
}

void writeValue(BinWriter& w, const Value& v) {
    // NONE and any type not listed below write only their type byte; for NONE that is all
    // readValue expects.
    w.u8(static_cast<uint8_t>(v.type));
    switch (v.type) {
        case NERIX_VALUE_TEXT:
        case NERIX_VALUE_PATH: w.str(v.text); break;
        case NERIX_VALUE_BOOL: w.u8(v.boolean); break;
        case NERIX_VALUE_INT32: writeElements<int32_t>(w, v.elements); break;
        case NERIX_VALUE_UINT64: writeElements<uint64_t>(w, v.elements); break;
        case NERIX_VALUE_FLOAT: writeElements<float>(w, v.elements); break;
        case NERIX_VALUE_DOUBLE: writeElements<double>(w, v.elements); break;
        case NERIX_VALUE_BINARY: writeElements<char>(w, v.elements); break;
        default: break;
    }
}

// An array (u32 count, raw elements) read straight into `e`, its count checked against the input.
template <class T>
bool readElements(BinReader& r, Elements& e, const char* what) {
    uint32_t n = 0;
    // The count is checked against the input before resize, so a forged count cannot make a buffer
    // larger than the bytes that remain.
    if (!r.count(n, sizeof(T), what)) return false;
    e.resize<T>(n);
    return r.bytes(e.data<T>(), size_t(n) * sizeof(T), what);
}

bool readValue(BinReader& r, Value& v, const char* what) {
    uint8_t type = 0;
    if (!r.u8(type, what)) return false;
    // Resetting first drops text or elements a reused Value still held before the new type is set.
    v.reset();
    v.type = type;
    switch (type) {
        case NERIX_VALUE_NONE: return true;
        case NERIX_VALUE_TEXT:
        case NERIX_VALUE_PATH: return r.str(v.text, what);
        case NERIX_VALUE_BOOL: {
            uint8_t b = 0;
            if (!r.u8(b, what)) return false;
            // Only 0 and 1 are taken, so the read value writes back as the same byte.
            if (b > 1) return r.fail(std::string(what) + ": boolean is not 0 or 1");
            v.boolean = b;
            return true;
        }
        case NERIX_VALUE_INT32: return readElements<int32_t>(r, v.elements, what);
        case NERIX_VALUE_UINT64: return readElements<uint64_t>(r, v.elements, what);
        case NERIX_VALUE_FLOAT: return readElements<float>(r, v.elements, what);
        case NERIX_VALUE_DOUBLE: return readElements<double>(r, v.elements, what);
        case NERIX_VALUE_BINARY: return readElements<char>(r, v.elements, what);
        default: return r.fail(std::string(what) + ": unknown value type " + std::to_string(type));
    }
}

// The cells of one table column: numbers and booleans (as u8) as one array, texts and bytes one
// length-prefixed string per row.
void writeColumn(BinWriter& w, const Column& col, uint32_t rows) {
    // If withNumbers takes the column as numeric, its whole vector goes out as one counted array
    // of `rows` elements and nothing more is written; otherwise the column is written one cell per
    // row.
    if (withNumbers(col, [&](const auto& v) { w.array(v.data(), rows); })) return;
    for (uint32_t r = 0; r < rows; ++r) {
        // A column that is neither numeric nor a buffer type writes a zero length for every row,
        // so it still has `rows` cells.
        std::string_view bytes = isBufferType(col.type) ? col.cellBytes(r) : std::string_view();
        w.u32(static_cast<uint32_t>(bytes.size()));
        w.raw(bytes.data(), bytes.size());
    }
}

// Reads the cells of one column of type `vt`, exactly `rows` of them; with `col` null they are
// checked and skipped without being kept (a column of a parameter this build does not know).
bool readColumn(BinReader& r, int vt, uint32_t rows, Column* col, const std::string& where, std::string& error) {
    // Reports a cell count that is not the row count, e.g. "… : 5 cells for 4 rows"; this error
    // goes to `error`, not to the reader.
    auto wrongCount = [&](uint32_t n) {
        error = where + ": " + std::to_string(n) + " cells for " + std::to_string(rows) + " rows";
        return false;
    };
    if (!isBufferType(vt)) {
        // Bytes per cell: booleans 1, int32 and float 4, the rest 8; 3 double cells take 24 bytes.
        const size_t width = vt == NERIX_VALUE_BOOL ? 1 : vt == NERIX_VALUE_INT32 || vt == NERIX_VALUE_FLOAT ? 4 : 8;
        uint32_t n = 0;
        if (!r.count(n, width, "table column")) return false;
        if (n != rows) return wrongCount(n);
        if (!col) {
            // Skipped in slices: an unknown column costs no memory of its size.
            char buf[4096];
            // Skips the cells in 4096-byte pieces: 10000 bytes go as 4096, 4096 and 1808.
            for (size_t left = size_t(n) * width; left;) {
                const size_t k = std::min(left, sizeof buf);
                if (!r.bytes(buf, k, "table column")) return false;
                left -= k;
            }
            return true;
        }
        // setType sizes the column's vector for `rows`, so the read below fills it exactly.
        col->setType(vt, rows);
        bool ok = true;
        withNumbers(*col, [&](auto& v) { ok = r.bytes(v.data(), size_t(n) * width, "table column"); });
        if (!ok) return false;
        if (vt == NERIX_VALUE_BOOL)
            for (auto& x : col->b) x = x != 0;
        return true;
    }
    // Each cell takes at least its 4-byte length: check the row count first.
    if (rows > r.left() / 4) return r.fail("cells of " + where + " exceed the input");
    if (col) {
        col->type = vt;
        col->start.reserve(rows);
        col->size.reserve(rows);
    }
    std::string cell;
    // Every cell is read even when `col` is null, which keeps the reader at the start of the next
    // column.
    for (uint32_t k = 0; k < rows; ++k) {
        if (!r.str(cell, "table cell")) return false;
        if (col) col->appendBytes(cell);
    }
    return true;
}

void writeParam(BinWriter& w, const Parameter& p) {
    // Name first, then the type byte: readParams needs both to find the node's parameter before it
    // reads the payload.
    w.str(p.name());
    int type = p.type();
    w.u8(static_cast<uint8_t>(type));
    switch (type) {
        case NERIX_PARAM_READONLY_TEXT:
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_FILE:
        case NERIX_PARAM_REFERENCE: w.str(p.text); break;
        case NERIX_PARAM_FLOAT: w.f64(p.f); break;
        case NERIX_PARAM_INT: w.i32(p.i); break;
        case NERIX_PARAM_BOOL: w.u8(p.b); break;
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
        case NERIX_PARAM_MATRIX2:
        case NERIX_PARAM_MATRIX3: w.array(p.vec); break;
        case NERIX_PARAM_CHOICE: {
            const auto& choices = p.desc->choices;
            // A selection outside the choice list is written as an empty name, which readParamBody
            // accepts only for a parameter type with no choices.
            w.str(p.selected >= 0 && p.selected < static_cast<int>(choices.size()) ? choices[p.selected].name : std::string());
            // Only as many choices as both the node's parameter lists and the type's description
            // have are written, paired by position.
            size_t n = std::min(p.choiceParams.size(), choices.size());
            w.u32(static_cast<uint32_t>(n));
            for (size_t c = 0; c < n; ++c) {
                w.str(choices[c].name);
                w.u32(static_cast<uint32_t>(p.choiceParams[c].size()));
                for (const auto& sub : p.choiceParams[c]) writeParam(w, *sub);
            }
            break;
        }
        case NERIX_PARAM_TABLE: {
            const Table* t = p.table.get();
            // A missing table is written as 0 rows and 0 columns.
            w.u32(t ? t->rows : 0);
            w.u32(t ? static_cast<uint32_t>(t->columns.size()) : 0);
            if (!t) break;
            for (size_t c = 0; c < t->columns.size(); ++c) {
                w.str(t->columns[c].name);
                // A column's cell type comes from the type description at the same position; a
                // column past the description gets NONE.
                int vt = c < p.desc->columns.size() ? p.desc->columns[c].valueType : NERIX_VALUE_NONE;
                w.u8(static_cast<uint8_t>(vt));
                writeColumn(w, t->columns[c], t->rows);
            }
            break;
        }
        case NERIX_PARAM_TRICOLOR: {
            // An unnamed colour space is written as an empty string.
            const char* space = colorSpaceName(p.space);
            w.str(space ? space : "");
            for (float c : p.coords) w.f32(c);
            break;
        }
        default: break;
    }
}

// Declared ahead because readParamBody calls it for the parameters inside each choice.
bool readParams(BinReader& r, std::vector<std::unique_ptr<Parameter>>& params, const std::string& where, std::string& error, int depth);

// Reads one parameter record into `p` (or, with `p` null, reads it to skip it).
bool readParamBody(BinReader& r, Parameter* p, int type, const std::string& at, std::string& error, int depth) {
    // Builds errors that name the parameter path in `at`; reader failures instead keep their
    // message in the reader.
    auto bad = [&](const std::string& why) {
        error = at + ": " + why;
        return false;
    };
    // Each payload is read into a local first, so with `p` null it is consumed and dropped.
    std::string text;
    switch (type) {
        case NERIX_PARAM_READONLY_TEXT:
        case NERIX_PARAM_STRING:
        case NERIX_PARAM_FILE:
        case NERIX_PARAM_REFERENCE:
            if (!r.str(text, "text parameter")) return false;
            if (p) p->text = text;
            return true;
        case NERIX_PARAM_FLOAT: {
            double f = 0;
            if (!r.f64(f, "float parameter")) return false;
            if (p) p->f = f;
            return true;
        }
        case NERIX_PARAM_INT: {
            int32_t i = 0;
            if (!r.i32(i, "int parameter")) return false;
            if (p) p->i = i;
            return true;
        }
        case NERIX_PARAM_BOOL: {
            uint8_t b = 0;
            if (!r.u8(b, "bool parameter")) return false;
            if (b > 1) return bad("boolean is not 0 or 1");
            if (p) p->b = b;
            return true;
        }
        case NERIX_PARAM_POINT:
        case NERIX_PARAM_DIRECTION:
        case NERIX_PARAM_MATRIX2:
        case NERIX_PARAM_MATRIX3: {
            std::vector<float> v;
            if (!r.array(v, "vector parameter")) return false;
            // Matrix2 needs 4 numbers, matrix3 9, points and directions 3.
            size_t want = type == NERIX_PARAM_MATRIX2 ? 4 : type == NERIX_PARAM_MATRIX3 ? 9 : 3;
            if (v.size() != want) return bad("expected " + std::to_string(want) + " numbers");
            if (p) p->vec = v;
            return true;
        }
        case NERIX_PARAM_CHOICE: {
            // `depth` grows by one per nested choice; readNodeHead starts each node's parameters
            // at 0.
            if (depth > maxChoiceDepth) return bad("choices nested too deeply");
            std::string selected;
            uint32_t n = 0;
            // Each choice entry takes at least 8 bytes: a 4-byte name length and a 4-byte
            // parameter count.
            if (!r.str(selected, "selected choice") || !r.count(n, 8, "choices")) return false;
            int sel = -1;
            if (p) {
                const auto& choices = p->desc->choices;
                for (size_t c = 0; c < choices.size(); ++c)
                    if (choices[c].name == selected) sel = static_cast<int>(c);
                // An empty selection is accepted only when the type has no choices at all; any
                // other name must be one of them.
                if (sel < 0 && !(selected.empty() && choices.empty())) return bad("\"" + selected + "\" is not one of its choices");
                p->selected = sel;
            }
            for (uint32_t k = 0; k < n; ++k) {
                std::string name;
                if (!r.str(name, "choice name")) return false;
                int idx = -1;
                if (p)
                    for (size_t c = 0; c < p->desc->choices.size(); ++c)
                        if (p->desc->choices[c].name == name) idx = static_cast<int>(c);
                if (p && idx < 0) nerix::log(Warning, "reading " + at + ": unknown choice \"" + name + "\" ignored");
                std::vector<std::unique_ptr<Parameter>> none;
                // Parameters of an unknown choice, or of a skipped parameter, go to the empty
                // `none`, so readParams logs and skips each of them while still reading them.
                auto& target = p && idx >= 0 ? p->choiceParams[idx] : none;
                if (!readParams(r, target, at + ", choice \"" + name + "\"", error, depth + 1)) return false;
            }
            return true;
        }
        case NERIX_PARAM_TABLE: {
            uint32_t rows = 0, ncols = 0;
            // Each column takes at least 5 bytes: a 4-byte name length and the cell-type byte.
            if (!r.u32(rows, "table rows") || !r.count(ncols, 5, "table columns")) return false;
            if (rows > Table::maxRows) return bad(std::to_string(rows) + " rows is too many");
            Table t;
            t.standalone = false;
            for (uint32_t c = 0; c < ncols; ++c) {
                std::string name;
                uint8_t vt = 0;
                if (!r.str(name, "column name") || !r.u8(vt, "cell type")) return false;
                std::string cat = at + ", column \"" + name + "\"";
                // Only cell types from TEXT to PATH are taken.
                if (vt < NERIX_VALUE_TEXT || vt > NERIX_VALUE_PATH) return error = cat + ": unknown cell type", false;
                // Columns are added only when `p` is set, so repeated names are caught only in a
                // table that is kept.
                if (t.columnIndex(name) >= 0) return error = cat + ": the column appears twice", false;
                if (p) t.addColumn(name);
                // The column read into is the one just added by addColumn.
                if (!readColumn(r, vt, rows, p ? &t.columns.back() : nullptr, cat, error)) return false;
            }
            if (!p) return true;
            // Rows a file announces must be there: a column it leaves out would be made of
            // cells the input never gave.
            if (rows)
                for (const auto& col : p->desc->columns)
                    if (t.columnIndex(col.name) < 0)
                        return bad(std::to_string(rows) + " rows announced, but no cells for column \"" + col.name + "\"");
            // The row count is set only after every column has been read with exactly that many
            // cells.
            t.rows = rows;
            std::string why;
            // assignTable can still refuse the table; its reason becomes the error for this
            // parameter.
            if (!assignTable(*p, std::move(t), why)) return bad(why);
            return true;
        }
        case NERIX_PARAM_TRICOLOR: {
            std::string space;
            float c[3];
            // All three coordinates are read before the space name is checked.
            if (!r.str(space, "colour space") || !r.f32(c[0], "colour") || !r.f32(c[1], "colour") || !r.f32(c[2], "colour"))
                return false;
            int code = colorSpaceCode(space);
            // The space is checked even when the parameter is skipped, so a bad space fails the
            // read either way.
            if (code < 0) return bad("unknown colour space \"" + space + "\"");
            if (p) {
                p->space = code;
                std::copy(c, c + 3, p->coords);
            }
            return true;
        }
        default: return bad("unknown parameter type " + std::to_string(type));
    }
}

// Each record from the file goes to the first node parameter of that name not yet used, so two
// records with the same name fill two same-named parameters in order, and a surplus one is
// skipped.
bool readParams(BinReader& r, std::vector<std::unique_ptr<Parameter>>& params, const std::string& where, std::string& error, int depth) {
    uint32_t n = 0;
    // At least 5 bytes per parameter: a 4-byte name length and the type byte.
    if (!r.count(n, 5, "parameters")) return false;
    std::vector<bool> used(params.size(), false);
    for (uint32_t k = 0; k < n; ++k) {
        std::string name;
        uint8_t type = 0;
        if (!r.str(name, "parameter name") || !r.u8(type, "parameter type")) return false;
        Parameter* target = nullptr;
        for (size_t i = 0; i < params.size() && !target; ++i)
            if (!used[i] && params[i]->name() == name) {
                used[i] = true;
                target = params[i].get();
            }
        std::string at = where + ", parameter \"" + name + "\"";
        // An unknown parameter's body is still read, with a null target, to keep the reader in
        // step.
        if (!target) {
            nerix::log(Warning, "reading " + where + ": unknown parameter \"" + name + "\" ignored");
        } else if (target->type() != type) {
            error = at + ": the file gives type \"" + parameterTypeName(type) + "\", the node type has \"" +
                    parameterTypeName(target->type()) + "\"";
            return false;
        }
        if (!readParamBody(r, target, type, at, error, depth)) return false;
    }
    return true;
}

}  // namespace

namespace {

void writeNodeBinAt(const Node& n, BinWriter& w, int depth) {
    // readNodeHead refuses the same depth, so a tree the reader would reject is never emitted; the
    // throw leaves serializeNode before w.str() is taken.
    if (depth > maxNodeDepth)
        throw std::length_error("a node tree nests deeper than " + std::to_string(maxNodeDepth) +
                                " levels, which no reader accepts; nothing was written");
    w.str(n.category);
    w.str(n.type);
    w.str(n.name);
    w.i32(n.id);
    w.str(n.comments);
    // Parameters go in the node's own order; the reader matches them by name, not by position.
    w.u32(static_cast<uint32_t>(n.params.size()));
    for (const auto& p : n.params) writeParam(w, *p);
    w.u32(static_cast<uint32_t>(n.children.size()));
    for (const auto& s : n.children) {
        w.str(s.name);  // the slot's name, whatever the node inside is called
        w.str(s.category);
        // An empty slot writes only its name, category and a 0 flag.
        w.u8(s.node ? 1 : 0);
        if (s.node) writeNodeBinAt(*s.node, w, depth + 1);
    }
    w.u8(n.isList);
    if (n.isList) {
        w.str(n.listClass);
        w.u32(static_cast<uint32_t>(n.list.size()));
        for (const auto& c : n.list) writeNodeBinAt(*c, w, depth + 1);
    }
    // Each raw entry is its name followed by writeValue's type byte and payload.
    w.u32(static_cast<uint32_t>(n.raw.size()));
    for (const auto& r : n.raw) {
        w.str(r.name);
        writeValue(w, *r.value);
    }
}

// A node being read: its head is read, its children, child list and raw data follow in the input.
// Nested nodes are read with this explicit stack, never by recursion on the input.
struct NodeFrame {
    // A frame passes through Children, then List if the file has a child list, then Raw, after
    // which it is popped.
    enum Stage { Children, List, Raw };
    NodePtr node;
    std::string where;
    int depth = 0;
    Stage stage = Children;
    uint32_t count = 0;  // children or list entries announced
    uint32_t done = 0;   // ... and read so far
    // One flag per child slot of the node type, so each slot is claimed at most once.
    std::vector<bool> usedSlot;
    // Where this node goes in the frame below: a slot index, the list (-1), or nowhere (-2: an
    // unknown child, read to be skipped).
    int target = -2;
};

// Reads a node's head (up to and including its count of children) into a new frame.
bool readNodeHead(BinReader& r, int depth, NodeFrame& f, std::string& error) {
    // The same limit the writer throws on, so any tree written can be read back.
    if (depth > maxNodeDepth) return error = "nodes nested deeper than " + std::to_string(maxNodeDepth) + " levels", false;
    std::string category, type, name, comments;
    int32_t id = 0;
    if (!r.str(category, "node category") || !r.str(type, "node type") || !r.str(name, "node name") || !r.i32(id, "node id") ||
        !r.str(comments, "node comments"))
        return false;
    f.where = "node " + category + "/" + type + " \"" + name + "\"";
    f.depth = depth;
    // createNode gives the node with its type's parameters, child slots and raw entries; the file
    // only fills these.
    f.node = createNode(category, type, name);
    if (!f.node) return error = f.where + ": unknown node type", false;
    f.node->id = id;
    f.node->comments = comments;
    // Choice nesting is counted per node, so it starts again at 0 here.
    if (!readParams(r, f.node->params, f.where, error, 0)) return false;
    // At least 9 bytes per child entry: two 4-byte string lengths and the presence flag.
    if (!r.count(f.count, 9, "children")) return false;
    f.usedSlot.assign(f.node->children.size(), false);
    return true;
}

bool readRawData(BinReader& r, NodeFrame& f, std::string& error) {
    // Each raw entry takes at least 5 bytes: a 4-byte name length and the value's type byte.
    uint32_t nraw = 0;
    if (!r.count(nraw, 5, "raw data")) return false;
    for (uint32_t k = 0; k < nraw; ++k) {
        std::string rawName;
        Value v;
        if (!r.str(rawName, "raw datum name") || !readValue(r, v, "raw datum")) return false;
        // The value is read in full before the lookup, so an unknown entry is consumed before it
        // is skipped.
        RawEntry* e = f.node->findRaw(rawName);
        if (!e) {
            nerix::log(Warning, "reading " + f.where + ": unknown raw datum \"" + rawName + "\" ignored");
            continue;
        }
        // The value's type must equal the entry's type from the node type; a mismatch fails the
        // whole read.
        if (v.type != e->type) return error = f.where + ", raw datum \"" + rawName + "\": type does not match the node type", false;
        e->value->takeFrom(v);
        e->value->standalone = false;
    }
    return true;
}

// Puts a finished node where its frame says, in the node of the frame below.
bool attach(NodeFrame& parentFrame, const NodeFrame& f, std::string& error) {
    // A skipped child (-2) is not attached and is dropped with its frame.
    Node& parent = *parentFrame.node;
    if (f.target == -2) return true;
    if (f.target == -1) {
        // A list holds only nodes whose category equals its list class.
        if (f.node->category != parent.listClass)
            return error = parentFrame.where + ": a child list of \"" + parent.listClass + "\" cannot hold a \"" +
                           f.node->category + "\" node",
                   false;
        parent.list.push_back(f.node);
    } else {
        ChildSlot& slot = parent.children[static_cast<size_t>(f.target)];
        if (f.node->category != slot.category)
            return error = parentFrame.where + ": child \"" + slot.name + "\" must be of category \"" + slot.category + "\"", false;
        slot.node = f.node;
    }
    // The parent link is set only once the node has a place in the parent.
    f.node->parent = parentFrame.node;
    return true;
}

}  // namespace

void writeNodeBin(const Node& n, BinWriter& w) { writeNodeBinAt(n, w, 0); }

NodePtr readNodeBin(BinReader& r, std::string& error) {
    // Failures from the reader leave `error` empty and keep their message in `r`; this copies it
    // over without overwriting a message set here.
    auto failed = [&]() -> NodePtr {
        if (error.empty()) error = r.error();
        return nullptr;
    };
    // The stack holds one frame per node still open, from the root at the bottom to the node being
    // read at the top; each turn of the loop does one step on the top frame.
    std::vector<NodeFrame> stack(1);
    if (!readNodeHead(r, 0, stack.back(), error)) return failed();
    while (true) {
        NodeFrame& f = stack.back();
        // With every child entry read comes the list flag.
        if (f.stage == NodeFrame::Children && f.done == f.count) {
            uint8_t isList = 0;
            if (!r.u8(isList, "list flag")) return failed();
            if (isList > 1) return error = f.where + ": bad list flag", nullptr;
            // The stage goes to Raw unless the flag announces a list, which switches it to List
            // below.
            f.stage = NodeFrame::Raw;
            f.done = f.count = 0;
            if (isList) {
                std::string cls;
                // At least 20 bytes per list entry: a node head has four 4-byte string lengths and
                // a 4-byte id.
                if (!r.str(cls, "list class") || !r.count(f.count, 20, "list children")) return failed();
                // The file's list must be the one the node type has, with the same class.
                if (!f.node->isList || cls != f.node->listClass)
                    return error = f.where + ": the node type has no child list of \"" + cls + "\"", nullptr;
                f.stage = NodeFrame::List;
            }
            continue;
        }
        if (f.stage == NodeFrame::List && f.done == f.count) f.stage = NodeFrame::Raw;
        if (f.stage == NodeFrame::Raw) {
            if (!readRawData(r, f, error)) return failed();
            // The root is done when its raw data is read; it needs no attaching.
            if (stack.size() == 1) return f.node;
            // Moved out before pop_back because `f` refers into the stack.
            NodeFrame finished = std::move(f);
            stack.pop_back();
            if (!attach(stack.back(), finished, error)) return nullptr;
            continue;
        }
        int target = -1;
        if (f.stage == NodeFrame::Children) {
            std::string childName, childCategory;
            uint8_t present = 0;
            if (!r.str(childName, "child name") || !r.str(childCategory, "child category") || !r.u8(present, "child flag"))
                return failed();
            if (present > 1) return error = f.where + ": bad child flag", nullptr;
            // claimChildSlot gets the used flags, the entry's name, its position and its category;
            // a null result means the entry has no slot.
            ChildSlot* slot = claimChildSlot(*f.node, f.usedSlot, childName, f.done, childCategory);
            ++f.done;
            if (!slot) {
                nerix::log(Warning, "reading " + f.where + ": unknown child \"" + childName + "\" ignored");
                target = -2;
            } else {
                // The slot is emptied first, so an entry marked absent leaves it empty and a
                // present one fills it when its frame is attached.
                slot->node.reset();
                target = static_cast<int>(slot - f.node->children.data());
            }
            // An absent child has no node in the input to read.
            if (!present) continue;
        } else {
            ++f.done;
        }
        // The child's frame carries where it goes: a slot index, -1 for the list, or -2 for
        // nowhere.
        NodeFrame child;
        child.target = target;
        const int depth = f.depth + 1;
        if (!readNodeHead(r, depth, child, error)) return failed();
        stack.push_back(std::move(child));  // `f` is not used past this point
    }
}

std::string serializeNode(const Node& n, bool binary) {
    // Binary: the 4-byte magic, the version, then the node.
    if (binary) {
        BinWriter w;
        w.raw(nodeMagic, 4);
        w.u32(nodeVersion);
        writeNodeBin(n, w);
        return w.str();
    }
    // XML: an XML declaration, then the node as written by writeNodeXml.
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("UTF-8");
    pugi::xml_node root = doc;
    writeNodeXml(n, root);
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    // The trailing newlines of the saved document are trimmed.
    std::string s = out.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

NodePtr parseNode(const char* data, size_t size, std::string& error) {
    // Null or empty input is refused before any form is tried.
    if (!data || size == 0) return error = "empty input", nullptr;
    // Input starting with the magic is taken as binary; anything else is tried as XML.
    if (size >= 4 && std::memcmp(data, nodeMagic, 4) == 0) {
        BinReader r(data + 4, size - 4);
        uint32_t version = 0;
        if (!r.u32(version, "version")) return error = r.error(), nullptr;
        if (version != nodeVersion) return error = "unsupported binary node version " + std::to_string(version), nullptr;
        NodePtr n = readNodeBin(r, error);
        if (!n) {
            if (error.empty()) error = r.error();
            return nullptr;
        }
        // The node must use all the input; extra bytes give an error such as "3 bytes after the
        // node".
        if (!r.atEnd()) return error = std::to_string(r.left()) + " bytes after the node", nullptr;
        return n;
    }
    // The input must be UTF-8 before pugixml parses it as UTF-8.
    if (!validUtf8(data, size)) return error = "not a node: the text is not UTF-8", nullptr;
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8);
    if (!res) return error = std::string("not a node: ") + res.description() + " at byte " + std::to_string(res.offset), nullptr;
    pugi::xml_node root = doc.document_element();
    if (!root) return error = "no <node> element", nullptr;
    return readNodeXml(root, error);
}

bool serializeNodeHandle(nerix_onode_t* node, bool binary, std::string& out) {
    // liveNode gives null for a handle it does not know; then `out` is left as it was.
    Node* n = liveNode(node);
    if (!n) return false;
    out = serializeNode(*n, binary);
    return true;
}

nerix_onode_t* parseNodeHandle(const char* data, size_t size, std::string& error) {
    NodePtr n = parseNode(data, size, error);
    if (!n) return nullptr;
    // holdExternal is called before the handle is returned to the caller.
    holdExternal(n);
    return n->handle();
}

}  // namespace nerix::node

using namespace nerix::node;

extern "C" NERIX_API char* nerixNode_serialize(nerix_onode_t* node, bool binary, int* size) {
    // `size` is zeroed first, so every failure path reports 0.
    if (size) *size = 0;
    return guarded("nerixNode_serialize", static_cast<char*>(nullptr), [&]() -> char* {
        Node* n = liveNode(node);
        if (!n) return nullptr;
        std::string s = serializeNode(*n, binary);
        // The length is returned through an int, so anything past INT32_MAX is refused rather than
        // cut.
        if (s.size() > INT32_MAX) {
            refuse("nerixNode_serialize", "the serialisation exceeds 2 GiB");
            return nullptr;
        }
        char* buf = nerix::makeBuffer(s.data(), s.size());
        // `size` is set only when a buffer was made.
        if (buf && size) *size = static_cast<int>(s.size());
        return buf;
    });
}
