// The shapes of a scene as an Embree scene: meshes as Embree triangle geometry over the mesh's own
// buffers, spheres and cones with their own intersectors; nearest hits and occlusion (shadow rays)
// answered by Embree. A scene of a few spheres and cones tests them itself, each behind a bounding
// sphere, before it asks Embree: a call through Embree's user geometry costs more than the test;
// a scene of many makes them Embree user geometry. Likewise a scene of a few triangles tests them
// itself, four at once: a call into Embree costs more than that. A mesh that several shapes show
// (instances of one geometry) is built once and placed by Embree instances.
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
        // An instance of a shared mesh: Embree gives its normal in the mesh's own space, which
        // this matrix (the inverse transform, transposed) turns into a world normal.
        bool instance = false;
        float toWorldNormal[9] = {};
    };
    // A sphere or cone tested here, behind its world bounding sphere. A round one (a sphere whose
    // transform keeps it round) is that sphere, tested in single precision in world space; the
    // others are tested exactly in their local space.
    struct Direct {
        bool round = false;
        float normalSign = 1;  // outward or inward normals (round)
        float areaScale = 1;   // world area per local area (round)
        int shape = -1;
        const Shape* s = nullptr;
    };
    // The bounding spheres of four of them, tested together (unused lanes never hit).
    struct Bounds {
        Lanes x, y, z, radius2;
    };
    // Where the ray meets the bounding spheres of group g: the lanes of the spheres it meets (as
    // the bits of the result), their roots' midpoints and half distances along the ray, and the
    // squared distance of the origin from their centres less their squared radius.
    unsigned meetBounds(size_t g, Vec3f origin, Vec3f dir, Lanes& mid, Lanes& half, Lanes& c) const;
    // Four triangles tested together: a corner and the two edges from it (unused lanes are
    // degenerate and never hit), and each one's unit front normal and shape.
    struct Triangles {
        Lanes ax, ay, az, bx, by, bz, cx, cy, cz;
        Vec3f normal[kLanes];
        int shape[kLanes] = {-1, -1, -1, -1};
    };
    // The distances along the ray of group g's triangles, as lanes, and the lanes that it meets
    // between 0 and tfar, as bits.
    unsigned meetTriangles(size_t g, Vec3f origin, Vec3f dir, float tfar, Lanes& t) const;
    // The nearest hit of the directly tested shapes before `tfar` (which it lowers): the index of
    // its Direct, or -1, and the local normal there (of a shape that is not round).
    int intersectDirect(Vec3f origin, Vec3f dir, float& tfar, Vec3& normal) const;
    void finishDirect(int k, Vec3 normal, Vec3f origin, Vec3f dir, Hit& hit) const;
    // Adds the world triangles of a mesh to the directly tested ones.
    void addTriangles(const Shape& s, int shape, float normalSign);

    RTCSceneTy* scene_ = nullptr;
    bool embreeHolds_ = false;                // Embree's scene holds any geometry
    std::vector<Geometry> geometries_;        // by geometry id (the shape's index)
    std::vector<Shape> analytic_;             // copies of the spheres and cones (by shape index when direct)
    std::vector<Direct> direct_;              // the spheres and cones tested here
    std::vector<Bounds> bounds_;              // their bounding spheres, four to a group
    std::vector<int> analyticOf_;             // index into analytic_ by shape index, or -1
    std::vector<Triangles> triangles_;        // the triangles tested here, four to a group
    size_t triangleCount_ = 0;
    std::vector<std::shared_ptr<const void>> buffers_;  // the vertex and index buffers Embree reads
    std::vector<RTCSceneTy*> meshScenes_;     // shared meshes, each built once in its own space
};

}  // namespace nerix::render
