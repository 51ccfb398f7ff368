// A scene as the renderer traces it: camera, materials, shapes, environment, sensor and the
// settings of the paths; prepare() builds what tracing needs (the Embree scene, the lights, the
// wavelength sampler).
#pragma once

#include <memory>
#include <vector>

#include "bsdfs.h"
#include "camera.h"
#include "embree_scene.h"
#include "lights.h"
#include "shapes.h"

namespace nerix::render {

struct RenderScene {
    Camera camera;
    std::vector<Material> materials{Material{}};
    std::vector<Shape> shapes;
    Spectrum environment;             // uniform radiance at infinity
    bool environmentVisible = true;   // the camera sees it directly
    spectral::Sensor sensor;          // makes the result's channels
    double wavelengthMin = 380, wavelengthMax = 780;  // nm
    int wavelengthsPerPath = kLanes;
    int maxPathLength = 16;           // path segments from the camera, the last one to a light
    bool russianRoulette = true;
    bool nextEventEstimation = true;  // off: lights are found by BSDF sampling alone
    // Builds the Embree scene, the light list and the samplers; call once before rendering
    // (again after any change).
    void prepare();

    // Set by prepare().
    std::vector<Light> lights;
    std::vector<int> lightOfShape;           // index into lights, or -1
    std::vector<Spectrum> emitted;           // per material: its emitted radiance (per m2 for a power)
    std::vector<float> emittedScale;         // per shape: what its material's emitted radiance is multiplied by
    spectral::WavelengthSampler wavelengths;
    double environmentChoice = 0;            // probability of sampling the environment in light sampling
    std::shared_ptr<const EmbreeScene> rays;
};

inline bool intersect(const RenderScene& scene, Vec3f origin, Vec3f dir, Hit& hit, bool point = true) {
    return scene.rays->intersect(origin, dir, hit, point);
}
// Whether anything lies on the segment from `origin` along `dir` (unit) before `tmax`.
inline bool occluded(const RenderScene& scene, Vec3f origin, Vec3f dir, float tmax) {
    return scene.rays->occluded(origin, dir, tmax);
}

}  // namespace nerix::render
