import pytest

from nodetype_suite import NodeCategorySuite, ReadOnly, needs_node_core, nodes, pytest_generate_tests  # noqa: F401


class TestSensor(NodeCategorySuite):
    category = "sensor"
    doc = (
        "\nA sensor provide a list of named spectral response functions, which will convert spectral simulation "
        "result to integrated channel values. For instance, CIE XYZ observer spectra will be used for generating "
        "absolute colorimetry pictures. Various other data can be generated : eye cell response, spectral pictures "
        "using bucket channels, energy\u2026\n"
    )
    classes = [
        ("Linked", "linked", None),
        ("Energy", "energy", "sensor/energy"),
        ("Spectralbox", "spectralbox", "sensor/spectralbox"),
        ("Ciexyz", "ciexyz", "sensor/ciexyz"),
        ("Custom", "custom", "sensor/custom"),
    ]
    values = {
        "linked": [("file", "/library/sensors.vzxml"), ("node", "eye cones"), ("embed", True)],
        "energy": [
            ("min_wavelength", 400.0),
            ("max_wavelength", 700.0),
            ("quantity", "photon"),
            ("channels", ReadOnly("E")),
        ],
        "spectralbox": [("boxes", 81), ("min_wavelength", 380.0), ("max_wavelength", 780.0)],
        "ciexyz": [
            ("observer", "cie1964_10deg"),
            ("luminous_efficacy", 683.002),
            ("channels", ReadOnly("X,Y,Z")),
        ],
        "custom": [("normalize", True), ("scale", 0.5)],
    }
    lists = {"custom": "spectrum"}

    # The channels of a render result follow the sensor: X, Y, Z; 41 spectral boxes by default; E.
    @needs_node_core
    @pytest.mark.parametrize(
        "cls, accessor, expected",
        [
            (nodes.sensor.Ciexyz, "getChannels", "X,Y,Z"),
            (nodes.sensor.Spectralbox, "getBoxes", 41),
            (nodes.sensor.Energy, "getChannels", "E"),
        ],
    )
    def test_default_channels(self, cls, accessor, expected):
        assert getattr(cls("fresh"), accessor)() == expected
