"""nodes.colloid: particle distributions of the Mie medium."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "colloid"
ROWS = [
    ("Default", "default", "colloid"),
    ("Linked", "linked", None),
]


def test_submodule_docstring():
    assert nodes.colloid.__doc__ == (
        "\nThe colloid node allows to define a particle distribution. This node is only used in the Mie medium .\n"
    )


def test_colloid_of_a_mie_medium():
    colloid = nodes.medium.Mie("fog").getColloid()
    assert type(colloid) is nodes.colloid.Default
    assert colloid.getSize_distributionChoices() == ["monodisperse", "lognormal", "tabulated"]
