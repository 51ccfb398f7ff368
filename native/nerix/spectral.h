// Spectra for the renderer: the CIE colour tables, the analytic spectra (Planck's law, Cauchy and
// Abbe refractive indices), colours turned into spectra, spectra evaluated exactly at any
// wavelength and integrated exactly, the wavelengths a path carries and the sensors that turn
// spectral radiance into channels.
//
// Units. Wavelengths are in nanometres. Spectral radiance is in W/(m2 sr nm): a ciexyz sensor with
// a luminous efficacy of 683 lm/W reports Y in cd/m2. A plain number given as light is the CIE D65
// shape scaled so that this Y equals the number.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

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

enum class Interpolation { Linear, Cubic, Step };
enum class Extrapolation { Clamp, Zero };
// A tabulated spectrum; wavelengths ascending (equal wavelengths allowed: the value jumps there to
// the last of them), one value per wavelength. Between its rows it is linear, a cubic Hermite
// curve through the rows with the slopes of their neighbours, or a step holding the value of the
// row at or before the wavelength; beyond them the end values (Clamp) or zero.
struct Table {
    std::vector<double> nm, value;
    Interpolation interpolation = Interpolation::Linear;
    Extrapolation extrapolation = Extrapolation::Clamp;
};

// ---- spectra for the renderer ----

// The wavelengths a setup may simulate.
constexpr double kMinWavelength = 200.0, kMaxWavelength = 2500.0;
constexpr int kLanes = 4;  // wavelengths a path carries at most

// Values of a path at its four wavelengths, computed together (one SSE register). Single
// precision: what a path carries; sums over paths are kept in double.
using Lanes = float __attribute__((vector_size(16)));
using LaneInts = int32_t __attribute__((vector_size(16)));

// What vector arithmetic leaves out, in SSE where there is SSE.
inline Lanes minLanes(Lanes a, Lanes b) {
#if defined(__SSE__)
    return _mm_min_ps(a, b);
#else
    return a < b ? a : b;
#endif
}
inline Lanes maxLanes(Lanes a, Lanes b) {
#if defined(__SSE__)
    return _mm_max_ps(a, b);
#else
    return a > b ? a : b;
#endif
}
inline Lanes sqrtLanes(Lanes v) {
#if defined(__SSE__)
    return _mm_sqrt_ps(v);
#else
    return Lanes{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}
// The sign bits of the lanes, lane j as bit j.
inline unsigned signBits(Lanes v) {
#if defined(__SSE__)
    return static_cast<unsigned>(_mm_movemask_ps(v));
#else
    unsigned bits = 0;
    for (int j = 0; j < 4; ++j) bits |= std::signbit(v[j]) ? 1u << j : 0u;
    return bits;
#endif
}
// Lanes whose comparison holds, as bits (a comparison gives all ones where it holds).
inline unsigned maskBits(LaneInts holds) {
    Lanes v;
    __builtin_memcpy(&v, &holds, sizeof v);
    return signBits(v);
}

// The wavelengths of one path: lane j holds a wavelength and its estimator weight (1 / (n pdf)
// for the n lanes in use, 0 for the others).
struct WavelengthSample {
    Lanes nm = {};
    Lanes weight = {};
    int count = 0;
};

namespace detail {

// A piecewise polynomial of degree 3 at most: segment i covers [x[i], x[i+1]) and holds
// c0 + c1 u + c2 u^2 + c3 u^3 with u = nm - x[i]; `left` below x[0], `right` above x[n], `last`
// at x[n] itself. Spectrum::fromPieces() sets the members that make evaluating it fast.
struct Pieces {
    std::vector<double> x;                 // n + 1 ascending breakpoints, n >= 1
    std::vector<std::array<double, 4>> c;  // n segments
    double left = 0, right = 0, last = 0;

    // The segment of a wavelength: on an even grid by one multiplication; else through `cells`,
    // equal cells over [x[0], x[n]] each holding the first and the last segment it may meet.
    double x0 = 0, xn = 0;
    size_t n = 0;
    double segments = 0;  // n, as a double (compared with each wavelength's position)
    bool even = false;
    double perNm = 0;  // segments (even) or cells per nm
    double width = 0;  // of a segment of an even grid
    std::vector<std::array<uint32_t, 2>> cells;
    // Continuous and linear: the values at the breakpoints, for a blend of two.
    bool linear = false;
    std::vector<double> y;
    // For the lanes of a path, in single precision: each segment's polynomial (c0 to c3), whether
    // the segments join (no jumps between them), and single-precision wavelengths strictly
    // between x[0] and x[n].
    std::vector<Lanes> rows;
    bool continuous = false;
    float insideLo = 0, insideHi = 0;
    // An even grid of joined segments, its start, segments per nm, width and last segment in single
    // precision; whether every segment is of degree 1 at most.
    bool evenLanes = false, firstDegree = false;
    float x0f = 0, perNmf = 0, widthf = 0, lastSegment = 0;

    double at(double nm) const {
        if (even) {
            const double pos = (nm - x0) * perNm;
            if (pos >= 0 && pos < segments) {
                const int64_t i = static_cast<int64_t>(pos);
                const double f = pos - static_cast<double>(i);
                if (linear) return y[static_cast<size_t>(i)] + f * (y[static_cast<size_t>(i) + 1] - y[static_cast<size_t>(i)]);
                return polynomial(static_cast<size_t>(i), f * width);
            }
        } else if (nm >= x0 && nm < xn) {
            const int64_t k = static_cast<int64_t>((nm - x0) * perNm);
            const std::array<uint32_t, 2>& cell = cells[std::min(static_cast<size_t>(k), cells.size() - 1)];
            size_t lo = cell[0], hi = cell[1];
            while (lo < hi) {  // the last segment starting at or before nm
                const size_t mid = (lo + hi + 1) >> 1;
                if (x[mid] <= nm)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            return polynomial(lo, nm - x[lo]);
        }
        return outside(nm);
    }
    double polynomial(size_t i, double u) const {
        const std::array<double, 4>& k = c[i];
        return k[0] + u * (k[1] + u * (k[2] + u * k[3]));
    }
    // Below x[0], from x[n] on, and what rounding leaves out of the even grid.
    double outside(double nm) const;
    // The four lanes at once, in single precision.
    Lanes lanes(Lanes nm) const;
};

}  // namespace detail

// A spectrum as the renderer evaluates it: exactly at each wavelength, whether a constant, a
// table between its own rows, a piecewise polynomial made of tables (CIE illuminants, colours
// as spectra, triangles and squares), Planck's law or a Cauchy law.
class Spectrum {
public:
    Spectrum() = default;  // black
    static Spectrum constant(double value);
    static Spectrum table(const Table& table);
    // `inside` over [lo, hi], `outside` elsewhere.
    static Spectrum square(double lo, double hi, double inside, double outside);
    // `base` plus a triangle of height `peak` over the full width `width` around `centre`.
    static Spectrum triangle(double centre, double width, double peak, double base);
    static Spectrum illuminant(Illuminant which);  // the CIE table (E: a constant 100)
    // A colour-matching function (component 0, 1, 2 for x, y, z), zero outside 360-830 nm.
    static Spectrum cmf(Observer observer, int component);
    // W/(m2 sr nm); black for a temperature of no light at any wavelength (below about 1e-300 K).
    static Spectrum planck(double kelvin);
    // n = a + b / l^2 + c / l^4, l in micrometres (or in nanometres for `nanometres`).
    static Spectrum cauchy(double a, double b, double c, bool nanometres);
    static Spectrum abbe(double index, double abbe, bool eLine);  // as abbeIndex()
    // A plain number as light: D65 scaled so that its Y (683 lm/W) equals `value`.
    static Spectrum neutralLight(double value);
    // A smooth reflectance whose colour under D65 is the linear sRGB colour (negative parts
    // clipped), from the sRGB basis spectra (end values beyond 380-780 nm).
    static Spectrum rgbReflectance(const double rgb[3]);
    // Light whose colour is the linear sRGB colour with the luminance Y = 0.2126 r + 0.7152 g +
    // 0.0722 b (cd/m2 through a 683 lm/W sensor): the reflectance above under a neutral light of 1.
    static Spectrum rgbLight(const double rgb[3]);

    bool isConstant() const { return kind_ == Kind::Constant; }
    double constantValue() const { return kind_ == Kind::Constant ? value_ : 0.0; }
    bool isBlack() const { return kind_ == Kind::Constant && value_ == 0; }
    // The greatest value over [lo, hi].
    double maximum(double lo = kMinWavelength, double hi = kMaxWavelength) const;
    // The spectrum scaled so that its greatest value over [lo, hi] is 1 (itself when that value
    // is not positive). Planck's law is scaled in logarithms: its greatest value may lie beyond
    // double precision (the visible light of a cold body) where the normalised curve does not.
    Spectrum normalised(double lo, double hi) const;
    double at(double nm) const {
        switch (kind_) {
            case Kind::Constant:
                return value_;
            case Kind::Pieces:
                return pieces_->at(nm);
            case Kind::Planck:
                return planckAt(nm);
            case Kind::Cauchy: {
                const double i2 = 1 / (nm * nm);
                return p_[0] + i2 * (p_[1] + i2 * p_[2]);
            }
        }
        return 0;
    }
    void eval(const WavelengthSample& ws, double out[kLanes]) const {
        if (kind_ == Kind::Constant) {
            for (int j = 0; j < kLanes; ++j) out[j] = value_;
            return;
        }
        evalVarying(ws, out);
    }
    // The same in single precision, as a path carries it.
    Lanes lanes(const WavelengthSample& ws) const {
        if (kind_ == Kind::Constant) {
            const float v = static_cast<float>(value_);
            return Lanes{v, v, v, v};
        }
        return lanesVarying(ws.nm);
    }
    Spectrum scaled(double factor) const;

    // The integral over [lo, hi], in the spectrum's unit times nm: exact between the breakpoints
    // of tables, to 1e-10 relative for Planck's and Cauchy's laws.
    double integral(double lo, double hi) const;
    // The integral of the product of two spectra over [lo, hi], as exact.
    static double integral(const Spectrum& a, const Spectrum& b, double lo, double hi);

private:
    enum class Kind : uint8_t { Constant, Pieces, Planck, Cauchy };
    static Spectrum fromPieces(detail::Pieces pieces);
    void evalVarying(const WavelengthSample& ws, double out[kLanes]) const;
    Lanes lanesVarying(Lanes nm) const;
    // The product of two spectra made of pieces (or constants), of degree 3 at most.
    static Spectrum product(const Spectrum& a, const Spectrum& b);
    static double integrate(const Spectrum& a, const Spectrum* b, double lo, double hi);
    // Constants and pieces are polynomials between their breakpoints.
    bool polynomial() const { return kind_ == Kind::Constant || kind_ == Kind::Pieces; }
    void breakpoints(double lo, double hi, std::vector<double>& out) const;
    // Planck's law s a / (l^5 (e^x - 1)), x = b / l, and the logarithm of its magnitude.
    double planckAt(double nm) const;
    double planckLog(double nm) const;
    double planckPeak() const;  // nm
    // Sets E below, e^-E where e^-x follows from e^(E - x) for every x that matters, and whether
    // the lanes need double precision.
    void setPlanckStart(double e);
    Kind kind_ = Kind::Constant;
    double value_ = 0;  // a constant
    // Planck: ln a, b, the sign s, E = ln a - 4 ln r - ln b for a reference wavelength r, where
    // lanes() start from, and e^-E (0 where that is out of reach). The scale is carried as a
    // logarithm: one that makes a cold body's visible light a few W/(m2 sr) lies far beyond double
    // precision. Cauchy: a, b, c (l in nm).
    double p_[5] = {0, 0, 0, 0, 0};
    bool planckSingle_ = false;  // Planck: lanes() need no double precision
    std::shared_ptr<const detail::Pieces> pieces_;
};

// The luminance of a spectral radiance (W/(m2 sr nm)): its CIE 1931 Y at 683 lm/W, in cd/m2; of
// its wavelengths in [lo, hi] alone for the second.
double luminance(const Spectrum& radiance);
double luminance(const Spectrum& radiance, double lo, double hi);

// Draws the wavelengths of a path over [lo, hi]: one from `u`, the others at equal offsets of the
// same uniform number, rotated within the range (hero wavelength sampling), each through the
// sampler's density, so that every lane on its own is distributed by that density.
class WavelengthSampler {
public:
    WavelengthSampler() : WavelengthSampler(380, 780) {}
    // A density that follows `importance` (a non-negative function of the wavelength), with a
    // floor that keeps it positive everywhere; uniform without one.
    WavelengthSampler(double lo, double hi, const std::function<double(double)>& importance = nullptr);
    // From a uniform number in [0, 1).
    void sample(float u, int count, WavelengthSample& ws) const;
    double pdf(double nm) const;
    double lo() const { return lo_; }
    double hi() const { return hi_; }

private:
    double lo_ = 380, hi_ = 780;
    // The density is piecewise constant over kBins bins of equal probability (of equal width
    // when uniform), so that drawing a wavelength and its density costs a multiplication and a
    // look-up.
    static constexpr int kBins = 128;
    double edge_[kBins + 1] = {};
    double density_[kBins] = {};
    // The same per bin, as a path draws from it: start, width, 1 / density and 0.
    Lanes bins_[kBins] = {};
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
    // The wavelengths a setup simulates, [lo, hi]: a box or band that reaches past them is read
    // from its simulated part alone, its width times its mean there (as the others read), and one
    // wholly outside reads 0.
    void simulate(double lo, double hi);
    // How much the sensor cares for a wavelength: the sum of its responses (null for a sensor
    // that weighs all wavelengths alike, whose wavelengths are best drawn uniformly).
    std::function<double(double)> importance() const;
    // The channel values of one path's radiance L (already weighted per lane): writes up to
    // max(channelCount, kLanes) pairs and returns their number. A channel appears at most once.
    int contributions(const WavelengthSample& ws, Lanes L, int* channel, double* value) const;
    // Adds the channel values of one path's radiance to `sum` and their squares to `sumSq` (one
    // entry per channel).
    void accumulate(const WavelengthSample& ws, Lanes L, double* sum, double* sumSq) const;
    // The response of channel k at a wavelength.
    double response(int k, double nm) const;

private:
    struct Bare {};
    explicit Sensor(Bare) {}
    enum class Kind { Cie, Responses, Boxes, Band };
    // The colour-matching functions weighted by the lanes' radiance, summed over the lanes: the
    // (x, y, z) of a Cie sensor before its efficacy, in the first three lanes.
    Lanes cieSum(const WavelengthSample& ws, Lanes L) const;
    // accumulate() for the sensors other than Cie, out of the way of the Cie sensor's.
    __attribute__((noinline)) void accumulateOther(const WavelengthSample& ws, Lanes L, double* sum, double* sumSq) const;
    // Channel k of a Responses sensor.
    double responseValue(int k, const WavelengthSample& ws, Lanes L) const {
        const Lanes r = responses_[static_cast<size_t>(k)].lanes(ws) * L;
        return static_cast<double>(r[0]) + r[1] + r[2] + r[3];
    }
    Kind kind_ = Kind::Cie;
    bool photon_ = false;  // a band that counts photons
    Observer observer_ = Observer::Cie1931;  // Cie: the colour-matching functions times `efficacy_`
    double efficacy_ = kMaxLuminousEfficacy;
    const Lanes* cieRows_ = nullptr;  // Cie: the observer's colour-matching functions, as cmfRows() gives them
    std::vector<SensorChannel> channels_;
    std::vector<Spectrum> responses_;
    double boxLo_ = 0, boxWidth_ = 1;  // boxes; a band is one box
    // Per box (or band), its width over its simulated width, when any box reaches past the
    // simulated wavelengths; empty when none does.
    std::vector<double> boxScale_;
};

}  // namespace nerix::spectral
