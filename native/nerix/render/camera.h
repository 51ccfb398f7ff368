// The instrument's camera: where the rays of a pixel start and where they go.
#pragma once

#include "maths.h"

namespace nerix::render {

struct Camera {
    enum Kind { Pinhole, Orthographic } kind = Pinhole;
    Vec3 position{0, 0, 5}, target{0, 0, 0}, up{0, 1, 0};
    double fovDegrees = 45;  // vertical field of view of a pinhole camera
    double width = 2;        // horizontal extent of an orthographic camera, in scene units
    int xres = 64, yres = 64;

    // The camera's basis and the half extents of its image plane (at unit distance for a pinhole
    // camera), from the fields above; called by RenderScene::prepare().
    void prepare();
    // The ray through the image point (px, py), in pixels from the top left corner.
    void generateRay(float px, float py, Vec3f& origin, Vec3f& dir) const;

    // Set by prepare().
    Vec3 forward{0, 0, -1}, right{1, 0, 0}, upward{0, 1, 0};
    double halfWidth = 1, halfHeight = 1;

private:
    Vec3f origin_, forward_, right_, upward_;  // right_ and upward_ scaled by the half extents
    float invX_ = 1, invY_ = 1;
};

}  // namespace nerix::render
