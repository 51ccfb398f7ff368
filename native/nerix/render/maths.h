// Vectors, transforms, the four wavelength lanes as one SIMD value, the random stream and the
// sampling helpers every part of the renderer shares.
//
// Precision: a scene is described in double (what the scene files hold); a path is traced in
// single precision, which is what the ray kernels work in and ample for light transport. Sums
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

// Row-major 4x4 affine transform (points are columns: p' = M p).
using Matrix = std::array<double, 16>;
Matrix identity();
Matrix inverse(const Matrix& m);  // affine inverse (identity for a singular matrix)
double determinant(const Matrix& m);  // of the linear part
bool isIdentity(const Matrix& m);
inline Vec3 transformPoint(const Matrix& m, Vec3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}
inline Vec3 transformVector(const Matrix& m, Vec3 v) {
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
using spectral::kLanes;
static_assert(kLanes == 4, "a path's wavelengths fill one four-wide lane group");

inline Lanes lanes(float v) { return Lanes{v, v, v, v}; }
inline bool anyNonZero(Lanes l) { return l[0] != 0 || l[1] != 0 || l[2] != 0 || l[3] != 0; }
inline float maxLane(Lanes l) { return std::max(std::max(l[0], l[1]), std::max(l[2], l[3])); }
// A spectrum at the path's wavelengths.
inline Lanes evalLanes(const spectral::Spectrum& s, const spectral::WavelengthSample& ws) { return s.lanes(ws); }

// ---- random numbers and sampling ----

// A fast random stream: xoshiro256++ (Blackman and Vigna), seeded through splitmix64.
class Rng {
public:
    using result_type = uint64_t;
    explicit Rng(uint64_t seed = 1) {
        for (uint64_t& word : s_) {
            uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
    }
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return ~uint64_t(0); }
    uint64_t operator()() {
        const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [0, 1).
    float uniform() { return static_cast<float>((*this)() >> 40) * 0x1.0p-24f; }
    double uniformDouble() { return static_cast<double>((*this)() >> 11) * 0x1.0p-53; }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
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

// A direction about `n` with density cos / pi over its hemisphere.
inline Vec3f cosineSample(Vec3f n, float u1, float u2) {
    Vec3f t, b;
    basisOf(n, t, b);
    const float r = std::sqrt(u1), phi = 2 * kPi * u2;
    return t * (r * std::cos(phi)) + b * (r * std::sin(phi)) + n * std::sqrt(std::max(0.0f, 1 - u1));
}

inline Vec3f reflect(Vec3f d, Vec3f n) { return d - n * (2 * dot(d, n)); }

// How far a ray leaving a surface at p starts off it: well above the rounding of single-precision
// hits, well below any feature of a scene.
inline float surfaceOffset(Vec3f p) {
    return 2e-5f * std::max({1.0f, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
}
// The origin of a ray leaving p on the side n points to.
inline Vec3f offsetAlong(Vec3f p, Vec3f n) { return p + n * surfaceOffset(p); }

}  // namespace nerix::render
