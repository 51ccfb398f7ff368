// Materials and what their surfaces do with light: each BSDF evaluates f cos (eval), the density
// of the directions it samples (pdf) and draws a direction (sample), at a path's wavelengths.
// A new kind of surface is a new Material::Kind and its three functions in bsdfs.cpp.
#pragma once

#include "embree_scene.h"
#include "maths.h"

namespace nerix::render {

using spectral::Spectrum;
using spectral::WavelengthSample;

struct Material {
    enum Kind {
        Diffuse,     // Lambertian reflection of `reflectance`
        Mirror,      // perfect specular reflection of `reflectance`
        Dielectric,  // smooth interface between `outsideIndex` (front side) and `insideIndex`
    } kind = Diffuse;
    Spectrum reflectance = Spectrum::constant(0.5);
    Spectrum insideIndex = Spectrum::constant(1.5), outsideIndex = Spectrum::constant(1.0);
    double transmittance = 1;  // of a dielectric's refracted light
    bool thinWalled = false;   // a dielectric sheet: light leaves it in its own direction
    // Lambertian emission from the front side (both with `twoSided`): the spectral radiance in
    // W/(m2 sr nm), or, when `power` > 0, the shape of a spectrum that prepare() scales so that
    // each shape that shows the material emits `power` W from its surface (each side of a
    // two-sided one counted) over the simulated wavelengths.
    Spectrum emission;
    double power = 0;  // W
    bool twoSided = false;
    bool visible = true;  // the camera sees the emission directly
};

// A direction drawn by a BSDF. Directions point away from the surface.
struct BsdfSample {
    Vec3f wi;
    Lanes weight = lanes(0);   // f cos / pdf, per wavelength
    float pdf = 0;             // solid-angle density (that of the first wavelength for a delta lobe)
    bool delta = false;        // a single direction: no light sampling can find it
    bool transmitted = false;  // wi leaves on the other side of the surface
    bool dispersed = false;    // a refraction that holds for the first wavelength alone
};

// A material at a hit, its spectra evaluated at the path's wavelengths. `wo` points back along
// the path; the hit's normal faces it.
class Bsdf {
public:
    Bsdf(const Material& m, const Hit& hit, const WavelengthSample& ws);
    // Only sampled directions carry light: light sampling is of no use.
    bool isDelta() const { return kind_ != Material::Diffuse; }
    Lanes eval(Vec3f wo, Vec3f wi) const;  // f |cos wi|
    float pdf(Vec3f wo, Vec3f wi) const;
    // From three uniform numbers; false when no direction can be drawn.
    bool sample(Vec3f wo, float u0, float u1, float u2, BsdfSample& out) const;

private:
    Material::Kind kind_;
    const Material& m_;
    Vec3f n_;
    bool front_;
    Lanes r_ = lanes(0);                      // reflectance (diffuse, mirror)
    Lanes etaI_ = lanes(1), etaT_ = lanes(1);  // indices on the side of wo and beyond (dielectric)
    bool dispersive_ = false;
};

// Unpolarised Fresnel reflectance of a smooth interface, per lane; cosi > 0 on the incident side.
Lanes fresnel(float cosi, Lanes etaI, Lanes etaT);

}  // namespace nerix::render
