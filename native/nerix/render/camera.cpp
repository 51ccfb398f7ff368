/*
 * prepare turns position, target and up into an orthonormal basis and half extents, keeping float
 * copies scaled by them, so generateRay needs prepare to have run first.
 */
#include "camera.h"

#include <cmath>

namespace nerix::render {

bool Camera::upFits(Vec3 forward, Vec3 up) {
    const double f = length(forward), u = length(up);
    if (!(std::isfinite(f) && std::isfinite(u) && f > 0 && u > 0)) return false;
    // The cross product of two unit vectors has the sine of their angle as its length.
    return length(cross(forward * (1 / f), up * (1 / u))) > 1e-6;
}

Vec3 Camera::fallbackUp(Vec3 forward) {
    // Looking straight down, |y| = 1 exceeds |z| = 0, so up becomes (0, 0, -1).
    if (std::fabs(forward.y) <= std::fabs(forward.z)) return {0, 1, 0};
    return {0, 0, forward.y > 0 ? 1.0 : -1.0};
}

void Camera::prepare() {
    forward = normalize(target - position);
    right = normalize(cross(forward, upFits(forward, up) ? up : fallbackUp(forward)));
    upward = cross(right, forward);
    const double aspect = yres > 0 ? static_cast<double>(xres) / yres : 1.0;
    if (kind == Orthographic) {
        halfWidth = width / 2;
        halfHeight = halfWidth / aspect;
    } else {
        halfHeight = std::tan(fovDegrees * M_PI / 360.0);
        halfWidth = halfHeight * aspect;
    }
    origin_ = convert<float>(position);
    forward_ = convert<float>(forward);
    right_ = convert<float>(right * halfWidth);
    upward_ = convert<float>(upward * halfHeight);
    invX_ = xres > 0 ? 2.0f / xres : 1.0f;
    invY_ = yres > 0 ? 2.0f / yres : 1.0f;
}

void Camera::generateRay(float px, float py, Vec3f& origin, Vec3f& dir) const {
    // px = 0 gives sx = -1 and px = xres gives 1; sy is 1 at the top row.
    const float sx = px * invX_ - 1, sy = 1 - py * invY_;
    if (kind == Orthographic) {
        origin = origin_ + right_ * sx + upward_ * sy;
        dir = forward_;
    } else {
        origin = origin_;
        dir = normalize(forward_ + right_ * sx + upward_ * sy);
    }
}

}  // namespace nerix::render
