"""nodes.dielectricfunc: registration, classes and every catalogued parameter, raw datum and child."""
import sys

import pytest

import nodecategory as nc
from vezna import nerix

CATEGORY = "dielectricfunc"
# Registration order, with each class's documentation page: Na and Nk link aliased pages.
CLASSES = [
    ("Linked", "dielectricfunc/linked"),
    ("Nk", "dielectricfunc/complex"),
    ("Na", "dielectricfunc/absorbance"),
]
NATIVE = {name: name.lower() for name, _ in CLASSES}
module = nerix.nodes.dielectricfunc


def test_submodule():
    assert sys.modules[nerix.nodes.__name__ + ".dielectricfunc"] is module
    assert module.__doc__ == (
        "\nDielectric function A dielectric function describes volumetric optical properties. Currently, "
        "this includes refractive index and light absorption properties, generalized to complex refractive "
        "indices or, equivalently, permittivity (also called dielectric function).\n")
    assert len(module.__doc__) == 267
    classes = [k for k, v in vars(module).items() if isinstance(v, type)]
    assert classes == [name for name, _ in CLASSES]
    assert set(nc.catalogue(CATEGORY)) == set(NATIVE.values())
    assert module.Linked is not nerix.nodes.emitter.Linked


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
    reason="no catalogued node type holds a dielectric function yet"))])
@pytest.mark.parametrize("native_type", NATIVE.values())
def test_reached_as_child(native_type, slot):
    nc.check_reached_as_child(CATEGORY, native_type, slot)


def test_accessor_of_one_class_refuses_another():
    with pytest.raises(TypeError):
        module.Na.getTemperature(module.Nk("other"))
    with pytest.raises(TypeError):
        module.Linked.getFile(nerix.nodes.emitter.Linked("other"))


def test_sub_parameters_follow_the_selected_source():
    nk = module.Nk("glass")
    assert nk.getSourceChoices() == ["constant", "tabulated", "permittivity", "spectra"]
    assert nk.setN(1.7) is True
    # The permittivity form is out of reach until it is selected.
    assert nk.setEpsilon_real(3.0) is False
    assert nk.setSource("permittivity") is True
    assert nk.setEpsilon_real(3.0) is True
    assert nk.getEpsilon_real() == pytest.approx(3.0)


@pytest.mark.parametrize("fmt", ["VZXML", "VZBIN"])
@pytest.mark.parametrize("native_type", NATIVE.values())
def test_scene_round_trip(native_type, fmt):
    nc.round_trip(CATEGORY, native_type, getattr(nerix.nodes.Scene, fmt))
