"""nodes.instrument: instruments, the probes of a scene."""
import sys

import numpy as np
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from nodetype_checks import class_for, load_catalogue
from vezna.nerix import nodes

CATEGORY = "instrument"
ROWS = [
    ("Stdcam", "stdcam", "instrument/stdcam"),
    ("Defaultrawinstrument", "defaultrawinstrument", "instrument/defaultrawinstrument"),
    ("Idealrectcam", "idealrectcam", "instrument/idealrectcam"),
    ("Irradsphereview", "irradsphereview", "instrument/irradsphereview"),
    ("Fisheyecam", "fisheyecam", "instrument/fisheyecam"),
    ("Lightmap", "lightmap", "instrument/lightmap"),
    ("Fouriercam", "fouriercam", None),
    ("Irradperspview", "irradperspview", "instrument/irradperspview"),
    ("Materialirrad", "materialirrad", "instrument/materialirrad"),
    ("Linked", "linked", "instrument/linked"),
    ("Orthocam", "orthocam", "instrument/orthocam"),
    ("Realrectcam", "realrectcam", "instrument/realrectcam"),
    ("Bsdfcapture", "bsdfcapture", "instrument/bsdfcapture"),
    ("Irradorthoview", "irradorthoview", "instrument/irradorthoview"),
    ("Spherecam", "spherecam", "instrument/spherecam"),
    ("Imported", "imported", "instrument/imported"),
]

# What a renderer reads of the cameras: position, target and up; the horizontal field of view in
# degrees of a perspective camera, the horizontal extent in scene units of an orthographic one;
# the resolution in pixels.
PERSPECTIVE = ["stdcam", "idealrectcam", "realrectcam", "irradperspview"]
ORTHOGRAPHIC = ["orthocam", "irradorthoview"]


def test_submodule():
    assert sys.modules["vezna.nerix.nodes.instrument"] is nodes.instrument
    doc = nodes.instrument.__doc__
    assert len(doc) == 295 and doc.startswith("\nInstruments are") and doc.endswith("vezna.nerix.nodes.setup\n")
    assert nodes.instrument.Linked is not nodes.intlaw.Linked


def test_every_instrument_names_its_sensor_and_has_a_resolution():
    for entry in load_catalogue(CATEGORY)["types"]:
        if entry["type"] == "linked":  # names a node of a library: composes nothing itself
            assert "children" not in entry
            continue
        assert {"name": "sensor", "category": "sensor", "type": "ciexyz"} in entry["children"], entry["type"]
        kinds = {p["name"]: p["type"] for p in entry["parameters"]}
        assert (kinds.get("xresolution"), kinds.get("yresolution")) == (3, 3), entry["type"]


def test_cameras_declare_what_a_renderer_reads():
    entries = {t["type"]: t for t in load_catalogue(CATEGORY)["types"]}
    for native_type in PERSPECTIVE + ORTHOGRAPHIC:
        kinds = {p["name"]: p["type"] for p in entries[native_type]["parameters"]}
        expected = {"position": 8, "target": 8, "up": 9, "xresolution": 3, "yresolution": 3}
        expected.update({"fov": 2} if native_type in PERSPECTIVE else {"width": 2})
        assert {k: kinds.get(k) for k in expected} == expected, native_type


@pytest.mark.parametrize("native_type", PERSPECTIVE + ORTHOGRAPHIC)
def test_camera_defaults(native_type):
    cam = class_for(CATEGORY, native_type)("cam")
    np.testing.assert_array_equal(cam.getPosition(), [0, 0, 5])
    np.testing.assert_array_equal(cam.getTarget(), [0, 0, 0])
    np.testing.assert_array_equal(cam.getUp(), [0, 1, 0])
    assert (cam.getXresolution(), cam.getYresolution()) == (640, 480)
    if native_type in PERSPECTIVE:
        assert cam.getFov() == pytest.approx(45.0)
    else:
        assert cam.getWidth() == pytest.approx(2.0)


def test_vector_parameters_take_three_floats_in_index_order():
    cam = nodes.instrument.Idealrectcam("cam")
    with pytest.raises(RuntimeError):
        cam.setPosition(np.zeros(2, dtype=np.float32))
    np.testing.assert_array_equal(cam.getPosition(), [0, 0, 5])
    # A strided view sets what the user sees, not what lies in memory.
    assert cam.setPosition(np.arange(6, dtype=np.float32)[::-2]) is True
    np.testing.assert_array_equal(cam.getPosition(), [5, 3, 1])


def test_bsdf_capture_counts_are_uint64():
    capture = nodes.instrument.Bsdfcapture("capture")
    counts = np.array([0, 2**63 + 1], dtype=np.uint64)
    assert capture.setRawSamplecounts(counts) is True
    got = capture.getRawSamplecounts()
    assert got.dtype == np.uint64
    np.testing.assert_array_equal(got, counts)
