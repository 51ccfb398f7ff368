from nodetype_suite import NodeCategorySuite, np, pytest_generate_tests  # noqa: F401


class TestColloid(NodeCategorySuite):
    category = "colloid"
    doc = "\nThe colloid node allows to define a particle distribution. This node is only used in the Mie medium .\n"
    classes = [
        ("Default", "default", "colloid"),
        ("Linked", "linked", None),
    ]
    values = {
        "default": [
            ("volume_fraction", 0.02),
            ("size_distribution", "monodisperse"),
            ("radius", 0.25),
            ("size_distribution", "lognormal"),
            ("median_radius", 0.3),
            ("sigma", 0.125),
            ("size_distribution", "tabulated"),
            ("distribution", {"radius": np.array([0.1, 0.5, 1.0]), "weight": np.array([0.2, 0.5, 0.3])}),
            ("radius_samples", 128),
            ("dependent_scattering", True),
        ],
        "linked": [("file", "/library/colloids.vzxml"), ("node", "milk"), ("embed", True)],
    }
    children = [("default", "particle", "dielectricfunc", "nk")]
