"""nodes.dielectricfunc: dielectric functions, the refractive index and absorption of volumes."""
import sys

import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "dielectricfunc"
# Na and Nk link aliased pages; Linked links its own.
ROWS = [
    ("Linked", "linked", "dielectricfunc/linked"),
    ("Nk", "nk", "dielectricfunc/complex"),
    ("Na", "na", "dielectricfunc/absorbance"),
]


def test_submodule_and_docstring():
    assert sys.modules[nodes.__name__ + ".dielectricfunc"] is nodes.dielectricfunc
    assert nodes.dielectricfunc.__doc__ == (
        "\nDielectric function A dielectric function describes volumetric optical properties. Currently, "
        "this includes refractive index and light absorption properties, generalized to complex refractive "
        "indices or, equivalently, permittivity (also called dielectric function).\n")
    assert len(nodes.dielectricfunc.__doc__) == 267
    assert nodes.dielectricfunc.Linked is not nodes.emitter.Linked


def test_accessor_of_one_class_refuses_another():
    with pytest.raises(TypeError):
        nodes.dielectricfunc.Na.getTemperature(nodes.dielectricfunc.Nk("other"))
    with pytest.raises(TypeError):
        nodes.dielectricfunc.Linked.getFile(nodes.emitter.Linked("other"))


def test_permittivity_is_reached_through_its_choice(capsys):
    nk = nodes.dielectricfunc.Nk("glass")
    assert nk.getSourceChoices() == ["constant", "tabulated", "permittivity", "spectra"]
    assert nk.setN(1.7) is True and nk.getN() == pytest.approx(1.7)
    assert nk.setEpsilon_real(3.0) is False
    capsys.readouterr()
    assert nk.getEpsilon_real() == -1.0
    assert capsys.readouterr().out == "epsilon_real parameter does not exists for the selected source mode\n"
    assert nk.setSource("permittivity") is True
    assert nk.setEpsilon_real(3.0) is True and nk.getEpsilon_real() == pytest.approx(3.0)
