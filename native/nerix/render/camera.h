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
    // camera), from the fields above; called by RenderScene::prepare(). An `up` that does not fit
    // the view direction is replaced by fallbackUp().
    void prepare();
    // Whether `up` sets the roll of a camera looking along `forward`: finite, not zero and not
    // (within 1e-6 of a radian) parallel to it.
    static bool upFits(Vec3 forward, Vec3 up);
    // The up of a camera whose own does not fit: the world axis, y or z, less aligned with the
    // view direction (y on a tie). The y axis points up; the z axis points away from where the
    // camera looks vertically (-z looking down, +z looking up), the up a camera looking along -z
    // with +y up has once tilted straight down or up. So a camera looking straight down sees
    // -z at the top of its image, whatever its own up was.
    static Vec3 fallbackUp(Vec3 forward);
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
