/*
 * Ray traces a scene of spheres, cones and triangle meshes, each placed by a row-major 3x4 affine
 * matrix, and accumulates spectral path samples per pixel. RenderScene::prepare must run before
 * any sampling: it derives the camera basis, inverse matrices, world bounds, mesh hierarchies,
 * cumulative triangle areas, per-material emitted spectra and the light-selection table.
 * samplePixel walks one path, calling intersect and occluded; both test world bounds before moving
 * the ray into each shape's local frame. renderSpan and renderRows pass each finite sample through
 * the sensor into an Accumulation's per-pixel sums, and merge adds accumulations of identical
 * shape.
 */
#include "render_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nerix::render {

double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// A zero-length vector yields +z instead of dividing by zero.
Vec3 normalize(Vec3 a) {
    const double l = std::sqrt(dot(a, a));
    return l > 0 ? a * (1.0 / l) : Vec3{0, 0, 1};
}

Matrix identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// Elements 3, 7 and 11 hold the translation and the bottom row is taken as 0 0 0 1. The 3x3 part
// is inverted as its adjugate over the determinant. A near-zero determinant returns the identity
// rather than infinities.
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
    // The new translation is minus the inverted linear part applied to the old translation: a pure
    // shift by (2,0,0) gives r[3] = -2.
    r[3] = -(r[0] * t.x + r[1] * t.y + r[2] * t.z);
    r[7] = -(r[4] * t.x + r[5] * t.y + r[6] * t.z);
    r[11] = -(r[8] * t.x + r[9] * t.y + r[10] * t.z);
    return r;
}

// Applies the linear part and the translation, for positions.
Vec3 transformPoint(const Matrix& m, Vec3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}
// Drops the translation, for directions; their length is not preserved.
Vec3 transformVector(const Matrix& m, Vec3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
            m[8] * v.x + m[9] * v.y + m[10] * v.z};
}
// Reads inv by columns, i.e. multiplies by its transpose, so that normals stay perpendicular under
// non-uniform scale. Scaling x by 2 makes inv scale x by 0.5, so normal (1,0,0) becomes (0.5,0,0);
// callers normalize, and some use the length as an area factor.
Vec3 transformNormal(const Matrix& inv, Vec3 n) {
    return {inv[0] * n.x + inv[4] * n.y + inv[8] * n.z, inv[1] * n.x + inv[5] * n.y + inv[9] * n.z,
            inv[2] * n.x + inv[6] * n.y + inv[10] * n.z};
}

// ---- bounding volume hierarchy ----

struct Box {
    // An empty box has lo = +inf and hi = -inf, so the first add sets both to that point.
    Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
    Vec3 hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()};
    void add(Vec3 p) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    // Slab test: inv holds the reciprocal ray direction, and the entry and exit distances per axis
    // narrow [0, tmax]. With o = 0, inv.x = 1 and a box spanning x in [2,3], the x slab limits t
    // to [2,3]. A zero direction component gives infinite slab distances, which leaves that axis
    // unconstrained when the origin lies strictly inside the slab.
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

void Bounds::add(Vec3 p) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
}

// The same slab test as Box::hit, with min/max in place of the swap and the overlap checked once
// after all three axes.
bool Bounds::hit(Vec3 o, Vec3 inv, double tmax) const {
    double t0 = 0, t1 = tmax;
    double a = (lo.x - o.x) * inv.x, b = (hi.x - o.x) * inv.x;
    t0 = std::max(t0, std::min(a, b));
    t1 = std::min(t1, std::max(a, b));
    a = (lo.y - o.y) * inv.y, b = (hi.y - o.y) * inv.y;
    t0 = std::max(t0, std::min(a, b));
    t1 = std::min(t1, std::max(a, b));
    a = (lo.z - o.z) * inv.z, b = (hi.z - o.z) * inv.z;
    t0 = std::max(t0, std::min(a, b));
    t1 = std::min(t1, std::max(a, b));
    return t0 <= t1;
}

// Nodes live in one flat vector with the root at index 0. order permutes triangle indices, so each
// leaf covers a contiguous range of it.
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

// Builds the subtree over order[first, first + count) and returns its node index. A parent is
// pushed before its children, so the root lands at 0. Ranges of at most 4 triangles become leaves.
// Larger ranges are split at the median centroid along the box's longest axis: 10 triangles split
// 5 and 5, and each of those splits 2 and 3.
int buildNode(Bvh& bvh, const std::vector<Triangle>& tris, int first, int count) {
    Bvh::Node node;
    for (int i = first; i < first + count; ++i) {
        const Triangle& t = tris[bvh.order[i]];
        node.box.add(t.a);
        node.box.add(t.b);
        node.box.add(t.c);
    }
    const int index = static_cast<int>(bvh.nodes.size());
    // The node is written back through its index afterwards because the recursive push_backs may
    // reallocate nodes.
    bvh.nodes.push_back(node);
    if (count <= 4) {
        bvh.nodes[index].first = first;
        bvh.nodes[index].count = count;
        return index;
    }
    const Vec3 ext = node.box.hi - node.box.lo;
    // On equal extents the later axis wins: x equal to y and larger than z picks y.
    const int axis = ext.x > ext.y && ext.x > ext.z ? 0 : (ext.y > ext.z ? 1 : 2);
    auto key = [&](int i) {
        const Vec3 c = centroid(tris[i]);
        return axis == 0 ? c.x : (axis == 1 ? c.y : c.z);
    };
    const int mid = first + count / 2;
    // nth_element only partitions order in place around mid along the chosen axis, which is
    // cheaper than a full sort.
    std::nth_element(bvh.order.begin() + first, bvh.order.begin() + mid, bvh.order.begin() + first + count,
                     [&](int a, int b) { return key(a) < key(b); });
    const int left = buildNode(bvh, tris, first, mid - first);
    const int right = buildNode(bvh, tris, mid, first + count - mid);
    bvh.nodes[index].left = left;
    bvh.nodes[index].right = right;
    return index;
}

// Solves o + t d = a + u e1 + v e2 with u, v barycentric. A near-zero det means the ray runs
// parallel to the triangle's plane. Hits closer than 1e-9 are rejected so a ray leaving the
// surface does not hit it again. The normal is the unnormalized cross(e1, e2), so it follows the
// vertex winding.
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

// Depth-first traversal with an explicit stack. Once a hit is found, t replaces tmax as the limit,
// so farther boxes and triangles are culled and the result is the nearest hit. material receives
// the triangle's local material index.
bool hitMesh(const Shape& s, Vec3 o, Vec3 d, double tmax, double& t, Vec3& n, int& material) {
    if (!s.bvh || s.bvh->nodes.empty()) return false;
    // Reciprocal direction for the slab tests; a zero component becomes an infinity.
    const Vec3 inv{1.0 / d.x, 1.0 / d.y, 1.0 / d.z};
    // Node indices awaiting a visit, starting with the root at index 0.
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

// Returns sorted roots with t0 <= t1. When a is near zero it solves the linear equation and
// reports that root twice; when b is also near zero there is no root.
bool solveQuadratic(double a, double b, double c, double& t0, double& t1) {
    if (std::fabs(a) < 1e-300) {
        if (std::fabs(b) < 1e-300) return false;
        t0 = t1 = -c / b;
        return true;
    }
    const double disc = b * b - 4 * a * c;
    if (disc < 0) return false;
    const double r = std::sqrt(disc);
    // q takes the sign of b so that b and the root never cancel, and the roots are q / a and c /
    // q. Example a = 1, b = -3, c = 2: r = 1, q = 2, giving 2 and 1, swapped to 1 and 2.
    const double q = -0.5 * (b + (b < 0 ? -r : r));
    t0 = q / a;
    // q is zero only when b and c are both zero, so both roots are then 0 = q / a.
    t1 = std::fabs(q) > 1e-300 ? c / q : t0;
    if (t0 > t1) std::swap(t0, t1);
    return true;
}

// Sphere of radius s.radius centered at the local origin. The nearer root past 1e-9 is taken,
// otherwise the far one, which covers rays starting inside. The normal is the hit point itself, of
// length radius; intersect normalizes it.
bool hitSphere(const Shape& s, Vec3 o, Vec3 d, double tmax, double& t, Vec3& n) {
    double t0, t1;
    if (!solveQuadratic(dot(d, d), 2 * dot(o, d), dot(o, o) - s.radius * s.radius, t0, t1)) return false;
    double tt = t0 > 1e-9 ? t0 : t1;
    if (tt <= 1e-9 || tt >= tmax) return false;
    t = tt;
    n = o + d * tt;
    return true;
}

// A frustum whose local radius runs from 1 at z = 0 to rtop at z = 1, so radius = 1 + k z. The
// side surface solves x^2 + y^2 = (1 + k z)^2, and the side normal is half that equation's
// gradient. rtop = 1 gives k = 0 and a cylinder of radius 1. best shrinks with each accepted hit,
// so the nearest of side and caps wins.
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
            // Roots of the infinite cone outside 0 <= z <= 1 miss the frustum.
            if (p.z < 0 || p.z > 1) continue;
            best = tt;
            n = {p.x, p.y, -k * (1 + k * p.z)};
            found = true;
        }
    }
    // The two caps close the solid.
    for (int cap = 0; cap < 2; ++cap) {
        // A ray parallel to the caps cannot cross either of them.
        if (std::fabs(d.z) < 1e-300) break;
        // Cap 0 is the base at z = 0 with radius 1; cap 1 is the top at z = 1 with radius rtop.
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


namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kInvPi = 1.0 / M_PI;

double length(Vec3 a) { return std::sqrt(dot(a, a)); }

// Determinant of the 3x3 part: the volume scale of the transform, negative for mirroring
// transforms.
double determinant(const Matrix& m) {
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

// Cone of the shape: radius 1 + k z over 0 <= z <= 1.
double coneSlant(const Shape& s) { return std::sqrt(1 + (s.rtop - 1) * (s.rtop - 1)); }
// Lateral area of a frustum with radii 1 and rtop and unit height: pi (r1 + r2) times the slant.
// rtop = 1 gives 2 pi.
double coneLateralArea(const Shape& s) { return M_PI * (1 + s.rtop) * coneSlant(s); }

// World area per local area where the local unit normal is n.
double areaScale(const Shape& s, Vec3 n) { return s.det * length(transformNormal(s.toLocal, n)); }

// World area of a sphere or cone, by the midpoint rule over its parameters (exact for rigid
// motions and uniform scales, close for the rest).
double curvedArea(const Shape& s) {
    // The sphere is divided into cells uniform in z and phi, each with local area (2 / nz)(2 pi /
    // nphi) on the unit sphere, and is scaled by radius squared at the end. Cone side cells have
    // area r times slant dz dphi.
    constexpr int nz = 48, nphi = 96;
    double sum = 0;
    for (int i = 0; i < nz; ++i)
        for (int j = 0; j < nphi; ++j) {
            const double phi = 2 * M_PI * (j + 0.5) / nphi;
            if (s.kind == Shape::Sphere) {
                const double z = -1 + 2.0 * (i + 0.5) / nz, r = std::sqrt(std::max(0.0, 1 - z * z));
                sum += areaScale(s, {r * std::cos(phi), r * std::sin(phi), z}) * (2.0 / nz) * (2 * M_PI / nphi);
            } else {
                const double z = (i + 0.5) / nz, k = s.rtop - 1, r = 1 + k * z;
                // Unit outward normal of the cone side, independent of z.
                const Vec3 n = normalize({std::cos(phi), std::sin(phi), -k});
                sum += areaScale(s, n) * r * coneSlant(s) * (1.0 / nz) * (2 * M_PI / nphi);
            }
        }
    if (s.kind == Shape::Sphere) return sum * s.radius * s.radius;
    // The caps are flat, so one scale factor per cap suffices: pi for the base and pi rtop^2 for
    // the top.
    sum += M_PI * areaScale(s, {0, 0, -1}) + M_PI * s.rtop * s.rtop * areaScale(s, {0, 0, 1});
    return sum;
}

Vec3 worldVertex(const Shape& s, Vec3 p) { return transformPoint(s.toWorld, p); }

double triangleArea(Vec3 a, Vec3 b, Vec3 c) { return 0.5 * length(cross(b - a, c - a)); }

// A point of an emitting shape, uniform over its local area (over its world area for a mesh).
struct LightPoint {
    Vec3 p, n;  // world position and unit normal on the emitting (front) side
    double pdfArea = 0;
    int material = 0;
};

// For a mesh, a triangle is picked with probability proportional to its world area by a binary
// search over the cumulative sums, then a point uniform within it. Spheres and cones are sampled
// uniformly over local area, and the density is then converted to world area.
LightPoint samplePoint(const Shape& s, double u0, double u1, double u2) {
    LightPoint lp;
    lp.material = s.material;
    Vec3 p, n;
    if (s.kind == Shape::Mesh) {
        const auto& sums = s.areaSums;
        const double target = u0 * s.area;
        // With areas 1 and 3, the sums are [1, 4]; u0 = 0.5 gives target 2, and upper_bound lands
        // on triangle 1.
        size_t i = static_cast<size_t>(std::upper_bound(sums.begin(), sums.end(), target) - sums.begin());
        // Clamps the index when target reaches the last sum.
        if (i >= s.triangles.size()) i = s.triangles.size() - 1;
        const Triangle& t = s.triangles[i];
        const Vec3 a = worldVertex(s, t.a), b = worldVertex(s, t.b), c = worldVertex(s, t.c);
        const double su = std::sqrt(u1);
        // Barycentric weights (1 - sqrt u1, u2 sqrt u1, (1 - u2) sqrt u1) spread points uniformly
        // over the triangle.
        lp.p = a * (1 - su) + b * (u2 * su) + c * ((1 - u2) * su);
        lp.n = normalize(cross(b - a, c - a));
        lp.pdfArea = 1 / s.area;
        const int local = t.material;
        // A triangle's material is an index into the shape's materials, with the shape's own
        // material as the fallback.
        lp.material = local >= 0 && local < static_cast<int>(s.materials.size()) ? s.materials[local] : s.material;
        return lp;
    }
    const double phi = 2 * M_PI * u2;
    if (s.kind == Shape::Sphere) {
        // z uniform on [-1, 1] with uniform phi gives points uniform on the sphere.
        const double z = 1 - 2 * u1, r = std::sqrt(std::max(0.0, 1 - z * z));
        n = {r * std::cos(phi), r * std::sin(phi), z};
        p = n * s.radius;
    } else {
        const double lateral = coneLateralArea(s), base = M_PI, top = M_PI * s.rtop * s.rtop;
        // Side, base and top are chosen in proportion to their local areas.
        const double pick = u0 * (lateral + base + top);
        if (pick < lateral) {
            // Height with density proportional to the radius 1 + k z.
            const double k = s.rtop - 1;
            // Inverts the CDF of a density proportional to 1 + k z on [0,1], from k z^2 + 2 z = (2
            // + k) u1. Example rtop = 2, so k = 1: u1 = 1 gives sqrt(4) = 2 and z = 1. When k is
            // near 0 the density is flat and z = u1.
            const double z = std::fabs(k) < 1e-9 ? u1 : (-1 + std::sqrt(std::max(0.0, 1 + k * (2 + k) * u1))) / k;
            const double r = 1 + k * z;
            p = {r * std::cos(phi), r * std::sin(phi), z};
            n = normalize({std::cos(phi), std::sin(phi), -k});
        } else {
            const bool isTop = pick >= lateral + base;
            // The sqrt makes the points uniform over the disc.
            const double r = (isTop ? s.rtop : 1.0) * std::sqrt(u1);
            p = {r * std::cos(phi), r * std::sin(phi), isTop ? 1.0 : 0.0};
            n = {0, 0, isTop ? 1.0 : -1.0};
        }
    }
    const Vec3 wn = transformNormal(s.toLocal, n);
    const double len = length(wn);
    lp.p = transformPoint(s.toWorld, p);
    lp.n = wn * ((s.reverse ? -1.0 : 1.0) / len);
    // len is the local-to-world area stretch at this point, so a density uniform over local area
    // becomes 1 / (localArea * det * len) per world area.
    lp.pdfArea = 1 / (s.localArea * s.det * len);
    return lp;
}

// Density per world area of a point on this light. For a mesh it is uniform over world area.
// Otherwise scale is the hit's local-to-world area stretch, matching samplePoint.
double lightAreaPdf(const Shape& s, double scale) {
    return s.kind == Shape::Mesh ? 1 / s.area : 1 / (s.localArea * scale);
}

}  // namespace

void RenderScene::prepare() {
    // Camera basis, once for all samples.
    Camera& c = camera;
    c.forward = normalize(c.target - c.position);
    c.right = normalize(cross(c.forward, c.up));
    c.upward = cross(c.right, c.forward);
    // aspect is yres / xres. fovDegrees * pi / 360 is half the field angle in radians, so 90
    // degrees gives halfWidth 1, and 640 by 480 then gives halfHeight 0.75.
    const double aspect = c.xres > 0 ? static_cast<double>(c.yres) / c.xres : 1.0;
    c.halfWidth = c.kind == Camera::Orthographic ? c.width / 2 : std::tan(c.fovDegrees * M_PI / 360.0);
    c.halfHeight = c.halfWidth * aspect;

    // Guarantees material 0 exists, because materialAt falls back to index 0 for any out-of-range
    // index.
    if (materials.empty()) materials.push_back(Material{});
    std::vector<double> materialArea(materials.size(), 0.0);
    auto materialAt = [&](int m) { return m >= 0 && static_cast<size_t>(m) < materials.size() ? m : 0; };
    for (Shape& s : shapes) {
        s.toLocal = inverse(s.toWorld);
        // The absolute value makes det a volume scale even for mirroring transforms.
        s.det = std::fabs(determinant(s.toWorld));
        s.material = materialAt(s.material);
        for (int& m : s.materials) m = materialAt(m);
        s.worldBounds = Bounds{};
        if (s.kind == Shape::Mesh) {
            // An existing hierarchy is kept. A new one is built over local-space triangles, since
            // rays are tested in local space.
            if (!s.bvh) {
                auto bvh = std::make_shared<Bvh>();
                bvh->order.resize(s.triangles.size());
                for (size_t i = 0; i < s.triangles.size(); ++i) bvh->order[i] = static_cast<int>(i);
                if (!s.triangles.empty()) buildNode(*bvh, s.triangles, 0, static_cast<int>(s.triangles.size()));
                s.bvh = bvh;
            }
            // areaSums[i] is the world area of triangles 0 to i, which samplePoint searches.
            s.areaSums.clear();
            s.area = 0;
            for (const Triangle& t : s.triangles) {
                const Vec3 a = worldVertex(s, t.a), b = worldVertex(s, t.b), cc = worldVertex(s, t.c);
                s.worldBounds.add(a);
                s.worldBounds.add(b);
                s.worldBounds.add(cc);
                const double area = triangleArea(a, b, cc);
                s.area += area;
                s.areaSums.push_back(s.area);
                const int local = t.material;
                // Each triangle's world area is credited to its own material, for power
                // normalization.
                materialArea[static_cast<size_t>(
                    local >= 0 && local < static_cast<int>(s.materials.size()) ? s.materials[local] : s.material)] += area;
            }
            continue;
        }
        // Local box: a cube of side 2r for a sphere; for a cone, x and y within the larger of 1
        // and |rtop| and z in [0,1]. Boxing the eight transformed corners bounds the affine image.
        const double r = s.kind == Shape::Sphere ? s.radius : std::max(1.0, std::fabs(s.rtop));
        const double z0 = s.kind == Shape::Sphere ? -r : 0.0, z1 = s.kind == Shape::Sphere ? r : 1.0;
        for (int k = 0; k < 8; ++k)
            s.worldBounds.add(transformPoint(s.toWorld, {k & 1 ? r : -r, k & 2 ? r : -r, k & 4 ? z1 : z0}));
        // localArea is exact and fixes the sampling density; area is the numerically integrated
        // world area used for power and light weights.
        s.localArea = s.kind == Shape::Sphere ? 4 * M_PI * s.radius * s.radius
                                              : coneLateralArea(s) + M_PI + M_PI * s.rtop * s.rtop;
        s.area = curvedArea(s);
        materialArea[static_cast<size_t>(s.material)] += s.area;
    }

    // What each material emits: its radiance, or the radiance that makes its power: a Lambertian
    // side of area A and radiance L emits pi A L, L the integral of the spectrum over the
    // simulated wavelengths.
    if (!(wavelengthMax > wavelengthMin)) wavelengthMax = wavelengthMin + 1;
    // Emission is scaled so that pi * area * integral of the spectrum equals power. Example: power
    // 100 over a one-sided area of 2 with integral 50 gives a scale of 100 / (pi * 2 * 50) = 1/pi.
    emitted.assign(materials.size(), Spectrum());
    for (size_t m = 0; m < materials.size(); ++m) {
        const Material& mat = materials[m];
        if (mat.emission.isBlack()) continue;
        if (mat.power > 0) {
            // A two-sided material emits from both faces, doubling its area.
            const double area = materialArea[m] * (mat.twoSided ? 2 : 1);
            const double radiance = mat.emission.integral(wavelengthMin, wavelengthMax);
            emitted[m] = area > 0 && radiance > 0 ? mat.emission.scaled(mat.power / (M_PI * area * radiance))
                                                  : Spectrum();
        } else {
            emitted[m] = mat.emission;
        }
    }

    // Lights, chosen in proportion to their greatest emitted radiance times their area.
    lights.clear();
    lightOfShape.assign(shapes.size(), -1);
    double total = 0;
    // Lights are built only when next-event estimation is on.
    for (size_t i = 0; i < shapes.size() && nextEventEstimation; ++i) {
        const Shape& s = shapes[i];
        double strongest = 0;
        bool twoSided = false;
        auto consider = [&](int m) {
            strongest = std::max(strongest, emitted[static_cast<size_t>(m)].maximum());
            twoSided = twoSided || materials[static_cast<size_t>(m)].twoSided;
        };
        consider(s.material);
        if (s.kind == Shape::Mesh)
            for (int m : s.materials) consider(m);
        // Shapes without emission, without area or with no triangles never become lights.
        if (!(strongest > 0) || !(s.area > 0) || (s.kind == Shape::Mesh && s.triangles.empty())) continue;
        lightOfShape[i] = static_cast<int>(lights.size());
        const double weight = strongest * s.area * (twoSided ? 2 : 1);
        lights.push_back({static_cast<int>(i), weight, 0});
        total += weight;
    }
    double cdf = 0;
    for (Light& l : lights) {
        // Normalizes the weights to probabilities and builds the running CDF.
        l.probability /= total;
        cdf += l.probability;
        l.cdf = cdf;
    }
    // Pins the last CDF entry to 1, so rounding cannot leave the top of the range uncovered.
    if (!lights.empty()) lights.back().cdf = 1;
    const bool env = !environment.isBlack();
    // The environment takes all next-event choices when there are no lights, half when there are
    // lights, and none when it is black or next-event estimation is off.
    environmentChoice = env && nextEventEstimation ? (lights.empty() ? 1.0 : 0.5) : 0.0;

    maxPathLength = std::max(1, maxPathLength);
    wavelengthsPerPath = std::min(std::max(1, wavelengthsPerPath), spectral::kLanes);
    wavelengths = spectral::WavelengthSampler(wavelengthMin, wavelengthMax, sensor.importance());
}

// Tests every shape in turn, skipping those whose world box misses within the current best
// distance. The local direction is not normalized, so local t equals world t and best compares
// across shapes. The winning local normal is taken to world space, normalized and flipped for
// reverse shapes.
bool intersect(const RenderScene& scene, Vec3 origin, Vec3 dir, Hit& hit) {
    const Vec3 inv{1.0 / dir.x, 1.0 / dir.y, 1.0 / dir.z};
    double best = kInf;
    int bestShape = -1, bestMaterial = 0;
    Vec3 bestNormal;
    const size_t count = scene.shapes.size();
    for (size_t i = 0; i < count; ++i) {
        const Shape& s = scene.shapes[i];
        if (!s.worldBounds.hit(origin, inv, best)) continue;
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
        bestShape = static_cast<int>(i);
        bestNormal = n;
        bestMaterial = material;
    }
    if (bestShape < 0) return false;
    const Shape& s = scene.shapes[static_cast<size_t>(bestShape)];
    Vec3 wn = transformNormal(s.toLocal, bestNormal);
    const double len = length(wn);
    wn = wn * ((s.reverse ? -1.0 : 1.0) / (len > 0 ? len : 1.0));
    hit.t = best;
    // front means the oriented normal faces against the ray. The stored normal always points to
    // the side the ray came from.
    hit.front = dot(wn, dir) < 0;
    hit.normal = hit.front ? wn : wn * -1.0;
    hit.material = bestMaterial;
    hit.shape = bestShape;
    // World-to-local area ratio at the hit: det * |inverse-transpose n| / |n|. It is 1 for meshes,
    // whose light density is already per world area.
    hit.areaScale = s.kind == Shape::Mesh ? 1.0 : s.det * len / std::max(length(bestNormal), 1e-300);
    return true;
}

// Returns on the first hit within tmax, since only visibility matters and not the nearest hit.
bool occluded(const RenderScene& scene, Vec3 origin, Vec3 dir, double tmax) {
    const Vec3 inv{1.0 / dir.x, 1.0 / dir.y, 1.0 / dir.z};
    for (const Shape& s : scene.shapes) {
        if (!s.worldBounds.hit(origin, inv, tmax)) continue;
        const Vec3 o = transformPoint(s.toLocal, origin), d = transformVector(s.toLocal, dir);
        double t;
        Vec3 n;
        int local;
        switch (s.kind) {
            case Shape::Sphere:
                if (hitSphere(s, o, d, tmax, t, n)) return true;
                break;
            case Shape::Cone:
                if (hitCone(s, o, d, tmax, t, n)) return true;
                break;
            case Shape::Mesh:
                if (hitMesh(s, o, d, tmax, t, n, local)) return true;
                break;
        }
    }
    return false;
}

void Accumulation::reset(int w, int h, int channelCount) {
    width = w;
    height = h;
    channels = std::max(1, channelCount);
    // The pixel count is computed in size_t so large images do not overflow int. sum and sumSq
    // hold channels values per pixel, pixel-major; depth and count hold one value per pixel.
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    sum.assign(n * static_cast<size_t>(channels), 0.0);
    sumSq.assign(n * static_cast<size_t>(channels), 0.0);
    depth.assign(n, 0.0);
    count.assign(n, 0);
    wrongSamples = 0;
}

// Sums the per-pixel sample counts into 64 bits.
uint64_t Accumulation::totalSamples() const {
    uint64_t total = 0;
    for (uint32_t c : count) total += c;
    return total;
}

// Rejects mismatched sizes and leaves this accumulation unchanged; otherwise adds element by
// element.
bool Accumulation::merge(const Accumulation& other) {
    if (other.width != width || other.height != height || other.channels != channels ||
        other.sum.size() != sum.size() || other.count.size() != count.size())
        return false;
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

using spectral::kLanes;

// Keeps the top 53 bits of the generator output and scales them by 2^-53, giving a double in
// [0,1).
inline double uniform(Rng& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// An orthonormal basis around a unit vector (Duff et al. 2017).
inline void basisOf(Vec3 n, Vec3& t, Vec3& b) {
    // For |n.z| <= 1, sign + n.z has magnitude at least 1, so a never divides by zero, including
    // at n.z = -1.
    const double sign = std::copysign(1.0, n.z);
    const double a = -1.0 / (sign + n.z);
    const double c = n.x * n.y * a;
    t = {1.0 + sign * n.x * n.x * a, sign * c, -sign * n.x};
    b = {c, sign + n.y * n.y * a, -n.y};
}

// A uniform disc point (radius sqrt u1) lifted onto the hemisphere around n, giving density cos /
// pi.
inline Vec3 cosineSample(Vec3 n, double u1, double u2) {
    Vec3 t, b;
    basisOf(n, t, b);
    const double r = std::sqrt(u1), phi = 2 * M_PI * u2;
    return t * (r * std::cos(phi)) + b * (r * std::sin(phi)) + n * std::sqrt(std::max(0.0, 1 - u1));
}

// Mirrors d about the plane of n; works for n on either side.
inline Vec3 reflect(Vec3 d, Vec3 n) { return d - n * (2 * dot(d, n)); }

// Unpolarised Fresnel reflectance of a smooth interface; cosi > 0 on the incident side.
inline double fresnel(double cosi, double etaI, double etaT) {
    // Snell's law gives sin^2 of the transmitted angle; 1 or more means total internal reflection.
    // At normal incidence from 1 into 1.5, rs = rp = 0.2 in magnitude, giving 0.04.
    const double sin2t = (etaI / etaT) * (etaI / etaT) * std::max(0.0, 1 - cosi * cosi);
    if (sin2t >= 1) return 1;
    const double cost = std::sqrt(1 - sin2t);
    const double rs = (etaI * cosi - etaT * cost) / (etaI * cosi + etaT * cost);
    const double rp = (etaT * cosi - etaI * cost) / (etaT * cosi + etaI * cost);
    return 0.5 * (rs * rs + rp * rp);
}

// Ray offsets that keep a new ray off the surface it leaves.
inline Vec3 offset(Vec3 p, Vec3 n) {
    // The step grows with the coordinates' magnitude: a point near 1000 moves by 1e-4.
    const double scale = std::max({1.0, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    return p + n * (1e-7 * scale);
}

inline void cameraRay(const Camera& c, double px, double py, Vec3& origin, Vec3& dir) {
    // sx runs from -1 at the left to +1 at the right; sy is +1 at the top because pixel rows go
    // downward.
    const double sx = px / c.xres * 2 - 1, sy = 1 - py / c.yres * 2;
    if (c.kind == Camera::Orthographic) {
        origin = c.position + c.right * (sx * c.halfWidth) + c.upward * (sy * c.halfHeight);
        dir = c.forward;
    } else {
        origin = c.position;
        dir = normalize(c.forward + c.right * (sx * c.halfWidth) + c.upward * (sy * c.halfHeight));
    }
}

}  // namespace

// Traces one path from a jittered camera ray, carrying kLanes wavelengths. beta is the throughput
// per lane, starting from the wavelength weights, and L is the collected radiance. Emission found
// by a diffuse bounce is weighted against light sampling by the balance heuristic. Returns false
// when any lane's radiance is not finite.
bool samplePixel(const RenderScene& scene, int x, int y, Rng& rng, PathSample& out) {
    Vec3 origin, dir;
    cameraRay(scene.camera, x + uniform(rng), y + uniform(rng), origin, dir);
    spectral::WavelengthSample& ws = out.wavelengths;
    scene.wavelengths.sample(uniform(rng), scene.wavelengthsPerPath, ws);
    double beta[kLanes], L[kLanes] = {0, 0, 0, 0};
    for (int j = 0; j < kLanes; ++j) beta[j] = ws.weight[j];
    out.depth = 0;

    const bool environment = !scene.environment.isBlack();
    const bool nee = scene.environmentChoice > 0 || !scene.lights.empty();
    const double envChoice = scene.environmentChoice;
    bool specular = true;  // the last bounce was a delta (or the camera): no MIS for what it finds
    bool heroOnly = false; // a dispersive refraction left the first wavelength alone
    double lastPdf = 0;    // solid-angle density of the last diffuse bounce
    Vec3 lastNormal;

    for (int length = 1;; ++length) {
        Hit hit;
        if (!intersect(scene, origin, dir, hit)) {
            // The environment seen straight from the camera counts only if environmentVisible.
            if (environment && (length > 1 || scene.environmentVisible)) {
                double le[kLanes];
                scene.environment.eval(ws, le);
                double w = 1;
                // The environment is sampled with the cosine lobe at density envChoice cos / pi.
                // With envChoice 0.5, pl = 0.5 lastPdf, so w = 2/3.
                if (!specular && envChoice > 0) {
                    const double pl = envChoice * std::max(0.0, dot(lastNormal, dir)) * kInvPi;
                    w = lastPdf / (lastPdf + pl);
                }
                for (int j = 0; j < kLanes; ++j) L[j] += beta[j] * le[j] * w;
            }
            break;
        }
        if (length == 1) out.depth = hit.t;
        const size_t mi = static_cast<size_t>(hit.material);
        const Material& m = scene.materials[mi];
        const Vec3 p = origin + dir * hit.t;

        const Spectrum& emission = scene.emitted[mi];
        // Emission counts on the front face, or on either face if two-sided. It is seen directly
        // from the camera only when the material is visible.
        if (!emission.isBlack() && (hit.front || m.twoSided) && (length > 1 || m.visible)) {
            double w = 1;
            const int li = scene.lightOfShape[static_cast<size_t>(hit.shape)];
            if (!specular && li >= 0) {
                const double cosL = std::fabs(dot(hit.normal, dir));
                // Light-sampling density converted to solid angle by distance squared over the
                // light's cosine; hit.t is a distance because dir has unit length.
                const double pl = (1 - envChoice) * scene.lights[static_cast<size_t>(li)].probability *
                                  lightAreaPdf(scene.shapes[static_cast<size_t>(hit.shape)], hit.areaScale) *
                                  hit.t * hit.t / std::max(cosL, 1e-300);
                w = lastPdf / (lastPdf + pl);
            }
            double le[kLanes];
            emission.eval(ws, le);
            for (int j = 0; j < kLanes; ++j) L[j] += beta[j] * le[j] * w;
        }
        // The cap comes after emission, so the last vertex's light still counts.
        if (length >= scene.maxPathLength) break;

        const Vec3 n = hit.normal;
        if (m.kind == Material::Diffuse) {
            double albedo[kLanes];
            m.reflectance.eval(ws, albedo);
            bool alive = false;
            for (int j = 0; j < kLanes; ++j) {
                beta[j] *= albedo[j];  // cosine sampling cancels the cosine and the 1/pi
                alive = alive || beta[j] != 0;
            }
            if (!alive) break;
            const Vec3 po = offset(p, n);
            if (nee) {
                // One number selects both the strategy and the light: with envChoice 0.5, uc = 0.8
                // gives ul = 0.6.
                const double uc = uniform(rng);
                if (uc < envChoice) {
                    // A uniform environment is best sampled like the diffuse bounce itself.
                    const Vec3 wi = cosineSample(n, uniform(rng), uniform(rng));
                    if (dot(n, wi) > 0 && !occluded(scene, po, wi, kInf)) {
                        double le[kLanes];
                        scene.environment.eval(ws, le);
                        // Light density c cos/pi against the bounce's cos/pi: weight c / (c + 1).
                        const double f = 1 / (1 + envChoice);
                        for (int j = 0; j < kLanes; ++j) L[j] += beta[j] * le[j] * f;
                    }
                } else {
                    const double ul = (uc - envChoice) / (1 - envChoice);
                    size_t li = 0;
                    while (li + 1 < scene.lights.size() && scene.lights[li].cdf < ul) ++li;
                    const Light& light = scene.lights[li];
                    const Shape& shape = scene.shapes[static_cast<size_t>(light.shape)];
                    const LightPoint lp = samplePoint(shape, uniform(rng), uniform(rng), uniform(rng));
                    const Material& lm = scene.materials[static_cast<size_t>(lp.material)];
                    const Vec3 toLight = lp.p - po;
                    const double dist2 = dot(toLight, toLight), dist = std::sqrt(dist2);
                    const Vec3 wi = toLight * (1 / dist);
                    const double cosS = dot(n, wi);
                    double cosL = -dot(lp.n, wi);
                    if (lm.twoSided) cosL = std::fabs(cosL);
                    const Spectrum& le = scene.emitted[static_cast<size_t>(lp.material)];
                    // The shadow ray stops just short of the light point, so the light's own
                    // surface does not block it.
                    if (cosS > 0 && cosL > 0 && !le.isBlack() && !occluded(scene, po, wi, dist * (1 - 1e-7))) {
                        // Solid-angle density of this light sample, including both selection
                        // probabilities.
                        const double pl = (1 - envChoice) * light.probability * lp.pdfArea * dist2 / cosL;
                        const double pb = cosS * kInvPi;
                        // (albedo / pi) cos Le / pl, weighted pl / (pl + pb).
                        const double f = cosS * kInvPi / (pl + pb);
                        double e[kLanes];
                        le.eval(ws, e);
                        for (int j = 0; j < kLanes; ++j) L[j] += beta[j] * e[j] * f;
                    }
                }
            }
            dir = cosineSample(n, uniform(rng), uniform(rng));
            // Kept for the MIS weight at the next hit; the floor avoids a zero density.
            lastPdf = std::max(dot(n, dir), 1e-300) * kInvPi;
            lastNormal = n;
            specular = false;
            origin = po;
        } else if (m.kind == Material::Mirror) {
            double r[kLanes];
            m.reflectance.eval(ws, r);
            for (int j = 0; j < kLanes; ++j) beta[j] *= r[j];
            dir = reflect(dir, n);
            origin = offset(p, n);
            specular = true;
        } else {
            double inside[kLanes], outside[kLanes];
            m.insideIndex.eval(ws, inside);
            m.outsideIndex.eval(ws, outside);
            // A front hit means the ray arrives from outside.
            const double* etaI = hit.front ? outside : inside;
            const double* etaT = hit.front ? inside : outside;
            const double cosi = std::min(1.0, -dot(dir, n));
            // Only the first wavelength decides the direction; the others follow it while they
            // agree on it, weighted by their own Fresnel factors.
            double F[kLanes];
            for (int j = 0; j < kLanes; ++j) {
                F[j] = fresnel(cosi, etaI[j], etaT[j]);
                // A thin slab reflects at two faces with repeated internal bounces, giving 2F / (1
                // + F): 0.04 becomes about 0.077.
                if (m.thinWalled) F[j] = F[j] < 1 ? 2 * F[j] / (1 + F[j]) : 1;
            }
            const double u = uniform(rng);
            // Reflection is chosen with probability F[0]; the other lanes are reweighted by F[j] /
            // F[0], so each lane's expected factor is its own F[j]. Total internal reflection
            // gives F[0] = 1, and u is below 1, so the refraction branch runs only when a
            // transmitted direction exists.
            if (u < F[0]) {
                for (int j = 0; j < kLanes; ++j) beta[j] *= F[j] / F[0];
                dir = reflect(dir, n);
                origin = offset(p, n);
            } else if (m.thinWalled) {
                // A thin wall lets the ray pass with its direction unchanged.
                for (int j = 0; j < kLanes; ++j) beta[j] *= m.transmittance * (1 - F[j]) / (1 - F[0]);
                origin = offset(p, n * -1.0);
            } else {
                const bool dispersive = !m.insideIndex.isConstant() || !m.outsideIndex.isConstant();
                const double eta = etaI[0] / etaT[0];
                const double cost = std::sqrt(std::max(0.0, 1 - eta * eta * (1 - cosi * cosi)));
                if (dispersive && !heroOnly) {
                    // The other wavelengths would leave in other directions: the path keeps the
                    // first one alone, which from now on stands for all of them.
                    for (int j = 1; j < kLanes; ++j) beta[j] = 0;
                    beta[0] *= ws.count;
                    heroOnly = true;
                }
                for (int j = 0; j < kLanes; ++j)
                    beta[j] *= m.transmittance * (etaI[j] / etaT[j]) * (etaI[j] / etaT[j]) * (1 - F[j]) / (1 - F[0]);
                // Refracted direction: eta d + (eta cosi - cost) n.
                dir = normalize(dir * eta + n * (eta * cosi - cost));
                origin = offset(p, n * -1.0);
            }
            specular = true;
        }

        // From length 3 on, the path survives with probability q, the largest lane throughput
        // relative to its starting weight, and survivors are divided by q to keep the estimate
        // unbiased. q = 0.25 survives one time in four and scales beta by 4.
        if (scene.russianRoulette && length >= 3) {
            double q = 0;
            for (int j = 0; j < kLanes; ++j)
                if (ws.weight[j] > 0) q = std::max(q, beta[j] / ws.weight[j]);
            if (q < 1) {
                if (uniform(rng) >= q) break;
                for (int j = 0; j < kLanes; ++j) beta[j] /= q;
            }
        }
    }
    for (int j = 0; j < kLanes; ++j) {
        if (!std::isfinite(L[j])) return false;
        out.radiance[j] = L[j];
    }
    return true;
}

uint64_t renderRows(const RenderScene& scene, Accumulation& acc, int row0, int row1, Rng& rng) {
    uint64_t wrong = 0;
    for (int y = row0; y < row1; ++y) wrong += renderSpan(scene, acc, y, 0, acc.width, rng);
    return wrong;
}

// When the sensor's channel count differs from the accumulation's, the whole span counts as wrong
// without sampling. Buffers hold at least max(channels, kLanes) entries for the sensor's output.
uint64_t renderSpan(const RenderScene& scene, Accumulation& acc, int y, int x0, int x1, Rng& rng) {
    const int channels = acc.channels;
    if (channels != scene.sensor.channelCount()) return static_cast<uint64_t>(x1 - x0);
    // Channel buffers on the stack for the usual sensors.
    constexpr size_t kSmall = 64;
    int chSmall[kSmall];
    double valSmall[kSmall];
    std::vector<int> chLarge;
    std::vector<double> valLarge;
    const size_t needed = static_cast<size_t>(std::max(channels, spectral::kLanes));
    if (needed > kSmall) {
        chLarge.resize(needed);
        valLarge.resize(needed);
    }
    int* ch = needed > kSmall ? chLarge.data() : chSmall;
    double* val = needed > kSmall ? valLarge.data() : valSmall;
    uint64_t wrong = 0;
    for (int x = x0; x < x1; ++x) {
        PathSample s;
        // Pixels are stored row-major.
        const size_t i = static_cast<size_t>(y) * acc.width + x;
        // A failed sample adds nothing, not even to the pixel's count.
        if (!samplePixel(scene, x, y, rng, s)) {
            ++wrong;
            continue;
        }
        // The sensor turns lane radiances into n (channel, value) pairs. Both the sums and the
        // sums of squares are kept, so variance can be derived.
        const int n = scene.sensor.contributions(s.wavelengths, s.radiance, ch, val);
        double* sum = acc.sum.data() + i * static_cast<size_t>(channels);
        double* sq = acc.sumSq.data() + i * static_cast<size_t>(channels);
        for (int k = 0; k < n; ++k) {
            sum[ch[k]] += val[k];
            sq[ch[k]] += val[k] * val[k];
        }
        acc.depth[i] += s.depth;
        ++acc.count[i];
    }
    return wrong;
}

}  // namespace nerix::render
