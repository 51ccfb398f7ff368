from nodetype_suite import NodeCategorySuite, ReadOnly, np, pytest_generate_tests  # noqa: F401


class TestMaterial(NodeCategorySuite):
    category = "material"
    doc = (
        "\nMaterials control the optical properties of geometry surfaces, such as reflectance, glossiness, "
        "roughness, transparency or light emittance.\nWhen exporting the scene from a CAD software, each surface "
        "is given a material name. Some basic materials (generally diffuse) with the matching names are created "
        "in the process. After loading the scene in Vezna\u2122, you can edit these materials, to give them more "
        "realistic properties. You can also link them to existing materials, or import previously exported "
        "Vezna\u2122 materials.\n"
    )
    classes = [
        ("Axf_svbrdf", "axf-svbrdf", "material/axf-svbrdf"),
        ("Doublesided", "doublesided", "material/doublesided"),
        ("Blend", "blend", "material/blend"),
        ("Clone", "clone", None),
        ("Generic", "generic", "material/generic"),
        ("Idealtranspolarizer", "idealtranspolarizer", "material/idealtranspolarizer"),
        ("Idealreflpolarizer", "idealreflpolarizer", "material/idealreflpolarizer"),
        ("Linked", "linked", "material/linked"),
        ("Multi", "multi", None),
        ("Null", "null", "material/null"),
    ]
    values = {
        "axf-svbrdf": [
            ("file", "/scans/leather.axf"),
            ("material_index", 2),
            ("uv_transform", np.array([[2, 0.5], [0, 2]], np.float32)),
            ("height_scale", 0.5),
            ("use_alpha", False),
            ("vendor", ReadOnly("AxF measured SVBRDF")),
        ],
        "doublesided": [("swap_sides", True)],
        "blend": [("weight", 0.25), ("use_mask", True)],
        "clone": [
            ("source", "base_paint"),
            ("uv_scale", 2.0),
            ("uv_rotation", 45.0),
            ("uv_offset", np.array([0.5, 0.25, 0], np.float32)),
        ],
        "generic": [
            ("emissive", True),
            ("thin_walled", True),
            ("priority", 3),
            ("display_color", {"space": "srgb", "coord": [1.0, 0.5, 0.0]}),
        ],
        "idealtranspolarizer": [
            ("axis", np.array([0, 1, 0], np.float32)),
            ("transmittance", 0.875),
            ("extinction_ratio", 0.001),
        ],
        "idealreflpolarizer": [
            ("axis", np.array([0, 0, 1], np.float32)),
            ("reflectance", 0.95),
            ("transmit_orthogonal", False),
        ],
        "linked": [("file", "/library/materials.vzxml"), ("node", "brushed steel"), ("embed", True)],
        "multi": [
            ("selector", "random"),
            ("seed", 7),
            ("selector", "table"),
            ("mapping", {"id": np.array([1, 2], np.int32), "material": ["red", "blue"]}),
        ],
        "null": [("info", ReadOnly("no interaction with light")), ("visible", True)],
    }
    raw = {"axf-svbrdf": [("svbrdf", b"AxF\x00measured\xffdata")]}
    children = [
        ("doublesided", "front", "material", "generic"),
        ("doublesided", "back", "material", "generic"),
        ("blend", "first", "material", "generic"),
        ("blend", "second", "material", "generic"),
        ("blend", "mask", "scalarshader", "uniform"),
        ("generic", "bsdf", "bsdf", "lambertian"),
        ("generic", "intlaw", "intlaw", "null"),
        ("generic", "emitter", "emitter", "lambertian"),
        ("generic", "inner", "medium", "simple"),
        ("generic", "outer", "medium", "simple"),
        ("generic", "normal", "normalshader", "uniform"),
    ]
    lists = {"multi": "material"}
