// Text (XML) and binary serialisations of geometries and instances. Every count read back is
// checked against the bytes that remain, and every object read back is checked as a new one is.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

#include "geometry_model.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary form is written in the host's little-endian order");

namespace nerix::geom {

namespace {

NodeReaders& readerSlot() {
    static NodeReaders r;
    return r;
}

constexpr char kGeometryMagic[4] = {'V', 'Z', 'G', 'M'};
constexpr char kInstanceMagic[4] = {'V', 'Z', 'I', 'N'};
constexpr uint8_t kVersion = 1;

// ---- numbers as text ----

template <class T>
void appendNumbers(std::string& out, const T* values, size_t n) {
    char buf[64];
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        auto res = std::to_chars(buf, buf + sizeof buf, values[i]);
        out.append(buf, res.ptr);
    }
}

template <class T>
std::string numbersText(const std::vector<T>& values) {
    std::string out;
    appendNumbers(out, values.data(), values.size());
    return out;
}

template <class T>
bool parseNumber(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    auto res = std::from_chars(text.data(), end, value);
    return res.ec == std::errc() && res.ptr == end;
}

// Reads exactly `expected` whitespace-separated numbers.
template <class T>
bool parseNumbers(std::string_view text, size_t expected, std::vector<T>& out) {
    out.clear();
    out.reserve(std::min<size_t>(expected, text.size() / 2 + 1));
    size_t i = 0;
    while (true) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i == text.size()) break;
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        T value{};
        if (out.size() == expected || !parseNumber(text.substr(i, j - i), value)) return false;
        out.push_back(value);
        i = j;
    }
    return out.size() == expected;
}

bool parseBool(std::string_view text, bool& value) {
    if (text == "true" || text == "1") value = true;
    else if (text == "false" || text == "0") value = false;
    else return false;
    return true;
}

// ---- binary ----

template <class T>
void put(std::string& out, T v) {
    char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    out.append(buf, sizeof(T));
}
void putString(std::string& out, std::string_view s) {
    put<uint32_t>(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}
template <class T>
void putVector(std::string& out, const std::vector<T>& v) {
    put<uint32_t>(out, static_cast<uint32_t>(v.size()));
    if (!v.empty()) out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

class Reader {
public:
    Reader(std::string_view data, size_t& pos) : data_(data), pos_(pos) {}
    size_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
    bool bytes(void* out, size_t n) {
        if (n > remaining()) return false;
        if (n) std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    template <class T>
    bool get(T& v) {
        return bytes(&v, sizeof(T));
    }
    bool string(std::string& s) {
        uint32_t n = 0;
        if (!get(n) || n > remaining()) return false;
        s.assign(data_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    template <class T>
    bool vector(std::vector<T>& v) {
        uint32_t n = 0;
        if (!get(n) || n > remaining() / sizeof(T)) return false;
        v.resize(n);
        return bytes(v.data(), static_cast<size_t>(n) * sizeof(T));
    }
    bool magic(const char (&expected)[4]) {
        char m[4];
        return bytes(m, 4) && std::memcmp(m, expected, 4) == 0;
    }

private:
    std::string_view data_;
    size_t& pos_;
};

// ---- embedded material nodes ----

std::string nodeSerialization(nerix_onode_t* node, bool binary, bool* ok) {
    int size = 0;
    char* buffer = nerixNode_serialize(node, binary, &size);
    *ok = buffer != nullptr;
    if (!buffer) return {};
    std::string copy = size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string(buffer);
    freeCharArray(buffer);
    return copy;
}

void appendMaterialXml(pugi::xml_node parent, const SharedMaterial& material) {
    if (!material) return;
    bool ok = false;
    std::string text = nodeSerialization(material->node(), false, &ok);
    pugi::xml_document doc;
    if (!ok || !doc.load_buffer(text.data(), text.size())) {
        nerix::log(Warning, "a material node could not be written as XML and was left out");
        return;
    }
    pugi::xml_node holder = parent.append_child("material");
    for (pugi::xml_node child : doc.children())
        if (child.type() == pugi::node_element) holder.append_copy(child);
}

SharedMaterial readMaterialXml(const pugi::xml_node& element) {
    pugi::xml_node holder = element.child("material");
    if (!holder) return nullptr;
    pugi::xml_node node = holder.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
    if (!node) return nullptr;
    if (!readerSlot().xml) {
        nerix::log(Warning, "an embedded material node was left out: no node reader is installed");
        return nullptr;
    }
    nerix_onode_t* read = readerSlot().xml(node);
    if (!read) {
        nerix::log(Warning, "an embedded material node could not be read and was left out");
        return nullptr;
    }
    return std::make_shared<MaterialHold>(read);
}

void appendMaterialBinary(std::string& out, const SharedMaterial& material) {
    bool ok = false;
    std::string bytes = material ? nodeSerialization(material->node(), true, &ok) : std::string();
    put<uint8_t>(out, ok ? 1 : 0);
    if (ok) putString(out, bytes);
}

bool readMaterialBinary(Reader& r, SharedMaterial& material) {
    uint8_t has = 0;
    if (!r.get(has) || has > 1) return false;
    if (!has) return true;
    std::string bytes;
    if (!r.string(bytes)) return false;
    if (!readerSlot().binary) {
        nerix::log(Warning, "an embedded material node was left out: no node reader is installed");
        return true;
    }
    nerix_onode_t* read = readerSlot().binary(bytes);
    if (!read) nerix::log(Warning, "an embedded material node could not be read and was left out");
    else material = std::make_shared<MaterialHold>(read);
    return true;
}

template <class T>
void appendArray(pugi::xml_node parent, const char* name, const std::vector<T>& values) {
    if (values.empty()) return;
    pugi::xml_node e = parent.append_child(name);
    e.append_attribute("count") = static_cast<unsigned long long>(values.size());
    e.text().set(numbersText(values).c_str());
}

// An absent element is an empty array; a present one must hold exactly `count` numbers.
template <class T>
bool readArray(const pugi::xml_node& parent, const char* name, std::vector<T>& out) {
    pugi::xml_node e = parent.child(name);
    out.clear();
    if (!e) return true;
    unsigned long long count = 0;
    if (!parseNumber(std::string_view(e.attribute("count").value()), count)) return false;
    return parseNumbers(std::string_view(e.text().get()), static_cast<size_t>(count), out);
}

std::unique_ptr<Geometry> refuseRead(const std::string& what, const std::string& why) {
    nerix::log(Error, "could not read " + what + ": " + why);
    return nullptr;
}

std::string saveXml(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

}  // namespace

void setNodeReaders(NodeReaders readers) { readerSlot() = std::move(readers); }
const NodeReaders& nodeReaders() { return readerSlot(); }

// ---- XML ----

void appendXml(pugi::xml_node parent, const Geometry& g) {
    pugi::xml_node e = parent.append_child("geometry");
    e.append_attribute("type") = kindName(g.kind);
    e.append_attribute("name") = g.name.c_str();
    e.append_attribute("material") = g.materialName.c_str();
    if (g.kind == Kind::Mesh) {
        appendArray(e, "vertices", g.mesh.vertices);
        appendArray(e, "normals", g.mesh.vertexNormals);
        appendArray(e, "uvs", g.mesh.uvs);
        appendArray(e, "triangles", g.mesh.triangles);
        appendArray(e, "materialindices", g.mesh.materialIndices);
    } else {
        std::string size;
        appendNumbers(size, &g.size, 1);
        e.append_attribute(g.kind == Kind::Sphere ? "radius" : "rtop") = size.c_str();
        e.append_attribute("reverse") = g.reverse;
    }
    for (const LayerRef& layer : g.layers) {
        pugi::xml_node l = e.append_child("layer");
        l.append_attribute("index") = layer.layer;
        for (const std::string& name : layer.names) l.append_child("ref").append_attribute("name") = name.c_str();
    }
    appendMaterialXml(e, g.material);
}

std::unique_ptr<Geometry> geometryFromXml(const pugi::xml_node& e) {
    const std::string what = std::string("the geometry '") + e.attribute("name").value() + "'";
    if (std::strcmp(e.name(), "geometry") != 0) return refuseRead("a geometry", "the element is not <geometry>");
    auto g = std::make_unique<Geometry>();
    if (!kindFromName(e.attribute("type").value(), &g->kind)) return refuseRead(what, "unknown geometry type");
    g->name = e.attribute("name").value();
    g->materialName = e.attribute("material").value();
    if (g->kind == Kind::Mesh) {
        if (!readArray(e, "vertices", g->mesh.vertices) || !readArray(e, "normals", g->mesh.vertexNormals) ||
            !readArray(e, "uvs", g->mesh.uvs) || !readArray(e, "triangles", g->mesh.triangles) ||
            !readArray(e, "materialindices", g->mesh.materialIndices))
            return refuseRead(what, "an array does not hold the numbers its count announces");
        std::string error;
        if (!buildMesh(g->mesh, g->triangleNormals, error)) return refuseRead(what, error);
    } else {
        const char* sizeName = g->kind == Kind::Sphere ? "radius" : "rtop";
        if (!parseNumber(std::string_view(e.attribute(sizeName).value()), g->size) || !validSize(g->size))
            return refuseRead(what, std::string("its ") + sizeName + " is missing, not finite or negative");
        const char* reverse = e.attribute("reverse").value();
        if (*reverse && !parseBool(reverse, g->reverse)) return refuseRead(what, "its reverse flag is not a boolean");
    }
    for (pugi::xml_node l : e.children("layer")) {
        int32_t index = 0;
        if (!parseNumber(std::string_view(l.attribute("index").value()), index))
            return refuseRead(what, "a layer reference has no integer index");
        std::vector<std::string> names;
        for (pugi::xml_node r : l.children("ref")) names.emplace_back(r.attribute("name").value());
        g->addLayerRef(index, names);
    }
    g->material = readMaterialXml(e);
    return g;
}

void appendXml(pugi::xml_node parent, const Instance& i) {
    pugi::xml_node e = parent.append_child("instance");
    e.append_attribute("geometry") = i.geometryName.c_str();
    e.append_attribute("fallback") = i.fallback;
    std::string transform;
    appendNumbers(transform, i.transform.data(), 16);
    e.append_child("transform").text().set(transform.c_str());
    appendMaterialXml(e, i.material);
}

std::unique_ptr<Instance> instanceFromXml(const pugi::xml_node& e) {
    auto refuse = [](const std::string& why) -> std::unique_ptr<Instance> {
        nerix::log(Error, "could not read an instance: " + why);
        return nullptr;
    };
    if (std::strcmp(e.name(), "instance") != 0) return refuse("the element is not <instance>");
    auto i = std::make_unique<Instance>();
    i->geometryName = e.attribute("geometry").value();
    const char* fallback = e.attribute("fallback").value();
    if (*fallback && !parseBool(fallback, i->fallback)) return refuse("its fallback flag is not a boolean");
    pugi::xml_node t = e.child("transform");
    if (t) {
        std::vector<double> values;
        if (!parseNumbers(std::string_view(t.text().get()), 16, values)) return refuse("its transform is not 16 numbers");
        for (double v : values)
            if (!std::isfinite(v)) return refuse("its transform holds a value that is not finite");
        std::copy(values.begin(), values.end(), i->transform.begin());
    }
    i->material = readMaterialXml(e);
    return i;
}

// ---- binary ----

void appendBinary(std::string& out, const Geometry& g) {
    out.append(kGeometryMagic, 4);
    put<uint8_t>(out, kVersion);
    put<uint8_t>(out, static_cast<uint8_t>(g.kind));
    putString(out, g.name);
    putString(out, g.materialName);
    put<uint32_t>(out, static_cast<uint32_t>(g.layers.size()));
    for (const LayerRef& l : g.layers) {
        put<int32_t>(out, l.layer);
        put<uint32_t>(out, static_cast<uint32_t>(l.names.size()));
        for (const std::string& n : l.names) putString(out, n);
    }
    appendMaterialBinary(out, g.material);
    if (g.kind == Kind::Mesh) {
        putVector(out, g.mesh.vertices);
        putVector(out, g.mesh.vertexNormals);
        putVector(out, g.mesh.uvs);
        putVector(out, g.mesh.triangles);
        putVector(out, g.mesh.materialIndices);
    } else {
        put<float>(out, g.size);
        put<uint8_t>(out, g.reverse ? 1 : 0);
    }
}

std::unique_ptr<Geometry> geometryFromBinary(std::string_view data, size_t& pos) {
    Reader r(data, pos);
    const char* what = "a binary geometry";
    uint8_t version = 0, kind = 0;
    if (!r.magic(kGeometryMagic)) return refuseRead(what, "it does not start with its mark");
    if (!r.get(version) || version != kVersion) return refuseRead(what, "unknown version");
    if (!r.get(kind) || kind > static_cast<uint8_t>(Kind::Cone)) return refuseRead(what, "unknown geometry type");
    auto g = std::make_unique<Geometry>();
    g->kind = static_cast<Kind>(kind);
    uint32_t layerCount = 0;
    if (!r.string(g->name) || !r.string(g->materialName) || !r.get(layerCount)) return refuseRead(what, "truncated");
    for (uint32_t k = 0; k < layerCount; ++k) {
        int32_t index = 0;
        uint32_t nameCount = 0;
        if (!r.get(index) || !r.get(nameCount) || nameCount > r.remaining() / 4) return refuseRead(what, "truncated");
        std::vector<std::string> names(nameCount);
        for (std::string& n : names)
            if (!r.string(n)) return refuseRead(what, "truncated");
        g->addLayerRef(index, names);
    }
    if (!readMaterialBinary(r, g->material)) return refuseRead(what, "truncated or corrupted material");
    if (g->kind == Kind::Mesh) {
        if (!r.vector(g->mesh.vertices) || !r.vector(g->mesh.vertexNormals) || !r.vector(g->mesh.uvs) ||
            !r.vector(g->mesh.triangles) || !r.vector(g->mesh.materialIndices))
            return refuseRead(what, "truncated");
        std::string error;
        if (!buildMesh(g->mesh, g->triangleNormals, error)) return refuseRead(what, error);
    } else {
        uint8_t reverse = 0;
        if (!r.get(g->size) || !r.get(reverse) || reverse > 1) return refuseRead(what, "truncated");
        if (!validSize(g->size)) return refuseRead(what, "its size is not finite or negative");
        g->reverse = reverse != 0;
    }
    return g;
}

void appendBinary(std::string& out, const Instance& i) {
    out.append(kInstanceMagic, 4);
    put<uint8_t>(out, kVersion);
    for (double v : i.transform) put<double>(out, v);
    putString(out, i.geometryName);
    put<uint8_t>(out, i.fallback ? 1 : 0);
    appendMaterialBinary(out, i.material);
}

std::unique_ptr<Instance> instanceFromBinary(std::string_view data, size_t& pos) {
    auto refuse = [](const std::string& why) -> std::unique_ptr<Instance> {
        nerix::log(Error, "could not read a binary instance: " + why);
        return nullptr;
    };
    Reader r(data, pos);
    uint8_t version = 0, fallback = 0;
    if (!r.magic(kInstanceMagic)) return refuse("it does not start with its mark");
    if (!r.get(version) || version != kVersion) return refuse("unknown version");
    auto i = std::make_unique<Instance>();
    for (double& v : i->transform) {
        if (!r.get(v)) return refuse("truncated");
        if (!std::isfinite(v)) return refuse("its transform holds a value that is not finite");
    }
    if (!r.string(i->geometryName) || !r.get(fallback) || fallback > 1) return refuse("truncated");
    i->fallback = fallback != 0;
    if (!readMaterialBinary(r, i->material)) return refuse("truncated or corrupted material");
    return i;
}

// ---- whole serialisations ----

std::string serialize(const Geometry& g, bool binary) {
    if (binary) {
        std::string out;
        appendBinary(out, g);
        return out;
    }
    pugi::xml_document doc;
    appendXml(doc, g);
    return saveXml(doc);
}

std::string serialize(const Instance& i, bool binary) {
    if (binary) {
        std::string out;
        appendBinary(out, i);
        return out;
    }
    pugi::xml_document doc;
    appendXml(doc, i);
    return saveXml(doc);
}

namespace {
template <class T, class FromBinary, class FromXml>
std::unique_ptr<T> parseWhole(std::string_view data, const char (&magic)[4], const char* element, FromBinary fromBinary,
                              FromXml fromXml) {
    if (data.size() >= 4 && std::memcmp(data.data(), magic, 4) == 0) {
        size_t pos = 0;
        auto obj = fromBinary(data, pos);
        if (obj && pos != data.size()) {
            nerix::log(Error, std::string("could not read a binary ") + element + ": bytes follow its end");
            return nullptr;
        }
        return obj;
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(data.data(), data.size())) {
        nerix::log(Error, std::string("could not read a ") + element + ": the text is not XML");
        return nullptr;
    }
    pugi::xml_node e = doc.child(element);
    if (!e) {
        nerix::log(Error, std::string("could not read a ") + element + ": no <" + element + "> element");
        return nullptr;
    }
    return fromXml(e);
}
}  // namespace

std::unique_ptr<Geometry> parseGeometry(std::string_view data) {
    return parseWhole<Geometry>(data, kGeometryMagic, "geometry", geometryFromBinary, geometryFromXml);
}

std::unique_ptr<Instance> parseInstance(std::string_view data) {
    return parseWhole<Instance>(data, kInstanceMagic, "instance", instanceFromBinary, instanceFromXml);
}

}  // namespace nerix::geom
