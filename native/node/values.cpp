// Values, tables and tri-colours: the model and the C functions over them.
#include <algorithm>
#include <cctype>

#include "model.h"
#include "numtext.h"

namespace nerix::node {

// ---- registries ----------------------------------------------------------------------------

Registry<Value>& valueRegistry() {
    // The pointer is allocated once and never deleted.
    static auto* r = new Registry<Value>;  // never destroyed: objects may outlive static teardown
    return *r;
}
// Same never-destroyed pattern as the value registry, for tables.
Registry<Table>& tableRegistry() {
    static auto* r = new Registry<Table>;
    return *r;
}
// Same never-destroyed pattern, for tri-colours.
Registry<TriColor>& triColorRegistry() {
    static auto* r = new Registry<TriColor>;
    return *r;
}

// Refusals are only logged as warnings; callers return their own fallback result after calling
// this.
void refuse(const char* function, const std::string& why) { nerix::log(Warning, std::string(function) + ": " + why); }

// ---- type names ----------------------------------------------------------------------------

namespace {
// Indexed by value type code; the static_asserts below tie the array lengths to the highest codes.
const char* const valueNames[] = {"none", "text", "bool", "int32", "uint64", "float32", "float64", "bytes", "path", "table", "tricolor"};
const char* const paramNames[] = {"missing", "readonly", "float", "int", "string", "file", "reference", "bool",
                                  "point", "direction", "choice", "table", "tricolor", "matrix2", "matrix3"};
static_assert(sizeof(valueNames) / sizeof(*valueNames) == NERIX_VALUE_TRICOLOR + 1, "a name per value type code");
static_assert(sizeof(paramNames) / sizeof(*paramNames) == NERIX_PARAM_MATRIX3 + 1, "a name per parameter type code");
}  // namespace

// Out-of-range codes give "?" instead of reading past the array.
const char* valueTypeName(int code) { return code >= NERIX_VALUE_NONE && code <= NERIX_VALUE_TRICOLOR ? valueNames[code] : "?"; }
// Names match exactly, case included; -1 means no type has that name.
int valueTypeFromName(std::string_view name) {
    for (int i = NERIX_VALUE_NONE; i <= NERIX_VALUE_TRICOLOR; ++i)
        if (name == valueNames[i]) return i;
    return -1;
}
// Same lookup scheme for parameter types; an unknown code gives "?".
const char* parameterTypeName(int code) { return code >= NERIX_PARAM_MISSING && code <= NERIX_PARAM_MATRIX3 ? paramNames[code] : "?"; }
int parameterTypeFromName(std::string_view name) {
    for (int i = NERIX_PARAM_MISSING; i <= NERIX_PARAM_MATRIX3; ++i)
        if (name == paramNames[i]) return i;
    return -1;
}

// ---- Elements ------------------------------------------------------------------------------

void Elements::setSize(size_t n, size_t elementSize, bool zeroNew) {
    // On a change of element size the count drops to zero, so `have` is 0 and no old bytes are
    // copied or kept.
    if (elementSize != elementSize_) count_ = 0;  // another element type: the old elements go
    // Guards n * elementSize against overflow before it is computed.
    if (n > SIZE_MAX / elementSize) throw std::bad_alloc();
    const size_t need = n * elementSize, have = count_ * elementSize;
    if (need > capacity_) {
        // Growth at least doubles: with capacity 16 and need 20, 32 bytes are allocated, so
        // repeated small growth stays amortised.
        size_t cap = std::max(need, capacity_ * 2);
        auto* p = static_cast<unsigned char*>(std::malloc(cap));
        if (!p) throw std::bad_alloc();
        // bytes() points at the inline or heap storage in use, so both cases are copied the same
        // way.
        std::memcpy(p, bytes(), have);
        std::free(heap_);
        heap_ = p;
        capacity_ = cap;
    }
    // Only the new tail is zeroed; existing elements keep their bytes.
    if (zeroNew && need > have) std::memset(bytes() + have, 0, need - have);
    elementSize_ = elementSize;
    count_ = n;
}

void Elements::copyFrom(const Elements& o) {
    // Sizing first makes the element size and capacity match `o` before the bytes are copied.
    setSize(o.count_, o.elementSize_, false);
    if (o.count_) std::memcpy(bytes(), o.bytes(), o.count_ * o.elementSize_);
}

// A heap buffer is taken over by pointer. Inline contents are copied, since they live inside `o`.
// Either way `o` is left empty, with inline capacity.
void Elements::moveFrom(Elements& o) noexcept {
    count_ = o.count_;
    elementSize_ = o.elementSize_;
    if (o.heap_) {
        heap_ = o.heap_;
        capacity_ = o.capacity_;
        o.heap_ = nullptr;
        o.capacity_ = inlineBytes;
    } else {
        capacity_ = inlineBytes;
        std::memcpy(inline_, o.inline_, count_ * elementSize_);
    }
    o.count_ = 0;
}

// ---- Value ---------------------------------------------------------------------------------

namespace {
// Blocks of freed values, kept per thread (a getter makes and releases one value per call).
enum class BlocksState : unsigned char { unused, alive, gone };
// Kept as a trivially destructible flag, so it stays readable after valueBlocks is destroyed
// during thread exit.
thread_local BlocksState blocksState = BlocksState::unused;  // trivially destructible
// A per-thread stack of up to 64 freed Value blocks, reused by Value::operator new.
struct ValueBlocks {
    static constexpr size_t capacity = 64;
    void* blocks[capacity];
    size_t count = 0;
    // The constructor runs on the first use of valueBlocks in a thread, which marks the pool
    // alive.
    ValueBlocks() { blocksState = BlocksState::alive; }
    // Cached blocks are handed back to the global heap when the thread ends.
    ~ValueBlocks() {
        blocksState = BlocksState::gone;  // values freed later in this thread go to the heap
        while (count) ::operator delete(blocks[--count]);
    }
};
thread_local ValueBlocks valueBlocks;
}  // namespace

// Under AddressSanitizer every value goes back to the heap, so a use after release is still seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool poolValues = true;
#else
constexpr bool poolValues = true;
#endif

void* Value::operator new(size_t size) {
    // Only blocks of exactly sizeof(Value) are reused. While the pool is not yet alive the flag
    // short-circuits, so new never touches valueBlocks itself.
    if (poolValues && size == sizeof(Value) && blocksState == BlocksState::alive && valueBlocks.count)
        return valueBlocks.blocks[--valueBlocks.count];
    return ::operator new(size);
}

void Value::operator delete(void* p) noexcept {
    // In the unused state this access constructs the pool, so the first delete in a thread creates
    // it. Once gone, or when 64 blocks are cached, the block goes to the heap.
    if (poolValues && p && blocksState != BlocksState::gone && valueBlocks.count < ValueBlocks::capacity) {
        valueBlocks.blocks[valueBlocks.count++] = p;
        return;
    }
    ::operator delete(p);
}

// Each Value enters the registry on construction and leaves it on destruction, so the registry
// holds every live value.
Value::Value() { valueRegistry().add(this); }
Value::~Value() { valueRegistry().remove(this); }

// Clears every member, dropping any owned table or tri-colour.
void Value::reset() {
    type = NERIX_VALUE_NONE;
    boolean = false;
    text.clear();
    elements.clear();
    table.reset();
    color.reset();
}

// A deep copy: table and tri-colour are cloned, and the clones are marked as owned by this value,
// not standalone.
void Value::assignFrom(const Value& o) {
    // Self-assignment is skipped, since reset() would otherwise clear the source before it is
    // read.
    if (&o == this) return;
    reset();
    type = o.type;
    boolean = o.boolean;
    text = o.text;
    elements = o.elements;
    if (o.table) {
        table = o.table->clone();
        table->standalone = false;
    }
    if (o.color) {
        color = o.color->clone();
        color->standalone = false;
    }
}

// Moves the contents of `o` and then resets `o`, so `o` ends as an empty none value.
void Value::takeFrom(Value& o) {
    if (&o == this) return;
    reset();
    type = o.type;
    boolean = o.boolean;
    text = std::move(o.text);
    elements = std::move(o.elements);
    table = std::move(o.table);
    color = std::move(o.color);
    o.reset();
}

std::unique_ptr<Value> Value::clone() const {
    auto v = std::make_unique<Value>();
    v->assignFrom(*this);
    return v;
}

// Texts count bytes, booleans 1, element types their elements, tables their rows, and tri-colours
// 3 when present. The result is clamped to INT32_MAX for the C interface.
int32_t Value::count() const {
    size_t n = 0;
    switch (type) {
        case NERIX_VALUE_TEXT:
        case NERIX_VALUE_PATH: n = text.size(); break;
        case NERIX_VALUE_BOOL: n = 1; break;
        case NERIX_VALUE_INT32:
        case NERIX_VALUE_UINT64:
        case NERIX_VALUE_FLOAT:
        case NERIX_VALUE_DOUBLE:
        case NERIX_VALUE_BINARY: n = elements.size(); break;
        case NERIX_VALUE_TABLE: n = table ? table->rows : 0; break;
        case NERIX_VALUE_TRICOLOR: n = color ? 3 : 0; break;
        default: n = 0;
    }
    return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX));
}

namespace {
// Two lowercase hex digits per byte, high nibble first; byte 0x3A gives "3a".
std::string hexOf(std::string_view b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (char c : b) {
        auto u = static_cast<unsigned char>(c);
        s.push_back(digits[u >> 4]);
        s.push_back(digits[u & 15]);
    }
    return s;
}

template <class T>
std::string elementsText(const Elements& e) {
    std::string s;
    appendNumbers(s, e.data<T>(), e.size());
    return s;
}

// One cell of a column as text, the way a value of the column's type prints.
void appendCellText(std::string& s, const Column& col, uint32_t r) {
    switch (col.type) {
        case NERIX_VALUE_TEXT:
        case NERIX_VALUE_PATH: s += col.cellBytes(r); break;
        case NERIX_VALUE_BINARY: s += hexOf(col.cellBytes(r)); break;
        case NERIX_VALUE_BOOL: s += col.b[r] ? "true" : "false"; break;
        case NERIX_VALUE_INT32: appendNumber(s, col.i32[r]); break;
        case NERIX_VALUE_UINT64: appendNumber(s, col.u64[r]); break;
        case NERIX_VALUE_FLOAT: appendNumber(s, col.f32[r]); break;
        case NERIX_VALUE_DOUBLE: appendNumber(s, col.f64[r]); break;
        default: break;
    }
}
}  // namespace

std::string Value::toString() const {
    switch (type) {
        case NERIX_VALUE_TEXT:
        // A text is returned as it is, with no escaping.
        case NERIX_VALUE_PATH: return text;
        case NERIX_VALUE_BOOL: return boolean ? "true" : "false";
        case NERIX_VALUE_INT32: return elementsText<int32_t>(elements);
        case NERIX_VALUE_UINT64: return elementsText<uint64_t>(elements);
        case NERIX_VALUE_FLOAT: return elementsText<float>(elements);
        case NERIX_VALUE_DOUBLE: return elementsText<double>(elements);
        case NERIX_VALUE_BINARY: return hexOf(std::string_view(elements.data<char>(), elements.size()));
        // The space name, then the three coordinates, each after a blank. An unknown space code
        // prints "?", and a missing colour prints an empty text.
        case NERIX_VALUE_TRICOLOR: {
            if (!color) return "";
            const char* n = colorSpaceName(color->space);
            std::string s = n ? n : "?";
            for (float c : color->coords) {
                s.push_back(' ');
                appendNumber(s, c);
            }
            return s;
        }
        case NERIX_VALUE_TABLE: {
            // One line of column names, then one line per row; cells joined by tabs.
            if (!table) return "";
            std::string s;
            for (size_t c = 0; c < table->columns.size(); ++c) {
                if (c) s.push_back('\t');
                s += table->columns[c].name;
            }
            for (uint32_t r = 0; r < table->rows; ++r) {
                s.push_back('\n');
                for (size_t c = 0; c < table->columns.size(); ++c) {
                    if (c) s.push_back('\t');
                    appendCellText(s, table->columns[c], r);
                }
            }
            return s;
        }
        default: return "";
    }
}

// Deletes only standalone values, so a value owned by something else is left alone; a null pointer
// is ignored.
void consumeValue(Value* v) {
    if (v && v->standalone) delete v;
}

// ---- colour spaces and tri-colours ---------------------------------------------------------

const std::vector<ColorSpace>& colorSpaces() {
    // Each entry pairs a space's code with its name; the lookups below scan this list in order.
    static const std::vector<ColorSpace> spaces = {
        {0, "srgb"}, {1, "linear_srgb"}, {2, "adobergb"}, {3, "xyz"}, {4, "rec2020"}, {5, "acescg"}};
    return spaces;
}

// Only `name` is folded to lower case, so the stored names must be lower case for a match. "SRGB"
// gives the code of "srgb", and -1 means no match.
int colorSpaceCode(std::string_view name) {
    for (const auto& s : colorSpaces()) {
        std::string_view n = s.name;
        // Names of another length are skipped before any character compare.
        if (n.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; ++i)
            same = n[i] == ((name[i] >= 'A' && name[i] <= 'Z') ? char(name[i] - 'A' + 'a') : name[i]);
        if (same) return s.code;
    }
    return -1;
}

// Returns null for an unknown code, which callers turn into "?", an empty attribute or a null C
// result.
const char* colorSpaceName(int code) {
    for (const auto& s : colorSpaces())
        if (s.code == code) return s.name;
    return nullptr;
}

// Tri-colours are registered the same way as values.
TriColor::TriColor() { triColorRegistry().add(this); }
TriColor::~TriColor() { triColorRegistry().remove(this); }

// Copies space and coordinates into a new, separately registered object.
std::unique_ptr<TriColor> TriColor::clone() const {
    auto c = std::make_unique<TriColor>();
    c->space = space;
    std::copy(coords, coords + 3, c->coords);
    return c;
}

// ---- columns and tables --------------------------------------------------------------------

void Column::setType(int vt, uint32_t n) {
    // Every storage is cleared, not only the old type's, so no data of an earlier type survives.
    // resizeRows then sizes the new type's storage.
    type = vt;
    i32.clear();
    u64.clear();
    f32.clear();
    f64.clear();
    b.clear();
    start.clear();
    size.clear();
    blob.clear();
    unused = 0;
    resizeRows(n);
}

void Column::resizeRows(uint32_t n) {
    // Number columns resize their one vector.
    if (withNumbers(*this, [&](auto& v) { v.resize(n); })) return;
    if (!isBufferType(type)) return;
    // Cells cut off by shrinking are counted as unused bytes, so setBytes's repack can reclaim
    // them later.
    for (size_t r = n; r < size.size(); ++r) unused += size[r];
    // New rows of text or bytes start as empty cells: start 0, size 0.
    start.resize(n, 0);
    size.resize(n, 0);
}

// Appends a cell at the end of the blob. readColumn builds columns this way, row by row, which
// leaves no unused bytes.
void Column::appendBytes(std::string_view bytes) {
    // Sizes are stored as uint32_t, so a larger cell is refused by exception.
    if (bytes.size() > UINT32_MAX) throw std::length_error("a table cell holds at most 4 GiB - 1 bytes");
    start.push_back(blob.size());
    size.push_back(static_cast<uint32_t>(bytes.size()));
    blob.append(bytes);
}

// Replaces cell `r`, which must already exist, by appending the new bytes and pointing the cell at
// them; the old bytes stay in the blob, counted as unused.
void Column::setBytes(uint32_t r, std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) throw std::length_error("a table cell holds at most 4 GiB - 1 bytes");
    unused += size[r];
    start[r] = blob.size();
    size[r] = static_cast<uint32_t>(bytes.size());
    blob.append(bytes);
    // Cells set out of order or set again leave their old bytes behind: repack once they are
    // most of the buffer, so no order of calls makes the buffer grow without bound.
    if (unused > 4096 && unused > blob.size() / 2) {
        std::string packed;
        packed.reserve(blob.size() - unused);
        for (size_t k = 0; k < start.size(); ++k) {
            const uint64_t at = packed.size();
            packed.append(blob, start[k], size[k]);
            start[k] = at;
        }
        blob.swap(packed);
        unused = 0;
    }
}

// Tables are registered the same way as values.
Table::Table() { tableRegistry().add(this); }
Table::~Table() { tableRegistry().remove(this); }

// Copies the row count and every column with its storage; the clone's ownership flag is left for
// the caller to set.
std::unique_ptr<Table> Table::clone() const {
    auto t = std::make_unique<Table>();
    t->rows = rows;
    t->columns = columns;
    return t;
}

// Linear search by exact name; -1 when absent.
int Table::columnIndex(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return static_cast<int>(i);
    return -1;
}

// Refuses a name already present. The new column has no storage sized yet; its first setCell gives
// it a type and sizes it to `rows`.
bool Table::addColumn(const std::string& name) {
    if (columnIndex(name) >= 0) return false;
    columns.emplace_back();
    columns.back().name = name;
    return true;
}

bool Table::resizeRows(uint32_t n) {
    // Refused above maxRows without changing anything; otherwise every column follows the new
    // count.
    if (n > maxRows) return false;
    for (auto& col : columns) col.resizeRows(n);
    rows = n;
    return true;
}

// Stores one value in a cell, checking range, type and size first. The first value stored fixes an
// untyped column's type. For example, int32 7 at row 1 of an untyped column in a 3-row table makes
// it an int32 column of 3 rows, then sets row 1.
bool Table::setCell(uint32_t c, uint32_t r, const Value& v, std::string& why) {
    if (c >= columns.size() || r >= rows) return why = "cell (" + std::to_string(c) + ", " + std::to_string(r) + ") out of range", false;
    // Only codes 1 to 8 fit a cell; none, table and tri-colour values are refused.
    if (v.type < NERIX_VALUE_TEXT || v.type > NERIX_VALUE_PATH)
        return why = std::string("a cell takes a value of code 1 to 8, not ") + valueTypeName(v.type), false;
    Column& col = columns[c];
    // Text and path values are interchangeable where isTextType says both are texts; any other
    // mismatch is refused.
    const bool sameKind = col.type == v.type || (isTextType(col.type) && isTextType(v.type));
    if (col.type != NERIX_VALUE_NONE && !sameKind)
        return why = "column \"" + col.name + "\" holds " + valueTypeName(col.type) + " cells, not " + valueTypeName(v.type), false;
    // Number values must hold exactly one element; texts, bytes and booleans are not counted this
    // way.
    const bool number = !isBufferType(v.type) && v.type != NERIX_VALUE_BOOL;
    if (number && v.elements.size() != 1)
        return why = "a table cell holds one number, not " + std::to_string(v.elements.size()), false;
    if (col.type == NERIX_VALUE_NONE) col.setType(v.type, rows);
    switch (v.type) {
        case NERIX_VALUE_TEXT:
        // A path stored in a text column, or the reverse, keeps the column's type; only the bytes
        // are stored.
        case NERIX_VALUE_PATH: col.setBytes(r, v.text); break;
        case NERIX_VALUE_BINARY: col.setBytes(r, std::string_view(v.elements.data<char>(), v.elements.size())); break;
        case NERIX_VALUE_BOOL: col.b[r] = v.boolean ? 1 : 0; break;
        case NERIX_VALUE_INT32: col.i32[r] = v.elements.at<int32_t>(0); break;
        case NERIX_VALUE_UINT64: col.u64[r] = v.elements.at<uint64_t>(0); break;
        case NERIX_VALUE_FLOAT: col.f32[r] = v.elements.at<float>(0); break;
        case NERIX_VALUE_DOUBLE: col.f64[r] = v.elements.at<double>(0); break;
        default: break;
    }
    return true;
}

// No range check is made, so callers must pass a column and row inside the table, as
// nerixTableValue_get does. The value takes the column's type, so an untyped column gives an empty
// none value.
std::unique_ptr<Value> Table::cell(uint32_t c, uint32_t r) const {
    auto v = std::make_unique<Value>();
    const Column& col = columns[c];
    v->type = col.type;
    switch (col.type) {
        case NERIX_VALUE_TEXT:
        case NERIX_VALUE_PATH: v->text = col.cellBytes(r); break;
        case NERIX_VALUE_BINARY: {
            std::string_view b = col.cellBytes(r);
            v->elements.assign(b.data(), b.size());
            break;
        }
        case NERIX_VALUE_BOOL: v->boolean = col.b[r] != 0; break;
        case NERIX_VALUE_INT32: v->elements.assign({col.i32[r]}); break;
        case NERIX_VALUE_UINT64: v->elements.assign({col.u64[r]}); break;
        case NERIX_VALUE_FLOAT: v->elements.assign({col.f32[r]}); break;
        case NERIX_VALUE_DOUBLE: v->elements.assign({col.f64[r]}); break;
        default: break;
    }
    return v;
}

// ---- base64 --------------------------------------------------------------------------------

namespace {
// The 64 output characters; a 6-bit group's value is its index here.
const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The inverse of the alphabet above; '=' and every other character give -1.
int b64Index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

// Each 3 input bytes become 4 characters. A tail of 1 byte gives 2 characters and "==", and a tail
// of 2 gives 3 characters and "=". So 4 bytes give 8 characters, the size reserved here.
std::string base64Encode(const char* data, size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(b64[v >> 18]);
        out.push_back(b64[(v >> 12) & 63]);
        out.push_back(b64[(v >> 6) & 63]);
        out.push_back(b64[v & 63]);
    }
    if (i < n) {
        uint32_t v = p[i] << 16;
        if (i + 1 < n) v |= p[i + 1] << 8;
        out.push_back(b64[v >> 18]);
        out.push_back(b64[(v >> 12) & 63]);
        out.push_back(i + 1 < n ? b64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Blanks anywhere are dropped first, so wrapped text decodes. The rest must come in groups of 4,
// with '=' only at the end of the last group. An empty text decodes to no bytes and succeeds.
bool base64Decode(std::string_view text, std::vector<char>& out) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (!isBlank(c)) clean.push_back(c);
    out.clear();
    if (clean.size() % 4) return false;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        int a = b64Index(clean[i]), b = b64Index(clean[i + 1]);
        bool last = i + 4 == clean.size();
        bool pad2 = clean[i + 2] == '=', pad3 = clean[i + 3] == '=';
        // "AB=C" is refused because a third-place '=' must be followed by a fourth-place '='.
        if (a < 0 || b < 0 || ((pad2 || pad3) && !last) || (pad2 && !pad3)) return false;
        int c = pad2 ? 0 : b64Index(clean[i + 2]);
        int d = pad3 ? 0 : b64Index(clean[i + 3]);
        if (c < 0 || d < 0) return false;
        // Four 6-bit values form 24 bits; each '=' drops one output byte from the end.
        uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out.push_back(static_cast<char>(v >> 16));
        if (!pad2) out.push_back(static_cast<char>((v >> 8) & 255));
        if (!pad3) out.push_back(static_cast<char>(v & 255));
    }
    return true;
}

}  // namespace nerix::node

// ---- C functions ---------------------------------------------------------------------------

using namespace nerix::node;

namespace {

// Gives up unique ownership and returns the Value as the opaque C handle.
nerix_value_t* handOut(std::unique_ptr<Value> v) { return reinterpret_cast<nerix_value_t*>(v.release()); }

// Builds a value from `count` elements of T. A negative count, or null data with a positive count,
// is refused with a null result, while null data with count 0 gives an empty value of the type.
template <class T>
nerix_value_t* vectorValue(const char* fn, int type, const T* data, int count) {
    return guarded(fn, static_cast<nerix_value_t*>(nullptr), [&]() -> nerix_value_t* {
        if (count < 0) {
            refuse(fn, "negative element count " + std::to_string(count));
            return nullptr;
        }
        if (!data && count > 0) {
            refuse(fn, "no data for " + std::to_string(count) + " elements");
            return nullptr;
        }
        auto v = std::make_unique<Value>();
        v->type = type;
        if (count) v->elements.assign(data, static_cast<size_t>(count));
        return handOut(std::move(v));
    });
}

template <class T>
nerix_value_t* scalarValue(const char* fn, int type, T x) {
    return guarded(fn, static_cast<nerix_value_t*>(nullptr), [&] {
        auto v = std::make_unique<Value>();
        v->type = type;
        v->elements.assign({x});
        return handOut(std::move(v));
    });
}

}  // namespace

extern "C" {

NERIX_API nerix_value_t* nerixValue_create(void) {
    return guarded("nerixValue_create", static_cast<nerix_value_t*>(nullptr), [] { return handOut(std::make_unique<Value>()); });
}

NERIX_API nerix_value_t* nerixValue_create_c_str(const char* text) {
    return guarded("nerixValue_create_c_str", static_cast<nerix_value_t*>(nullptr), [&] {
        auto v = std::make_unique<Value>();
        v->type = NERIX_VALUE_TEXT;
        v->text = textOf(text);
        return handOut(std::move(v));
    });
}

NERIX_API nerix_value_t* nerixValue_create_text(const char* text, int size) {
    return guarded("nerixValue_create_text", static_cast<nerix_value_t*>(nullptr), [&]() -> nerix_value_t* {
        // `size` counts bytes, so embedded zero bytes are kept; null text is allowed only with
        // size 0.
        if (size < 0 || (!text && size > 0)) {
            refuse("nerixValue_create_text", "no text of " + std::to_string(size) + " bytes");
            return nullptr;
        }
        auto v = std::make_unique<Value>();
        v->type = NERIX_VALUE_TEXT;
        if (size) v->text.assign(text, static_cast<size_t>(size));
        return handOut(std::move(v));
    });
}

NERIX_API nerix_value_t* nerixValue_create_bool(bool value) {
    return guarded("nerixValue_create_bool", static_cast<nerix_value_t*>(nullptr), [&] {
        auto v = std::make_unique<Value>();
        v->type = NERIX_VALUE_BOOL;
        v->boolean = value;
        return handOut(std::move(v));
    });
}

NERIX_API nerix_value_t* nerixValue_create_int32(int32_t value) {
    return scalarValue("nerixValue_create_int32", NERIX_VALUE_INT32, value);
}
NERIX_API nerix_value_t* nerixValue_create_uint64(uint64_t value) {
    return scalarValue("nerixValue_create_uint64", NERIX_VALUE_UINT64, value);
}
NERIX_API nerix_value_t* nerixValue_create_float(float value) {
    return scalarValue("nerixValue_create_float", NERIX_VALUE_FLOAT, value);
}
NERIX_API nerix_value_t* nerixValue_create_double(double value) {
    return scalarValue("nerixValue_create_double", NERIX_VALUE_DOUBLE, value);
}
NERIX_API nerix_value_t* nerixValue_create_vec_char(const char* data, int count) {
    return vectorValue("nerixValue_create_vec_char", NERIX_VALUE_BINARY, data, count);
}
NERIX_API nerix_value_t* nerixValue_create_vec_int32_t(const int32_t* data, int count) {
    return vectorValue("nerixValue_create_vec_int32_t", NERIX_VALUE_INT32, data, count);
}
NERIX_API nerix_value_t* nerixValue_create_vec_uint64_t(const uint64_t* data, int count) {
    return vectorValue("nerixValue_create_vec_uint64_t", NERIX_VALUE_UINT64, data, count);
}
NERIX_API nerix_value_t* nerixValue_create_vec_float(const float* data, int count) {
    return vectorValue("nerixValue_create_vec_float", NERIX_VALUE_FLOAT, data, count);
}
NERIX_API nerix_value_t* nerixValue_create_vec_double(const double* data, int count) {
    return vectorValue("nerixValue_create_vec_double", NERIX_VALUE_DOUBLE, data, count);
}

NERIX_API nerix_value_t* nerixValue_create_table(nerix_tablevalue_t* table) {
    // A standalone table is taken over, so its handle then belongs to the value and
    // nerixTableValue_release refuses it. An owned table is copied instead.
    return guarded("nerixValue_create_table", static_cast<nerix_value_t*>(nullptr), [&]() -> nerix_value_t* {
        Table* t = liveTable(table);
        if (!t) {
            refuse("nerixValue_create_table", "no table");
            return nullptr;
        }
        auto v = std::make_unique<Value>();
        v->type = NERIX_VALUE_TABLE;
        if (t->standalone) {
            v->table.reset(t);  // taken over
        } else {
            v->table = t->clone();  // someone else's: a copy
        }
        // Either way the table held is marked as owned by the new value.
        v->table->standalone = false;
        return handOut(std::move(v));
    });
}

NERIX_API nerix_value_t* nerixValue_create_tricolor(nerix_tricolor_t* color) {
    // Same ownership rule as for tables: a standalone tri-colour is taken over, and an owned one
    // is copied.
    return guarded("nerixValue_create_tricolor", static_cast<nerix_value_t*>(nullptr), [&]() -> nerix_value_t* {
        TriColor* c = liveTriColor(color);
        if (!c) {
            refuse("nerixValue_create_tricolor", "no tri-colour");
            return nullptr;
        }
        auto v = std::make_unique<Value>();
        v->type = NERIX_VALUE_TRICOLOR;
        if (c->standalone) {
            v->color.reset(c);
        } else {
            v->color = c->clone();
        }
        v->color->standalone = false;
        return handOut(std::move(v));
    });
}

// Null pointers and handles not found alive are ignored. An owned value is refused. Only a
// successful delete bumps the release counter and nulls the caller's handle.
NERIX_API void nerixValue_release(nerix_value_t** value) {
    guardedVoid("nerixValue_release", [&] {
        if (!value) return;
        Value* v = liveValue(*value);
        if (!v) return;
        if (!v->standalone) {
            refuse("nerixValue_release", "the value belongs to the library and is not released");
            return;
        }
        delete v;
        // The counter reference is looked up once, on the first release.
        static auto& released = nerix::releaseCounter("value");
        released.fetch_add(1, std::memory_order_relaxed);
        *value = nullptr;
    });
}

// An unknown handle reads as a none value.
NERIX_API int nerixValue_type(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v ? v->type : NERIX_VALUE_NONE;
}

NERIX_API int32_t nerixValue_size(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v ? v->count() : 0;
}

// Unknown handles print as an empty text; the text is returned through makeText.
NERIX_API char* nerixValue_toString(nerix_value_t* value) {
    return guarded("nerixValue_toString", static_cast<char*>(nullptr), [&] {
        Value* v = liveValue(value);
        return nerix::makeText(v ? v->toString() : std::string());
    });
}

// False both for a false boolean and for any handle that is not a live boolean value.
NERIX_API bool nerixValue_get_bool(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v && v->type == NERIX_VALUE_BOOL && v->boolean;
}

// Points into the value's own elements, which stay valid while the value lives unchanged;
// nerixValue_size gives their count.
NERIX_API const float* nerixValue_get_float(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v && v->type == NERIX_VALUE_FLOAT ? v->elements.data<float>() : nullptr;
}

NERIX_API const int32_t* nerixValue_get_int32(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v && v->type == NERIX_VALUE_INT32 ? v->elements.data<int32_t>() : nullptr;
}

NERIX_API const double* nerixValue_get_double(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v && v->type == NERIX_VALUE_DOUBLE ? v->elements.data<double>() : nullptr;
}

NERIX_API const uint64_t* nerixValue_get_uint64(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v && v->type == NERIX_VALUE_UINT64 ? v->elements.data<uint64_t>() : nullptr;
}

NERIX_API const char* nerixValue_get_binary(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v && v->type == NERIX_VALUE_BINARY ? v->elements.data<char>() : nullptr;
}

// The tri-colour stays owned by the value, so nerixTriColor_release refuses this handle.
NERIX_API nerix_tricolor_t* nerixValue_get_color(nerix_value_t* value) {
    Value* v = liveValue(value);
    return v && v->type == NERIX_VALUE_TRICOLOR ? reinterpret_cast<nerix_tricolor_t*>(v->color.get()) : nullptr;
}

// ---- tables ----

NERIX_API nerix_tablevalue_t* nerixTableValue_create(void) {
    // The handle is a fresh Table, registered on construction.
    return guarded("nerixTableValue_create", static_cast<nerix_tablevalue_t*>(nullptr),
                   [] { return reinterpret_cast<nerix_tablevalue_t*>(new Table); });
}

// Same rules as nerixValue_release: owned tables are refused, and only a successful delete nulls
// the handle.
NERIX_API void nerixTableValue_release(nerix_tablevalue_t** table) {
    guardedVoid("nerixTableValue_release", [&] {
        if (!table) return;
        Table* t = liveTable(*table);
        if (!t) return;
        if (!t->standalone) {
            refuse("nerixTableValue_release", "the table belongs to a value or a parameter and is not released");
            return;
        }
        delete t;
        static auto& released = nerix::releaseCounter("table");
        released.fetch_add(1, std::memory_order_relaxed);
        *table = nullptr;
    });
}

// Duplicate names are refused with a warning; the table is left unchanged.
NERIX_API void nerixTableValue_addColumn(nerix_tablevalue_t* table, const char* name) {
    guardedVoid("nerixTableValue_addColumn", [&] {
        Table* t = liveTable(table);
        if (!t || !name) {
            refuse("nerixTableValue_addColumn", t ? "no column name" : "no table");
            return;
        }
        if (!t->addColumn(name)) refuse("nerixTableValue_addColumn", std::string("column \"") + name + "\" exists already");
    });
}

NERIX_API bool nerixTableValue_hasColumn(nerix_tablevalue_t* table, const char* name) {
    Table* t = liveTable(table);
    return t && name && t->columnIndex(name) >= 0;
}

// A missing table, name or column gives UINT32_MAX, a value no column index reaches below maxRows.
NERIX_API uint32_t nerixTableValue_columnIndex(nerix_tablevalue_t* table, const char* name) {
    Table* t = liveTable(table);
    int i = t && name ? t->columnIndex(name) : -1;
    if (i < 0) {
        refuse("nerixTableValue_columnIndex", std::string("no column \"") + textOf(name) + "\"");
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(i);
}

NERIX_API uint32_t nerixTableValue_numRows(nerix_tablevalue_t* table) {
    Table* t = liveTable(table);
    return t ? t->rows : 0;
}

NERIX_API uint32_t nerixTableValue_numColumns(nerix_tablevalue_t* table) {
    Table* t = liveTable(table);
    return t ? static_cast<uint32_t>(t->columns.size()) : 0;
}

NERIX_API void nerixTableValue_resizeRows(nerix_tablevalue_t* table, uint32_t rows) {
    guardedVoid("nerixTableValue_resizeRows", [&] {
        Table* t = liveTable(table);
        if (!t) return refuse("nerixTableValue_resizeRows", "no table");
        // Over maxRows the table keeps its rows and the refusal is logged.
        if (!t->resizeRows(rows))
            refuse("nerixTableValue_resizeRows", std::to_string(rows) + " rows is more than a table holds (" +
                                                     std::to_string(Table::maxRows) + ")");
    });
}

NERIX_API nerix_value_t* nerixTableValue_get(nerix_tablevalue_t* table, uint32_t column, uint32_t row) {
    return guarded("nerixTableValue_get", static_cast<nerix_value_t*>(nullptr), [&]() -> nerix_value_t* {
        Table* t = liveTable(table);
        // The range is checked here, since Table::cell does no checking.
        if (!t || column >= t->columns.size() || row >= t->rows) {
            refuse("nerixTableValue_get", t ? "cell (" + std::to_string(column) + ", " + std::to_string(row) + ") out of range"
                                            : "no table");
            return nullptr;
        }
        return handOut(t->cell(column, row));
    });
}

NERIX_API bool nerixTableValue_set(nerix_tablevalue_t* table, uint32_t column, uint32_t row, nerix_value_t* value) {
    // The value is looked up before guarded runs, so the Consume guard below receives it on every
    // path.
    Value* v = liveValue(value);
    return guarded("nerixTableValue_set", false, [&] {
        // On every exit, including refusals, the value is consumed: a standalone argument is
        // deleted, success or not, and the caller must not use its handle afterwards.
        struct Consume {
            Value* v;
            ~Consume() { consumeValue(v); }
        } consume{v};
        Table* t = liveTable(table);
        if (!t) return refuse("nerixTableValue_set", "no table"), false;
        if (!v) return refuse("nerixTableValue_set", "no value"), false;
        std::string why;
        if (!t->setCell(column, row, *v, why)) return refuse("nerixTableValue_set", why), false;
        return true;
    });
}

// ---- tri-colours ----

NERIX_API nerix_tricolor_t* nerixTriColor_create_name(const char* space, float x, float y, float z) {
    return guarded("nerixTriColor_create_name", static_cast<nerix_tricolor_t*>(nullptr), [&]() -> nerix_tricolor_t* {
        // Case-insensitive lookup. On failure the warning lists every known space name, joined by
        // ", ".
        int code = space ? colorSpaceCode(space) : -1;
        if (code < 0) {
            std::string known;
            for (const auto& s : colorSpaces()) known += (known.empty() ? "" : ", ") + std::string(s.name);
            refuse("nerixTriColor_create_name", "unknown colour space \"" + textOf(space) + "\" (known: " + known + ")");
            return nullptr;
        }
        auto* c = new TriColor;
        c->space = code;
        c->coords[0] = x;
        c->coords[1] = y;
        c->coords[2] = z;
        return reinterpret_cast<nerix_tricolor_t*>(c);
    });
}

// Same release rules: a tri-colour owned by a value is refused, and a success nulls the caller's
// handle.
NERIX_API void nerixTriColor_release(nerix_tricolor_t** color) {
    guardedVoid("nerixTriColor_release", [&] {
        if (!color) return;
        TriColor* c = liveTriColor(*color);
        if (!c) return;
        if (!c->standalone) {
            refuse("nerixTriColor_release", "the tri-colour belongs to a value and is not released");
            return;
        }
        delete c;
        static auto& released = nerix::releaseCounter("tricolor");
        released.fetch_add(1, std::memory_order_relaxed);
        *color = nullptr;
    });
}

// -1 marks an unknown handle, since real space codes are nonnegative.
NERIX_API int nerixTriColor_space(nerix_tricolor_t* color) {
    TriColor* c = liveTriColor(color);
    return c ? c->space : -1;
}

// Null for an unknown code.
NERIX_API const char* nerixTriColor_spaceToString(int space) { return colorSpaceName(space); }

// Points at the three coordinates inside the tri-colour, valid while it lives.
NERIX_API const float* nerixTriColor_coords(nerix_tricolor_t* color) {
    TriColor* c = liveTriColor(color);
    return c ? c->coords : nullptr;
}

}  // extern "C"
