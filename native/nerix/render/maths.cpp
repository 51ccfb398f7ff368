/*
 * Identity, determinant and inverse of the renderer's row-major affine 4x4 matrices, which only
 * use the upper 3x4 block: the inverse inverts the linear 3x3 part by cofactors, then the
 * translation.
 */
#include "maths.h"

namespace nerix::render {

Matrix identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

bool isIdentity(const Matrix& m) { return m == identity(); }

double determinant(const Matrix& m) {
    // Cofactor expansion along the first row of the linear block (m[0..2], m[4..6], m[8..10]);
    // translation and bottom row are ignored.
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

Matrix inverse(const Matrix& m) {
    // Inverse of the linear 3x3 part, then of the translation.
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    const double det = determinant(m);
    // A singular or near-singular linear part gives the identity rather than infinities.
    if (std::fabs(det) < 1e-300) return identity();
    const double s = 1.0 / det;
    // Starting from the identity keeps the bottom row 0 0 0 1.
    Matrix r = identity();
    r[0] = (e * i - f * h) * s;
    r[1] = (c * h - b * i) * s;
    r[2] = (b * f - c * e) * s;
    r[4] = (f * g - d * i) * s;
    r[5] = (a * i - c * g) * s;
    r[6] = (c * d - a * f) * s;
    r[8] = (d * h - e * g) * s;
    r[9] = (b * g - a * h) * s;
    r[10] = (a * e - b * d) * s;
    const Vec3 t{m[3], m[7], m[11]};
    // The inverse's translation is -R⁻¹t: a pure translation by (1, 2, 3) gives (-1, -2, -3).
    r[3] = -(r[0] * t.x + r[1] * t.y + r[2] * t.z);
    r[7] = -(r[4] * t.x + r[5] * t.y + r[6] * t.z);
    r[11] = -(r[8] * t.x + r[9] * t.y + r[10] * t.z);
    return r;
}

}  // namespace nerix::render
