"""What a render hands back: channels that follow the instrument's sensor, in every result file,
the instrument and output nodes it was made with, and an 8-bit picture for every sensor."""
import warnings

import numpy as np
import pytest

from rawbuild import srgb_to_linear, with_instrument
from renderscene import Renderer, Watcher, build_scene, camera_of, local_renderer, with_sensor
from vezna import nerix

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

n = nerix.nodes


def render(scene, spp=4):
    r = local_renderer(spp=spp)
    w = Watcher(r)
    assert r.start(scene)
    assert w.wait_idle(60) and len(w.finished) == 1, [m[1] for m in w.messages]
    return w.finished[0]


def boxes_scene(count=41, sky=1.0):
    scene = build_scene(spheres=[], sky=sky, size=(6, 4))
    sensor = n.sensor.Spectralbox("boxes")
    sensor.setBoxes(count)
    camera_of(scene).setSensor(sensor)
    return scene


def test_spectral_channels_reach_every_raw_file(tmp_path):
    raw = render(boxes_scene())
    names = [raw.channelName(i) for i in range(raw.channelCount())]
    wavelengths = [raw.channelWavelength(i) for i in range(raw.channelCount())]
    # 41 boxes evenly dividing 375-785 nm: centres 380, 390, ... 780 nm.
    np.testing.assert_allclose(wavelengths, (380 + 10 * np.arange(41)) * 1e-9)
    assert len(set(names)) == 41
    for fmt, read in (("vzraw", nerix.Raw.readVzraw), ("exr", nerix.Raw.readOpenExr)):
        path = str(tmp_path / f"boxes.{fmt}")
        assert raw.writeRaw(path, fmt)
        back = read(path)
        assert [back.channelName(i) for i in range(back.channelCount())] == names
        np.testing.assert_allclose([back.channelWavelength(i) for i in range(41)], wavelengths, rtol=1e-6)
        np.testing.assert_allclose(back.pixels(), raw.pixels(), rtol=1e-5)
    assert raw.writeRaw(str(tmp_path / "boxes.csv"), "csv")
    header = (tmp_path / "boxes.csv").read_text().splitlines()[0]
    assert all(name in header for name in names)


def test_daylight_through_spectral_boxes_shows_as_neutral_grey():
    # The boxes are weighed by the CIE functions over their wavelengths: D65 light is white.
    image = render(boxes_scene(), spp=64).getImage8bit()[:, :, :3].reshape(-1, 3).astype(float).mean(axis=0)
    assert image.max() - image.min() < 6 and image.min() > 200


def test_the_result_carries_its_instrument_and_output():
    scene = boxes_scene(count=5)
    raw = render(scene)
    assert raw.getInstrumentName() == "camera"
    back = n.Scene("back")
    assert back.readBytes(raw.getInstrument())
    camera = back.getNodes()[0]
    assert camera.name() == "camera" and camera.typeName() == "stdcam"
    assert (camera.getXresolution(), camera.getYresolution()) == (6, 4)
    assert camera.getSensor().typeName() == "spectralbox" and camera.getSensor().getBoxes() == 5
    # Without an output node in the scene the result is shown as a plain RGB image.
    assert raw.getOutputName() == "image" and raw.getInstrumentOutput(0) == "image"
    output = n.Scene("output")
    assert output.readBytes(raw.getOutput()) and output.getNodes()[0].typeName() == "rgbimage"

    table = n.output.Table("as table")
    scene.add(table)
    raw = render(scene)
    assert raw.getOutputName() == "as table" and raw.getDefaultFormat() == "csv"


@pytest.mark.parametrize("sensor, channels", [
    (lambda: n.sensor.Energy("energy"), ["E"]),
    (lambda: n.sensor.Ciexyz("eye"), ["X", "Y", "Z"]),
])
def test_every_sensor_gives_a_picture(sensor, channels):
    scene = build_scene(sky=0.5, size=(8, 6))
    camera_of(scene).setSensor(sensor())
    raw = render(scene)
    assert [raw.channelName(i) for i in range(raw.channelCount())] == channels
    image = raw.getImage8bit()
    assert image.shape == (6, 8, 4) and image[:, :, :3].max() > 0


def test_custom_sensor_integrates_its_spectra():
    # 16384 samples: the red band's mean then spreads by about 0.4%, well inside the 3% asked.
    scene = build_scene(spheres=[], sky=1.0, size=(8, 8))
    custom = n.sensor.Custom("custom")
    blue, red = n.spectrum.Square("blue"), n.spectrum.Square("red")
    blue.setLower(420.0)
    blue.setUpper(480.0)
    red.setLower(600.0)
    red.setUpper(660.0)
    custom.setChild(blue)
    custom.setChild(red)
    camera_of(scene).setSensor(custom)
    raw = render(scene, spp=256)
    assert [raw.channelName(i) for i in range(2)] == ["blue", "red"]
    assert raw.channelResponse(0) == "unknown"
    # D65 (luminance 1) integrated over each 60 nm band, against the CIE D65 table.
    d65 = colour.SDS_ILLUMINANTS["D65"].copy().align(colour.SpectralShape(360, 830, 1))
    cmf = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    unit = 1 / (683 * np.sum(d65.values * cmf.values[:, 1]))
    expected = [np.sum(d65.values[(d65.wavelengths >= lo) & (d65.wavelengths < lo + 60)]) * unit for lo in (420, 600)]
    np.testing.assert_allclose(raw.pixels().reshape(-1, 2).mean(axis=0), expected, rtol=0.03)


def test_a_render_server_sends_the_sensor_s_channels():
    r = Renderer()
    r.setParameter("num_threads", 1)
    r.setParameter("local_remote_server", "true")
    r.addRemoteNode()
    # 16 samples of 24 pixels: the boxes' means stand well inside the 5% asked.
    r.setHaltCondition(time=0, spp=16, action=Renderer.stops)
    w = Watcher(r)
    sensor = n.sensor.Spectralbox("boxes")
    sensor.setBoxes(4)
    sensor.setMin_wavelength(380.0)
    sensor.setMax_wavelength(780.0)
    scene = with_sensor(build_scene(spheres=[], sky=1.0, size=(6, 4)), sensor)
    data = scene.print()
    assert r.startData(data, len(data.encode()))
    assert w.wait_idle(60) and len(w.finished) == 1, [m[1] for m in w.messages]
    raw = w.finished[0]
    assert raw.channelCount() == 4 and raw.SPP() >= 16  # every sample came from the server
    # D65 of luminance 1 over each 100 nm box.
    d65 = colour.SDS_ILLUMINANTS["D65"].copy().align(colour.SpectralShape(360, 830, 1))
    cmf = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    unit = 1 / (683 * np.sum(d65.values * cmf.values[:, 1]))
    expected = [np.sum(d65.values[(d65.wavelengths >= lo) & (d65.wavelengths < lo + 100)]) * unit
                for lo in (380, 480, 580, 680)]
    np.testing.assert_allclose(raw.pixels().reshape(-1, 4).mean(axis=0), expected, rtol=0.05)


def test_a_result_too_large_to_hold_ends_the_render_at_once():
    # 2048 x 2048 pixels of 41 boxes: more values than a result holds. The render ends cleanly at
    # once, saying why, instead of rendering what could never be handed over.
    scene = build_scene(spheres=[], sky=1.0, size=(2048, 2048))
    sensor = n.sensor.Spectralbox("boxes")
    sensor.setBoxes(41)
    camera_of(scene).setSensor(sensor)
    r = local_renderer(spp=1)
    w = Watcher(r)
    assert r.start(scene)
    assert w.wait_idle(60)
    assert len(w.finished) == 1 and not w.finished[0].isValid()
    errors = [m[1] for m in w.messages if m[2] == nerix.messageType.Error]
    assert any("not enough memory" in e and "41 channels" in e for e in errors), errors


def mirror_box(size):
    """A closed white box with a red and a green wall, lit by a ceiling panel that the camera does
    not see, and a mirror ball: light from the panel by way of the ball (a caustic) can only be
    found by chance, so a few pixels come out far too bright (fireflies)."""
    scene = n.Scene("box")
    camera = n.instrument.Stdcam("camera")
    camera.setPosition([0.0, 0.9, 0.95])
    camera.setTarget([0.0, 0.9, 0.0])
    camera.setUp([0.0, 1.0, 0.0])
    camera.setFov(75.0)
    camera.setXresolution(size[0])
    camera.setYresolution(size[1])
    dark = n.environment.Uniform("dark")
    dark.setRadiance_value(0.0)
    setup = n.setup.Default("main")
    setup.setInstrument("camera")
    setup.setEnvironment("dark")
    setup.setMax_path_length(8)
    materials = {}
    for name, reflectance in (("white", 0.75), ("red", (0.7, 0.1, 0.1)), ("green", (0.1, 0.6, 0.1))):
        materials[name] = n.material.Generic(name)
        bsdf = materials[name].getBsdf()
        if isinstance(reflectance, tuple):
            bsdf.setReflectance("color")
            bsdf.setReflectance_color({"space": "srgb", "coord": list(reflectance)})
        else:
            bsdf.setReflectance_value(reflectance)
    materials["lamp"] = n.material.Generic("lamp")
    materials["lamp"].setEmissive(True)
    materials["lamp"].getEmitter().setRadiance(8.0)
    materials["mirror"] = n.material.Generic("mirror")
    materials["mirror"].setBsdf(n.bsdf.Reflective("bsdf"))
    for node in [camera, dark, setup, *materials.values()]:
        scene.add(node)

    def place(name, geometry, material, transform=np.eye(4)):
        scene.add(geometry)
        inst = n.Instance()
        inst.setGeometryName(name)
        inst.setTransform(transform)
        inst.setMaterial(materials[material])
        scene.add(inst)

    quads = {
        "floor": ([[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]], "white"),
        "ceiling": ([[-1, 2, -1], [-1, 2, 1], [1, 2, 1], [1, 2, -1]], "white"),
        "back": ([[-1, 0, -1], [-1, 2, -1], [1, 2, -1], [1, 0, -1]], "white"),
        "front": ([[-1, 0, 1], [1, 0, 1], [1, 2, 1], [-1, 2, 1]], "white"),
        "left": ([[-1, 0, -1], [-1, 0, 1], [-1, 2, 1], [-1, 2, -1]], "red"),
        "right": ([[1, 0, -1], [1, 2, -1], [1, 2, 1], [1, 0, 1]], "green"),
        "panel": ([[-0.3, 1.99, -0.3], [0.3, 1.99, -0.3], [0.3, 1.99, 0.3], [-0.3, 1.99, 0.3]], "lamp"),
    }
    for name, (corners, material) in quads.items():
        mesh = n.geometries.Mesh(name, np.array(corners, dtype=np.float64), np.zeros((0, 3)),
                                 np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32))
        place(name, mesh, material)
    ball = np.eye(4)
    ball[:3, 3] = (0.3, 0.35, -0.4)
    place("ball", n.geometries.Sphere("ball", 0.35), "mirror", ball)
    return scene


def test_renders_of_one_scene_keep_their_white_point():
    # The same scene rendered again and again to the same sample count: the fireflies fall on
    # other pixels each time, the automatic exposure stays within 2%.
    values = [render(mirror_box((96, 96)), spp=64).getAutoRangeValue() for _ in range(5)]
    assert max(values) / min(values) - 1 < 0.02, values


def remote_render(scene, spp=4):
    r = Renderer()
    r.setParameter("num_threads", 1)
    r.setParameter("local_remote_server", "true")
    r.addRemoteNode()
    r.setHaltCondition(time=0, spp=spp, action=Renderer.stops)
    w = Watcher(r)
    data = scene.print()
    assert r.startData(data, len(data.encode()))
    assert w.wait_idle(60) and len(w.finished) == 1, [m[1] for m in w.messages]
    return w.finished[0]


@pytest.mark.parametrize("how", [render, remote_render], ids=["local", "render server"])
def test_the_camera_s_exposure_reaches_the_picture(how):
    scene = build_scene(size=(12, 8))
    assert camera_of(scene).setExposure(0.5)
    raw = how(scene)
    back = n.Scene("back")
    assert back.readBytes(raw.getInstrument())
    assert back.getNodes()[0].getExposure() == 0.5
    # The same result shown with exposure 1: twice as bright wherever neither is clipped.
    full = with_instrument(raw.copy(), n.instrument.Stdcam("camera"))
    assert full.getAutoRangeValue() == raw.getAutoRangeValue()
    half, base = srgb_to_linear(raw.getImage8bit()), srgb_to_linear(full.getImage8bit())
    unclipped = (base > 0.05) & (base < 0.9)
    assert unclipped.sum() > 50
    np.testing.assert_allclose(half[unclipped], 0.5 * base[unclipped], rtol=0.04, atol=0.002)
