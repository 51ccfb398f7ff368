// The stand-in's progressive Monte Carlo renderer: geometry, camera, shading and the per-pixel
// accumulation. It knows nothing of scenes or result objects; the renderer API feeds it a
// RenderScene and turns its Accumulation into a result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace nerix::render {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 mul(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
double dot(Vec3 a, Vec3 b);
Vec3 cross(Vec3 a, Vec3 b);
Vec3 normalize(Vec3 a);

// Row-major 4x4 affine transform (points are columns: p' = M p).
using Matrix = std::array<double, 16>;
Matrix identity();
Matrix inverse(const Matrix& m);  // affine inverse
Vec3 transformPoint(const Matrix& m, Vec3 p);
Vec3 transformVector(const Matrix& m, Vec3 v);
Vec3 transformNormal(const Matrix& inverseOfM, Vec3 n);  // by the inverse transpose

struct Camera {
    enum Kind { Pinhole, Orthographic } kind = Pinhole;
    Vec3 position{0, 0, 5}, target{0, 0, 0}, up{0, 1, 0};
    double fovDegrees = 45;  // horizontal field of view of a pinhole camera
    double width = 2;        // horizontal extent of an orthographic camera, in scene units
    int xres = 64, yres = 64;
};

// Colours are carried as CIE XYZ triples.
struct Material {
    Vec3 reflectance{0.5, 0.5, 0.5};  // diffuse albedo
    Vec3 emission{0, 0, 0};           // emitted radiance
};

struct Triangle {
    Vec3 a, b, c;
    int material = 0;
};

struct Bvh;  // bounding volume hierarchy over a mesh's triangles

struct Shape {
    enum Kind { Sphere, Cone, Mesh } kind = Sphere;
    Matrix toWorld = identity();
    Matrix toLocal = identity();
    double radius = 1;  // sphere
    double rtop = 0;    // cone: radius at z = 1, the base (radius 1) standing at z = 0
    bool reverse = false;
    std::vector<Triangle> triangles;    // mesh, in local space
    std::vector<int> materials;         // index into RenderScene::materials, per mesh material index
    int material = 0;                   // sphere and cone
    std::shared_ptr<const Bvh> bvh;     // built by prepare()
};

struct RenderScene {
    Camera camera;
    std::vector<Material> materials{Material{}};
    std::vector<Shape> shapes;
    Vec3 environment{0, 0, 0};  // uniform radiance at infinity
    // Builds the acceleration structures; call once before rendering.
    void prepare();
};

struct Hit {
    double t = 0;
    Vec3 normal;  // world space, facing the ray
    int material = 0;
};

bool intersect(const RenderScene& scene, Vec3 origin, Vec3 dir, Hit& hit);

// Per-pixel sums for the three XYZ channels, the depth of the first hit and the sample count.
struct Accumulation {
    int width = 0, height = 0;
    std::vector<double> sum;       // width*height*3
    std::vector<double> sumSq;     // width*height*3
    std::vector<double> depth;     // sum of first-hit distances (0 for a miss)
    std::vector<uint32_t> count;   // samples per pixel
    uint64_t wrongSamples = 0;     // NaN or infinite samples, dropped
    void reset(int w, int h);
    uint64_t totalSamples() const;
    // Adds another accumulation of the same size.
    bool merge(const Accumulation& other);
};

// One sample through pixel (x, y): returns false for a NaN/Inf radiance.
bool samplePixel(const RenderScene& scene, int x, int y, std::mt19937_64& rng, Vec3& radiance, double& depth);

// Renders rows [row0, row1) of one pass into `acc` (one sample per pixel); returns the number of
// samples dropped as NaN or infinite.
uint64_t renderRows(const RenderScene& scene, Accumulation& acc, int row0, int row1, std::mt19937_64& rng);

}  // namespace nerix::render
