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
    // area of a sphere or cone.
    Matrix toLocal = identity();
    double det = 1;
    bool mirrors = false;
    double localArea = 0;
    void prepare();

    // Set by prepareArea(), for the shapes that need it (the emitting ones): the world area and,
    // for a mesh, the running sum of its triangles' world areas and, for drawing points on them,
    // each one's world corner, edges and unit front normal.
    struct WorldTriangle {
        Vec3f a, ab, ac, normal;
    };
    double area = 0;
    std::vector<double> areaSums;
    std::vector<WorldTriangle> worldTriangles;
    void prepareArea();

    // The nearest hit of a sphere or cone by the local ray o + t d with tmin < t < tmax: its
    // distance and the outward local normal (not unit).
    bool intersectLocal(Vec3 o, Vec3 d, double tmin, double tmax, double& t, Vec3& n) const;
    // The world box around a sphere or cone.
    void worldBounds(Vec3& lo, Vec3& hi) const;
    // A world sphere around a sphere or cone.
    void boundingSphere(Vec3& centre, double& bound) const;
    // Whether the transform is a similarity (a sphere stays a sphere), and its scale.
    bool similarity(double& scale) const;
};

// A point of a shape, uniform over its local area (over its world area for a mesh).
struct ShapePoint {
    Vec3f p, n;  // world position and unit normal on the (front) side the shape's normals point to
    float pdfArea = 0;  // density per world area
};
ShapePoint samplePoint(const Shape& s, float u0, float u1, float u2);
// The density per world area of samplePoint at a point where the world area per local area is
// `areaScale` (1 for meshes).
float pdfArea(const Shape& s, float areaScale);

}  // namespace nerix::render
