from nodetype_suite import NodeCategorySuite, np, pytest_generate_tests  # noqa: F401


class TestSpectrum(NodeCategorySuite):
    category = "spectrum"
    doc = (
        "\nA spectrum element describes a wavelength-dependent parameter. They are used for describing light "
        "sources, material properties, instrument sensivities, \u2026\n"
    )
    classes = [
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
    values = {
        "uniform": [("value", 0.5)],
        "triangle": [("center", 600.0), ("width", 50.0), ("peak", 2.0), ("offset", 0.125)],
        "tabulated": [
            ("data", {"wavelength": np.array([400.0, 500.0, 600.0, 700.0]), "value": np.array([0.1, 0.4, 0.8, 0.3])}),
            ("interpolation", "step"),
            ("extrapolation", "zero"),
            ("scale", 1.5),
            ("file", "/data/filter transmission.csv"),
        ],
        "square": [("lower", 450.0), ("upper", 495.0), ("value", 0.8), ("outside", 0.05)],
        "preset": [("preset", "cie_a"), ("scale", 100.0)],
        "cie-xyz": [("component", "z"), ("observer", "cie1964_10deg"), ("scale", 2.0)],
        "abbenumber": [("index", 1.7), ("abbe", 30.0), ("line", "e")],
        "linked": [("file", "/library/spectra.vzxml"), ("node", "sodium lamp"), ("embed", True)],
        "rgb": [("color", {"space": "srgb", "coord": [0.8, 0.125, 0.0]}), ("scale", 3.0), ("illuminant", True)],
        "cauchy": [("a", 1.458), ("b", 3540.0), ("c", 0.0), ("unit", "nm")],
        "blackbody": [("temperature", 3000.0), ("scale", 0.5), ("normalize", False)],
    }
