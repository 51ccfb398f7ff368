#include "lights.h"

#include "scene.h"

namespace nerix::render {

void prepareLights(RenderScene& scene) {
    const auto& materials = scene.materials;
    auto& shapes = scene.shapes;
    // What the shapes emit: a material given by its radiance, once for all the shapes that show
    // it; one given by its power, once for each of them, as each shape emits that power from its
    // own area: a Lambertian side of area A and radiance L emits pi A L, L the integral of the
    // spectrum over the simulated wavelengths.
    auto& emitted = scene.emitted;
    emitted.assign(1, Spectrum());
    std::vector<int> emitterOfMaterial(materials.size(), 0);
    std::vector<double> radiance(materials.size(), 0.0);  // of a power emitter's spectrum
    for (size_t m = 0; m < materials.size(); ++m) {
        const Material& mat = materials[m];
        if (mat.emission.isBlack()) continue;
        if (mat.power > 0) {
            radiance[m] = mat.emission.integral(scene.wavelengthMin, scene.wavelengthMax);
        } else {
            emitterOfMaterial[m] = static_cast<int>(emitted.size());
            emitted.push_back(mat.emission);
        }
    }
    scene.emitterOfShape.assign(shapes.size(), 0);
    for (size_t i = 0; i < shapes.size(); ++i) {
        Shape& s = shapes[i];
        const size_t m = static_cast<size_t>(s.material);
        const Material& mat = materials[m];
        if (mat.emission.isBlack()) continue;
        // World areas, of emitting shapes only: meshes of millions of triangles seldom emit.
        s.prepareArea();
        if (!(mat.power > 0)) {
            scene.emitterOfShape[i] = emitterOfMaterial[m];
            continue;
        }
        const double area = s.area * (mat.twoSided ? 2 : 1);
        if (!(area > 0) || !(radiance[m] > 0)) continue;
        scene.emitterOfShape[i] = static_cast<int>(emitted.size());
        emitted.push_back(mat.emission.scaled(mat.power / (M_PI * area * radiance[m])));
    }

    // Lights, chosen in proportion to their greatest emitted radiance times their area.
    auto& lights = scene.lights;
    lights.clear();
    scene.lightOfShape.assign(shapes.size(), -1);
    double total = 0;
    for (size_t i = 0; i < shapes.size() && scene.nextEventEstimation; ++i) {
        const Shape& s = shapes[i];
        const int emitter = scene.emitterOfShape[i];
        const Spectrum& emission = emitted[static_cast<size_t>(emitter)];
        const double strongest = emission.maximum(scene.wavelengthMin, scene.wavelengthMax);
        const bool twoSided = materials[static_cast<size_t>(s.material)].twoSided;
        if (!(strongest > 0) || !(s.area > 0) || (s.kind == Shape::Mesh && (!s.mesh || s.mesh->triangleCount() == 0)))
            continue;
        scene.lightOfShape[i] = static_cast<int>(lights.size());
        const double weight = strongest * s.area * (twoSided ? 2 : 1);
        lights.push_back({static_cast<int>(i), emitter, weight, 0});
        total += weight;
    }
    double cdf = 0;
    for (Light& l : lights) {
        l.probability /= total;
        cdf += l.probability;
        l.cdf = cdf;
    }
    if (!lights.empty()) lights.back().cdf = 1;
    const bool env = !scene.environment.isBlack();
    scene.environmentChoice = env && scene.nextEventEstimation ? (lights.empty() ? 1.0 : 0.5) : 0.0;
}

bool hasLights(const RenderScene& scene) { return scene.environmentChoice > 0 || !scene.lights.empty(); }

Lanes PathSpectra::environment() {
    if (!known_) {
        environment_ = environmentRadiance(scene_, ws);
        known_ = true;
    }
    return environment_;
}

bool sampleLight(const RenderScene& scene, Vec3f p, Vec3f n, PathSpectra& spectra, Rng& rng, LightSample& out) {
    const float envChoice = static_cast<float>(scene.environmentChoice);
    const float uc = rng.uniform();
    if (uc < envChoice) {
        // A uniform environment is best sampled like a diffuse bounce: cos / pi about the normal.
        out.wi = cosineSample(n, rng.uniform(), rng.uniform());
        const float cosS = dot(n, out.wi);
        if (!(cosS > 0)) return false;
        out.distance = std::numeric_limits<float>::infinity();
        out.pdf = envChoice * cosS * kInvPi;
        out.radiance = spectra.environment();
        return true;
    }
    const double ul = (uc - envChoice) / (1 - envChoice);
    const auto& lights = scene.lights;
    auto it = std::lower_bound(lights.begin(), lights.end(), ul, [](const Light& l, double u) { return l.cdf < u; });
    if (it == lights.end()) it = lights.end() - 1;
    const Light& light = *it;
    const Shape& shape = scene.shapes[static_cast<size_t>(light.shape)];
    const Material& m = scene.materials[static_cast<size_t>(shape.material)];
    const float u0 = rng.uniform(), u1 = rng.uniform(), u2 = rng.uniform();
    const ShapePoint sp = samplePoint(shape, u0, u1, u2);
    // The point's side that faces p, a little off the surface, so the shadow ray ends before it.
    const Vec3f toP = p - sp.p;
    const Vec3f target = sp.p + sp.n * (std::copysign(surfaceOffset(sp.p), dot(toP, sp.n)));
    const Vec3f toLight = target - p;
    const float dist2 = dot(toLight, toLight), dist = std::sqrt(dist2);
    if (!(dist > 0)) return false;
    out.wi = toLight * (1 / dist);
    float cosL = -dot(sp.n, out.wi);
    if (m.twoSided) cosL = std::fabs(cosL);
    if (!(cosL > 0) || !(dot(n, out.wi) > 0)) return false;
    out.distance = dist;
    out.pdf = (1 - envChoice) * static_cast<float>(light.probability) * sp.pdfArea * dist2 / cosL;
    out.radiance = evalLanes(scene.emitted[static_cast<size_t>(light.emitter)], spectra.ws);
    return true;
}

Lanes emittedRadiance(const RenderScene& scene, const Hit& hit, const WavelengthSample& ws) {
    const size_t si = static_cast<size_t>(hit.shape), mi = static_cast<size_t>(scene.shapes[si].material);
    const Spectrum& emission = scene.emitted[static_cast<size_t>(scene.emitterOfShape[si])];
    if (emission.isBlack() || !(hit.front || scene.materials[mi].twoSided)) return lanes(0);
    return evalLanes(emission, ws);
}

float lightPdf(const RenderScene& scene, const Hit& hit, Vec3f dir) {
    const int li = scene.lightOfShape[static_cast<size_t>(hit.shape)];
    if (li < 0) return 0;
    const float cosL = std::fabs(dot(hit.normal, dir));
    return (1 - static_cast<float>(scene.environmentChoice)) *
           static_cast<float>(scene.lights[static_cast<size_t>(li)].probability) *
           pdfArea(scene.shapes[static_cast<size_t>(hit.shape)], hit.areaScale) * hit.t * hit.t /
           std::max(cosL, 1e-30f);
}

Lanes environmentRadiance(const RenderScene& scene, const WavelengthSample& ws) {
    return evalLanes(scene.environment, ws);
}

float environmentPdf(const RenderScene& scene, Vec3f n, Vec3f dir) {
    return static_cast<float>(scene.environmentChoice) * std::max(0.0f, dot(n, dir)) * kInvPi;
}

}  // namespace nerix::render
