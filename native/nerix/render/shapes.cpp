#include "shapes.h"

namespace nerix::render {

std::shared_ptr<const TriangleMesh> TriangleMesh::of(const std::vector<std::array<Vec3, 3>>& triangles) {
    auto mesh = std::make_shared<TriangleMesh>();
    for (const auto& t : triangles)
        for (const Vec3& v : t) {
            mesh->indices.push_back(static_cast<uint32_t>(mesh->vertices.size() / 3));
            mesh->vertices.insert(mesh->vertices.end(), {float(v.x), float(v.y), float(v.z)});
        }
    mesh->vertices.push_back(0);
    return mesh;
}

namespace {

// Cone of the shape: radius 1 + k z over 0 <= z <= 1.
double coneSlant(const Shape& s) { return std::sqrt(1 + (s.rtop - 1) * (s.rtop - 1)); }
double coneLateralArea(const Shape& s) { return M_PI * (1 + s.rtop) * coneSlant(s); }

// World area per local area where the local unit normal is n.
double areaScale(const Shape& s, Vec3 n) { return s.det * length(transformNormal(s.toLocal, n)); }

// World area of a sphere or cone, by the midpoint rule over its parameters (exact for rigid
// motions and uniform scales, close for the rest).
double curvedArea(const Shape& s) {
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
                const Vec3 n = normalize(Vec3{std::cos(phi), std::sin(phi), -k});
                sum += areaScale(s, n) * r * coneSlant(s) * (1.0 / nz) * (2 * M_PI / nphi);
            }
        }
    if (s.kind == Shape::Sphere) return sum * s.radius * s.radius;
    sum += M_PI * areaScale(s, {0, 0, -1}) + M_PI * s.rtop * s.rtop * areaScale(s, {0, 0, 1});
    return sum;
}

double triangleArea(Vec3 a, Vec3 b, Vec3 c) { return 0.5 * length(cross(b - a, c - a)); }

// The most a transform stretches any length: the root of the largest eigenvalue of M^T M, bounded
// by its largest absolute row sum.
double stretchOf(const Matrix& m) {
    double stretch2 = 0;
    for (int i = 0; i < 3; ++i) {
        double row = 0;
        for (int j = 0; j < 3; ++j)
            row += std::fabs(m[i] * m[j] + m[4 + i] * m[4 + j] + m[8 + i] * m[8 + j]);
        stretch2 = std::max(stretch2, row);
    }
    return std::sqrt(stretch2);
}

// Both roots of a t^2 + b t + c, ascending (Numerical Recipes' stable form).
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

}  // namespace

void Shape::prepare() {
    toLocal = inverse(toWorld);
    const double d = determinant(toWorld);
    det = std::fabs(d);
    mirrors = d < 0;
    localArea = kind == Sphere ? 4 * M_PI * radius * radius
              : kind == Cone   ? coneLateralArea(*this) + M_PI + M_PI * rtop * rtop
                               : 0.0;
    size = kind == Sphere ? std::fabs(radius) * stretchOf(toWorld)
         : kind == Cone   ? std::sqrt(1 + std::max(1.0, rtop * rtop)) * stretchOf(toWorld)
                          : 0.0;
    area = 0;
    areaSums.clear();
}

void Shape::prepareArea() {
    if (kind != Mesh) {
        area = curvedArea(*this);
        return;
    }
    areaSums.clear();
    worldTriangles.clear();
    area = 0;
    if (!mesh) return;
    const TriangleMesh& m = *mesh;
    areaSums.reserve(m.triangleCount());
    worldTriangles.reserve(m.triangleCount());
    for (size_t i = 0; i < m.triangleCount(); ++i) {
        const uint32_t* t = &m.indices[3 * i];
        Vec3 corners[3];
        for (int k = 0; k < 3; ++k) corners[k] = transformPoint(toWorld, m.vertex(t[k]));
        const Vec3 normal = normalize(cross(corners[1] - corners[0], corners[2] - corners[0])) * (mirrors ? -1.0 : 1.0);
        // The corners rounded as the ray tests have them; the rounding of the edges between them
        // and of the rest of a point (past its corner) are a trifle of the triangle's extent.
        const Vec3 a = roundedToFloat(corners[0]);
        const Vec3 ab = roundedToFloat(corners[1]) - a, ac = roundedToFloat(corners[2]) - a;
        const Vec3f n = convert<float>(normal);
        worldTriangles.push_back(
            {convert<float>(a), convert<float>(ab), convert<float>(ac), n, triangleOffset(a, ab, ac, n)});
        area += triangleArea(corners[0], corners[1], corners[2]);
        areaSums.push_back(area);
    }
}

void Shape::worldBounds(Vec3& lo, Vec3& hi) const {
    const double r = kind == Sphere ? radius : std::max(1.0, std::fabs(rtop));
    const double z0 = kind == Sphere ? -r : 0.0, z1 = kind == Sphere ? r : 1.0;
    lo = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    hi = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int k = 0; k < 8; ++k) {
        const Vec3 p = transformPoint(toWorld, {k & 1 ? r : -r, k & 2 ? r : -r, k & 4 ? z1 : z0});
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
}

void Shape::boundingSphere(Vec3& centre, double& bound) const {
    // The local sphere around the shape, and the most the transform stretches any length.
    const Vec3 local = kind == Sphere ? Vec3{0, 0, 0} : Vec3{0, 0, 0.5};
    const double r = kind == Sphere ? std::fabs(radius) : std::sqrt(0.25 + std::max(1.0, rtop * rtop));
    const Matrix& m = toWorld;
    const double stretch = stretchOf(m);
    centre = transformPoint(m, local);
    bound = r * stretch;
    // The sphere around the world box, when that is smaller (a stretched shape).
    Vec3 lo, hi;
    worldBounds(lo, hi);
    if (0.5 * length(hi - lo) < bound) {
        centre = (lo + hi) * 0.5;
        bound = 0.5 * length(hi - lo);
    }
    if (kind != Cone) return;
    // A cone is the hull of its two rims, so any sphere around them holds it: the smallest one
    // centred on the axis, by a ternary search of the distance to the farthest rim point (convex
    // along the axis). Points drawn around each rim; between two of them a rim strays at most half
    // the arc between them, pi / kRim times the rim's radius times the stretch.
    constexpr int kRim = 256;
    std::vector<Vec3> rim;
    rim.reserve(2 * kRim);
    for (int k = 0; k < kRim; ++k) {
        const double phi = 2 * M_PI * k / kRim, c = std::cos(phi), s = std::sin(phi);
        rim.push_back(transformPoint(m, {c, s, 0}));
        rim.push_back(transformPoint(m, {rtop * c, rtop * s, 1}));
    }
    const Vec3 base = transformPoint(m, {0, 0, 0}), axis = transformPoint(m, {0, 0, 1}) - base;
    const auto farthest = [&](double at) {
        double d2 = 0;
        for (const Vec3& p : rim) d2 = std::max(d2, dot(p - (base + axis * at), p - (base + axis * at)));
        return std::sqrt(d2);
    };
    double a = 0, b = 1;
    for (int i = 0; i < 60; ++i) {
        const double m1 = a + (b - a) / 3, m2 = b - (b - a) / 3;
        if (farthest(m1) < farthest(m2))
            b = m2;
        else
            a = m1;
    }
    const double at = 0.5 * (a + b);
    const double around = farthest(at) + M_PI / kRim * stretch * std::max(1.0, std::fabs(rtop));
    if (around < bound) {
        centre = base + axis * at;
        bound = around;
    }
}

bool Shape::similarity(double& scale) const {
    // M^T M = s^2 I: orthogonal columns of equal length.
    const Matrix& m = toWorld;
    double g[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) g[i][j] = m[i] * m[j] + m[4 + i] * m[4 + j] + m[8 + i] * m[8 + j];
    scale = std::sqrt(g[0][0]);
    const double tolerance = 1e-9 * g[0][0];
    return g[0][0] > 0 && std::fabs(g[1][1] - g[0][0]) <= tolerance && std::fabs(g[2][2] - g[0][0]) <= tolerance &&
           std::fabs(g[0][1]) <= tolerance && std::fabs(g[0][2]) <= tolerance && std::fabs(g[1][2]) <= tolerance;
}

bool Shape::intersectLocal(Vec3 o, Vec3 d, double tmin, double tmax, double& t, int& part) const {
    double t0, t1;
    if (kind == Sphere) {
        if (!solveQuadratic(dot(d, d), 2 * dot(o, d), dot(o, o) - radius * radius, t0, t1)) return false;
        const double tt = t0 > tmin ? t0 : t1;
        if (tt <= tmin || tt >= tmax) return false;
        t = tt;
        part = Side;
        return true;
    }
    // The cone's side, then the two caps that close the solid (a pointed cone has one).
    const double k = rtop - 1.0;
    bool found = false;
    double best = tmax;
    const double a = d.x * d.x + d.y * d.y - k * k * d.z * d.z;
    const double b = 2 * (o.x * d.x + o.y * d.y - k * (1 + k * o.z) * d.z);
    const double c = o.x * o.x + o.y * o.y - (1 + k * o.z) * (1 + k * o.z);
    if (solveQuadratic(a, b, c, t0, t1)) {
        for (double tt : {t0, t1}) {
            if (tt <= tmin || tt >= best) continue;
            const Vec3 p = o + d * tt;
            if (p.z < 0 || p.z > 1) continue;
            best = tt;
            part = Side;
            found = true;
        }
    }
    const double perZ = std::fabs(d.z) < 1e-300 ? 0.0 : 1 / d.z;
    for (int cap = 0; cap < (rtop != 0 ? 2 : 1); ++cap) {
        if (perZ == 0) break;
        const double z = cap, r = cap ? rtop : 1.0;
        const double tt = (z - o.z) * perZ;
        if (tt <= tmin || tt >= best) continue;
        const Vec3 p = o + d * tt;
        if (p.x * p.x + p.y * p.y > r * r) continue;
        best = tt;
        part = cap ? Top : Base;
        found = true;
    }
    if (found) t = best;
    return found;
}

Vec3 Shape::onSurface(Vec3 p, int part) const {
    if (part != Side) return {p.x, p.y, part == Top ? 1.0 : 0.0};
    if (kind == Sphere) {
        const double l = length(p);
        return l > 0 ? p * (std::fabs(radius) / l) : Vec3{0, 0, std::fabs(radius)};
    }
    // Across the axis, at the height of the point.
    const double z = std::min(1.0, std::max(0.0, p.z)), r = std::fabs(1 + (rtop - 1) * z);
    const double l = std::sqrt(p.x * p.x + p.y * p.y);
    return l > 0 ? Vec3{p.x * (r / l), p.y * (r / l), z} : Vec3{r, 0, z};
}

Vec3 Shape::localNormal(Vec3 p, int part) const {
    if (part != Side) return {0, 0, part == Top ? 1.0 : -1.0};
    if (kind == Sphere) return p;
    const double k = rtop - 1;
    return {p.x, p.y, -k * (1 + k * p.z)};
}

ShapePoint samplePoint(const Shape& s, float u0, float u1, float u2) {
    ShapePoint sp;
    if (s.kind == Shape::Mesh) {
        const auto& sums = s.areaSums;
        size_t i = 0;
        if (sums.size() > 1) {
            i = static_cast<size_t>(std::upper_bound(sums.begin(), sums.end(), u0 * s.area) - sums.begin());
            if (i >= sums.size()) i = sums.size() - 1;
        }
        // Uniform over the triangle: barycentric (1 - su, u2 su, (1 - u2) su) with su = sqrt(u1).
        const Shape::WorldTriangle& t = s.worldTriangles[i];
        const float su = std::sqrt(u1);
        sp.p = t.a + (t.ab * (u2 * su) + t.ac * ((1 - u2) * su));
        sp.offset = t.offset;
        sp.n = t.normal;
        sp.pdfArea = static_cast<float>(1 / s.area);
        return sp;
    }
    Vec3 p, n;
    const double phi = 2 * M_PI * u2;
    if (s.kind == Shape::Sphere) {
        const double z = 1 - 2 * double(u1), r = std::sqrt(std::max(0.0, 1 - z * z));
        n = {r * std::cos(phi), r * std::sin(phi), z};
        p = n * s.radius;
    } else {
        const double lateral = coneLateralArea(s), base = M_PI, top = M_PI * s.rtop * s.rtop;
        const double pick = u0 * (lateral + base + top);
        if (pick < lateral) {
            // Height with density proportional to the radius 1 + k z.
            const double k = s.rtop - 1;
            const double z = std::fabs(k) < 1e-9 ? u1 : (-1 + std::sqrt(std::max(0.0, 1 + k * (2 + k) * u1))) / k;
            const double r = 1 + k * z;
            p = {r * std::cos(phi), r * std::sin(phi), z};
            n = normalize(Vec3{std::cos(phi), std::sin(phi), -k});
        } else {
            const bool isTop = pick >= lateral + base;
            const double r = (isTop ? s.rtop : 1.0) * std::sqrt(double(u1));
            p = {r * std::cos(phi), r * std::sin(phi), isTop ? 1.0 : 0.0};
            n = {0, 0, isTop ? 1.0 : -1.0};
        }
    }
    const Vec3 wn = transformNormal(s.toLocal, n);
    const double len = length(wn);
    sp.p = convert<float>(transformPoint(s.toWorld, p));
    sp.n = convert<float>(wn * ((s.reverse ? -1.0 : 1.0) / len));
    // As if tested round in single precision (a sphere may be), about its rounded centre.
    sp.offset = s.kind == Shape::Sphere ? analyticOffset(s, s.size, true) : analyticOffset(s);
    sp.pdfArea = static_cast<float>(1 / (s.localArea * s.det * len));
    return sp;
}

float analyticOffset(const Shape& s, double radius, bool roundedCentre) {
    const double centre = length(Vec3{s.toWorld[3], s.toWorld[7], s.toWorld[11]}), farthest = centre + s.size;
    const double lift = std::sqrt(3.0) * (0x1p-40 * farthest + (kRoundSphereTestError + gammaOf(4)) * radius) +
                        (roundedCentre ? kRoundoff * centre : 0.0);
    return offsetDistance(static_cast<float>(lift), static_cast<float>(farthest));
}

float triangleOffset(Vec3 a, Vec3 ab, Vec3 ac, Vec3f n) {
    const auto extent = [](double e1, double e2) {
        return kTriangleTestError * static_cast<float>(std::max({std::fabs(e1), std::fabs(e2), std::fabs(e1 - e2)}));
    };
    const auto farthest = [](double c, double e1, double e2) {
        return static_cast<float>(std::max({std::fabs(c), std::fabs(c + e1), std::fabs(c + e2)}));
    };
    return offsetDistance(reach(n, {extent(ab.x, ac.x), extent(ab.y, ac.y), extent(ab.z, ac.z)}),
                          reach(n, {farthest(a.x, ab.x, ac.x), farthest(a.y, ab.y, ac.y), farthest(a.z, ab.z, ac.z)}));
}

float pdfArea(const Shape& s, float areaScale) {
    return s.kind == Shape::Mesh ? static_cast<float>(1 / s.area) : static_cast<float>(1 / (s.localArea * areaScale));
}

}  // namespace nerix::render
