"""The renderer against what light does: furnaces, colour under daylight, Planck's law through a
spectral sensor, an energy sensor and the dispersion of a glass. Reference values come from
colour-science, an independent implementation of the CIE tables and of Planck's law."""
import warnings

import numpy as np
import pytest

from renderscene import Watcher, build_scene, camera_of, local_renderer, pixel_rays, sphere_distance, with_sensor
from vezna import nerix

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

n = nerix.nodes

XYZ_TO_SRGB = np.array([[3.2404542, -1.5371385, -0.4985314],
                        [-0.9692660, 1.8760108, 0.0415560],
                        [0.0556434, -0.2040259, 1.0572252]])


def render_watched(scene, spp, threads=2):
    """The watcher of a finished render: its result and its messages."""
    r = local_renderer(threads=threads, spp=spp)
    w = Watcher(r)
    assert r.start(scene)
    assert w.wait_idle(60) and len(w.finished) == 1, [m[1] for m in w.messages]
    return w


def render(scene, spp, threads=2):
    return render_watched(scene, spp, threads).finished[0]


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
    # Seeded: the furnace tests bound every pixel, and a bound on the largest of 192 noisy pixels
    # is one a fresh draw now and then passes over.
    setup.setSeed(3)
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


def emitting_material(name, mode, amount, two_sided=False, spectrum=None):
    """A material that reflects nothing and emits `amount` in the unit of `mode` (radiance,
    power or luminance), with the emitter's own spectrum (a 6500 K black body) unless given."""
    material = diffuse_material(name, 0.0)
    material.setEmissive(True)
    emitter = n.emitter.Lambertian("emitter")
    emitter.setEmission(mode)
    getattr(emitter, "set" + mode.capitalize())(amount)
    emitter.setTwo_sided(two_sided)
    if spectrum is not None:
        emitter.setSpectrum(spectrum)
    material.setEmitter(emitter)
    return material


def blackbody_luminance_per_watt(kelvin=6500.0, lo=380.0, hi=780.0):
    """Y (683 lm/W, cd/m2) of a black body's radiance of 1 W/(m2 sr) over [lo, hi] nm."""
    shape = colour.SpectralShape(360, 830, 1)
    body = colour.sd_blackbody(kelvin, shape).values
    ybar = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"].copy().align(shape).values[:, 1]
    inside = (shape.wavelengths >= lo) & (shape.wavelengths <= hi)

    def per_nm(f):  # the trapezoid rule on the 1 nm grid
        return f.sum() - (f[0] + f[-1]) / 2

    return 683.0 * per_nm(body * ybar) / per_nm(body[inside])


SPHERE_AREA = 4 * np.pi * 0.8**2


@pytest.mark.parametrize("mode, amount, two_sided, radiance", [
    ("luminance", 3.0, False, None),  # cd/m2: Y itself
    ("radiance", 3.0, False, 3.0),    # W/(m2 sr) over the setup's wavelengths
    # A Lambertian surface of area A and radiance L emits pi L A from each emitting side.
    ("power", 100.0, False, 100.0 / (np.pi * SPHERE_AREA)),
    ("power", 100.0, True, 100.0 / (2 * np.pi * SPHERE_AREA)),
])
def test_lambertian_emitter_shows_its_amount(mode, amount, two_sided, radiance):
    material = emitting_material("lamp", mode, amount, two_sided)
    raw = render(build_scene(spheres=[("lamp", (0.0, 0.0, 0.0), 0.8, material)], sky=0.0), spp=16)
    expected = amount if radiance is None else radiance * blackbody_luminance_per_watt()
    assert raw.pixels()[:, :, 1][on_ball(radius=0.8)].mean() == pytest.approx(expected, rel=0.02)


def band(lo, hi):
    square = n.spectrum.Square("band")
    square.setLower(lo)
    square.setUpper(hi)
    square.setValue(1.0)
    square.setOutside(0.0)
    return square


PANEL_SIZE, PANEL_FOV = (16, 12), 7.5


def panel_scene(mode, amount, two_sided):
    """A panel of 0.8 x 0.5 m (0.4 m2) facing the camera, emitting light of 450-650 nm, before a
    black sky; an energy sensor of 380-780 nm, the setup's wavelengths."""
    material = emitting_material("panel", mode, amount, two_sided, band(450.0, 650.0))
    scene = build_scene(spheres=[], sky=0.0, size=PANEL_SIZE, fov=PANEL_FOV)
    corners = np.array([[-0.4, -0.25, 0.0], [0.4, -0.25, 0.0], [0.4, 0.25, 0.0], [-0.4, 0.25, 0.0]])
    scene.add(n.geometries.Mesh("panel", corners, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]])))
    inst = n.Instance()
    inst.setGeometryName("panel")
    inst.setMaterial(material)
    scene.add(inst)
    return with_sensor(scene, n.sensor.Energy("energy"))


def on_panel(margin=0.05):
    o, d = pixel_rays(fov=PANEL_FOV, size=PANEL_SIZE)
    p = o - d * (o[..., 2] / d[..., 2])[..., None]
    return (np.abs(p[..., 0]) < 0.4 - margin) & (np.abs(p[..., 1]) < 0.25 - margin)


@pytest.mark.parametrize("mode, amount, two_sided, expected", [
    ("radiance", 2.0, False, 2.0),
    # 10 W from 0.4 m2: 10 / (pi 0.4) W/(m2 sr), half of it on each side of a two-sided panel.
    ("power", 10.0, False, 10.0 / (np.pi * 0.4)),
    ("power", 10.0, True, 10.0 / (2 * np.pi * 0.4)),
])
def test_emitter_amounts_are_radiometric_through_an_energy_sensor(mode, amount, two_sided, expected):
    raw = render(panel_scene(mode, amount, two_sided), spp=8)
    e = raw.pixels()[:, :, 0]
    panel = on_panel()
    assert panel.sum() >= 80
    # Two of the four wavelengths of every path, 100 nm apart, fall in the 200 nm band: no noise.
    np.testing.assert_allclose(e[panel], expected, rtol=1e-4)


@pytest.mark.parametrize("where, scales", [
    ("geometry", (1.0,)),
    ("geometry", (1.0, 1.0)),
    ("geometry", (1.0, 1.0, 1.0, 1.0)),
    ("geometry", (1.0, 3.0)),  # another instance three times as large
    ("geometry", (2.0, 1.0)),  # the one in view twice as large: four times the area
    ("instance", (1.0, 1.0)),
])
def test_each_instance_that_shows_a_power_emitter_emits_its_power(where, scales):
    # The 0.8 x 0.5 m panel emitting 10 W, its material set on the geometry or on each instance:
    # every instance emits the 10 W from its own area. The first one is in view, the others far
    # behind it.
    material = emitting_material("panel", "power", 10.0, False, band(450.0, 650.0))
    scene = build_scene(spheres=[], sky=0.0, size=PANEL_SIZE, fov=PANEL_FOV)
    vertices, tris = panel_grid()
    panel = n.geometries.Mesh("panel", vertices, np.zeros((0, 3), np.float32), tris)
    if where == "geometry":
        panel.setMaterial(material)
    scene.add(panel)
    for k, scale in enumerate(scales):
        inst = n.Instance()
        inst.setGeometryName("panel")
        if where == "instance":
            inst.setMaterial(material)
        m = np.diag([scale, scale, scale, 1.0])
        m[2, 3] = -100.0 * k
        inst.setTransform(m)
        scene.add(inst)
    e = render(with_sensor(scene, n.sensor.Energy("energy")), spp=8).pixels()[:, :, 0]
    np.testing.assert_allclose(e[on_panel()], 10.0 / (np.pi * 0.4 * scales[0] ** 2), rtol=1e-4)


def test_each_instance_of_a_power_emitter_adds_the_same_light_to_a_floor():
    # 10 W panels facing down, 2 m above the floor and 2 m beside the camera's axis, out of the
    # picture, a quarter turn about that axis from one another: each lights the square picture
    # of the floor alike, so that two and four of them give two and four times the light of one.
    floor = np.array([[-20, -20, 0], [20, -20, 0], [20, 20, 0], [-20, 20, 0]], dtype=np.float64)

    def floor_light(count):
        scene = build_scene(spheres=[], sky=0.0, size=(24, 24))
        scene.add(n.geometries.Mesh("floor", floor, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]])))
        inst = n.Instance()
        inst.setGeometryName("floor")
        inst.setMaterial(diffuse_material("floor", 0.5))
        scene.add(inst)
        vertices, tris = panel_grid()
        panel = n.geometries.Mesh("panel", vertices, np.zeros((0, 3), np.float32), tris)
        panel.setMaterial(emitting_material("panel", "power", 10.0, False, band(450.0, 650.0)))
        scene.add(panel)
        for turn in (0, 2, 1, 3)[:count]:
            a = turn * np.pi / 2
            place = np.eye(4)
            place[:2, :2] = [[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]
            place[:3, 3] = [2 * np.cos(a), 2 * np.sin(a), 2.0]
            inst = n.Instance()
            inst.setGeometryName("panel")
            inst.setTransform(place @ np.diag([1.0, -1.0, -1.0, 1.0]))  # its front down
            scene.add(inst)
        return render(with_sensor(scene, n.sensor.Energy("energy")), spp=64, threads=4).pixels()[:, :, 0].mean()

    one, two, four = floor_light(1), floor_light(2), floor_light(4)
    assert one > 0
    assert [two / one, four / one] == pytest.approx([2.0, 4.0], rel=0.02)


def panel_grid(cells=4):
    """The 0.8 x 0.5 m panel at z = 0, its front (the winding's normal) towards +z, in cells x cells
    squares: enough triangles that they are not tested one by one but traced through Embree."""
    xs, ys = np.linspace(-0.4, 0.4, cells + 1), np.linspace(-0.25, 0.25, cells + 1)
    vertices = np.array([[x, y, 0.0] for y in ys for x in xs])
    tris = []
    for j in range(cells):
        for i in range(cells):
            a = j * (cells + 1) + i
            tris += [[a, a + 1, a + cells + 2], [a, a + cells + 2, a + cells + 1]]
    return vertices, np.array(tris)


@pytest.mark.parametrize("instances", [1, 2])
@pytest.mark.parametrize("diagonal, lit", [
    ((1, 1, 1), True),     # as made: its front towards the camera
    ((-1, 1, 1), True),    # mirrored across x = 0: the same place, its front still towards +z
    ((1, -1, -1), False),  # turned half round about x: its back towards the camera
    ((1, 1, -1), False),   # mirrored across z = 0: its front away from the camera
])
def test_a_one_sided_emitter_shows_its_front_wherever_an_instance_places_it(instances, diagonal, lit):
    # One instance of a mesh places its triangles in world space, several share one copy: both
    # must decide the emitting side the same way.
    material = emitting_material("panel", "radiance", 2.0, False, band(450.0, 650.0))
    scene = build_scene(spheres=[], sky=0.0, size=PANEL_SIZE, fov=PANEL_FOV)
    vertices, tris = panel_grid()
    scene.add(n.geometries.Mesh("panel", vertices, np.zeros((0, 3), np.float32), tris))
    for k in range(instances):
        inst = n.Instance()
        inst.setGeometryName("panel")
        inst.setMaterial(material)
        m = np.diag([*diagonal, 1.0])
        m[2, 3] = -100.0 * k  # the others far behind, out of the picture
        inst.setTransform(m)
        scene.add(inst)
    raw = render(with_sensor(scene, n.sensor.Energy("energy")), spp=8)
    e = raw.pixels()[:, :, 0]
    np.testing.assert_allclose(e[on_panel()], 2.0 if lit else 0.0, rtol=1e-4)


def test_a_shared_mesh_is_shaded_as_one_placed_in_world_space():
    # The panel turned 35 degrees about y, then stretched unevenly: its normal is not the turned
    # one, and a shared mesh's normal must come out as a mesh's in world space does. A lamp beside
    # the camera, out of the picture, lights it by the cosine of that normal.
    turn = np.radians(35.0)
    rotation = np.array([[np.cos(turn), 0, np.sin(turn)], [0, 1, 0], [-np.sin(turn), 0, np.cos(turn)]])
    place = np.eye(4)
    place[:3, :3] = np.diag([1.6, 1.0, 0.6]) @ rotation

    def image(instances):
        scene = build_scene(spheres=[("bulb", (1.5, 1.2, 1.5), 0.3, "lamp")], sky=0.0, fov=20.0, size=(32, 24))
        vertices, tris = panel_grid()
        scene.add(n.geometries.Mesh("panel", vertices, np.zeros((0, 3), np.float32), tris))
        for k in range(instances):
            inst = n.Instance()
            inst.setGeometryName("panel")
            inst.setMaterial([m for m in scene.getNodes() if m.name() == "diffuse"][0])
            m = place.copy()
            m[0, 3] = 100.0 * k  # the others far to the side, out of the picture
            inst.setTransform(m)
            scene.add(inst)
        return render(scene, spp=512).pixels()[:, :, 1]

    alone, shared = image(1), image(2)
    assert (alone > 0).sum() >= 40
    # Each sum is within 0.5% of its mean (one standard deviation); a normal turned the wrong way
    # for the stretch moves it by a tenth.
    assert shared.sum() == pytest.approx(alone.sum(), rel=0.03)


@pytest.mark.parametrize("mode, infrared, radius, said", [
    # An amount cannot be made of a spectrum that is zero over the setup's 380-780 nm...
    ("radiance", True, 0.8, "380 and 780 nm"),
    ("luminance", True, 0.8, "380 and 780 nm"),
    ("power", True, 0.8, "380 and 780 nm"),
    # ...nor a power emitted from no area.
    ("power", False, 0.0, "no area"),
])
def test_an_emitter_that_cannot_emit_its_amount_says_so(mode, infrared, radius, said):
    material = emitting_material("lamp", mode, 2.0, spectrum=band(800.0, 900.0) if infrared else None)
    w = render_watched(build_scene(spheres=[("lamp", (0.0, 0.0, 0.0), radius, material)], sky=0.0), spp=1)
    notes = [m for m in w.messages if 'emitter "emitter"' in m[1] and said in m[1]]
    assert len(notes) == 1 and notes[0][0] == "emitter/emitter", w.messages
    assert (w.finished[0].pixels() == 0).all()


# ---------------------------------------------------------------- sensors


def emitting_enclosure(spectrum, mode="radiance", amount=3.0, wavelengths=None):
    """A camera inside a large sphere whose inner side emits the spectrum's shape and reflects
    nothing; a black sky; the setup's wavelengths (lo, hi) when given."""
    material = emitting_material("walls", mode, amount, True, spectrum)
    scene = build_scene(spheres=[("walls", (0.0, 0.0, 0.0), 50.0, material)], sky=0.0, size=(8, 6))
    if wavelengths is not None:
        setup = [node for node in scene.getNodes() if node.className() == "setup"][0]
        setup.setWavelength_min(wavelengths[0])
        setup.setWavelength_max(wavelengths[1])
    return scene


@pytest.mark.parametrize("kelvin", [350.0, 2500.0, 6500.0])
def test_spectral_boxes_of_a_black_body_follow_plancks_law(kelvin):
    body = n.spectrum.Blackbody("body")
    body.setTemperature(kelvin)
    boxes = n.sensor.Spectralbox("boxes")
    boxes.setBoxes(20)
    boxes.setMin_wavelength(380.0)
    boxes.setMax_wavelength(780.0)
    raw = render(with_sensor(emitting_enclosure(body), boxes), spp=4096, threads=4)
    assert raw.channelCount() == 20
    centres = np.array([raw.channelWavelength(i) for i in range(20)])
    np.testing.assert_allclose(centres, (390 + 20 * np.arange(20)) * 1e-9)
    assert all(raw.isChannelSpectral(i) and raw.channelResponse(i) == "spectral" for i in range(20))
    measured = raw.pixels().reshape(-1, 20).mean(axis=0)
    # Each box's integral (the trapezoid rule on a grid fine enough for the steep curve of a cold
    # body, which spans 24 orders of magnitude over 380-780 nm at 350 K).
    nm = (380.0 + 20 * np.arange(20))[:, None] + np.linspace(0.0, 20.0, 401)
    planck = colour.colorimetry.planck_law(nm.ravel() * 1e-9, kelvin).reshape(nm.shape)
    expected = ((planck[:, 1:] + planck[:, :-1]) / 2 * np.diff(nm, axis=1)).sum(axis=1)
    # The shape of the curve: normalised, each box within the noise.
    np.testing.assert_allclose(measured / measured.sum(), expected / expected.sum(), rtol=0.03)


@pytest.mark.parametrize("kelvin", [300.0, 350.0, 400.0, 450.0, 1000.0, 6500.0])
def test_a_black_body_of_any_temperature_shows_the_luminance_it_is_given(kelvin):
    # Cold bodies emit almost all their visible light at the red end of the setup's wavelengths,
    # where a lane's Planck term spans many orders of magnitude.
    body = n.spectrum.Blackbody("body")
    body.setTemperature(kelvin)
    pixels = render(emitting_enclosure(body, "luminance", 100.0), spp=8192, threads=4).pixels()
    assert np.isfinite(pixels).all()
    y, error = mean_and_error(pixels[:, :, 1])
    assert error < 1.0 and abs(y - 100.0) < 4 * error, (y, error)


def boxes_500_to_700():
    """Ten spectral boxes of 20 nm from 500 to 700 nm."""
    boxes = n.sensor.Spectralbox("boxes")
    boxes.setBoxes(10)
    boxes.setMin_wavelength(500.0)
    boxes.setMax_wavelength(700.0)
    return boxes


def sodium_line():
    """A line 0.6 nm wide at its base, at 589.3 nm."""
    line = n.spectrum.Tabulated("sodium")
    line.setData({"wavelength": np.array([589.0, 589.3, 589.6]), "value": np.array([0.0, 1.0, 0.0])})
    return line


def mean_and_error(values):
    values = np.asarray(values, dtype=np.float64).ravel()
    return values.mean(), values.std(ddof=1) / np.sqrt(values.size)


def test_a_narrow_line_renders_its_luminance_and_all_its_energy_in_its_box():
    # Far narrower than a nanometre: a ciexyz sensor sees the luminance it was given.
    scene = emitting_enclosure(sodium_line(), "luminance", 100.0, wavelengths=(500.0, 700.0))
    y, error = mean_and_error(render(scene, spp=8192, threads=4).pixels()[:, :, 1])
    assert error < 2.0 and abs(y - 100.0) < 4 * error, (y, error)
    # Its radiance is 100 cd/m2 over 683 lm/W times y-bar there (linear within the nanometre, so
    # the line's mean of it is its value at the centre): all of it in the box of 580-600 nm.
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    radiance = 100.0 / (683.0 * np.interp(589.3, cmfs.wavelengths, cmfs.values[:, 1]))
    scene = emitting_enclosure(sodium_line(), "luminance", 100.0, wavelengths=(500.0, 700.0))
    boxes = render(with_sensor(scene, boxes_500_to_700()), spp=8192, threads=4).pixels()
    assert boxes.shape[2] == 10
    box, error = mean_and_error(boxes[:, :, 4])
    assert error < 0.03 * radiance and abs(box - radiance) < 4 * error, (box, radiance, error)
    others = np.delete(boxes, 4, axis=2)
    assert (others == 0).all()


def test_a_square_spectrum_s_steps_stay_in_their_boxes():
    # 3 W/(m2 sr) over 540-600 nm: 1 in each of the three boxes between, nothing beside them.
    square = band(540.0, 600.0)
    scene = emitting_enclosure(square, "radiance", 3.0, wavelengths=(500.0, 700.0))
    boxes = render(with_sensor(scene, boxes_500_to_700()), spp=256, threads=4).pixels()
    for k in range(10):
        if k in (2, 3, 4):
            value, error = mean_and_error(boxes[:, :, k])
            assert abs(value - 1.0) < max(4 * error, 1e-9) and error < 0.05, (k, value, error)
        else:
            assert (boxes[:, :, k] == 0).all(), k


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


@pytest.mark.parametrize("sensor, wavelengths, expected", [
    # The defaults: 41 boxes of 10 nm over 375-785 nm, 380-780 nm simulated: the end ones half out.
    (("spectralbox", 41, None, None), None, [0.2] * 41),
    # Boxes of 100 nm over 300-800 nm, 400-700 nm simulated: the end ones wholly out.
    (("spectralbox", 5, 300.0, 800.0), (400.0, 700.0), [0.0, 2.0, 2.0, 2.0, 0.0]),
    # An energy band of 500 nm, 300 of them simulated.
    (("energy", 1, 300.0, 800.0), (400.0, 700.0), [10.0]),
    (("spectralbox", 4, 400.0, 700.0), (400.0, 700.0), [1.5] * 4),
])
def test_boxes_reaching_past_the_setup_s_wavelengths_read_the_mean_of_what_is_simulated(sensor, wavelengths, expected):
    # A flat 0.02 W/(m2 sr nm): a box reads its width times the mean over its simulated part
    # (as the boxes wholly inside do), and a box wholly outside reads 0, under one warning that
    # names the sensor and both ranges.
    kind, count, lo, hi = sensor
    node = n.sensor.Spectralbox("boxes") if kind == "spectralbox" else n.sensor.Energy("boxes")
    if kind == "spectralbox":
        node.setBoxes(count)
    if lo is not None:
        node.setMin_wavelength(lo)
        node.setMax_wavelength(hi)
    sky = n.environment.Uniform("flat sky")
    sky.setRadiance("spectrum")
    sky.setRadiance_spectrum({"wavelength": np.array([200.0, 2500.0]), "radiance": np.array([0.02, 0.02])})
    scene = build_scene(environment=sky, spheres=[], size=(8, 6))
    setup = [node for node in scene.getNodes() if node.className() == "setup"][0]
    if wavelengths is not None:
        setup.setWavelength_min(wavelengths[0])
        setup.setWavelength_max(wavelengths[1])
    w = render_watched(with_sensor(scene, node), spp=2048, threads=4)
    pixels = w.finished[0].pixels()
    assert pixels.shape[2] == len(expected)
    for k, value in enumerate(expected):
        mean, error = mean_and_error(pixels[:, :, k])
        assert abs(mean - value) <= max(4 * error, 1e-6 * value) and error < 0.02 * max(value, 1.0), (k, mean, error)
    warnings = [m for m in w.messages if "reach" in m[1]]
    sensor_range = "%g to %g nm" % ((lo, hi) if lo is not None else (375, 785))
    simulated = "%g to %g nm" % (wavelengths or (380, 780))
    if sensor_range == simulated:
        assert warnings == []
    else:
        assert len(warnings) == 1, w.messages
        node_path, text, level = warnings[0]
        name = camera_of(scene).getSensor().name()  # as the camera holds it
        assert node_path == "sensor/" + name and 'sensor "%s"' % name in text and level == nerix.messageType.Warning
        assert sensor_range in text and simulated in text, text


def test_ciexyz_observer_and_efficacy_decide_the_channels():
    sensor = n.sensor.Ciexyz("eye")
    sensor.setObserver("cie1964_10deg")
    sensor.setLuminous_efficacy(1.0)
    # 64 samples: the mean of Z then has a spread of about 0.35%, well inside the 2% asked.
    raw = render(with_sensor(build_scene(spheres=[], sky=1.0, size=(8, 6)), sensor), spp=64)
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
                        sky=0.0, lamp=50.0, size=(40, 30), fov=22.7)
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
    blue, red = centroids(render(glass_ball_before_a_lamp(0.05), spp=48, threads=4))
    # n(450 nm) = 1.747 against n(650 nm) = 1.618: the lamp's image moves between the colours.
    assert abs(blue - red) > 0.6
    same_blue, same_red = centroids(render(glass_ball_before_a_lamp(0.0), spp=48, threads=4))
    assert abs(same_blue - same_red) < 0.2
