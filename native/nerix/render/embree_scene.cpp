#include "embree_scene.h"

#include <embree3/rtcore.h>

#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "../../common/internal.h"


namespace nerix::render {

namespace {

const char* errorName(RTCError code) {
    switch (code) {
        case RTC_ERROR_INVALID_ARGUMENT:
            return "invalid argument";
        case RTC_ERROR_INVALID_OPERATION:
            return "invalid operation";
        case RTC_ERROR_OUT_OF_MEMORY:
            return "out of memory";
        case RTC_ERROR_UNSUPPORTED_CPU:
            return "unsupported CPU";
        case RTC_ERROR_CANCELLED:
            return "cancelled";
        default:
            return "unknown error";
    }
}

// Embree's errors go to the library's messages.
void reportError(void*, RTCError code, const char* text) {
    log(Error, std::string("Embree: ") + errorName(code) + (text && *text ? std::string(": ") + text : std::string()));
}

// One device for the process: it owns Embree's thread pool, which every scene build shares. Made
// when first needed; a device that could not be made (short of memory, say) is tried again by the
// next scene.
RTCDevice device() {
    static std::mutex mutex;
    static RTCDevice handle = nullptr;
    static struct Release {
        ~Release() {
            if (handle) rtcReleaseDevice(handle);
        }
    } release;
    std::lock_guard<std::mutex> g(mutex);
    if (handle) return handle;
    handle = rtcNewDevice("verbose=0");
    if (!handle) {
        const RTCError code = rtcGetDeviceError(nullptr);
        if (code == RTC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
        throw std::runtime_error(std::string("Embree cannot start: ") + errorName(code));
    }
    rtcSetDeviceErrorFunction(handle, reportError, nullptr);
    return handle;
}

// Raises what Embree reported on this thread (already logged by reportError).
void check(RTCDevice dev) {
    const RTCError code = rtcGetDeviceError(dev);
    if (code == RTC_ERROR_NONE) return;
    if (code == RTC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    throw std::runtime_error(std::string("Embree failed: ") + errorName(code));
}

// Embree's quick traversal loses rays that pass close to the edges of boxes far from the origin
// (from the inside of a ball mesh of 1 m, 2 in 1,000 at 1e5, 1 in 8 at 1e6, none within 1,000):
// a scene that reaches farther than this is traversed robustly, at some cost.
constexpr double kFarFromOrigin = 1024;

// Spheres and cones up to this many are tested directly, more are Embree user geometry.
constexpr size_t kDirectShapes = 8;
static_assert(kDirectShapes <= 32, "a ray's candidates among them are the bits of an unsigned");
// Meshes of up to this many triangles in all are tested directly, more go to Embree.
constexpr size_t kDirectTriangles = 16;

// ---- meshes ----

// Embree triangles over a mesh's indices and the given vertices (the mesh's own or a moved copy),
// shared, not copied.
RTCGeometry triangleGeometry(RTCDevice dev, const TriangleMesh& m, const float* vertices) {
    RTCGeometry g = rtcNewGeometry(dev, RTC_GEOMETRY_TYPE_TRIANGLE);
    if (!g) check(dev);
    rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices, 0, 3 * sizeof(float),
                               m.vertexCount());
    rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, m.indices.data(), 0,
                               3 * sizeof(uint32_t), m.triangleCount());
    return g;
}

// A mesh that one shape shows, as Embree triangles in world space: over the mesh's own buffers
// when it stands where it was made, else over a moved copy of its vertices.
RTCGeometry worldMesh(RTCDevice dev, const Shape& s, std::vector<std::shared_ptr<const void>>& buffers) {
    const TriangleMesh& m = *s.mesh;
    const float* vertices = m.vertices.data();
    if (isIdentity(s.toWorld)) {
        buffers.push_back(s.mesh);
    } else {
        auto moved = std::make_shared<std::vector<float>>(m.vertices.size(), 0.0f);
        for (size_t v = 0; v < m.vertexCount(); ++v) {
            const Vec3 p = transformPoint(s.toWorld, m.vertex(static_cast<uint32_t>(v)));
            (*moved)[3 * v] = static_cast<float>(p.x);
            (*moved)[3 * v + 1] = static_cast<float>(p.y);
            (*moved)[3 * v + 2] = static_cast<float>(p.z);
        }
        vertices = moved->data();
        buffers.push_back(moved);
        buffers.push_back(s.mesh);
    }
    // Embree's normal is (v1 - v0) x (v2 - v0), the mesh's own in world space: the front side,
    // unless the transform mirrors it.
    return triangleGeometry(dev, m, vertices);
}

// A shape showing a mesh that others show too, as an Embree instance of the mesh built once in
// its own space (`own`, built by the first of them; kept in `scenes`), traversed robustly if
// `far` from the origin.
RTCGeometry meshInstance(RTCDevice dev, const Shape& s, RTCScene& own, std::vector<RTCScene>& scenes,
                         std::vector<std::shared_ptr<const void>>& buffers, bool far) {
    const TriangleMesh& m = *s.mesh;
    if (!own) {
        own = rtcNewScene(dev);
        if (!own) check(dev);
        if (far) rtcSetSceneFlags(own, RTC_SCENE_FLAG_ROBUST);
        scenes.push_back(own);
        RTCGeometry mesh = triangleGeometry(dev, m, m.vertices.data());
        rtcCommitGeometry(mesh);
        rtcAttachGeometry(own, mesh);
        rtcReleaseGeometry(mesh);
        rtcCommitScene(own);
        check(dev);
        buffers.push_back(s.mesh);
    }
    RTCGeometry g = rtcNewGeometry(dev, RTC_GEOMETRY_TYPE_INSTANCE);
    if (!g) check(dev);
    rtcSetGeometryInstancedScene(g, own);
    float toWorld[12];
    for (int k = 0; k < 12; ++k) toWorld[k] = static_cast<float>(s.toWorld[static_cast<size_t>(k)]);
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, toWorld);
    return g;
}

// ---- spheres and cones as user geometry ----

void boundsOf(const RTCBoundsFunctionArguments* args) {
    const Shape& s = *static_cast<const Shape*>(args->geometryUserPtr);
    Vec3 lo, hi;
    s.worldBounds(lo, hi);
    // Widened by a few float steps, so that rounding to float never cuts the shape.
    const double pad = 1e-6 * std::max({1.0, std::fabs(lo.x), std::fabs(lo.y), std::fabs(lo.z), std::fabs(hi.x),
                                        std::fabs(hi.y), std::fabs(hi.z)});
    RTCBounds* b = args->bounds_o;
    b->lower_x = static_cast<float>(lo.x - pad);
    b->lower_y = static_cast<float>(lo.y - pad);
    b->lower_z = static_cast<float>(lo.z - pad);
    b->upper_x = static_cast<float>(hi.x + pad);
    b->upper_y = static_cast<float>(hi.y + pad);
    b->upper_z = static_cast<float>(hi.z + pad);
}

// The ray i of a packet in the shape's local space (the same t along it as in world space).
bool hitAnalytic(const Shape& s, RTCRayN* ray, unsigned N, unsigned i, double& t, int& part) {
    const Vec3 o{RTCRayN_org_x(ray, N, i), RTCRayN_org_y(ray, N, i), RTCRayN_org_z(ray, N, i)};
    const Vec3 d{RTCRayN_dir_x(ray, N, i), RTCRayN_dir_y(ray, N, i), RTCRayN_dir_z(ray, N, i)};
    return s.intersectLocal(transformPoint(s.toLocal, o), transformVector(s.toLocal, d), RTCRayN_tnear(ray, N, i),
                            RTCRayN_tfar(ray, N, i), t, part);
}

void intersectAnalytic(const RTCIntersectFunctionNArguments* args) {
    const Shape& s = *static_cast<const Shape*>(args->geometryUserPtr);
    RTCRayN* ray = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hit = RTCRayHitN_HitN(args->rayhit, args->N);
    for (unsigned i = 0; i < args->N; ++i) {
        if (!args->valid[i]) continue;
        double t;
        int part;
        if (!hitAnalytic(s, ray, args->N, i, t, part)) continue;
        // The point and its normal are made from the part once the nearest hit is known.
        RTCRayN_tfar(ray, args->N, i) = static_cast<float>(t);
        RTCHitN_Ng_x(hit, args->N, i) = 0;
        RTCHitN_Ng_y(hit, args->N, i) = 0;
        RTCHitN_Ng_z(hit, args->N, i) = 1;
        RTCHitN_u(hit, args->N, i) = static_cast<float>(part);
        RTCHitN_v(hit, args->N, i) = 0;
        RTCHitN_primID(hit, args->N, i) = args->primID;
        RTCHitN_geomID(hit, args->N, i) = args->geomID;
        RTCHitN_instID(hit, args->N, i, 0) = args->context->instID[0];
    }
}

void occludedAnalytic(const RTCOccludedFunctionNArguments* args) {
    const Shape& s = *static_cast<const Shape*>(args->geometryUserPtr);
    for (unsigned i = 0; i < args->N; ++i) {
        if (!args->valid[i]) continue;
        double t;
        int part;
        if (hitAnalytic(s, args->ray, args->N, i, t, part))
            RTCRayN_tfar(args->ray, args->N, i) = -std::numeric_limits<float>::infinity();
    }
}

}  // namespace

EmbreeScene::EmbreeScene(const std::vector<Shape>& shapes) {
    RTCDevice dev = device();
    scene_ = rtcNewScene(dev);
    if (!scene_) check(dev);
    geometries_.resize(shapes.size());
    analyticOf_.assign(shapes.size(), -1);
    size_t analytic = 0, meshTriangles = 0;
    for (const Shape& s : shapes) {
        analytic += s.kind != Shape::Mesh;
        if (s.kind == Shape::Mesh && s.mesh && s.mesh->vertexCount() > 0) meshTriangles += s.mesh->triangleCount();
    }
    const bool direct = analytic <= kDirectShapes;
    const bool directTriangles = meshTriangles <= kDirectTriangles;
    double farthest = 0;  // from the origin, of what Embree traverses
    // How many shapes show each mesh: one shown by several is built once, in its own space, and
    // each of them is an instance of it (its memory and build time are paid once); one shown once
    // is placed in world space, where its rays are traced a little faster.
    std::map<const TriangleMesh*, size_t> shown;
    std::map<const TriangleMesh*, RTCScene> meshScene;
    for (const Shape& s : shapes)
        if (s.kind == Shape::Mesh && s.mesh) ++shown[s.mesh.get()];
    analytic_.reserve(analytic);  // Embree's callbacks keep pointers into it
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape& s = shapes[i];
        Geometry& info = geometries_[i];
        if (s.kind != Shape::Mesh) {
            analyticOf_[i] = static_cast<int>(analytic_.size());
            analytic_.push_back(s);
            info.analytic = true;
            info.det = static_cast<float>(s.det);
            info.normalSign = s.reverse ? -1.0f : 1.0f;
            info.offset = analyticOffset(s);
            if (direct) {
                Direct d;
                Vec3 centre;
                double radius;
                s.boundingSphere(centre, radius);
                double scale;
                d.round = s.kind == Shape::Sphere && s.similarity(scale);
                // Widened for the rounding of the single-precision test, unless it is the shape.
                if (d.round)
                    radius = scale * std::fabs(s.radius);
                else
                    radius = radius * (1 + 1e-4) + 1e-6 * std::max(1.0, length(centre));
                d.normalSign = info.normalSign;
                d.areaScale = static_cast<float>(scale * scale);
                d.offset = d.round ? analyticOffset(s, radius) : info.offset;
                d.radius = std::sqrt(static_cast<float>(radius * radius));
                d.shape = static_cast<int>(i);
                d.s = &analytic_.back();
                const size_t lane = direct_.size() % kLanes;
                if (lane == 0) bounds_.push_back({lanes(0), lanes(0), lanes(0), lanes(-1)});
                Bounds& b = bounds_.back();
                b.x[lane] = static_cast<float>(centre.x);
                b.y[lane] = static_cast<float>(centre.y);
                b.z[lane] = static_cast<float>(centre.z);
                b.radius2[lane] = static_cast<float>(radius * radius);
                direct_.push_back(d);
                continue;
            }
        }
        RTCGeometry g = nullptr;
        if (s.kind == Shape::Mesh) {
            if (!s.mesh || s.mesh->triangleCount() == 0 || s.mesh->vertexCount() == 0) continue;
            const TriangleMesh& m = *s.mesh;
            if (directTriangles) {
                addTriangles(s, static_cast<int>(i), (s.mirrors != s.reverse) ? -1.0f : 1.0f);
                continue;
            }
            // Its triangles' extent along a world axis: at most the local one times the largest
            // absolute row sum of the transform. Its farthest world point from the origin: a
            // corner of the world box around its local box.
            const MeshBounds& local = meshBounds(m);
            double rowSum = 0;
            for (size_t r = 0; r < 3; ++r)
                rowSum = std::max(rowSum, std::fabs(s.toWorld[4 * r]) + std::fabs(s.toWorld[4 * r + 1]) +
                                              std::fabs(s.toWorld[4 * r + 2]));
            info.extent = local.extent * static_cast<float>(rowSum);
            for (int k = 0; k < 8; ++k) {
                const Vec3 corner{k & 1 ? local.hi.x : local.lo.x, k & 2 ? local.hi.y : local.lo.y,
                                  k & 4 ? local.hi.z : local.lo.z};
                const Vec3 c = transformPoint(s.toWorld, corner);
                farthest = std::max({farthest, std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)});
            }
            if (shown[&m] > 1) {
                const bool far = std::max({std::fabs(local.lo.x), std::fabs(local.lo.y), std::fabs(local.lo.z),
                                           std::fabs(local.hi.x), std::fabs(local.hi.y), std::fabs(local.hi.z)}) >
                                 kFarFromOrigin;
                g = meshInstance(dev, s, meshScene[&m], meshScenes_, buffers_, far);
                // The mesh's own normal, carried to world space, is its front normal: no mirror
                // turns it round.
                info.instance = instances_ = true;
                info.normalSign = s.reverse ? -1.0f : 1.0f;
                const Matrix& w = s.toWorld;
                const Matrix& l = s.toLocal;
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        info.toWorldNormal[3 * r + c] = static_cast<float>(l[static_cast<size_t>(4 * c + r)]);
                        info.absolute[3 * r + c] = std::fabs(static_cast<float>(w[static_cast<size_t>(4 * r + c)]));
                        double sum = 0;
                        for (int k = 0; k < 3; ++k)
                            sum += std::fabs(w[static_cast<size_t>(4 * r + k)] * l[static_cast<size_t>(4 * k + c)]);
                        info.fromOrigin[3 * r + c] = static_cast<float>(sum);
                    }
                    for (int c = 0; c < 4; ++c)
                        info.toWorld[4 * r + c] = static_cast<float>(w[static_cast<size_t>(4 * r + c)]);
                }
                // Embree moves the translation into the mesh's space too (in the inverse's
                // translation and again in each move): twice.
                for (int r = 0; r < 3; ++r) {
                    double sum = 0;
                    for (int c = 0; c < 3; ++c)
                        sum += info.fromOrigin[3 * r + c] * 2 * std::fabs(w[static_cast<size_t>(4 * c + 3)]);
                    info.fromTranslation[r] = static_cast<float>(sum);
                }
            } else {
                g = worldMesh(dev, s, buffers_);
                info.normalSign = (s.mirrors != s.reverse) ? -1.0f : 1.0f;
            }
        } else {
            Vec3 lo, hi;
            s.worldBounds(lo, hi);
            farthest = std::max({farthest, std::fabs(lo.x), std::fabs(lo.y), std::fabs(lo.z), std::fabs(hi.x),
                                 std::fabs(hi.y), std::fabs(hi.z)});
            g = rtcNewGeometry(dev, RTC_GEOMETRY_TYPE_USER);
            if (!g) check(dev);
            rtcSetGeometryUserPrimitiveCount(g, 1);
            rtcSetGeometryUserData(g, &analytic_.back());
            rtcSetGeometryBoundsFunction(g, boundsOf, nullptr);
            rtcSetGeometryIntersectFunction(g, intersectAnalytic);
            rtcSetGeometryOccludedFunction(g, occludedAnalytic);
        }
        rtcCommitGeometry(g);
        rtcAttachGeometryByID(scene_, g, static_cast<unsigned>(i));
        rtcReleaseGeometry(g);
        check(dev);
        embreeHolds_ = true;
    }
    if (farthest > kFarFromOrigin) rtcSetSceneFlags(scene_, RTC_SCENE_FLAG_ROBUST);
    // Embree's default (binned SAH) builder for every size: on a million triangles it builds no
    // slower than the quick Morton builder. The compact layout would save a few hundredths of a
    // second of the build and trace such a mesh 1.7 times slower.
    rtcCommitScene(scene_);
    check(dev);
}

void EmbreeScene::addTriangles(const Shape& s, int shape, float normalSign) {
    const TriangleMesh& m = *s.mesh;
    for (size_t i = 0; i < m.triangleCount(); ++i) {
        const uint32_t* t = &m.indices[3 * i];
        // The corners rounded to single precision first, as Embree's are: triangles that share an
        // edge then see it alike (no cracks between them, however far from the origin).
        const auto corner = [&](uint32_t v) { return roundedToFloat(transformPoint(s.toWorld, m.vertex(v))); };
        const Vec3 a = corner(t[0]), ab = corner(t[1]) - a, ac = corner(t[2]) - a;
        const size_t lane = triangleCount_ % kLanes;
        if (lane == 0) triangles_.push_back({lanes(0), lanes(0), lanes(0), lanes(0), lanes(0), lanes(0), lanes(0), lanes(0), lanes(0), {}, {}, {-1, -1, -1, -1}});
        Triangles& g = triangles_.back();
        g.ax[lane] = static_cast<float>(a.x);
        g.ay[lane] = static_cast<float>(a.y);
        g.az[lane] = static_cast<float>(a.z);
        g.bx[lane] = static_cast<float>(ab.x);
        g.by[lane] = static_cast<float>(ab.y);
        g.bz[lane] = static_cast<float>(ab.z);
        g.cx[lane] = static_cast<float>(ac.x);
        g.cy[lane] = static_cast<float>(ac.y);
        g.cz[lane] = static_cast<float>(ac.z);
        // Embree's normal, (v1 - v0) x (v2 - v0), turned to the front side.
        const Vec3 n = cross(ab, ac);
        const double len = length(n);
        g.normal[lane] = convert<float>(n * (normalSign / (len > 0 ? len : 1.0)));
        g.offset[lane] = triangleOffset(a, ab, ac, g.normal[lane]);
        g.shape[lane] = shape;
        ++triangleCount_;
    }
}

EmbreeScene::~EmbreeScene() {
    if (scene_) rtcReleaseScene(scene_);
    for (RTCScene mesh : meshScenes_) rtcReleaseScene(mesh);
}

namespace {

// The exact test of a sphere or cone by a world ray, in its local space (out of the way of the
// bounding spheres' test, which seldom lets a ray through): the distance and, if given, where the
// ray meets it.
template <class LocalHit>
__attribute__((noinline)) bool hitShape(const Shape& s, Vec3f origin, Vec3f dir, float tmax, double& t, LocalHit* at) {
    const Vec3 o = transformPoint(s.toLocal, convert<double>(origin));
    const Vec3 d = transformVector(s.toLocal, convert<double>(dir));
    int part;
    if (!s.intersectLocal(o, d, 0, tmax, t, part)) return false;
    if (at) *at = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t, t, part};
    return true;
}

// The hit of a part of a sphere or cone tested in its local space, at the local point `local` of
// the ray (on the surface in double precision, as is the world point `at`): its normal and the
// world area per local area there, and its point if `point`.
void analyticHit(const Shape& s, float normalSign, float offset, Vec3 local, int part, Vec3 at, Vec3f dir, Hit& out,
                 bool point) {
    const Vec3 n = s.localNormal(local, part);
    const Vec3 wn = transformNormal(s.toLocal, n);
    const double len = length(wn);
    const Vec3f front = convert<float>(wn * (normalSign / (len > 0 ? len : 1.0)));
    out.front = dot(front, dir) < 0;
    out.normal = out.front ? front : -front;
    // The world area per local area, from the lengths of the world and the local normal.
    out.areaScale = static_cast<float>(s.det * len / std::max(length(n), 1e-30));
    if (point) {
        out.p = convert<float>(at);
        out.offset = offset;
    }
}

}  // namespace

inline unsigned EmbreeScene::meetBounds(size_t g, Vec3f o, Vec3f d, Lanes& mid, Lanes& half, Lanes& c) const {
    // The roots in the form that loses least to rounding (Haines et al., Ray Tracing Gems, 2019):
    // the line's squared distance from the centre from the point of the line nearest to it.
    const Bounds& b = bounds_[g];
    const Lanes fx = o.x - b.x, fy = o.y - b.y, fz = o.z - b.z;
    const Lanes along = fx * d.x + fy * d.y + fz * d.z;
    const Lanes lx = fx - d.x * along, ly = fy - d.y * along, lz = fz - d.z * along;
    const Lanes disc = b.radius2 - (lx * lx + ly * ly + lz * lz);
    const unsigned met = ~signBits(disc) & 0xfu;  // disc >= 0
    if (!met) return 0;
    mid = -along;
    half = sqrtLanes(maxLanes(disc, lanes(0)));
    c = fx * fx + fy * fy + fz * fz - b.radius2;
    return met;
}

inline unsigned EmbreeScene::meetTriangles(size_t g, Vec3f o, Vec3f d, float tfar, Lanes& t) const {
    // Moller and Trumbore's test: the barycentric coordinates and the distance by Cramer's rule.
    const Triangles& q = triangles_[g];
    const Lanes px = d.y * q.cz - d.z * q.cy, py = d.z * q.cx - d.x * q.cz, pz = d.x * q.cy - d.y * q.cx;
    const Lanes inv = 1.0f / (q.bx * px + q.by * py + q.bz * pz);  // infinite for a degenerate one
    const Lanes sx = o.x - q.ax, sy = o.y - q.ay, sz = o.z - q.az;
    const Lanes u = (sx * px + sy * py + sz * pz) * inv;  // NaN for a degenerate one
    const Lanes qx = sy * q.bz - sz * q.by, qy = sz * q.bx - sx * q.bz, qz = sx * q.by - sy * q.bx;
    const Lanes v = (d.x * qx + d.y * qy + d.z * qz) * inv;
    t = (q.cx * qx + q.cy * qy + q.cz * qz) * inv;
    return maskBits((u >= 0) & (v >= 0) & (u + v <= 1) & (t > 0) & (t < tfar));
}

namespace {

// The nearest root of a round sphere past 0, from meetBounds's lane j: the far root is
// mid + half (or its mirror), the near one c over it.
inline float nearestRoot(const Lanes& mid, const Lanes& half, const Lanes& c, int j) {
    const float q = mid[j] + std::copysign(half[j], mid[j]);
    float t0 = q != 0 ? c[j] / q : 0, t1 = q;
    if (t0 > t1) std::swap(t0, t1);
    return t0 > 0 ? t0 : t1;
}

}  // namespace

inline int EmbreeScene::intersectDirect(Vec3f origin, Vec3f dir, float& tfar, LocalHit& local) const {
    int found = -1;
    // The shapes that are not round and whose bounds lie ahead are tested exactly once the round
    // ones are done: a call in the loop would keep the path's values out of registers on every ray.
    unsigned exact = 0;
    float enters[kDirectShapes];  // where the ray enters their bounds
    const size_t groups = bounds_.size();
    for (size_t g = 0; g < groups; ++g) {
        Lanes mid, half, c;
        for (unsigned met = meetBounds(g, origin, dir, mid, half, c); met; met &= met - 1) {
            const int j = __builtin_ctz(met);
            const size_t k = g * kLanes + static_cast<size_t>(j);
            if (direct_[k].round) {
                const float t = nearestRoot(mid, half, c, j);
                if (!(t > 0 && t < tfar)) continue;
                tfar = t;
                found = static_cast<int>(k);
            } else if (mid[j] + half[j] > 0) {
                exact |= 1u << k;
                enters[k] = mid[j] - half[j];
            }
        }
    }
    for (; exact; exact &= exact - 1) {
        const int k = __builtin_ctz(exact);
        // A hit is the nearest yet: the test looks no farther than tfar.
        double t;
        if (!(enters[k] < tfar) || !hitShape(*direct_[static_cast<size_t>(k)].s, origin, dir, tfar, t, &local)) continue;
        tfar = static_cast<float>(t);
        found = k;
    }
    return found;
}

void EmbreeScene::finishDirect(int k, const LocalHit& local, Vec3f origin, Vec3f dir, Hit& out, bool point) const {
    const Direct& d = direct_[static_cast<size_t>(k)];
    out.shape = d.shape;
    if (!d.round) {
        // The world ray's point at the same distance (the local ray is the world one's image).
        analyticHit(*d.s, d.normalSign, d.offset, {local.x, local.y, local.z}, local.part,
                    convert<double>(origin) + convert<double>(dir) * local.t, dir, out, point);
        return;
    }
    // The ray's point moved onto the sphere as its test sees it (the rounded centre and squared
    // radius) along the radius: the rounding of t only moves the point along the sphere.
    const Bounds& b = bounds_[static_cast<size_t>(k) / kLanes];
    const size_t j = static_cast<size_t>(k) % kLanes;
    const Vec3f centre{b.x[j], b.y[j], b.z[j]};
    const Vec3f f = normalize(origin - centre + dir * out.t);
    const Vec3f n = f * d.normalSign;
    out.areaScale = d.areaScale;
    out.front = dot(n, dir) < 0;
    out.normal = out.front ? n : -n;
    if (point) {
        out.p = centre + f * d.radius;
        out.offset = d.offset;
    }
}

Vec3f EmbreeScene::instanceError(const Geometry& g, Vec3f p) {
    // Embree moves the ray's origin by the inverse it computes of the transform: a few roundings
    // of the origin's and the translation's coordinates, and of the point's own in the mesh's
    // space (the inverse's error), each carried to the world.
    const float* m = g.toWorld;
    const float* n = g.toWorldNormal;  // the inverse's linear part, transposed
    const double d[3] = {double(p.x) - m[3], double(p.y) - m[7], double(p.z) - m[11]};
    float local[3];
    for (int c = 0; c < 3; ++c)
        local[c] = gammaOf(6) * static_cast<float>(std::fabs(n[c] * d[0] + n[3 + c] * d[1] + n[6 + c] * d[2]));
    const float at[3] = {std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)};
    float out[3];
    for (int r = 0; r < 3; ++r) {
        const float* a = g.absolute + 3 * r;
        const float* o = g.fromOrigin + 3 * r;
        out[r] = a[0] * local[0] + a[1] * local[1] + a[2] * local[2] +
                 gammaOf(3) * (o[0] * at[0] + o[1] * at[1] + o[2] * at[2] + g.fromTranslation[r]);
    }
    return {out[0], out[1], out[2]};
}

Vec3f EmbreeScene::instancePlacementError(int shape, Vec3f p) const {
    const Geometry& g = geometries_[static_cast<size_t>(shape)];
    return g.instance ? instanceError(g, p) : Vec3f{};
}

const EmbreeScene::MeshBounds& EmbreeScene::meshBounds(const TriangleMesh& m) {
    const auto known = meshBounds_.find(&m);
    if (known != meshBounds_.end()) return known->second;
    MeshBounds b;
    float lo[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, hi[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    for (size_t i = 0; i < m.triangleCount(); ++i) {
        const float* v[3];
        for (size_t k = 0; k < 3; ++k) v[k] = &m.vertices[3 * static_cast<size_t>(m.indices[3 * i + k])];
        for (int a = 0; a < 3; ++a) {
            const float least = std::min({v[0][a], v[1][a], v[2][a]}), most = std::max({v[0][a], v[1][a], v[2][a]});
            b.extent = std::max(b.extent, most - least);
            lo[a] = std::min(lo[a], least);
            hi[a] = std::max(hi[a], most);
        }
    }
    b.lo = {lo[0], lo[1], lo[2]};
    b.hi = {hi[0], hi[1], hi[2]};
    return meshBounds_[&m] = b;
}

bool EmbreeScene::intersect(Vec3f origin, Vec3f dir, Hit& out, bool point) const {
    float tfar = std::numeric_limits<float>::infinity();
    LocalHit local;
    int direct = direct_.empty() ? -1 : intersectDirect(origin, dir, tfar, local);
    int triangle = -1;
    for (size_t g = 0, groups = triangles_.size(); g < groups; ++g) {
        Lanes t;
        for (unsigned met = meetTriangles(g, origin, dir, tfar, t); met; met &= met - 1) {
            const int j = __builtin_ctz(met);
            if (!(t[j] < tfar)) continue;
            tfar = t[j];
            triangle = static_cast<int>(g * kLanes) + j;
        }
    }
    if (triangle >= 0) direct = -1;
    if (embreeHolds_) {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh;
        rh.ray.org_x = origin.x;
        rh.ray.org_y = origin.y;
        rh.ray.org_z = origin.z;
        rh.ray.tnear = 0;
        rh.ray.dir_x = dir.x;
        rh.ray.dir_y = dir.y;
        rh.ray.dir_z = dir.z;
        rh.ray.time = 0;
        rh.ray.tfar = tfar;
        rh.ray.mask = ~0u;
        rh.ray.id = 0;
        rh.ray.flags = 0;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene_, &context, &rh);
        if (rh.hit.geomID != RTC_INVALID_GEOMETRY_ID) {
            // A hit of a shared mesh names its instance, which is the shape.
            const unsigned id = rh.hit.instID[0] != RTC_INVALID_GEOMETRY_ID ? rh.hit.instID[0] : rh.hit.geomID;
            const Geometry& g = geometries_[id];
            out.t = rh.ray.tfar;
            out.shape = static_cast<int>(id);
            if (g.analytic) {
                // The ray's point at the rounded distance, moved onto the part.
                const Shape& s = analytic_[static_cast<size_t>(analyticOf_[id])];
                const Vec3 o = transformPoint(s.toLocal, convert<double>(origin));
                const Vec3 d = transformVector(s.toLocal, convert<double>(dir));
                const int part = static_cast<int>(rh.hit.u);
                const Vec3 local = s.onSurface(o + d * double(rh.ray.tfar), part);
                const Vec3 at = point ? transformPoint(s.toWorld, local) : Vec3{};
                analyticHit(s, g.normalSign, g.offset, local, part, at, dir, out, point);
                return true;
            }
            Vec3f ng{rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z};
            if (g.instance) {
                const float* w = g.toWorldNormal;
                ng = {w[0] * ng.x + w[1] * ng.y + w[2] * ng.z, w[3] * ng.x + w[4] * ng.y + w[5] * ng.z,
                      w[6] * ng.x + w[7] * ng.y + w[8] * ng.z};
            }
            const float len = length(ng);
            const Vec3f n = ng * (g.normalSign / (len > 0 ? len : 1.0f));
            out.front = dot(n, dir) < 0;
            out.normal = out.front ? n : -n;
            out.areaScale = 1;
            if (point) {
                // The ray's point: Embree's distance puts it off the triangle, along the normal, by
                // a few roundings of the ray's length and of the distance of the triangle's corner
                // from the ray's origin, whatever the angle. (From the triangle's corners instead,
                // the mesh's buffers, cold in the cache, would cost more than the path.) An instance
                // adds Embree's move of the ray into the mesh's space.
                out.p = origin + dir * out.t;
                float lift = kTriangleTestError * (2 * out.t + g.extent);
                if (g.instance) lift += reach(out.normal, instanceError(g, out.p));
                out.offset = offsetDistance(out.p, out.normal, lift);
            }
            return true;
        }
    }
    if (triangle >= 0) {
        const Triangles& g = triangles_[static_cast<size_t>(triangle) / kLanes];
        const size_t j = static_cast<size_t>(triangle) % kLanes;
        out.t = tfar;
        out.front = dot(g.normal[j], dir) < 0;
        out.normal = out.front ? g.normal[j] : -g.normal[j];
        out.shape = g.shape[j];
        out.areaScale = 1;
        // The ray's point moved onto the triangle's plane: the rounding of t moves it along the
        // ray, the move takes it back to within a trifle of the triangle's extent.
        if (point) {
            const Vec3f at = origin + dir * tfar, n = g.normal[j];
            out.p = at - n * dot(at - Vec3f{g.ax[j], g.ay[j], g.az[j]}, n);
            out.offset = g.offset[j];
        }
        return true;
    }
    if (direct < 0) return false;
    out.t = tfar;
    finishDirect(direct, local, origin, dir, out, point);
    return true;
}

bool EmbreeScene::occluded(Vec3f origin, Vec3f dir, float tmax) const {
    // The quick tests first; the shapes that are not round, whose bounds the ray meets, are tested
    // exactly last, when nothing else stood in the way.
    unsigned exact = 0;
    const size_t groups = bounds_.size();
    for (size_t g = 0; g < groups; ++g) {
        Lanes mid, half, c;
        for (unsigned met = meetBounds(g, origin, dir, mid, half, c); met; met &= met - 1) {
            const int j = __builtin_ctz(met);
            const size_t k = g * kLanes + static_cast<size_t>(j);
            if (direct_[k].round) {
                const float t = nearestRoot(mid, half, c, j);
                if (t > 0 && t < tmax) return true;
            } else if (mid[j] + half[j] > 0 && mid[j] - half[j] < tmax) {
                exact |= 1u << k;
            }
        }
    }
    for (size_t g = 0, triangleGroups = triangles_.size(); g < triangleGroups; ++g) {
        Lanes t;
        if (meetTriangles(g, origin, dir, tmax, t)) return true;
    }
    for (; exact; exact &= exact - 1) {
        double t;
        const size_t k = static_cast<size_t>(__builtin_ctz(exact));
        if (hitShape(*direct_[k].s, origin, dir, tmax, t, static_cast<LocalHit*>(nullptr))) return true;
    }
    if (!embreeHolds_) return false;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRay ray;
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    ray.tnear = 0;
    ray.dir_x = dir.x;
    ray.dir_y = dir.y;
    ray.dir_z = dir.z;
    ray.time = 0;
    ray.tfar = tmax;
    ray.mask = ~0u;
    ray.id = 0;
    ray.flags = 0;
    rtcOccluded1(scene_, &context, &ray);
    return ray.tfar < 0;
}

}  // namespace nerix::render
