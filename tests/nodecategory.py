"""Shared checks for the node category tests: the cases come from the category's catalogue file,
so every parameter, raw datum and child that the stand-in declares is exercised through the
accessors generated from it."""
import io
import json
import re
from pathlib import Path

import numpy as np
import pytest

from vezna import nerix

CATALOGUE_DIR = Path(__file__).resolve().parents[1] / "native" / "node" / "catalogue"
DOC_ADDRESS = re.compile(r'src="(https://[^"]+/reference/nodes/([^"]+)\.html)"')
_SANITISED = set('\\/:?"<>|-%^{}[]&* ')


def catalogue(category):
    """The types of one category, by native type string."""
    with open(CATALOGUE_DIR / f"{category}.json", encoding="utf-8") as f:
        return {t["type"]: t for t in json.load(f)["types"]}


def stem(name):
    """The accessor stem of a native name: sanitised, first ASCII letter upper-cased."""
    s = "".join("_" if c in _SANITISED else c for c in name)
    return s[:1].upper() + s[1:] if s[:1].isascii() and s[:1].islower() else s


def class_name(native_type):
    return native_type[:1].upper() + native_type[1:].replace("-", "_")


def node_class(category, native_type):
    return getattr(getattr(nerix.nodes, category), class_name(native_type))


def iter_parameters(params, selection=()):
    """Every parameter with the (choice parameter, choice) pairs that make it reachable."""
    for p in params:
        yield p, selection
        if p["type"] == 10:
            for choice in p.get("choices", []):
                yield from iter_parameters(choice["parameters"], selection + ((p["name"], choice["name"]),))


def parameter_cases(category):
    cases = []
    for native_type, t in catalogue(category).items():
        for p, selection in iter_parameters(t.get("parameters", [])):
            path = "/".join(f"{c}={v}" for c, v in selection)
            cases.append(pytest.param(native_type, p, selection, id=f"{native_type}:{path + '/' if path else ''}{p['name']}"))
    return cases


def raw_cases(category):
    return [pytest.param(native_type, r, id=f"{native_type}:{r['name']}")
            for native_type, t in catalogue(category).items() for r in t.get("raw", [])]


def child_cases(category):
    return [pytest.param(native_type, c, id=f"{native_type}:{c['name']}")
            for native_type, t in catalogue(category).items() for c in t.get("children", [])]


# Values that differ from every default of the catalogue, one per kind.
_CELLS = {
    1: lambda n: [f"cell {i}" for i in range(n)],
    2: lambda n: np.arange(n) % 2 == 0,
    3: lambda n: np.arange(n, dtype=np.int32) * 3 - 1,
    4: lambda n: np.arange(n, dtype=np.uint64) + 2**40,
    5: lambda n: np.linspace(0.25, 0.75, n, dtype=np.float32),
    6: lambda n: np.linspace(410.0, 690.0, n),
    7: lambda n: [bytes([0, i, 255]) for i in range(n)],
    8: lambda n: [f"name {i}" for i in range(n)],
}


def sample(p):
    code, default = p["type"], p.get("default")
    if code == 2:
        return (default or 0.0) * 2 + 1.25
    if code == 3:
        return (default or 0) + 7
    if code == 4:
        return "sample text"
    if code == 5:
        return "assets/sample.dat"
    if code == 6:
        return "other_node"
    if code == 7:
        return not default
    if code == 8:
        return np.array([1.5, -2.0, 3.25], dtype=np.float32)
    if code == 9:
        return np.array([0.0, 0.6, 0.8], dtype=np.float32)
    if code == 10:
        names = [c["name"] for c in p["choices"]]
        others = [n for n in names if n != default]
        return others[-1] if others else names[0]
    if code == 11:
        return {c["name"]: _CELLS[c["value"]](4) for c in p["columns"]}
    if code == 12:
        return {"space": "srgb", "coord": [0.25, 0.5, 0.75]}
    if code == 13:
        return np.array([[1.5, 0.25], [-0.5, 2.0]], dtype=np.float32)
    if code == 14:
        return np.arange(9, dtype=np.float32).reshape(3, 3) / 4 + 0.5
    raise AssertionError(f"no sample for parameter type {code}")


def assert_value(code, got, expected):
    if code == 2:
        assert got == pytest.approx(expected, rel=1e-6)
    elif code in (8, 9, 13, 14):
        assert isinstance(got, np.ndarray) and got.dtype == np.float32
        np.testing.assert_allclose(got, expected, rtol=1e-6)
    elif code == 11:
        assert set(got) == set(expected)
        for column, cells in expected.items():
            if isinstance(cells, np.ndarray):
                np.testing.assert_allclose(np.asarray(got[column]), cells, rtol=1e-6)
            else:
                assert list(got[column]) == cells
    elif code == 12:
        assert got["space"] == expected["space"]
        assert list(got["coord"]) == pytest.approx(expected["coord"])
    else:
        assert got == expected


def select(node, selection):
    """Makes a sub-parameter reachable by choosing every choice above it."""
    for choice_param, choice in selection:
        assert getattr(node, "set" + stem(choice_param))(choice) is True


def check_parameter(category, native_type, p, selection):
    node = node_class(category, native_type)("edited")
    assert node.isValid()
    select(node, selection)
    getter = getattr(node, "get" + stem(p["name"]))
    if p["type"] == 1:
        # Read-only text: a getter and no setter.
        assert not hasattr(node, "set" + stem(p["name"]))
        assert getter() == p.get("default", "")
        return
    if p["type"] == 10:
        assert getattr(node, "get" + stem(p["name"]) + "Choices")() == [c["name"] for c in p["choices"]]
        assert getter() == p.get("default", p["choices"][0]["name"])
    value = sample(p)
    assert getattr(node, "set" + stem(p["name"]))(value) is True
    assert_value(p["type"], getter(), value)


_RAW = {
    1: "measured with care",
    3: np.array([1, -2, 3], dtype=np.int32),
    4: np.array([1, 2**40, 3], dtype=np.uint64),
    5: np.array([0.5, 1.5, 2.5], dtype=np.float32),
    6: np.array([0.125, -1e300, 2.5]),
    7: b"\x00raw\x00data",
}


def assert_raw(got, expected):
    if isinstance(expected, np.ndarray):
        assert isinstance(got, np.ndarray) and got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    else:
        assert got == expected


def check_raw(category, native_type, r):
    node = node_class(category, native_type)("raw")
    assert getattr(node, "setRaw" + stem(r["name"]))(_RAW[r["type"]]) is True
    assert_raw(getattr(node, "getRaw" + stem(r["name"]))(), _RAW[r["type"]])


def edit_everything(node, params):
    """Sets every reachable parameter (choices switched away from their defaults) and raw datum;
    returns what each getter must give back."""
    expected = []
    for p in params:
        if p["type"] == 1:
            expected.append((p, p.get("default", "")))
            continue
        value = sample(p)
        assert getattr(node, "set" + stem(p["name"]))(value) is True, p["name"]
        expected.append((p, value))
        if p["type"] == 10:
            chosen = next(c for c in p["choices"] if c["name"] == value)
            expected += edit_everything(node, chosen["parameters"])
    return expected


def round_trip(category, native_type, fmt):
    t = catalogue(category)[native_type]
    node = node_class(category, native_type)("travelling")
    expected = edit_everything(node, t.get("parameters", []))
    for r in t.get("raw", []):
        assert getattr(node, "setRaw" + stem(r["name"]))(_RAW[r["type"]]) is True
    scene = nerix.nodes.Scene("outbound")
    scene.add(node)
    buffer = io.StringIO() if fmt == nerix.nodes.Scene.VZXML else io.BytesIO()
    scene.write(buffer, fmt)
    data = buffer.getvalue()
    back = nerix.nodes.Scene("inbound")
    assert back.readBytes(data.encode() if isinstance(data, str) else data)
    found = back.findNodes(category, native_type, "travelling")
    assert len(found) == 1
    read = found[0]
    # A node read from a scene arrives as its own class.
    assert type(read) is node_class(category, native_type)
    for p, value in expected:
        assert_value(p["type"], getattr(read, "get" + stem(p["name"]))(), value)
    for r in t.get("raw", []):
        assert_raw(getattr(read, "getRaw" + stem(r["name"]))(), _RAW[r["type"]])


def check_class(module, name, native_type, page):
    """Place, bases, docstring (link or bare name) and constructor refusals of one class."""
    cls = getattr(module, name)
    assert cls.__module__ == module.__name__
    assert cls.__mro__[1:3] == (nerix.nodes.Node, nerix.nodes.CNodeHandler)
    if page is None:
        assert cls.__doc__ == name
    else:
        assert cls.__doc__.startswith(f"**{name}**\n")
        addresses = DOC_ADDRESS.findall(cls.__doc__)
        assert [p for _, p in addresses] == [page]
        assert cls.__doc__.count(addresses[0][0]) == 2
    for bad in ((), (1,), (None,), ("a", "b")):
        with pytest.raises(TypeError):
            cls(*bad)


def check_constructor(category, name, native_type):
    cls = getattr(getattr(nerix.nodes, category), name)
    for given in ("made", b"made"):
        node = cls(given)
        assert type(node) is cls and node.isValid()
        assert (node.className(), node.typeName(), node.name()) == (category, native_type, "made")


def other_category_node(category):
    return nerix.nodes.filter.Gain("stranger") if category != "filter" else nerix.nodes.emitter.Cone("stranger")


def check_wrong_child(category, native_type, child, capsys):
    node = node_class(category, native_type)("parent")
    getter_name, setter_name = "get" + stem(child["name"]), "set" + stem(child["name"])
    if not hasattr(node, getter_name):
        pytest.skip(f"no {child['category']}/{child.get('type')} node type to fill the {child['name']} slot")
    before = getattr(node, getter_name)()
    assert before.className() == child["category"]
    stranger = other_category_node(child["category"])
    capsys.readouterr()
    result = getattr(node, setter_name)(stranger)
    assert capsys.readouterr().out == f"Wrong Node type. Expecting: {child['category']} get:  {stranger.className()}\n"
    assert isinstance(result, nerix.nodes.Node) and not result.isValid()
    with pytest.raises((TypeError, RuntimeError)):
        getattr(node, setter_name)(None)
    after = getattr(node, getter_name)()
    assert (after.className(), after.typeName(), after.name()) == (before.className(), before.typeName(), before.name())


def holder_slots(category):
    """Every catalogued place that holds a node of the category: (parent category, parent type,
    child name or None for a child list)."""
    slots = []
    for path in sorted(CATALOGUE_DIR.glob("*.json")):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for t in data["types"]:
            for c in t.get("children", []):
                if c["category"] == category:
                    slots.append((data["category"], t["type"], c["name"]))
            if t.get("list") == category:
                slots.append((data["category"], t["type"], None))
    return slots


def check_reached_as_child(category, native_type, slot):
    parent_category, parent_type, child_name = slot
    parent_class = getattr(getattr(nerix.nodes, parent_category), class_name(parent_type), None)
    if parent_class is None:
        pytest.skip(f"{parent_category}/{parent_type} is not registered")
    parent = parent_class("holder")
    if child_name is not None and not hasattr(parent, "set" + stem(child_name)):
        pytest.skip(f"the {child_name} slot of {parent_category}/{parent_type} has no node type to fill it")
    cls = node_class(category, native_type)
    node = cls("reached")
    if child_name is None:
        assert type(parent.setChild(node)) is cls
        listed = [c for c in parent.getChildList() if c.name() == "reached"]
        assert len(listed) == 1 and type(listed[0]) is cls
    else:
        assert type(getattr(parent, "set" + stem(child_name))(node)) is cls
        assert type(getattr(parent, "get" + stem(child_name))()) is cls
