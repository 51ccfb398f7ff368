"""nodes.instrument: registration, constructors and every catalogue entry through its accessors."""
import numpy as np
import pytest

import nodecategory as nc
from vezna.nerix import nodes

CATEGORY = "instrument"

# Registration order, native type, documentation page (None: the docstring is the bare name).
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
TYPES = [pytest.param(t, id=t, marks=nc.needs_node_core(CATEGORY, t)) for _, t, _ in ROWS]

# What a renderer reads of the cameras it understands: every perspective camera has a position,
# a target, an up direction, a horizontal field of view in degrees and a resolution in pixels;
# the orthographic ones a view width in place of the field of view.
PERSPECTIVE = ["stdcam", "idealrectcam", "realrectcam", "irradperspview"]
ORTHOGRAPHIC = ["orthocam", "irradorthoview"]


def test_submodule():
    import sys

    assert sys.modules["vezna.nerix.nodes.instrument"] is nodes.instrument
    assert len(nodes.instrument.__doc__) == 295 and nodes.instrument.__doc__.endswith("nodes.setup\n")
    assert nodes.instrument.Linked is not nodes.intlaw.Linked
    nc.check_registration(CATEGORY, ROWS)
    assert sorted(nc.load_catalogue(CATEGORY)) == sorted(t for _, t, _ in ROWS)


def test_every_instrument_but_linked_has_a_sensor_and_a_resolution():
    for native_type, entry in nc.load_catalogue(CATEGORY).items():
        if native_type == "linked":
            assert "children" not in entry
            continue
        assert {"name": "sensor", "category": "sensor", "type": "ciexyz"} in entry["children"], native_type
        kinds = {p["name"]: p["type"] for p in entry["parameters"]}
        assert kinds.get("xresolution") == 3 and kinds.get("yresolution") == 3, native_type


@pytest.mark.parametrize("class_name, page", [(c, p) for c, _, p in ROWS])
def test_docstring(class_name, page):
    nc.check_docstring(CATEGORY, class_name, page)


@pytest.mark.parametrize("class_name", [c for c, _, _ in ROWS])
def test_constructor_refuses_other_arguments(class_name):
    nc.check_constructor_refusals(CATEGORY, class_name)


@pytest.mark.parametrize("class_name, native_type", [
    pytest.param(c, t, id=c, marks=nc.needs_node_core(CATEGORY, t)) for c, t, _ in ROWS])
def test_constructor(class_name, native_type):
    nc.check_constructor(CATEGORY, class_name, native_type)


@pytest.mark.parametrize("native_type, path, param", nc.parameter_cases(CATEGORY))
def test_parameter_set_and_read_back(native_type, path, param):
    nc.check_parameter(CATEGORY, native_type, path, param)


@pytest.mark.parametrize("native_type, raw", nc.raw_cases(CATEGORY))
def test_raw_data_set_and_read_back(native_type, raw):
    nc.check_raw(CATEGORY, native_type, raw)


@pytest.mark.parametrize("native_type, child", nc.child_cases(CATEGORY))
def test_child_arrives_as_its_class(native_type, child):
    nc.check_child_getter(CATEGORY, native_type, child)


@pytest.mark.parametrize("native_type, child", nc.child_cases(CATEGORY))
def test_child_setter_refuses_another_category(native_type, child, capsys):
    other = nodes.intlaw.Simple("other")
    nc.check_child_setter_refuses(CATEGORY, native_type, child, other, capsys)


@pytest.mark.parametrize("fmt", ["VZXML", "VZBIN"])
@pytest.mark.parametrize("native_type", TYPES)
def test_scene_round_trip(native_type, fmt):
    nc.check_scene_roundtrip(CATEGORY, native_type, getattr(nodes.Scene, fmt))


@pytest.mark.parametrize("native_type", [
    pytest.param(t, marks=nc.needs_node_core(CATEGORY, t)) for t in PERSPECTIVE + ORTHOGRAPHIC])
def test_camera_defaults_a_renderer_reads(native_type):
    cam = nc.node_class(CATEGORY, native_type)("cam")
    np.testing.assert_array_equal(cam.getPosition(), [0, 0, 5])
    np.testing.assert_array_equal(cam.getTarget(), [0, 0, 0])
    np.testing.assert_array_equal(cam.getUp(), [0, 1, 0])
    assert (cam.getXresolution(), cam.getYresolution()) == (640, 480)
    if native_type in PERSPECTIVE:
        assert cam.getFov() == pytest.approx(45.0)
    else:
        assert cam.getWidth() == pytest.approx(2.0)


@pytest.mark.skipif(not nc.node_core_ready(CATEGORY, "idealrectcam"), reason="the native node core does not create nodes yet")
def test_vector_setter_takes_exactly_three_floats():
    cam = nodes.instrument.Idealrectcam("cam")
    with pytest.raises(RuntimeError):
        cam.setPosition(np.zeros(2, dtype=np.float32))
    # A strided view sets what the user sees, not what lies in memory.
    assert cam.setPosition(np.arange(6, dtype=np.float32)[::-2])
    np.testing.assert_array_equal(cam.getPosition(), [5, 3, 1])
