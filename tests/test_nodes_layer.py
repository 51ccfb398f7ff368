from nodetype_suite import NodeCategorySuite, np, pytest_generate_tests  # noqa: F401


class TestLayer(NodeCategorySuite):
    category = "layer"
    doc = (
        "\nA Layer set is an object which stores layer visibility and materials overrides.\n"
        "Defining multiple layer set objects allows storing various scene configurations and recalling them quickly.\n"
    )
    classes = [
        ("Linked", "linked", "layer/linked"),
        ("Generic", "generic", "layer/generic"),
    ]
    values = {
        "linked": [("file", "/library/layers.vzxml"), ("node", "night"), ("embed", True)],
        "generic": [
            ("visible", False),
            ("selectable", False),
            ("override", "material"),
            ("material", "chrome"),
            ("keep_emitters", False),
            ("display_color", {"space": "srgb", "coord": [0.25, 0.5, 0.75]}),
            ("description", "lights off"),
        ],
    }
    lists = {"generic": "layer"}
