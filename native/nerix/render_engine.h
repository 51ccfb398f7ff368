// The stand-in's progressive spectral Monte Carlo renderer: geometry, camera, materials, a path
// tracer with next-event estimation and the per-pixel accumulation of the sensor's channels. It
// knows nothing of scenes or result objects; the renderer API feeds it a RenderScene and turns
// its Accumulation into a result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "spectral.h"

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

// A fast random stream: xoshiro256++ (Blackman and Vigna), seeded through splitmix64.
class Rng {
public:
    using result_type = uint64_t;
    explicit Rng(uint64_t seed = 1) {
        for (uint64_t& word : s_) {
            uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
    }
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return ~uint64_t(0); }
    uint64_t operator()() {
        const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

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
    // Set by RenderScene::prepare(): the camera's basis and the half extents of its image plane.
    Vec3 forward{0, 0, -1}, right{1, 0, 0}, upward{0, 1, 0};
    double halfWidth = 1, halfHeight = 1;
};

using spectral::Spectrum;

// What a surface does with light. Reflectances and emission are spectra.
struct Material {
    enum Kind {
        Diffuse,     // Lambertian reflection of `reflectance`
        Mirror,      // perfect specular reflection of `reflectance`
        Dielectric,  // smooth interface between `outsideIndex` (front side) and `insideIndex`
    } kind = Diffuse;
    Spectrum reflectance = Spectrum::constant(0.5);
    Spectrum insideIndex = Spectrum::constant(1.5), outsideIndex = Spectrum::constant(1.0);
    double transmittance = 1;  // of a dielectric's refracted light
    bool thinWalled = false;   // a dielectric sheet: light leaves it in its own direction
    // Lambertian emission from the front side (both with `twoSided`): the spectral radiance in
    // W/(m2 sr nm), or, when `power` > 0, the shape of a spectrum that prepare() scales so that
    // the surfaces of the material emit `power` W in all (each side of two-sided ones counted)
    // over the simulated wavelengths.
    Spectrum emission;
    double power = 0;  // W
    bool twoSided = false;
    bool visible = true;  // the camera sees the emission directly
};

struct Triangle {
    Vec3 a, b, c;
    int material = 0;
};

struct Bvh;  // bounding volume hierarchy over a mesh's triangles

struct Bounds {
    Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    void add(Vec3 p);
    bool hit(Vec3 o, Vec3 inv, double tmax) const;
};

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
    // Set by prepare(): bounds in world space, the determinant of toWorld, the world area and,
    // for a mesh, the running sum of its triangles' world areas.
    Bounds worldBounds;
    double det = 1;
    double area = 0;       // world
    double localArea = 0;  // sphere and cone, in local space
    std::vector<double> areaSums;
};

// An emitting shape, for next-event estimation.
struct Light {
    int shape = 0;
    double probability = 0;  // of being chosen among the lights
    double cdf = 0;          // sum of the probabilities up to this light's
};

struct RenderScene {
    Camera camera;
    std::vector<Material> materials{Material{}};
    std::vector<Shape> shapes;
    Spectrum environment;             // uniform radiance at infinity
    bool environmentVisible = true;   // the camera sees it directly
    spectral::Sensor sensor;          // makes the result's channels
    double wavelengthMin = 380, wavelengthMax = 780;  // nm
    int wavelengthsPerPath = spectral::kLanes;
    int maxPathLength = 16;           // path segments from the camera, the last one to a light
    bool russianRoulette = true;
    bool nextEventEstimation = true;  // off: lights are found by BSDF sampling alone
    // Builds the acceleration structures, the light list and the samplers; call once before
    // rendering (again after any change).
    void prepare();

    // Set by prepare().
    std::vector<Light> lights;
    std::vector<int> lightOfShape;           // index into lights, or -1
    std::vector<Spectrum> emitted;           // per material: its emitted radiance
    spectral::WavelengthSampler wavelengths;
    double environmentChoice = 0;            // probability of sampling the environment in NEE
};

struct Hit {
    double t = 0;
    Vec3 normal;        // world space, unit, facing the ray
    bool front = true;  // the ray met the side the surface's normal points to
    int material = 0;
    int shape = -1;
    double areaScale = 1;  // world area per local area at the hit (spheres and cones)
};

bool intersect(const RenderScene& scene, Vec3 origin, Vec3 dir, Hit& hit);
// Whether anything lies on the segment from `origin` along `dir` (unit) before `tmax`.
bool occluded(const RenderScene& scene, Vec3 origin, Vec3 dir, double tmax);

// Per-pixel sums of the sensor's channels, the depth of the first hit and the sample count.
struct Accumulation {
    int width = 0, height = 0, channels = 3;
    std::vector<double> sum;       // width*height*channels
    std::vector<double> sumSq;     // width*height*channels
    std::vector<double> depth;     // sum of first-hit distances (0 for a miss)
    std::vector<uint32_t> count;   // samples per pixel
    uint64_t wrongSamples = 0;     // NaN or infinite samples, dropped
    void reset(int w, int h, int channelCount = 3);
    uint64_t totalSamples() const;
    // Adds another accumulation of the same size and channels.
    bool merge(const Accumulation& other);
};

// The spectral radiance one path brings back through pixel (x, y) (already divided by the
// wavelengths' density), its wavelengths and the first-hit distance; false for a NaN/Inf radiance.
struct PathSample {
    spectral::WavelengthSample wavelengths;
    double radiance[spectral::kLanes] = {};
    double depth = 0;
};
bool samplePixel(const RenderScene& scene, int x, int y, Rng& rng, PathSample& out);

// Renders rows [row0, row1) of one pass into `acc` (one sample per pixel); returns the number of
// samples dropped as NaN or infinite.
uint64_t renderRows(const RenderScene& scene, Accumulation& acc, int row0, int row1, Rng& rng);
// The same for the pixels [x0, x1) of row y.
uint64_t renderSpan(const RenderScene& scene, Accumulation& acc, int y, int x0, int x1, Rng& rng);

}  // namespace nerix::render
