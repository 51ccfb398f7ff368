"""Checks shared by the node category tests: each test module subclasses NodeCategorySuite with its
category's tables, and pytest_generate_tests (imported into the module) spreads the tables over the
tests."""
import io
import json
import pathlib
import sys

import numpy as np
import pytest

from vezna.nerix import nodes

CATALOGUE_DIR = pathlib.Path(__file__).resolve().parent.parent / "native" / "node" / "catalogue"

# Tests that need native nodes (the node core of the stand-in) and the generated accessors.
needs_node_core = pytest.mark.skip(reason="needs the native node core and the generated accessors")

_REPLACED = set('\\/:?"<>|-%^{}[]&* ')


def stem(name):
    """The accessor stem of a parameter, raw datum or child name."""
    text = "".join("_" if c in _REPLACED else c for c in name)
    return text[:1].upper() + text[1:] if text[:1].isascii() and text[:1].islower() else text


class ReadOnly:
    """A parameter value that has a getter and no setter."""

    def __init__(self, value):
        self.value = value


def catalogue(category):
    """{native type: its catalogue entry}."""
    data = json.loads((CATALOGUE_DIR / f"{category}.json").read_text())
    return {t["type"]: t for t in data["types"]}


def all_parameters(entry):
    """{name: parameter entry} of a type, the sub-parameters of every choice included."""
    out = {}

    def walk(params):
        for p in params:
            out[p["name"]] = p
            for choice in p.get("choices", []):
                walk(choice.get("parameters", []))

    walk(entry.get("parameters", []))
    return out


def reachable(entry, values):
    """The last value given to each parameter that the selected choices leave in reach."""
    last = dict(values)
    out = {}

    def walk(params):
        for p in params:
            if p["name"] in last:
                out[p["name"]] = last[p["name"]]
            if p.get("choices"):
                selected = last.get(p["name"], p.get("default", p["choices"][0]["name"]))
                for choice in p["choices"]:
                    if choice["name"] == selected:
                        walk(choice.get("parameters", []))

    walk(entry.get("parameters", []))
    return out


def assert_same(actual, expected, what):
    if isinstance(expected, ReadOnly):
        expected = expected.value
    if isinstance(expected, dict) and "space" in expected:
        assert actual["space"] == expected["space"], what
        assert np.allclose(actual["coord"], expected["coord"]), what
    elif isinstance(expected, dict):
        assert sorted(actual) == sorted(expected), what
        for column, cells in expected.items():
            if isinstance(cells, list):
                assert list(actual[column]) == cells, f"{what}[{column}]"
            else:
                assert actual[column].dtype == cells.dtype, f"{what}[{column}]"
                assert np.array_equal(actual[column], cells), f"{what}[{column}]"
    elif isinstance(expected, np.ndarray):
        assert actual.dtype == np.float32 and actual.shape == expected.shape, what
        assert np.allclose(actual, expected), what
    elif isinstance(expected, float):
        assert actual == pytest.approx(expected, rel=1e-6), what
    else:
        assert actual == expected and type(actual) is type(expected), what


def set_value(node, name, value):
    if isinstance(value, ReadOnly):
        assert not hasattr(node, "set" + stem(name)), name
    else:
        assert getattr(node, "set" + stem(name))(value) is True, name


def check_value(node, name, value, parameter):
    assert_same(getattr(node, "get" + stem(name))(), value, name)
    if parameter["type"] == 10:
        names = [c["name"] for c in parameter["choices"]]
        assert getattr(node, "get" + stem(name) + "Choices")() == names, name


class NodeCategorySuite:
    """Subclasses set these tables."""

    category = ""
    doc = ""
    # (Python class name, native type, documentation page or None for the bare-name docstring)
    classes = []
    # {native type: [(parameter name, value set then read back), ...]}, applied in order
    values = {}
    # [(native type, child name, child category, child native type)]
    children = []
    # {native type: category of its variable child list}
    lists = {}
    # {native type: [(raw datum name, value set then read back)]}
    raw = {}

    # -- helpers
    def module(self):
        return getattr(nodes, self.category)

    def cls_of(self, native_type):
        return next(getattr(self.module(), name) for name, t, _ in self.classes if t == native_type)

    def foreign(self):
        """A node of another category."""
        return nodes.colloid.Default("foreign") if self.category == "text" else nodes.text.Default("foreign")

    def filled(self, native_type, name="n"):
        node = self.cls_of(native_type)(name)
        for parameter, value in self.values[native_type]:
            set_value(node, parameter, value)
        for datum, value in self.raw.get(native_type, []):
            assert getattr(node, "setRaw" + stem(datum))(value) is True, datum
        return node

    def check_final(self, node, native_type):
        entry = catalogue(self.category)[native_type]
        params = all_parameters(entry)
        for name, value in reachable(entry, self.values[native_type]).items():
            check_value(node, name, value, params[name])
        for datum, value in self.raw.get(native_type, []):
            assert_same(getattr(node, "getRaw" + stem(datum))(), value, datum)

    # -- the category's submodule and classes
    def test_submodule(self):
        mod = self.module()
        assert sys.modules[nodes.__name__ + "." + self.category] is mod
        assert mod.__doc__ == self.doc
        defined = [k for k in vars(mod) if not k.startswith("__")]
        assert defined == [name for name, _, _ in self.classes]

    def test_class(self, row):
        name, _native, page = row
        cls = getattr(self.module(), name)
        assert cls.__mro__[:3] == (cls, nodes.Node, nodes.CNodeHandler)
        if page is None:
            assert cls.__doc__ == name
        else:
            url = f"-docs/reference/nodes/{page}.html"
            assert cls.__doc__.startswith(f"**{name}**\n\n.. raw:: html\n\n    <iframe id=\"{name}\" ")
            assert cls.__doc__.count(url) == 2
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls(3)

    @needs_node_core
    def test_constructor_and_type_hook(self, row):
        name, native, _ = row
        cls = getattr(self.module(), name)
        for given in ("n", b"n", bytearray(b"n")):
            node = cls(given)
            assert node.isValid()
            assert (node.className(), node.typeName(), node.name()) == (self.category, native, "n")
        assert type(node.clone()) is cls
        assert type(nodes.Node(self.category, native, "plain")) is nodes.Node

    # -- parameters, as the catalogue defines them
    def test_table_covers_catalogue(self):
        types = catalogue(self.category)
        assert {t for _, t, _ in self.classes} == set(types) == set(self.values)
        for native_type, entry in types.items():
            assert {n for n, _ in self.values[native_type]} == set(all_parameters(entry)), native_type
            assert [r["name"] for r in entry.get("raw", [])] == [n for n, _ in self.raw.get(native_type, [])]

    @needs_node_core
    def test_values(self, native_type):
        node = self.cls_of(native_type)("n")
        params = all_parameters(catalogue(self.category)[native_type])
        for name, value in self.values[native_type]:
            set_value(node, name, value)
            check_value(node, name, value, params[name])
        for datum, value in self.raw.get(native_type, []):
            assert getattr(node, "setRaw" + stem(datum))(value) is True, datum
        self.check_final(node, native_type)

    @needs_node_core
    def test_scene_round_trip(self, native_type, fmt):
        scene = nodes.Scene("round trip")
        scene.add(self.filled(native_type, "kept"))
        stream = io.StringIO() if fmt == "VZXML" else io.BytesIO()
        scene.write(stream, getattr(nodes.Scene.Format, fmt))
        data = stream.getvalue()
        back = nodes.Scene("read")
        assert back.readBytes(data.encode() if isinstance(data, str) else data)
        (node,) = back.findNodes(self.category, native_type, "kept")
        assert type(node) is self.cls_of(native_type)
        self.check_final(node, native_type)

    # -- children and child lists
    @needs_node_core
    def test_child(self, child_case, capsys):
        native_type, child, child_category, child_type = child_case
        parent = self.cls_of(native_type)("parent")
        get, put = "get" + stem(child), "set" + stem(child)
        if not hasattr(parent, get) and child_category != self.category:
            pytest.skip(f"the {child_category} catalogue has no type {child_type}")
        current = getattr(parent, get)()
        assert current.isValid()
        assert (current.className(), current.typeName(), current.name()) == (child_category, child_type, child)
        assert type(current).__module__ == f"{nodes.__name__}.{child_category}"

        refused = getattr(parent, put)(self.foreign())
        assert not refused.isValid()
        assert capsys.readouterr().out.startswith("Wrong Node type. Expecting:")
        assert getattr(parent, get)().isIdentical(current)
        with pytest.raises(TypeError):
            getattr(parent, put)(None)

    @needs_node_core
    def test_list_type(self, list_case):
        native_type, list_category = list_case
        node = self.cls_of(native_type)("holder")
        assert node.isListType() and node.listClass() == list_category


def pytest_generate_tests(metafunc):
    suite = metafunc.cls
    if suite is None or not issubclass(suite, NodeCategorySuite):
        return
    cases = {
        "row": (suite.classes, [r[0] for r in suite.classes]),
        "native_type": (list(suite.values), list(suite.values)),
        "fmt": (["VZXML", "VZBIN"], None),
        "child_case": (suite.children, [f"{c[0]}.{c[1]}" for c in suite.children]),
        "list_case": (list(suite.lists.items()), list(suite.lists)),
    }
    for arg, (values, ids) in cases.items():
        if arg in metafunc.fixturenames:
            metafunc.parametrize(arg, values, ids=ids)


__all__ = ["NodeCategorySuite", "ReadOnly", "needs_node_core", "pytest_generate_tests", "np", "nodes"]
