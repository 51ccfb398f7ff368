// Text (XML) and binary forms of geometries and instances, alone and inside scene files. Every
// count read back is checked against the bytes that remain, and every object read back is checked
// as a new one is.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "geometry_model.h"
#include "numtext.h"

namespace nerix::node {

namespace {

constexpr char kGeometryMark[4] = {'V', 'Z', 'G', 'M'};
constexpr char kInstanceMark[4] = {'V', 'Z', 'I', 'N'};
constexpr uint8_t kVersion = 1;

// Accepts only the exact texts "true", "1", "false" and "0", so "TRUE" or "yes" fails; on failure
// `value` is left as it was and the caller reports the flag as not a boolean.
bool parseBool(std::string_view text, bool& value) {
    if (text == "true" || text == "1") value = true;
    else if (text == "false" || text == "0") value = false;
    else return false;
    return true;
}

// The text of a big array, formatted in slices on several threads (number formatting is most of
// the time a mesh's XML takes); the same text numbersText gives.
template <class T, class A>
std::string arrayText(const std::vector<T, A>& values) {
    // A slice is never shorter than this, so a thread is spawned only for at least 65536 values
    // and arrays under twice that size are formatted on the calling thread.
    constexpr size_t minSlice = size_t(1) << 16;
    // The thread count is the smallest of the hardware threads (at least 1), 8 and the number of
    // whole minimum slices; e.g. 200000 values on 16 hardware threads gives min(16, 8, 3) = 3.
    const size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, values.size() / minSlice});
    if (threads < 2) return numbersText(values);
    // Rounds up so the slices cover every value: with 200000 values and 3 threads the step is
    // 66667, so slices start at 0, 66667 and 133334, and the last holds only 66666.
    const size_t step = (values.size() + threads - 1) / threads;
    std::vector<std::future<std::string>> parts;
    for (size_t at = step; at < values.size(); at += step) {
        parts.push_back(std::async(std::launch::async, [&values, at, step] {
            // Each later slice opens with a space, so joining the slices puts one separator
            // between the last number of a slice and the first of the next.
            std::string out(" ");
            appendNumbers(out, values.data() + at, std::min(step, values.size() - at));
            return out;
        }));
    }
    std::string text;
    appendNumbers(text, values.data(), step);
    std::vector<std::string> done;
    size_t total = text.size();
    // get() waits for each slice in the order they were started, which keeps the numbers in array
    // order; every future is waited on here, before `values` can go out of scope.
    for (auto& part : parts) {
        done.push_back(part.get());
        total += done.back().size();
    }
    // The sizes of all slices are summed first so the joined text is reserved once rather than
    // grown while appending.
    text.reserve(total);
    for (const std::string& part : done) text += part;
    return text;
}

template <class T, class A>
void appendArray(pugi::xml_node parent, const char* name, const std::vector<T, A>& values) {
    // An empty array writes no element, and readArray reads an absent element as empty, so empty
    // arrays round-trip.
    if (values.empty()) return;
    pugi::xml_node e = parent.append_child(name);
    // The count is written so the reader can check that the text holds exactly that many numbers.
    e.append_attribute("count").set_value(numberText(values.size()).c_str());
    const std::string text = arrayText(values);
    e.text().set(text.data(), text.size());
}

// An absent element is an empty array; a present one holds exactly `count` numbers.
template <class T, class A>
bool readArray(const pugi::xml_node& parent, const char* name, std::vector<T, A>& out, std::string& error) {
    pugi::xml_node e = parent.child(name);
    // Cleared first so an absent element leaves `out` empty instead of keeping earlier contents.
    out.clear();
    if (!e) return true;
    size_t count = 0;
    if (!parseNumber(std::string_view(e.attribute("count").value()), count))
        return error = std::string("<") + name + "> has no count", false;
    const std::string_view text(e.text().get());
    // Each number takes at least two characters but the last: the text bounds what a count can reserve.
    out.reserve(std::min(count, text.size() / 2 + 1));
    // A count of 5 with only 4 numbers in the text, or with 6, fails here with the count in the
    // message.
    if (!parseNumbers(text, out, count) || out.size() != count)
        return error = std::string("<") + name + "> does not hold the " + std::to_string(count) + " numbers it announces",
               false;
    return true;
}

void appendMaterialXml(pugi::xml_node parent, const NodePtr& material) {
    // A null material writes nothing, which readMaterialXml reads back as no material.
    if (!material) return;
    pugi::xml_node holder = parent.append_child("material");
    writeNodeXml(*material, holder);
}

// The element's material node, if it has one; false with `error` for one that cannot be read.
bool readMaterialXml(const pugi::xml_node& element, NodePtr& material, std::string& error) {
    pugi::xml_node holder = element.child("material");
    if (!holder) return true;
    // Takes the first element child and skips whitespace text and comments; a <material> with no
    // element child counts as no material.
    pugi::xml_node node = holder.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
    if (!node) return true;
    material = readNodeXml(node, error);
    if (!material) return error = "its material: " + error, false;
    return true;
}

void writeMaterialBin(BinWriter& w, const NodePtr& material) {
    // A flag byte of 0 or 1 comes before the node; readMaterialBin refuses any other flag value.
    w.u8(material ? 1 : 0);
    if (material) writeNodeBin(*material, w);
}

bool readMaterialBin(BinReader& r, NodePtr& material, std::string& error) {
    uint8_t has = 0;
    if (!r.u8(has, "material flag")) return error = r.error(), false;
    if (has > 1) return error = "bad material flag", false;
    if (!has) return true;
    material = readNodeBin(r, error);
    // When readNodeBin gives no message of its own, the reader's error, such as running out of
    // bytes, is used instead.
    if (!material) return error = "its material: " + (error.empty() ? r.error() : error), false;
    return true;
}

std::string saveXml(const pugi::xml_document& doc) {
    std::ostringstream out;
    // Two-space indentation without an XML declaration, so the saved text starts directly with the
    // object's element.
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    std::string text = out.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

// ---- XML ----

void writeGeometryXml(const Geometry& g, pugi::xml_node& parent) {
    pugi::xml_node e = parent.append_child("geometry");
    e.append_attribute("type").set_value(kindName(g.kind));
    writeXmlText(e, "name", g.name);
    writeXmlText(e, "material", g.materialName);
    // A mesh writes its arrays; a sphere or cone writes only its size and reverse flag.
    if (g.kind == GeometryKind::Mesh) {
        appendArray(e, "vertices", g.mesh.vertices);
        // Writes the normals that vertexNormals() gives, computed ones included, so after reading
        // back they are stored as given normals.
        appendArray(e, "normals", g.vertexNormals());
        appendArray(e, "uvs", g.mesh.uvs);
        appendArray(e, "triangles", g.mesh.triangles);
        appendArray(e, "materialindices", g.mesh.materialIndices);
    } else {
        // The size attribute is called "radius" for a sphere and "rtop" for a cone;
        // readGeometryXml picks the name the same way.
        e.append_attribute(g.kind == GeometryKind::Sphere ? "radius" : "rtop").set_value(numberText(g.size).c_str());
        e.append_attribute("reverse").set_value(g.reverse);
    }
    for (const LayerRef& layer : g.layers) {
        pugi::xml_node l = e.append_child("layer");
        l.append_attribute("index").set_value(layer.layer);
        for (const std::string& name : layer.names) {
            pugi::xml_node ref = l.append_child("ref");
            writeXmlText(ref, "name", name);
        }
    }
    appendMaterialXml(e, g.material);
}

GeometryPtr readGeometryXml(const pugi::xml_node& e, std::string& error) {
    GeometryData d;
    std::string name, why;
    auto fail = [&](const std::string& reason) -> GeometryPtr {
        error = "geometry \"" + name + "\": " + reason;
        return nullptr;
    };
    // The name is read before anything else so that every later failure message can name the
    // geometry, since `fail` captures `name` by reference.
    if (!readXmlText(e, "name", name, false, why)) return fail(why);
    d.name = name;
    if (std::string_view(e.name()) != "geometry") return fail("the element is not a <geometry>");
    if (!kindFromName(e.attribute("type").value(), &d.kind)) return fail("unknown geometry type");
    if (!readXmlText(e, "material", d.materialName, false, why)) return fail(why);
    // readArray stops at the first array that fails, leaving `why` from that array; checkMesh then
    // checks indices, finiteness and counts across the arrays.
    if (d.kind == GeometryKind::Mesh) {
        if (!readArray(e, "vertices", d.mesh.vertices, why) || !readArray(e, "normals", d.mesh.vertexNormals, why) ||
            !readArray(e, "uvs", d.mesh.uvs, why) || !readArray(e, "triangles", d.mesh.triangles, why) ||
            !readArray(e, "materialindices", d.mesh.materialIndices, why) || !checkMesh(d.mesh, why))
            return fail(why);
    } else {
        const char* sizeName = d.kind == GeometryKind::Sphere ? "radius" : "rtop";
        if (!parseNumber(std::string_view(e.attribute(sizeName).value()), d.size) || !validSize(d.size))
            return fail(std::string("its ") + sizeName + " is missing, not finite or negative");
        const char* reverse = e.attribute("reverse").value();
        // An empty or absent attribute leaves the default, false.
        if (*reverse && !parseBool(reverse, d.reverse)) return fail("its reverse flag is not a boolean");
    }
    // The Geometry is built before the layers are read because addLayerRef is a member of it; the
    // material is read straight into the built geometry.
    GeometryPtr g(new Geometry(std::move(d)));
    for (pugi::xml_node l : e.children("layer")) {
        int32_t index = 0;
        // A layer whose index attribute is missing or not an integer fails the whole geometry.
        if (!parseNumber(std::string_view(l.attribute("index").value()), index))
            return fail("a layer reference has no integer index");
        std::vector<std::string> names;
        for (pugi::xml_node r : l.children("ref")) {
            // Reads each name straight into a new slot of `names`; a <layer> with no <ref>
            // children adds a layer reference with no names.
            if (!readXmlText(r, "name", names.emplace_back(), false, why)) return fail(why);
        }
        g->addLayerRef(index, names);
    }
    if (!readMaterialXml(e, g->material, why)) return fail(why);
    return g;
}

void writeInstanceXml(const Instance& i, pugi::xml_node& parent) {
    pugi::xml_node e = parent.append_child("instance");
    writeXmlText(e, "geometry", i.geometryName);
    e.append_attribute("fallback").set_value(i.fallback);
    std::string transform;
    // The 16 values are written in their stored order, which readInstanceXml copies back
    // unchanged.
    appendNumbers(transform, i.transform.data(), 16);
    e.append_child("transform").text().set(transform.c_str());
    appendMaterialXml(e, i.material);
}

InstancePtr readInstanceXml(const pugi::xml_node& e, std::string& error) {
    InstanceData d;
    auto fail = [&](const std::string& reason) -> InstancePtr {
        error = "instance of \"" + d.geometryName + "\": " + reason;
        return nullptr;
    };
    std::string why;
    // The geometry name is read first so that `fail` messages can name it.
    if (!readXmlText(e, "geometry", d.geometryName, false, why)) return fail(why);
    if (std::string_view(e.name()) != "instance") return fail("the element is not an <instance>");
    const char* fallback = e.attribute("fallback").value();
    if (*fallback && !parseBool(fallback, d.fallback)) return fail("its fallback flag is not a boolean");
    // Without a <transform> element the identity matrix from InstanceData stays.
    if (pugi::xml_node t = e.child("transform")) {
        std::vector<double> values;
        // Exactly 16 numbers are required, so 15 or 17 fail; each must also be finite.
        if (!parseNumbers(std::string_view(t.text().get()), values, 16) || values.size() != 16)
            return fail("its transform is not 16 numbers");
        for (double v : values)
            if (!std::isfinite(v)) return fail("its transform holds a value that is not finite");
        std::copy(values.begin(), values.end(), d.transform.begin());
    }
    if (!readMaterialXml(e, d.material, why)) return fail(why);
    return InstancePtr(new Instance(std::move(d)));
}

// ---- binary ----

void writeGeometryBin(const Geometry& g, BinWriter& w) {
    // A version byte leads the record so that readers refuse any version other than kVersion.
    w.u8(kVersion);
    w.u8(static_cast<uint8_t>(g.kind));
    w.str(g.name);
    w.str(g.materialName);
    // Layers and the material come before the shape data in the binary form, and readGeometryBin
    // reads them in this same order.
    w.u32(static_cast<uint32_t>(g.layers.size()));
    for (const LayerRef& l : g.layers) {
        w.i32(l.layer);
        w.u32(static_cast<uint32_t>(l.names.size()));
        for (const std::string& n : l.names) w.str(n);
    }
    writeMaterialBin(w, g.material);
    if (g.kind == GeometryKind::Mesh) {
        w.array(g.mesh.vertices);
        w.array(g.vertexNormals());
        w.array(g.mesh.uvs);
        w.array(g.mesh.triangles);
        w.array(g.mesh.materialIndices);
    } else {
        w.f32(g.size);
        w.u8(g.reverse ? 1 : 0);
    }
}

GeometryPtr readGeometryBin(BinReader& r, std::string& error) {
    auto fail = [&](const std::string& why) -> GeometryPtr {
        // An empty reason means the BinReader itself failed, for example on truncated input, and
        // its own error is reported.
        error = "geometry: " + (why.empty() ? r.error() : why);
        return nullptr;
    };
    uint8_t version = 0, kind = 0;
    if (!r.u8(version, "geometry version")) return fail("");
    if (version != kVersion) return fail("unknown version " + std::to_string(version));
    if (!r.u8(kind, "geometry type")) return fail("");
    // Only the values 0 to 2 (Mesh, Sphere, Cone) are accepted before the byte is cast to the
    // enum.
    if (kind > static_cast<uint8_t>(GeometryKind::Cone)) return fail("unknown geometry type " + std::to_string(kind));
    GeometryData d;
    d.kind = static_cast<GeometryKind>(kind);
    uint32_t layerCount = 0;
    // Each layer reference takes at least 8 bytes, a 4-byte index and a 4-byte name count, so a
    // count that cannot fit in the remaining bytes fails before anything is allocated.
    if (!r.str(d.name, "geometry name") || !r.str(d.materialName, "material name") ||
        !r.count(layerCount, 8, "layer references"))
        return fail("");
    // Layers are held apart and added through addLayerRef once the Geometry exists, as the XML
    // reader does, instead of being moved into d.layers.
    std::vector<LayerRef> layers(layerCount);
    for (LayerRef& l : layers) {
        uint32_t nameCount = 0;
        if (!r.i32(l.layer, "layer index") || !r.count(nameCount, 4, "layer names")) return fail("");
        l.names.resize(nameCount);
        for (std::string& n : l.names)
            if (!r.str(n, "layer name")) return fail("");
    }
    std::string why;
    if (!readMaterialBin(r, d.material, why)) return fail(why);
    if (d.kind == GeometryKind::Mesh) {
        // Each array goes straight from the input into the mesh, checked as it lands.
        MeshData& m = d.mesh;
        // Stays SIZE_MAX if the reader failed on its own; otherwise checkedArray sets it to the
        // index of the first value its check rejected, which selects the message to report.
        size_t bad = SIZE_MAX;
        auto badOr = [&](const std::string& why) { return fail(bad == SIZE_MAX ? std::string() : why); };
        if (!r.checkedArray(m.vertices, "vertices", firstNonFinite, bad)) return badOr(notFinite(bad));
        // The vertex count is known before the triangles are read, so each index is checked
        // against it as it arrives; with 12 vertex values nv is 4 and valid indices are 0 to 3.
        const size_t nv = m.vertices.size() / 3;
        if (!r.array(m.vertexNormals, "normals") || !r.array(m.uvs, "uvs")) return fail("");
        if (!r.checkedArray(m.triangles, "triangles", FirstBadIndex{nv}, bad))
            return badOr(bad == SIZE_MAX ? "" : badTriangle(bad, m.triangles[bad], nv));
        if (!r.checkedArray(m.materialIndices, "material indices", firstNegative, bad))
            return badOr(bad == SIZE_MAX ? "" : negativeMaterial(bad, m.materialIndices[bad]));
        // Comparisons between arrays, such as the number of uv values against the vertex count,
        // can only be made once every array is filled.
        if (!checkMeshCounts(m, why)) return fail(why);
    } else {
        uint8_t reverse = 0;
        if (!r.f32(d.size, "size") || !r.u8(reverse, "reverse flag")) return fail("");
        // A NaN fails validSize because it fails both of the comparisons there.
        if (!validSize(d.size)) return fail("its size is not finite or negative");
        if (reverse > 1) return fail("bad reverse flag");
        d.reverse = reverse != 0;
    }
    GeometryPtr g(new Geometry(std::move(d)));
    for (const LayerRef& l : layers) g->addLayerRef(l.layer, l.names);
    return g;
}

void writeInstanceBin(const Instance& i, BinWriter& w) {
    w.u8(kVersion);
    // The 16 transform values come first, as f64, in the order readInstanceBin reads them.
    for (double v : i.transform) w.f64(v);
    w.str(i.geometryName);
    w.u8(i.fallback ? 1 : 0);
    writeMaterialBin(w, i.material);
}

InstancePtr readInstanceBin(BinReader& r, std::string& error) {
    auto fail = [&](const std::string& why) -> InstancePtr {
        error = "instance: " + (why.empty() ? r.error() : why);
        return nullptr;
    };
    uint8_t version = 0, fallback = 0;
    if (!r.u8(version, "instance version")) return fail("");
    if (version != kVersion) return fail("unknown version " + std::to_string(version));
    InstanceData d;
    for (double& v : d.transform) {
        if (!r.f64(v, "transform")) return fail("");
        // Each value is checked as soon as it is read, so the first non-finite one stops the read.
        if (!std::isfinite(v)) return fail("its transform holds a value that is not finite");
    }
    if (!r.str(d.geometryName, "geometry name") || !r.u8(fallback, "fallback flag")) return fail("");
    // Only 0 and 1 are accepted, matching what writeInstanceBin writes.
    if (fallback > 1) return fail("bad fallback flag");
    d.fallback = fallback != 0;
    std::string why;
    if (!readMaterialBin(r, d.material, why)) return fail(why);
    return InstancePtr(new Instance(std::move(d)));
}

// ---- whole serialisations ----

std::string serializeGeometry(const Geometry& g, bool binary) {
    if (binary) {
        BinWriter w;
        // The four mark bytes let parseWhole tell the binary form from the text form.
        w.raw(kGeometryMark, 4);
        writeGeometryBin(g, w);
        return w.str();
    }
    pugi::xml_document doc;
    // The element is appended directly to the document, so it becomes the root element of the
    // saved text.
    pugi::xml_node root = doc;
    writeGeometryXml(g, root);
    return saveXml(doc);
}

std::string serializeInstance(const Instance& i, bool binary) {
    if (binary) {
        BinWriter w;
        w.raw(kInstanceMark, 4);
        writeInstanceBin(i, w);
        return w.str();
    }
    pugi::xml_document doc;
    pugi::xml_node root = doc;
    writeInstanceXml(i, root);
    return saveXml(doc);
}

namespace {
template <class Ptr, class FromBin, class FromXml>
Ptr parseWhole(std::string_view data, const char (&mark)[4], const char* element, FromBin fromBin, FromXml fromXml,
               std::string& error) {
    // Data shorter than 4 bytes, or not starting with the mark, is treated as XML.
    if (data.size() >= 4 && std::memcmp(data.data(), mark, 4) == 0) {
        BinReader r(data.data() + 4, data.size() - 4);
        Ptr obj = fromBin(r, error);
        // A record followed by extra bytes is refused; with 3 bytes left over the error is "3
        // bytes follow the geometry".
        if (obj && !r.atEnd()) {
            error = std::to_string(r.left()) + " bytes follow the " + element;
            return nullptr;
        }
        return obj;
    }
    // UTF-8 is checked before parsing because the buffer is loaded as UTF-8.
    if (!validUtf8(data.data(), data.size())) {
        error = "not valid XML: the text is not UTF-8";
        return nullptr;
    }
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) {
        error = std::string("not valid XML: ") + res.description();
        return nullptr;
    }
    pugi::xml_node e = doc.document_element();
    // The root element must carry the expected name; any other root fails before the element
    // reader runs.
    if (std::string_view(e.name()) != element) {
        error = std::string("no <") + element + "> element";
        return nullptr;
    }
    return fromXml(e, error);
}
}  // namespace

std::unique_ptr<Geometry> parseGeometry(std::string_view data, std::string& error) {
    // The owned object is moved out of the GeometryPtr and into a plain unique_ptr, which then
    // deletes it with the default delete.
    return std::unique_ptr<Geometry>(
        parseWhole<GeometryPtr>(data, kGeometryMark, "geometry", readGeometryBin, readGeometryXml, error).release());
}

std::unique_ptr<Instance> parseInstance(std::string_view data, std::string& error) {
    return std::unique_ptr<Instance>(
        parseWhole<InstancePtr>(data, kInstanceMark, "instance", readInstanceBin, readInstanceXml, error).release());
}

}  // namespace nerix::node
