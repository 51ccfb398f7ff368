// The shapes of a scene as an Embree scene: meshes as Embree triangle geometry over the mesh's own
// buffers, spheres and cones with their own intersectors; nearest hits and occlusion (shadow rays)
// answered by Embree. A scene of a few spheres and cones tests them itself, each behind a bounding
// sphere, before it asks Embree: a call through Embree's user geometry costs more than the test;
// a scene of many makes them Embree user geometry. Likewise a scene of a few triangles tests them
// itself, four at once: a call into Embree costs more than that. A mesh that several shapes show
// (instances of one geometry) is built once and placed by Embree instances.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "shapes.h"

struct RTCSceneTy;  // Embree's scene handle, kept out of this header

namespace nerix::render {

// The nearest surface along a ray.
struct Hit {
    float t = 0;
    Vec3f normal;       // unit, facing the ray (the geometric normal)
    // The point, computed from the surface itself (not from t, whose rounding grows with the
    // distance), and how far along the normal a ray leaving it starts (offsetDistance).
    Vec3f p;
    float offset = 0;
    // The origin of a ray leaving the hit to the ray's side, or `through` the surface.
    Vec3f leave(bool through = false) const { return p + normal * (through ? -offset : offset); }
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

    // The nearest hit along origin + t dir (dir unit), t > 0; its point and offset only if `point`
    // (a path's last segment needs neither).
    bool intersect(Vec3f origin, Vec3f dir, Hit& hit, bool point = true) const;
    // Whether anything lies along origin + t dir for 0 < t < tmax.
    bool occluded(Vec3f origin, Vec3f dir, float tmax) const;
    // What the ray tests add to the lift of a point p of a shape's surface computed from the shape
    // in world space (samplePoint's), along the normal n: Embree's move of rays into the space of
    // a shared mesh.
    float placementLift(int shape, Vec3f p, Vec3f n) const {
        return instances_ ? reach(n, instancePlacementError(shape, p)) : 0.0f;
    }

private:
    struct Geometry {
        float normalSign = 1;  // turns Embree's geometric normal into the shape's front normal
        float det = 1;         // of the shape's transform (user geometry)
        bool analytic = false;
        float offset = 0;      // how far rays leaving it start off it (user geometry)
        float extent = 0;      // the largest extent of a mesh's triangles along a world axis
        // An instance of a shared mesh: Embree gives its normal in the mesh's own space, which
        // this matrix (the inverse transform, transposed) turns into a world normal.
        bool instance = false;
        float toWorldNormal[9] = {};
        // The transform Embree places it by (row-major 3 x 4), its linear part's absolute values
        // and how far Embree's single-precision move of a ray into the mesh's space reaches along
        // each world axis: from the ray's origin (per unit of each of its coordinates) and from
        // the translation.
        float toWorld[12] = {};
        float absolute[9] = {};
        float fromOrigin[9] = {};
        float fromTranslation[3] = {};
    };
    // A sphere or cone tested here, behind its world bounding sphere. A round one (a sphere whose
    // transform keeps it round) is that sphere, tested in single precision in world space; the
    // others are tested exactly in their local space.
    struct Direct {
        bool round = false;
        float normalSign = 1;  // outward or inward normals (round)
        float areaScale = 1;   // world area per local area (round)
        float offset = 0;      // how far rays leaving it start off it
        float radius = 0;      // as its test has it: the root of its rounded squared radius (round)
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
        float offset[kLanes] = {};  // how far rays leaving it start off it (offsetDistance)
        int shape[kLanes] = {-1, -1, -1, -1};
    };
    // The distances along the ray of group g's triangles, as lanes, and the lanes that it meets
    // between 0 and tfar, as bits.
    unsigned meetTriangles(size_t g, Vec3f origin, Vec3f dir, float tfar, Lanes& t) const;
    // Where a ray meets a sphere or cone tested in its local space: the ray's local point, its
    // distance and the part. Left uninitialised until a ray meets one.
    struct LocalHit {
        double x, y, z, t;
        int part;
    };
    // The nearest hit of the directly tested shapes before `tfar` (which it lowers): the index of
    // its Direct, or -1, and (for a shape that is not round) where the ray meets it.
    int intersectDirect(Vec3f origin, Vec3f dir, float& tfar, LocalHit& local) const;
    void finishDirect(int k, const LocalHit& local, Vec3f origin, Vec3f dir, Hit& hit, bool point) const;
    // What Embree's move of rays into the space of a shared mesh, in single precision, can make
    // its surface be off by at its world point p, per axis.
    static Vec3f instanceError(const Geometry& g, Vec3f p);
    // Adds the world triangles of a mesh to the directly tested ones.
    void addTriangles(const Shape& s, int shape, float normalSign);

    Vec3f instancePlacementError(int shape, Vec3f p) const;
    // The box around a mesh and the largest extent of its triangles along an axis, in its own
    // space, found once for each mesh.
    struct MeshBounds {
        Vec3 lo, hi;
        float extent = 0;
    };
    const MeshBounds& meshBounds(const TriangleMesh& m);

    RTCSceneTy* scene_ = nullptr;
    bool instances_ = false;                  // any shape is an instance of a shared mesh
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
    std::map<const TriangleMesh*, MeshBounds> meshBounds_;
};

}  // namespace nerix::render
