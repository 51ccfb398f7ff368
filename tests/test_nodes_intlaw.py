"""nodes.intlaw: registration, constructors and every catalogue entry through its accessors."""
import pytest

import nodecategory as nc
from vezna.nerix import nodes

CATEGORY = "intlaw"

# Registration order, native type, documentation page (None: the docstring is the bare name).
ROWS = [
    ("Advfoil", "advfoil", "intlaw/advfoil"),
    ("Linked", "linked", None),
    ("Artistic", "artistic", "intlaw/artistic"),
    ("Polarizer", "polarizer", "intlaw/polarizer"),
    ("Cfresnel", "cfresnel", "intlaw/cfresnel"),
    ("Foil", "foil", "intlaw/foil"),
    ("Mixtabulated", "mixtabulated", "intlaw/mixtabulated"),
    ("Fresnel", "fresnel", "intlaw/fresnel"),
    ("Null", "null", "intlaw/null"),
    ("Mm44", "mm44", None),
    ("Poltabulated", "poltabulated", "intlaw/poltabulated"),
    ("Halffoil", "halffoil", "intlaw/halffoil"),
    ("Simple", "simple", "intlaw/simple"),
    ("Thinfilm", "thinfilm", "intlaw/thinfilm"),
]
TYPES = [pytest.param(t, id=t, marks=nc.needs_node_core(CATEGORY, t)) for _, t, _ in ROWS]


def test_submodule():
    import sys

    assert sys.modules["vezna.nerix.nodes.intlaw"] is nodes.intlaw
    assert len(nodes.intlaw.__doc__) == 406 and nodes.intlaw.__doc__.startswith("\nAn interface law models")
    nc.check_registration(CATEGORY, ROWS)
    # Every catalogue type has its class and every class its catalogue type.
    assert sorted(nc.load_catalogue(CATEGORY)) == sorted(t for _, t, _ in ROWS)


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
    other = nodes.instrument.Orthocam("other")
    nc.check_child_setter_refuses(CATEGORY, native_type, child, other, capsys)


@pytest.mark.parametrize("fmt", ["VZXML", "VZBIN"])
@pytest.mark.parametrize("native_type", TYPES)
def test_scene_round_trip(native_type, fmt):
    nc.check_scene_roundtrip(CATEGORY, native_type, getattr(nodes.Scene, fmt))


@pytest.mark.skipif(not nc.node_core_ready(CATEGORY, "polarizer"), reason="the native node core does not create nodes yet")
def test_sub_parameter_of_an_unselected_choice_reads_as_missing(capsys):
    polarizer = nodes.intlaw.Polarizer("p")
    assert polarizer.getKind() == "linear"
    capsys.readouterr()
    assert polarizer.getJonesmatrix().shape == (0,)
    assert capsys.readouterr().out == "jonesmatrix parameter does not exists for the selected kind mode\n"
    assert polarizer.setKind("circular") and polarizer.getHandedness() == "right"
    assert not polarizer.setKind("elliptic")
    assert polarizer.getKind() == "circular"
