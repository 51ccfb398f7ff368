#include <gtest/gtest.h>

#include <cmath>

#include "nerix/render_engine.h"

using namespace nerix::render;

namespace {

RenderScene sphereScene();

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

Accumulation render(const RenderScene& scene, int passes) {
    Accumulation acc;
    acc.reset(scene.camera.xres, scene.camera.yres);
    std::mt19937_64 rng(7);
    for (int p = 0; p < passes; ++p) renderRows(scene, acc, 0, acc.height, rng);
    return acc;
}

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
    auto error = [&](int passes) {
        Accumulation acc = render(scene, passes);
        // Variance of the mean of the centre pixels: the estimator's noise.
        double var = 0;
        int n = 0;
        for (int y = 14; y < 18; ++y)
            for (int x = 3; x < 8; ++x) {
                const size_t i = y * acc.width + x;
                const double mean = acc.sum[i * 3 + 1] / acc.count[i];
                const double sq = acc.sumSq[i * 3 + 1] / acc.count[i];
                var += (sq - mean * mean) / acc.count[i];
                ++n;
            }
        return var / n;
    };
    EXPECT_LT(error(64), error(4) / 4);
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
    for (int i = 0; i < 50; ++i) {  // a fan of small triangles around the centre
        const double a0 = 2 * M_PI * i / 50, a1 = 2 * M_PI * (i + 1) / 50;
        mesh.triangles.push_back({{0, 0, 0}, {std::cos(a0), std::sin(a0), 0}, {std::cos(a1), std::sin(a1), 0}, 0});
    }
    meshScene.shapes = {mesh};
    meshScene.prepare();
    Accumulation acc2 = render(meshScene, 1);
    EXPECT_NEAR(acc2.depth[16 * acc2.width + 16], 5.0, 0.05);
    EXPECT_EQ(acc2.depth[0], 0.0);
}

TEST(RenderEngine, MergeAddsSamples) {
    RenderScene scene = sphereScene();
    scene.prepare();
    Accumulation a = render(scene, 2), b = render(scene, 3);
    ASSERT_TRUE(a.merge(b));
    EXPECT_EQ(a.count[0], 5u);
    Accumulation other;
    other.reset(2, 2);
    EXPECT_FALSE(a.merge(other));
}
