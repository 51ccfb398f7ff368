#include "embree_scene.h"

#include <embree3/rtcore.h>

#include <limits>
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

constexpr size_t kQuickBuildTriangles = 500000;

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
bool hitAnalytic(const Shape& s, RTCRayN* ray, unsigned N, unsigned i, double& t, Vec3& n) {
    const Vec3 o{RTCRayN_org_x(ray, N, i), RTCRayN_org_y(ray, N, i), RTCRayN_org_z(ray, N, i)};
    const Vec3 d{RTCRayN_dir_x(ray, N, i), RTCRayN_dir_y(ray, N, i), RTCRayN_dir_z(ray, N, i)};
    return s.intersectLocal(transformPoint(s.toLocal, o), transformVector(s.toLocal, d), RTCRayN_tnear(ray, N, i),
                            RTCRayN_tfar(ray, N, i), t, n);
}

void intersectAnalytic(const RTCIntersectFunctionNArguments* args) {
    const Shape& s = *static_cast<const Shape*>(args->geometryUserPtr);
    RTCRayN* ray = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hit = RTCRayHitN_HitN(args->rayhit, args->N);
    for (unsigned i = 0; i < args->N; ++i) {
        if (!args->valid[i]) continue;
        double t;
        Vec3 n;
        if (!hitAnalytic(s, ray, args->N, i, t, n)) continue;
        const Vec3 wn = transformNormal(s.toLocal, n);
        RTCRayN_tfar(ray, args->N, i) = static_cast<float>(t);
        RTCHitN_Ng_x(hit, args->N, i) = static_cast<float>(wn.x);
        RTCHitN_Ng_y(hit, args->N, i) = static_cast<float>(wn.y);
        RTCHitN_Ng_z(hit, args->N, i) = static_cast<float>(wn.z);
        // The length of the local normal: with the world normal's, the area scale at the hit.
        RTCHitN_u(hit, args->N, i) = static_cast<float>(length(n));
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
        Vec3 n;
        if (hitAnalytic(s, args->ray, args->N, i, t, n))
            RTCRayN_tfar(args->ray, args->N, i) = -std::numeric_limits<float>::infinity();
    }
}

}  // namespace

EmbreeScene::EmbreeScene(const std::vector<Shape>& shapes) {
    RTCDevice dev = device();
    scene_ = rtcNewScene(dev);
    if (!scene_) check(dev);
    geometries_.resize(shapes.size());
    size_t triangles = 0;
    analytic_.reserve(shapes.size());  // the callbacks keep pointers into it
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape& s = shapes[i];
        Geometry& info = geometries_[i];
        RTCGeometry g = nullptr;
        if (s.kind == Shape::Mesh) {
            if (!s.mesh || s.mesh->triangleCount() == 0 || s.mesh->vertexCount() == 0) continue;
            const TriangleMesh& m = *s.mesh;
            const float* vertices = m.vertices.data();
            if (isIdentity(s.toWorld)) {
                buffers_.push_back(s.mesh);
            } else {
                // Embree takes triangles in world space: a moved mesh gets a moved copy of its vertices.
                auto moved = std::make_shared<std::vector<float>>(m.vertices.size(), 0.0f);
                for (size_t v = 0; v < m.vertexCount(); ++v) {
                    const Vec3 p = transformPoint(s.toWorld, m.vertex(static_cast<uint32_t>(v)));
                    (*moved)[3 * v] = static_cast<float>(p.x);
                    (*moved)[3 * v + 1] = static_cast<float>(p.y);
                    (*moved)[3 * v + 2] = static_cast<float>(p.z);
                }
                vertices = moved->data();
                buffers_.push_back(moved);
                buffers_.push_back(s.mesh);
            }
            triangles += m.triangleCount();
            g = rtcNewGeometry(dev, RTC_GEOMETRY_TYPE_TRIANGLE);
            if (!g) check(dev);
            rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices, 0, 3 * sizeof(float),
                                       m.vertexCount());
            rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, m.indices.data(), 0,
                                       3 * sizeof(uint32_t), m.triangleCount());
            // Embree's normal is (v1 - v0) x (v2 - v0), the mesh's own in world space: the front
            // side, unless the transform mirrors it.
            info.normalSign = (s.mirrors != s.reverse) ? -1.0f : 1.0f;
        } else {
            analytic_.push_back(s);
            g = rtcNewGeometry(dev, RTC_GEOMETRY_TYPE_USER);
            if (!g) check(dev);
            rtcSetGeometryUserPrimitiveCount(g, 1);
            rtcSetGeometryUserData(g, &analytic_.back());
            rtcSetGeometryBoundsFunction(g, boundsOf, nullptr);
            rtcSetGeometryIntersectFunction(g, intersectAnalytic);
            rtcSetGeometryOccludedFunction(g, occludedAnalytic);
            info.analytic = true;
            info.det = static_cast<float>(s.det);
            info.normalSign = s.reverse ? -1.0f : 1.0f;
        }
        rtcCommitGeometry(g);
        rtcAttachGeometryByID(scene_, g, static_cast<unsigned>(i));
        rtcReleaseGeometry(g);
        check(dev);
    }
    // A scene of millions of triangles is built with Embree's quick (Morton) builder: its first
    // pass comes soon, and its rays are traced little slower.
    if (triangles > kQuickBuildTriangles) rtcSetSceneBuildQuality(scene_, RTC_BUILD_QUALITY_LOW);
    rtcCommitScene(scene_);
    check(dev);
}

EmbreeScene::~EmbreeScene() {
    if (scene_) rtcReleaseScene(scene_);
}

bool EmbreeScene::intersect(Vec3f origin, Vec3f dir, Hit& out) const {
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
    rh.ray.tfar = std::numeric_limits<float>::infinity();
    rh.ray.mask = ~0u;
    rh.ray.id = 0;
    rh.ray.flags = 0;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene_, &context, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return false;
    const Geometry& g = geometries_[rh.hit.geomID];
    const Vec3f ng{rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z};
    const float len = length(ng);
    const Vec3f n = ng * (g.normalSign / (len > 0 ? len : 1.0f));
    out.t = rh.ray.tfar;
    out.front = dot(n, dir) < 0;
    out.normal = out.front ? n : -n;
    out.shape = static_cast<int>(rh.hit.geomID);
    out.areaScale = g.analytic ? g.det * len / std::max(rh.hit.u, 1e-30f) : 1.0f;
    return true;
}

bool EmbreeScene::occluded(Vec3f origin, Vec3f dir, float tmax) const {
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
