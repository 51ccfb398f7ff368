// The renderer's parts on their own: Embree's view of spheres and cones, the densities with which
// BSDFs and lights draw directions against the densities they report, and a white furnace.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

#include "nerix/render_engine.h"
#include "render_matrices.h"

using namespace nerix::render;
using rendertest::translation;
using nerix::spectral::Sensor;
using nerix::spectral::WavelengthSample;

namespace {

WavelengthSample someWavelengths() {
    nerix::spectral::WavelengthSampler sampler(380, 780);
    WavelengthSample ws;
    sampler.sample(0.3, kLanes, ws);
    return ws;
}

// Pearson's chi-square test that `draw` (a unit direction, or false for no sample) follows the
// solid-angle density `pdf` over the sphere of directions, in bins of equal solid angle (cells of
// cos theta and phi); bins expecting fewer than five samples are pooled. The density may hold
// less than one in all: the rest is the share of draws that give no direction. Returns the
// statistic divided by its 0.1% critical value (Wilson-Hilferty): above 1 fails.
double chiSquare(const std::function<bool(Rng&, Vec3f&)>& draw, const std::function<double(Vec3f)>& pdf,
                 int samples = 200000) {
    // Each bin's expected count by the midpoint rule on 24 x 24 cells: coarser, the rule's error
    // at the edges of a small light is as large as the noise it is tested against.
    constexpr int nz = 24, nphi = 48, sub = 24;
    auto direction = [](double z, double phi) {
        const double r = std::sqrt(std::max(0.0, 1 - z * z));
        return Vec3f{float(r * std::cos(phi)), float(r * std::sin(phi)), float(z)};
    };
    std::vector<double> observed(nz * nphi + 1, 0.0), expected(nz * nphi + 1, 0.0);
    const double cell = (2.0 / nz) * (2 * M_PI / nphi) / (sub * sub);
    double total = 0;
    for (int i = 0; i < nz; ++i)
        for (int j = 0; j < nphi; ++j)
            for (int a = 0; a < sub; ++a)
                for (int b = 0; b < sub; ++b) {
                    const double z = -1 + (i + (a + 0.5) / sub) * 2.0 / nz;
                    const double phi = (j + (b + 0.5) / sub) * 2 * M_PI / nphi;
                    const double p = pdf(direction(z, phi)) * cell;
                    expected[i * nphi + j] += p;
                    total += p;
                }
    expected[nz * nphi] = std::max(0.0, 1 - total);  // no sample
    Rng rng(99);
    for (int k = 0; k < samples; ++k) {
        Vec3f d;
        if (!draw(rng, d)) {
            observed[nz * nphi] += 1;
            continue;
        }
        const int i = std::min(nz - 1, std::max(0, int((d.z + 1) / 2 * nz)));
        double phi = std::atan2(d.y, d.x);
        if (phi < 0) phi += 2 * M_PI;
        const int j = std::min(nphi - 1, std::max(0, int(phi / (2 * M_PI) * nphi)));
        observed[i * nphi + j] += 1;
    }
    double chi2 = 0, pooledObserved = 0, pooledExpected = 0;
    int bins = 0;
    for (size_t k = 0; k < observed.size(); ++k) {
        const double e = expected[k] * samples;
        if (e < 5) {
            pooledObserved += observed[k];
            pooledExpected += e;
            continue;
        }
        chi2 += (observed[k] - e) * (observed[k] - e) / e;
        ++bins;
    }
    if (pooledExpected > 0 || pooledObserved > 0) {
        chi2 += (pooledObserved - pooledExpected) * (pooledObserved - pooledExpected) / std::max(pooledExpected, 5.0);
        ++bins;
    }
    const double df = std::max(1, bins - 1), z = 3.09;
    const double critical = df * std::pow(1 - 2 / (9 * df) + z * std::sqrt(2 / (9 * df)), 3);
    return chi2 / critical;
}

}  // namespace

// Spheres and cones with their own intersectors, tested directly when a scene has few of them and
// as Embree user geometry among many: the nearest hit from outside and from inside, moved,
// turned and stretched, with the normal facing the ray and the side it met; shadow rays stop at
// them.
TEST(RenderParts, SpheresAndConesInEmbree) {
    struct Case {
        const char* what;
        Shape::Kind kind;
        double radius, rtop;
        bool reverse;
        Matrix toWorld;
        Vec3f origin, dir;
        float t;
        bool front;
        Vec3f normal;           // facing the ray
        float areaScale = -1;   // world area per local area at the hit, where given
    };
    const Matrix stretched = {2, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // x doubled, moved by 1
    const Matrix scaled = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, -2, 0, 0, 0, 1};    // doubled, moved to z = -2
    // The cone's axis along the world's y, its base at y = -1, scaled by 0.5 across.
    const Matrix upright = {0.5, 0, 0, 0, 0, 0, 2, -1, 0, 0.5, 0, 0, 0, 0, 0, 1};
    const Case cases[] = {
        {"sphere from outside", Shape::Sphere, 1, 0, false, translation(0, 0, -2), {0, 0, 3}, {0, 0, -1}, 4, true, {0, 0, 1}},
        {"sphere from inside", Shape::Sphere, 1, 0, false, translation(0, 0, -2), {0, 0, -2}, {0, 0, -1}, 1, false, {0, 0, 1}},
        {"reversed sphere", Shape::Sphere, 1, 0, true, identity(), {0, 0, 3}, {0, 0, -1}, 2, false, {0, 0, 1}},
        {"stretched sphere", Shape::Sphere, 0.5, 0, false, stretched, {5, 0, 0}, {-1, 0, 0}, 3, true, {1, 0, 0}, 1},
        {"stretched sphere's side", Shape::Sphere, 0.5, 0, false, stretched, {1, 3, 0}, {0, -1, 0}, 2.5, true, {0, 1, 0}, 2},
        {"scaled sphere", Shape::Sphere, 0.5, 0, false, scaled, {0, 0, 3}, {0, 0, -1}, 4, true, {0, 0, 1}, 4},
        {"stretched sphere from inside", Shape::Sphere, 0.5, 0, false, stretched, {1, 0, 0}, {-1, 0, 0}, 1, false, {1, 0, 0}},
        {"cone's top cap", Shape::Cone, 1, 0.5, false, identity(), {0, 0, 4}, {0, 0, -1}, 3, true, {0, 0, 1}},
        {"cone's base", Shape::Cone, 1, 0.5, false, identity(), {0, 0, -4}, {0, 0, 1}, 4, true, {0, 0, -1}},
        {"cone's side from inside", Shape::Cone, 1, 0.5, false, identity(), {0, 0, 0.5}, {1, 0, 0}, 0.75, false,
         {-1 / std::sqrt(1.25f), 0, -0.5f / std::sqrt(1.25f)}},
        {"upright cone's side", Shape::Cone, 1, 0, false, upright, {3, -0.5f, 0}, {-1, 0, 0}, 2.625f, true,
         {0.970143f, 0.242536f, 0}},
        {"upright cone's base from inside", Shape::Cone, 1, 0, false, upright, {0, 0, 0}, {0, -1, 0}, 1, false,
         {0, 1, 0}},
    };
    // Far away spheres, enough of them that the shapes go to Embree.
    std::vector<Shape> crowd(12);
    for (size_t k = 0; k < crowd.size(); ++k) {
        crowd[k].toWorld = translation(100.0 + 3.0 * static_cast<double>(k), 100, 100);
        crowd[k].prepare();
    }
    for (const Case& c : cases) {
        Shape s;
        s.kind = c.kind;
        s.radius = c.radius;
        s.rtop = c.rtop;
        s.reverse = c.reverse;
        s.toWorld = c.toWorld;
        s.prepare();
        for (bool many : {false, true}) {
            std::vector<Shape> shapes{s};
            if (many) shapes.insert(shapes.end(), crowd.begin(), crowd.end());
            const EmbreeScene scene(shapes);
            const std::string what = std::string(c.what) + (many ? " among many" : "");
            Hit hit;
            ASSERT_TRUE(scene.intersect(c.origin, c.dir, hit)) << what;
            EXPECT_NEAR(hit.t, c.t, 1e-5) << what;
            EXPECT_EQ(hit.front, c.front) << what;
            EXPECT_EQ(hit.shape, 0) << what;
            EXPECT_NEAR(hit.normal.x, c.normal.x, 1e-5) << what;
            EXPECT_NEAR(hit.normal.y, c.normal.y, 1e-5) << what;
            EXPECT_NEAR(hit.normal.z, c.normal.z, 1e-5) << what;
            if (c.areaScale > 0) EXPECT_NEAR(hit.areaScale, c.areaScale, 1e-5) << what;
            EXPECT_TRUE(scene.occluded(c.origin, c.dir, c.t * 1.01f)) << what;
            EXPECT_FALSE(scene.occluded(c.origin, c.dir, c.t * 0.99f)) << what;
            EXPECT_FALSE(scene.intersect(c.origin, -c.dir, hit) && c.front) << what << ": hit behind the ray";
        }
    }
}

// The sphere a ray must meet before a sphere or cone is tested holds every point of the shape,
// moved, turned and stretched.
TEST(RenderParts, BoundingSpheresHoldTheirShapes) {
    const Matrix turned = {0, 0, 2, 1, 0.5, 0, 0, -1, 0, 0.5, 0, 0.3, 0, 0, 0, 1};
    const Matrix sheared = {1, 0.8, 0, 0, 0, 1, 0.3, 2, 0, 0, 0.2, 0, 0, 0, 0, 1};
    Rng rng(3);
    for (const Matrix& toWorld : {identity(), turned, sheared})
        for (double rtop : {0.0, 0.5, 1.0, 2.5, -1.0}) {
            Shape s;
            s.kind = rtop < 0 ? Shape::Sphere : Shape::Cone;
            s.radius = 0.7;
            s.rtop = rtop;
            s.toWorld = toWorld;
            s.prepare();
            Vec3 centre;
            double bound;
            s.boundingSphere(centre, bound);
            double farthest = 0;
            for (int k = 0; k < 20000; ++k) {
                const ShapePoint sp = samplePoint(s, rng.uniform(), rng.uniform(), rng.uniform());
                farthest = std::max(farthest, length(convert<double>(sp.p) - centre));
            }
            EXPECT_LE(farthest, bound * (1 + 1e-6)) << rtop;
        }
}

// A triangle's front is the side from which its vertices run counter-clockwise, also under a
// transform that mirrors it; the nearest of several shapes is the one hit; shadow rays stop at
// triangles. Alike whether the scene has few triangles (tested directly) or many (in Embree).
TEST(RenderParts, TrianglesInEmbree) {
    Shape tri;
    tri.kind = Shape::Mesh;
    tri.mesh = TriangleMesh::of({{Vec3{-1, -1, 0}, Vec3{1, -1, 0}, Vec3{0, 1, 0}}});
    Shape mirrored = tri;
    mirrored.toWorld = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 1};
    Shape ball;
    ball.radius = 0.25;
    ball.toWorld = translation(0, 0, -3);
    // Far away triangles, enough of them that the meshes go to Embree.
    Shape crowd;
    crowd.kind = Shape::Mesh;
    std::vector<std::array<Vec3, 3>> far;
    for (int k = 0; k < 40; ++k) far.push_back({Vec3{100.0 + k, 100, 100}, Vec3{101.0 + k, 100, 100}, Vec3{100.0 + k, 101, 100}});
    crowd.mesh = TriangleMesh::of(far);
    for (bool many : {false, true}) {
        std::vector<Shape> shapes{ball, tri, mirrored};
        if (many) shapes.push_back(crowd);
        for (Shape& s : shapes) s.prepare();
        const EmbreeScene scene(shapes);
        const char* what = many ? "among many" : "few";
        Hit hit;
        ASSERT_TRUE(scene.intersect({0, 0, 2}, {0, 0, -1}, hit)) << what;
        EXPECT_EQ(hit.shape, 1) << what;
        EXPECT_NEAR(hit.t, 2, 1e-6) << what;
        EXPECT_TRUE(hit.front) << what;
        EXPECT_NEAR(hit.normal.z, 1, 1e-6) << what;
        EXPECT_EQ(hit.areaScale, 1) << what;
        ASSERT_TRUE(scene.intersect({0, 0, -0.5f}, {0, 0, 1}, hit)) << what;
        EXPECT_EQ(hit.shape, 1) << what;
        EXPECT_FALSE(hit.front) << what;
        EXPECT_NEAR(hit.normal.z, -1, 1e-6) << what;
        ASSERT_TRUE(scene.intersect({0, 0, -0.5f}, {0, 0, -1}, hit)) << what;
        EXPECT_EQ(hit.shape, 2) << what;
        EXPECT_TRUE(hit.front) << what;  // the mirrored copy's normal is still +z: its front faces up
        ASSERT_TRUE(scene.intersect({0, 0, -1.5f}, {0, 0, -1}, hit)) << what;
        EXPECT_EQ(hit.shape, 0) << what;
        EXPECT_NEAR(hit.t, 1.25, 1e-6) << what;
        EXPECT_FALSE(scene.intersect({3, 0, 2}, {0, 0, -1}, hit)) << what;
        // Inside the triangle's edges only: past its slanted edge the ray goes by.
        EXPECT_TRUE(scene.intersect({0.45f, 0, 2}, {0, 0, -1}, hit)) << what;
        EXPECT_EQ(hit.shape, 1) << what;
        EXPECT_FALSE(scene.intersect({0.55f, 0, 2}, {0, 0, -1}, hit)) << what;
        EXPECT_FALSE(scene.intersect({0.45f, 0.2f, 2}, {0, 0, -1}, hit)) << what;
        EXPECT_TRUE(scene.occluded({0, 0, 2}, {0, 0, -1}, 2.01f)) << what;
        EXPECT_FALSE(scene.occluded({0, 0, 2}, {0, 0, -1}, 1.99f)) << what;
        EXPECT_FALSE(scene.occluded({0.55f, 0, 2}, {0, 0, -1}, 10)) << what;
    }
}

// A mesh that several shapes show is built once and placed by Embree instances: its hits (the
// shape, distance, side and normal) are those of its copies placed in world space, under
// transforms that turn, stretch unevenly and mirror it.
TEST(RenderParts, SharedMeshesHitAsTheirWorldCopies) {
    std::vector<std::array<Vec3, 3>> triangles;
    for (int k = 0; k < 12; ++k) {  // a fan of triangles: more than the few tested directly
        const double a = 0.5 * k, b = 0.5 * (k + 1);
        triangles.push_back({Vec3{0, 0, 0.1 * k}, Vec3{std::cos(a), std::sin(a), 0}, Vec3{std::cos(b), std::sin(b), 0.2}});
    }
    const Matrix placements[] = {
        {0.8, 0, 0.6, 0.2, 0, 1.5, 0, 0.1, -0.36, 0, 0.48, -1, 0, 0, 0, 1},  // turned about y, stretched
        {-1, 0, 0, 0.3, 0, 1, 0, 0, 0, 0, 0.5, 1, 0, 0, 0, 1},               // mirrored, flattened
        {1, 0.4, 0, 0, 0, 1, 0, -0.5, 0, 0, 1, 3, 0, 0, 0, 1},                // sheared
    };
    std::vector<Shape> shared, copies;
    const auto mesh = TriangleMesh::of(triangles);
    for (const Matrix& m : placements) {
        Shape s;
        s.kind = Shape::Mesh;
        s.toWorld = m;
        s.mesh = mesh;
        shared.push_back(s);
        s.mesh = TriangleMesh::of(triangles);  // a mesh of its own: placed in world space
        copies.push_back(s);
    }
    for (auto* shapes : {&shared, &copies})
        for (Shape& s : *shapes) s.prepare();
    const EmbreeScene instanced(shared), world(copies);
    Rng rng(11);
    int hits = 0;
    for (int k = 0; k < 4000; ++k) {
        const Vec3f origin{4 * rng.uniform() - 2, 4 * rng.uniform() - 2, 6};
        const Vec3f dir = normalize(Vec3f{0.4f * rng.uniform() - 0.2f, 0.4f * rng.uniform() - 0.2f, -1});
        Hit a, b;
        const bool hitA = instanced.intersect(origin, dir, a), hitB = world.intersect(origin, dir, b);
        ASSERT_EQ(hitA, hitB) << k;
        EXPECT_EQ(instanced.occluded(origin, dir, 100), hitA) << k;
        if (!hitA) continue;
        ++hits;
        EXPECT_EQ(a.shape, b.shape) << k;
        EXPECT_NEAR(a.t, b.t, 1e-4 * b.t) << k;
        EXPECT_EQ(a.front, b.front) << k;
        EXPECT_NEAR(dot(a.normal, b.normal), 1, 1e-5) << k;
    }
    EXPECT_GT(hits, 400);
}

// The diffuse BSDF draws directions with the density it reports, its sample weight is f cos / pdf,
// and it reflects its albedo; delta BSDFs keep light (a lossless mirror, glass) and never answer
// eval or pdf.
TEST(RenderParts, BsdfSamplingMatchesItsDensity) {
    const WavelengthSample ws = someWavelengths();
    Hit hit;
    hit.normal = normalize(Vec3f{0.3f, -0.2f, 0.9f});
    const Vec3f wo = normalize(Vec3f{-0.5f, 0.1f, 0.6f});
    Material diffuse;
    diffuse.reflectance = Spectrum::constant(0.6);
    const Bsdf bsdf(diffuse, hit, ws);
    EXPECT_FALSE(bsdf.isDelta());
    const double ratio = chiSquare(
        [&](Rng& rng, Vec3f& d) {
            BsdfSample s;
            if (!bsdf.sample(wo, rng.uniform(), rng.uniform(), rng.uniform(), s)) return false;
            const Lanes expected = bsdf.eval(wo, s.wi) / bsdf.pdf(wo, s.wi);
            for (int j = 0; j < kLanes; ++j) EXPECT_NEAR(s.weight[j], expected[j], 1e-5);
            EXPECT_NEAR(s.pdf, bsdf.pdf(wo, s.wi), 1e-5);
            d = s.wi;
            return true;
        },
        [&](Vec3f d) { return bsdf.pdf(wo, d); });
    EXPECT_LT(ratio, 1.0);
    // Albedo: the integral of f cos over the sphere, by the midpoint rule.
    double albedo = 0;
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 400; ++j) {
            const double z = -1 + (i + 0.5) / 100, phi = (j + 0.5) * M_PI / 200, r = std::sqrt(1 - z * z);
            albedo += bsdf.eval(wo, {float(r * std::cos(phi)), float(r * std::sin(phi)), float(z)})[0] * (0.01 * M_PI / 200);
        }
    EXPECT_NEAR(albedo, 0.6, 0.002);

    Material mirror;
    mirror.kind = Material::Mirror;
    mirror.reflectance = Spectrum::constant(1);
    Material glass;
    glass.kind = Material::Dielectric;
    for (const Material* m : {&mirror, &glass}) {
        const Bsdf delta(*m, hit, ws);
        EXPECT_TRUE(delta.isDelta());
        EXPECT_EQ(delta.pdf(wo, hit.normal), 0.0f);
        EXPECT_FALSE(anyNonZero(delta.eval(wo, hit.normal)));
        // The mean weight of the drawn directions is what the surface keeps of the light: all.
        Rng rng(5);
        double kept = 0;
        const int n = 20000;
        for (int k = 0; k < n; ++k) {
            BsdfSample s;
            ASSERT_TRUE(delta.sample(wo, rng.uniform(), rng.uniform(), rng.uniform(), s));
            // Radiance crossing into glass is compressed by (n1 / n2)^2; the energy is kept.
            kept += s.weight[0] / (s.transmitted ? (1 / 1.5f) * (1 / 1.5f) : 1);
        }
        EXPECT_NEAR(kept / n, 1.0, 1e-5);
    }
}

// Light sampling draws directions towards every kind of light with the density that a ray finding
// the same light reports (the density multiple importance sampling weighs with): a stretched
// sphere, a cone, a two-sided triangle and the environment, seen from one point. The directions
// follow that density (chi-square) where it is bounded: a curved light's density grows without
// bound at its outline, which bins cannot integrate; its draws are checked against the density of
// each direction, and in renders (RenderEngine.NextEventEstimationOfEveryShapeKeepsTheMean).
TEST(RenderParts, LightSamplingMatchesItsDensity) {
    Material lamp;
    lamp.emission = Spectrum::constant(2);
    Material sheet = lamp;
    sheet.twoSided = true;
    Shape ellipsoid;
    ellipsoid.radius = 0.5;
    ellipsoid.material = 1;
    ellipsoid.toWorld = {2, 0.3, 0, 0.5, 0, 0.6, 0, 1.5, 0, 0.2, 1, 0, 0, 0, 0, 1};
    Shape cone;
    cone.kind = Shape::Cone;
    cone.rtop = 0.3;
    cone.material = 1;
    cone.toWorld = {0, 0, 1, -2, 0, 0.7, 0, 0.5, 0.7, 0, 0, 0.5, 0, 0, 0, 1};
    Shape panel;
    panel.kind = Shape::Mesh;
    panel.material = 2;
    panel.mesh = TriangleMesh::of({{Vec3{-1, -1, -1.5}, Vec3{1, -1, -1.5}, Vec3{0, 1, -1.2}}});
    const WavelengthSample ws = someWavelengths();
    const Vec3f p{0.2f, -0.3f, 0.4f};
    const Vec3f n = normalize(Vec3f{0.1f, 0.2f, -1.0f});
    for (bool curved : {true, false}) {
        RenderScene s;
        s.environment = Spectrum::constant(0.1);
        s.materials = {Material{}, lamp, sheet};
        s.shapes = curved ? std::vector<Shape>{ellipsoid, cone, panel} : std::vector<Shape>{panel};
        s.prepare();
        ASSERT_EQ(s.lights.size(), curved ? 3u : 1u);
        // The density of light sampling towards d, as the path tracer computes it for what d meets.
        auto density = [&](Vec3f d) -> double {
            if (dot(n, d) <= 0) return 0;
            Hit hit;
            if (!intersect(s, p, d, hit)) return environmentPdf(s, n, d);
            if (!anyNonZero(emittedRadiance(s, hit, ws))) return 0;
            return lightPdf(s, hit, d);
        };
        int checked = 0, samples = 0;
        const double ratio = chiSquare(
            [&](Rng& rng, Vec3f& d) {
                LightSample ls;
                PathSpectra spectra(s, ws);
                if (!sampleLight(s, p, n, p, spectra, rng, ls)) return false;
                // A sample that an occluder hides counts as no sample: what the density sees.
                if (!lightReaches(s, p, ls)) return false;
                ++samples;
                // The ray along wi meets the light at the drawn point, up to rounding. Directions
                // that graze the light, where the rounding moves the point more, are left out.
                Hit hit;
                const bool met = intersect(s, p, ls.wi, hit);
                if (std::isinf(ls.distance) ? !met
                                            : (met && std::fabs(hit.t - ls.distance) < 1e-4f * ls.distance &&
                                               std::fabs(dot(hit.normal, ls.wi)) > 0.2f)) {
                    EXPECT_NEAR(ls.pdf, density(ls.wi), 1e-2 * ls.pdf);
                    ++checked;
                }
                d = ls.wi;
                return true;
            },
            density);
        EXPECT_GT(checked, 0.5 * samples);
        EXPECT_LT(ratio, 1.0) << (curved ? "curved lights" : "a flat light");
    }
}

// A white furnace: surfaces that keep all light (white diffuse, mirror, glass), concave together,
// in a uniform environment of radiance 1 look exactly like the environment, whatever the paths do
// on the way (light sampling with its weights, Russian roulette, refraction).
TEST(RenderParts, WhiteFurnace) {
    RenderScene s;
    s.sensor = Sensor::energy(s.wavelengthMin, s.wavelengthMax, false);
    s.camera.position = {0, 2, 4};
    s.camera.target = {0, 0, 0};
    s.camera.fovDegrees = 50;
    s.camera.xres = s.camera.yres = 8;
    s.maxPathLength = 1000;
    s.environment = Spectrum::constant(1);
    Material white;
    white.reflectance = Spectrum::constant(1);
    Material mirror;
    mirror.kind = Material::Mirror;
    mirror.reflectance = Spectrum::constant(1);
    Material glass;
    glass.kind = Material::Dielectric;
    s.materials = {white, mirror, glass};
    Shape floor;
    floor.kind = Shape::Mesh;
    floor.mesh = TriangleMesh::of({{Vec3{-20, 0, -20}, Vec3{20, 0, 20}, Vec3{20, 0, -20}},
                                   {Vec3{-20, 0, -20}, Vec3{-20, 0, 20}, Vec3{20, 0, 20}}});
    Shape cup;  // a cone standing on its narrow end, and two balls beside it
    cup.kind = Shape::Cone;
    cup.rtop = 2;
    cup.toWorld = {0.5, 0, 0, 0, 0, 0, 1, 0, 0, 0.5, 0, 0, 0, 0, 0, 1};
    Shape ball;
    ball.radius = 0.3;
    ball.material = 2;
    ball.toWorld = translation(-1, 0.3, 0.5);
    Shape ball2 = ball;
    ball2.material = 1;
    ball2.toWorld = translation(1, 0.3, 0.5);
    s.shapes = {floor, cup, ball, ball2};
    s.prepare();
    Accumulation acc;
    acc.reset(8, 8, 1);
    PixelStreams streams(3, acc.count.size());
    for (int pass = 0; pass < 64; ++pass) renderRows(s, acc, 0, 8, streams);
    double sum = 0, sq = 0, n = 0;
    for (size_t i = 0; i < acc.count.size(); ++i) {
        sum += acc.sum[i];
        sq += acc.sumSq[i];
        n += acc.count[i];
    }
    const double mean = sum / n, error = std::sqrt(std::max(0.0, sq / n - mean * mean) / n);
    const double expected = s.wavelengthMax - s.wavelengthMin;
    EXPECT_NEAR(mean, expected, 4 * error + 1e-4 * expected);
}
