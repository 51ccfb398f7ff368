"""Table-driven checks shared by the node category tests.

A category test gives its registration table; the parameter, raw-data and child cases come from
the category's catalogue file, so every entry of the catalogue is set and read back through the
accessors that the module generates for it.
"""
import io
import json
import pathlib

import numpy as np
import pytest

from vezna.nerix import nodes

CATALOGUE_DIR = pathlib.Path(__file__).resolve().parent.parent / "native" / "node" / "catalogue"
SANITIZED = set('\\/:?"<>|-%^{}[]&* ')


def load_catalogue(category):
    """The types of a category's catalogue file, by native type string."""
    data = json.loads((CATALOGUE_DIR / f"{category}.json").read_text(encoding="utf-8"))
    return {t["type"]: t for t in data["types"]}


def class_name(native_type):
    return native_type[:1].upper() + native_type[1:].replace("-", "_")


def node_class(category, native_type):
    return getattr(getattr(nodes, category), class_name(native_type), None)


def stem(name):
    """The <Name> of get<Name>/set<Name> for a native name."""
    ident = "".join("_" if c in SANITIZED else c for c in name)
    if not ident:
        return ""
    first = name[0].upper() if "a" <= name[0] <= "z" else ident[0]
    return first + ident[1:]


def node_core_ready(category, native_type):
    """True once the native stand-in creates nodes of this type."""
    cls = node_class(category, native_type)
    return cls is not None and cls("probe").isValid()


def needs_node_core(category, native_type):
    return pytest.mark.skipif(not node_core_ready(category, native_type),
                              reason="the native node core does not create nodes yet (nerixNode_create returns null)")


# ---- sample values: one per parameter kind, different from the catalogue's defaults ----

def _cell_samples(code):
    if code in (1, 8):
        return ["alpha", "", "gamma"]
    if code == 2:
        return np.array([True, False, True])
    if code == 3:
        return np.array([3, -4, 5], dtype=np.int32)
    if code == 4:
        return np.array([1, 2 ** 40, 3], dtype=np.uint64)
    if code == 5:
        return np.array([0.5, 1.25, -2.0], dtype=np.float32)
    if code == 6:
        return np.array([0.1, 45.0, 89.5], dtype=np.float64)
    if code == 7:
        return [b"\x00a", b"", b"zz\xff"]
    raise AssertionError(f"no sample for table cell code {code}")


def sample_value(param):
    code, default = param["type"], param.get("default")
    if code == 2:
        return (default or 0.0) + 0.625
    if code == 3:
        return (default or 0) + 7
    if code in (4, 6):
        return f"sample_{param['name']}"
    if code == 5:
        return f"data/{param['name']}.dat"
    if code == 7:
        return not default
    if code in (8, 9):
        return np.array([0.25, -1.5, 2.0], dtype=np.float32)
    if code == 10:
        return param["choices"][-1]["name"]
    if code == 11:
        return {c["name"]: _cell_samples(c["value"]) for c in param["columns"]}
    if code == 12:
        return {"space": "srgb", "coord": [0.25, 0.5, 0.75]}
    if code == 13:
        return np.array([[1.0, -2.0], [0.5, 4.0]], dtype=np.float32)
    if code == 14:
        return np.arange(1, 10, dtype=np.float32).reshape(3, 3) / 4
    raise AssertionError(f"no sample for parameter code {code}")


def assert_value(code, got, expected):
    if code == 2:
        assert got == pytest.approx(expected, rel=1e-6)
    elif code in (8, 9, 13, 14):
        assert got.dtype == np.float32
        np.testing.assert_allclose(got, expected, rtol=1e-6)
    elif code == 11:
        assert set(got) == set(expected)
        for column, values in expected.items():
            if isinstance(values, list):
                assert list(got[column]) == values, column
            else:
                assert np.asarray(got[column]).dtype == values.dtype, column
                if values.dtype.kind == "f":
                    np.testing.assert_allclose(got[column], values, rtol=1e-6)
                else:
                    np.testing.assert_array_equal(got[column], values)
    elif code == 12:
        assert got["space"] == expected["space"]
        assert list(got["coord"]) == pytest.approx(expected["coord"], rel=1e-6)
    else:
        assert got == expected


# ---- cases drawn from the catalogue ----

def _walk(params, path):
    """(path, parameter) for every parameter, sub-parameters of every choice included; path is
    the list of (choice parameter, choice) to select before the parameter exists on a node."""
    for p in params:
        yield path, p
        for choice in p.get("choices", []):
            yield from _walk(choice["parameters"], path + [(p["name"], choice["name"])])


def parameter_cases(category):
    cases = []
    for native_type, entry in load_catalogue(category).items():
        for path, p in _walk(entry.get("parameters", []), []):
            cases.append(pytest.param(native_type, path, p, id=f"{native_type}-{p['name']}",
                                      marks=needs_node_core(category, native_type)))
    return cases


def raw_cases(category):
    return [pytest.param(t, r, id=f"{t}-{r['name']}", marks=needs_node_core(category, t))
            for t, entry in load_catalogue(category).items() for r in entry.get("raw", [])]


def child_cases(category):
    return [pytest.param(t, c, id=f"{t}-{c['name']}", marks=needs_node_core(category, t))
            for t, entry in load_catalogue(category).items() for c in entry.get("children", [])]


def select(node, path):
    for choice_param, choice in path:
        assert getattr(node, "set" + stem(choice_param))(choice), (choice_param, choice)


RAW_SAMPLES = {
    1: "measured on bench 2",
    3: np.array([7, -1, 2 ** 31 - 1], dtype=np.int32),
    4: np.array([0, 2 ** 63 + 5, 12], dtype=np.uint64),
    5: np.array([0.5, -0.25, 3.0e-3], dtype=np.float32),
    6: np.array([1.0e-9, 0.5, 1.0e300], dtype=np.float64),
    7: b"\x00\x01raw\xff",
}


def assert_raw(code, got, expected):
    if isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    else:
        assert got == expected


# ---- the checks every category runs ----

def check_parameter(category, native_type, path, param):
    node = node_class(category, native_type)("p")
    select(node, path)
    name = stem(param["name"])
    getter = getattr(node, "get" + name)
    if param["type"] == 1:
        assert not hasattr(node, "set" + name)
        assert getter() == param.get("default", "")
        return
    if param["type"] == 10:
        assert getattr(node, f"get{name}Choices")() == [c["name"] for c in param["choices"]]
        assert getter() == param.get("default", param["choices"][0]["name"])
    value = sample_value(param)
    assert getattr(node, "set" + name)(value) is True
    assert_value(param["type"], getter(), value)


def check_raw(category, native_type, raw):
    node = node_class(category, native_type)("r")
    name = stem(raw["name"])
    value = RAW_SAMPLES[raw["type"]]
    assert getattr(node, "setRaw" + name)(value) is True
    assert_raw(raw["type"], getattr(node, "getRaw" + name)(), value)


def child_class_or_skip(child):
    cls = node_class(child["category"], child["type"])
    if cls is None or not cls("probe").isValid():
        pytest.skip(f"{child['category']}/{child['type']} is not in the catalogue yet")
    return cls


def check_child_getter(category, native_type, child):
    cls = child_class_or_skip(child)
    node = node_class(category, native_type)("c")
    got = getattr(node, "get" + stem(child["name"]))()
    assert type(got) is cls
    assert (got.className(), got.typeName()) == (child["category"], child["type"])


def check_child_setter_refuses(category, native_type, child, other, capsys):
    """A node of another category prints one line and leaves the child as it was."""
    child_class_or_skip(child)
    node = node_class(category, native_type)("c")
    getter = getattr(node, "get" + stem(child["name"]))
    before = getter()
    capsys.readouterr()
    result = getattr(node, "set" + stem(child["name"]))(other)
    line = capsys.readouterr().out
    assert line.startswith("Wrong Node type. Expecting: " + child["category"])
    assert line.count("\n") == 1
    assert not result.isValid()
    after = getter()
    assert (after.typeName(), after.name()) == (before.typeName(), before.name())
    with pytest.raises((TypeError, RuntimeError)):
        getattr(node, "set" + stem(child["name"]))(None)
    assert getter().typeName() == before.typeName()


def assignments(params):
    """(parameter, value) for every parameter a node holds once each choice takes its sample
    choice (the last): the top level and, recursively, the parameters of the chosen choices."""
    for p in params:
        if p["type"] == 1:
            continue
        value = sample_value(p)
        yield p, value
        if p["type"] == 10:
            chosen = next(c for c in p["choices"] if c["name"] == value)
            yield from assignments(chosen["parameters"])


def check_scene_roundtrip(category, native_type, fmt):
    entry = load_catalogue(category)[native_type]
    node = node_class(category, native_type)("roundtrip")
    plan = list(assignments(entry.get("parameters", [])))
    for p, value in plan:
        assert getattr(node, "set" + stem(p["name"]))(value), p["name"]
    for r in entry.get("raw", []):
        assert getattr(node, "setRaw" + stem(r["name"]))(RAW_SAMPLES[r["type"]]), r["name"]

    scene = nodes.Scene("written")
    scene.add(node)
    if fmt == nodes.Scene.VZXML:
        stream = io.StringIO()
        scene.write(stream, fmt)
        data = stream.getvalue().encode("utf-8")
    else:
        stream = io.BytesIO()
        scene.write(stream, fmt)
        data = stream.getvalue()
    back = nodes.Scene("read")
    assert back.readBytes(data)

    found = back.findNodes(category, native_type, "roundtrip")
    assert len(found) == 1
    copy = found[0]
    assert type(copy) is node_class(category, native_type)
    for p, value in plan:
        assert_value(p["type"], getattr(copy, "get" + stem(p["name"]))(), value)
    for r in entry.get("raw", []):
        assert_raw(r["type"], getattr(copy, "getRaw" + stem(r["name"]))(), RAW_SAMPLES[r["type"]])


def check_registration(category, rows):
    """The submodule holds the classes in registration order, each over Node and CNodeHandler."""
    module = getattr(nodes, category)
    registered = [k for k, v in vars(module).items() if isinstance(v, type)]
    assert registered == [row[0] for row in rows]
    for class_name_, native_type, _ in rows:
        cls = getattr(module, class_name_)
        assert cls.__mro__[1:3] == (nodes.Node, nodes.CNodeHandler)
        assert class_name_ == class_name(native_type)


def check_docstring(category, class_name_, page):
    doc = getattr(getattr(nodes, category), class_name_).__doc__
    if page is None:
        assert doc == class_name_
    else:
        assert doc.startswith(f"**{class_name_}**")
        assert f"/reference/nodes/{page}.html" in doc


def check_constructor(category, class_name_, native_type):
    cls = getattr(getattr(nodes, category), class_name_)
    for name in ("first", b"first", bytearray(b"first")):
        node = cls(name)
        assert type(node) is cls
        assert node.isValid()
        assert (node.className(), node.typeName(), node.name()) == (category, native_type, "first")
    assert cls(name="kw").name() == "kw"


def check_constructor_refusals(category, class_name_):
    cls = getattr(getattr(nodes, category), class_name_)
    for args in ((), (None,), (1,), (category, "x", "y")):
        with pytest.raises(TypeError):
            cls(*args)
