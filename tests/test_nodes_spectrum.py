"""nodes.spectrum: wavelength-dependent quantities."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "spectrum"
ROWS = [
    ("Uniform", "uniform", "spectrum/uniform"),
    ("Triangle", "triangle", None),
    ("Tabulated", "tabulated", "spectrum/tabulated"),
    ("Square", "square", "spectrum/square"),
    ("Preset", "preset", "spectrum/preset"),
    ("Cie_xyz", "cie-xyz", "spectrum/cie-xyz"),
    ("Abbenumber", "abbenumber", "spectrum/abbenumber"),
    ("Linked", "linked", None),
    ("Rgb", "rgb", "spectrum/rgb"),
    ("Cauchy", "cauchy", "spectrum/cauchy"),
    ("Blackbody", "blackbody", "spectrum/blackbody"),
]


def test_submodule_docstring():
    assert nodes.spectrum.__doc__ == (
        "\nA spectrum element describes a wavelength-dependent parameter. They are used for describing light "
        "sources, material properties, instrument sensivities, \u2026\n"
    )


def test_defaults_the_renderer_reads():
    assert nodes.spectrum.Uniform("u").getValue() == 1.0
    body = nodes.spectrum.Blackbody("b")
    assert (body.getTemperature(), body.getScale(), body.getNormalize()) == (6500.0, 1.0, True)
    assert nodes.spectrum.Rgb("c").getColor() == {"space": "srgb", "coord": [1.0, 1.0, 1.0]}
