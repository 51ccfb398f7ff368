// The path tracer: the light one path brings back through a pixel.
#pragma once

#include "scene.h"

namespace nerix::render {

// The spectral radiance one path brings back through a pixel (already divided by the
// wavelengths' density), its wavelengths and the first-hit distance (0 for a miss).
struct PathSample {
    spectral::WavelengthSample wavelengths;
    Lanes radiance = {};
    float depth = 0;
};
// Traces one path through pixel (x, y) of a prepared scene; false for a NaN or infinite radiance.
bool samplePixel(const RenderScene& scene, int x, int y, Rng& rng, PathSample& out);

}  // namespace nerix::render
