// Vectors, transforms, the four wavelength lanes as one SIMD value, the random stream and the
// sampling helpers every part of the renderer shares.
//
// Precision: a scene is described in double (what the scene files hold); a path is traced in
// single precision, which is what the ray kernels work in and ample for light transport, its hit
// points made from the surfaces themselves (see "where a ray leaving a surface starts"). Sums
// over samples stay in double (the film).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "../spectral.h"

namespace nerix::render {

template <class T>
struct Vec3T {
    T x = 0, y = 0, z = 0;
};
template <class T>
inline Vec3T<T> operator+(Vec3T<T> a, Vec3T<T> b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
template <class T>
inline Vec3T<T> operator-(Vec3T<T> a, Vec3T<T> b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
template <class T>
inline Vec3T<T> operator-(Vec3T<T> a) { return {-a.x, -a.y, -a.z}; }
template <class T>
inline Vec3T<T> operator*(Vec3T<T> a, T s) { return {a.x * s, a.y * s, a.z * s}; }
template <class T>
inline Vec3T<T> mul(Vec3T<T> a, Vec3T<T> b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
template <class T>
inline T dot(Vec3T<T> a, Vec3T<T> b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
template <class T>
inline Vec3T<T> cross(Vec3T<T> a, Vec3T<T> b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <class T>
inline T length(Vec3T<T> a) { return std::sqrt(dot(a, a)); }
// The unit vector along `a`; +z for a zero vector.
template <class T>
inline Vec3T<T> normalize(Vec3T<T> a) {
    const T l = length(a);
    return l > 0 ? a * (T(1) / l) : Vec3T<T>{0, 0, 1};
}
template <class To, class From>
inline Vec3T<To> convert(Vec3T<From> v) { return {static_cast<To>(v.x), static_cast<To>(v.y), static_cast<To>(v.z)}; }

using Vec3 = Vec3T<double>;  // scene description
using Vec3f = Vec3T<float>;  // paths
// A point rounded to single precision, in double. Through memory: GCC 12's vectorizer takes
// double(float(x)) for x.
inline Vec3 roundedToFloat(Vec3 p) {
    Vec3f f = convert<float>(p);
    asm("" : "+m"(f));
    return convert<double>(f);
}

// Row-major 4x4 affine transform (points are columns: p' = M p).
using Matrix = std::array<double, 16>;
Matrix identity();
Matrix inverse(const Matrix& m);  // affine inverse (identity for a singular matrix)
double determinant(const Matrix& m);  // of the linear part
bool isIdentity(const Matrix& m);
// Always inlined: a call costs more than the arithmetic.
inline __attribute__((always_inline)) Vec3 transformPoint(const Matrix& m, Vec3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}
inline __attribute__((always_inline)) Vec3 transformVector(const Matrix& m, Vec3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
            m[8] * v.x + m[9] * v.y + m[10] * v.z};
}
// A normal by the inverse transpose, given the inverse.
inline Vec3 transformNormal(const Matrix& inverseOfM, Vec3 n) {
    const Matrix& i = inverseOfM;
    return {i[0] * n.x + i[4] * n.y + i[8] * n.z, i[1] * n.x + i[5] * n.y + i[9] * n.z,
            i[2] * n.x + i[6] * n.y + i[10] * n.z};
}

// ---- the wavelength lanes ----

// The values of a path at its four wavelengths, computed together (one SSE register).
using spectral::Lanes;
using spectral::LaneInts;
using spectral::kLanes;
using spectral::maxLanes;
using spectral::minLanes;
using spectral::sqrtLanes;
using spectral::signBits;
using spectral::maskBits;
static_assert(kLanes == 4, "a path's wavelengths fill one four-wide lane group");

inline Lanes lanes(float v) { return Lanes{v, v, v, v}; }
inline bool anyNonZero(Lanes l) { return maskBits(l != 0) != 0; }
inline float maxLane(Lanes l) { return std::max(std::max(l[0], l[1]), std::max(l[2], l[3])); }
// A spectrum at the path's wavelengths.
inline Lanes evalLanes(const spectral::Spectrum& s, const spectral::WavelengthSample& ws) { return s.lanes(ws); }

// ---- random numbers and sampling ----

// A fast random stream: PCG32 (O'Neill 2014; the generator pbrt uses), its state and its stream
// (one per seed) derived from the seed through splitmix64.
class Rng {
public:
    using result_type = uint32_t;
    explicit Rng(uint64_t seed = 1) {
        const uint64_t start = splitmix(seed), stream = splitmix(seed);
        inc_ = (stream << 1) | 1;
        (*this)();
        state_ += start;
        (*this)();
    }
    // At a given state of a given stream (any increment; made odd), for a caller that mixes its own
    // seeds and keeps the state between uses (state()): the first number is the state's own.
    Rng(uint64_t state, uint64_t stream) : state_(state), inc_(stream | 1) {}
    uint64_t state() const { return state_; }
    static constexpr uint32_t min() { return 0; }
    static constexpr uint32_t max() { return ~uint32_t(0); }
    uint32_t operator()() {
        const uint64_t old = state_;
        state_ = old * 6364136223846793005ull + inc_;
        const uint32_t shifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
        const uint32_t rot = static_cast<uint32_t>(old >> 59);
        return (shifted >> rot) | (shifted << ((32 - rot) & 31));
    }
    // Uniform in [0, 1).
    float uniform() { return static_cast<float>((*this)() >> 8) * 0x1.0p-24f; }

private:
    static uint64_t splitmix(uint64_t& x) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint64_t state_ = 0, inc_ = 1;
};

constexpr float kPi = 3.14159265358979323846f;
constexpr float kInvPi = 1.0f / kPi;

// An orthonormal basis around a unit vector (Duff et al. 2017).
inline void basisOf(Vec3f n, Vec3f& t, Vec3f& b) {
    const float sign = std::copysign(1.0f, n.z);
    const float a = -1.0f / (sign + n.z);
    const float c = n.x * n.y * a;
    t = {1.0f + sign * n.x * n.x * a, sign * c, -sign * n.x};
    b = {c, sign + n.y * n.y * a, -n.y};
}

// `yes ? a : b` for a lane mask `yes` (lane 0): a blend, never a branch, for a choice that goes
// either way at random (a mispredicted branch costs more than both values).
inline float choose(LaneInts yes, float a, float b) { return (yes ? Lanes{a} : Lanes{b})[0]; }

// sin and cos of x in [-pi/4, pi/4], to a few units of the last place (Taylor polynomials,
// which need no range reduction there).
inline void sinCosQuarter(float x, float& s, float& c) {
    const float x2 = x * x;
    s = x * (1 + x2 * (-1.0f / 6 + x2 * (1.0f / 120 + x2 * (-1.0f / 5040 + x2 * (1.0f / 362880)))));
    c = 1 + x2 * (-0.5f + x2 * (1.0f / 24 + x2 * (-1.0f / 720 + x2 * (1.0f / 40320 + x2 * (-1.0f / 3628800)))));
}

// A point of the unit disk, uniform over its area, from two uniform numbers: Shirley and Chiu's
// concentric mapping, which keeps the numbers' strata apart.
inline void concentricDisk(float u1, float u2, float& x, float& y) {
    const float a = 2 * u1 - 1, b = 2 * u2 - 1;
    if (a == 0 && b == 0) {
        x = y = 0;
        return;
    }
    // The wedge of |a| > |b| or the other (the angle pi/2 - that), chosen by blends.
    const LaneInts wide = Lanes{std::fabs(a)} > Lanes{std::fabs(b)};
    const float r = choose(wide, a, b), other = choose(wide, b, a);
    float s, c;
    sinCosQuarter(kPi / 4 * (other / r), s, c);
    x = r * choose(wide, c, s);
    y = r * choose(wide, s, c);
}

// A direction about `n` with density cos / pi over its hemisphere: a uniform point of the disk
// lifted onto the hemisphere (Malley's method).
inline Vec3f cosineSample(Vec3f n, float u1, float u2) {
    Vec3f t, b;
    basisOf(n, t, b);
    float x, y;
    concentricDisk(u1, u2, x, y);
    return t * x + b * y + n * std::sqrt(std::max(0.0f, 1 - x * x - y * y));
}

inline Vec3f reflect(Vec3f d, Vec3f n) { return d - n * (2 * dot(d, n)); }

// ---- where a ray leaving a surface starts ----
//
// A point of a surface in single precision lies within half a unit in the last place of each
// coordinate of the surface, and the intersection tests see the surface a little off even that,
// by what their own arithmetic can be off by there (bounded per axis, and reached along the
// normal: the point's "lift"). A ray leaving the point starts moved along the surface's geometric
// normal, to the side it leaves to, by as much as both reach along the normal (pbrt's scheme): a
// few units in the last place, however far from the origin the surface is, so that thin gaps far
// out still hold light out.

constexpr float kRoundoff = 0x1p-24f;  // of single precision
// The bound on n roundings of single precision (Higham's gamma_n).
constexpr float gammaOf(int n) { return n * kRoundoff / (1 - n * kRoundoff); }

inline Vec3f absolute(Vec3f v) { return {std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)}; }
// How far an error bounded per axis reaches along the unit vector n.
inline float reach(Vec3f n, Vec3f error) { return dot(absolute(n), error); }

// How far along the surface's geometric unit normal n (either way) a ray leaving a surface point
// p starts: `lift` the reach along n of what the tests can be off by there, `along` (at least)
// reach(n, absolute(p)).
inline float offsetDistance(float lift, float along) {
    // Added: the rounding of p and that of p + offset (half a unit in the last place of each
    // coordinate, weighed by the normal), rather than stepping each coordinate one float further:
    // far from the origin a float step is a visible distance, which near an edge would carry the
    // origin across the neighbouring face. Denormals are flushed to zero while rendering: the
    // least move keeps an origin off a surface that the tests see exactly (a floor at z = 0).
    constexpr float kLeast = 1e-20f;
    return std::max(lift + 2 * kRoundoff * along, kLeast) * (1 + 0x1p-20f);
}
inline float offsetDistance(Vec3f p, Vec3f n, float lift) { return offsetDistance(lift, reach(n, absolute(p))); }

// A shadow ray ends this fraction of its length short of the light's point: what the tests of the
// light's surface can be off by along a ray, in proportion to its length.
constexpr float kShadowShortening = 0x1p-17f;

}  // namespace nerix::render
