"""nodes.emitter: registration, classes and every catalogued parameter, raw datum and child."""
import sys

import pytest

import nodecategory as nc
from vezna import nerix

CATEGORY = "emitter"
# Registration order, with each class's documentation page (None: a bare-name docstring).
CLASSES = [
    ("Softcone", "emitter/softcone"),
    ("Planar_ies", "emitter/planar_ies"),
    ("Linearblend", "emitter/linearblend"),
    ("Lambertian", "emitter/lambertian"),
    ("Spherical_ies", "emitter/spherical_ies"),
    ("Linked", None),
    ("Hemispheremap", "emitter/hemispheremap"),
    ("Dirac", "emitter/dirac"),
    ("Map", "emitter/map"),
    ("Cosexp", "emitter/cosexp"),
    ("Additive", "emitter/additive"),
    ("Cone", "emitter/cone"),
    ("Gaussian", "emitter/gaussian"),
    ("Singaussian", "emitter/singaussian"),
]
NATIVE = {name: name.lower() for name, _ in CLASSES}
module = nerix.nodes.emitter


def test_submodule():
    assert sys.modules[nerix.nodes.__name__ + ".emitter"] is module
    assert module.__doc__ == ("\nAn emitter defines the light emission properties of a surface. "
                              "It is assigned to a material.\n")
    assert len(module.__doc__) == 94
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


@pytest.mark.parametrize("slot", [("emitter", "linearblend", "first"), ("emitter", "additive", None)],
                         ids=["linearblend.first", "additive.list"])
@pytest.mark.parametrize("native_type", NATIVE.values())
def test_reached_as_child(native_type, slot):
    nc.check_reached_as_child(CATEGORY, native_type, slot)


def test_blend_children_and_ies_file():
    blend = module.Linearblend("blend")
    assert type(blend.getFirst()) is module.Lambertian
    assert blend.setSecond(module.Cone("narrow")).name() == "second"
    assert type(blend.getSecond()) is module.Cone
    # An IES file is only named here: setting it opens nothing.
    ies = module.Planar_ies("panel")
    assert ies.setIes_file("/nonexistent/photometry.ies") is True
    assert ies.getIes_file() == "/nonexistent/photometry.ies"


@pytest.mark.parametrize("fmt", ["VZXML", "VZBIN"])
@pytest.mark.parametrize("native_type", NATIVE.values())
def test_scene_round_trip(native_type, fmt):
    nc.round_trip(CATEGORY, native_type, getattr(nerix.nodes.Scene, fmt))
