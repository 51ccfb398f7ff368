"""nodes.scalarshader: scalar values from shading parameters."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "scalarshader"
ROWS = [
    ("Linked", "linked", None),
    ("Angular", "angular", "scalarshader/angular"),
    ("Texture", "texture", "scalarshader/texture"),
    ("Random", "random", "scalarshader/random"),
    ("Uniform", "uniform", "scalarshader/uniform"),
]


def test_submodule_docstring():
    assert nodes.scalarshader.__doc__ == (
        "\nA scalar shader returns a scalar real value as a function of shading parameters (UV coordinates, "
        "world-space position and normal, etc\u2026). For instance, it may describe thickness of a coating, or the "
        "roughness of a surface.\n"
    )
