#include "scene.h"

namespace nerix::render {

void RenderScene::prepare() {
    camera.prepare();
    if (materials.empty()) materials.push_back(Material{});
    for (Shape& s : shapes) {
        if (s.material < 0 || static_cast<size_t>(s.material) >= materials.size()) s.material = 0;
        s.prepare();
    }
    rays = std::make_shared<const EmbreeScene>(shapes);
    // The power of an emitter is spread over the simulated wavelengths: their range first.
    if (!(wavelengthMax > wavelengthMin)) wavelengthMax = wavelengthMin + 1;
    sensor.simulate(wavelengthMin, wavelengthMax);
    prepareLights(*this);
    maxPathLength = std::max(1, maxPathLength);
    wavelengthsPerPath = std::min(std::max(1, wavelengthsPerPath), kLanes);
    wavelengths = spectral::WavelengthSampler(wavelengthMin, wavelengthMax, sensor.importance());
}

}  // namespace nerix::render
