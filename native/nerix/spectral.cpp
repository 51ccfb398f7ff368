#include "spectral.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace nerix::spectral {

namespace {

constexpr double kH = 6.62607015e-34;   // Planck constant, J s
constexpr double kC = 299792458.0;      // speed of light, m/s
constexpr double kKb = 1.380649e-23;    // Boltzmann constant, J/K
constexpr double kWien = 2.897771955e-3;  // m K
// The wavelength r the lanes of Planck's law are taken relative to: (r / l)^4 stays within single
// precision over all the wavelengths a setup may simulate.
constexpr double kPlanckReference = 560;  // nm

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

// The colour-matching functions of a table of 1 nm rows from 360 nm at `nm`: linear between the
// rows, zero outside them.
inline void cmfRow(const float* t, double nm, double xyz[3]) {
    const double pos = nm - 360;
    if (!(pos >= 0 && pos <= 470)) {
        xyz[0] = xyz[1] = xyz[2] = 0;
        return;
    }
    const int i = std::min(static_cast<int>(pos), 469);
    const double f = pos - i;
    const float* r = t + 3 * i;
    for (int k = 0; k < 3; ++k) {
        const double a = r[k], b = r[k + 3];
        xyz[k] = a + f * (b - a);
    }
}

// The colour-matching functions of an observer as rows of (x, y, z, 0), 1 nm apart from 360 nm,
// each followed by its difference from the next: two loads a lane for the lanes of a path.
const Lanes* cmfRows(Observer o) {
    static const std::array<std::vector<Lanes>, 2> rows = [] {
        std::array<std::vector<Lanes>, 2> r;
        for (int k = 0; k < 2; ++k) {
            const float* t = cmfTable(k ? Observer::Cie1964 : Observer::Cie1931);
            for (int i = 0; i < 470; ++i) {
                const Lanes row = {t[3 * i], t[3 * i + 1], t[3 * i + 2], 0};
                const Lanes next = {t[3 * i + 3], t[3 * i + 4], t[3 * i + 5], 0};
                r[static_cast<size_t>(k)].push_back(row);
                r[static_cast<size_t>(k)].push_back(next - row);
            }
        }
        return r;
    }();
    return rows[o == Observer::Cie1964 ? 1 : 0].data();
}

// The column of a table as a spectrum, linear between its rows.
Spectrum tableSpectrum(const float* t, int rows, int stride, int column, double first, double step,
                       Extrapolation extrapolation) {
    Table table;
    table.extrapolation = extrapolation;
    for (int i = 0; i < rows; ++i) {
        table.nm.push_back(first + step * i);
        table.value.push_back(t[i * stride + column]);
    }
    return Spectrum::table(table);
}

const Spectrum& cmfSpectrum(Observer observer, int k) {
    static const std::array<Spectrum, 6> all = [] {
        std::array<Spectrum, 6> s;
        for (int i = 0; i < 6; ++i)
            s[static_cast<size_t>(i)] = tableSpectrum(cmfTable(i < 3 ? Observer::Cie1931 : Observer::Cie1964), 471, 3,
                                                      i % 3, 360, 1, Extrapolation::Zero);
        return s;
    }();
    return all[static_cast<size_t>((observer == Observer::Cie1964 ? 3 : 0) + k)];
}

const Spectrum& illuminantSpectrum(Illuminant which) {
    static const std::array<Spectrum, 6> all = [] {
        std::array<Spectrum, 6> s;
        s[0] = tableSpectrum(tables::kD65, 97, 1, 0, 300, 5, Extrapolation::Clamp);
        s[1] = tableSpectrum(tables::kD50, 97, 1, 0, 300, 5, Extrapolation::Clamp);
        s[2] = tableSpectrum(tables::kIllA, 97, 1, 0, 300, 5, Extrapolation::Clamp);
        s[3] = tableSpectrum(tables::kF2, 81, 1, 0, 380, 5, Extrapolation::Clamp);
        s[4] = tableSpectrum(tables::kF11, 81, 1, 0, 380, 5, Extrapolation::Clamp);
        s[5] = Spectrum::constant(100.0);
        return s;
    }();
    return all[static_cast<size_t>(which)];
}

// The segment of the pieces that a wavelength inside them falls in.
size_t segmentOf(const detail::Pieces& p, double nm) {
    const size_t n = p.c.size();
    const size_t i = static_cast<size_t>(std::upper_bound(p.x.begin(), p.x.end(), nm) - p.x.begin());
    return std::min(i == 0 ? 0 : i - 1, n - 1);
}

// The polynomial of segment i of the pieces, as one of u' = u - d.
std::array<double, 4> shifted(const std::array<double, 4>& c, double d) {
    return {c[0] + d * (c[1] + d * (c[2] + d * c[3])), c[1] + d * (2 * c[2] + 3 * c[3] * d), c[2] + 3 * c[3] * d,
            c[3]};
}

// The polynomial a spectrum of pieces (or a constant) follows on [from, to), in u = nm - from.
std::array<double, 4> polynomialOn(const detail::Pieces* p, double constant, double from) {
    if (!p) return {constant, 0, 0, 0};
    if (from < p->x.front()) return {p->left, 0, 0, 0};
    if (from >= p->x.back()) return {p->right, 0, 0, 0};
    const size_t i = segmentOf(*p, from);
    return shifted(p->c[i], from - p->x[i]);
}

int degreeOf(const std::array<double, 4>& c) {
    for (int k = 3; k > 0; --k)
        if (c[static_cast<size_t>(k)] != 0) return k;
    return 0;
}

// The greatest value of c0 + c1 u + c2 u^2 + c3 u^3 over [0, h].
double polynomialMaximum(const std::array<double, 4>& c, double h) {
    auto at = [&](double u) { return c[0] + u * (c[1] + u * (c[2] + u * c[3])); };
    double best = std::max(at(0), at(h));
    // Where the derivative c1 + 2 c2 u + 3 c3 u^2 vanishes.
    const double qa = 3 * c[3], qb = 2 * c[2], qc = c[1];
    std::array<double, 2> roots{-1, -1};
    if (qa != 0) {
        const double disc = qb * qb - 4 * qa * qc;
        if (disc >= 0) {
            const double r = std::sqrt(disc);
            roots = {(-qb - r) / (2 * qa), (-qb + r) / (2 * qa)};
        }
    } else if (qb != 0) {
        roots[0] = -qc / qb;
    }
    for (double u : roots)
        if (u > 0 && u < h) best = std::max(best, at(u));
    return best;
}

// Gauss-Legendre with five nodes: exact for polynomials of degree 9.
constexpr double kGaussNode[5] = {-0.9061798459386640, -0.5384693101056831, 0.0, 0.5384693101056831,
                                  0.9061798459386640};
constexpr double kGaussWeight[5] = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889, 0.4786286704993665,
                                    0.2369268850561891};

template <class F>
double gauss(const F& f, double lo, double hi) {
    const double half = (hi - lo) / 2, mid = (hi + lo) / 2;
    double sum = 0;
    for (int i = 0; i < 5; ++i) sum += kGaussWeight[i] * f(mid + half * kGaussNode[i]);
    return sum * half;
}

// Halves the interval until the two halves agree with the whole to 1e-12 relative.
template <class F>
double adaptive(const F& f, double lo, double hi, double whole, int depth) {
    const double mid = (lo + hi) / 2;
    const double left = gauss(f, lo, mid), right = gauss(f, mid, hi);
    const double both = left + right;
    if (depth >= 30 || std::fabs(both - whole) <= 1e-12 * std::fabs(both)) return both;
    return adaptive(f, lo, mid, left, depth + 1) + adaptive(f, mid, hi, right, depth + 1);
}

}  // namespace

void cmf(Observer observer, double nm, double xyz[3]) { cmfRow(cmfTable(observer), nm, xyz); }

void cmfMean(Observer observer, double lo, double hi, double xyz[3]) {
    if (!(hi > lo)) {
        cmf(observer, lo, xyz);
        return;
    }
    for (int k = 0; k < 3; ++k) xyz[k] = cmfSpectrum(observer, k).integral(lo, hi) / (hi - lo);
}

double illuminant(Illuminant which, double nm) { return illuminantSpectrum(which).at(nm); }

double planck(double nm, double kelvin) {
    if (!(nm > 0)) return 0;
    return Spectrum::planck(kelvin).at(nm);
}

double planckPeak(double kelvin) { return kelvin > 0 ? kWien / kelvin * 1e9 : 0; }

double cauchy(double a, double b, double c, bool nanometres, double nm) {
    return Spectrum::cauchy(a, b, c, nanometres).at(nm);
}

double abbeIndex(double index, double abbe, bool eLine, double nm) {
    return Spectrum::abbe(index, abbe, eLine).at(nm);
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

double luminance(const Spectrum& radiance) { return luminance(radiance, 360, 830); }

double luminance(const Spectrum& radiance, double lo, double hi) {
    return kMaxLuminousEfficacy *
           Spectrum::integral(radiance, cmfSpectrum(Observer::Cie1931, 1), std::max(lo, 360.0), std::min(hi, 830.0));
}

// ---- spectra ----

double detail::Pieces::outside(double nm) const {
    if (!(nm >= x0)) return left;
    if (nm > xn) return right;
    if (nm == xn) return last;
    return polynomial(n - 1, nm - x[n - 1]);  // just below xn, put at n by rounding
}

Spectrum Spectrum::constant(double value) {
    Spectrum s;
    s.value_ = value;
    return s;
}

Spectrum Spectrum::fromPieces(detail::Pieces p) {
    const size_t n = p.c.size();
    if (n == 0) return constant(p.left);
    // A flat spectrum evaluates faster as a constant.
    bool flat = p.left == p.right && p.last == p.left;
    for (size_t i = 0; i < n && flat; ++i) flat = p.c[i] == std::array<double, 4>{p.left, 0, 0, 0};
    if (flat) return constant(p.left);
    p.n = n;
    p.segments = static_cast<double>(n);
    p.x0 = p.x[0];
    p.xn = p.x[n];
    const double span = p.xn - p.x0;
    p.width = span / static_cast<double>(n);
    p.even = true;
    for (size_t i = 1; i < n && p.even; ++i) p.even = std::fabs(p.x[i] - (p.x0 + p.width * i)) <= 1e-9 * p.width;
    if (p.even) {
        p.perNm = static_cast<double>(n) / span;
    } else {
        // About two cells a segment: most cells meet one or two segments.
        const size_t cells = std::min<size_t>(2 * n, 1 << 16);
        p.perNm = static_cast<double>(cells) / span;
        const double slack = 1e-9 * span;  // rounding of the cell a wavelength is put in
        p.cells.resize(cells);
        for (size_t k = 0; k < cells; ++k) {
            const double lo = p.x0 + static_cast<double>(k) / p.perNm - slack;
            const double hi = p.x0 + static_cast<double>(k + 1) / p.perNm + slack;
            p.cells[k] = {static_cast<uint32_t>(segmentOf(p, lo)), static_cast<uint32_t>(segmentOf(p, hi))};
        }
    }
    // Linear and continuous (to rounding): a blend of the values at the breakpoints.
    p.y.resize(n + 1);
    p.linear = true;
    for (size_t i = 0; i < n && p.linear; ++i) {
        const std::array<double, 4>& c = p.c[i];
        const double end = c[0] + c[1] * (p.x[i + 1] - p.x[i]);
        const double next = i + 1 < n ? p.c[i + 1][0] : p.last;
        p.linear = c[2] == 0 && c[3] == 0 && std::fabs(end - next) <= 1e-12 * std::max(std::fabs(end), std::fabs(next));
        p.y[i] = c[0];
        p.y[i + 1] = next;
    }
    if (!p.linear) p.y.clear();
    p.continuous = true;
    for (size_t i = 0; i + 1 < n && p.continuous; ++i) {
        const std::array<double, 4>& c = p.c[i];
        const double u = p.x[i + 1] - p.x[i];
        const double end = c[0] + u * (c[1] + u * (c[2] + u * c[3])), next = p.c[i + 1][0];
        p.continuous = std::fabs(end - next) <= 1e-9 * std::max(std::fabs(end), std::fabs(next));
    }
    p.evenLanes = p.even && p.continuous;
    p.firstDegree = true;
    for (size_t i = 0; i < n && p.firstDegree; ++i) p.firstDegree = p.c[i][2] == 0 && p.c[i][3] == 0;
    p.x0f = static_cast<float>(p.x0);
    p.perNmf = static_cast<float>(p.perNm);
    p.widthf = static_cast<float>(p.width);
    p.lastSegment = static_cast<float>(n - 1);
    p.insideLo = std::nextafter(static_cast<float>(p.x0), HUGE_VALF);
    p.insideHi = std::nextafter(static_cast<float>(p.xn), -HUGE_VALF);
    p.rows.resize(n);
    for (size_t i = 0; i < n; ++i)
        p.rows[i] = Lanes{static_cast<float>(p.c[i][0]), static_cast<float>(p.c[i][1]), static_cast<float>(p.c[i][2]),
                          static_cast<float>(p.c[i][3])};
    Spectrum s;
    s.kind_ = Kind::Pieces;
    s.pieces_ = std::make_shared<const detail::Pieces>(std::move(p));
    return s;
}

Spectrum Spectrum::table(const Table& t) {
    const size_t n = t.nm.size();
    const bool clamp = t.extrapolation == Extrapolation::Clamp;
    if (n == 0 || t.value.size() != n) return constant(0);
    if (n == 1) return constant(clamp ? t.value[0] : 0.0);
    detail::Pieces p;
    p.left = clamp ? t.value.front() : 0.0;
    p.right = clamp ? t.value.back() : 0.0;
    p.last = t.value.back();
    // Cubic: the slopes of the neighbouring rows (Catmull-Rom on uneven rows).
    auto slope = [&](size_t k) {
        const size_t a = k == 0 ? 0 : k - 1, b = k + 1 < n ? k + 1 : n - 1;
        const double dx = t.nm[b] - t.nm[a];
        return dx > 0 ? (t.value[b] - t.value[a]) / dx : 0.0;
    };
    for (size_t i = 0; i + 1 < n; ++i) {
        const double h = t.nm[i + 1] - t.nm[i];
        if (!(h > 0)) continue;  // equal wavelengths: a jump
        const double y0 = t.value[i], y1 = t.value[i + 1];
        std::array<double, 4> c{y0, 0, 0, 0};
        if (t.interpolation == Interpolation::Linear) {
            c[1] = (y1 - y0) / h;
        } else if (t.interpolation == Interpolation::Cubic) {
            // The Hermite curve in t = u / h, with the end slopes m0, m1 per unit of t.
            const double m0 = slope(i) * h, m1 = slope(i + 1) * h;
            c[1] = m0 / h;
            c[2] = (-3 * y0 - 2 * m0 + 3 * y1 - m1) / (h * h);
            c[3] = (2 * y0 + m0 - 2 * y1 + m1) / (h * h * h);
        }
        if (p.x.empty()) p.x.push_back(t.nm[i]);
        p.c.push_back(c);
        p.x.push_back(t.nm[i + 1]);
    }
    if (p.c.empty()) {
        // All rows at one wavelength: the first value below it, the last from it on.
        p.x = {t.nm[0], t.nm[0] + 1};
        p.c = {{t.value.back(), 0, 0, 0}};
        p.right = clamp ? t.value.back() : 0.0;
        if (!clamp) return constant(0);
    }
    return fromPieces(std::move(p));
}

Spectrum Spectrum::square(double lo, double hi, double inside, double outside) {
    if (!(hi > lo)) return constant(outside);
    detail::Pieces p;
    p.x = {lo, hi};
    p.c = {{inside, 0, 0, 0}};
    p.left = p.right = outside;
    p.last = inside;
    return fromPieces(std::move(p));
}

Spectrum Spectrum::triangle(double centre, double width, double peak, double base) {
    const double half = std::max(width / 2, 1e-12);
    Table t;
    t.nm = {centre - half, centre, centre + half};
    t.value = {base, base + peak, base};
    return table(t);
}

Spectrum Spectrum::illuminant(Illuminant which) { return illuminantSpectrum(which); }

Spectrum Spectrum::cmf(Observer observer, int component) {
    return cmfSpectrum(observer, std::min(std::max(component, 0), 2));
}

Spectrum Spectrum::planck(double kelvin) {
    if (!(kelvin > 0)) return constant(0);
    const double b = kH * kC / (kKb * kelvin) * 1e9;
    if (!(b > 0) || !std::isfinite(b)) return constant(0);
    Spectrum s;
    s.kind_ = Kind::Planck;
    s.p_[0] = std::log(2 * kH * kC * kC * 1e36);  // 1e45 for l^5 in nm, 1e-9 per nm
    s.p_[1] = b;
    s.p_[2] = 1;
    s.setPlanckStart(s.p_[0] - 4 * std::log(kPlanckReference) - std::log(b));
    return s;
}

void Spectrum::setPlanckStart(double e) {
    p_[3] = e;
    // e^-x = e^(E - x) e^-E matters for x below 17 (beyond, 1 - e^-x is 1 in single precision),
    // where E - x neither leaves single precision nor underflows for E in (-70, 80).
    p_[4] = e > -70 && e < 80 ? std::exp(-e) : 0.0;
    // E - x in single precision loses (|E| + x) 2^-24 of the value: a few parts in a million while
    // both stay below 24 (x at the shortest wavelength a setup may simulate: bodies above about
    // 3000 K, and E as such a body's scale to a few W/(m2 sr) makes it).
    planckSingle_ = p_[4] > 0 && std::fabs(e) < 24 && p_[1] < 24 * kMinWavelength;
}

double Spectrum::planckLog(double nm) const {
    const double x = p_[1] / nm;
    // ln(l^5 (e^x - 1)) = 5 ln l + x + ln(1 - e^-x); the last is nothing once e^-x is below
    // rounding, and ln x - x / 2 where 1 - e^-x would underflow.
    const double tail = x >= 40     ? 0.0
                        : x > 1e-8 ? std::log(-std::expm1(-x))
                                   : std::log(p_[1]) - std::log(nm) - x / 2;
    return p_[0] - 5 * std::log(nm) - x - tail;
}

double Spectrum::planckAt(double nm) const {
    if (!(nm > 0)) return 0;
    return p_[2] * std::exp(planckLog(nm));
}

double Spectrum::planckPeak() const { return kWien * kKb * p_[1] / (kH * kC); }

Spectrum Spectrum::cauchy(double a, double b, double c, bool nanometres) {
    if (!nanometres) {
        b *= 1e6;
        c *= 1e12;
    }
    if (b == 0 && c == 0) return constant(a);
    Spectrum s;
    s.kind_ = Kind::Cauchy;
    s.p_[0] = a;
    s.p_[1] = b;
    s.p_[2] = c;
    return s;
}

Spectrum Spectrum::abbe(double index, double abbe, bool eLine) {
    if (!(abbe > 0)) return constant(index);
    const double ref = eLine ? 0.5460740 : 0.5875618;
    const double f = eLine ? 0.4799914 : 0.4861327;
    const double c = eLine ? 0.6438469 : 0.6562725;
    const double b = (index - 1) / (abbe * (1 / (f * f) - 1 / (c * c)));
    return cauchy(index - b / (ref * ref), b, 0, false);
}

Spectrum Spectrum::neutralLight(double value) {
    static const double d65Luminance = luminance(illuminantSpectrum(Illuminant::D65));
    return illuminantSpectrum(Illuminant::D65).scaled(value / d65Luminance);
}

Spectrum Spectrum::rgbReflectance(const double rgb[3]) {
    // Linear between the basis's rows; where it crosses zero, a row at the crossing keeps the
    // clipped curve exact.
    constexpr int rows = 81;
    auto at = [&](int i) {
        const float* b = tables::kSrgbBasis + 3 * i;
        return rgb[0] * b[0] + rgb[1] * b[1] + rgb[2] * b[2];
    };
    Table t;
    for (int i = 0; i < rows; ++i) {
        const double nm = 380 + 5.0 * i, v = at(i);
        if (i > 0) {
            const double before = at(i - 1);
            if ((before < 0 && v > 0) || (before > 0 && v < 0)) {
                t.nm.push_back(nm - 5 + 5 * before / (before - v));
                t.value.push_back(0);
            }
        }
        t.nm.push_back(nm);
        t.value.push_back(std::max(0.0, v));
    }
    return table(t);
}

Spectrum Spectrum::rgbLight(const double rgb[3]) { return product(rgbReflectance(rgb), neutralLight(1.0)); }

Spectrum Spectrum::product(const Spectrum& a, const Spectrum& b) {
    if (a.kind_ == Kind::Constant) return b.scaled(a.value_);
    if (b.kind_ == Kind::Constant) return a.scaled(b.value_);
    if (a.kind_ != Kind::Pieces || b.kind_ != Kind::Pieces)
        throw std::logic_error("spectra multiplied as pieces must be pieces");
    const detail::Pieces &pa = *a.pieces_, &pb = *b.pieces_;
    std::vector<double> x;
    std::merge(pa.x.begin(), pa.x.end(), pb.x.begin(), pb.x.end(), std::back_inserter(x));
    x.erase(std::unique(x.begin(), x.end()), x.end());
    detail::Pieces p;
    p.x = x;
    for (size_t j = 0; j + 1 < x.size(); ++j) {
        const std::array<double, 4> u = polynomialOn(&pa, 0, x[j]), v = polynomialOn(&pb, 0, x[j]);
        if (degreeOf(u) + degreeOf(v) > 3) throw std::logic_error("a product of spectra beyond degree 3");
        std::array<double, 4> c{0, 0, 0, 0};
        for (size_t i = 0; i < 4; ++i)
            for (size_t k = 0; i + k < 4; ++k) c[i + k] += u[i] * v[k];
        p.c.push_back(c);
    }
    p.left = pa.left * pb.left;
    p.right = pa.right * pb.right;
    p.last = a.at(x.back()) * b.at(x.back());
    return fromPieces(std::move(p));
}

double Spectrum::maximum(double lo, double hi) const {
    switch (kind_) {
        case Kind::Constant:
            return value_;
        case Kind::Pieces: {
            const detail::Pieces& p = *pieces_;
            double best = -HUGE_VAL;
            if (lo < p.x0) best = p.left;
            if (hi > p.xn) best = std::max(best, p.right);
            if (lo <= p.xn && hi >= p.xn) best = std::max(best, p.last);
            for (size_t i = 0; i < p.c.size(); ++i) {
                // The part of segment i within [lo, hi], as a polynomial from its start.
                const double from = std::max(p.x[i], lo), to = std::min(p.x[i + 1], hi);
                if (!(to >= from)) continue;
                best = std::max(best, polynomialMaximum(shifted(p.c[i], from - p.x[i]), to - from));
            }
            return best;
        }
        case Kind::Planck:
            // At the peak of Planck's law (Wien), or the end of [lo, hi] nearest to it.
            return at(std::min(std::max(planckPeak(), lo), hi));
        case Kind::Cauchy: {
            double best = std::max(at(lo), at(hi));
            if (p_[1] != 0) {  // the derivative vanishes where l^2 = -2 c / b
                const double l2 = -2 * p_[2] / p_[1];
                if (l2 > lo * lo && l2 < hi * hi) best = std::max(best, at(std::sqrt(l2)));
            }
            return best;
        }
    }
    return 0;
}

Spectrum Spectrum::normalised(double lo, double hi) const {
    if (kind_ == Kind::Planck) {
        const double logMaximum = planckLog(std::min(std::max(planckPeak(), lo), hi));
        if (!std::isfinite(logMaximum)) return *this;
        Spectrum s = *this;
        s.p_[0] -= logMaximum;
        s.setPlanckStart(p_[3] - logMaximum);
        return s;
    }
    const double m = maximum(lo, hi);
    return m > 0 && std::isfinite(1 / m) ? scaled(1 / m) : *this;
}

Spectrum Spectrum::scaled(double factor) const {
    if (kind_ == Kind::Constant || factor == 0) return constant(value_ * factor);
    Spectrum s = *this;
    if (kind_ == Kind::Pieces) {
        detail::Pieces p;
        p.x = pieces_->x;
        p.c = pieces_->c;
        for (auto& c : p.c)
            for (double& v : c) v *= factor;
        p.left = pieces_->left * factor;
        p.right = pieces_->right * factor;
        p.last = pieces_->last * factor;
        return fromPieces(std::move(p));
    } else if (kind_ == Kind::Planck) {
        // Through the logarithm of its numerator, and its sign.
        const double logFactor = std::log(std::fabs(factor));
        s.p_[0] += logFactor;
        s.setPlanckStart(p_[3] + logFactor);
        if (factor < 0) s.p_[2] = -s.p_[2];
    } else {
        for (int k = 0; k < 3; ++k) s.p_[k] *= factor;
    }
    return s;
}

void Spectrum::evalVarying(const WavelengthSample& ws, double out[kLanes]) const {
    switch (kind_) {
        case Kind::Pieces: {
            const detail::Pieces& p = *pieces_;
            for (int j = 0; j < kLanes; ++j) out[j] = p.at(ws.nm[j]);
            return;
        }
        case Kind::Planck:
            for (int j = 0; j < kLanes; ++j) out[j] = planckAt(ws.nm[j]);
            return;
        default:
            for (int j = 0; j < kLanes; ++j) out[j] = at(ws.nm[j]);
            return;
    }
}

namespace {

// e^y per lane from y = k ln 2 + r, k an integer and |r| <= ln 2 / 2, of y limited to [-87, 88]:
// 2^k times e^r by its Cephes polynomial; 0 for k < -124 (y below about -86.6, where single
// precision ends), at most e^88.
inline __attribute__((always_inline)) Lanes expReduced(Lanes r, LaneInts k) {
    Lanes p = Lanes{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const LaneInts bits = (k + 127) << 23;
    Lanes scale;
    __builtin_memcpy(&scale, &bits, sizeof scale);
    return k > -125 ? p * scale : Lanes{};
}

constexpr double kLog2e = 1.4426950408889634, kLn2 = 0.6931471805599453;

// e^y per lane for y <= 88 in single precision (the Cody-Waite reduction).
inline __attribute__((always_inline)) Lanes expFloats(Lanes y) {
    const Lanes c = minLanes(maxLanes(y, Lanes{} - 87.0f), Lanes{} + 88.0f);
    // c / ln 2 + 128.5 is positive: truncation rounds it down.
    const LaneInts k = __builtin_convertvector(c * static_cast<float>(kLog2e) + 128.5f, LaneInts) - 128;
    const Lanes kf = __builtin_convertvector(k, Lanes);
    return expReduced(c - kf * 0.693359375f + kf * 2.12194440e-4f, k);
}

#if defined(__SSE2__)
// Four lanes in double as two SSE2 pairs (lanes 0-1, 2-3): a vector of four doubles is no
// register without AVX, and what the compiler makes of one then goes through memory.
struct Pairs {
    __m128d a, b;
};

inline __attribute__((always_inline)) Lanes lanesOf(Pairs v) {
    return _mm_movelh_ps(_mm_cvtpd_ps(v.a), _mm_cvtpd_ps(v.b));
}

inline __attribute__((always_inline)) Lanes expLanes(Pairs y) {
    const __m128d low = _mm_set1_pd(-87.0), high = _mm_set1_pd(88.0);
    const Pairs c = {_mm_min_pd(_mm_max_pd(y.a, low), high), _mm_min_pd(_mm_max_pd(y.b, low), high)};
    // c / ln 2 + 128.5 is positive: truncation rounds it down.
    const __m128d scale = _mm_set1_pd(kLog2e), shift = _mm_set1_pd(128.5);
    const __m128i bias = _mm_set1_epi32(128);
    const __m128i ka = _mm_sub_epi32(_mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(c.a, scale), shift)), bias);
    const __m128i kb = _mm_sub_epi32(_mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(c.b, scale), shift)), bias);
    const __m128d ln2 = _mm_set1_pd(kLn2);
    const Pairs r = {_mm_sub_pd(c.a, _mm_mul_pd(_mm_cvtepi32_pd(ka), ln2)),
                     _mm_sub_pd(c.b, _mm_mul_pd(_mm_cvtepi32_pd(kb), ln2))};
    // A large y loses nothing to single precision: r is found in double.
    return expReduced(lanesOf(r), reinterpret_cast<LaneInts>(_mm_unpacklo_epi64(ka, kb)));
}
#endif

}  // namespace

Lanes detail::Pieces::lanes(Lanes nm) const {
    LaneInts i;
    Lanes u;
    if (evenLanes) {
        // The segment by one multiplication; where rounding puts a lane into the neighbouring
        // segment, both give the same value there.
        const Lanes pos = (nm - x0f) * perNmf;
        i = __builtin_convertvector(minLanes(maxLanes(pos, Lanes{}), Lanes{} + lastSegment), LaneInts);
        u = (pos - __builtin_convertvector(i, Lanes)) * widthf;
    } else {
        // Where the value jumps, the segment as at() finds it, in double precision.
        for (int j = 0; j < kLanes; ++j) {
            const double w = nm[j];
            size_t a;
            if (even) {
                a = static_cast<size_t>(std::min(std::max((w - x0) * perNm, 0.0), segments - 1));
            } else {
                const double at = (w - x0) * perNm;
                const std::array<uint32_t, 2>& cell =
                    cells[at > 0 ? std::min(static_cast<size_t>(static_cast<int64_t>(at)), cells.size() - 1) : 0];
                a = cell[0];
                size_t b = cell[1];
                while (a < b) {  // the last segment starting at or before the wavelength
                    const size_t mid = (a + b + 1) >> 1;
                    if (x[mid] <= w)
                        a = mid;
                    else
                        b = mid - 1;
                }
            }
            i[j] = static_cast<int32_t>(a);
            u[j] = static_cast<float>(w - x[a]);
        }
    }
    // The four rows, turned into the four coefficients' lanes.
    const Lanes r0 = rows[static_cast<size_t>(i[0])], r1 = rows[static_cast<size_t>(i[1])],
                r2 = rows[static_cast<size_t>(i[2])], r3 = rows[static_cast<size_t>(i[3])];
    const Lanes t0 = __builtin_shuffle(r0, r1, LaneInts{0, 4, 1, 5}), t1 = __builtin_shuffle(r2, r3, LaneInts{0, 4, 1, 5});
    const Lanes c0 = __builtin_shuffle(t0, t1, LaneInts{0, 1, 4, 5}), c1 = __builtin_shuffle(t0, t1, LaneInts{2, 3, 6, 7});
    Lanes v;
    if (firstDegree) {
        v = c0 + u * c1;
    } else {
        const Lanes t2 = __builtin_shuffle(r0, r1, LaneInts{2, 6, 3, 7}), t3 = __builtin_shuffle(r2, r3, LaneInts{2, 6, 3, 7});
        const Lanes c2 = __builtin_shuffle(t2, t3, LaneInts{0, 1, 4, 5}), c3 = __builtin_shuffle(t2, t3, LaneInts{2, 3, 6, 7});
        v = c0 + u * (c1 + u * (c2 + u * c3));
    }
    // Lanes not well inside the breakpoints: their ends decided as at() does.
    if (maskBits(nm > insideLo & nm < insideHi) != 0xf)
        for (int j = 0; j < kLanes; ++j) {
            const double w = nm[j];
            if (!(w >= x0 && w < xn)) v[j] = static_cast<float>(outside(w));
        }
    return v;
}

Lanes Spectrum::lanesVarying(Lanes nm) const {
    switch (kind_) {
        case Kind::Pieces:
            return pieces_->lanes(nm);
        case Kind::Planck: {
            // s a / (l^5 (e^x - 1)) = s e^(E - x) (r / l)^4 x / (1 - e^-x), E = ln a - 4 ln r - ln b,
            // each factor within single precision wherever the value is.
            const Lanes l = maxLanes(nm, Lanes{} + 1.0f);
            Lanes xf, rise;
            if (planckSingle_) {
                xf = static_cast<float>(p_[1]) / l;
                rise = expFloats(static_cast<float>(p_[3]) - xf);
            } else {
                // x and E - x in double: for a cold body both are large, and close.
#if defined(__SSE2__)
                const __m128d b = _mm_set1_pd(p_[1]), e = _mm_set1_pd(p_[3]), most = _mm_set1_pd(1e30);
                const Pairs x = {_mm_div_pd(b, _mm_cvtps_pd(l)), _mm_div_pd(b, _mm_cvtps_pd(_mm_movehl_ps(l, l)))};
                xf = lanesOf({_mm_min_pd(x.a, most), _mm_min_pd(x.b, most)});
                rise = expLanes({_mm_sub_pd(e, x.a), _mm_sub_pd(e, x.b)});
#else
                for (int j = 0; j < kLanes; ++j) {
                    const double x = p_[1] / l[j];
                    xf[j] = static_cast<float>(std::min(x, 1e30));
                    rise[j] = static_cast<float>(std::exp(std::min(std::max(p_[3] - x, -87.0), 88.0)));
                }
#endif
            }
            // x / (1 - e^-x), as a numerator and a denominator; by the series of (1 - e^-x) / x
            // where 1 - e^-x loses digits (a hot body's long wavelengths).
            const Lanes tail = p_[4] > 0 ? rise * static_cast<float>(p_[4]) : expFloats(-xf);
            Lanes num = xf, den = 1.0f - tail;
            if (maskBits(xf < 0.5f)) {
                const Lanes m = -xf;
                Lanes series = Lanes{} + 1.0f / 362880;
                for (const float inverse :
                     {1.0f / 40320, 1.0f / 5040, 1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f})
                    series = series * m + inverse;
                num = xf < 0.5f ? Lanes{} + 1.0f : num;
                den = xf < 0.5f ? series : den;
            }
            if (planckSingle_) {
                // Nothing here leaves single precision (e^(E - x) below e^24, x below 4800, r / l
                // below 560): the factors alongside the exponential, and the division last.
                const Lanes q = static_cast<float>(kPlanckReference) / l, q2 = q * q;
                return rise * (num * (q2 * q2) * static_cast<float>(p_[2])) / den;
            }
            // r^4 / (l^4 (...)) lies within [2.5e-3, 2.5e11]: one division.
            const Lanes l2 = l * l;
            const float r2 = static_cast<float>(kPlanckReference * kPlanckReference);
            const Lanes v = rise * (num * (r2 * r2 / (l2 * l2 * den))) * static_cast<float>(p_[2]);
            // Only an absurd scale leaves single precision: the greatest finite value then.
            return minLanes(maxLanes(v, Lanes{} - FLT_MAX), Lanes{} + FLT_MAX);
        }
        default: {
            Lanes v;
            for (int j = 0; j < kLanes; ++j) v[j] = static_cast<float>(at(nm[j]));
            return v;
        }
    }
}

void Spectrum::breakpoints(double lo, double hi, std::vector<double>& out) const {
    if (kind_ == Kind::Planck) {
        // Below its peak Planck's law grows by e over about l^2 / b: towards a peak beyond hi,
        // cuts that far from hi and at twice, four times... that distance keep the integration
        // from passing over a cold body's light, all of it close to hi.
        if (planckPeak() <= hi) return;
        for (double d = std::max(hi * hi / p_[1], hi * 1e-14); d < hi - lo; d *= 2) out.push_back(hi - d);
        return;
    }
    if (kind_ != Kind::Pieces) return;
    const std::vector<double>& x = pieces_->x;
    for (auto it = std::upper_bound(x.begin(), x.end(), lo); it != x.end() && *it < hi; ++it) out.push_back(*it);
}

double Spectrum::integrate(const Spectrum& a, const Spectrum* b, double lo, double hi) {
    if (!(hi > lo)) return 0;
    std::vector<double> cuts{lo, hi};
    a.breakpoints(lo, hi, cuts);
    if (b) b->breakpoints(lo, hi, cuts);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const auto f = [&](double nm) { return b ? a.at(nm) * b->at(nm) : a.at(nm); };
    // Between breakpoints pieces are polynomials of degree 3 at most, products of two of degree
    // 6: five Gauss nodes integrate them exactly. Planck's and Cauchy's laws are smooth there.
    const bool exact = a.polynomial() && (!b || b->polynomial());
    double sum = 0;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const double whole = gauss(f, cuts[i], cuts[i + 1]);
        sum += exact ? whole : adaptive(f, cuts[i], cuts[i + 1], whole, 0);
    }
    return sum;
}

double Spectrum::integral(double lo, double hi) const { return integrate(*this, nullptr, lo, hi); }

double Spectrum::integral(const Spectrum& a, const Spectrum& b, double lo, double hi) {
    return integrate(a, &b, lo, hi);
}

// ---- wavelength sampling ----

WavelengthSampler::WavelengthSampler(double lo, double hi, const std::function<double(double)>& importance)
    : lo_(lo), hi_(hi) {
    if (!(hi_ > lo_)) hi_ = lo_ + 1;
    edge_[0] = lo_;
    edge_[kBins] = hi_;
    if (!importance) {
        for (int b = 1; b < kBins; ++b) edge_[b] = lo_ + (hi_ - lo_) * b / kBins;
    } else {
        // The distribution function of the importance on a fine grid, with a floor of a tenth of
        // its mean so that no wavelength is left out; bin edges at its quantiles.
        constexpr int fine = 4096;
        std::vector<double> f(fine), cdf(fine + 1, 0.0);
        double total = 0;
        for (int i = 0; i < fine; ++i) {
            f[i] = std::max(0.0, importance(lo_ + (hi_ - lo_) * (i + 0.5) / fine));
            total += f[i];
        }
        const double floor = total > 0 ? 0.1 * total / fine : 1.0;
        for (int i = 0; i < fine; ++i) cdf[i + 1] = cdf[i] + f[i] + floor;
        int k = 0;
        for (int b = 1; b < kBins; ++b) {
            const double target = cdf[fine] * b / kBins;
            while (k < fine && cdf[k + 1] < target) ++k;
            const double within = (target - cdf[k]) / std::max(cdf[k + 1] - cdf[k], 1e-300);
            edge_[b] = lo_ + (hi_ - lo_) * (k + std::min(std::max(within, 0.0), 1.0)) / fine;
        }
    }
    for (int b = 0; b < kBins; ++b) {
        const double width = std::max(edge_[b + 1] - edge_[b], 1e-12);
        density_[b] = 1.0 / (kBins * width);
        bins_[b] = Lanes{static_cast<float>(edge_[b]), static_cast<float>(edge_[b + 1] - edge_[b]),
                         static_cast<float>(kBins * width), 0};
    }
}

double WavelengthSampler::pdf(double nm) const {
    if (nm < lo_ || nm > hi_) return 0;
    const int i = static_cast<int>(std::upper_bound(edge_ + 1, edge_ + kBins, nm) - (edge_ + 1));
    return density_[std::min(i, kBins - 1)];
}

void WavelengthSampler::sample(float u, int count, WavelengthSample& ws) const {
    count = std::min(std::max(count, 1), kLanes);
    ws.count = count;
    // Lane j at u + j / count, wrapped into [0, 1): the bins have equal probabilities.
    const Lanes lane = {0, 1, 2, 3};
    Lanes uj = u + lane * (1.0f / static_cast<float>(count));
    uj = uj >= 1.0f ? uj - 1.0f : uj;
    const Lanes x = uj * static_cast<float>(kBins);
    const LaneInts bin = __builtin_convertvector(minLanes(maxLanes(x, Lanes{}), Lanes{} + (kBins - 1)), LaneInts);
    const Lanes within = x - __builtin_convertvector(bin, Lanes);
    // Each bin's (start, width, 1 / density), turned into lanes.
    const Lanes r0 = bins_[bin[0]], r1 = bins_[bin[1]], r2 = bins_[bin[2]], r3 = bins_[bin[3]];
    const Lanes t0 = __builtin_shuffle(r0, r1, LaneInts{0, 4, 1, 5}), t1 = __builtin_shuffle(r2, r3, LaneInts{0, 4, 1, 5}),
                t2 = __builtin_shuffle(r0, r1, LaneInts{2, 6, 3, 7}), t3 = __builtin_shuffle(r2, r3, LaneInts{2, 6, 3, 7});
    const Lanes start = __builtin_shuffle(t0, t1, LaneInts{0, 1, 4, 5}), width = __builtin_shuffle(t0, t1, LaneInts{2, 3, 6, 7}),
                inverseDensity = __builtin_shuffle(t2, t3, LaneInts{0, 1, 4, 5});
    ws.nm = start + within * width;
    ws.weight = inverseDensity * (1.0f / static_cast<float>(count));
    if (count < kLanes) {
        const LaneInts used = __builtin_convertvector(lane, LaneInts) < count;
        ws.nm = used ? ws.nm : Lanes{} + ws.nm[0];
        ws.weight = used ? ws.weight : Lanes{};
    }
}

// ---- sensors ----

std::function<double(double)> Sensor::importance() const {
    if (kind_ != Kind::Responses && kind_ != Kind::Cie) return nullptr;
    const Sensor self = *this;
    return [self](double nm) {
        double sum = 0;
        for (int k = 0; k < self.channelCount(); ++k) sum += self.response(k, nm) * self.response(k, nm);
        return std::sqrt(sum) * illuminant(Illuminant::D65, nm);
    };
}

Sensor::Sensor() {
    static const Sensor standard = ciexyz(Observer::Cie1931, kMaxLuminousEfficacy);
    *this = standard;
}

Sensor Sensor::ciexyz(Observer observer, double efficacy, const std::vector<std::string>& names) {
    Sensor s{Bare{}};
    s.kind_ = Kind::Cie;
    s.observer_ = observer;
    s.cieRows_ = cmfRows(observer);
    s.efficacy_ = efficacy;
    static const char* defaults[3] = {"X", "Y", "Z"};
    for (int k = 0; k < 3; ++k)
        s.channels_.push_back({k < static_cast<int>(names.size()) && !names[k].empty() ? names[k] : defaults[k],
                               ChannelKind::Luminous, 0});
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

void Sensor::simulate(double lo, double hi) {
    boxScale_.clear();
    if (kind_ != Kind::Boxes && kind_ != Kind::Band) return;
    const int count = kind_ == Kind::Boxes ? channelCount() : 1;
    const double slack = 1e-9 * boxWidth_;  // the rounding of the boxes' edges
    if (boxLo_ >= lo - slack && boxLo_ + count * boxWidth_ <= hi + slack) return;
    for (int k = 0; k < count; ++k) {
        const double from = boxLo_ + k * boxWidth_, to = from + boxWidth_;
        const double simulated = std::min(to, hi) - std::max(from, lo);
        // Wholly outside, a box gets no wavelength to read.
        boxScale_.push_back(simulated > slack ? boxWidth_ / simulated : 0.0);
    }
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
    if (kind_ == Kind::Cie) {
        double xyz[3];
        cmf(observer_, nm, xyz);
        return efficacy_ * xyz[k];
    }
    return responses_[static_cast<size_t>(k)].at(nm);
}

Lanes Sensor::cieSum(const WavelengthSample& ws, Lanes L) const {
    // The colour-matching functions, linear between their rows, summed over the lanes weighted by
    // their radiance (no weight outside the table).
    const Lanes* rows = cieRows_;
    const Lanes pos = ws.nm - 360.0f;
    const LaneInts i = __builtin_convertvector(minLanes(maxLanes(pos, Lanes{}), Lanes{} + 469.0f), LaneInts);
    const Lanes f = pos - __builtin_convertvector(i, Lanes);
    const Lanes w = maskBits(pos >= 0 & pos <= 470) == 0xf ? L : (pos >= 0 & pos <= 470 ? L : Lanes{});
    Lanes sum = {0, 0, 0, 0};
    for (int j = 0; j < kLanes; ++j) {
        const Lanes* r = rows + 2 * i[j];
        sum += (r[0] + r[1] * f[j]) * w[j];
    }
    return sum;
}

void Sensor::accumulate(const WavelengthSample& ws, Lanes L, double* sum, double* sumSq) const {
    if (kind_ == Kind::Cie) {
        const Lanes xyz = cieSum(ws, L);
        for (int k = 0; k < 3; ++k) {
            const double v = efficacy_ * xyz[k];
            sum[k] += v;
            sumSq[k] += v * v;
        }
        return;
    }
    accumulateOther(ws, L, sum, sumSq);
}

void Sensor::accumulateOther(const WavelengthSample& ws, Lanes L, double* sum, double* sumSq) const {
    if (kind_ == Kind::Responses) {
        for (int k = 0; k < channelCount(); ++k) {
            const double v = responseValue(k, ws, L);
            sum[k] += v;
            sumSq[k] += v * v;
        }
        return;
    }
    // Boxes and bands: a channel for each lane at most.
    int channel[kLanes];
    double value[kLanes];
    const int n = contributions(ws, L, channel, value);
    for (int c = 0; c < n; ++c) {
        sum[channel[c]] += value[c];
        sumSq[channel[c]] += value[c] * value[c];
    }
}

int Sensor::contributions(const WavelengthSample& ws, Lanes L, int* channel, double* value) const {
    if (kind_ == Kind::Cie) {
        const Lanes xyz = cieSum(ws, L);
        for (int k = 0; k < 3; ++k) {
            channel[k] = k;
            value[k] = efficacy_ * xyz[k];
        }
        return 3;
    }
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
        if (!boxScale_.empty())
            for (int c = 0; c < n; ++c) value[c] *= boxScale_[static_cast<size_t>(channel[c])];
        return n;
    }
    if (kind_ == Kind::Band) {
        double v = 0;
        for (int j = 0; j < kLanes; ++j)
            if (L[j] != 0) v += response(0, ws.nm[j]) * L[j];
        channel[0] = 0;
        value[0] = boxScale_.empty() ? v : v * boxScale_[0];
        return 1;
    }
    const int count = channelCount();
    for (int k = 0; k < count; ++k) {
        channel[k] = k;
        value[k] = responseValue(k, ws, L);
    }
    return count;
}

}  // namespace nerix::spectral
