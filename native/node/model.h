// Internal model of libnerixNode: values, tables, tri-colours, parameter descriptions, nodes and
// the hooks through which geometries and instances take part in scenes and their files.
//
// Handles given to the caller are the addresses of these objects (nerix_value_t* is a Value*,
// nerix_onode_t* a Node*, ...). Every object that can be handed out registers itself in its
// registry when it is built and leaves it when it is destroyed, so an incoming handle is looked up
// before use: a null, released or foreign pointer is treated as null, never dereferenced.
//
// Not thread-safe beyond the registries: callers serialise their calls (the module holds the
// interpreter lock across every call).
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../common/internal.h"
#include "nerixNode.h"

namespace pugi {
class xml_node;
}

namespace nerix::node {

class BinWriter;
class BinReader;
struct Table;
struct TriColor;
struct Node;
struct Parameter;
struct Scene;

// ---------------------------------------------------------------------------------------------
// Objects a streaming write hands to the caller where they lie (nerixScene_writeToStream): the
// scene, and the nodes, tables, geometries and instances it holds. The caller's sink runs code
// meanwhile, which could change or free what the writer is handing over, and the file would not
// be the scene of any one moment: until the write ends, changes to any of them are refused.
struct WriteGuarded {
    int writers = 0;  // streaming writes in progress that include this object
};

// True, with the refusal logged ("<function>: <what> is being written"), while `o` is written.
bool beingWritten(const WriteGuarded* o, const char* function, const char* what);

// ---------------------------------------------------------------------------------------------
// Values

// The elements of a number or byte value in one buffer, their C++ type given by the value's type
// code. Up to `inlineBytes` bytes (a scalar, a point, a 3x3 matrix of doubles) live inside the
// object: reading a parameter makes one value per call, and it should not allocate.
class Elements {
public:
    static constexpr size_t inlineBytes = 72;

    Elements() = default;
    Elements(const Elements& o) { copyFrom(o); }
    Elements& operator=(const Elements& o) {
        if (this != &o) copyFrom(o);
        return *this;
    }
    Elements(Elements&& o) noexcept { moveFrom(o); }
    Elements& operator=(Elements&& o) noexcept {
        if (this != &o) {
            std::free(heap_);
            heap_ = nullptr;
            moveFrom(o);
        }
        return *this;
    }
    ~Elements() { std::free(heap_); }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t byteSize() const { return count_ * elementSize_; }
    template <class T>
    const T* data() const {
        return reinterpret_cast<const T*>(bytes());
    }
    template <class T>
    T* data() {
        return reinterpret_cast<T*>(bytes());
    }
    template <class T>
    T at(size_t i) const {
        T v;
        std::memcpy(&v, bytes() + i * sizeof(T), sizeof(T));
        return v;
    }
    template <class T>
    void assign(const T* p, size_t n) {
        setSize(n, sizeof(T), false);
        if (n) std::memcpy(bytes(), p, n * sizeof(T));
    }
    template <class T>
    void assign(std::initializer_list<T> l) {
        assign(l.begin(), l.size());
    }
    // New elements are zero.
    template <class T>
    void resize(size_t n) {
        setSize(n, sizeof(T), true);
    }
    template <class T>
    void push_back(T v) {
        const size_t n = count_;
        setSize(n + 1, sizeof(T), true);
        std::memcpy(bytes() + n * sizeof(T), &v, sizeof(T));
    }
    void clear() { count_ = 0; }

private:
    const unsigned char* bytes() const { return heap_ ? heap_ : inline_; }
    unsigned char* bytes() { return heap_ ? heap_ : inline_; }
    void setSize(size_t n, size_t elementSize, bool zeroNew);
    void copyFrom(const Elements& o);
    void moveFrom(Elements& o) noexcept;

    size_t count_ = 0;
    size_t elementSize_ = 1;
    size_t capacity_ = inlineBytes;  // bytes
    unsigned char* heap_ = nullptr;
    alignas(8) unsigned char inline_[inlineBytes] = {};
};

// A value of one of the value type codes (NERIX_VALUE_*). Only the member of its kind is used.
struct Value {
    Value();
    ~Value();
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    // Values come and go on every parameter read: freed blocks are kept per thread for the next.
    static void* operator new(size_t size);
    static void operator delete(void* p) noexcept;

    int type = NERIX_VALUE_NONE;
    // True for a value that the caller owns (made by a create function, nerixParameter_value,
    // nerixTableValue_get): only such values may be released or taken over. Values that the
    // library keeps (raw data) are false.
    bool standalone = true;
    bool boolean = false;
    std::string text;  // NERIX_VALUE_TEXT, NERIX_VALUE_PATH
    Elements elements;  // NERIX_VALUE_INT32 (int32_t), UINT64, FLOAT, DOUBLE, BINARY (char)
    std::unique_ptr<Table> table;     // NERIX_VALUE_TABLE
    std::unique_ptr<TriColor> color;  // NERIX_VALUE_TRICOLOR

    std::unique_ptr<Value> clone() const;  // deep, standalone
    void assignFrom(const Value& other);   // deep copy of the content (type included)
    void takeFrom(Value& other);           // moves the content over (type included)
    void reset();                          // back to NERIX_VALUE_NONE
    int32_t count() const;                 // element count (nerixValue_size)
    std::string toString() const;
};

// The C++ element type of the number and byte value codes.
template <int VT>
struct ElementOf;
template <>
struct ElementOf<NERIX_VALUE_INT32> {
    using type = int32_t;
};
template <>
struct ElementOf<NERIX_VALUE_UINT64> {
    using type = uint64_t;
};
template <>
struct ElementOf<NERIX_VALUE_FLOAT> {
    using type = float;
};
template <>
struct ElementOf<NERIX_VALUE_DOUBLE> {
    using type = double;
};
template <>
struct ElementOf<NERIX_VALUE_BINARY> {
    using type = char;
};

// Colour spaces of tri-colours: a small fixed set, by code.
struct ColorSpace {
    int code;
    const char* name;
};
const std::vector<ColorSpace>& colorSpaces();
int colorSpaceCode(std::string_view name);  // -1 when unknown (ASCII case-insensitive match)
const char* colorSpaceName(int code);       // null when unknown

struct TriColor {
    TriColor();
    ~TriColor();
    TriColor(const TriColor&) = delete;
    TriColor& operator=(const TriColor&) = delete;

    bool standalone = true;  // false when a value or a parameter owns it
    int space = 0;
    float coords[3] = {0, 0, 0};
    std::unique_ptr<TriColor> clone() const;
};

// ---------------------------------------------------------------------------------------------
// Tables, stored by column: the cells of a column share one value type and sit in one array
// (numbers and booleans) or in one buffer with per-row offsets (texts, paths, bytes). No cell is
// an object of its own, so a table costs about the bytes of its cells.

inline bool isTextType(int vt) { return vt == NERIX_VALUE_TEXT || vt == NERIX_VALUE_PATH; }
inline bool isBufferType(int vt) { return isTextType(vt) || vt == NERIX_VALUE_BINARY; }

struct Column {
    std::string name;
    // The value type of every cell (1 to 8), or NERIX_VALUE_NONE while no cell has been set: then
    // every cell reads as a value of code 0. Cells never set in a typed column read as zero, false
    // or empty.
    int type = NERIX_VALUE_NONE;
    std::vector<int32_t> i32;
    std::vector<uint64_t> u64;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<uint8_t> b;  // booleans, 0 or 1
    // Texts, paths and bytes: row r is blob[start[r], start[r] + size[r]).
    std::vector<uint64_t> start;
    std::vector<uint32_t> size;
    std::string blob;
    uint64_t unused = 0;  // bytes of blob that no row refers to any more

    template <class T>
    std::vector<T>& numbers();
    template <class T>
    const std::vector<T>& numbers() const {
        return const_cast<Column*>(this)->numbers<T>();
    }
    std::string_view cellBytes(uint32_t r) const { return std::string_view(blob).substr(start[r], size[r]); }
    // Gives the column a type and `rows` zero cells of it.
    void setType(int vt, uint32_t rows);
    void resizeRows(uint32_t rows);
    // Appends the next row of a buffer column (rows are then given in order).
    void appendBytes(std::string_view bytes);
    void setBytes(uint32_t r, std::string_view bytes);
};

template <>
inline std::vector<int32_t>& Column::numbers<int32_t>() {
    return i32;
}
template <>
inline std::vector<uint64_t>& Column::numbers<uint64_t>() {
    return u64;
}
template <>
inline std::vector<float>& Column::numbers<float>() {
    return f32;
}
template <>
inline std::vector<double>& Column::numbers<double>() {
    return f64;
}
template <>
inline std::vector<uint8_t>& Column::numbers<uint8_t>() {
    return b;
}

// Calls f(std::vector<T>&) with the number array of a number or boolean column; false (f not
// called) for other types.
template <class C, class F>
bool withNumbers(C& column, F&& f) {
    switch (column.type) {
        case NERIX_VALUE_BOOL: f(column.b); return true;
        case NERIX_VALUE_INT32: f(column.i32); return true;
        case NERIX_VALUE_UINT64: f(column.u64); return true;
        case NERIX_VALUE_FLOAT: f(column.f32); return true;
        case NERIX_VALUE_DOUBLE: f(column.f64); return true;
        default: return false;
    }
}

// Named columns of equal length.
struct Table : WriteGuarded {
    Table();
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    static constexpr uint32_t maxRows = 1u << 24;  // refuses a resize that could only exhaust memory

    bool standalone = true;  // false when a value or a parameter owns it
    std::vector<Column> columns;
    uint32_t rows = 0;

    std::unique_ptr<Table> clone() const;
    int columnIndex(std::string_view name) const;  // -1 when missing
    bool addColumn(const std::string& name);       // false when it exists already
    bool resizeRows(uint32_t n);
    // One cell: a value of code 1 to 8, a number being a single element. The first cell set gives
    // an untyped column its type; a cell of another type is refused (a text and a path are alike).
    bool setCell(uint32_t column, uint32_t row, const Value& v, std::string& why);
    // A cell as a new standalone value (code 0 for a cell of an untyped column).
    std::unique_ptr<Value> cell(uint32_t column, uint32_t row) const;
};

Registry<Value>& valueRegistry();
Registry<Table>& tableRegistry();
Registry<TriColor>& triColorRegistry();
Registry<Parameter>& parameterRegistry();
Registry<Node>& nodeRegistry();
Registry<Scene>& sceneRegistry();

inline Value* liveValue(const void* h) { return valueRegistry().get(h); }
inline Table* liveTable(const void* h) { return tableRegistry().get(h); }
inline TriColor* liveTriColor(const void* h) { return triColorRegistry().get(h); }
inline Parameter* liveParameter(const void* h) { return parameterRegistry().get(h); }
inline Node* liveNode(const void* h) { return nodeRegistry().get(h); }
inline Scene* liveScene(const void* h) { return sceneRegistry().get(h); }

// Disposes of a value handed over by the caller: releases it when the caller owned it (a
// library-owned value handed back is left alone).
void consumeValue(Value* v);

const char* valueTypeName(int code);  // "text", "float64", ... ("?" for others)
int valueTypeFromName(std::string_view name);  // -1 when unknown
const char* parameterTypeName(int code);
int parameterTypeFromName(std::string_view name);

// ---------------------------------------------------------------------------------------------
// The node type catalogue (catalogue.cpp)

struct ParamDesc;
using ParamDescPtr = std::shared_ptr<const ParamDesc>;

struct ChoiceDesc {
    std::string name;
    std::vector<ParamDescPtr> params;
};

struct ColumnDesc {
    std::string name;
    int valueType = NERIX_VALUE_DOUBLE;  // 1 to 8
};

// The description of one parameter of a node type, with its default value.
struct ParamDesc {
    std::string name;
    int type = NERIX_PARAM_MISSING;
    std::string defText;
    double defFloat = 0;
    int32_t defInt = 0;
    bool defBool = false;
    std::vector<float> defVector;  // points, directions, matrices
    int defChoice = -1;            // index into choices
    std::vector<ChoiceDesc> choices;
    std::vector<ColumnDesc> columns;
    std::shared_ptr<const Table> defTable;  // every column, typed as `columns` says
    int defSpace = 0;
    float defCoords[3] = {0, 0, 0};
};

struct ChildDesc {
    std::string name;
    std::string category;
    std::string type;  // empty: the slot exists but starts empty
};

struct RawDesc {
    std::string name;
    int type = NERIX_VALUE_NONE;
    std::shared_ptr<const Value> def;
};

struct TypeDesc {
    std::string category;
    std::string type;
    std::vector<ParamDescPtr> params;
    // The top-level parameters by name, sorted by name: (name, index of its first parameter).
    std::vector<std::pair<std::string_view, uint32_t>> paramIndex;
    std::vector<ChildDesc> children;
    bool isList = false;
    std::string listClass;
    std::vector<RawDesc> raw;
};
using TypeDescPtr = std::shared_ptr<const TypeDesc>;

// Loads the embedded catalogue (and NERIX_CATALOGUE_FILE) once.
void ensureCatalogue();
TypeDescPtr findType(std::string_view category, std::string_view type);

// ---------------------------------------------------------------------------------------------
// Parameters (parameters.cpp)

// One parameter of one node: its description and its current value. Owned by the node; the
// handle stays valid as long as the node lives.
struct Parameter {
    explicit Parameter(const ParamDesc* d);
    // A table column parameter: the column's name and its cells' value type.
    Parameter(const std::string& columnName, int columnValueType);
    ~Parameter();
    Parameter(const Parameter&) = delete;
    Parameter& operator=(const Parameter&) = delete;

    const ParamDesc* desc = nullptr;  // null for a column parameter
    std::string columnName;
    int columnValueType = 0;

    std::string text;
    double f = 0;
    int32_t i = 0;
    bool b = false;
    std::vector<float> vec;
    int selected = -1;
    std::vector<std::vector<std::unique_ptr<Parameter>>> choiceParams;  // [choice][index]
    std::unique_ptr<Table> table;                                      // owned, never standalone
    std::vector<std::unique_ptr<Parameter>> columnParams;
    int space = 0;
    float coords[3] = {0, 0, 0};

    const std::string& name() const { return desc ? desc->name : columnName; }
    int type() const;
    std::unique_ptr<Parameter> clone() const;
    std::unique_ptr<Value> value() const;  // a new standalone value of the current value
    void resetToDefault();
};

std::unique_ptr<Parameter> makeParameter(const ParamDesc& d);  // with its default value

// Checks `v` against the parameter's type and stores it; false with `why` set on a mismatch. A
// table in a standalone value is taken over where its column types fit (the value is consumed).
bool assignParameter(Parameter& p, Value& v, std::string& why);
// Stores a table with every column of the parameter, each cell converted to its column's value
// type (a column the table lacks gets zero cells); the second form may empty `t`.
bool assignTable(Parameter& p, const Table& t, std::string& why);
bool assignTable(Parameter& p, Table&& t, std::string& why);
// The default table of a table parameter: every column typed, filled from (column name, cells).
using ColumnCells = std::vector<std::pair<std::string, std::vector<std::shared_ptr<const Value>>>>;
std::shared_ptr<const Table> defaultTable(const ParamDesc& d, const ColumnCells& cells, std::string& why);
// Bare-name look-up: the top level first, then sub-parameters of the selected choices.
Parameter* findParameter(const std::vector<std::unique_ptr<Parameter>>& params, std::string_view name);
// The same on a node, its top level found through the type's name index.
Parameter* findNodeParameter(const Node& n, std::string_view name);
Parameter* findTopParameter(const Node& n, std::string_view name);
// Below `p`, through its selected choice only, at any depth.
Parameter* findBelowSelected(const Parameter& p, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Nodes (nodes.cpp)

// A named child of a node type. The slot keeps its name whatever the node it holds is called:
// accessors and files find the child by the slot's name.
struct ChildSlot {
    std::string name;  // the node type's name for the child
    std::string category;
    std::shared_ptr<Node> node;
};

struct RawEntry {
    std::string name;
    int type = NERIX_VALUE_NONE;
    std::unique_ptr<Value> value;  // never standalone: its handle stays valid with the node
};

struct Node : std::enable_shared_from_this<Node>, WriteGuarded {
    Node();
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    TypeDescPtr desc;
    std::string category;
    std::string type;
    std::string name;
    std::string comments;
    int32_t id = 0;
    std::weak_ptr<Node> parent;
    std::vector<std::unique_ptr<Parameter>> params;
    std::vector<ChildSlot> children;
    bool isList = false;
    std::string listClass;
    std::vector<std::shared_ptr<Node>> list;
    std::vector<RawEntry> raw;
    bool nullNameForTest = false;  // see nerixTest_nodeNameNull

    // Arrays handed out with a count; rebuilt in place, so they stay valid until the node changes.
    std::vector<nerix_onode_t*> childArray;
    std::vector<nerix_onode_t*> listArray;
    // The parameters never change after the node is made: their array is made once, with them.
    std::vector<nerix_parameter_t*> paramArray;

    nerix_onode_t* handle() { return reinterpret_cast<nerix_onode_t*>(this); }
    const std::string& displayName() const { return name; }
    RawEntry* findRaw(std::string_view rawName);
};

using NodePtr = std::shared_ptr<Node>;

// A node of a catalogue type with its defaults and its default children; null (and a log
// message) for an unknown category or type.
NodePtr createNode(std::string_view category, std::string_view type, std::string_view name);
NodePtr copyNode(const Node& n);   // deep: children are copied too
NodePtr cloneNode(const Node& n);  // children are shared with the source

// Nodes the caller holds (made by create, clone, copy or parsing): kept alive until released.
void holdExternal(const NodePtr& n);
bool releaseExternal(Node* n);  // false when the node is not one the caller holds
bool isExternal(Node* n);

// Puts a copy of `child` into `parent` (see nerixNode_setChild); null with `why` on refusal,
// also when the tree would become deeper than files can hold (maxNodeDepth).
Node* setChild(Node& parent, const Node& child, std::string& why);

// The named child slot of `n` called `name`: by slot name first, then by the name of the node
// it holds (a renamed child). Null when there is none.
ChildSlot* findChildSlot(Node& n, std::string_view name);

// For readers: the first slot of `n` called `name` that is not filled yet (marked in `used`, one
// flag per slot); failing that, the slot at `position` when it is free and of `category` (files
// of earlier versions named a renamed child by its own name, in its slot's position). Null if none.
ChildSlot* claimChildSlot(Node& n, std::vector<bool>& used, const std::string& name, size_t position,
                          std::string_view category);

// Levels between `n` and the root of its tree (0 for a root), and levels below `n` (0 for a
// leaf); both stop counting past maxNodeDepth.
int depthInTree(const Node& n);
int treeHeight(const Node& n);

// ---------------------------------------------------------------------------------------------
// Serialisation of nodes (serialize_xml.cpp, serialize_bin.cpp)

// Levels of children below the root of a node tree. Readers refuse deeper input, and setChild
// and the writers refuse to build or write a deeper tree, so whatever is written reads back.
constexpr int maxNodeDepth = 128;
constexpr int maxChoiceDepth = 128;  // nesting of choices in files

// A text in the attribute `attr`, or base64-encoded in `attr` + "64" when it is not valid UTF-8 or
// holds control characters; and back (false with `error` when required and missing, or bad base64).
void writeXmlText(pugi::xml_node& e, const char* attr, const std::string& s);
bool readXmlText(const pugi::xml_node& e, const char* attr, std::string& out, bool required, std::string& error);

// The writers throw std::length_error for a tree deeper than maxNodeDepth (never built by this
// library, but a writer must not produce what its reader refuses).
void writeNodeXml(const Node& n, pugi::xml_node& parent);
// Builds a node tree from its element; null with `error` set (naming what is wrong) on bad input.
// Nested nodes are read with an explicit stack, never by recursion on the input.
NodePtr readNodeXml(const pugi::xml_node& element, std::string& error);
void writeNodeBin(const Node& n, BinWriter& w);
NodePtr readNodeBin(BinReader& r, std::string& error);

// A whole node in its text (VZXML <node> document) or binary ("VZND") form.
std::string serializeNode(const Node& n, bool binary);
// Parses a node serialised by serializeNode (either form, detected from the content).
NodePtr parseNode(const char* data, size_t size, std::string& error);

// ---------------------------------------------------------------------------------------------
// Geometries and instances: the hooks through which they take part in scenes.
//
// Geometry and Instance are defined by the geometry sources. A nerix_geom_t* handle is the
// address of a Geometry, a nerix_instance_t* the address of an Instance. The scene keeps them
// through GeometryPtr / InstancePtr and reaches them only through the functions below, which the
// geometry sources implement (geometry_hooks.cpp holds placeholders until they land: no geometry
// or instance exists yet, and a scene file holding one is refused).

struct Geometry;
struct Instance;

struct GeometryDeleter {
    void operator()(Geometry* g) const;  // calls destroyGeometry
};
struct InstanceDeleter {
    void operator()(Instance* i) const;  // calls destroyInstance
};
using GeometryPtr = std::unique_ptr<Geometry, GeometryDeleter>;
using InstancePtr = std::unique_ptr<Instance, InstanceDeleter>;

// The live geometry of a handle, or null (registry check).
Geometry* liveGeometry(const void* handle);
Instance* liveInstance(const void* handle);
// Deep copies (an instance copy shares its material with the source).
GeometryPtr copyGeometry(const Geometry& g);
InstancePtr copyInstance(const Instance& i);
// Takes over a geometry/instance that the caller holds (a create or copy result), as with
// keepOriginal false: the object becomes the scene's. Null when the caller does not hold it.
GeometryPtr adoptGeometry(Geometry* g);
InstancePtr adoptInstance(Instance* i);
void destroyGeometry(Geometry* g);
void destroyInstance(Instance* i);
// Adds `delta` to the writers of the object and of everything it holds that a write hands over:
// a node's parameter tables, children and list entries, a geometry's or instance's material.
void markWritten(Node& n, int delta);
void markWritten(Geometry& g, int delta);
void markWritten(Instance& i, int delta);
const std::string& geometryName(const Geometry& g);
// "mesh", "sphere" or "cone".
const char* geometryKind(const Geometry& g);
// Files: each writes one element / record and reads it back, refusing bad input with `error`.
void writeGeometryXml(const Geometry& g, pugi::xml_node& parent);
GeometryPtr readGeometryXml(const pugi::xml_node& element, std::string& error);
void writeGeometryBin(const Geometry& g, BinWriter& w);
GeometryPtr readGeometryBin(BinReader& r, std::string& error);
void writeInstanceXml(const Instance& i, pugi::xml_node& parent);
InstancePtr readInstanceXml(const pugi::xml_node& element, std::string& error);
void writeInstanceBin(const Instance& i, BinWriter& w);
InstancePtr readInstanceBin(BinReader& r, std::string& error);

// ---------------------------------------------------------------------------------------------
// Logging and guards

// A refused call: "<function>: <why>" at Warning level.
void refuse(const char* function, const std::string& why);

// Runs `f`, turning an escaping exception into a log message and `fallback`: nothing thrown inside
// the library ever reaches the caller (but the unwind of a thread that is being ended goes on).
template <class R, class F>
R guarded(const char* function, R fallback, F&& f) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (pthread_exit): it must unwind to its end
    } catch (const std::bad_alloc&) {
        nerix::log(Error, std::string(function) + ": out of memory");
    } catch (const std::exception& e) {
        nerix::log(Error, std::string(function) + ": " + e.what());
    } catch (...) {
        nerix::log(Error, std::string(function) + ": unexpected failure");
    }
    return fallback;
}

template <class F>
void guardedVoid(const char* function, F&& f) {
    guarded(function, 0, [&] {
        f();
        return 0;
    });
}

inline std::string textOf(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace nerix::node
