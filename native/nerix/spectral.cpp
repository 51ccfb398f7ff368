#include "spectral.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace nerix::spectral {

namespace {

constexpr double kH = 6.62607015e-34;   // Planck constant, J s
constexpr double kC = 299792458.0;      // speed of light, m/s
constexpr double kKb = 1.380649e-23;    // Boltzmann constant, J/K
constexpr double kWien = 2.897771955e-3;  // m K

// Linear interpolation in a table of `rows` rows of `stride` values, the first row at `first` nm,
// rows `step` nm apart; end values beyond the table.
double lerpTable(const float* t, int rows, int stride, int column, double first, double step, double nm) {
    const double pos = (nm - first) / step;
    if (!(pos > 0)) return t[column];
    if (pos >= rows - 1) return t[(rows - 1) * stride + column];
    const int i = static_cast<int>(pos);
    const double f = pos - i;
    const double a = t[i * stride + column], b = t[(i + 1) * stride + column];
    return a + (b - a) * f;
}

const float* cmfTable(Observer o) { return o == Observer::Cie1964 ? tables::kCmf1964 : tables::kCmf1931; }

void multiply(const double m[3][3], const double in[3], double out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2];
}

const double kXyzToSrgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                 {-0.9692660, 1.8760108, 0.0415560},
                                 {0.0556434, -0.2040259, 1.0572252}};
const double kAdobeToXyz[3][3] = {{0.5767309, 0.1855540, 0.1881852},
                                  {0.2973769, 0.6273491, 0.0752741},
                                  {0.0270343, 0.0706872, 0.9911085}};
const double kRec2020ToXyz[3][3] = {{0.6369580, 0.1446169, 0.1688810},
                                    {0.2627002, 0.6779981, 0.0593017},
                                    {0.0000000, 0.0280727, 1.0609851}};
// ACEScg (AP1 primaries, white point of ACES, about D60).
const double kAcesCgToXyz[3][3] = {{0.6624542, 0.1340042, 0.1561877},
                                   {0.2722287, 0.6740818, 0.0536895},
                                   {-0.0055746, 0.0040607, 1.0103391}};

// Bradford adaptation of XYZ from the white point (xs, ys) to D65.
void adaptToD65(double xs, double ys, const double in[3], double out[3]) {
    static const double M[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
    static const double Mi[3][3] = {{0.9869929, -0.1470543, 0.1599627},
                                    {0.4323053, 0.5183603, 0.0492912},
                                    {-0.0085287, 0.0400428, 0.9684867}};
    const double src[3] = {xs / ys, 1.0, (1 - xs - ys) / ys};
    const double dst[3] = {0.3127 / 0.3290, 1.0, (1 - 0.3127 - 0.3290) / 0.3290};
    double s[3], d[3], c[3];
    multiply(M, src, s);
    multiply(M, dst, d);
    multiply(M, in, c);
    for (int i = 0; i < 3; ++i) c[i] *= d[i] / s[i];
    multiply(Mi, c, out);
}

double srgbDecode(double v) {
    const double a = std::fabs(v);
    const double l = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
    return v < 0 ? -l : l;
}

double rec2020Decode(double v) {
    const double alpha = 1.09929682680944, beta = 0.018053968510807;
    const double a = std::fabs(v);
    const double l = a < 4.5 * beta ? a / 4.5 : std::pow((a + alpha - 1) / alpha, 1 / 0.45);
    return v < 0 ? -l : l;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

void cmf(Observer observer, double nm, double xyz[3]) {
    if (!(nm >= 360 && nm <= 830)) {
        xyz[0] = xyz[1] = xyz[2] = 0;
        return;
    }
    const float* t = cmfTable(observer);
    for (int k = 0; k < 3; ++k) xyz[k] = lerpTable(t, 471, 3, k, 360, 1, nm);
}

void cmfMean(Observer observer, double lo, double hi, double xyz[3]) {
    if (!(hi > lo)) {
        cmf(observer, lo, xyz);
        return;
    }
    // The trapezoid rule on a sub-nanometre grid is exact enough for a piecewise linear table.
    const int n = std::max(4, static_cast<int>(std::ceil((hi - lo) * 4)));
    double sum[3] = {0, 0, 0};
    for (int i = 0; i <= n; ++i) {
        double v[3];
        cmf(observer, lo + (hi - lo) * i / n, v);
        const double w = (i == 0 || i == n) ? 0.5 : 1.0;
        for (int k = 0; k < 3; ++k) sum[k] += w * v[k];
    }
    for (int k = 0; k < 3; ++k) xyz[k] = sum[k] / n;
}

double illuminant(Illuminant which, double nm) {
    switch (which) {
        case Illuminant::D65:
            return lerpTable(tables::kD65, 97, 1, 0, 300, 5, nm);
        case Illuminant::D50:
            return lerpTable(tables::kD50, 97, 1, 0, 300, 5, nm);
        case Illuminant::A:
            return lerpTable(tables::kIllA, 97, 1, 0, 300, 5, nm);
        case Illuminant::F2:
            return lerpTable(tables::kF2, 81, 1, 0, 380, 5, nm);
        case Illuminant::F11:
            return lerpTable(tables::kF11, 81, 1, 0, 380, 5, nm);
        case Illuminant::E:
            return 100.0;
    }
    return 0;
}

double d65Y() {
    static const double y = [] {
        double sum = 0, xyz[3];
        for (int nm = 360; nm <= 830; ++nm) {
            cmf(Observer::Cie1931, nm, xyz);
            sum += illuminant(Illuminant::D65, nm) * xyz[1] * ((nm == 360 || nm == 830) ? 0.5 : 1.0);
        }
        return sum;
    }();
    return y;
}

double planck(double nm, double kelvin) {
    if (!(nm > 0) || !(kelvin > 0)) return 0;
    const double l = nm * 1e-9;
    const double x = kH * kC / (l * kKb * kelvin);
    if (x > 700) return 0;  // far beyond the peak: below any double
    return 2 * kH * kC * kC / (l * l * l * l * l) / std::expm1(x) * 1e-9;
}

double planckPeak(double kelvin) { return kelvin > 0 ? kWien / kelvin * 1e9 : 0; }

double cauchy(double a, double b, double c, bool nanometres, double nm) {
    const double l = nanometres ? nm : nm * 1e-3;
    const double l2 = l * l;
    return a + b / l2 + c / (l2 * l2);
}

double abbeIndex(double index, double abbe, bool eLine, double nm) {
    if (!(abbe > 0)) return index;
    const double ref = eLine ? 0.5460740 : 0.5875618;
    const double f = eLine ? 0.4799914 : 0.4861327;
    const double c = eLine ? 0.6438469 : 0.6562725;
    const double b = (index - 1) / (abbe * (1 / (f * f) - 1 / (c * c)));
    const double a = index - b / (ref * ref);
    const double l = nm * 1e-3;
    return a + b / (l * l);
}

bool toLinearSrgb(const std::string& spaceName, const double in[3], double rgb[3]) {
    const std::string space = lower(spaceName);
    double v[3], xyz[3];
    if (space == "srgb") {
        for (int i = 0; i < 3; ++i) rgb[i] = srgbDecode(in[i]);
    } else if (space == "linear_srgb") {
        for (int i = 0; i < 3; ++i) rgb[i] = in[i];
    } else if (space == "xyz") {
        multiply(kXyzToSrgb, in, rgb);
    } else if (space == "adobergb") {
        for (int i = 0; i < 3; ++i) v[i] = std::copysign(std::pow(std::fabs(in[i]), 563.0 / 256.0), in[i]);
        multiply(kAdobeToXyz, v, xyz);
        multiply(kXyzToSrgb, xyz, rgb);
    } else if (space == "rec2020") {
        for (int i = 0; i < 3; ++i) v[i] = rec2020Decode(in[i]);
        multiply(kRec2020ToXyz, v, xyz);
        multiply(kXyzToSrgb, xyz, rgb);
    } else if (space == "acescg") {
        double adapted[3];
        multiply(kAcesCgToXyz, in, xyz);
        adaptToD65(0.32168, 0.33767, xyz, adapted);
        multiply(kXyzToSrgb, adapted, rgb);
    } else {
        return false;
    }
    return true;
}

void srgbBasis(double nm, double out[3]) {
    for (int k = 0; k < 3; ++k) out[k] = lerpTable(tables::kSrgbBasis, 81, 3, k, 380, 5, nm);
}

double rgbReflectance(const double rgb[3], double nm) {
    double b[3];
    srgbBasis(nm, b);
    return std::max(0.0, rgb[0] * b[0] + rgb[1] * b[1] + rgb[2] * b[2]);
}

double rgbLight(const double rgb[3], double nm) { return rgbReflectance(rgb, nm) * neutralLight(1.0, nm); }

double neutralLight(double value, double nm) {
    return value * illuminant(Illuminant::D65, nm) / (kMaxLuminousEfficacy * d65Y());
}

double Table::operator()(double x) const {
    const size_t n = nm.size();
    if (n == 0 || value.size() != n) return 0;
    if (x < nm.front() || x > nm.back()) {
        if (extrapolation == Extrapolation::Zero) return 0;
        return x < nm.front() ? value.front() : value.back();
    }
    if (n == 1) return value[0];
    // The last row at or before x.
    size_t i = static_cast<size_t>(std::upper_bound(nm.begin(), nm.end(), x) - nm.begin());
    i = i == 0 ? 0 : i - 1;
    if (i >= n - 1) return value[n - 1];
    if (interpolation == Interpolation::Step) return value[i];
    const double x0 = nm[i], x1 = nm[i + 1];
    const double h = x1 - x0;
    if (!(h > 0)) return value[i + 1];
    const double t = (x - x0) / h;
    const double y0 = value[i], y1 = value[i + 1];
    if (interpolation == Interpolation::Linear) return y0 + (y1 - y0) * t;
    // Cubic Hermite with the slopes of the neighbouring rows (Catmull-Rom on uneven rows).
    auto slope = [&](size_t k) {
        const size_t a = k == 0 ? 0 : k - 1, b = k + 1 < n ? k + 1 : n - 1;
        const double dx = nm[b] - nm[a];
        return dx > 0 ? (value[b] - value[a]) / dx : 0.0;
    };
    const double m0 = slope(i) * h, m1 = slope(i + 1) * h;
    const double t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * m1;
}

// ---- baked spectra ----

void WavelengthSample::locate() {
    for (int j = 0; j < kLanes; ++j) {
        double pos = nm[j] - kGridLo;
        pos = std::min(std::max(pos, 0.0), static_cast<double>(kGridSize - 1));
        int i = static_cast<int>(pos);
        if (i > kGridSize - 2) i = kGridSize - 2;
        index[j] = i;
        frac[j] = pos - i;
    }
}

Spectrum Spectrum::constant(double value) {
    Spectrum s;
    s.constant_ = value;
    return s;
}

Spectrum Spectrum::fromSamples(std::shared_ptr<std::vector<float>> values) {
    // A flat spectrum evaluates faster as a constant.
    const float first = values->front();
    if (std::all_of(values->begin(), values->end(), [&](float v) { return v == first; })) return constant(first);
    Spectrum s;
    s.values_ = std::move(values);
    return s;
}

double Spectrum::maximum() const {
    if (!values_) return constant_;
    return *std::max_element(values_->begin(), values_->end());
}

double Spectrum::at(double nm) const {
    if (!values_) return constant_;
    WavelengthSample ws;
    ws.nm[0] = nm;
    ws.locate();
    const float* v = values_->data();
    return v[ws.index[0]] + (v[ws.index[0] + 1] - v[ws.index[0]]) * ws.frac[0];
}

Spectrum Spectrum::scaled(double factor) const {
    if (!values_) return constant(constant_ * factor);
    auto values = std::make_shared<std::vector<float>>(*values_);
    for (float& v : *values) v = static_cast<float>(v * factor);
    return fromSamples(std::move(values));
}

// ---- wavelength sampling ----

WavelengthSampler::WavelengthSampler(double lo, double hi, const std::function<double(double)>& importance)
    : lo_(lo), hi_(hi), importance_(static_cast<bool>(importance)) {
    if (!importance_ || !(hi_ > lo_)) {
        importance_ = false;
        return;
    }
    // The distribution function of the importance on a fine grid, with a floor of a tenth of its
    // mean so that no wavelength is left out; bin edges at its quantiles.
    constexpr int fine = 4096;
    std::vector<double> f(fine), cdf(fine + 1, 0.0);
    double total = 0;
    for (int i = 0; i < fine; ++i) {
        f[i] = std::max(0.0, importance(lo_ + (hi_ - lo_) * (i + 0.5) / fine));
        total += f[i];
    }
    const double floor = total > 0 ? 0.1 * total / fine : 1.0;
    for (int i = 0; i < fine; ++i) cdf[i + 1] = cdf[i] + f[i] + floor;
    edge_[0] = lo_;
    edge_[kBins] = hi_;
    int k = 0;
    for (int b = 1; b < kBins; ++b) {
        const double target = cdf[fine] * b / kBins;
        while (k < fine && cdf[k + 1] < target) ++k;
        const double within = (target - cdf[k]) / std::max(cdf[k + 1] - cdf[k], 1e-300);
        edge_[b] = lo_ + (hi_ - lo_) * (k + std::min(std::max(within, 0.0), 1.0)) / fine;
    }
    for (int b = 0; b < kBins; ++b) density_[b] = 1.0 / (kBins * std::max(edge_[b + 1] - edge_[b], 1e-12));
}

double WavelengthSampler::pdf(double nm) const {
    if (nm < lo_ || nm > hi_ || !(hi_ > lo_)) return 0;
    if (!importance_) return 1.0 / (hi_ - lo_);
    const int i = static_cast<int>(std::upper_bound(edge_ + 1, edge_ + kBins, nm) - (edge_ + 1));
    return density_[std::min(i, kBins - 1)];
}

void WavelengthSampler::sample(double u, int count, WavelengthSample& ws) const {
    count = std::min(std::max(count, 1), kLanes);
    ws.count = count;
    for (int j = 0; j < kLanes; ++j) {
        if (j >= count) {
            ws.nm[j] = ws.nm[0];
            ws.weight[j] = 0;
            continue;
        }
        double uj = u + static_cast<double>(j) / count;
        if (uj >= 1) uj -= 1;
        double nm, p;
        if (importance_) {
            const double x = uj * kBins;
            const int bin = std::min(static_cast<int>(x), kBins - 1);
            nm = edge_[bin] + (x - bin) * (edge_[bin + 1] - edge_[bin]);
            p = density_[bin];
        } else {
            nm = lo_ + uj * (hi_ - lo_);
            p = 1.0 / (hi_ - lo_);
        }
        ws.nm[j] = nm;
        ws.weight[j] = p > 0 ? 1.0 / (count * p) : 0.0;
    }
    ws.locate();
}

// ---- sensors ----

std::function<double(double)> Sensor::importance() const {
    if (kind_ != Kind::Responses) return nullptr;
    const std::vector<Spectrum> responses = responses_;
    return [responses](double nm) {
        double sum = 0;
        for (const Spectrum& r : responses) sum += r.at(nm) * r.at(nm);
        return std::sqrt(sum) * illuminant(Illuminant::D65, nm);
    };
}

Sensor::Sensor() {
    static const Sensor standard = ciexyz(Observer::Cie1931, kMaxLuminousEfficacy);
    *this = standard;
}

Sensor Sensor::ciexyz(Observer observer, double efficacy, const std::vector<std::string>& names) {
    Sensor s{Bare{}};
    s.kind_ = Kind::Responses;
    static const char* defaults[3] = {"X", "Y", "Z"};
    for (int k = 0; k < 3; ++k) {
        s.channels_.push_back({k < static_cast<int>(names.size()) && !names[k].empty() ? names[k] : defaults[k],
                               ChannelKind::Luminous, 0});
        s.responses_.push_back(Spectrum::bake([&](double nm) {
            double xyz[3];
            cmf(observer, nm, xyz);
            return efficacy * xyz[k];
        }));
    }
    return s;
}

Sensor Sensor::boxes(int count, double lo, double hi) {
    Sensor s{Bare{}};
    s.kind_ = Kind::Boxes;
    s.boxLo_ = lo;
    s.boxWidth_ = (hi - lo) / count;
    for (int k = 0; k < count; ++k) {
        const double centre = lo + (k + 0.5) * s.boxWidth_;
        char name[32];
        std::snprintf(name, sizeof name, "%.6gnm", centre);
        s.channels_.push_back({name, ChannelKind::Spectral, centre});
    }
    return s;
}

Sensor Sensor::energy(double lo, double hi, bool photon, const std::string& name) {
    Sensor s{Bare{}};
    s.kind_ = Kind::Band;
    s.photon_ = photon;
    s.boxLo_ = lo;
    s.boxWidth_ = hi - lo;
    s.channels_.push_back({name.empty() ? "E" : name, ChannelKind::Energy, 0});
    return s;
}

Sensor Sensor::custom(std::vector<std::string> names, std::vector<Spectrum> responses) {
    Sensor s{Bare{}};
    s.kind_ = Kind::Responses;
    for (auto& n : names) s.channels_.push_back({std::move(n), ChannelKind::Unknown, 0});
    s.responses_ = std::move(responses);
    s.responses_.resize(s.channels_.size());
    return s;
}

double Sensor::response(int k, double nm) const {
    if (k < 0 || k >= channelCount()) return 0;
    if (kind_ == Kind::Boxes) {
        const double lo = boxLo_ + k * boxWidth_;
        return nm >= lo && nm < lo + boxWidth_ ? 1.0 : 0.0;
    }
    if (kind_ == Kind::Band) {
        if (!(nm >= boxLo_ && nm <= boxLo_ + boxWidth_)) return 0;
        return photon_ ? nm * 1e-9 / (kH * kC) : 1.0;
    }
    return responses_[static_cast<size_t>(k)].at(nm);
}

int Sensor::contributions(const WavelengthSample& ws, const double L[kLanes], int* channel, double* value) const {
    if (kind_ == Kind::Boxes) {
        int n = 0;
        const int count = channelCount();
        for (int j = 0; j < kLanes; ++j) {
            if (L[j] == 0) continue;
            const double pos = (ws.nm[j] - boxLo_) / boxWidth_;
            if (!(pos >= 0) || pos >= count) continue;
            const int b = static_cast<int>(pos);
            int at = 0;
            while (at < n && channel[at] != b) ++at;
            if (at == n) {
                channel[n] = b;
                value[n++] = 0;
            }
            value[at] += L[j];
        }
        return n;
    }
    if (kind_ == Kind::Band) {
        double v = 0;
        for (int j = 0; j < kLanes; ++j)
            if (L[j] != 0) v += response(0, ws.nm[j]) * L[j];
        channel[0] = 0;
        value[0] = v;
        return 1;
    }
    const int count = channelCount();
    for (int k = 0; k < count; ++k) {
        double r[kLanes];
        responses_[static_cast<size_t>(k)].eval(ws, r);
        double v = 0;
        for (int j = 0; j < kLanes; ++j) v += r[j] * L[j];
        channel[k] = k;
        value[k] = v;
    }
    return count;
}

}  // namespace nerix::spectral
