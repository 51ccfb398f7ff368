// The shapes of a scene as an Embree scene: meshes as Embree triangle geometry over the mesh's own
// buffers, spheres and cones as user geometry with their own intersectors; nearest hits and
// occlusion (shadow rays) answered by Embree.
#pragma once

#include <memory>
#include <vector>

#include "shapes.h"

struct RTCSceneTy;  // Embree's scene handle, kept out of this header

namespace nerix::render {

// The nearest surface along a ray.
struct Hit {
    float t = 0;
    Vec3f normal;       // unit, facing the ray
    bool front = true;  // the ray met the side the surface's normal points to
    int shape = -1;
    float areaScale = 1;  // world area per local area at the hit (spheres and cones)
};

class EmbreeScene {
public:
    // Builds and commits the scene (on Embree's threads) from prepared shapes. Throws
    // std::bad_alloc when Embree runs out of memory and std::runtime_error for its other errors.
    explicit EmbreeScene(const std::vector<Shape>& shapes);
    ~EmbreeScene();
    EmbreeScene(const EmbreeScene&) = delete;
    EmbreeScene& operator=(const EmbreeScene&) = delete;

    // The nearest hit along origin + t dir (dir unit), t > 0.
    bool intersect(Vec3f origin, Vec3f dir, Hit& hit) const;
    // Whether anything lies along origin + t dir for 0 < t < tmax.
    bool occluded(Vec3f origin, Vec3f dir, float tmax) const;

private:
    struct Geometry {
        float normalSign = 1;  // turns Embree's geometric normal into the shape's front normal
        float det = 1;         // of the shape's transform (user geometry)
        bool analytic = false;
    };
    RTCSceneTy* scene_ = nullptr;
    std::vector<Geometry> geometries_;        // by geometry id (the shape's index)
    std::vector<Shape> analytic_;             // copies of the spheres and cones, for their callbacks
    std::vector<std::shared_ptr<const void>> buffers_;  // the vertex and index buffers Embree reads
};

}  // namespace nerix::render
