"""nodes.sensor: the named spectral response functions that make a render result's channels."""
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "sensor"
ROWS = [
    ("Linked", "linked", None),
    ("Energy", "energy", "sensor/energy"),
    ("Spectralbox", "spectralbox", "sensor/spectralbox"),
    ("Ciexyz", "ciexyz", "sensor/ciexyz"),
    ("Custom", "custom", "sensor/custom"),
]


def test_submodule_docstring():
    assert nodes.sensor.__doc__ == (
        "\nA sensor provide a list of named spectral response functions, which will convert spectral simulation "
        "result to integrated channel values. For instance, CIE XYZ observer spectra will be used for generating "
        "absolute colorimetry pictures. Various other data can be generated : eye cell response, spectral pictures "
        "using bucket channels, energy\u2026\n"
    )


# The channels of a render result follow the sensor: X, Y, Z; 41 spectral boxes by default; E.
@pytest.mark.parametrize(
    "cls, accessor, expected",
    [
        (nodes.sensor.Ciexyz, "getChannels", "X,Y,Z"),
        (nodes.sensor.Spectralbox, "getBoxes", 41),
        (nodes.sensor.Energy, "getChannels", "E"),
    ],
)
def test_default_channels(cls, accessor, expected):
    assert getattr(cls("fresh"), accessor)() == expected


def test_custom_sensor_lists_spectra():
    custom = nodes.sensor.Custom("cones")
    assert custom.isListType() and custom.listClass() == "spectrum"
    custom.setChild(nodes.spectrum.Tabulated("L"))
    assert type(custom.getListChild("L")) is nodes.spectrum.Tabulated
