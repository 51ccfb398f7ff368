"""Raw results: the record, inspection and the pixel and image arrays."""
import gc
import math

import numpy as np
import pytest

from rawbuild import ENERGY, RGB, XYZ, build, builder, spectral  # noqa: F401  (fixtures)
from rawbuild import srgb_to_linear, with_instrument
from renderscene import Watcher, build_scene, local_renderer
from vezna import nerix

Q = nerix.Raw.quantity


def ramp(w, h, c, scale=1.0):
    x, y, ch = np.meshgrid(np.arange(w), np.arange(h), np.arange(c), indexing="ij")
    return (1 + 10 * x + y + ch / 10.0) * scale


# ---------------------------------------------------------------- record and enumeration

def test_quantity_enumeration_is_exported_on_raw():
    names = ["Raw", "SensorIrradiance", "SceneRadiance", "SceneIrradiance", "SensorPower", "SensorExposure",
             "ComputedBSDF"]
    for value, name in enumerate(names):
        member = getattr(Q, name)
        assert int(member) == value
        assert getattr(nerix.Raw, name) == member
    assert Q.__doc__.startswith("Enumerator for raw quantities")
    assert Q.SceneRadiance == 2 and (Q.SensorPower | 1) == 5 and Q.SensorPower > 3


def test_raw_has_no_constructor_and_documents_how_to_get_one():
    with pytest.raises(TypeError):
        nerix.Raw()
    assert "Aims to handle Vezna's outputs" in nerix.Raw.__doc__
    assert issubclass(nerix.Raw, nerix.CRawHandler)
    assert "vezna.nerix.Raw.quantity" in nerix.Raw.getLightQuantity.__doc__
    assert "vezna.nerix.Raw.filter" in nerix.Raw.getImage8bit.__doc__


def test_image8bit_info_repr_and_read_only(build, builder):
    raw = build(4, 2, XYZ, ramp(4, 2, 3))
    builder.lib.nerixTest_rawSetImageLayout(builder.last_handle(), True, 4, 2, 16, 8)
    info = raw.getImage8bitInfo()
    assert info.succeed
    assert repr(info) == "Image8bitInfo => width: 4 height: 2 stride: 16 alignment: 8"
    with pytest.raises(AttributeError):
        info.width = 3
    with pytest.raises(TypeError):
        nerix.Image8bitInfo()


# ---------------------------------------------------------------- inspection

SENSORS = [
    pytest.param(XYZ, ["X", "Y", "Z"], "luminous", id="xyz"),
    pytest.param(ENERGY, ["E"], "energy", id="energy"),
    pytest.param(spectral(41), [f"S{i}" for i in range(41)], "spectral", id="spectral"),
]


@pytest.mark.parametrize("spec, names, response", SENSORS)
def test_channels_of_each_sensor(build, spec, names, response):
    raw = build(3, 2, spec, ramp(3, 2, len(names)))
    assert raw.channelCount() == len(names)
    for i, name in enumerate(names):
        assert raw.channelName(i) == name
        assert raw.channelIndex(name) == i and raw.hasChannel(name)
        assert raw.channelResponse(i) == response
        assert raw.isChannelLuminous(i) == (response == "luminous")
        assert raw.isChannelEnergy(i) == (response == "energy")
        assert raw.isChannelSpectral(i) == (response == "spectral")
        expected = (380 + 10 * i) * 1e-9 if response == "spectral" else 0.0
        assert raw.channelWavelength(idx=i) == pytest.approx(expected)
    assert raw.channelIndex("nosuch") == -1 and not raw.hasChannel("nosuch")
    with pytest.raises(RuntimeError, match="basic_string: construction from null is not valid"):
        raw.channelName(len(names))


def test_statistics(build):
    raw = build(2, 2, ENERGY, samples=4, render_time=8.0, draft=True,
                extra_samples=[(0, 0, [1.0]), (0, 0, [2.0])])
    assert raw.width() == 2 and raw.height() == 2
    assert raw.renderTime() == 8.0
    assert raw.SPP() == pytest.approx(18 / 4)
    assert raw.SPS() == pytest.approx(18 / 8)
    assert raw.isDraft()


def test_quantities_and_light_values(build):
    values = ramp(3, 2, 3)
    raw = build(3, 2, XYZ, values, quantities=[(Q.SensorPower, 2.0), (Q.SceneRadiance, 0.25)])
    assert raw.getQuantityCount() == 3
    got = [raw.getQuantity(i) for i in range(raw.getQuantityCount())]
    assert got == [Q.Raw, Q.SensorPower, Q.SceneRadiance]
    assert all(isinstance(q, Q) for q in got)
    assert raw.getLightQuantity(1, 2, 1, Q.Raw) == pytest.approx(values[2, 1, 1])
    assert raw.getLightQuantity(chan=1, x=2, y=1, quantity=Q.SensorPower) == pytest.approx(2 * values[2, 1, 1])
    np.testing.assert_allclose(raw.pixels(Q.SceneRadiance), 0.25 * values, rtol=1e-6)
    assert np.isnan(raw.pixels(Q.SensorExposure)).all()  # not provided by this result
    with pytest.raises(TypeError):
        raw.getLightQuantity(0, 0, 0, 2)  # only members of Raw.quantity


def test_instrument_output_and_headers(build):
    raw = build(3, 2, ENERGY, instrument="camera", presets=["rgb", "table"],
                output={"name": "table", "kind": "table", "formats": ["csv"], "default": "csv",
                        "x": ["0 deg", "45 deg", "90 deg"]})
    assert raw.getInstrumentName() == "camera"
    assert [raw.getInstrumentOutput(i) for i in range(2)] == ["rgb", "table"]
    assert raw.getOutputName() == "table"
    assert raw.getOutputFormat() == ["csv"]
    assert raw.getDefaultFormat() == "csv"
    assert [raw.getXHeaderName(x) for x in range(3)] == ["0 deg", "45 deg", "90 deg"]
    assert [raw.getYHeaderName(y) for y in range(2)] == ["0", "1"]  # no names: row numbers
    for call in (lambda: raw.getInstrumentOutput(2), lambda: raw.getXHeaderName(3), lambda: raw.getYHeaderName(-1)):
        with pytest.raises(RuntimeError, match="basic_string: construction from null is not valid"):
            call()
    bare = build(1, 1, ENERGY, output={"name": "none", "kind": "image"})
    assert bare.getOutputFormat() == []


def test_glare_rating(build):
    values = np.ones((10, 10, 1))
    values[5, 5, 0] = 1000.0
    raw = build(10, 10, "Y:luminous", values, solid_angle=1e-4)
    expected = 8 * math.log10(0.25 / 1.0 * 1000.0 ** 2 * 1e-4)
    assert raw.getUGR(0, 0, 100000, 100000) == pytest.approx(expected)
    assert raw.getUGR(x1=0, y1=0, x2=2, y2=2) == 0.0
    with pytest.raises(TypeError):
        raw.getUGR(0.0, 0, 5, 5)


def test_merging(build):
    a = build(3, 2, XYZ, ramp(3, 2, 3), samples=1)
    b = build(3, 2, XYZ, ramp(3, 2, 3) + 4, samples=3)
    e = build(3, 2, ENERGY)
    assert a.isCompatible(b) and not a.isCompatible(e)
    assert not a.add(e)
    assert a.add(other=b)
    np.testing.assert_allclose(a.pixels(), ramp(3, 2, 3) + 3, rtol=1e-6)
    assert a.SPP() == 4


def test_import_output(build):
    a = build(2, 2, XYZ)
    b = build(2, 2, XYZ, instrument="cam", presets=["glare"],
              output={"name": "main", "kind": "glarereport", "formats": ["txt", "csv"], "default": "txt"})
    assert not a.importOutput(b, "nosuch")
    assert a.importOutput(other=b, output_name="glare")
    assert a.getOutputName() == "glare" and a.getOutputFormat() == ["txt", "csv"]


# ---------------------------------------------------------------- arrays

def test_pixels_layout_and_ownership(build):
    values = ramp(5, 3, 3)
    raw = build(5, 3, XYZ, values)
    px = raw.pixels()
    assert px.dtype == np.float32 and px.shape == (5, 3, 3)
    assert px.strides == (3 * 3 * 4, 3 * 4, 4)
    assert type(px.base).__name__ == "PyCapsule"
    np.testing.assert_array_equal(px, values.astype(np.float32))
    for x, y, ch in [(0, 0, 0), (4, 2, 2), (3, 1, 0)]:
        assert px[x, y, ch] == np.float32(raw.getLightQuantity(ch, x, y, Q.Raw))
    del raw
    gc.collect()
    px[0, 0, 0] = 7  # the memory is the array's own
    assert px.sum() > 0


def test_pixels_of_a_result_without_channels(build):
    raw = build(4, 3, XYZ, ramp(4, 3, 3))
    raw.removeChannels()
    assert raw.channelCount() == 0
    assert raw.pixels().shape == (4, 3, 0)
    assert raw.metaPixels("spp").shape == (4, 3)  # the metadata stays


def test_meta_pixels(build, capsys):
    raw = build(2, 3, ENERGY, np.full((2, 3, 1), 2.0), samples=0,
                extra_samples=[(1, 2, [1.0]), (1, 2, [3.0])], depth=np.arange(6).reshape(2, 3))
    spp = raw.metaPixels("spp")
    assert spp.dtype == np.float32 and spp.shape == (2, 3) and spp.strides == (12, 4)
    assert spp[1, 2] == 2 and spp.sum() == 2
    assert raw.metaPixels("variance")[1, 2] == pytest.approx(1.0)  # samples 1, 3: variance of the mean
    np.testing.assert_array_equal(raw.metaPixels("depth"), np.arange(6).reshape(2, 3))
    assert not raw.hasMetaChannel("snr")
    assert raw.metaPixels(name="snr")[1, 2] == pytest.approx(2.0)  # generated on demand
    assert raw.hasMetaChannel("snr")
    capsys.readouterr()

    for name in ["nosuch", "SNR"]:
        empty = raw.metaPixels(name)
        assert empty.dtype == np.float32 and empty.shape == (0,)
        out = capsys.readouterr().out
        assert out == (name + ' is not computed nor a valid channel.\n'
                       ' Valid channels are: "variance","spp","snr","depth"\n')


def test_meta_pixels_of_a_zero_height_result(build):
    raw = build(3, 0, ENERGY)
    empty = raw.metaPixels("spp")
    assert empty.dtype == np.float32 and empty.shape == (0,)


def test_image8bit_colours_and_independence(build):
    values = np.zeros((3, 2, 3))
    for x in range(3):
        values[x, :, x] = 1.0  # red, green, blue columns
    raw = build(3, 2, RGB, values)
    info = raw.getImage8bitInfo()
    assert info.succeed and (info.width, info.height) == (3, 2)
    assert info.stride >= 12 and info.alignment & (info.alignment - 1) == 0
    img = raw.getImage8bit()
    assert img.dtype == np.uint8 and img.shape == (2, 3, 4)
    np.testing.assert_array_equal(img[0], [[0, 0, 255, 255], [0, 255, 0, 255], [255, 0, 0, 255]])
    again = raw.getImage8bit()
    img[:] = 1
    assert again[0, 0, 2] == 255


LAYOUTS = [
    pytest.param(False, 4, 3, 16, 16, (0,), id="failed-query"),
    pytest.param(True, 4, 3, 16, 0, (0,), id="alignment-zero"),
    pytest.param(True, 4, 3, 16, 24, (0,), id="alignment-not-power-of-two"),
    pytest.param(True, 4, 3, 12, 16, (0,), id="stride-below-row"),
    pytest.param(True, 4, 3, 16, 64, (3, 4, 4), id="buffer-rounded-to-alignment"),
    pytest.param(True, 4, 2, 64, 16, (2, 4, 4), id="wide-stride"),
]


@pytest.mark.parametrize("succeed, w, h, stride, alignment, shape", LAYOUTS)
def test_image8bit_layouts(build, builder, succeed, w, h, stride, alignment, shape):
    raw = build(4, 3, XYZ, ramp(4, 3, 3))
    reference = raw.getImage8bit()
    builder.lib.nerixTest_rawSetImageLayout(builder.last_handle(), succeed, w, h, stride, alignment)
    img = raw.getImage8bit()
    assert img.dtype == np.uint8 and img.shape == shape
    if img.size:
        np.testing.assert_array_equal(img, reference[:h])
    assert raw.getImage8bitInfo().succeed == succeed


def test_image8bit_profile_is_an_icc_profile(build):
    raw = build(2, 2, XYZ, ramp(2, 2, 3))
    profile = raw.getImage8bitProfile()
    assert isinstance(profile, bytes)
    assert profile[36:40] == b"acsp"
    assert int.from_bytes(profile[:4], "big") == len(profile)


def test_filter_applies_to_the_image(build):
    raw = build(8, 8, XYZ, ramp(8, 8, 3))
    plain, pixels = raw.getImage8bit(), raw.pixels()
    assert raw.filter(fast=True) and raw.isDraft()
    assert not np.array_equal(raw.getImage8bit(), plain)
    assert raw.filter() and not raw.isDraft()
    np.testing.assert_array_equal(raw.pixels(), pixels)


def test_image8bit_follows_every_change_of_the_result(build):
    # The library keeps the image between calls: asking again gives the same image, and a change
    # of the result gives the image of the changed result (that of a fresh copy), never the old.
    raw = build(8, 8, XYZ, ramp(8, 8, 3))
    other = build(8, 8, XYZ, ramp(8, 8, 3)[::-1], samples=5)
    seen = [raw.getImage8bit()]
    for change in (lambda: raw.filter(), lambda: raw.add(other), lambda: raw.filter(fast=True)):
        assert change()
        image = raw.getImage8bit()
        np.testing.assert_array_equal(image, raw.copy().getImage8bit())
        np.testing.assert_array_equal(raw.getImage8bit(), image)
        assert not any(np.array_equal(image, old) for old in seen)
        seen.append(image)


# ---------------------------------------------------------------- exposure

def camera(exposure=None):
    cam = nerix.nodes.instrument.Stdcam("camera")
    if exposure is not None:
        assert cam.setExposure(exposure)
    return cam


def grey_ramp(w=16, h=8, low=0.05, high=1.0):
    """R = G = B, so that luminance is the grey value, rising along x and y."""
    x, y = np.meshgrid(np.linspace(0, 1, w), np.linspace(0, 1, h), indexing="ij")
    return np.repeat((low + (high - low) * (0.8 * x + 0.2 * y))[..., None], 3, axis=2)


@pytest.mark.parametrize("instrument, factor", [
    pytest.param(lambda: camera(4.0), 4.0, id="exposure 4"),
    pytest.param(lambda: camera(0.25), 0.25, id="exposure 0.25"),
    pytest.param(lambda: camera(0.0), 0.0, id="exposure 0"),
    pytest.param(lambda: camera(), 1.0, id="default exposure"),
    pytest.param(lambda: nerix.nodes.instrument.Defaultrawinstrument("raw"), 1.0, id="instrument without exposure"),
])
@pytest.mark.parametrize("filtered", [False, True], ids=["plain", "filtered"])
def test_the_instruments_exposure_scales_the_image(build, tmp_path, instrument, factor, filtered):
    bare = build(32, 16, RGB, grey_ramp(32, 16))
    if filtered:
        bare.filter()
    white = bare.getAutoRangeValue()
    reference = bare.getImage8bit()
    raw = with_instrument(bare.copy(), instrument())
    # The exposure acts on the image, not on the white point that the result's channels give.
    assert raw.getAutoRangeValue() == white
    image = raw.getImage8bit()
    # It travels with the instrument node: a result read back from its file shows the same.
    path = str(tmp_path / "exposed.vzraw")
    assert raw.writeRaw(path, "vzraw")
    np.testing.assert_array_equal(nerix.Raw.readVzraw(path).getImage8bit(), image)
    # Before the tone curve (which only filtered images get), linear values scale by the exposure
    # where neither image is clipped; 8-bit steps allow a small error.
    linear, base = srgb_to_linear(image), srgb_to_linear(reference)
    if filtered:
        # The tone curve t = c (1 + c/4) / (1 + c) solved for c.
        def untone(t):
            return 2 * (np.sqrt((1 - t) ** 2 + t) - (1 - t))
        linear, base = untone(linear), untone(base)
    unclipped = (base > 0.05) & (base < 0.5) & (linear < 0.9)
    if factor == 0:
        assert not image[..., :3].any()
    else:
        assert unclipped.sum() > 20
        np.testing.assert_allclose(linear[unclipped], factor * base[unclipped], rtol=0.04, atol=0.002)


def test_automatic_exposure_shows_a_uniform_image_as_white(build):
    raw = build(5, 4, RGB, np.full((5, 4, 3), 0.3))
    assert raw.getAutoRangeValue() == pytest.approx(0.3)
    assert (raw.getImage8bit()[..., :3] == 255).all()


def fireflies(values, rng, share):
    out = values.copy()
    flat = out.reshape(-1, 3)
    flat[rng.choice(len(flat), int(share * len(flat)), replace=False)] *= 100.0
    return out


def lamp(values, rng, share):
    out = values.copy()
    w, h = out.shape[:2]
    side = int(np.sqrt(share * w * h))
    out[w // 2:w // 2 + side, h // 3:h // 3 + side] *= 1000.0
    return out


@pytest.mark.parametrize("size", [(64, 64), (600, 200)], ids=["every pixel", "on a grid"])
@pytest.mark.parametrize("spoil, share", [
    pytest.param(fireflies, 0.005, id="fireflies on 0.5%"),
    pytest.param(fireflies, 0.03, id="fireflies on 3%"),
    pytest.param(lamp, 0.002, id="small lamp"),
])
def test_automatic_exposure_holds_against_a_small_share_of_outliers(build, spoil, share, size):
    # Fireflies (single pixels made 100 times brighter by one unlucky sample) and a small bright
    # patch barely move the white point of a smooth image, small or large.
    clean = grey_ramp(*size, 0.2, 1.0)
    white = build(*size, RGB, clean).getAutoRangeValue()
    spoilt = build(*size, RGB, spoil(clean, np.random.default_rng(7), share)).getAutoRangeValue()
    assert spoilt == pytest.approx(white, rel=0.01)


# ---------------------------------------------------------------- ownership

def test_copy_owns_and_outlives_its_source(build, hooks):
    raw = build(3, 2, XYZ, ramp(3, 2, 3))
    copy = raw.copy()
    assert copy.isValid() and not copy.isIdentical(raw)
    del raw
    gc.collect()
    np.testing.assert_allclose(copy.pixels(), ramp(3, 2, 3), rtol=1e-6)
    before = hooks.nerixTest_releaseCount(b"raw")
    del copy
    gc.collect()
    assert hooks.nerixTest_releaseCount(b"raw") == before + 1


def test_copy_of_a_null_result(tmp_path):
    missing = nerix.Raw.readVzraw(str(tmp_path / "missing.vzraw"))
    assert not missing.isValid()
    assert not missing.copy().isValid()


def test_a_released_borrowed_result_is_no_longer_valid(build, builder):
    # Released by the library behind the Raw's back.
    raw = build(4, 3, XYZ, ramp(4, 3, 3))
    assert raw.isValid()
    assert builder.lib.nerixTest_rawDrop(builder.last_handle())
    assert not raw.isValid() and raw.width() == 0
    # Released by a renderer, which keeps the result it handed to the finish callback only until
    # it hands out the next one, or until it goes.
    r = local_renderer(spp=1)
    w = Watcher(r, keep_borrowed=True)
    for run in (1, 2):
        assert r.start(build_scene(size=(4, 3)))
        assert w.wait(lambda w: len(w.borrowed) == run and w.states[-1] == nerix.Renderer.idle)
    first, second = w.borrowed
    assert not first.isValid() and first.width() == 0
    assert second.isValid() and second.width() == 4
    del r
    gc.collect()
    assert not second.isValid() and second.width() == 0


def test_borrowed_result_dropped_by_the_library_behaves_as_null(build, builder):
    raw = build(4, 3, XYZ, ramp(4, 3, 3))
    assert builder.lib.nerixTest_rawDrop(builder.last_handle())
    assert raw.width() == 0 and raw.channelCount() == 0
    assert raw.pixels().shape == (0, 0, 0)
    assert raw.getImage8bit().shape == (0,)
    assert raw.metaPixels("spp").shape == (0,)
    assert raw.getOutput() == b"" and raw.getImage8bitProfile() == b""
    assert not raw.copy().isValid()
    assert not raw.writeRaw("/tmp/never-written.vzraw", "vzraw")
    with pytest.raises(RuntimeError):
        raw.channelName(0)
    with pytest.raises(RuntimeError):
        raw.writeResultBytes("png")
