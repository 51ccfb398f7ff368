"""nodes.filter: registration, classes and every catalogued parameter, raw datum and child."""
import sys

import pytest

import nodecategory as nc
from vezna import nerix

CATEGORY = "filter"
# Registration order, with each class's documentation page (None: a bare-name docstring).
CLASSES = [
    ("Watermark", "filter/watermark"),
    ("Merge", "filter/merge"),
    ("Glare", "filter/glare"),
    ("Sphereresolutionfix", "filter/sphereresolutionfix"),
    ("Spectraltohv", "filter/spectraltohv"),
    ("Resize", "filter/resize"),
    ("Spectoxyz", "filter/spectoxyz"),
    ("Gain", "filter/gain"),
    ("Illuminance", "filter/illuminance"),
    ("Histogramautogain", "filter/histogramautogain"),
    ("Gaussianblur", "filter/gaussianblur"),
    ("Noisekiller", "filter/noisekiller"),
    ("Linked", None),
    ("Reinhardlocal", "filter/reinhardlocal"),
    ("Isosensitivity", "filter/isosensitivity"),
    ("Drago", "filter/drago"),
    ("Reinhardglobal", "filter/reinhardglobal"),
    ("Averageautogain", "filter/averageautogain"),
    ("Purkinje", None),
    ("Spectocustom", "filter/spectocustom"),
]
NATIVE = {name: name.lower() for name, _ in CLASSES}
module = nerix.nodes.filter


def test_submodule():
    assert sys.modules[nerix.nodes.__name__ + ".filter"] is module
    # The text ends without a line break.
    assert module.__doc__ == ("\nA filter performs a post treatment step on the buffer image or table. They are "
                              "chained in the output node, which defines the full post treatment.")
    assert len(module.__doc__) == 146
    classes = [k for k, v in vars(module).items() if isinstance(v, type)]
    assert classes == [name for name, _ in CLASSES]
    assert set(nc.catalogue(CATEGORY)) == set(NATIVE.values())


@pytest.mark.parametrize("name,page", CLASSES)
def test_class(name, page):
    nc.check_class(module, name, NATIVE[name], page)


@pytest.mark.parametrize("name", NATIVE)
def test_constructor(name):
    nc.check_constructor(CATEGORY, name, NATIVE[name])


@pytest.mark.parametrize("native_type,param,selection", nc.parameter_cases(CATEGORY))
def test_parameter(native_type, param, selection):
    nc.check_parameter(CATEGORY, native_type, param, selection)


@pytest.mark.parametrize("native_type,raw", nc.raw_cases(CATEGORY))
def test_raw_data(native_type, raw):
    nc.check_raw(CATEGORY, native_type, raw)


@pytest.mark.parametrize("native_type,child", nc.child_cases(CATEGORY))
def test_child_setter_refuses_other_category(native_type, child, capsys):
    nc.check_wrong_child(CATEGORY, native_type, child, capsys)


@pytest.mark.parametrize("slot", nc.holder_slots(CATEGORY) or [pytest.param(None, marks=pytest.mark.skip(
    reason="no catalogued node type holds a filter yet"))])
@pytest.mark.parametrize("native_type", NATIVE.values())
def test_reached_as_child(native_type, slot):
    nc.check_reached_as_child(CATEGORY, native_type, slot)


def test_table_columns_are_checked():
    custom = module.Spectocustom("bands")
    before = custom.getResponses()
    assert custom.setResponses({"wavelength": [1.0], "infrared": [2.0]}) is False
    assert set(custom.getResponses()) == {"wavelength", "red", "green", "blue"}
    assert len(custom.getResponses()["red"]) == len(before["red"])


@pytest.mark.parametrize("fmt", ["VZXML", "VZBIN"])
@pytest.mark.parametrize("native_type", NATIVE.values())
def test_scene_round_trip(native_type, fmt):
    nc.round_trip(CATEGORY, native_type, getattr(nerix.nodes.Scene, fmt))


def test_empty_table_is_accepted():
    custom = module.Spectocustom("empty")
    assert custom.setResponses({c: [] for c in ("wavelength", "red", "green", "blue")}) is True
    got = custom.getResponses()
    assert set(got) == {"wavelength", "red", "green", "blue"}
    assert all(len(cells) == 0 for cells in got.values())
