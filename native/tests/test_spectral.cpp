#include <gtest/gtest.h>

#include <cmath>
#include <random>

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
        xyzOf([&](double nm) { return rgbReflectance(rgb.data(), nm) * neutralLight(1, nm); }, xyz);
        srgbOf(xyz, back);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], rgb[k], 0.01) << k;
        xyzOf([&](double nm) { return rgbLight(rgb.data(), nm); }, xyz);
        EXPECT_NEAR(xyz[1], 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2], 0.01);
        for (int nm = 380; nm <= 780; nm += 10) EXPECT_GE(rgbReflectance(rgb.data(), nm), 0.0);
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
    EXPECT_DOUBLE_EQ(t(450), 2.0);
    EXPECT_DOUBLE_EQ(t(300), 1.0);
    EXPECT_DOUBLE_EQ(t(800), 4.0);
    t.extrapolation = Extrapolation::Zero;
    EXPECT_DOUBLE_EQ(t(300), 0.0);
    EXPECT_DOUBLE_EQ(t(700), 4.0);
    t.interpolation = Interpolation::Step;
    EXPECT_DOUBLE_EQ(t(599), 3.0);
    EXPECT_DOUBLE_EQ(t(600), 2.0);
    t.interpolation = Interpolation::Cubic;
    for (size_t i = 0; i < t.nm.size(); ++i) EXPECT_NEAR(t(t.nm[i]), t.value[i], 1e-12);
    EXPECT_GT(t(450), 1.0);
    EXPECT_LT(t(450), 3.0);
    Table line;  // a straight line stays straight
    line.nm = {400, 450, 600, 700};
    line.value = {0, 1, 4, 6};
    line.interpolation = Interpolation::Cubic;
    EXPECT_NEAR(line(500), 2.0, 1e-12);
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
    ws.locate();
    const double L[kLanes] = {1, 2, 4, 8};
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
}
