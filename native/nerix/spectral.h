// Spectra for the renderer: the CIE colour tables, the analytic spectra (Planck's law, Cauchy and
// Abbe refractive indices), colours turned into spectra, spectra baked for fast evaluation,
// the wavelengths a path carries and the sensors that turn spectral radiance into channels.
//
// Units. Wavelengths are in nanometres. Spectral radiance is in W/(m2 sr nm): a ciexyz sensor with
// a luminous efficacy of 683 lm/W reports Y in cd/m2. A plain number given as light is the CIE D65
// shape scaled so that this Y equals the number.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nerix::spectral {

namespace tables {
// cie_tables.cpp (generated): rows of (x, y, z) at 1 nm from 360 to 830 nm; illuminants at 5 nm
// (D65, D50 and A from 300 nm, F2 and F11 from 380 nm, all to 780 nm); the three sRGB basis
// spectra (red, green, blue) at 5 nm from 380 to 780 nm.
extern const float kCmf1931[];
extern const float kCmf1964[];
extern const float kD65[];
extern const float kD50[];
extern const float kIllA[];
extern const float kF2[];
extern const float kF11[];
extern const float kSrgbBasis[];
}  // namespace tables

constexpr double kMaxLuminousEfficacy = 683.0;  // lm/W

enum class Observer { Cie1931, Cie1964 };
// Colour-matching functions at `nm`, linear between the table's rows, zero outside 360-830 nm.
void cmf(Observer observer, double nm, double xyz[3]);
// Mean of the colour-matching functions over [lo, hi] (the value at lo when hi <= lo).
void cmfMean(Observer observer, double lo, double hi, double xyz[3]);

enum class Illuminant { D65, D50, A, F2, F11, E };
// Relative spectral power as the CIE tables give it (100 at 560 nm for D65, D50, A and E); the end
// values beyond the table.
double illuminant(Illuminant which, double nm);
// The CIE 1931 Y of the D65 table (the integral of D65 times y-bar, per nm).
double d65Y();

// Planck's law: spectral radiance of a black body in W/(m2 sr nm).
double planck(double nm, double kelvin);
// Wavelength of the maximum of Planck's law (Wien's displacement law), in nm.
double planckPeak(double kelvin);

// Refractive index n = a + b / l^2 + c / l^4 (l in micrometres, or in nanometres for `nanometres`).
double cauchy(double a, double b, double c, bool nanometres, double nm);
// Refractive index of a glass given by its index and Abbe number at the d line (587.56 nm, with
// the F and C lines) or at the e line (546.07 nm, with F' and C'), as a two-term Cauchy law.
double abbeIndex(double index, double abbe, bool eLine, double nm);

// A colour in one of the tri-colour spaces (srgb, linear_srgb, adobergb, xyz, rec2020, acescg, any
// letter case), as linear sRGB (D65 white); false for an unknown space.
bool toLinearSrgb(const std::string& space, const double in[3], double rgb[3]);
// The three sRGB basis spectra at `nm` (they sum to one; end values beyond 380-780 nm).
void srgbBasis(double nm, double out[3]);
// A smooth reflectance whose colour under D65 is the linear sRGB colour (negative parts clipped).
double rgbReflectance(const double rgb[3], double nm);
// Light whose colour is the linear sRGB colour with the luminance Y = 0.2126 r + 0.7152 g + 0.0722 b
// (in cd/m2 through a 683 lm/W sensor): the reflectance above under a D65 light of Y = 1.
double rgbLight(const double rgb[3], double nm);
// A plain number as light: D65 scaled so that its Y equals `value`.
double neutralLight(double value, double nm);

enum class Interpolation { Linear, Cubic, Step };
enum class Extrapolation { Clamp, Zero };
// A tabulated spectrum; wavelengths ascending (equal wavelengths allowed), one value per wavelength.
struct Table {
    std::vector<double> nm, value;
    Interpolation interpolation = Interpolation::Linear;
    Extrapolation extrapolation = Extrapolation::Clamp;
    double operator()(double nm) const;
};

// ---- spectra baked for the renderer ----

// Baked spectra hold samples 1 nm apart over kGridLo..kGridHi, shared by every spectrum, so that
// the grid position of a path's wavelengths is found once and every spectrum then costs one blend.
constexpr double kGridLo = 200.0, kGridHi = 2500.0;
constexpr int kGridSize = 2301;
constexpr int kLanes = 4;  // wavelengths a path carries at most

// The wavelengths of one path: lane j holds a wavelength, its estimator weight (1 / (n pdf) for the
// n lanes in use, 0 for the others) and its grid position.
struct WavelengthSample {
    double nm[kLanes] = {};
    double weight[kLanes] = {};
    int index[kLanes] = {};
    double frac[kLanes] = {};
    int count = 0;
    void locate();  // sets index and frac from nm
};

class Spectrum {
public:
    Spectrum() = default;  // black
    static Spectrum constant(double value);
    template <class F>
    static Spectrum bake(F&& f) {
        auto values = std::make_shared<std::vector<float>>(kGridSize);
        for (int i = 0; i < kGridSize; ++i) (*values)[i] = static_cast<float>(f(kGridLo + i));
        return fromSamples(std::move(values));
    }
    bool isConstant() const { return !values_; }
    double constantValue() const { return constant_; }
    bool isBlack() const { return !values_ && constant_ == 0; }
    double maximum() const;
    double at(double nm) const;
    void eval(const WavelengthSample& ws, double out[kLanes]) const {
        if (!values_) {
            for (int j = 0; j < kLanes; ++j) out[j] = constant_;
            return;
        }
        const float* v = values_->data();
        for (int j = 0; j < kLanes; ++j) {
            const int i = ws.index[j];
            out[j] = v[i] + (v[i + 1] - v[i]) * ws.frac[j];
        }
    }
    Spectrum scaled(double factor) const;

private:
    static Spectrum fromSamples(std::shared_ptr<std::vector<float>> values);
    double constant_ = 0;
    std::shared_ptr<const std::vector<float>> values_;
};

// Draws the wavelengths of a path over [lo, hi]: one from `u`, the others at equal offsets of the
// same uniform number, rotated within the range (hero wavelength sampling), each through the
// sampler's density, so that every lane on its own is distributed by that density.
class WavelengthSampler {
public:
    WavelengthSampler() = default;
    // A density that follows `importance` (a non-negative function of the wavelength), with a
    // floor that keeps it positive everywhere; uniform without one.
    WavelengthSampler(double lo, double hi, const std::function<double(double)>& importance = nullptr);
    void sample(double u, int count, WavelengthSample& ws) const;
    double pdf(double nm) const;
    double lo() const { return lo_; }
    double hi() const { return hi_; }

private:
    double lo_ = 380, hi_ = 780;
    bool importance_ = false;
    // The density is piecewise constant over kBins bins of equal probability, so that drawing a
    // wavelength and its density costs a multiplication and a look-up.
    static constexpr int kBins = 128;
    double edge_[kBins + 1] = {};
    double density_[kBins] = {};
};

// ---- sensors ----

enum class ChannelKind { Unknown, Energy, Luminous, Spectral };

struct SensorChannel {
    std::string name;
    ChannelKind kind = ChannelKind::Unknown;
    double wavelength = 0;  // nm, the centre of a spectral channel
};

// Turns the spectral radiance a path carries into channel values: channel k is the integral of
// the radiance times the channel's response over the simulated wavelengths.
class Sensor {
public:
    Sensor();  // CIE 1931 XYZ at 683 lm/W
    static Sensor ciexyz(Observer observer, double efficacy, const std::vector<std::string>& names = {});
    static Sensor boxes(int count, double lo, double hi);
    // `photon`: photon radiance (photons / (s m2 sr)) instead of radiant.
    static Sensor energy(double lo, double hi, bool photon, const std::string& name = "E");
    static Sensor custom(std::vector<std::string> names, std::vector<Spectrum> responses);

    const std::vector<SensorChannel>& channels() const { return channels_; }
    int channelCount() const { return static_cast<int>(channels_.size()); }
    // How much the sensor cares for a wavelength: the sum of its responses (null for a sensor
    // that weighs all wavelengths alike, whose wavelengths are best drawn uniformly).
    std::function<double(double)> importance() const;
    // The channel values of one path's radiance L (already weighted per lane): writes up to
    // max(channelCount, kLanes) pairs and returns their number. A channel appears at most once.
    int contributions(const WavelengthSample& ws, const double L[kLanes], int* channel, double* value) const;
    // The response of channel k at a wavelength.
    double response(int k, double nm) const;

private:
    struct Bare {};
    explicit Sensor(Bare) {}
    enum class Kind { Responses, Boxes, Band };
    Kind kind_ = Kind::Responses;
    bool photon_ = false;  // a band that counts photons
    std::vector<SensorChannel> channels_;
    std::vector<Spectrum> responses_;
    double boxLo_ = 0, boxWidth_ = 1;  // boxes; a band is one box
};

}  // namespace nerix::spectral
