from nodetype_suite import NodeCategorySuite, np, pytest_generate_tests  # noqa: F401


class TestScalarshader(NodeCategorySuite):
    category = "scalarshader"
    doc = (
        "\nA scalar shader returns a scalar real value as a function of shading parameters (UV coordinates, "
        "world-space position and normal, etc\u2026). For instance, it may describe thickness of a coating, or the "
        "roughness of a surface.\n"
    )
    classes = [
        ("Linked", "linked", None),
        ("Angular", "angular", "scalarshader/angular"),
        ("Texture", "texture", "scalarshader/texture"),
        ("Random", "random", "scalarshader/random"),
        ("Uniform", "uniform", "scalarshader/uniform"),
    ]
    values = {
        "linked": [("file", "/library/shaders.vzxml"), ("node", "scratches"), ("embed", True)],
        "angular": [
            ("values", {"angle": np.array([0.0, 45.0, 90.0]), "value": np.array([0.1, 0.2, 0.9])}),
            ("interpolation", "cubic"),
            ("axis", "direction"),
            ("direction", np.array([0, 1, 0], np.float32)),
        ],
        "texture": [
            ("channel", "alpha"),
            ("scale", 2.0),
            ("offset", -0.5),
            ("uv_set", 1),
            ("uv_transform", np.array([[1, 0, 0.5], [0, 1, 0.25], [0, 0, 1]], np.float32)),
            ("wrap", "mirror"),
            ("bilinear", False),
        ],
        "random": [
            ("seed", 42),
            ("granularity", "face"),
            ("distribution", "normal"),
            ("deviation", 0.125),
        ],
        "uniform": [("value", 0.75), ("unit", "nm")],
    }
    children = [
        ("texture", "image", "image", "file"),
        ("random", "low", "scalarshader", "uniform"),
        ("random", "high", "scalarshader", "uniform"),
    ]
