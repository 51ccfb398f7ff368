// Where rays that leave a surface start: on the side they leave to, close enough to the surface
// that a thin gap far from the origin still holds light out, far enough that no surface meets
// its own rays. Through every way a surface is tested: triangles tested directly, Embree's
// world-space meshes and instances of a shared mesh, spheres and cones tested directly and as
// Embree user geometry.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "nerix/render_engine.h"
#include "render_matrices.h"

using namespace nerix::render;
using namespace rendertest;

namespace {

// How the surfaces of a scene are tested.
enum class Path { DirectTriangles, WorldMeshes, SharedMesh, DirectCone, EmbreeCone, DirectSphere, EmbreeSphere };
const char* nameOf(Path p) {
    const char* names[] = {"triangles tested directly", "Embree world-space meshes", "instances of a shared mesh",
                           "a cone tested directly", "a cone as Embree user geometry",
                           "a sphere tested directly", "a sphere as Embree user geometry"};
    return names[static_cast<int>(p)];
}
bool analytic(Path p) { return p >= Path::DirectCone; }

Shape meshShape(const std::shared_ptr<const TriangleMesh>& mesh, const Matrix& toWorld, int material = 0) {
    Shape s;
    s.kind = Shape::Mesh;
    s.mesh = mesh;
    s.toWorld = toWorld;
    s.material = material;
    return s;
}
std::shared_ptr<const TriangleMesh> square(double half) {
    return TriangleMesh::of({{Vec3{-half, -half, 0}, Vec3{half, -half, 0}, Vec3{half, half, 0}},
                             {Vec3{-half, -half, 0}, Vec3{half, half, 0}, Vec3{-half, half, 0}}});
}

// A surface (the floor, w = 0) under a closed one (the ceiling, from w = gap up) with a lamp 3
// beyond the ceiling, built in a frame (u, v, w) that `frame` places in the world. The floor and
// the ceiling are 40 across; the camera looks straight down at a patch 0.5 across, either on the
// floor (`under`, from the middle of the gap) or on the ceiling's lit side (from 1.5 above it).
// With spheres and cones the ceiling is a hollow solid holding the lamp, the floor the top cap of
// a flat cylinder.
RenderScene gapScene(Path path, const Matrix& frame, double gap, bool under) {
    RenderScene s;
    constexpr double half = 20;
    Material lamp;
    lamp.emission = Spectrum::constant(20);
    s.materials = {Material{}, lamp};
    const auto place = [&](const Matrix& m) { return product(frame, m); };
    if (!analytic(path)) {
        const auto floorMesh = square(half);
        const auto ceilingMesh = path == Path::SharedMesh ? floorMesh : square(half);
        s.shapes.push_back(meshShape(floorMesh, place(identity())));
        s.shapes.push_back(meshShape(ceilingMesh, place(translation(0, 0, gap))));
        // Its front faces the ceiling.
        s.shapes.push_back(meshShape(square(1), place(product(translation(0, 0, gap + 3), scaling(1, -1, -1))), 1));
    } else {
        Shape floor;
        floor.kind = Shape::Cone;
        floor.rtop = 1;
        floor.toWorld = place(product(translation(0, 0, -1), scaling(half, half, 1)));
        Shape ceiling = floor;
        if (path == Path::DirectCone || path == Path::EmbreeCone) {
            ceiling.toWorld = place(product(translation(0, 0, gap), scaling(half, half, 6)));
        } else {
            ceiling.kind = Shape::Sphere;
            ceiling.radius = 50;
            ceiling.toWorld = place(translation(0, 0, gap + 50));
        }
        Shape bulb;
        bulb.radius = 0.3;
        bulb.material = 1;
        bulb.toWorld = place(translation(0, 0, gap + 3));
        s.shapes = {floor, ceiling, bulb};
    }
    // Far below, shapes enough that the others go to Embree.
    if (path == Path::WorldMeshes || path == Path::SharedMesh) {
        std::vector<std::array<Vec3, 3>> crowd;
        for (int k = 0; k < 20; ++k) crowd.push_back({Vec3{0.0 + k, 0, 0}, Vec3{1.0 + k, 0, 0}, Vec3{0.0 + k, 1, 0}});
        s.shapes.push_back(meshShape(TriangleMesh::of(crowd), place(translation(0, 0, -100))));
    }
    if (path == Path::EmbreeCone || path == Path::EmbreeSphere)
        for (int k = 0; k < 8; ++k) {
            Shape pebble;
            pebble.radius = 0.2;
            pebble.toWorld = place(translation(k, 0, -100));
            s.shapes.push_back(pebble);
        }
    const double height = under ? gap / 2 : gap + 1.5;
    s.camera.kind = Camera::Orthographic;
    s.camera.position = transformPoint(frame, {0, 0, height});
    s.camera.target = transformPoint(frame, {0, 0, height - 1});
    s.camera.up = transformVector(frame, {0, 1, 0});
    s.camera.width = 0.5;
    s.camera.xres = s.camera.yres = 8;
    s.maxPathLength = 3;
    s.prepare();
    return s;
}

// The mean of a channel over the picture and its standard error.
struct Estimate {
    double mean = 0, error = 0;
};
Estimate measure(const RenderScene& s, int passes, int channel = 1) {
    Accumulation acc;
    acc.reset(s.camera.xres, s.camera.yres, s.sensor.channelCount());
    PixelStreams streams(17, acc.count.size());
    for (int p = 0; p < passes; ++p) renderRows(s, acc, 0, acc.height, streams);
    double sum = 0, sq = 0, n = 0;
    for (size_t i = 0; i < acc.count.size(); ++i) {
        sum += acc.sum[i * static_cast<size_t>(acc.channels) + static_cast<size_t>(channel)];
        sq += acc.sumSq[i * static_cast<size_t>(acc.channels) + static_cast<size_t>(channel)];
        n += acc.count[i];
    }
    const double mean = sum / n;
    return {mean, std::sqrt(std::max(0.0, sq / n - mean * mean) / n)};
}

}  // namespace

// A gap of a millionth of the distance from the origin between a floor and a closed ceiling keeps
// the lamp's light out, the gap across the large coordinate (a wall beside a wall) or along it
// (a floor under a ceiling); the ceiling's lit side shows the light it shows at the origin.
TEST(RayOrigins, ThinGapsHoldLightOut) {
    struct Place {
        double x, gap;
    };
    // 65537 is just past a power of two, where float steps are widest for the distance.
    const Place places[] = {{0, 1e-3}, {1e4, 1e-2}, {65537, 0.0656}, {1e5, 0.1}};
    // The frame's w (the gap's direction) along the world's z (floors) or its x (walls).
    const Matrix floors = identity();
    const Matrix walls = {0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    for (int p = 0; p <= static_cast<int>(Path::EmbreeSphere); ++p) {
        const Path path = static_cast<Path>(p);
        for (bool wall : {false, true}) {
            const Matrix& orientation = wall ? walls : floors;
            Estimate lit0;
            for (const Place& place : places) {
                const Matrix frame = product(translation(place.x, 0, 0), orientation);
                const std::string what = std::string(nameOf(path)) + (wall ? ", wall" : ", floor") +
                                         " at " + std::to_string(place.x) + ", gap " + std::to_string(place.gap);
                const Estimate dark = measure(gapScene(path, frame, place.gap, true), 16);
                EXPECT_EQ(dark.mean, 0.0) << what;
                const Estimate lit = measure(gapScene(path, frame, place.gap, false), 64);
                if (place.x == 0) {
                    ASSERT_GT(lit.mean, 0.0) << what;
                    lit0 = lit;
                } else {
                    EXPECT_NEAR(lit.mean, lit0.mean, 4 * std::hypot(lit.error, lit0.error) + 0.01 * lit0.mean) << what;
                }
            }
        }
    }
}

namespace {

// A turn, uniform over all turns, from three uniform numbers (Shoemake's unit quaternion).
Matrix randomTurn(Rng& rng) {
    const double u0 = rng.uniform(), u1 = 2 * M_PI * rng.uniform(), u2 = 2 * M_PI * rng.uniform();
    const double a = std::sqrt(1 - u0), b = std::sqrt(u0);
    const double w = a * std::sin(u1), x = a * std::cos(u1), y = b * std::sin(u2), z = b * std::cos(u2);
    return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 0,
            2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 0,
            2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y), 0,
            0, 0, 0, 1};
}

// A sphere of unit radius as a mesh of `rings` bands of quadrilaterals (thin triangles at the
// poles), or as the octahedron for rings = 0.
std::shared_ptr<const TriangleMesh> meshBall(int rings) {
    std::vector<std::array<Vec3, 3>> triangles;
    if (rings == 0) {
        const Vec3 axes[] = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
        for (int k = 0; k < 4; ++k) {
            triangles.push_back({axes[k], axes[(k + 1) % 4], Vec3{0, 0, 1}});
            triangles.push_back({axes[(k + 1) % 4], axes[k], Vec3{0, 0, -1}});
        }
        return TriangleMesh::of(triangles);
    }
    const int segments = 2 * rings;
    const auto at = [&](int i, int j) {
        const double theta = M_PI * i / rings, phi = 2 * M_PI * j / segments;
        return Vec3{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
    };
    for (int i = 0; i < rings; ++i)
        for (int j = 0; j < segments; ++j) {
            const Vec3 a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
            if (i > 0) triangles.push_back({a, b, d});
            if (i < rings - 1) triangles.push_back({b, c, d});
        }
    return TriangleMesh::of(triangles);
}

enum class Solid { Octahedron, MeshBall, SharedMeshBall, Sphere, EmbreeSphere, Ellipsoid, Cone, EmbreeCone };
const char* nameOf(Solid s) {
    const char* names[] = {"octahedron (triangles tested directly)", "ball mesh in Embree",
                           "ball mesh shared by instances", "round sphere tested directly",
                           "sphere as Embree user geometry", "ellipsoid tested directly",
                           "cone tested directly", "cone as Embree user geometry"};
    return names[static_cast<int>(s)];
}

}  // namespace

// Rays leaving a convex solid far from the origin, turned every way, never meet it again on the
// outside (light bouncing off it: no self-shadowing) and, on the inside (light passing into it),
// meet it where they leave it and not where they entered. Rays from outside meet it on its
// outside (no cracks between triangles), rays from inside leave through it.
TEST(RayOrigins, SurfacesDoNotMeetTheirOwnRays) {
    const double places[] = {0, 1e3, 65537, 1e5};
    Rng rng(5);
    for (int k = 0; k <= static_cast<int>(Solid::EmbreeCone); ++k) {
        const Solid solid = static_cast<Solid>(k);
        for (double size : {1.0, 50.0})
            for (double x : places) {
                const Vec3 centre{x, -0.7 * x, 0.4 * x};
                const Matrix toWorld = product(product(translation(centre.x, centre.y, centre.z), randomTurn(rng)),
                                               scaling(size, size, size));
                Shape s;
                s.toWorld = toWorld;
                if (solid == Solid::Octahedron || solid == Solid::MeshBall || solid == Solid::SharedMeshBall) {
                    s.kind = Shape::Mesh;
                    s.mesh = meshBall(solid == Solid::Octahedron ? 0 : 24);
                } else if (solid == Solid::Ellipsoid) {
                    s.toWorld = product(toWorld, scaling(1, 0.6, 0.3));
                } else if (solid == Solid::Cone || solid == Solid::EmbreeCone) {
                    s.kind = Shape::Cone;
                    s.rtop = 0.4;
                    s.toWorld = product(toWorld, translation(0, 0, -0.5));
                }
                std::vector<Shape> shapes{s};
                // Far away: another instance of the mesh, or enough pebbles for user geometry.
                if (solid == Solid::SharedMeshBall) {
                    Shape other = s;
                    other.toWorld = translation(-1e4, 0, 0);
                    shapes.push_back(other);
                }
                if (solid == Solid::EmbreeSphere || solid == Solid::EmbreeCone)
                    for (int p = 0; p < 8; ++p) {
                        Shape pebble;
                        pebble.toWorld = translation(-1e4, p * 3, 0);
                        shapes.push_back(pebble);
                    }
                for (Shape& shape : shapes) shape.prepare();
                const EmbreeScene scene(shapes);
                // Within `reach` (world units) of an edge of the octahedron or the cone: where the
                // origin of a ray into the solid may lie past the neighbouring face.
                const auto nearEdge = [&](Vec3f p, double reach) {
                    const Vec3 l = transformPoint(shapes[0].toLocal, convert<double>(p));
                    const double r = reach / size;
                    if (solid == Solid::Octahedron) return std::min({std::fabs(l.x), std::fabs(l.y), std::fabs(l.z)}) < r;
                    if (s.kind == Shape::Cone) return l.z < r || l.z > 1 - r || std::hypot(l.x, l.y) > 1 - 0.6 * l.z - r;
                    return false;
                };
                const std::string what = std::string(nameOf(solid)) + " of size " + std::to_string(size) + " at " +
                                         std::to_string(x);
                int entered = 0, outside = 0, inside = 0, hits = 0;
                for (int i = 0; i < 2000; ++i) {
                    // A point of the surface, from a ray from outside towards the inside.
                    const Vec3 from = centre + convert<double>(cosineSample({0, 0, 1}, rng.uniform(), rng.uniform())) *
                                                   (rng.uniform() < 0.5 ? 3 * size : -3 * size);
                    const Vec3 towards = centre + Vec3{rng.uniform() - 0.5, rng.uniform() - 0.5, rng.uniform() - 0.5} * (0.3 * size);
                    Hit hit;
                    if (!scene.intersect(convert<float>(from), convert<float>(normalize(towards - from)), hit) || hit.shape != 0)
                        continue;
                    ++hits;
                    if (!hit.front) {  // through a crack
                        ++entered;
                        continue;
                    }
                    for (float side : {1.0f, -1.0f}) {
                        const Vec3f n = hit.normal * side, o = hit.leave(side < 0);
                        const Vec3f w = cosineSample(n, rng.uniform(), rng.uniform());
                        Hit next;
                        const bool met = scene.intersect(o, w, next) && next.shape == 0;
                        if (side > 0) {
                            outside += met;
                            continue;
                        }
                        if (nearEdge(hit.p, 4 * length(o - hit.p))) continue;
                        // Leaving where it meets the surface from the inside, not where it entered:
                        // at the far root of a sphere, by another face of a polyhedron.
                        bool right = met && !next.front;
                        if (right && (solid == Solid::Sphere || solid == Solid::EmbreeSphere)) {
                            const Vec3 f = convert<double>(o) - centre;
                            const double along = dot(f, convert<double>(w));
                            right = next.t > 0.5 * (-along + std::sqrt(std::max(0.0, along * along - dot(f, f) + size * size)));
                        } else if (right && s.kind == Shape::Mesh) {
                            right = dot(next.normal, hit.normal) != -1.0f;
                        } else if (right) {
                            right = next.t > 1e-4 * size;
                        }
                        inside += !right;
                    }
                }
                EXPECT_GT(hits, 1000) << what;
                EXPECT_EQ(entered, 0) << what << ": rays from outside went in without meeting it";
                EXPECT_EQ(outside, 0) << what << ": rays leaving outwards met it again";
                EXPECT_EQ(inside, 0) << what << ": rays leaving inwards did not leave it";
            }
    }
}

// A ball, a ball's mesh and a cone resting on a floor under a uniform sky look alike far from the
// origin and at it: no speckle of surfaces shadowing themselves, no light where they touch the floor.
TEST(RayOrigins, FarFromTheOriginRendersAsAtTheOrigin) {
    const auto render = [](double x) {
        RenderScene s;
        s.sensor = nerix::spectral::Sensor::energy(s.wavelengthMin, s.wavelengthMax, false);
        s.environment = Spectrum::constant(1.0 / (s.wavelengthMax - s.wavelengthMin));
        s.maxPathLength = 4;
        s.russianRoulette = false;
        // Offsets of whole float steps at 1e5 (1/128): the same scene, exactly, in both places.
        const Matrix at = translation(x, 0, 0);
        Shape floor = meshShape(square(8), product(at, {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
        Shape ball;
        ball.toWorld = product(at, translation(-1.25, 1, 0));
        Shape mesh = meshShape(meshBall(32), product(at, translation(1.25, 1, 0)));
        Shape cone;
        cone.kind = Shape::Cone;
        cone.rtop = 0.25;
        cone.toWorld = product(at, {0.5, 0, 0, 0, 0, 0, 1.5, 0, 0, -0.5, 0, 1.5, 0, 0, 0, 1});
        s.shapes = {floor, ball, mesh, cone};
        s.camera.position = {x, 2.5, 6};
        s.camera.target = {x, 0.75, 0};
        s.camera.fovDegrees = 40;
        s.camera.xres = 32;
        s.camera.yres = 24;
        s.prepare();
        Accumulation acc;
        acc.reset(s.camera.xres, s.camera.yres, 1);
        PixelStreams streams(23, acc.count.size());
        for (int p = 0; p < 256; ++p) renderRows(s, acc, 0, acc.height, streams);
        return acc;
    };
    const Accumulation near = render(0), far = render(1e5);
    double sum[2] = {0, 0}, sq[2] = {0, 0}, n = 0;
    int off = 0;
    for (size_t i = 0; i < near.count.size(); ++i) {
        const Accumulation* both[2] = {&near, &far};
        double mean[2], var[2];
        for (int k = 0; k < 2; ++k) {
            const double c = both[k]->count[i];
            mean[k] = both[k]->sum[i] / c;
            var[k] = std::max(0.0, both[k]->sumSq[i] / c - mean[k] * mean[k]) / c;
            sum[k] += both[k]->sum[i];
            sq[k] += both[k]->sumSq[i];
        }
        n += near.count[i];
        // Each pixel (darker or lighter) within its noise, and a little for the float steps by
        // which the meshes' corners move out there.
        off += std::fabs(mean[1] - mean[0]) > 5 * std::sqrt(var[0] + var[1]) + 0.02 * mean[0];
    }
    EXPECT_EQ(off, 0) << "pixels that differ";
    const double m0 = sum[0] / n, m1 = sum[1] / n;
    const double error = std::sqrt((sq[0] / n - m0 * m0 + sq[1] / n - m1 * m1) / n);
    EXPECT_NEAR(m1, m0, 4 * error);
}
