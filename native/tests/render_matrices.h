// Placements for the render engine's tests: affine matrices (row-major, as the engine's) made
// from a scale and a move, and their product.
#pragma once

#include "nerix/render_engine.h"

namespace rendertest {

using nerix::render::Matrix;

// Scales by (sx, sy, sz), then moves by (x, y, z).
inline Matrix placement(double sx, double sy, double sz, double x, double y, double z) {
    return {sx, 0, 0, x, 0, sy, 0, y, 0, 0, sz, z, 0, 0, 0, 1};
}
inline Matrix translation(double x, double y, double z) { return placement(1, 1, 1, x, y, z); }
inline Matrix scaling(double x, double y, double z) { return placement(x, y, z, 0, 0, 0); }

// a after b: the matrix that applies b, then a.
inline Matrix product(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k) m[4 * r + c] += a[4 * r + k] * b[4 * k + c];
    return m;
}

}  // namespace rendertest
