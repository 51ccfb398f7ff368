/*
 * Turns a Material at a hit into the scattering functions of one path. The constructor evaluates
 * the material's spectra at the path's wavelengths once, and eval, pdf and sample then dispatch on
 * the kind to the Lambertian, mirror and dielectric functions below. Only the diffuse kind has a
 * nonzero eval and pdf. Mirror and dielectric directions come from sample alone, as delta lobes
 * with pdf 1.
 */
#include "bsdfs.h"

namespace nerix::render {

Lanes fresnel(float cosi, Lanes etaI, Lanes etaT) {
    const Lanes ratio = etaI / etaT;
    // Snell's law gives the squared sine of the refracted angle; at 1 or above the lane is totally
    // reflected. From glass (1.5) to air at cosi 0.5 it is 2.25 × 0.75 = 1.69.
    const Lanes sin2t = ratio * ratio * std::max(0.0f, 1 - cosi * cosi);
    Lanes F;
    for (int j = 0; j < kLanes; ++j) {
        if (sin2t[j] >= 1) {
            F[j] = 1;
            continue;
        }
        const float cost = std::sqrt(1 - sin2t[j]);
        const float rs = (etaI[j] * cosi - etaT[j] * cost) / (etaI[j] * cosi + etaT[j] * cost);
        const float rp = (etaT[j] * cosi - etaI[j] * cost) / (etaT[j] * cosi + etaI[j] * cost);
        // At normal incidence from 1 into 1.5, rs = -0.2 and rp = 0.2, so F = 0.04.
        F[j] = 0.5f * (rs * rs + rp * rp);
    }
    return F;
}

Bsdf::Bsdf(const Material& m, const Hit& hit, const WavelengthSample& ws)
    : kind_(m.kind), m_(m), n_(hit.normal), front_(hit.front) {
    if (kind_ == Material::Dielectric) {
        const Lanes inside = evalLanes(m.insideIndex, ws), outside = evalLanes(m.outsideIndex, ws);
        // A front-side hit lies on the outside, so wo travels in the outside index.
        etaI_ = front_ ? outside : inside;
        etaT_ = front_ ? inside : outside;
        dispersive_ = !m.insideIndex.isConstant() || !m.outsideIndex.isConstant();
    } else {
        r_ = evalLanes(m.reflectance, ws);
    }
}

// ---- Lambertian reflection ----

namespace {

Lanes diffuseEval(Lanes r, Vec3f n, Vec3f wi) { return r * (std::max(0.0f, dot(n, wi)) * kInvPi); }
float diffusePdf(Vec3f n, Vec3f wi) { return std::max(0.0f, dot(n, wi)) * kInvPi; }
bool diffuseSample(Lanes r, Vec3f n, float u1, float u2, BsdfSample& out) {
    out.wi = cosineSample(n, u1, u2);
    // Clamped so a direction drawn at the horizon keeps a positive density.
    out.pdf = std::max(dot(n, out.wi), 1e-30f) * kInvPi;
    out.weight = r;  // cosine sampling cancels the cosine and the 1/pi
    return true;
}

// ---- perfect mirror ----

bool mirrorSample(Lanes r, Vec3f n, Vec3f wo, BsdfSample& out) {
    out.wi = reflect(-wo, n);
    out.pdf = 1;
    out.weight = r;
    out.delta = true;
    return true;
}

// ---- smooth dielectric (glass, or a thin sheet of it) ----

// Only the first wavelength decides between reflection and refraction; the others follow it,
// weighted by their own Fresnel factors. A dispersive refraction sends the other wavelengths
// elsewhere: the sample says so, and the path keeps the first wavelength alone.
bool dielectricSample(const Material& m, Lanes etaI, Lanes etaT, bool dispersive, Vec3f n, Vec3f wo, float u,
                      BsdfSample& out) {
    const float cosi = std::min(1.0f, dot(wo, n));
    Lanes F = fresnel(cosi, etaI, etaT);
    if (m.thinWalled)
        for (int j = 0; j < kLanes; ++j) F[j] = F[j] < 1 ? 2 * F[j] / (1 + F[j]) : 1;
    out.delta = true;
    out.pdf = 1;
    // Reflection is drawn with probability F[0], so the first lane's weight is exactly 1 and the
    // other lanes get F/F[0]. With F[0] = 1, any u below 1 reflects.
    if (u < F[0]) {
        out.weight = F / F[0];
        out.wi = reflect(-wo, n);
        return true;
    }
    const float T = static_cast<float>(m.transmittance);
    out.transmitted = true;
    if (m.thinWalled) {
        out.weight = T * (1 - F) / (1 - F[0]);
        out.wi = -wo;
        return true;
    }
    const float eta = etaI[0] / etaT[0];
    // The clamp keeps the root real if rounding pushes lane 0 past total reflection.
    const float cost = std::sqrt(std::max(0.0f, 1 - eta * eta * (1 - cosi * cosi)));
    const Lanes ratio = etaI / etaT;
    // Radiance scales by the squared index ratio on crossing the interface.
    out.weight = T * ratio * ratio * (1 - F) / (1 - F[0]);
    out.wi = normalize(-wo * eta + n * (eta * cosi - cost));
    out.dispersed = dispersive;
    return true;
}

}  // namespace

// ---- dispatch ----

Lanes Bsdf::eval(Vec3f, Vec3f wi) const {
    return kind_ == Material::Diffuse ? diffuseEval(r_, n_, wi) : lanes(0);  // delta lobes: never by chance
}

float Bsdf::pdf(Vec3f, Vec3f wi) const { return kind_ == Material::Diffuse ? diffusePdf(n_, wi) : 0.0f; }

bool Bsdf::sample(Vec3f wo, float u0, float u1, float u2, BsdfSample& out) const {
    switch (kind_) {
        case Material::Diffuse:
            return diffuseSample(r_, n_, u1, u2, out);
        case Material::Mirror:
            return mirrorSample(r_, n_, wo, out);
        case Material::Dielectric:
            return dielectricSample(m_, etaI_, etaT_, dispersive_, n_, wo, u0, out);
    }
    return false;
}

}  // namespace nerix::render
