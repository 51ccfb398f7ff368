#include "integrator.h"

namespace nerix::render {

namespace {

// What a path remembers of its last bounce, for the weight of the light it finds next.
struct Bounce {
    bool specular = true;  // a delta lobe (or the camera): only that bounce could find the light
    float pdf = 0;         // solid-angle density of the direction it drew
    Vec3f normal;          // where it left from
};

// Multiple importance sampling: the balance heuristic of a strategy of density a against b.
inline float misWeight(float a, float b) { return a / (a + b); }

// Russian roulette: a path whose throughput fell below one goes on with that probability, its
// throughput raised to make up for the ones that end.
inline bool survives(Lanes& beta, Rng& rng) {
    const float q = maxLane(beta);
    if (q >= 1) return true;
    if (rng.uniform() >= q) return false;
    beta = beta * (1 / q);
    return true;
}

}  // namespace

bool samplePixel(const RenderScene& scene, int x, int y, Rng& rng, PathSample& out) {
    Vec3f origin, dir;
    const float jx = rng.uniform(), jy = rng.uniform();
    scene.camera.generateRay(static_cast<float>(x) + jx, static_cast<float>(y) + jy, origin, dir);
    spectral::WavelengthSample& ws = out.wavelengths;
    scene.wavelengths.sample(rng.uniform(), scene.wavelengthsPerPath, ws);
    // The throughput and the radiance found, before the wavelengths' weights.
    Lanes beta = lanes(1), L = lanes(0);
    out.depth = 0;
    const bool environment = !scene.environment.isBlack();
    const bool lightSampling = hasLights(scene);
    PathSpectra spectra(scene, ws);
    bool heroOnly = false;  // a dispersive refraction left the first wavelength alone
    Bounce last;

    for (int length = 1;; ++length) {
        const bool ends = length >= scene.maxPathLength;  // the path ends at this hit
        Hit hit;
        if (!intersect(scene, origin, dir, hit, !ends)) {
            if (environment && (length > 1 || scene.environmentVisible)) {
                const float w = last.specular ? 1 : misWeight(last.pdf, environmentPdf(scene, last.normal, dir));
                L += beta * spectra.environment() * w;
            }
            break;
        }
        if (length == 1) out.depth = hit.t;
        const Material& m = scene.materials[static_cast<size_t>(scene.shapes[static_cast<size_t>(hit.shape)].material)];

        // Light the path meets, weighted against light sampling's chance of finding it.
        if (length > 1 || m.visible) {
            const Lanes le = emittedRadiance(scene, hit, ws);
            if (anyNonZero(le)) {
                const float w = last.specular ? 1 : misWeight(last.pdf, lightPdf(scene, hit, dir));
                L += beta * le * w;
            }
        }
        if (ends) break;

        const Vec3f wo = -dir;
        const Bsdf bsdf(m, hit, ws);
        // Where rays leaving to the side the path came from start: light's and a reflection's.
        const Vec3f from = hit.leave();

        // Light sampling, weighted against the BSDF's chance of finding the same light.
        if (lightSampling && !bsdf.isDelta()) {
            LightSample ls;
            if (sampleLight(scene, hit.p, hit.normal, from, spectra, rng, ls)) {
                const Lanes f = bsdf.eval(wo, ls.wi);
                if (anyNonZero(beta * f) && lightReaches(scene, from, ls))
                    L += beta * f * ls.radiance * (1 / (ls.pdf + bsdf.pdf(wo, ls.wi)));
            }
        }

        // BSDF sampling: the path's next segment.
        BsdfSample bs;
        const float u0 = rng.uniform(), u1 = rng.uniform(), u2 = rng.uniform();
        if (!bsdf.sample(wo, u0, u1, u2, bs)) break;
        if (bs.dispersed && !heroOnly) {
            // The other wavelengths would leave in other directions: the first one goes on alone
            // and from now on stands for all of them.
            beta = Lanes{beta[0] * static_cast<float>(ws.count), 0, 0, 0};
            heroOnly = true;
        }
        beta *= bs.weight;
        if (!anyNonZero(beta)) break;
        last = {bs.delta, bs.pdf, hit.normal};
        origin = bs.transmitted ? hit.leave(true) : from;
        dir = bs.wi;

        if (scene.russianRoulette && length >= 3 && !survives(beta, rng)) break;
    }
    out.radiance = L * ws.weight;
    // A NaN or an infinity fails its comparison with itself times 0.
    const Lanes zero = out.radiance * 0.0f;
    return maskBits(zero == zero) == 0xf;
}

}  // namespace nerix::render
