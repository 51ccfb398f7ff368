#include <gtest/gtest.h>

#include <cmath>

#include "nerix/render_engine.h"
#include "nerix/render_job.h"

using namespace nerix::render;
using nerix::spectral::Sensor;

namespace {

RenderScene sphereScene() {
    RenderScene s;
    s.camera.position = {0, 0, 5};
    s.camera.target = {0, 0, 0};
    s.camera.fovDegrees = 40;
    s.camera.xres = 32;
    s.camera.yres = 32;
    s.environment = Spectrum::constant(0.2);
    Shape sphere;
    sphere.radius = 1;
    s.shapes.push_back(sphere);
    return s;
}

// A diffuse sphere on the left, an emitting one on the right.
RenderScene twoSpheres() {
    RenderScene scene = sphereScene();
    Material emitter;
    emitter.emission = Spectrum::constant(5);
    scene.materials.push_back(emitter);
    scene.shapes[0].toWorld[3] = -1.2;
    scene.shapes[0].radius = 0.5;
    Shape second = scene.shapes[0];
    second.toWorld[3] = 1.2;
    second.material = 1;
    scene.shapes.push_back(second);
    scene.prepare();
    return scene;
}

Accumulation render(const RenderScene& scene, int passes, uint64_t seed = 7) {
    Accumulation acc;
    acc.reset(scene.camera.xres, scene.camera.yres, scene.sensor.channelCount());
    PixelStreams streams(seed, acc.count.size());
    for (int p = 0; p < passes; ++p) renderRows(scene, acc, 0, acc.height, streams);
    return acc;
}

// Mean of channel `c` over a block of pixels, and the standard error of that mean.
struct Estimate {
    double mean = 0, error = 0;
};
Estimate block(const Accumulation& acc, int x0, int y0, int x1, int y1, int c) {
    double sum = 0, sq = 0, n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const size_t i = static_cast<size_t>(y) * acc.width + x;
            sum += acc.sum[i * acc.channels + c];
            sq += acc.sumSq[i * acc.channels + c];
            n += acc.count[i];
        }
    const double mean = sum / n;
    return {mean, std::sqrt(std::max(0.0, sq / n - mean * mean) / n)};
}

// Energy (W/(m2 sr)) over the simulated wavelengths: a flat response that makes flat spectra
// easy to predict.
void useEnergySensor(RenderScene& s) { s.sensor = Sensor::energy(s.wavelengthMin, s.wavelengthMax, false); }

}  // namespace

TEST(RenderEngine, SphereCoversTheCentreAndNotTheCorners) {
    RenderScene scene = sphereScene();
    scene.prepare();
    Accumulation acc = render(scene, 4);
    const int w = acc.width;
    const double centreDepth = acc.depth[16 * w + 16] / acc.count[16 * w + 16];
    EXPECT_NEAR(centreDepth, 4.0, 0.05);  // camera at 5, sphere surface at 1
    EXPECT_EQ(acc.depth[0], 0.0);         // corner rays miss
    EXPECT_EQ(acc.count[0], 4u);
}

TEST(RenderEngine, TransformMovesTheSphere) {
    RenderScene scene = sphereScene();
    scene.shapes[0].toWorld[3] = 100;  // far to the side: nothing is hit
    scene.prepare();
    Accumulation acc = render(scene, 1);
    for (double d : acc.depth) EXPECT_EQ(d, 0.0);
}

TEST(RenderEngine, EmitterIsBrighterThanDiffuse) {
    Accumulation acc = render(twoSpheres(), 8);
    const int w = acc.width, y = 16;
    auto lum = [&](int x) { return acc.sum[(y * w + x) * 3 + 1] / acc.count[y * w + x]; };
    int left = -1, right = -1;
    for (int x = 0; x < w; ++x) {
        if (acc.depth[y * w + x] > 0 && left < 0 && x < w / 2) left = x;
        if (acc.depth[y * w + x] > 0 && x > w / 2) right = x;
    }
    ASSERT_GE(left, 0);
    ASSERT_GE(right, 0);
    EXPECT_GT(lum(right), 2 * lum(left));
}

TEST(RenderEngine, NoiseFallsAsSamplesGrow) {
    const RenderScene scene = twoSpheres();
    auto error = [&](int passes) { return block(render(scene, passes), 3, 14, 8, 18, 1).error; };
    EXPECT_LT(error(64), error(4) / 2);
}

TEST(RenderEngine, ConeAndMeshAreHit) {
    RenderScene scene = sphereScene();
    scene.shapes[0].kind = Shape::Cone;
    scene.shapes[0].rtop = 0.5;
    scene.prepare();
    Accumulation acc = render(scene, 1);
    EXPECT_GT(acc.depth[16 * acc.width + 16], 0.0);

    RenderScene meshScene = sphereScene();
    Shape mesh;
    mesh.kind = Shape::Mesh;
    std::vector<std::array<Vec3, 3>> fan;
    for (int i = 0; i < 50; ++i) {  // a fan of small triangles around the centre
        const double a0 = 2 * M_PI * i / 50, a1 = 2 * M_PI * (i + 1) / 50;
        fan.push_back({Vec3{0, 0, 0}, Vec3{std::cos(a0), std::sin(a0), 0}, Vec3{std::cos(a1), std::sin(a1), 0}});
    }
    mesh.mesh = TriangleMesh::of(fan);
    meshScene.shapes = {mesh};
    meshScene.prepare();
    Accumulation acc2 = render(meshScene, 1);
    EXPECT_NEAR(acc2.depth[16 * acc2.width + 16], 5.0, 0.05);
    EXPECT_EQ(acc2.depth[0], 0.0);
}

TEST(RenderEngine, MergeAddsSamplesOfTheSameChannels) {
    RenderScene scene = sphereScene();
    scene.prepare();
    Accumulation a = render(scene, 2), b = render(scene, 3);
    ASSERT_TRUE(a.merge(b));
    EXPECT_EQ(a.count[0], 5u);
    Accumulation other;
    other.reset(2, 2);
    EXPECT_FALSE(a.merge(other));
    Accumulation boxes;
    boxes.reset(a.width, a.height, 41);
    EXPECT_FALSE(a.merge(boxes));
}

// A pixel's count is 64 bits: a long render of a small image passes 2^32 samples a pixel, and
// neither a pass nor the merge of two accumulations wraps it.
TEST(RenderEngine, SampleCountsPassTwoTo32) {
    RenderScene scene = sphereScene();
    scene.camera.xres = 2;
    scene.camera.yres = 1;
    scene.prepare();
    const uint64_t nearly = (uint64_t{1} << 32) - 1;
    Accumulation acc;
    acc.reset(2, 1);
    acc.count[0] = nearly;
    PixelStreams streams(5, 2);
    renderSpan(scene, acc, 0, 0, 2, streams, 2);
    EXPECT_EQ(acc.count[0], nearly + 2);
    EXPECT_EQ(acc.count[1], 2u);
    EXPECT_EQ(acc.totalSamples(), nearly + 4);
    Accumulation other;
    other.reset(2, 1);
    other.count = {nearly, 3};
    ASSERT_TRUE(acc.merge(other));
    EXPECT_EQ(acc.count[0], 2 * nearly + 2);
    EXPECT_EQ(acc.count[1], 5u);
}

// A sample whose radiance is NaN adds nothing but counts as taken, so the pixel's count follows
// the passes whatever the samples bring.
TEST(RenderEngine, DroppedSamplesCountAsTaken) {
    RenderScene scene = sphereScene();
    scene.environment = Spectrum::constant(std::nan(""));
    scene.prepare();
    Accumulation acc;
    acc.reset(scene.camera.xres, scene.camera.yres, 3);
    uint64_t dropped = 0;
    PixelStreams streams(1, acc.count.size());
    for (int pass = 0; pass < 3; ++pass) dropped += renderRows(scene, acc, 0, acc.height, streams);
    EXPECT_EQ(dropped, 3 * acc.count.size());
    for (uint64_t c : acc.count) EXPECT_EQ(c, 3u);
    for (double v : acc.sum) EXPECT_EQ(v, 0.0);
}

// A render's seed decides its pixels, whatever the number of threads and however its passes are
// grouped into runs; another seed gives other pixels.
TEST(RenderEngine, ASeedDecidesThePixels) {
    const RenderScene scene = twoSpheres();
    auto renderWith = [&](int threads, std::vector<int> runs, uint64_t seed) {
        Accumulation acc;
        acc.reset(scene.camera.xres, scene.camera.yres);
        nerix::PassRunner runner(threads, seed);
        for (int passes : runs) runner.run(scene, acc, passes);
        return acc;
    };
    const Accumulation one = renderWith(1, {4}, 9);
    for (const Accumulation& other : {renderWith(3, {1, 1, 2}, 9), renderWith(8, {2, 1, 1}, 9)}) {
        EXPECT_EQ(other.sum, one.sum);
        EXPECT_EQ(other.sumSq, one.sumSq);
        EXPECT_EQ(other.depth, one.depth);
        EXPECT_EQ(other.count, one.count);
    }
    EXPECT_NE(renderWith(1, {4}, 10).sum, one.sum);
}

// A plane of albedo rho under a small sphere of radiance L and radius r at height d reflects
// rho L (r / d)^2 straight below it: a small light that only next-event estimation finds often.
TEST(RenderEngine, SmallLightGivesTheIrradianceOfASphere) {
    RenderScene s;
    useEnergySensor(s);
    s.camera.kind = Camera::Orthographic;
    s.camera.position = {0, 3, 3};
    s.camera.target = {0, 0, 0};
    s.camera.width = 0.08;
    s.camera.xres = s.camera.yres = 8;
    s.maxPathLength = 2;
    Material floor;
    floor.reflectance = Spectrum::constant(0.5);
    Material lamp;
    lamp.emission = Spectrum::constant(10);
    s.materials = {floor, lamp};
    Shape plane;
    plane.kind = Shape::Mesh;
    plane.mesh = TriangleMesh::of({{Vec3{-5, 0, -5}, Vec3{5, 0, 5}, Vec3{5, 0, -5}},
                                   {Vec3{-5, 0, -5}, Vec3{-5, 0, 5}, Vec3{5, 0, 5}}});
    plane.material = 0;
    Shape bulb;
    bulb.radius = 0.1;
    bulb.material = 1;
    bulb.toWorld[7] = 1;
    s.shapes = {plane, bulb};
    s.prepare();
    const Estimate e = block(render(s, 256), 0, 0, 8, 8, 0);
    const double expected = 0.5 * 10 * 0.01 * (s.wavelengthMax - s.wavelengthMin);
    EXPECT_NEAR(e.mean, expected, 4 * e.error + 0.01 * expected);
    EXPECT_LT(e.error, 0.02 * expected);  // the light is found on most samples
}

// In a uniform environment a lossless mirror or glass object looks like the environment (times
// the mirror's reflectance): light is neither made nor lost.
TEST(RenderEngine, MirrorAndGlassInAFurnace) {
    for (auto kind : {Material::Mirror, Material::Dielectric}) {
        RenderScene s = sphereScene();
        useEnergySensor(s);
        s.materials[0].kind = kind;
        s.materials[0].reflectance = Spectrum::constant(0.7);
        s.materials[0].insideIndex = Spectrum::constant(1.5);
        s.maxPathLength = 64;
        s.prepare();
        const double env = 0.2 * (s.wavelengthMax - s.wavelengthMin);
        const Estimate e = block(render(s, 64), 12, 12, 20, 20, 0);
        const double expected = kind == Material::Mirror ? 0.7 * env : env;
        EXPECT_NEAR(e.mean, expected, 4 * e.error + 1e-6 * expected) << kind;
    }
}

// Hero wavelengths only change the noise: one wavelength per path or four, and a dispersive
// glass that keeps only the first, converge to the same image.
TEST(RenderEngine, WavelengthsPerPathDoNotChangeTheResult) {
    RenderScene s = sphereScene();
    s.camera.xres = s.camera.yres = 12;
    s.environment = Spectrum::neutralLight(1.0);
    const double red[3] = {0.8, 0.2, 0.1}, blue[3] = {0.1, 0.3, 0.9};
    Material paint;
    paint.reflectance = Spectrum::rgbReflectance(red);
    Material glass;
    glass.kind = Material::Dielectric;
    glass.insideIndex = Spectrum::cauchy(1.5, 0.05, 0, false);
    Material lamp;
    lamp.emission = Spectrum::rgbLight(blue).scaled(20);
    s.materials = {paint, glass, lamp};
    s.shapes[0].toWorld[3] = -0.8;
    Shape ball = s.shapes[0];
    ball.toWorld[3] = 0.8;
    ball.material = 1;
    Shape bulb = s.shapes[0];
    bulb.radius = 0.3;
    bulb.toWorld[3] = 0;
    bulb.toWorld[7] = 1.3;
    bulb.material = 2;
    s.shapes.push_back(ball);
    s.shapes.push_back(bulb);
    double mean[2][3], error[2][3];
    for (int lanes : {1, 4}) {
        s.wavelengthsPerPath = lanes;
        s.prepare();
        const Accumulation acc = render(s, 400, 11 + lanes);
        for (int c = 0; c < 3; ++c) {
            const Estimate e = block(acc, 0, 0, acc.width, acc.height, c);
            mean[lanes == 4][c] = e.mean;
            error[lanes == 4][c] = e.error;
        }
    }
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(mean[0][c], mean[1][c], 4 * std::hypot(error[0][c], error[1][c])) << "channel " << c;
    // Four wavelengths a path: less colour noise for the same number of paths.
    EXPECT_LT(error[1][2], error[0][2]);
}

TEST(RenderEngine, SensorDecidesTheChannels) {
    RenderScene s = sphereScene();
    s.sensor = Sensor::boxes(8, 380, 780);
    s.prepare();
    const Accumulation acc = render(s, 16);
    ASSERT_EQ(acc.channels, 8);
    // A flat environment of 0.2 per nm puts 0.2 x 50 nm in every box of the sky.
    for (int c = 0; c < 8; ++c) {
        const Estimate e = block(acc, 0, 0, 4, 4, c);
        EXPECT_NEAR(e.mean, 10.0, 4 * e.error + 1e-9) << c;
    }
    // A sensor that does not match the accumulation renders nothing into it.
    Accumulation xyz;
    xyz.reset(s.camera.xres, s.camera.yres, 3);
    PixelStreams streams(1, xyz.count.size());
    EXPECT_EQ(renderRows(s, xyz, 0, 1, streams), static_cast<uint64_t>(s.camera.xres));
    EXPECT_EQ(xyz.count[0], 0u);
}

// A path of n segments carries light that bounced n - 1 times: a diffuse ball in a uniform
// environment is black with camera rays alone and albedo times the environment with one bounce;
// Russian roulette ends long paths early without changing what they bring on average.
TEST(RenderEngine, PathLengthAndRussianRoulette) {
    RenderScene s = sphereScene();
    useEnergySensor(s);
    s.materials[0].reflectance = Spectrum::constant(0.8);
    const double env = 0.2 * (s.wavelengthMax - s.wavelengthMin);
    for (int length : {1, 2}) {
        s.maxPathLength = length;
        s.prepare();
        const Estimate e = block(render(s, 4), 12, 12, 20, 20, 0);
        // Every path brings the same light: exact up to single-precision rounding.
        EXPECT_NEAR(e.mean, length == 1 ? 0.0 : 0.8 * env, 1e-6 * env) << length;
    }
    // The ball in a closed room of the same light grey, lit by a bulb: the light bounces many
    // times, and the estimates with and without the roulette agree.
    Shape room;
    room.radius = 20;
    room.material = 0;
    s.shapes.push_back(room);
    Material lamp;
    lamp.emission = Spectrum::constant(1);
    s.materials.push_back(lamp);
    Shape bulb;
    bulb.radius = 0.5;
    bulb.material = 1;
    bulb.toWorld[7] = 3;
    s.shapes.push_back(bulb);
    s.maxPathLength = 32;
    s.camera.xres = s.camera.yres = 16;
    double mean[2], error[2];
    for (bool roulette : {false, true}) {
        s.russianRoulette = roulette;
        s.prepare();
        const Estimate e = block(render(s, 64, 3), 5, 5, 11, 11, 0);
        mean[roulette] = e.mean;
        error[roulette] = e.error;
    }
    EXPECT_NEAR(mean[0], mean[1], 4 * std::hypot(error[0], error[1]));
}

// Lights of every shape, stretched and turned, light a floor alike whether the paths find them by
// next-event estimation (with multiple importance sampling) or by bouncing alone. The camera looks
// straight down at the floor and sees none of them.
TEST(RenderEngine, NextEventEstimationOfEveryShapeKeepsTheMean) {
    RenderScene s;
    useEnergySensor(s);
    s.camera.position = {0, 5, 0.01};
    s.camera.target = {0, 0, 0};
    s.camera.fovDegrees = 20;
    s.camera.xres = s.camera.yres = 8;
    s.maxPathLength = 2;
    Material floor;
    floor.reflectance = Spectrum::constant(0.7);
    Material lamp;
    lamp.emission = Spectrum::constant(2);
    Material twoSided = lamp;
    twoSided.twoSided = true;
    s.materials = {floor, lamp, twoSided};
    Shape plane;
    plane.kind = Shape::Mesh;
    plane.mesh = TriangleMesh::of({{Vec3{-3, 0, -3}, Vec3{3, 0, 3}, Vec3{3, 0, -3}},
                                   {Vec3{-3, 0, -3}, Vec3{-3, 0, 3}, Vec3{3, 0, 3}}});
    plane.material = 0;
    Shape ellipsoid;  // a sphere stretched along x, squashed along y and tilted
    ellipsoid.radius = 0.2;
    ellipsoid.material = 1;
    ellipsoid.toWorld = {3, 0.2, 0, 1.8, 0, 0.3, 0, 1, 0, 0.1, 1, 0, 0, 0, 0, 1};
    Shape cone;  // a cone on its side, squashed, its slanted side towards the floor
    cone.kind = Shape::Cone;
    cone.rtop = 0.1;
    cone.material = 1;
    cone.toWorld = {0, 0, 1, -2.2, 0, 0.4, 0, 1, 0.5, 0, 0, 0, 0, 0, 0, 1};
    Shape panel;  // a sheet that emits from both sides
    panel.kind = Shape::Mesh;
    panel.mesh = TriangleMesh::of({{Vec3{-0.5, 0.5, -1.6}, Vec3{0.5, 0.5, -1.6}, Vec3{0.5, 1.2, -1.8}}});
    panel.material = 2;
    s.shapes = {plane, ellipsoid, cone, panel};
    double mean[2], error[2];
    for (bool nee : {false, true}) {
        s.nextEventEstimation = nee;
        s.prepare();
        EXPECT_EQ(s.lights.size(), nee ? 3u : 0u);
        const Estimate e = block(render(s, nee ? 400 : 4000, 5), 0, 0, 8, 8, 0);
        mean[nee] = e.mean;
        error[nee] = e.error;
    }
    EXPECT_NEAR(mean[0], mean[1], 4 * std::hypot(error[0], error[1]));
}
