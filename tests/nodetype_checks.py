"""Checks shared by the node-type test modules, driven by each module's table of classes.

A test module sets CATEGORY and ROWS and star-imports this module: the tests below are then
collected in it, parametrised over its rows and over what the stand-in's catalogue file of the
category declares (native/node/catalogue/<category>.json).

ROWS: (Python class name, native type, documentation page or None for a bare-name docstring),
in registration order.
"""
import io
import json
import os
import re

import numpy as np
import pytest

from vezna.nerix import nodes

__all__ = [
    "pytest_generate_tests",
    "test_classes_in_registration_order",
    "test_class_bases",
    "test_class_docstring",
    "test_constructor_arguments",
    "test_catalogue_matches_rows",
    "test_catalogue_names",
    "test_catalogue_children",
    "test_constructor_makes_node_of_type",
    "test_parameter_round_trip",
    "test_read_only_parameter",
    "test_raw_data_round_trip",
    "test_child_getter_class",
    "test_child_setter_same_category",
    "test_child_setter_other_category",
    "test_scene_round_trip",
    "accessor_stem",
    "class_for",
]

CATALOGUE_DIR = os.path.join(os.path.dirname(__file__), os.pardir, "native", "node", "catalogue")

CATEGORIES = (
    "intlaw instrument emitter dielectricfunc filter layer material colloid text scalarshader spectrum sensor "
    "roughness scattering normalshader image output avspectrum medium filtershader setup bsdf environment rtf"
).split()


def load_catalogue(category):
    path = os.path.join(CATALOGUE_DIR, category + ".json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def accessor_stem(name):
    stem = re.sub(r'[\\/:?"<>|\-%^{}\[\]&* ]', "_", name)
    return stem[:1].upper() + stem[1:]


def class_for(category, native_type):
    """The Python class registered for a native category and type."""
    module = getattr(nodes, category)
    name = native_type[:1].upper() + native_type[1:].replace("-", "_")
    return getattr(module, name)


def walk_parameters(parameters, path=()):
    """Every parameter with the chain of (choice parameter, choice) that selects it."""
    for p in parameters:
        yield p, path
        for choice in p.get("choices", []):
            yield from walk_parameters(choice["parameters"], path + ((p["name"], choice["name"]),))


# ---- sample values per parameter type code, and their comparison

CELL_SAMPLES = {
    1: ["red", "green"],
    2: np.array([True, False]),
    3: np.array([3, -4], dtype=np.int32),
    4: np.array([5, 6], dtype=np.uint64),
    5: np.array([1.5, 2.5], dtype=np.float32),
    6: np.array([400.0, 700.0]),
    7: [b"\x00a", b"b"],
    8: ["a.dat", "b.dat"],
}


def parameter_sample(p):
    code, default = p["type"], p.get("default")
    if code == 2:
        return 0.375
    if code == 3:
        return 7
    if code in (4, 5, 6):
        return {4: "some text", 5: "data/sample.dat", 6: "other_node"}[code]
    if code == 7:
        return not default
    if code == 8:
        return np.array([0.5, -1.0, 2.0], dtype=np.float32)
    if code == 9:
        return np.array([0.0, 1.0, 0.0] if default != [0.0, 1.0, 0.0] else [1.0, 0.0, 0.0], dtype=np.float32)
    if code == 10:
        return p["choices"][-1]["name"]
    if code == 11:
        return {c["name"]: CELL_SAMPLES[c["value"]] for c in p["columns"]}
    if code == 12:
        return {"space": "srgb", "coord": [0.25, 0.5, 0.75]}
    if code == 13:
        return np.array([[1.0, 2.0], [3.0, 4.0]], dtype=np.float32)
    if code == 14:
        return np.arange(9, dtype=np.float32).reshape(3, 3)
    raise AssertionError(f"no sample for type code {code}")


def assert_same(code, got, expected):
    if code in (8, 9, 13, 14):
        np.testing.assert_allclose(got, expected, rtol=1e-6)
    elif code == 2:
        assert got == pytest.approx(expected)
    elif code == 11:
        assert list(got) == list(expected)
        for column, cells in expected.items():
            if isinstance(cells, np.ndarray):
                np.testing.assert_array_equal(np.asarray(got[column]), cells)
            else:
                assert list(got[column]) == list(cells)
    elif code == 12:
        assert got["space"] == expected["space"]
        assert got["coord"] == pytest.approx(expected["coord"])
    else:
        assert got == expected


RAW_SAMPLES = {
    1: "imported by the camera importer",
    3: np.array([1, -2, 3], dtype=np.int32),
    4: np.array([1, 2**40], dtype=np.uint64),
    5: np.array([0.5, 1.5, 2.5], dtype=np.float32),
    6: np.array([1e-3, 2.5, -7.0]),
    7: b"\x00\x01binary\xff",
}


def select(node, path):
    """Selects the choices that lead to a sub-parameter."""
    for choice_parameter, choice in path:
        assert getattr(node, "set" + accessor_stem(choice_parameter))(choice) is True


def fill(node, entry):
    """Sets every parameter of the default choices and every raw datum; returns what was set."""
    done = []
    for p, path in walk_parameters(entry.get("parameters", [])):
        if p["type"] in (1, 10) or any(c != p_default for c, p_default in defaults_of(entry, path)):
            continue
        value = parameter_sample(p)
        assert getattr(node, "set" + accessor_stem(p["name"]))(value) is True, p["name"]
        done.append((p, value))
    for r in entry.get("raw", []):
        assert getattr(node, "setRaw" + accessor_stem(r["name"]))(RAW_SAMPLES[r["type"]]) is True, r["name"]
    return done


def defaults_of(entry, path):
    """(choice taken, default choice) along a path."""
    by_name = {p["name"]: p for p, _ in walk_parameters(entry.get("parameters", []))}
    return [(choice, by_name[cp].get("default", by_name[cp]["choices"][0]["name"])) for cp, choice in path]


def assert_filled(node, entry, done):
    for p, value in done:
        assert_same(p["type"], getattr(node, "get" + accessor_stem(p["name"]))(), value)
    for r in entry.get("raw", []):
        got = getattr(node, "getRaw" + accessor_stem(r["name"]))()
        expected = RAW_SAMPLES[r["type"]]
        if isinstance(expected, np.ndarray):
            np.testing.assert_array_equal(got, expected)
            assert got.dtype == expected.dtype
        else:
            assert got == expected


# ---- parametrisation from the test module's table and the category's catalogue


def _cases(module):
    category, rows = module.CATEGORY, module.ROWS
    catalogue = load_catalogue(category) or {"types": []}
    entries = {t["type"]: t for t in catalogue["types"]}
    cases = {"row": [], "parameter": [], "readonly": [], "raw": [], "child": [], "entry": []}
    for class_name, native_type, page in rows:
        cases["row"].append(pytest.param((class_name, native_type, page), id=class_name))
        entry = entries.get(native_type, {})
        cases["entry"].append(pytest.param((class_name, native_type, entry), id=class_name))
        for p, path in walk_parameters(entry.get("parameters", [])):
            key = "readonly" if p["type"] == 1 else "parameter"
            cases[key].append(pytest.param((class_name, p, path), id=f"{class_name}-{p['name']}"))
        for r in entry.get("raw", []):
            cases["raw"].append(pytest.param((class_name, r), id=f"{class_name}-{r['name']}"))
        for c in entry.get("children", []):
            cases["child"].append(pytest.param((class_name, c), id=f"{class_name}-{c['name']}"))
    return cases


def pytest_generate_tests(metafunc):
    cases = None
    for arg in ("row", "parameter", "readonly", "raw", "child", "entry"):
        if arg in metafunc.fixturenames:
            cases = cases or _cases(metafunc.module)
            values = cases[arg] or [pytest.param(None, marks=pytest.mark.skip(reason=f"no {arg} in this category"))]
            metafunc.parametrize(arg, values)


def _class(request, class_name):
    return getattr(getattr(nodes, request.module.CATEGORY), class_name)


# ---- class registration (runs without the node core)


def test_classes_in_registration_order(request):
    module = getattr(nodes, request.module.CATEGORY)
    classes = [name for name, value in vars(module).items() if isinstance(value, type)]
    assert classes == [class_name for class_name, _, _ in request.module.ROWS]
    assert module.__name__ == nodes.__name__ + "." + request.module.CATEGORY


def test_class_bases(request, row):
    cls = _class(request, row[0])
    assert cls.__mro__[:3] == (cls, nodes.Node, nodes.CNodeHandler)
    assert cls.__module__ == nodes.__name__ + "." + request.module.CATEGORY


def test_class_docstring(request, row):
    class_name, _, page = row
    doc = _class(request, class_name).__doc__
    if page is None:
        assert doc == class_name
    else:
        assert doc.startswith(f"**{class_name}**\n\n.. raw:: html\n\n    <iframe id=\"{class_name}\" src=\"")
        assert f"/reference/nodes/{page}.html\"" in doc


def test_constructor_arguments(request, row):
    cls = _class(request, row[0])
    for node in (cls("a"), cls(name="a"), cls(b"a")):
        assert isinstance(node, cls)
    for bad in ((), (1,), (request.module.CATEGORY, row[1], "a")):
        with pytest.raises(TypeError):
            cls(*bad)


# ---- the catalogue file of the category (runs without the node core)


def test_catalogue_matches_rows(request):
    catalogue = load_catalogue(request.module.CATEGORY)
    assert catalogue is not None and catalogue["category"] == request.module.CATEGORY
    assert [t["type"] for t in catalogue["types"]] == [native for _, native, _ in request.module.ROWS]


def test_catalogue_names(entry):
    """Lower-case names whose accessors neither hide a Node method nor collide with each other."""
    class_name, _, entry = entry
    inherited = set(dir(nodes.Node))
    stems = []
    for p, _ in walk_parameters(entry.get("parameters", [])):
        assert p["name"] == p["name"].lower() and 1 <= p["type"] <= 14, p
        stems.append(accessor_stem(p["name"]))
        if p["type"] == 10:
            names = [c["name"] for c in p["choices"]]
            assert p.get("default", names[0]) in names and len(set(names)) == len(names)
        if p["type"] == 11 and "default" in p:
            assert list(p["default"]) == [c["name"] for c in p["columns"]]
            assert len({len(cells) for cells in p["default"].values()}) <= 1
    children = [accessor_stem(c["name"]) for c in entry.get("children", [])]
    raws = ["Raw" + accessor_stem(r["name"]) for r in entry.get("raw", [])]
    everything = stems + children + raws
    assert len(set(everything)) == len(everything), class_name
    assert not {prefix + s for s in everything for prefix in ("get", "set")} & inherited
    assert all(r["type"] in (1, 3, 4, 5, 6, 7) for r in entry.get("raw", []))


def test_catalogue_children(entry):
    """Children and child lists name a category, and a type that category's catalogue has."""
    _, _, entry = entry
    for c in entry.get("children", []):
        assert c["category"] in CATEGORIES
        other = load_catalogue(c["category"])
        if other is not None:
            assert c["type"] in [t["type"] for t in other["types"]], c
    if "list" in entry:
        assert entry["list"] in CATEGORIES


# ---- nodes and generated accessors (need the node core)


def test_constructor_makes_node_of_type(request, row):
    class_name, native_type, _ = row
    node = _class(request, class_name)("made here")
    assert node.isValid()
    assert (node.className(), node.typeName(), node.name()) == (request.module.CATEGORY, native_type, "made here")


def test_parameter_round_trip(request, parameter):
    class_name, p, path = parameter
    node = _class(request, class_name)("n")
    select(node, path)
    value = parameter_sample(p)
    stem = accessor_stem(p["name"])
    assert getattr(node, "set" + stem)(value) is True
    assert_same(p["type"], getattr(node, "get" + stem)(), value)
    if p["type"] == 10:
        assert getattr(node, f"get{stem}Choices")() == [c["name"] for c in p["choices"]]


def test_read_only_parameter(request, readonly):
    class_name, p, path = readonly
    cls = _class(request, class_name)
    stem = accessor_stem(p["name"])
    assert not hasattr(cls, "set" + stem)
    assert getattr(cls("n"), "get" + stem)() == p.get("default", "")


def test_raw_data_round_trip(request, raw):
    class_name, r = raw
    node = _class(request, class_name)("n")
    assert_filled(node, {"raw": [r]}, fill(node, {"raw": [r]}))


def test_child_getter_class(request, child):
    class_name, c = child
    got = getattr(_class(request, class_name)("n"), "get" + accessor_stem(c["name"]))()
    assert isinstance(got, class_for(c["category"], c["type"]))
    assert (got.className(), got.typeName(), got.name()) == (c["category"], c["type"], c["name"])


def test_child_setter_same_category(request, child):
    class_name, c = child
    parent = _class(request, class_name)("n")
    stem = accessor_stem(c["name"])
    given = class_for(c["category"], c["type"])("given")
    added = getattr(parent, "set" + stem)(given)
    assert isinstance(added, type(given)) and added.name() == c["name"]
    assert given.name() == "given" and not added.isIdentical(given)
    assert getattr(parent, "get" + stem)().isIdentical(added)


def test_child_setter_other_category(request, child, capsys):
    class_name, c = child
    parent = _class(request, class_name)("n")
    stem = accessor_stem(c["name"])
    before = getattr(parent, "get" + stem)()
    other = nodes.medium.Simple("other") if c["category"] != "medium" else nodes.setup.Default("other")
    result = getattr(parent, "set" + stem)(other)
    assert type(result) is nodes.Node and not result.isValid()
    assert capsys.readouterr().out == f"Wrong Node type. Expecting: {c['category']} get:  {other.className()}\n"
    assert getattr(parent, "get" + stem)().isIdentical(before)
    with pytest.raises((TypeError, RuntimeError)):
        getattr(parent, "set" + stem)(None)
    assert getattr(parent, "get" + stem)().isIdentical(before)


@pytest.mark.parametrize("fmt", ["VZXML", "VZBIN"])
def test_scene_round_trip(request, entry, fmt):
    class_name, native_type, entry = entry
    cls = _class(request, class_name)
    node = cls("kept")
    done = fill(node, entry)
    scene = nodes.Scene("round trip")
    scene.add(node)
    stream = io.StringIO() if fmt == "VZXML" else io.BytesIO()
    scene.write(stream, getattr(nodes.Scene, fmt))
    data = stream.getvalue()
    back = nodes.Scene("read back")
    assert back.readBytes(data.encode() if isinstance(data, str) else data) is True
    found = back.findNodes(request.module.CATEGORY, native_type, "kept")
    assert len(found) == 1 and type(found[0]) is cls
    assert_filled(found[0], entry, done)
