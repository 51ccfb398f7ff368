"""nodes.intlaw: interface laws, the polarised reflection and transmission at a surface."""
import sys

import numpy as np
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "intlaw"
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


def test_submodule():
    assert sys.modules["vezna.nerix.nodes.intlaw"] is nodes.intlaw
    doc = nodes.intlaw.__doc__
    assert len(doc) == 406 and doc.startswith("\nAn interface law models") and doc.endswith("inserted.\n")


def test_choice_tree_of_the_polarizer(capsys):
    polarizer = nodes.intlaw.Polarizer("p")
    assert polarizer.getKind() == "linear"
    capsys.readouterr()
    # The Jones matrix lives under another choice than the selected one.
    assert polarizer.getJonesmatrix().shape == (0,)
    assert capsys.readouterr().out == "jonesmatrix parameter does not exists for the selected kind mode\n"
    # A nested choice reads through the outermost one.
    assert polarizer.setKind("circular") is True and polarizer.getHandedness() == "right"
    assert polarizer.setKind("elliptic") is False
    assert polarizer.getKind() == "circular"


def test_tabulated_laws_keep_their_columns():
    law = nodes.intlaw.Poltabulated("measured")
    table = law.getData()
    assert list(table) == ["angle", "wavelength", "rs", "rp", "ts", "tp"]
    assert list(table["angle"]) == [0.0, 90.0]
    # A column the table lacks is refused and changes nothing.
    assert law.setData({"incidence": np.array([1.0])}) is False
    assert list(law.getData()["angle"]) == [0.0, 90.0]
