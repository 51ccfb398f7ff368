#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "nerix/spectral.h"

using namespace nerix::spectral;

namespace {

// XYZ of a spectral radiance (per nm) through the CIE 1931 observer at 683 lm/W.
void xyzOf(const std::function<double(double)>& radiance, double xyz[3]) {
    xyz[0] = xyz[1] = xyz[2] = 0;
    for (int nm = 360; nm <= 830; ++nm) {
        double c[3];
        cmf(Observer::Cie1931, nm, c);
        for (int k = 0; k < 3; ++k) xyz[k] += kMaxLuminousEfficacy * radiance(nm) * c[k];
    }
}

void srgbOf(const double xyz[3], double rgb[3]) {
    rgb[0] = 3.2404542 * xyz[0] - 1.5371385 * xyz[1] - 0.4985314 * xyz[2];
    rgb[1] = -0.9692660 * xyz[0] + 1.8760108 * xyz[1] + 0.0415560 * xyz[2];
    rgb[2] = 0.0556434 * xyz[0] - 0.2040259 * xyz[1] + 1.0572252 * xyz[2];
}

}  // namespace

TEST(Spectral, PlanckFollowsWienAndStefanBoltzmann) {
    for (double kelvin : {2000.0, 5778.0}) {
        const double peak = planckPeak(kelvin);
        EXPECT_GT(planck(peak, kelvin), planck(peak * 0.98, kelvin));
        EXPECT_GT(planck(peak, kelvin), planck(peak * 1.02, kelvin));
        // The integral over all wavelengths is sigma T^4 / pi (geometric steps from 50 nm to 1 mm).
        double sum = 0;
        for (double nm = 50; nm < 1e6; nm *= 1.001) sum += planck(nm * std::sqrt(1.001), kelvin) * nm * 0.001;
        EXPECT_NEAR(sum / (5.670374419e-8 * std::pow(kelvin, 4) / M_PI), 1.0, 1e-3);
    }
}

TEST(Spectral, AbbeNumberGivesTheIndexAndTheDispersionOfTheGlass) {
    for (bool eLine : {false, true}) {
        const double ref = eLine ? 546.074 : 587.5618, f = eLine ? 479.9914 : 486.1327, c = eLine ? 643.8469 : 656.2725;
        EXPECT_NEAR(abbeIndex(1.5168, 64.17, eLine, ref), 1.5168, 1e-9);
        EXPECT_NEAR((1.5168 - 1) / (abbeIndex(1.5168, 64.17, eLine, f) - abbeIndex(1.5168, 64.17, eLine, c)), 64.17, 1e-6);
    }
    EXPECT_NEAR(cauchy(1.5046, 0.0042, 0, false, 500), 1.5046 + 0.0042 / 0.25, 1e-12);
    EXPECT_NEAR(cauchy(1.5, 4200, 0, true, 500), 1.5 + 4200.0 / 250000, 1e-12);
}

// An sRGB colour as a reflectance under D65 of luminance 1 has that colour; as light it has it too.
TEST(Spectral, RgbSpectraReproduceTheirColour) {
    for (auto rgb : {std::array<double, 3>{0.8, 0.2, 0.15}, {0.1, 0.5, 0.9}, {0.5, 0.5, 0.5}, {1, 1, 1}}) {
        double xyz[3], back[3];
        const Spectrum reflectance = Spectrum::rgbReflectance(rgb.data()), daylight = Spectrum::neutralLight(1);
        xyzOf([&](double nm) { return reflectance.at(nm) * daylight.at(nm); }, xyz);
        srgbOf(xyz, back);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], rgb[k], 0.01) << k;
        const Spectrum light = Spectrum::rgbLight(rgb.data());
        xyzOf([&](double nm) { return light.at(nm); }, xyz);
        EXPECT_NEAR(xyz[1], 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2], 0.01);
        // The light is the reflectance under daylight, exactly, also between the tables' rows.
        for (double nm = 301.3; nm < 850; nm += 0.7)
            ASSERT_NEAR(light.at(nm), reflectance.at(nm) * daylight.at(nm), 1e-12 * daylight.at(nm)) << nm;
    }
    // Negative parts are clipped between the rows too: the curve is max(0, the basis's mix).
    const double outside[3] = {1.2, -0.6, 0.1};
    const Spectrum clipped = Spectrum::rgbReflectance(outside);
    for (double nm = 380; nm <= 780; nm += 0.37) {
        const int i = std::min(static_cast<int>((nm - 380) / 5), 79);
        const double f = (nm - 380 - 5 * i) / 5;
        double mix = 0;
        for (int k = 0; k < 3; ++k)
            mix += outside[k] * ((1 - f) * tables::kSrgbBasis[3 * i + k] + f * tables::kSrgbBasis[3 * i + 3 + k]);
        ASSERT_NEAR(clipped.at(nm), std::max(0.0, mix), 1e-6) << nm;
    }
    double white[3];
    const double in[3] = {1, 1, 1};
    ASSERT_TRUE(toLinearSrgb("AdobeRGB", in, white));  // white stays white in every D65 space
    for (double v : white) EXPECT_NEAR(v, 1.0, 1e-3);
    ASSERT_TRUE(toLinearSrgb("acescg", in, white));  // and close to it from the ACES white
    for (double v : white) EXPECT_NEAR(v, 1.0, 0.02);
    EXPECT_FALSE(toLinearSrgb("cmyk", in, white));
}

TEST(Spectral, TablesInterpolateAndExtrapolateAsAsked) {
    Table t;
    t.nm = {400, 500, 600, 700};
    t.value = {1, 3, 2, 4};
    auto at = [&](double nm) { return Spectrum::table(t).at(nm); };
    EXPECT_DOUBLE_EQ(at(450), 2.0);
    EXPECT_DOUBLE_EQ(at(300), 1.0);
    EXPECT_DOUBLE_EQ(at(800), 4.0);
    t.extrapolation = Extrapolation::Zero;
    EXPECT_DOUBLE_EQ(at(300), 0.0);
    EXPECT_DOUBLE_EQ(at(700), 4.0);
    t.interpolation = Interpolation::Step;
    EXPECT_DOUBLE_EQ(at(599), 3.0);
    EXPECT_DOUBLE_EQ(at(600), 2.0);
    t.interpolation = Interpolation::Cubic;
    for (size_t i = 0; i < t.nm.size(); ++i) EXPECT_NEAR(at(t.nm[i]), t.value[i], 1e-12);
    EXPECT_GT(at(450), 1.0);
    EXPECT_LT(at(450), 3.0);
    Table line;  // a straight line stays straight
    line.nm = {400, 450, 600, 700};
    line.value = {0, 1, 4, 6};
    line.interpolation = Interpolation::Cubic;
    EXPECT_NEAR(Spectrum::table(line).at(500), 2.0, 1e-12);
    Table jump;  // equal wavelengths: the value jumps there to the last of them
    jump.nm = {400, 500, 500, 600};
    jump.value = {1, 1, 5, 5};
    EXPECT_DOUBLE_EQ(Spectrum::table(jump).at(499.999), 1.0);
    EXPECT_DOUBLE_EQ(Spectrum::table(jump).at(500), 5.0);
    EXPECT_NEAR(Spectrum::table(jump).integral(450, 550), 300.0, 1e-9);
}

// A line far narrower than a nanometre is evaluated between its own rows and integrated exactly,
// alone and against the colour-matching functions.
TEST(Spectral, NarrowLinesAreEvaluatedAndIntegratedExactly) {
    Table t;
    t.nm = {589.0, 589.3, 589.6};
    t.value = {0, 1, 0};
    t.extrapolation = Extrapolation::Zero;
    const Spectrum line = Spectrum::table(t);
    EXPECT_NEAR(line.at(589.3), 1.0, 1e-12);
    EXPECT_NEAR(line.at(589.15), 0.5, 1e-12);
    EXPECT_NEAR(line.at(589.45), 0.5, 1e-12);
    EXPECT_EQ(line.at(588.99), 0.0);
    EXPECT_EQ(line.at(589.61), 0.0);
    EXPECT_DOUBLE_EQ(line.maximum(), 1.0);
    EXPECT_NEAR(line.integral(380, 780), 0.3, 1e-12);
    EXPECT_NEAR(line.integral(589.3, 780), 0.15, 1e-12);
    // Y of the line by the midpoint rule on a grid a thousand times finer than the line.
    double y = 0;
    const double step = 0.6e-3;
    for (int i = 0; i < 1000; ++i) {
        const double nm = 589.0 + (i + 0.5) * step;
        double c[3];
        cmf(Observer::Cie1931, nm, c);
        y += line.at(nm) * c[1] * step;
    }
    EXPECT_NEAR(luminance(line), kMaxLuminousEfficacy * y, 1e-6 * kMaxLuminousEfficacy * y);
    // The same line scaled to a luminance of 100 cd/m2.
    EXPECT_NEAR(luminance(line.scaled(100 / luminance(line))), 100.0, 1e-9);
}

// Exact integrals of every kind of table, against closed forms: steps sum their boxes, linear
// tables their trapezoids, a cubic Hermite segment h (y0 + y1) / 2 + h^2 (s0 - s1) / 12 with the
// slopes s per nm; products with a colour-matching function against a fine midpoint rule.
TEST(Spectral, TablesIntegrateExactly) {
    Table t;
    t.nm = {380, 401.5, 433.25, 433.5, 600, 650.75, 780};
    t.value = {0.5, 2, 1, 7, 3, 0.25, 4};
    auto slope = [&](size_t k) {
        const size_t a = k == 0 ? 0 : k - 1, b = std::min(k + 1, t.nm.size() - 1);
        return (t.value[b] - t.value[a]) / (t.nm[b] - t.nm[a]);
    };
    for (Interpolation interpolation : {Interpolation::Step, Interpolation::Linear, Interpolation::Cubic}) {
        t.interpolation = interpolation;
        double expected = 0;
        for (size_t i = 0; i + 1 < t.nm.size(); ++i) {
            const double h = t.nm[i + 1] - t.nm[i];
            if (interpolation == Interpolation::Step)
                expected += h * t.value[i];
            else
                expected += h * (t.value[i] + t.value[i + 1]) / 2;
            if (interpolation == Interpolation::Cubic) expected += h * h * (slope(i) - slope(i + 1)) / 12;
        }
        const Spectrum s = Spectrum::table(t);
        EXPECT_NEAR(s.integral(380, 780), expected, 1e-10 * expected) << int(interpolation);
        // Beyond the rows, the end values.
        EXPECT_NEAR(s.integral(300, 380), 80 * 0.5, 1e-10);
        const Spectrum eye = Spectrum::cmf(Observer::Cie1931, 1);
        double reference = 0;
        const double step = 1e-3;
        for (int i = 0; i < 400000; ++i) {
            const double nm = 380 + (i + 0.5) * step;
            reference += s.at(nm) * eye.at(nm) * step;
        }
        EXPECT_NEAR(Spectrum::integral(s, eye, 380, 780), reference, 1e-7 * reference) << int(interpolation);
    }
    // Squares and triangles are tables too.
    EXPECT_NEAR(Spectrum::square(500, 600, 2, 0.5).integral(450, 650), 250.0, 1e-10);
    EXPECT_NEAR(Spectrum::triangle(550, 0.4, 10, 0).integral(380, 780), 2.0, 1e-12);
    // The mean of a colour-matching function over part of a nanometre is that of its line.
    double mean[3], lo[3], hi[3];
    cmfMean(Observer::Cie1931, 500.25, 500.75, mean);
    cmf(Observer::Cie1931, 500.25, lo);
    cmf(Observer::Cie1931, 500.75, hi);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(mean[k], (lo[k] + hi[k]) / 2, 1e-12);
}

// Planck's law integrated over all wavelengths gives the Stefan-Boltzmann law; a Cauchy index its
// antiderivative.
TEST(Spectral, SmoothSpectraIntegrateToTheirClosedForms) {
    for (double kelvin : {2000.0, 5778.0}) {
        const double expected = 5.670374419e-8 * std::pow(kelvin, 4) / M_PI;
        EXPECT_NEAR(Spectrum::planck(kelvin).integral(50, 1e6), expected, 1e-6 * expected);
        EXPECT_NEAR(Spectrum::planck(kelvin).maximum(), planck(planckPeak(kelvin), kelvin), 1e-9 * expected);
    }
    const Spectrum n = Spectrum::cauchy(1.5, 4200, 1e8, true);
    auto antiderivative = [](double l) { return 1.5 * l - 4200 / l - 1e8 / (3 * l * l * l); };
    EXPECT_NEAR(n.integral(400, 700), antiderivative(700) - antiderivative(400), 1e-10 * 300);
    const Spectrum eye = Spectrum::cmf(Observer::Cie1931, 1);
    EXPECT_NEAR(Spectrum::integral(eye, n.scaled(2), 360, 830), 2 * Spectrum::integral(n, eye, 360, 830), 1e-9);
}

// Planck's law at any temperature, scaled as emitters scale it (to 1 at its greatest over the
// visible wavelengths, to a luminance of 100 cd/m2 there): the double values are Planck's law (in
// long double, where that holds them), their integrals the sums of the values, and the lanes a
// path carries are finite everywhere and the values to single precision, however cold the body
// and far beyond double precision its scale.
TEST(Spectral, PlanckHoldsAtEveryTemperatureAndScale) {
    constexpr long double h = 6.62607015e-34L, c = 299792458.0L, k = 1.380649e-23L;
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> visible(380, 780), all(kMinWavelength, kMaxWavelength);
    for (double kelvin : {1.0, 10.0, 100.0, 300.0, 350.0, 450.0, 1000.0, 6500.0, 1e5, 1e9, 1e30}) {
        const Spectrum body = Spectrum::planck(kelvin);
        for (double nm : {200.0, 380.0, 555.0, 780.0, 2500.0}) {
            const long double l = nm * 1e-9L, x = h * c / (k * kelvin * l);
            if (x > 11000) continue;  // e^x beyond long double
            const long double exact = 2 * h * c * c / (l * l * l * l * l * std::expm1(x)) * 1e-9L;
            if (exact > 1e-300L && exact < 1e300L)
                EXPECT_NEAR(body.at(nm) / static_cast<double>(exact), 1.0, 1e-12) << kelvin << " K, " << nm;
        }
        const Spectrum shape = body.normalised(380, 780);
        const Spectrum lamp = shape.scaled(100 / luminance(shape, 380, 780));
        EXPECT_NEAR(lamp.maximum(380, 780), 100 / luminance(shape, 380, 780), 1e-9 * lamp.maximum(380, 780));
        EXPECT_NEAR(luminance(lamp, 380, 780), 100, 1e-9) << kelvin;
        for (const Spectrum& s : {shape, lamp}) {
            const double peak = s.maximum(380, 780);
            ASSERT_TRUE(peak > 0 && std::isfinite(peak)) << kelvin;
            constexpr int steps = 400000;  // 1e-3 nm: tens of steps over the e-fold of a 1 K body
            double sum = 0;
            for (int i = 0; i < steps; ++i) sum += s.at(380 + 400.0 * (i + 0.5) / steps) * (400.0 / steps);
            EXPECT_NEAR(s.integral(380, 780) / sum, 1.0, 1e-4) << kelvin;
            double worst = 0;
            for (int n = 0; n < 20000; ++n) {
                WavelengthSample ws;
                for (int j = 0; j < kLanes; ++j) ws.nm[j] = static_cast<float>(n % 2 ? visible(rng) : all(rng));
                const Lanes lanes = s.lanes(ws);
                for (int j = 0; j < kLanes; ++j) {
                    ASSERT_TRUE(std::isfinite(lanes[j])) << kelvin << " K, " << ws.nm[j];
                    if (ws.nm[j] < 380 || ws.nm[j] > 780) continue;
                    const double value = s.at(ws.nm[j]);
                    worst = std::max(worst, std::fabs(lanes[j] - value) / (std::fabs(value) + 1e-20 * peak));
                }
            }
            EXPECT_LT(worst, 2e-6) << kelvin;
        }
    }
}

// A path's four lanes, evaluated together in single precision, are every kind of spectrum's
// values: inside, at the ends of and beyond tables (even and uneven, linear, cubic and steps),
// narrow lines, squares, and Planck's law from cold to very hot (where e^x - 1 is small). To
// single precision: of the value for the laws, of the table's greatest value for tables.
TEST(Spectral, LanesAreTheSpectrumsValues) {
    Table even, uneven, steps;
    for (int i = 0; i <= 80; ++i) {
        even.nm.push_back(380 + 5 * i);
        even.value.push_back(1 + std::sin(i * 0.3));
    }
    uneven.nm = {300, 410.5, 410.5, 589.0, 589.3, 589.6, 1200};
    uneven.value = {0.1, 0.4, 2.0, 0, 1, 0, 0.7};
    steps = even;
    steps.interpolation = Interpolation::Step;
    Table cubic = even;
    cubic.interpolation = Interpolation::Cubic;
    cubic.extrapolation = Extrapolation::Zero;
    const Spectrum spectra[] = {Spectrum::constant(0.3), Spectrum::table(even), Spectrum::table(uneven), Spectrum::table(steps),
                                Spectrum::table(cubic), Spectrum::square(500, 600, 2, 0.5), Spectrum::triangle(589.3, 0.6, 3, 0),
                                Spectrum::illuminant(Illuminant::D65), Spectrum::planck(300), Spectrum::planck(5778),
                                Spectrum::planck(1e6), Spectrum::cauchy(1.5, 0.0042, 0, false)};
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> uniform(200, 2500);
    const float exact[] = {380, 400, 410.5f, 500, 589, 600, 780, 1200, 250, 2400};  // on breakpoints and beyond
    for (const Spectrum& s : spectra) {
        const double scale = s.maximum() < 1e3 ? s.maximum() : 0;  // the tables'
        for (int k = 0; k < 20000; ++k) {
            WavelengthSample ws;
            for (int j = 0; j < kLanes; ++j)
                ws.nm[j] = k < 10 ? exact[(k + j) % 10] : static_cast<float>(k % 3 ? 560 + 60 * uniform(rng) / 2500 : uniform(rng));
            const Lanes lanes = s.lanes(ws);
            for (int j = 0; j < kLanes; ++j) {
                const double value = s.at(ws.nm[j]);
                ASSERT_NEAR(lanes[j], value, 2e-6 * std::fabs(value) + 1e-6 * scale + 1e-30) << ws.nm[j];
            }
        }
    }
}

// The segment of a wavelength is found in tables of any spacing, also in clusters of rows.
TEST(Spectral, UnevenTablesFindTheirRows) {
    std::mt19937_64 rng(7);
    Table t;
    std::uniform_real_distribution<double> uniform(0, 1);
    for (int i = 0; i < 300; ++i) t.nm.push_back(380 + 400 * uniform(rng));
    for (int i = 0; i < 300; ++i) t.nm.push_back(589 + 0.6 * uniform(rng));  // a cluster
    for (int i = 0; i < 20; ++i) t.nm.push_back(t.nm[static_cast<size_t>(i) * 7]);  // and repeats
    std::sort(t.nm.begin(), t.nm.end());
    for (size_t i = 0; i < t.nm.size(); ++i) t.value.push_back(uniform(rng));
    for (Interpolation interpolation : {Interpolation::Step, Interpolation::Linear}) {
        t.interpolation = interpolation;
        const Spectrum s = Spectrum::table(t);
        auto reference = [&](double nm) {
            if (nm < t.nm.front()) return t.value.front();
            if (nm >= t.nm.back()) return t.value.back();
            const size_t i = static_cast<size_t>(std::upper_bound(t.nm.begin(), t.nm.end(), nm) - t.nm.begin()) - 1;
            if (interpolation == Interpolation::Step) return t.value[i];
            const double f = (nm - t.nm[i]) / (t.nm[i + 1] - t.nm[i]);
            return t.value[i] + f * (t.value[i + 1] - t.value[i]);
        };
        for (int k = 0; k < 100000; ++k) {
            WavelengthSample ws;
            for (int j = 0; j < kLanes; ++j)
                ws.nm[j] = static_cast<float>(k % 2 ? 588.9 + 0.8 * uniform(rng) : 370 + 420 * uniform(rng));
            double out[kLanes];
            s.eval(ws, out);
            const Lanes lanes = s.lanes(ws);  // as a path evaluates it, in single precision
            for (int j = 0; j < kLanes; ++j) {
                ASSERT_NEAR(out[j], reference(ws.nm[j]), 1e-9) << ws.nm[j];
                ASSERT_NEAR(lanes[j], out[j], 1e-5) << ws.nm[j];
            }
        }
    }
}

// Hero wavelengths drawn by any density estimate the integral of a spectrum without bias.
TEST(Spectral, WavelengthSamplesEstimateIntegrals) {
    const auto f = [](double nm) { return illuminant(Illuminant::F11, nm); };  // spiky
    double exact = 0;
    for (double nm = 400.05; nm < 700; nm += 0.1) exact += f(nm) * 0.1;
    const auto eye = Sensor().importance();
    for (const WavelengthSampler& sampler : {WavelengthSampler(400, 700), WavelengthSampler(400, 700, eye)}) {
        double density = 0;
        for (double nm = 400.05; nm < 700; nm += 0.1) density += sampler.pdf(nm) * 0.1;
        EXPECT_NEAR(density, 1.0, 1e-3);
        std::mt19937_64 rng(3);
        for (int lanes : {1, 3, 4}) {
            double sum = 0, sq = 0;
            const int n = 100000;
            for (int i = 0; i < n; ++i) {
                WavelengthSample ws;
                sampler.sample(std::uniform_real_distribution<double>(0, 1)(rng), lanes, ws);
                double v = 0;
                for (int j = 0; j < kLanes; ++j) {
                    ASSERT_TRUE(ws.nm[j] >= 400 && ws.nm[j] <= 700);
                    v += ws.weight[j] * f(ws.nm[j]);
                }
                sum += v;
                sq += v * v;
            }
            const double mean = sum / n, error = std::sqrt((sq / n - mean * mean) / n);
            EXPECT_NEAR(mean, exact, 4 * error) << lanes;
        }
    }
}

TEST(Spectral, SensorsIntegrateTheirResponses) {
    WavelengthSample ws;
    ws.nm[0] = 401;
    ws.nm[1] = 409;
    ws.nm[2] = 555;
    ws.nm[3] = 900;
    const Lanes L = {1, 2, 4, 8};
    int ch[8];
    double v[8];
    // Boxes: the two lanes of the first box add up; the lane beyond the range counts nowhere.
    const Sensor boxes = Sensor::boxes(4, 400, 800);
    ASSERT_EQ(boxes.contributions(ws, L, ch, v), 2);
    EXPECT_EQ(ch[0], 0);
    EXPECT_DOUBLE_EQ(v[0], 3.0);
    EXPECT_EQ(ch[1], 1);
    EXPECT_DOUBLE_EQ(v[1], 4.0);
    EXPECT_DOUBLE_EQ(boxes.channels()[1].wavelength, 550.0);
    // Energy: a band; photons weigh each watt by l / (h c).
    const Sensor band = Sensor::energy(400, 600, false), photons = Sensor::energy(400, 600, true);
    ASSERT_EQ(band.contributions(ws, L, ch, v), 1);
    EXPECT_NEAR(v[0], 7.0, 1e-6);
    photons.contributions(ws, L, ch, v);
    EXPECT_NEAR(v[0], (401 + 2 * 409 + 4 * 555) * 1e-9 / (6.62607015e-34 * 299792458.0), 1e12);
    // CIE XYZ: 683 lm/W times the colour-matching functions.
    const Sensor eye = Sensor::ciexyz(Observer::Cie1931, 683);
    ASSERT_EQ(eye.contributions(ws, L, ch, v), 3);
    double expected = 0;
    for (int j = 0; j < kLanes; ++j) {
        double c[3];
        cmf(Observer::Cie1931, ws.nm[j], c);
        expected += 683 * c[1] * L[j];
    }
    EXPECT_NEAR(v[1], expected, 1e-3 * expected);
    // What a pixel adds up: each channel's value and its square, once.
    for (const Sensor* sensor : {&boxes, &band, &eye}) {
        double sum[4] = {0, 0, 0, 0}, sumSq[4] = {0, 0, 0, 0};
        sensor->accumulate(ws, L, sum, sumSq);
        double want[4] = {0, 0, 0, 0};
        const int n = sensor->contributions(ws, L, ch, v);
        for (int c = 0; c < n; ++c) want[ch[c]] += v[c];
        for (int k = 0; k < 4; ++k) {
            EXPECT_DOUBLE_EQ(sum[k], want[k]) << k;
            EXPECT_DOUBLE_EQ(sumSq[k], want[k] * want[k]) << k;
        }
    }
}

// A square spectrum's steps stay in their boxes: the box below its lower edge and the one above
// its upper edge get nothing, the boxes inside all of it.
TEST(Spectral, SquareSpectraStayInTheirBoxes) {
    const Spectrum square = Spectrum::square(500, 600, 1, 0);
    const Sensor boxes = Sensor::boxes(30, 400, 700);
    std::vector<double> sums(30, 0.0);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> uniform(400, 700);
    for (int k = 0; k < 20000; ++k) {
        WavelengthSample ws;
        for (int j = 0; j < kLanes; ++j) ws.nm[j] = static_cast<float>(uniform(rng));
        const Lanes L = square.lanes(ws);  // as a path carries it
        int ch[kLanes];
        double v[kLanes];
        const int n = boxes.contributions(ws, L, ch, v);
        for (int i = 0; i < n; ++i) sums[static_cast<size_t>(ch[i])] += v[i];
    }
    for (int b = 0; b < 30; ++b) {
        if (b < 10 || b >= 20)
            EXPECT_EQ(sums[static_cast<size_t>(b)], 0.0) << b;
        else
            EXPECT_GT(sums[static_cast<size_t>(b)], 0.0) << b;
    }
}
