// What emits light: surfaces of emitting materials (area lights) and the uniform environment.
// Their radiance at a path's wavelengths, the sampling of a light from a surface point (light
// sampling, next-event estimation) and the density of that sampling, for the weights of multiple
// importance sampling.
#pragma once

#include "bsdfs.h"
#include "maths.h"

namespace nerix::render {

struct RenderScene;

// An emitting shape.
struct Light {
    int shape = 0;
    double probability = 0;  // of being chosen among the lights
    double cdf = 0;          // sum of the probabilities up to this light's
    float scale = 1;         // the shape's RenderScene::emittedScale
};

// Sets the radiance each shape emits (the power of an emitter turned into radiance over the
// shape's area), the scene's lights and the probability of sampling the environment.
void prepareLights(RenderScene& scene);

// Whether light sampling has anything to sample.
bool hasLights(const RenderScene& scene);

// The wavelengths of a path and the environment's radiance there, evaluated once a path, when
// first needed.
class PathSpectra {
public:
    PathSpectra(const RenderScene& scene, const WavelengthSample& ws) : ws(ws), scene_(scene) {}
    Lanes environment();
    const WavelengthSample& ws;

private:
    const RenderScene& scene_;
    Lanes environment_ = {};
    bool known_ = false;
};

// A light seen from a surface point.
struct LightSample {
    Vec3f wi;        // unit, towards the light
    float distance;  // to the light; infinite for the environment
    Lanes radiance;  // arriving along -wi
    float pdf;       // solid-angle density of wi, the choice of the light included
};
// Draws a light and a direction to it from point p whose surface normal n faces where the light
// is sampled for: the direction and distance of the shadow ray to it from `from`, where rays
// leaving p start; false when there is nothing to add.
bool sampleLight(const RenderScene& scene, Vec3f p, Vec3f n, Vec3f from, PathSpectra& spectra, Rng& rng,
                 LightSample& out);
// Whether nothing stands between the light of a sample and `from`.
bool lightReaches(const RenderScene& scene, Vec3f from, const LightSample& ls);

// The radiance an emitting surface sends back along the ray that hit it (zero where it does not
// emit), and the solid-angle density with which sampleLight draws that point from the ray's origin.
Lanes emittedRadiance(const RenderScene& scene, const Hit& hit, const WavelengthSample& ws);
float lightPdf(const RenderScene& scene, const Hit& hit, Vec3f dir);
// The environment's radiance, and the density with which sampleLight draws `dir` from a surface
// of normal n.
Lanes environmentRadiance(const RenderScene& scene, const WavelengthSample& ws);
float environmentPdf(const RenderScene& scene, Vec3f n, Vec3f dir);

}  // namespace nerix::render
