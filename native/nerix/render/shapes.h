// The shapes of a scene: spheres, cones and triangle meshes, each placed by a transform. Their
// intersection with rays in local space (spheres and cones; meshes go to Embree), their areas and
// the sampling of points on them for the lights.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "maths.h"

namespace nerix::render {

// Triangles in a shape's local space, in the layout Embree reads (shared with it, not copied).
struct TriangleMesh {
    std::vector<float> vertices;   // x, y, z per vertex, then one float of padding (Embree reads 16 bytes)
    std::vector<uint32_t> indices; // three vertex indices per triangle, each below vertexCount()
    size_t vertexCount() const { return vertices.empty() ? 0 : (vertices.size() - 1) / 3; }
    size_t triangleCount() const { return indices.size() / 3; }
    Vec3 vertex(uint32_t i) const { return {vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]}; }
    // A mesh of separate triangles (for tests and small shapes).
    static std::shared_ptr<const TriangleMesh> of(const std::vector<std::array<Vec3, 3>>& triangles);
};

// How far the single-precision triangle tests (this renderer's and Embree's) can misplace a
// triangle's surface for a ray starting near it, per unit of the triangle's extent along an axis:
// they work on differences of the corners and the ray's origin, rounded to single precision.
// Also how far Embree's distance to a triangle puts the ray's point off it, per unit of the ray's
// length and of the distance of the triangle's corner from the ray's origin.
constexpr float kTriangleTestError = gammaOf(16);
// How far rays leaving a triangle (corner a, edges ab and ac, as the tests have them; unit normal
// n) start off it: the same for all its points, as for its farthest corner on each axis (that is
// more than a point's own by less than a unit in the last place of its extent).
float triangleOffset(Vec3 a, Vec3 ab, Vec3 ac, Vec3f n);

struct Shape {
    enum Kind { Sphere, Cone, Mesh } kind = Sphere;
    Matrix toWorld = identity();
    double radius = 1;  // sphere
    double rtop = 0;    // cone: radius at z = 1, the base (radius 1) standing at z = 0
    bool reverse = false;  // normals point inwards
    std::shared_ptr<const TriangleMesh> mesh;  // mesh
    int material = 0;  // index into RenderScene::materials

    // Set by prepare(): the inverse transform and the absolute determinant of toWorld, whether it
    // mirrors (a mesh's front side is then the other side of its world triangles); the local
    // area of a sphere or cone, and the world radius around its local origin.
    Matrix toLocal = identity();
    double det = 1;
    bool mirrors = false;
    double localArea = 0;
    double size = 0;
    void prepare();

    // Set by prepareArea(), for the shapes that need it (the emitting ones): the world area and,
    // for a mesh, the running sum of its triangles' world areas and, for drawing points on them,
    // each one's world corner, edges and unit front normal (the corners rounded as the ray tests
    // have them), and how far rays leaving its points start off it (offsetDistance).
    struct WorldTriangle {
        Vec3f a, ab, ac, normal;
        float offset;
    };
    double area = 0;
    std::vector<double> areaSums;
    std::vector<WorldTriangle> worldTriangles;
    void prepareArea();

    // The parts of a sphere or cone: a sphere is all side; a cone's base stands at z = 0, its top
    // at z = 1.
    enum Part { Side, Base, Top };
    // The nearest hit of a sphere or cone by the local ray o + t d with tmin < t < tmax: its
    // distance and the part it meets.
    bool intersectLocal(Vec3 o, Vec3 d, double tmin, double tmax, double& t, int& part) const;
    // A local point near a part of a sphere or cone, moved onto it; the outward local normal (not
    // unit) at a point of a part.
    Vec3 onSurface(Vec3 p, int part) const;
    Vec3 localNormal(Vec3 p, int part) const;
    // The world box around a sphere or cone.
    void worldBounds(Vec3& lo, Vec3& hi) const;
    // A world sphere around a sphere or cone.
    void boundingSphere(Vec3& centre, double& bound) const;
    // Whether the transform is a similarity (a sphere stays a sphere), and its scale.
    bool similarity(double& scale) const;
};

// How far the single-precision test of a sphere that stays round (about its rounded centre, with
// its rounded squared radius) can misplace its surface for a ray starting near it, per unit of
// its radius.
constexpr float kRoundSphereTestError = gammaOf(8);
// How far rays leaving a sphere or cone start off it: the same for all its points, whose
// coordinates reach no farther from the origin than its centre's distance and its size. Its
// tests in double precision in its local space can misplace its surface by a trifle of that;
// `radius`: that of a round sphere tested in single precision, `roundedCentre`: about its centre
// rounded to single precision (as the test has it) rather than the shape's own.
float analyticOffset(const Shape& s, double radius = 0, bool roundedCentre = false);

// A point of a shape, uniform over its local area (over its world area for a mesh).
struct ShapePoint {
    Vec3f p, n;  // world position and unit normal on the (front) side the shape's normals point to
    float offset = 0;  // how far rays leaving p start off the surface (offsetDistance)
    float pdfArea = 0;  // density per world area
};
ShapePoint samplePoint(const Shape& s, float u0, float u1, float u2);
// The density per world area of samplePoint at a point where the world area per local area is
// `areaScale` (1 for meshes).
float pdfArea(const Shape& s, float areaScale);

}  // namespace nerix::render
