#include "render_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nerix::render {

double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 normalize(Vec3 a) {
    const double l = std::sqrt(dot(a, a));
    return l > 0 ? a * (1.0 / l) : Vec3{0, 0, 1};
}

Matrix identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Matrix inverse(const Matrix& m) {
    // Inverse of the linear 3x3 part, then of the translation.
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if (std::fabs(det) < 1e-300) return identity();
    const double s = 1.0 / det;
    Matrix r = identity();
    r[0] = (e * i - f * h) * s;
    r[1] = (c * h - b * i) * s;
    r[2] = (b * f - c * e) * s;
    r[4] = (f * g - d * i) * s;
    r[5] = (a * i - c * g) * s;
    r[6] = (c * d - a * f) * s;
    r[8] = (d * h - e * g) * s;
    r[9] = (b * g - a * h) * s;
    r[10] = (a * e - b * d) * s;
    const Vec3 t{m[3], m[7], m[11]};
    r[3] = -(r[0] * t.x + r[1] * t.y + r[2] * t.z);
    r[7] = -(r[4] * t.x + r[5] * t.y + r[6] * t.z);
    r[11] = -(r[8] * t.x + r[9] * t.y + r[10] * t.z);
    return r;
}

Vec3 transformPoint(const Matrix& m, Vec3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}
Vec3 transformVector(const Matrix& m, Vec3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
            m[8] * v.x + m[9] * v.y + m[10] * v.z};
}
Vec3 transformNormal(const Matrix& inv, Vec3 n) {
    return {inv[0] * n.x + inv[4] * n.y + inv[8] * n.z, inv[1] * n.x + inv[5] * n.y + inv[9] * n.z,
            inv[2] * n.x + inv[6] * n.y + inv[10] * n.z};
}

// ---- bounding volume hierarchy ----

struct Box {
    Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
    Vec3 hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()};
    void add(Vec3 p) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    bool hit(Vec3 o, Vec3 inv, double tmax) const {
        double t0 = 0, t1 = tmax;
        const double os[3] = {o.x, o.y, o.z}, is[3] = {inv.x, inv.y, inv.z};
        const double los[3] = {lo.x, lo.y, lo.z}, his[3] = {hi.x, hi.y, hi.z};
        for (int k = 0; k < 3; ++k) {
            double a = (los[k] - os[k]) * is[k], b = (his[k] - os[k]) * is[k];
            if (a > b) std::swap(a, b);
            t0 = std::max(t0, a);
            t1 = std::min(t1, b);
            if (t0 > t1) return false;
        }
        return true;
    }
};

struct Bvh {
    struct Node {
        Box box;
        int left = -1, right = -1;  // children, or -1 for a leaf
        int first = 0, count = 0;   // leaf range in `order`
    };
    std::vector<Node> nodes;
    std::vector<int> order;
};

namespace {

Vec3 centroid(const Triangle& t) { return (t.a + t.b + t.c) * (1.0 / 3.0); }

int buildNode(Bvh& bvh, const std::vector<Triangle>& tris, int first, int count) {
    Bvh::Node node;
    for (int i = first; i < first + count; ++i) {
        const Triangle& t = tris[bvh.order[i]];
        node.box.add(t.a);
        node.box.add(t.b);
        node.box.add(t.c);
    }
    const int index = static_cast<int>(bvh.nodes.size());
    bvh.nodes.push_back(node);
    if (count <= 4) {
        bvh.nodes[index].first = first;
        bvh.nodes[index].count = count;
        return index;
    }
    const Vec3 ext = node.box.hi - node.box.lo;
    const int axis = ext.x > ext.y && ext.x > ext.z ? 0 : (ext.y > ext.z ? 1 : 2);
    auto key = [&](int i) {
        const Vec3 c = centroid(tris[i]);
        return axis == 0 ? c.x : (axis == 1 ? c.y : c.z);
    };
    const int mid = first + count / 2;
    std::nth_element(bvh.order.begin() + first, bvh.order.begin() + mid, bvh.order.begin() + first + count,
                     [&](int a, int b) { return key(a) < key(b); });
    const int left = buildNode(bvh, tris, first, mid - first);
    const int right = buildNode(bvh, tris, mid, first + count - mid);
    bvh.nodes[index].left = left;
    bvh.nodes[index].right = right;
    return index;
}

bool hitTriangle(const Triangle& tri, Vec3 o, Vec3 d, double tmax, double& t, Vec3& n) {
    const Vec3 e1 = tri.b - tri.a, e2 = tri.c - tri.a;
    const Vec3 p = cross(d, e2);
    const double det = dot(e1, p);
    if (std::fabs(det) < 1e-14) return false;
    const double inv = 1.0 / det;
    const Vec3 s = o - tri.a;
    const double u = dot(s, p) * inv;
    if (u < 0 || u > 1) return false;
    const Vec3 q = cross(s, e1);
    const double v = dot(d, q) * inv;
    if (v < 0 || u + v > 1) return false;
    const double tt = dot(e2, q) * inv;
    if (tt <= 1e-9 || tt >= tmax) return false;
    t = tt;
    n = cross(e1, e2);
    return true;
}

bool hitMesh(const Shape& s, Vec3 o, Vec3 d, double tmax, double& t, Vec3& n, int& material) {
    if (!s.bvh || s.bvh->nodes.empty()) return false;
    const Vec3 inv{1.0 / d.x, 1.0 / d.y, 1.0 / d.z};
    int stack[128];
    int top = 0;
    stack[top++] = 0;
    bool found = false;
    while (top > 0) {
        const Bvh::Node& node = s.bvh->nodes[stack[--top]];
        if (!node.box.hit(o, inv, found ? t : tmax)) continue;
        if (node.left < 0) {
            for (int i = node.first; i < node.first + node.count; ++i) {
                const Triangle& tri = s.triangles[s.bvh->order[i]];
                double tt;
                Vec3 nn;
                if (hitTriangle(tri, o, d, found ? t : tmax, tt, nn)) {
                    t = tt;
                    n = nn;
                    material = tri.material;
                    found = true;
                }
            }
        } else if (top + 2 <= 128) {
            stack[top++] = node.left;
            stack[top++] = node.right;
        }
    }
    return found;
}

bool solveQuadratic(double a, double b, double c, double& t0, double& t1) {
    if (std::fabs(a) < 1e-300) {
        if (std::fabs(b) < 1e-300) return false;
        t0 = t1 = -c / b;
        return true;
    }
    const double disc = b * b - 4 * a * c;
    if (disc < 0) return false;
    const double r = std::sqrt(disc);
    const double q = -0.5 * (b + (b < 0 ? -r : r));
    t0 = q / a;
    t1 = std::fabs(q) > 1e-300 ? c / q : t0;
    if (t0 > t1) std::swap(t0, t1);
    return true;
}

bool hitSphere(const Shape& s, Vec3 o, Vec3 d, double tmax, double& t, Vec3& n) {
    double t0, t1;
    if (!solveQuadratic(dot(d, d), 2 * dot(o, d), dot(o, o) - s.radius * s.radius, t0, t1)) return false;
    double tt = t0 > 1e-9 ? t0 : t1;
    if (tt <= 1e-9 || tt >= tmax) return false;
    t = tt;
    n = o + d * tt;
    return true;
}

bool hitCone(const Shape& s, Vec3 o, Vec3 d, double tmax, double& t, Vec3& n) {
    const double k = s.rtop - 1.0;
    bool found = false;
    double best = tmax;
    double t0, t1;
    const double a = d.x * d.x + d.y * d.y - k * k * d.z * d.z;
    const double b = 2 * (o.x * d.x + o.y * d.y - k * (1 + k * o.z) * d.z);
    const double c = o.x * o.x + o.y * o.y - (1 + k * o.z) * (1 + k * o.z);
    if (solveQuadratic(a, b, c, t0, t1)) {
        for (double tt : {t0, t1}) {
            if (tt <= 1e-9 || tt >= best) continue;
            const Vec3 p = o + d * tt;
            if (p.z < 0 || p.z > 1) continue;
            best = tt;
            n = {p.x, p.y, -k * (1 + k * p.z)};
            found = true;
        }
    }
    // The two caps close the solid.
    for (int cap = 0; cap < 2; ++cap) {
        if (std::fabs(d.z) < 1e-300) break;
        const double z = cap, r = cap ? s.rtop : 1.0;
        const double tt = (z - o.z) / d.z;
        if (tt <= 1e-9 || tt >= best) continue;
        const Vec3 p = o + d * tt;
        if (p.x * p.x + p.y * p.y > r * r) continue;
        best = tt;
        n = {0, 0, cap ? 1.0 : -1.0};
        found = true;
    }
    if (found) t = best;
    return found;
}

}  // namespace

void RenderScene::prepare() {
    for (Shape& s : shapes) {
        s.toLocal = inverse(s.toWorld);
        if (s.kind != Shape::Mesh || s.bvh) continue;
        auto bvh = std::make_shared<Bvh>();
        bvh->order.resize(s.triangles.size());
        for (size_t i = 0; i < s.triangles.size(); ++i) bvh->order[i] = static_cast<int>(i);
        if (!s.triangles.empty()) buildNode(*bvh, s.triangles, 0, static_cast<int>(s.triangles.size()));
        s.bvh = bvh;
    }
}

bool intersect(const RenderScene& scene, Vec3 origin, Vec3 dir, Hit& hit) {
    bool found = false;
    double best = std::numeric_limits<double>::infinity();
    for (const Shape& s : scene.shapes) {
        const Vec3 o = transformPoint(s.toLocal, origin), d = transformVector(s.toLocal, dir);
        double t = 0;
        Vec3 n;
        int material = s.material;
        bool h = false;
        switch (s.kind) {
            case Shape::Sphere:
                h = hitSphere(s, o, d, best, t, n);
                break;
            case Shape::Cone:
                h = hitCone(s, o, d, best, t, n);
                break;
            case Shape::Mesh: {
                int local = 0;
                h = hitMesh(s, o, d, best, t, n, local);
                material = local >= 0 && local < static_cast<int>(s.materials.size()) ? s.materials[local] : s.material;
                break;
            }
        }
        if (!h) continue;
        best = t;
        found = true;
        Vec3 wn = normalize(transformNormal(s.toLocal, n));
        if (s.reverse) wn = wn * -1.0;
        hit.t = t;
        hit.normal = dot(wn, dir) > 0 ? wn * -1.0 : wn;
        hit.material = material;
    }
    return found;
}

void Accumulation::reset(int w, int h) {
    width = w;
    height = h;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    sum.assign(n * 3, 0.0);
    sumSq.assign(n * 3, 0.0);
    depth.assign(n, 0.0);
    count.assign(n, 0);
    wrongSamples = 0;
}

uint64_t Accumulation::totalSamples() const {
    uint64_t total = 0;
    for (uint32_t c : count) total += c;
    return total;
}

bool Accumulation::merge(const Accumulation& other) {
    if (other.width != width || other.height != height) return false;
    for (size_t i = 0; i < sum.size(); ++i) {
        sum[i] += other.sum[i];
        sumSq[i] += other.sumSq[i];
    }
    for (size_t i = 0; i < count.size(); ++i) {
        count[i] += other.count[i];
        depth[i] += other.depth[i];
    }
    wrongSamples += other.wrongSamples;
    return true;
}

namespace {

void cameraRay(const Camera& cam, double px, double py, Vec3& origin, Vec3& dir) {
    const Vec3 forward = normalize(cam.target - cam.position);
    const Vec3 right = normalize(cross(forward, cam.up));
    const Vec3 up = cross(right, forward);
    const double aspect = cam.xres > 0 ? static_cast<double>(cam.yres) / cam.xres : 1.0;
    const double sx = px / cam.xres * 2 - 1, sy = 1 - py / cam.yres * 2;
    if (cam.kind == Camera::Orthographic) {
        const double half = cam.width / 2;
        origin = cam.position + right * (sx * half) + up * (sy * half * aspect);
        dir = forward;
    } else {
        const double half = std::tan(cam.fovDegrees * M_PI / 360.0);
        origin = cam.position;
        dir = normalize(forward + right * (sx * half) + up * (sy * half * aspect));
    }
}

Vec3 cosineSample(Vec3 n, double u1, double u2) {
    const double r = std::sqrt(u1), phi = 2 * M_PI * u2;
    const Vec3 t = normalize(std::fabs(n.x) > 0.5 ? cross(n, Vec3{0, 1, 0}) : cross(n, Vec3{1, 0, 0}));
    const Vec3 b = cross(n, t);
    return normalize(t * (r * std::cos(phi)) + b * (r * std::sin(phi)) + n * std::sqrt(std::max(0.0, 1 - u1)));
}

}  // namespace

bool samplePixel(const RenderScene& scene, int x, int y, std::mt19937_64& rng, Vec3& radiance, double& depth) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    Vec3 origin, dir;
    cameraRay(scene.camera, x + uni(rng), y + uni(rng), origin, dir);
    Hit hit;
    depth = 0;
    if (!intersect(scene, origin, dir, hit)) {
        radiance = scene.environment;
    } else {
        depth = hit.t * std::sqrt(dot(dir, dir));
        const Material& m = scene.materials[static_cast<size_t>(hit.material) < scene.materials.size() ? hit.material : 0];
        const Vec3 p = origin + dir * hit.t + hit.normal * 1e-6;
        const Vec3 bounce = cosineSample(hit.normal, uni(rng), uni(rng));
        Hit second;
        Vec3 incoming = scene.environment;
        if (intersect(scene, p, bounce, second)) {
            const size_t mi = static_cast<size_t>(second.material);
            incoming = scene.materials[mi < scene.materials.size() ? mi : 0].emission;
        }
        // Cosine sampling cancels the cosine and the 1/pi of the diffuse BRDF.
        radiance = m.emission + mul(m.reflectance, incoming);
    }
    return std::isfinite(radiance.x) && std::isfinite(radiance.y) && std::isfinite(radiance.z);
}

uint64_t renderRows(const RenderScene& scene, Accumulation& acc, int row0, int row1, std::mt19937_64& rng) {
    uint64_t wrong = 0;
    for (int y = row0; y < row1; ++y) {
        for (int x = 0; x < acc.width; ++x) {
            Vec3 L;
            double d;
            const size_t i = static_cast<size_t>(y) * acc.width + x;
            if (!samplePixel(scene, x, y, rng, L, d)) {
                ++wrong;
                continue;
            }
            const double v[3] = {L.x, L.y, L.z};
            for (int c = 0; c < 3; ++c) {
                acc.sum[i * 3 + c] += v[c];
                acc.sumSq[i * 3 + c] += v[c] * v[c];
            }
            acc.depth[i] += d;
            ++acc.count[i];
        }
    }
    return wrong;
}

}  // namespace nerix::render
