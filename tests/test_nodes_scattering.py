"""nodes.scattering: volumic scattering (phase functions) of a medium."""
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "scattering"
ROWS = [
    ("Linked", "linked", None),
    ("Tabulated", "tabulated", "scattering/tabulated"),
    ("Rayleigh", "rayleigh", "scattering/rayleigh"),
    ("Gegenbauerspectral", "gegenbauerspectral", "scattering/gegenbauerspectral"),
    ("Henyeygreensteinspectral", "henyeygreensteinspectral", "scattering/henyeygreensteinspectral"),
    ("Henyeygreenstein", "henyeygreenstein", "scattering/henyeygreenstein"),
    ("Additive", "additive", "scattering/additive"),
    ("Isotropic", "isotropic", "scattering/isotropic"),
]


# Native names with a hyphen give accessors with an underscore; the docstrings keep the hyphen.
@pytest.mark.parametrize("class_name, accessor, native_name", [
    ("Henyeygreenstein", "G_factor", "g-factor"),
    ("Henyeygreenstein", "Back_g_factor", "back_g-factor"),
    ("Henyeygreensteinspectral", "G_factor", "g-factor"),
])
def test_hyphenated_parameter_names(class_name, accessor, native_name):
    cls = getattr(nodes.scattering, class_name)
    assert getattr(cls, "get" + accessor).__doc__.strip().endswith(f"Get the {native_name} parameter")
    assert hasattr(cls, "set" + accessor)


def test_tabulated_phase_is_an_angle_dependent_spectrum():
    phase = nodes.scattering.Tabulated("t").getPhase()
    assert type(phase) is nodes.avspectrum.Table and phase.name() == "phase"
