#include "camera.h"

namespace nerix::render {

void Camera::prepare() {
    forward = normalize(target - position);
    right = normalize(cross(forward, up));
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
