"""nodes.bsdf: BSDFs, the reflective and transmissive scattering of surfaces."""
import numpy as np
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "bsdf"
ROWS = [
    ("Oren_nayar", "oren_nayar", "bsdf/oren_nayar"),
    ("Glossy", "glossy", "bsdf/glossy"),
    ("Coateddiffuse", "coateddiffuse", "bsdf/coateddiffuse"),
    ("Reflective_diffraction_map", "reflective_diffraction_map", "bsdf/reflective_diffraction_map"),
    ("Specular", "specular", "bsdf/specular"),
    ("Refractive", "refractive", "bsdf/refractive"),
    ("Carpaint", "carpaint", "bsdf/carpaint"),
    ("Blend", "blend", "bsdf/blend"),
    ("Lambertian", "lambertian", "bsdf/lambertian"),
    ("Linked", "linked", "bsdf/linked"),
    ("Black", "black", "bsdf/black"),
    ("Isomap", "isomap", "bsdf/isomap"),
    ("Doublesided", "doublesided", "bsdf/doublesided"),
    ("Sparklify", "sparklify", "bsdf/sparklify"),
    ("Phong", "phong", "bsdf/phong"),
    ("Lobe", "lobe", "bsdf/lobe"),
    ("Rusinkiewicztable", "rusinkiewicztable", "bsdf/rusinkiewicztable"),
    ("Reflective", "reflective", "bsdf/reflective"),
    ("Igloomatrix", "igloomatrix", "bsdf/igloomatrix"),
    ("Lambertian_transmitter", "lambertian_transmitter", "bsdf/lambertiantransmitter"),
    ("Fluo_oren_nayar", "fluo_oren_nayar", "bsdf/fluo_oren_nayar"),
    ("Equisolidtable", "equisolidtable", "bsdf/equisolidtable"),
    ("Null", "null", "bsdf/null"),
    ("Switch", "switch", "bsdf/switch"),
    ("Simpleisotable", "simpleisotable", "bsdf/simpleisotable"),
    ("Velvet", "velvet", "bsdf/velvet"),
    ("Additive", "additive", "bsdf/additive"),
    ("Fluo_lambertian", "fluo_lambertian", "bsdf/fluo_lambertian"),
]


def test_same_name_in_other_categories_is_another_class():
    assert nodes.bsdf.Lambertian is not getattr(nodes.emitter, "Lambertian", None)
    assert nodes.bsdf.Linked is not nodes.medium.Linked


def test_lambertian_reflectance_as_value_spectrum_or_colour():
    diffuse = nodes.bsdf.Lambertian("grey")
    assert diffuse.getReflectanceChoices() == ["value", "spectrum", "color"]
    assert diffuse.getReflectance() == "value" and diffuse.getReflectance_value() == pytest.approx(0.8)
    assert diffuse.setReflectance_value(0.5) is True and diffuse.getReflectance_value() == pytest.approx(0.5)
    # The spectrum belongs to the "spectrum" choice: unreachable until it is selected.
    assert diffuse.getReflectance_spectrum() == {}
    assert diffuse.setReflectance("spectrum") is True
    table = {"wavelength": np.array([400.0, 550.0, 700.0]), "reflectance": np.array([0.1, 0.5, 0.9])}
    assert diffuse.setReflectance_spectrum(table) is True
    np.testing.assert_array_equal(diffuse.getReflectance_spectrum()["reflectance"], [0.1, 0.5, 0.9])


def test_switch_and_additive_hold_lists_of_bsdfs():
    for cls in (nodes.bsdf.Switch, nodes.bsdf.Additive):
        node = cls("n")
        assert node.isListType() and node.listClass() == "bsdf"
