/*
 * Tests the geometry and instance C API. Meshes, spheres and cones are made from caller arrays,
 * checked on input, given computed normals, copied, released, and written in a text and a binary
 * form that parseGeometry and parseInstance read back. A local sink, added by logsOf, records
 * messages so a test can count what one call logs. The tests that need nodes use the node
 * fixture's catalogue and capture instead. Handles are tried null, released and foreign, and the
 * tested accessors must refuse each. The last tests use nodes as materials and a scene to check
 * what is copied, taken over or shared, and that a scene comes back whole from each of its four
 * formats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/internal.h"
#include "geometry_model.h"
#include "nerixNode.h"
#include "node_fixture.h"

namespace {

// Guards `logged`, since the sink can be called from any thread that logs.
std::mutex logMutex;
std::vector<std::string> logged;
// Appends each message under the lock; the level and user pointer are ignored.
void recordingSink(void*, const char* message, LogLevel_t) {
    std::lock_guard<std::mutex> g(logMutex);
    logged.emplace_back(message);
}
// Messages logged while `fn` runs.
template <class F>
std::vector<std::string> logsOf(F fn) {
    // The sink is added on every call, and the list is cleared before fn runs. The copy is taken
    // under the lock after fn returns, so it holds what was logged while fn ran.
    nerix::addSink(recordingSink, nullptr);
    {
        std::lock_guard<std::mutex> g(logMutex);
        logged.clear();
    }
    fn();
    std::lock_guard<std::mutex> g(logMutex);
    return logged;
}

// A unit square in the z = 0 plane, as two triangles.
const std::vector<double> kSquare = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
// The two triangles share the diagonal 0–2 and both wind counter-clockwise seen from +z. For
// example, (1,0,0)×(1,1,0) = (0,0,1), so every computed normal is (0,0,1).
const std::vector<int32_t> kSquareTriangles = {0, 1, 2, 0, 2, 3};

// The counts passed are 12 vertex values (4 vertices) and 6 indices (2 triangles). normalCount
// goes last, after the triangle count.
nerix_geom_t* square(const float* normals = nullptr, int32_t normalCount = 0, const float* uvs = nullptr,
                     const int32_t* materials = nullptr) {
    return nerixMesh_create("square", kSquare.data(), normals, uvs, 12, kSquareTriangles.data(), materials, 6,
                            normalCount);
}

// serialize reports the byte count through `size`. The string is built with that explicit length
// because the binary form can hold zero bytes.
std::string serialized(nerix_geom_t* g, bool binary) {
    int size = -1;
    char* buffer = nerixGeometry_serialize(g, binary, &size);
    EXPECT_NE(buffer, nullptr);
    std::string out(buffer, static_cast<size_t>(size));
    freeCharArray(buffer);
    return out;
}

// The same as above for instances.
std::string serialized(nerix_instance_t* i, bool binary) {
    int size = -1;
    char* buffer = nerixInstance_serialize(i, binary, &size);
    EXPECT_NE(buffer, nullptr);
    std::string out(buffer, static_cast<size_t>(size));
    freeCharArray(buffer);
    return out;
}

// Thin wrappers over the internal parsers that return null on failure. The first can also hand
// back the error text for a failure message.
std::unique_ptr<nerix::node::Geometry> parseG(std::string_view data, std::string* why = nullptr) {
    std::string error;
    auto g = nerix::node::parseGeometry(data, error);
    if (why) *why = error;
    return g;
}
std::unique_ptr<nerix::node::Instance> parseI(std::string_view data) {
    std::string error;
    return nerix::node::parseInstance(data, error);
}
// Overloads, so the round-trip tests can write back whatever they parsed with the same call.
std::string serializeAny(const nerix::node::Geometry& g, bool binary) { return nerix::node::serializeGeometry(g, binary); }
std::string serializeAny(const nerix::node::Instance& i, bool binary) { return nerix::node::serializeInstance(i, binary); }

// Copies n items, or returns an empty vector for a null pointer, so a null getter result and an
// empty array compare equal.
template <class T>
std::vector<T> values(const T* p, int32_t n) {
    return p ? std::vector<T>(p, p + n) : std::vector<T>();
}

}  // namespace

// The caller's arrays are overwritten after creation, and the getters must still return the first
// values, so the mesh holds its own copies. The material indices give one entry per triangle.
TEST(Mesh, StoresCopiesOfItsInputs) {
    std::vector<double> v = kSquare;
    std::vector<int32_t> t = kSquareTriangles;
    std::vector<float> uv = {0, 0, 1, 0, 1, 1, 0, 1};
    std::vector<int32_t> mat = {0, 1};
    nerix_geom_t* g = nerixMesh_create("m", v.data(), nullptr, uv.data(), 12, t.data(), mat.data(), 6, 0);
    ASSERT_NE(g, nullptr);
    v.assign(v.size(), 9.0);
    t.assign(t.size(), 0);
    uv.assign(uv.size(), 5.0f);
    EXPECT_EQ(values(nerixMesh_getVertices(g), nerixMesh_getVerticesSize(g)), kSquare);
    EXPECT_EQ(values(nerixMesh_getTriangles(g), nerixMesh_getTrianglesSize(g)), kSquareTriangles);
    EXPECT_EQ(values(nerixMesh_getUvs(g), nerixMesh_getUvsSize(g)), (std::vector<float>{0, 0, 1, 0, 1, 1, 0, 1}));
    EXPECT_STREQ(nerixGeometry_getType(g), "mesh");
    EXPECT_STREQ(nerixGeometry_name(g), "m");
    EXPECT_EQ(nerixGeometry_numPrimitives(g), 2);
    nerixGeometry_release(&g);
    EXPECT_EQ(g, nullptr);
}

TEST(Mesh, RefusesWhatDoesNotFit) {
    const std::vector<int32_t> outOfRange = {0, 1, 4};
    const std::vector<int32_t> negative = {0, -1, 2};
    const std::vector<int32_t> badMaterial = {0, -3};
    const std::vector<float> normals(9, 0.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> nanVertices = {0, 0, 0, 1, nan, 0, 1, 1, 0, 0, 1, 0};
    struct Case {
        const char* what;
        std::function<nerix_geom_t*()> make;
    };
    // Each case breaks one input rule, from index range and finiteness to counts that disagree
    // with pointers.
    const std::vector<Case> cases = {
        {"index past the vertices",
         [&] { return nerixMesh_create("m", kSquare.data(), nullptr, nullptr, 12, outOfRange.data(), nullptr, 3, 0); }},
        {"negative index",
         [&] { return nerixMesh_create("m", kSquare.data(), nullptr, nullptr, 12, negative.data(), nullptr, 3, 0); }},
        {"triangles without vertices",
         [&] { return nerixMesh_create("m", nullptr, nullptr, nullptr, 0, kSquareTriangles.data(), nullptr, 6, 0); }},
        {"negative material index", [&] { return square(nullptr, 0, nullptr, badMaterial.data()); }},
        {"normal count differs", [&] { return square(normals.data(), 9); }},
        {"vertex count not a multiple of 3",
         [&] { return nerixMesh_create("m", kSquare.data(), nullptr, nullptr, 11, nullptr, nullptr, 0, 0); }},
        {"triangle count not a multiple of 3",
         [&] { return nerixMesh_create("m", kSquare.data(), nullptr, nullptr, 12, kSquareTriangles.data(), nullptr, 5, 0); }},
        {"counted but null", [&] { return nerixMesh_create("m", nullptr, nullptr, nullptr, 12, nullptr, nullptr, 0, 0); }},
        {"negative count", [&] { return nerixMesh_create("m", kSquare.data(), nullptr, nullptr, -3, nullptr, nullptr, 0, 0); }},
        {"vertex not finite",
         [&] { return nerixMesh_create("m", nanVertices.data(), nullptr, nullptr, 12, nullptr, nullptr, 0, 0); }},
    };
    for (const Case& c : cases) {
        // g starts as a non-null placeholder, so a null result shows the factory's return was
        // stored.
        nerix_geom_t* g = reinterpret_cast<nerix_geom_t*>(1);
        auto messages = logsOf([&] { g = c.make(); });
        EXPECT_EQ(g, nullptr) << c.what;
        // Each refusal must log exactly one message. rfind(..., 0) == 0 checks that it starts with
        // the function name and the quoted mesh name.
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0].rfind("nerixMesh_create: mesh \"", 0), 0u) << messages[0];
    }
}

// Values are checked a block at a time as they are copied: a bad value is found wherever it lies,
// in a mesh from the caller's arrays and in one read back from either form.
TEST(Mesh, FindsABadValueWhereverItLies) {
    // 20000 vertices give 60000 values. Triangle t uses vertices t, t+1 and t+2, so the last of
    // the 19998 triangles reaches vertex 19999, the final one.
    const size_t nv = 20000, nt = 19998;
    std::vector<double> vertices(nv * 3);
    // i % 7 - 3 keeps every value finite, between -3 and 3.
    for (size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<double>(i % 7) - 3.0;
    std::vector<int32_t> triangles(nt * 3);
    for (size_t t = 0; t < nt; ++t)
        for (size_t c = 0; c < 3; ++c) triangles[t * 3 + c] = static_cast<int32_t>(t + c);
    // The largest finite double must be accepted; only infinities and NaN are refused.
    vertices[5] = std::numeric_limits<double>::max();  // finite, the largest
    nerix_geom_t* good = nerixMesh_create("m", vertices.data(), nullptr, nullptr, static_cast<int32_t>(nv * 3),
                                          triangles.data(), nullptr, static_cast<int32_t>(nt * 3), 0);
    ASSERT_NE(good, nullptr);
    const std::string forms[] = {serialized(good, true), serialized(good, false)};
    nerixGeometry_release(&good);
    const double inf = std::numeric_limits<double>::infinity();
    // Positions either side of 1024 and of 8192, plus the first and last values, so a bad value is
    // found next to those boundaries and at both ends.
    for (size_t at : {size_t(0), size_t(1023), size_t(1024), size_t(8191), size_t(8192), nv * 3 - 1}) {
        for (double bad : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
            std::vector<double> v = vertices;
            v[at] = bad;
            std::vector<std::string> messages = logsOf([&] {
                EXPECT_EQ(nerixMesh_create("m", v.data(), nullptr, nullptr, static_cast<int32_t>(nv * 3), triangles.data(),
                                           nullptr, static_cast<int32_t>(nt * 3), 0),
                          nullptr);
            });
            ASSERT_EQ(messages.size(), 1u);
            // Value index `at` belongs to vertex at / 3; for example, 8192 is in vertex 2730.
            EXPECT_NE(messages[0].find("vertex " + std::to_string(at / 3) + " is not finite"), std::string::npos)
                << messages[0];
        }
        std::vector<int32_t> t = triangles;
        // The triangle array is 6 values shorter, so the last position is clamped. For at = 59999,
        // tat = 59993, which lies in triangle 19997.
        const size_t tat = std::min(at, t.size() - 1);
        // Odd positions get nv (20000), one past the last vertex, and even ones get -1, so both
        // ends of the index range are tried.
        t[tat] = static_cast<int32_t>(at % 2 ? nv : -1);
        std::vector<std::string> messages = logsOf([&] {
            EXPECT_EQ(nerixMesh_create("m", vertices.data(), nullptr, nullptr, static_cast<int32_t>(nv * 3), t.data(),
                                       nullptr, static_cast<int32_t>(nt * 3), 0),
                      nullptr);
        });
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("triangle " + std::to_string(tat / 3) + " refers to vertex " + std::to_string(t[tat])),
                  std::string::npos)
            << messages[0];
    }
    // The same in a serialised mesh: the binary form holds the vertices as raw doubles.
    std::string binary = forms[0];
    // Finds the vertex block in the binary form by searching for the first 64 doubles (512 bytes).
    // Infinity then overwrites value 9000, which lies in vertex 3000.
    const size_t start = binary.find(std::string(reinterpret_cast<const char*>(vertices.data()), 8 * 64));
    ASSERT_NE(start, std::string::npos);
    std::memcpy(&binary[start + 9000 * sizeof(double)], &inf, sizeof inf);
    std::string why;
    EXPECT_FALSE(parseG(binary, &why));
    EXPECT_NE(why.find("vertex 3000 is not finite"), std::string::npos) << why;
    // The untouched forms still parse, so the refusal above comes from the one changed value
    // alone.
    EXPECT_TRUE(parseG(forms[0]));
    EXPECT_TRUE(parseG(forms[1]));
}

// All pointers null and all counts zero: a valid mesh with no primitives, whose vertex getter
// gives null.
TEST(Mesh, EmptyMeshIsAllowed) {
    nerix_geom_t* g = nerixMesh_create("empty", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(nerixGeometry_numPrimitives(g), 0);
    EXPECT_EQ(nerixMesh_getVertices(g), nullptr);
    EXPECT_EQ(nerixMesh_getVertexNormalsSize(g), 0);
    nerixGeometry_release(&g);
}

// With no normals given, there are 3 floats per vertex (12) and per triangle (6), each (0,0,1).
TEST(Mesh, NormalsComputedWhenAbsent) {
    nerix_geom_t* g = square();
    ASSERT_NE(g, nullptr);
    auto vn = values(nerixMesh_getVertexNormals(g), nerixMesh_getVertexNormalsSize(g));
    auto tn = values(nerixMesh_getTriangleNormals(g), nerixMesh_getTriangleNormalsSize(g));
    ASSERT_EQ(vn.size(), 12u);
    ASSERT_EQ(tn.size(), 6u);
    for (size_t k = 0; k < vn.size(); k += 3) EXPECT_EQ((std::vector<float>{vn[k], vn[k + 1], vn[k + 2]}), (std::vector<float>{0, 0, 1}));
    for (size_t k = 0; k < tn.size(); k += 3) EXPECT_EQ((std::vector<float>{tn[k], tn[k + 1], tn[k + 2]}), (std::vector<float>{0, 0, 1}));
    nerixGeometry_release(&g);
}

TEST(Mesh, VertexNormalsAreAreaWeighted) {
    // Vertex 0 is shared by a large triangle facing +z and a small one facing +x.
    const std::vector<double> v = {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<int32_t> t = {0, 1, 2, 0, 3, 4};
    nerix_geom_t* g = nerixMesh_create("w", v.data(), nullptr, nullptr, 15, t.data(), nullptr, 6, 0);
    ASSERT_NE(g, nullptr);
    // The raw cross products have lengths 16 and 1, twice each triangle's area. Summing before
    // normalising therefore lets the large face dominate vertex 0.
    const float* n = nerixMesh_getVertexNormals(g);
    // Cross products (0,0,16) and (1,0,0): normalised sum.
    const double len = std::sqrt(16.0 * 16.0 + 1.0);
    EXPECT_NEAR(n[0], 1.0 / len, 1e-6);
    EXPECT_NEAR(n[1], 0.0, 1e-6);
    EXPECT_NEAR(n[2], 16.0 / len, 1e-6);
    // A degenerate triangle has a zero normal rather than NaN.
    const std::vector<double> line = {0, 0, 0, 1, 0, 0, 2, 0, 0};
    const std::vector<int32_t> one = {0, 1, 2};
    nerix_geom_t* d = nerixMesh_create("d", line.data(), nullptr, nullptr, 9, one.data(), nullptr, 3, 0);
    ASSERT_NE(d, nullptr);
    // The vertices are collinear, so the cross product is zero; it must stay zero rather than be
    // divided by its length.
    EXPECT_EQ(values(nerixMesh_getTriangleNormals(d), 3), (std::vector<float>{0, 0, 0}));
    nerixGeometry_release(&g);
    nerixGeometry_release(&d);
}

TEST(Mesh, NormalsComputedOnFirstReadAreTheSameForEveryReader) {
    // A wavy grid without normals, read at once from several threads by every kind of reader:
    // one computation, seen whole by all of them, and the same as a fresh mesh gives.
    const int n = 64;
    std::vector<double> v;
    std::vector<int32_t> t;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) v.insert(v.end(), {double(i), double(j), std::sin(0.3 * i) * std::cos(0.2 * j)});
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const int32_t a = i * (n + 1) + j, b = a + n + 1;
            t.insert(t.end(), {a, b, b + 1, a, b + 1, a + 1});
        }
    auto make = [&] {
        return nerixMesh_create("grid", v.data(), nullptr, nullptr, int32_t(v.size()), t.data(), nullptr,
                                int32_t(t.size()), 0);
    };
    nerix_geom_t* reference = make();
    ASSERT_NE(reference, nullptr);
    const auto expected = values(nerixMesh_getVertexNormals(reference), nerixMesh_getVertexNormalsSize(reference));
    ASSERT_EQ(expected.size(), v.size());
    const std::string expectedBinary = serialized(reference, true);

    nerix_geom_t* g = make();
    ASSERT_NE(g, nullptr);
    // Eight threads read the same untouched mesh. Odd ones serialise first and then read normals,
    // even ones read normals at once, so the first computation may start from either path.
    std::vector<std::vector<float>> seen(8);
    std::vector<std::string> written(8);
    std::vector<std::thread> readers;
    for (size_t k = 0; k < seen.size(); ++k)
        readers.emplace_back([&, k] {
            if (k % 2) written[k] = serialized(g, true);
            seen[k] = values(nerixMesh_getVertexNormals(g), nerixMesh_getVertexNormalsSize(g));
        });
    for (auto& r : readers) r.join();
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k], expected) << k;
        if (k % 2) EXPECT_EQ(written[k], expectedBinary) << k;
    }
    // A copy made after the normals exist must carry the same normals.
    nerix_geom_t* copy = nerixGeometry_copy(g);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(values(nerixMesh_getVertexNormals(copy), nerixMesh_getVertexNormalsSize(copy)), expected);
    // The loop variable is a copy, so release clears it rather than the named handles, which are
    // not used again.
    for (nerix_geom_t* m : {reference, g, copy}) nerixGeometry_release(&m);
}

TEST(Mesh, GivenNormalsAreKept) {
    const std::vector<float> normals = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.6f, 0.8f, 0};
    // The given normals differ from the computed (0,0,1), so getting them back unchanged shows
    // they are kept, not recomputed.
    nerix_geom_t* g = square(normals.data(), 12);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(values(nerixMesh_getVertexNormals(g), nerixMesh_getVertexNormalsSize(g)), normals);
    nerixGeometry_release(&g);
}

// Negative, infinite and NaN sizes are refused by both creators and both setters, while zero is
// allowed (a cone's rtop of 0). A refused set leaves the old value.
TEST(Analytic, SizesMustBeFiniteAndNotNegative) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float bad : {-1.0f, -0.001f, inf, -inf, nan}) {
        EXPECT_EQ(nerixSphere_create("s", bad, false), nullptr) << bad;
        EXPECT_EQ(nerixCone_create("c", bad, false), nullptr) << bad;
    }
    nerix_geom_t* s = nerixSphere_create("s", 2.0f, true);
    nerix_geom_t* c = nerixCone_create("c", 0.0f, false);
    ASSERT_TRUE(s && c);
    EXPECT_STREQ(nerixGeometry_getType(s), "sphere");
    EXPECT_STREQ(nerixGeometry_getType(c), "cone");
    EXPECT_EQ(nerixGeometry_numPrimitives(s), 1);
    EXPECT_TRUE(nerixSphere_getReverse(s));
    for (float bad : {-1.0f, inf, nan}) {
        EXPECT_FALSE(nerixSphere_setRadius(s, bad));
        EXPECT_FALSE(nerixCone_setRtop(c, bad));
    }
    EXPECT_EQ(nerixSphere_getRadius(s), 2.0f);
    EXPECT_EQ(nerixCone_getRtop(c), 0.0f);
    EXPECT_TRUE(nerixSphere_setRadius(s, 0.5f));
    EXPECT_TRUE(nerixCone_setRtop(c, 3.0f));
    EXPECT_TRUE(nerixCone_setReverse(c, true));
    EXPECT_EQ(nerixSphere_getRadius(s), 0.5f);
    EXPECT_EQ(nerixCone_getRtop(c), 3.0f);
    EXPECT_TRUE(nerixCone_getReverse(c));
    // The accessors of one kind refuse the other.
    EXPECT_FALSE(nerixSphere_setRadius(c, 1.0f));
    // A getter of the wrong kind returns -1 for a size and null for vertices.
    EXPECT_EQ(nerixCone_getRtop(s), -1.0f);
    EXPECT_EQ(nerixMesh_getVertices(s), nullptr);
    nerixGeometry_release(&s);
    nerixGeometry_release(&c);
}

// Three kinds of bad handle: null, a released one reached through a saved copy, and a pointer to
// an unrelated object. Each tested call must give its empty result: null, 0 or false.
TEST(Handles, NullAndStaleHandlesAreRefused) {
    nerix_geom_t* stale = nerixSphere_create("s", 1.0f, false);
    nerix_geom_t* copyOfStale = stale;
    nerixGeometry_release(&stale);
    nerix_instance_t* staleInstance = nerixInstance_create();
    nerix_instance_t* copyOfStaleInstance = staleInstance;
    nerixInstance_release(&staleInstance);
    nerix_geom_t* foreign = reinterpret_cast<nerix_geom_t*>(&logged);
    for (nerix_geom_t* g : {static_cast<nerix_geom_t*>(nullptr), copyOfStale, foreign}) {
        EXPECT_EQ(nerixGeometry_getType(g), nullptr);
        EXPECT_EQ(nerixGeometry_name(g), nullptr);
        nerixGeometry_setName(g, "x");
        EXPECT_EQ(nerixGeometry_numPrimitives(g), 0);
        nerixGeometry_setMaterialName(g, "x");
        nerixGeometry_setMaterial(g, nullptr);
        EXPECT_EQ(nerixGeometry_getMaterialName(g), nullptr);
        EXPECT_EQ(nerixGeometry_getMaterial(g), nullptr);
        nerixGeometry_addLayerRef(g, 1, nullptr);
        EXPECT_EQ(nerixGeometry_copy(g), nullptr);
        // Preset to 7 so the test sees serialise set it to 0 when it refuses.
        int size = 7;
        EXPECT_EQ(nerixGeometry_serialize(g, true, &size), nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(nerixMesh_getTrianglesSize(g), 0);
        EXPECT_FALSE(nerixSphere_setReverse(g, true));
        EXPECT_FALSE(nerixCone_getReverse(g));
        // Release takes a field's address; a local copy keeps the loop variable as it was.
        nerix_geom_t* field = g;
        nerixGeometry_release(&field);
    }
    // A null field pointer must be ignored.
    nerixGeometry_release(nullptr);
    for (nerix_instance_t* i : {static_cast<nerix_instance_t*>(nullptr), copyOfStaleInstance}) {
        EXPECT_EQ(nerixInstance_copy(i), nullptr);
        EXPECT_EQ(nerixInstance_getTransform(i), nullptr);
        nerixInstance_setTransform(i, nullptr);
        EXPECT_EQ(nerixInstance_geometryName(i), nullptr);
        nerixInstance_setGeometryName(i, "g");
        EXPECT_EQ(nerixInstance_material(i), nullptr);
        nerix_onode_t* node = nullptr;
        nerixInstance_setMaterial(i, &node, false, false);
        EXPECT_EQ(nerixInstance_serialize(i, false, nullptr), nullptr);
        nerix_instance_t* field = i;
        nerixInstance_release(&field);
    }
    nerixInstance_release(nullptr);
}

// An empty material name is stored and read back as "", not null. Each name read is allocated, so
// it is freed with freeCharArray.
TEST(Geometry, NamesMaterialNamesAndLayers) {
    nerix_geom_t* g = square();
    nerixGeometry_setName(g, "renamed");
    EXPECT_STREQ(nerixGeometry_name(g), "renamed");
    nerixGeometry_setMaterialName(g, "");
    char* name = nerixGeometry_getMaterialName(g);
    EXPECT_STREQ(name, "");
    freeCharArray(name);
    nerixGeometry_setMaterialName(g, "steel");
    name = nerixGeometry_getMaterialName(g);
    EXPECT_STREQ(name, "steel");
    freeCharArray(name);
    // A node the node library does not know is refused with a message.
    auto messages = logsOf([&] { nerixGeometry_setMaterial(g, reinterpret_cast<nerix_onode_t*>(&logged)); });
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(nerixGeometry_getMaterial(g), nullptr);

    const char* first[] = {"a", "b", nullptr};
    const char* again[] = {"b", "c", nullptr};
    const char* none[] = {nullptr};
    // The name lists end with null. The second call for layer 2 merges into the first entry: "b"
    // is not repeated and "c" is appended, giving a, b, c. Layer -1 with an empty list gets its
    // own entry with no names.
    nerixGeometry_addLayerRef(g, 2, first);
    nerixGeometry_addLayerRef(g, 2, again);
    nerixGeometry_addLayerRef(g, -1, none);
    auto* model = nerix::node::geometryRegistry().get(g);
    ASSERT_EQ(model->layers.size(), 2u);
    EXPECT_EQ(model->layers[0].layer, 2);
    EXPECT_EQ(model->layers[0].names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(model->layers[1].names.empty());
    nerixGeometry_release(&g);
}

// releaseCount counts releases by kind. Releasing the source adds one, the copy keeps its vertices
// and its own name, and a release of the cleared field adds nothing.
TEST(Geometry, CopyIsIndependentAndOutlivesItsSource) {
    nerix_geom_t* g = square();
    nerix_geom_t* c = nerixGeometry_copy(g);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, g);
    const long before = nerix::releaseCount("geometry");
    nerixGeometry_release(&g);
    EXPECT_EQ(nerix::releaseCount("geometry"), before + 1);
    EXPECT_EQ(values(nerixMesh_getVertices(c), nerixMesh_getVerticesSize(c)), kSquare);
    nerixGeometry_setName(c, "copy");
    EXPECT_STREQ(nerixGeometry_name(c), "copy");
    nerixGeometry_release(&c);
    nerixGeometry_release(&c);  // the field was cleared: a second release does nothing
    EXPECT_EQ(nerix::releaseCount("geometry"), before + 2);
}

// Four shapes: a mesh with given normals, uvs, material indices 0 and 3 and a layer; a plain
// square with computed normals; a sphere whose name holds characters XML must escape; and a cone.
TEST(Serialization, GeometriesRoundTripInBothForms) {
    const std::vector<float> uv = {0, 0, 1, 0, 1, 1, 0, 1};
    const std::vector<int32_t> mat = {0, 3};
    const std::vector<float> normals = {0.1f, 0.2f, 0.3f, 1, 0, 0, 0, 1, 0, 1.0f / 3.0f, 0, 0};
    std::vector<nerix_geom_t*> geoms = {square(normals.data(), 12, uv.data(), mat.data()), square(),
                                        nerixSphere_create("ball <&\"'>", 0.1f, true), nerixCone_create("c", 2.5f, false)};
    const char* layerNames[] = {"front", "back", nullptr};
    nerixGeometry_addLayerRef(geoms[0], 7, layerNames);
    nerixGeometry_setMaterialName(geoms[2], "glass");
    for (nerix_geom_t* g : geoms) {
        ASSERT_NE(g, nullptr);
        for (bool binary : {false, true}) {
            const std::string data = serialized(g, binary);
            auto back = parseG(data);
            ASSERT_TRUE(back) << data;
            const auto* original = nerix::node::geometryRegistry().get(g);
            EXPECT_EQ(back->kind, original->kind);
            EXPECT_EQ(back->name, original->name);
            EXPECT_EQ(back->materialName, original->materialName);
            EXPECT_EQ(back->mesh.vertices, original->mesh.vertices);
            EXPECT_EQ(back->vertexNormals(), original->vertexNormals());
            EXPECT_EQ(back->mesh.uvs, original->mesh.uvs);
            EXPECT_EQ(back->mesh.triangles, original->mesh.triangles);
            EXPECT_EQ(back->mesh.materialIndices, original->mesh.materialIndices);
            EXPECT_EQ(back->triangleNormals(), original->triangleNormals());
            EXPECT_EQ(back->size, original->size);
            EXPECT_EQ(back->reverse, original->reverse);
            ASSERT_EQ(back->layers.size(), original->layers.size());
            for (size_t k = 0; k < back->layers.size(); ++k) {
                EXPECT_EQ(back->layers[k].layer, original->layers[k].layer);
                EXPECT_EQ(back->layers[k].names, original->layers[k].names);
            }
            // Writing the parsed result again must give the same bytes, so each form is written
            // the same way for the same model.
            EXPECT_EQ(serializeAny(*back, binary), data);
        }
    }
    EXPECT_NE(serialized(geoms[2], false).find("<geometry type=\"sphere\""), std::string::npos);
    for (nerix_geom_t* g : geoms) nerixGeometry_release(&g);
}

TEST(Serialization, InstancesRoundTripInBothForms) {
    nerix_instance_t* i = nerixInstance_create();
    // Values such as 1e-300 and 0.1 must come back exactly equal in both forms.
    const double m[16] = {0.5, 0, 0, 1.25, 0, 2, 0, -3, 0, 0, 1e-300, 0.1, 0, 0, 0, 1};
    nerixInstance_setTransform(i, m);
    nerixInstance_setGeometryName(i, "square");
    for (bool binary : {false, true}) {
        const std::string data = serialized(i, binary);
        auto back = parseI(data);
        ASSERT_TRUE(back) << data;
        EXPECT_EQ(back->geometryName, "square");
        EXPECT_EQ(std::vector<double>(back->transform.begin(), back->transform.end()), std::vector<double>(m, m + 16));
        EXPECT_EQ(serializeAny(*back, binary), data);
    }
    nerixInstance_release(&i);
}

// Every proper prefix of the binary bytes must be refused, and so must the full bytes with one
// byte appended.
TEST(Serialization, TruncatedOrCorruptedBytesAreRefused) {
    const std::vector<float> uv = {0, 0, 1, 0, 1, 1, 0, 1};
    nerix_geom_t* g = square(nullptr, 0, uv.data());
    const char* names[] = {"a", nullptr};
    nerixGeometry_addLayerRef(g, 1, names);
    const std::string bytes = serialized(g, true);
    nerix_instance_t* i = nerixInstance_create();
    const std::string instanceBytes = serialized(i, true);
    logsOf([&] {
        for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(parseG(bytes.substr(0, n))) << n;
        for (size_t n = 0; n < instanceBytes.size(); ++n)
            EXPECT_FALSE(parseI(instanceBytes.substr(0, n))) << n;
        EXPECT_FALSE(parseG(bytes + "x"));
        // Flipping any one byte never crashes; what still parses is a valid mesh.
        for (size_t k = 0; k < bytes.size(); ++k) {
            std::string bad = bytes;
            // The XOR changes several bits of one byte. Casting to size_t turns a negative index
            // into a huge value, so the single check covers both ends of the range.
            bad[k] = static_cast<char>(bad[k] ^ 0xA5);
            auto back = parseG(bad);
            if (back) {
                for (int32_t v : back->mesh.triangles) EXPECT_LT(static_cast<size_t>(v), back->mesh.vertices.size() / 3);
            }
        }
    });
    nerixGeometry_release(&g);
    nerixInstance_release(&i);
}

// The cases, in order: empty text; not XML; the wrong root; an unknown type; a negative or NaN
// radius; a cone with no size; a reverse flag that is not a boolean; fewer or more values than the
// count; a non-number; index 1 with one vertex; a count past the 32-bit range; a non-numeric layer
// index.
TEST(Serialization, BadTextIsRefused) {
    const std::vector<std::string> cases = {
        "",
        "not xml",
        "<node/>",
        "<geometry type=\"torus\" name=\"t\"/>",
        "<geometry type=\"sphere\" name=\"s\" radius=\"-1\"/>",
        "<geometry type=\"sphere\" name=\"s\" radius=\"nan\"/>",
        "<geometry type=\"cone\" name=\"c\"/>",
        "<geometry type=\"sphere\" name=\"s\" radius=\"1\" reverse=\"maybe\"/>",
        "<geometry type=\"mesh\" name=\"m\"><vertices count=\"6\">0 0 0 1 1</vertices></geometry>",
        "<geometry type=\"mesh\" name=\"m\"><vertices count=\"3\">0 0 0 1</vertices></geometry>",
        "<geometry type=\"mesh\" name=\"m\"><vertices count=\"3\">0 0 x</vertices></geometry>",
        "<geometry type=\"mesh\" name=\"m\"><vertices count=\"3\">0 0 0</vertices>"
        "<triangles count=\"3\">0 0 1</triangles></geometry>",
        "<geometry type=\"mesh\" name=\"m\"><vertices count=\"99999999999\">0 0 0</vertices></geometry>",
        "<geometry type=\"sphere\" name=\"s\" radius=\"1\"><layer index=\"x\"/></geometry>",
    };
    // Refusals log, so they are captured here to keep the output quiet.
    logsOf([&] {
        for (const std::string& text : cases) EXPECT_FALSE(parseG(text)) << text;
        // Instance cases: a transform of 3 values instead of 16, an unreadable fallback attribute,
        // and an infinite entry.
        EXPECT_FALSE(parseI("<instance><transform>1 2 3</transform></instance>"));
        EXPECT_FALSE(parseI("<instance fallback=\"x\"/>"));
        EXPECT_FALSE(parseI("<instance><transform>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 inf</transform></instance>"));
    });
    // The smallest valid mesh; its triangle (0,0,0), (1,0,0), (0,1,0) gives normal (0,0,1), and
    // its 3 vertices give 9 normal values, computed after parsing.
    auto ok = parseG("<geometry type=\"mesh\" name=\"m\"><vertices count=\"9\">0 0 0 1 0 0 0 1 0</vertices>"
                                         "<triangles count=\"3\">0 1 2</triangles></geometry>");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->triangleNormals(), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(ok->vertexNormals().size(), 9u);
}

TEST(Instance, TransformNameCopyAndMaterial) {
    nerix_instance_t* i = nerixInstance_create();
    ASSERT_NE(i, nullptr);
    const double* t = nerixInstance_getTransform(i);
    // A new instance has the identity transform: k % 5 == 0 picks entries 0, 5, 10 and 15.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(t[k], k % 5 == 0 ? 1.0 : 0.0);
    EXPECT_STREQ(nerixInstance_geometryName(i), "");
    double m[16];
    for (int k = 0; k < 16; ++k) m[k] = k;
    EXPECT_TRUE(nerixInstance_setTransform(i, m));
    m[3] = std::numeric_limits<double>::infinity();
    // A non-finite entry refuses the whole matrix with one message, so entry 3 keeps the 3 set
    // just before.
    auto messages = logsOf([&] { EXPECT_FALSE(nerixInstance_setTransform(i, m)); });
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(nerixInstance_getTransform(i)[3], 3.0);
    nerixInstance_setGeometryName(i, "ball");

    // The copy takes name and transform, but renaming it leaves the source's name unchanged.
    nerix_instance_t* c = nerixInstance_copy(i);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(nerixInstance_geometryName(c), "ball");
    EXPECT_EQ(nerixInstance_getTransform(c)[15], 15.0);
    nerixInstance_setGeometryName(c, "other");
    EXPECT_STREQ(nerixInstance_geometryName(i), "ball");

    // An unknown node is refused and the caller's field left alone.
    nerix_onode_t* foreign = reinterpret_cast<nerix_onode_t*>(&logged);
    nerix_onode_t* field = foreign;
    messages = logsOf([&] { nerixInstance_setMaterial(i, &field, true, false); });
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(field, foreign);
    EXPECT_EQ(nerixInstance_material(i), nullptr);
    // A null field pointer must be accepted.
    nerixInstance_setMaterial(i, nullptr, false, true);
    nerixInstance_release(&i);
    nerixInstance_release(&c);
}

// ---- with nodes and scenes ----

class GeometryWithNodes : public nodetest::NodeTest {};

// The geometry stores its own copy of the node: a different handle with the same name, which also
// becomes the material name.
TEST_F(GeometryWithNodes, GeometryKeepsItsOwnCopyOfTheMaterial) {
    nodetest::NodeOwner node(nerixNode_create("nxchild", "other", "steel"));
    ASSERT_NE(node.n, nullptr);
    nerix_geom_t* g = square();
    nerixGeometry_setMaterial(g, node.n);
    nerix_onode_t* held = nerixGeometry_getMaterial(g);
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held, node.n);
    EXPECT_STREQ(nerixNode_name(held), "steel");
    EXPECT_EQ(nodetest::takeText(nerixGeometry_getMaterialName(g)), "steel");
    // The library keeps it: a caller's release is refused.
    nerix_onode_t* field = held;
    // The held node belongs to the geometry, so this release is refused and the handle stays
    // valid.
    nerixNode_release(&field);
    EXPECT_EQ(nerixGeometry_getMaterial(g), held);

    // Copying the geometry copies its material too, giving a third handle.
    nerix_geom_t* copy = nerixGeometry_copy(g);
    ASSERT_NE(nerixGeometry_getMaterial(copy), nullptr);
    EXPECT_NE(nerixGeometry_getMaterial(copy), held);

    for (bool binary : {false, true}) {
        std::string error;
        // Both forms carry the material node's name and type along with the geometry.
        auto back = parseG(serialized(g, binary), &error);
        ASSERT_TRUE(back) << error;
        ASSERT_TRUE(back->material);
        EXPECT_EQ(back->material->name, "steel");
        EXPECT_EQ(back->material->type, "other");
    }
    // Setting the same name keeps the node; a different name drops it.
    nerixGeometry_setMaterialName(g, "steel");
    EXPECT_EQ(nerixGeometry_getMaterial(g), held);  // same name: still that node
    nerixGeometry_setMaterialName(g, "glass");
    EXPECT_EQ(nerixGeometry_getMaterial(g), nullptr);
    nerixGeometry_release(&g);
    nerixGeometry_release(&copy);
}

// Each call below is checked by its outcome: whether the instance holds a copy or the caller's own
// node, and whether the caller's field is cleared.
TEST_F(GeometryWithNodes, InstanceMaterialIsCopiedTakenOverAndShared) {
    nerix_instance_t* i = nerixInstance_create();
    nodetest::NodeOwner kept(nerixNode_create("nxchild", "other", "kept"));
    nerix_onode_t* field = kept.n;
    nerixInstance_setMaterial(i, &field, false, true);
    EXPECT_EQ(field, kept.n);
    ASSERT_NE(nerixInstance_material(i), nullptr);
    EXPECT_NE(nerixInstance_material(i), kept.n);

    // Taken over: the instance holds the caller's node itself and the caller's field is cleared.
    nerix_onode_t* given = nerixNode_create("nxchild", "other", "given");
    nerix_onode_t* original = given;
    nerixInstance_setMaterial(i, &given, true, false);
    EXPECT_EQ(given, nullptr);
    EXPECT_EQ(nerixInstance_material(i), original);
    EXPECT_STREQ(nerixNode_name(original), "given");
    EXPECT_NE(serialized(i, false).find("fallback=\"true\""), std::string::npos);

    // Copies share it.
    nerix_instance_t* c = nerixInstance_copy(i);
    EXPECT_EQ(nerixInstance_material(c), original);
    nerixInstance_release(&i);
    EXPECT_STREQ(nerixNode_name(original), "given");  // still alive through the copy

    // A child inside a tree is never torn out: copied, and the caller's field left alone.
    nodetest::NodeOwner parent(nerixNode_create("nxtest", "all", "parent"));
    nerix_onode_t* child = nerixNode_getChild(parent.n, "kid");
    ASSERT_NE(child, nullptr);
    nerix_onode_t* childField = child;
    nerixInstance_setMaterial(c, &childField, false, false);
    EXPECT_EQ(childField, child);
    EXPECT_EQ(nerixNode_getChild(parent.n, "kid"), child);
    EXPECT_NE(nerixInstance_material(c), child);

    // A null node clears the instance's material.
    nerix_onode_t* none = nullptr;
    nerixInstance_setMaterial(c, &none, false, true);
    EXPECT_EQ(nerixInstance_material(c), nullptr);
    nerixInstance_release(&c);
}

// Builds a scene from a mesh with uvs, materials, a layer and a material node, a sphere, a cone
// and an instance. It then writes it in each format and reads it into a fresh scene.
TEST_F(GeometryWithNodes, SceneRoundTripsGeometriesAndInstancesThroughEveryFormat) {
    nerix_scene_t* scene = nerixScene_create("geo");
    ASSERT_NE(scene, nullptr);
    const std::vector<float> uv = {0, 0, 1, 0, 1, 1, 0, 1};
    const std::vector<int32_t> mat = {0, 1};
    nerix_geom_t* mesh = square(nullptr, 0, uv.data(), mat.data());
    const char* layerNames[] = {"front", nullptr};
    nerixGeometry_addLayerRef(mesh, 1, layerNames);
    nodetest::NodeOwner node(nerixNode_create("nxchild", "other", "steel"));
    nerixGeometry_setMaterial(mesh, node.n);
    nerix_geom_t* sphere = nerixSphere_create("ball", 0.25f, true);
    nerix_geom_t* cone = nerixCone_create("cone", 0.5f, false);
    nerix_instance_t* inst = nerixInstance_create();
    nerixInstance_setGeometryName(inst, "ball");
    const double m[16] = {1, 0, 0, 0.1, 0, 1, 0, 0.2, 0, 0, 1, 0.3, 0, 0, 0, 1};
    nerixInstance_setTransform(inst, m);
    nerix_onode_t* instMaterial = nerixNode_copy(node.n);
    nerixInstance_setMaterial(inst, &instMaterial, true, false);

    // Taken over: the caller's field is cleared, and the handle returned is the scene's.
    nerix_geom_t* inScene = nerixScene_addGeom(scene, &mesh, false);  // taken over
    EXPECT_EQ(mesh, nullptr);
    nerix_geom_t* field = inScene;
    // A release through a copy of the scene's handle is refused, so the geometry is still readable
    // below.
    nerixGeometry_release(&field);  // a scene's geometry is not the caller's to release
    EXPECT_EQ(nerixGeometry_getType(inScene), std::string("mesh"));
    // Copied instead: the caller keeps `sphere` and releases it at the end.
    nerixScene_addGeom(scene, &sphere, true);  // copied
    EXPECT_NE(sphere, nullptr);
    nerixScene_addGeom(scene, &cone, false);
    const char* path[] = {"front", nullptr};
    // The layers are a null-terminated list of null-terminated paths, here the one path "front".
    const char** layers[] = {path, nullptr};
    nerixScene_addInstance(scene, &inst, layers, false);
    EXPECT_EQ(inst, nullptr);

    // The mesh's text form, taken from the scene, is the reference that every read-back mesh must
    // equal, material and layer included.
    const std::string expected = serialized(inScene, false);
    for (int format : {NERIX_SCENE_VZXML, NERIX_SCENE_VZBIN, NERIX_SCENE_VZXMLZ, NERIX_SCENE_VZBINZ}) {
        int size = 0;
        // The size is reported through `size`; the buffer is handed to readFromChar with that
        // length and then freed.
        char* data = nerixScene_writeToChar(scene, format, &size);
        ASSERT_NE(data, nullptr) << format;
        nerix_scene_t* back = nerixScene_create("back");
        ASSERT_TRUE(nerixScene_readFromChar(back, data, size)) << format << "\n" << log().all();
        freeCharArray(data);
        int n = 0;
        nerix_geom_t** meshes = nerixScene_getMeshes(back, &n);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(serialized(meshes[0], false), expected);
        nerix_geom_t** spheres = nerixScene_getSpheres(back, &n);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(nerixSphere_getRadius(spheres[0]), 0.25f);
        EXPECT_TRUE(nerixSphere_getReverse(spheres[0]));
        nerix_geom_t** cones = nerixScene_getCones(back, &n);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(nerixCone_getRtop(cones[0]), 0.5f);
        nerix_instance_t** instances = nerixScene_getInstances(back, &n);
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(nerixInstance_geometryName(instances[0]), "ball");
        EXPECT_EQ(std::vector<double>(nerixInstance_getTransform(instances[0]), nerixInstance_getTransform(instances[0]) + 16),
                  std::vector<double>(m, m + 16));
        ASSERT_NE(nerixInstance_material(instances[0]), nullptr);
        EXPECT_STREQ(nerixNode_name(nerixInstance_material(instances[0])), "steel");
        nerixScene_release(&back);
    }
    // Only the sphere is still the caller's; the mesh, cone and instance went to the scene, which
    // is released last.
    nerixGeometry_release(&sphere);
    nerixScene_release(&scene);
}
