#include "lights.h"

#include <cfloat>

#include "scene.h"

namespace nerix::render {

void prepareLights(RenderScene& scene) {
    const auto& materials = scene.materials;
    auto& shapes = scene.shapes;
    // What each material emits: its radiance, or for a power the radiance with which a surface of
    // 1 m2 emits it (a Lambertian side of area A and radiance L emits pi A L, L the integral of
    // the spectrum over the simulated wavelengths)...
    auto& emitted = scene.emitted;
    emitted.assign(materials.size(), Spectrum());
    for (size_t m = 0; m < materials.size(); ++m) {
        const Material& mat = materials[m];
        if (mat.emission.isBlack()) continue;
        if (mat.power > 0) {
            const double radiance = mat.emission.integral(scene.wavelengthMin, scene.wavelengthMax);
            emitted[m] = radiance > 0 ? mat.emission.scaled(mat.power / (M_PI * radiance)) : Spectrum();
        } else {
            emitted[m] = mat.emission;
        }
    }
    // ...which each shape that shows it divides by its own area (both sides of a two-sided one):
    // each emits the whole power.
    scene.emittedScale.assign(shapes.size(), 1.0f);
    for (size_t i = 0; i < shapes.size(); ++i) {
        Shape& s = shapes[i];
        const Material& mat = materials[static_cast<size_t>(s.material)];
        if (emitted[static_cast<size_t>(s.material)].isBlack()) continue;
        // World areas, of emitting shapes only: meshes of millions of triangles seldom emit.
        s.prepareArea();
        if (!(mat.power > 0)) continue;
        const double area = s.area * (mat.twoSided ? 2 : 1);
        scene.emittedScale[i] = area > 0 ? static_cast<float>(std::min(1 / area, double{FLT_MAX})) : 0.0f;
    }

    // Lights, chosen in proportion to their greatest emitted radiance times their area.
    auto& lights = scene.lights;
    lights.clear();
    scene.lightOfShape.assign(shapes.size(), -1);
    double total = 0;
    for (size_t i = 0; i < shapes.size() && scene.nextEventEstimation; ++i) {
        const Shape& s = shapes[i];
        const float scale = scene.emittedScale[i];
        const double strongest =
            emitted[static_cast<size_t>(s.material)].maximum(scene.wavelengthMin, scene.wavelengthMax) * scale;
        const bool twoSided = materials[static_cast<size_t>(s.material)].twoSided;
        if (!(strongest > 0) || !(s.area > 0) || (s.kind == Shape::Mesh && (!s.mesh || s.mesh->triangleCount() == 0)))
            continue;
        scene.lightOfShape[i] = static_cast<int>(lights.size());
        const double weight = strongest * s.area * (twoSided ? 2 : 1);
        lights.push_back({static_cast<int>(i), weight, 0, scale});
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

bool sampleLight(const RenderScene& scene, Vec3f p, Vec3f n, Vec3f from, PathSpectra& spectra, Rng& rng,
                 LightSample& out) {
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
    const Vec3f toLight = sp.p - p;
    // The direction is the shadow ray's: from `from` to the light's point moved off its surface
    // on p's side (the ray must not meet the light itself). It differs from p's by the offsets
    // over the distance; the distance, which the density weighs more, is p's.
    const float off = sp.offset + scene.rays->placementLift(light.shape, sp.p, sp.n);
    const Vec3f end = sp.p + (dot(sp.n, toLight) < 0 ? sp.n : -sp.n) * off;
    const Vec3f toEnd = end - from;
    const float dist2 = dot(toLight, toLight), shadowLength = length(toEnd);
    if (!(shadowLength > 0)) return false;
    out.wi = toEnd * (1 / shadowLength);
    float cosL = -dot(sp.n, out.wi);
    if (m.twoSided) cosL = std::fabs(cosL);
    if (!(cosL > 0) || !(dot(n, out.wi) > 0)) return false;
    out.distance = shadowLength;
    out.pdf = (1 - envChoice) * static_cast<float>(light.probability) * sp.pdfArea * dist2 / cosL;
    out.radiance = evalLanes(scene.emitted[static_cast<size_t>(shape.material)], spectra.ws) * light.scale;
    return true;
}

bool lightReaches(const RenderScene& scene, Vec3f from, const LightSample& ls) {
    // A little short of the light's point.
    return !occluded(scene, from, ls.wi, ls.distance * (1 - kShadowShortening));
}

Lanes emittedRadiance(const RenderScene& scene, const Hit& hit, const WavelengthSample& ws) {
    const size_t si = static_cast<size_t>(hit.shape), mi = static_cast<size_t>(scene.shapes[si].material);
    const Spectrum& emission = scene.emitted[mi];
    if (emission.isBlack() || !(hit.front || scene.materials[mi].twoSided)) return lanes(0);
    return evalLanes(emission, ws) * scene.emittedScale[si];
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
