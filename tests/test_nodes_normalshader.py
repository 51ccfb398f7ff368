"""nodes.normalshader: alterations of the shading normal."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "normalshader"
ROWS = [
    ("Switch", "switch", "normalshader/switchnormal"),
    ("Normalmap", "normalmap", "normalshader/normalmap"),
    ("Heightmap", "heightmap", "normalshader/heightmap"),
    ("Blend", "blend", "normalshader/blendnormal"),
    ("Bumpmap", "bumpmap", "normalshader/bumpmap"),
    ("Linked", "linked", None),
    ("Uniform", "uniform", "normalshader/uniformnormal"),
]


def test_blend_of_two_normal_shaders():
    blend = nodes.normalshader.Blend("b")
    assert blend.getMethodChoices() == ["linear", "whiteout", "reoriented"]
    assert type(blend.setSecond(nodes.normalshader.Heightmap("h"))) is nodes.normalshader.Heightmap
    assert type(blend.getSecond().getImage()) is nodes.image.File
