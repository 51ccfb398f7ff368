"""The renderer against what light does: furnaces, colour under daylight, Planck's law through a
spectral sensor, an energy sensor and the dispersion of a glass. Reference values come from
colour-science, an independent implementation of the CIE tables and of Planck's law."""
import warnings

import numpy as np
import pytest

from renderscene import Watcher, build_scene, local_renderer, pixel_rays, sphere_distance, with_sensor
from vezna import nerix

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

n = nerix.nodes

XYZ_TO_SRGB = np.array([[3.2404542, -1.5371385, -0.4985314],
                        [-0.9692660, 1.8760108, 0.0415560],
                        [0.0556434, -0.2040259, 1.0572252]])


def render(scene, spp, threads=2):
    r = local_renderer(threads=threads, spp=spp)
    w = Watcher(r)
    assert r.start(scene)
    assert w.wait_idle(60) and len(w.finished) == 1, [m[1] for m in w.messages]
    return w.finished[0]


def on_ball(centre=(0.0, 0.0, 0.0), radius=1.0, margin=0.1):
    o, d = pixel_rays()
    return sphere_distance(o, d, centre, radius)[1] < -margin


def sky_pixels(centre=(0.0, 0.0, 0.0), radius=1.0):
    o, d = pixel_rays()
    return sphere_distance(o, d, centre, radius)[1] > 0.1


def linear_srgb(raw):
    xyz = raw.pixels()[:, :, :3].astype(np.float64)
    return xyz @ XYZ_TO_SRGB.T


def diffuse_material(name, reflectance):
    """A generic material with a Lambertian BSDF of a value or an sRGB colour."""
    material = n.material.Generic(name)
    bsdf = n.bsdf.Lambertian("bsdf")
    if isinstance(reflectance, tuple):
        bsdf.setReflectance("color")
        bsdf.setReflectance_color({"space": "srgb", "coord": list(reflectance)})
    else:
        bsdf.setReflectance_value(reflectance)
    material.setBsdf(bsdf)
    return material


# ---------------------------------------------------------------- furnaces


@pytest.mark.parametrize("albedo", [0.2, 0.8])
def test_convex_diffuse_object_in_a_uniform_environment_renders_albedo_times_radiance(albedo):
    sky = 0.5
    raw = render(build_scene(sky=sky, reflectance=albedo), spp=32)
    y = raw.pixels()[:, :, 1]
    ball, background = on_ball(), sky_pixels()
    assert y[background].mean() == pytest.approx(sky, rel=1e-2)
    assert y[ball].mean() == pytest.approx(albedo * sky, rel=1e-2)
    # It sees nothing but the sky: every pixel on it holds the same value, up to the noise of the
    # sampled wavelengths.
    assert np.abs(y[ball] / (albedo * sky) - 1).max() < 0.15


def floor_and_ball_scene(material, sky, path_length):
    """A camera looking down at a floor with a ball on it, both of `material`, under a uniform sky."""
    scene = n.Scene("furnace")
    setup = n.setup.Default("main")
    setup.setInstrument("camera")
    setup.setEnvironment("sky")
    setup.setMax_path_length(path_length)
    camera = n.instrument.Stdcam("camera")
    camera.setXresolution(16)
    camera.setYresolution(12)
    camera.setPosition([0.0, 3.0, 4.0])
    camera.setTarget([0.0, 0.3, 0.0])
    camera.setFov(40.0)
    env = n.environment.Uniform("sky")
    env.setRadiance_value(sky)
    for node in (setup, camera, env, material):
        scene.add(node)
    square = np.array([[-20, 0, -20], [20, 0, -20], [20, 0, 20], [-20, 0, 20]], dtype=np.float64)
    scene.add(n.geometries.Mesh("floor", square, np.zeros((0, 3), np.float32), np.array([[0, 2, 1], [0, 3, 2]])))
    scene.add(n.geometries.Sphere("ball", 0.8))
    for geometry, lift in (("floor", 0.0), ("ball", 0.8)):
        inst = n.Instance()
        inst.setGeometryName(geometry)
        m = np.eye(4)
        m[1, 3] = lift
        inst.setTransform(m)
        inst.setMaterial(material)
        scene.add(inst)
    return scene


def test_white_objects_that_see_each_other_render_the_environment_with_long_paths():
    sky = 0.5
    white = diffuse_material("white", 1.0)
    raw = render(floor_and_ball_scene(white, sky, path_length=64), spp=48, threads=4)
    y = raw.pixels()[:, :, 1]
    # Light is neither made nor lost: wherever the camera looks it sees the sky's radiance, also in
    # the corner between the ball and the floor.
    assert y.mean() == pytest.approx(sky, rel=0.02)
    assert np.abs(y / sky - 1).max() < 0.25
    # Short paths lose the light of the many bounces near the contact.
    short = render(floor_and_ball_scene(white, sky, path_length=2), spp=16).pixels()[:, :, 1]
    assert short.min() < 0.8 * sky


# ---------------------------------------------------------------- colour


def test_grey_under_a_grey_sky_is_neutral():
    raw = render(build_scene(sky=0.5, reflectance=0.5), spp=32)
    rgb = linear_srgb(raw)
    for pixels, expected in ((rgb[on_ball()], 0.25), (rgb[sky_pixels()], 0.5)):
        mean = pixels.mean(axis=0)
        assert mean == pytest.approx([expected] * 3, rel=0.02)
        assert mean.max() / mean.min() < 1.02


@pytest.mark.parametrize("srgb", [(0.8, 0.2, 0.15), (0.15, 0.3, 0.8), (0.7, 0.7, 0.65), (0.9, 0.8, 0.1)])
def test_srgb_reflectance_under_daylight_renders_its_colour(srgb):
    # A sky of 1 is D65 daylight of luminance 1: the ball's radiance is its reflectance's colour.
    scene = build_scene(spheres=[("ball", (0.0, 0.0, 0.0), 1.0, diffuse_material("paint", srgb))], sky=1.0)
    rgb = linear_srgb(render(scene, spp=32))[on_ball()].mean(axis=0)
    expected = colour.models.eotf_sRGB(np.array(srgb))
    np.testing.assert_allclose(rgb, expected, rtol=0.03, atol=0.005)


# ---------------------------------------------------------------- emitters


@pytest.mark.parametrize("mode, amount, two_sided, expected", [
    ("radiance", 3.0, False, 3.0),
    ("luminance", 3.0, False, 3.0),
    # A Lambertian surface of area A and radiance L emits pi L A from each emitting side.
    ("power", 100.0, False, 100.0 / (np.pi * 4 * np.pi * 0.8**2)),
    ("power", 100.0, True, 100.0 / (2 * np.pi * 4 * np.pi * 0.8**2)),
])
def test_lambertian_emitter_shows_its_radiance(mode, amount, two_sided, expected):
    material = diffuse_material("lamp", 0.0)
    material.setEmissive(True)
    emitter = n.emitter.Lambertian("emitter")
    emitter.setEmission(mode)
    getattr(emitter, "set" + mode.capitalize())(amount)
    emitter.setTwo_sided(two_sided)
    material.setEmitter(emitter)
    raw = render(build_scene(spheres=[("lamp", (0.0, 0.0, 0.0), 0.8, material)], sky=0.0), spp=16)
    assert raw.pixels()[:, :, 1][on_ball(radius=0.8)].mean() == pytest.approx(expected, rel=0.02)


# ---------------------------------------------------------------- sensors


def emitting_enclosure(spectrum):
    """A camera inside a large sphere whose inner side emits the spectrum's shape and reflects
    nothing; a black sky."""
    material = diffuse_material("walls", 0.0)
    material.setEmissive(True)
    emitter = n.emitter.Lambertian("emitter")
    emitter.setTwo_sided(True)
    emitter.setRadiance(3.0)
    emitter.setSpectrum(spectrum)
    material.setEmitter(emitter)
    return build_scene(spheres=[("walls", (0.0, 0.0, 0.0), 50.0, material)], sky=0.0, size=(8, 6))


@pytest.mark.parametrize("kelvin", [2500.0, 6500.0])
def test_spectral_boxes_of_a_black_body_follow_plancks_law(kelvin):
    body = n.spectrum.Blackbody("body")
    body.setTemperature(kelvin)
    boxes = n.sensor.Spectralbox("boxes")
    boxes.setBoxes(20)
    boxes.setMin_wavelength(380.0)
    boxes.setMax_wavelength(780.0)
    raw = render(with_sensor(emitting_enclosure(body), boxes), spp=1024)
    assert raw.channelCount() == 20
    centres = np.array([raw.channelWavelength(i) for i in range(20)])
    np.testing.assert_allclose(centres, (390 + 20 * np.arange(20)) * 1e-9)
    assert all(raw.isChannelSpectral(i) and raw.channelResponse(i) == "spectral" for i in range(20))
    measured = raw.pixels().reshape(-1, 20).mean(axis=0)
    planck = colour.sd_blackbody(kelvin, colour.SpectralShape(380, 780, 1))
    expected = np.array([planck.values[(planck.wavelengths >= lo) & (planck.wavelengths <= lo + 20)].mean()
                         for lo in 380 + 20 * np.arange(20)])
    # The shape of the curve: normalised, each box within the noise.
    np.testing.assert_allclose(measured / measured.sum(), expected / expected.sum(), rtol=0.03)


@pytest.mark.parametrize("quantity, expected", [("radiant", 0.02 * 200.0),
                                                ("photon", 0.02 * 200.0 * 550e-9 / (6.62607015e-34 * 299792458.0))])
def test_energy_sensor_gives_one_channel_of_the_band_s_energy(quantity, expected):
    sky = n.environment.Uniform("flat sky")
    sky.setRadiance("spectrum")
    sky.setRadiance_spectrum({"wavelength": np.array([380.0, 780.0]), "radiance": np.array([0.02, 0.02])})
    energy = n.sensor.Energy("energy")
    energy.setMin_wavelength(450.0)
    energy.setMax_wavelength(650.0)
    energy.setQuantity(quantity)
    raw = render(with_sensor(build_scene(environment=sky, spheres=[], size=(8, 6)), energy), spp=16)
    assert raw.channelCount() == 1 and raw.channelName(0) == "E"
    assert raw.isChannelEnergy(0) and raw.channelResponse(0) == "energy" and raw.channelWavelength(0) == 0.0
    # 0.02 W/(m2 sr nm) over 200 nm; photons at the band's mean wavelength for the flat spectrum.
    assert raw.pixels()[:, :, 0].mean() == pytest.approx(expected, rel=0.02)
    assert raw.getImage8bit().shape == (6, 8, 4)


def test_ciexyz_observer_and_efficacy_decide_the_channels():
    sensor = n.sensor.Ciexyz("eye")
    sensor.setObserver("cie1964_10deg")
    sensor.setLuminous_efficacy(1.0)
    raw = render(with_sensor(build_scene(spheres=[], sky=1.0, size=(8, 6)), sensor), spp=16)
    assert [raw.channelName(i) for i in range(3)] == ["X", "Y", "Z"]
    assert all(raw.isChannelLuminous(i) for i in range(3))
    # D65 of luminance 1 (683 lm/W, 2 degree observer) seen by the 10 degree observer at 1 lm/W.
    d65 = colour.SDS_ILLUMINANTS["D65"].copy().align(colour.SpectralShape(360, 830, 1))
    cmfs2 = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    k = 1.0 / (683.0 * colour.sd_to_XYZ(d65, cmfs=cmfs2, method="Integration", k=1)[1])
    cmfs = colour.MSDS_CMFS["CIE 1964 10 Degree Standard Observer"]
    expected = colour.sd_to_XYZ(d65, cmfs=cmfs, method="Integration", k=1) * k
    np.testing.assert_allclose(raw.pixels().reshape(-1, 3).mean(axis=0), expected, rtol=0.02)


# ---------------------------------------------------------------- dispersion


def glass_ball_before_a_lamp(b):
    """A ball of a Cauchy glass n = 1.5 + b / l^2 (l in micrometres) in front of a small lamp,
    seen through three spectral boxes centred on 450, 550 and 650 nm."""
    index = n.spectrum.Cauchy("flint")
    index.setA(1.5)
    index.setB(b)
    law = n.intlaw.Cfresnel("law")
    law.setN(index)
    glass = n.bsdf.Refractive("glass")
    glass.setInterface(law)
    material = n.material.Generic("glass")
    material.setBsdf(glass)
    scene = build_scene(spheres=[("ball", (0.0, 0.0, 0.0), 1.0, material), ("lamp", (1.0, 0.0, -3.0), 0.2, "lamp")],
                        sky=0.0, lamp=50.0, size=(40, 30))
    boxes = n.sensor.Spectralbox("boxes")
    boxes.setBoxes(3)
    boxes.setMin_wavelength(400.0)
    boxes.setMax_wavelength(700.0)
    return with_sensor(scene, boxes)


def centroids(raw):
    """The x centroid of the light in the 450 nm and in the 650 nm channel, in pixels."""
    p = raw.pixels()
    x = np.arange(p.shape[0])[:, None]
    return [float((p[:, :, c] * x).sum() / p[:, :, c].sum()) for c in (0, 2)]


def test_a_dispersive_glass_sends_blue_and_red_light_apart():
    blue, red = centroids(render(glass_ball_before_a_lamp(0.05), spp=24, threads=4))
    # n(450 nm) = 1.747 against n(650 nm) = 1.618: the lamp's image moves between the colours.
    assert abs(blue - red) > 0.6
    same_blue, same_red = centroids(render(glass_ball_before_a_lamp(0.0), spp=24, threads=4))
    assert abs(same_blue - same_red) < 0.2
