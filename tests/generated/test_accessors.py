"""Generated accessors over a test catalogue with every parameter kind, nested choices,
colliding names, children and raw data (run by tests/test_generated_accessors.py)."""
import re

import numpy as np
import pytest

from vezna import nerix

nodes = nerix.nodes
Table = nodes.avspectrum.Table
Linked = nodes.avspectrum.Linked


@pytest.fixture
def t():
    return Table("t")


def handleless(node):
    """The node with its native handle handed to a scene, so the wrapper has none left."""
    nodes.Scene("s").add(node, keepOriginal=False)
    assert not node.isValid()
    return node


def test_accessor_names_follow_the_parameters_children_and_raw_data():
    names = {n for n in Table.__dict__ if n.startswith(("get", "set"))}
    expected = {
        "getRo", "getGain", "setGain", "getCount", "setCount", "getLabel", "setLabel", "getFile", "setFile",
        "getRef", "setRef", "getFlag", "setFlag", "getPos", "setPos", "getDir", "setDir",
        "getModeChoices", "getMode", "setMode", "getX", "setX", "getSubChoices", "getSub", "setSub",
        "getDeep", "setDeep", "getY", "setY", "getSubtable", "setSubtable", "getData", "setData",
        "getColor", "setColor", "getM2", "setM2", "getM3", "setM3", "getA_b_c", "setA_b_c",
        "get_gain", "set_gain", "getId", "setId", "getSpectrum", "setSpectrum",
        "setRawFloats", "getRawFloats", "setRawDoubles", "getRawDoubles", "setRawInts", "getRawInts",
        "setRawBig", "getRawBig", "setRawBytes", "getRawBytes", "setRawText", "getRawText",
        "setRawA_b_c", "getRawA_b_c", "setRaw", "getRaw",
    }
    assert names == expected
    assert "setRo" not in dir(Table)
    # A child named "child" would collide with Node.getChild: Node's member stays.
    assert Table.getChild is nodes.Node.getChild
    # The parameter "id" hides Node.getId on this class only.
    assert Table.getId is not nodes.Node.getId and Linked.getId is nodes.Node.getId


@pytest.mark.parametrize(
    "method, signature",
    [
        ("getGain", "-> float"), ("setGain", "gain: float) -> bool"), ("getCount", "-> int"),
        ("setCount", "count: int) -> bool"), ("getLabel", "-> str"), ("getFlag", "-> bool"),
        ("getPos", "-> numpy.ndarray[numpy.float32]"), ("setM3", "m3: numpy.ndarray[numpy.float32]) -> bool"),
        ("getData", "-> dict"), ("setColor", "color: dict) -> bool"), ("getModeChoices", "-> list"),
        ("setA_b_c", "a_b_c: float) -> bool"), ("set_gain", "_gain: float) -> bool"),
        ("getRawBig", "-> numpy.ndarray[numpy.uint64]"), ("getRawBytes", "-> bytes"),
        ("setRawFloats", "numpy.ndarray[numpy.float32]) -> bool"),
    ],
)
def test_signatures(method, signature):
    doc = getattr(Table, method).__doc__
    assert signature in doc
    assert "self: vezna.nerix.nodes.avspectrum.Table" in doc


def test_docstrings():
    assert "Get the a b-c parameter" in Table.getA_b_c.__doc__
    assert "Set the gain parameter" in Table.setGain.__doc__
    assert "Retrieve the possible choices" in Table.getModeChoices.__doc__
    assert "\n            Retrieve the spectrum node \n        " in Table.getSpectrum.__doc__
    assert Table.setData.__doc__.rstrip().endswith(
        'table = {"i32": np.array(...), "u64": np.array(...), "f32": np.array(...), "f64": np.array(...), '
        '"txt": np.array(...), "bin": np.array(...), "b": np.array(...)}'
    )
    # Same-named sub-parameters of two choices are one method with two overloads.
    assert "Overloaded function." in Table.getX.__doc__


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("Gain", 0.125, 0.125),
        ("Count", -3, -3),
        ("Label", "é ü", "é ü"),
        ("File", "scene/tex.png", "scene/tex.png"),
        ("Ref", "other node", "other node"),
        ("Flag", False, False),
        ("Flag", np.bool_(True), True),
        ("A_b_c", 4.0, 4.0),
        ("_gain", -1.0, -1.0),
        ("Id", 5, 5),
        ("Mode", "b", "b"),
    ],
)
def test_scalar_round_trips(t, name, value, expected):
    assert getattr(t, "set" + name)(value) is True
    assert getattr(t, "get" + name)() == expected


def test_the_parameter_id_answers_instead_of_the_node_id(t):
    assert t.setId(8) and t.getId() == 8
    assert nodes.Node.getId(t) == 0  # the node's own id is untouched


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("Pos", [1, 2, 3], [[1, 2, 3]]),
        ("Dir", np.array([0.0, 1.0, 0.0]), [[0, 1, 0]]),
        ("Pos", np.arange(6, dtype=np.float32)[::2], [[0, 2, 4]]),  # a strided view, as the user sees it
        ("M2", [[1, 0], [0, 1]], [[1, 0], [0, 1]]),
        ("M2", np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]), [[1, 2], [3, 4]]),
        ("M3", np.arange(9).reshape(3, 3), np.arange(9).reshape(3, 3)),
    ],
)
def test_array_round_trips(t, name, value, expected):
    assert getattr(t, "set" + name)(value) is True
    got = getattr(t, "get" + name)()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got.reshape(np.shape(expected)) if got.ndim == 1 else got, expected)


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("Pos", np.zeros((1, 3)), "Number of dimensions must be 1"),
        ("Pos", np.zeros(4), "Number of element must be 3"),
        ("M2", np.zeros(4), "Number of dimensions must be 2"),
        ("M2", np.zeros((2, 3)), "Expecting a 2x2 mat"),
        ("M2", np.zeros((3, 3)), "Expecting a 2x2 mat"),
        ("M3", np.zeros((2, 2)), "Expecting a 3x3 mat"),
    ],
)
def test_array_shapes_are_checked(t, name, value, message):
    with pytest.raises(RuntimeError, match=message):
        getattr(t, "set" + name)(value)


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


class TableSub(Table):
    pass


# Accessors called on an object of exactly their class with an argument taken as it is run their
# body straight from the interpreter; every other call goes through pybind11. Both roads must
# give the same results and errors.
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda t: (t.setGain(FloatSub(0.5)), t.getGain()), (True, 0.5)),
        (lambda t: (t.setGain(gain=0.75), t.getGain()), (True, 0.75)),
        (lambda t: (t.setGain(2), t.getGain()), (True, 2.0)),
        (lambda t: (t.setCount(IntSub(6)), t.getCount()), (True, 6)),
        (lambda t: (t.setCount(True), t.getCount()), (True, 1)),
        (lambda t: (t.setLabel(StrSub("sub")), t.getLabel()), (True, "sub")),
        (lambda t: (t.setLabel(b"bytes"), t.getLabel()), (True, "bytes")),
        (lambda t: (t.setFlag(np.bool_(False)), t.getFlag()), (True, False)),
        (lambda t: (Table.setGain(t, 1.25), Table.getGain(t)), (True, 1.25)),
        (lambda t: (t.getGain.__name__, t.getGain.__doc__ == Table.getGain.__doc__, t.getGain()), ("getGain", True, 1.5)),
        # setX has a float overload (choice a) and an int one (choice b): an int goes to the second.
        (lambda t: (t.setX(2.0), t.setX(3), t.setMode("b"), t.setX(2.5), t.getX()), (True, True, True, False, 9)),
    ],
)
def test_direct_and_pybind11_calls_agree(t, call, expected):
    assert call(t) == expected


def outcome(call):
    try:
        return "returned", call()
    except Exception as e:  # noqa: BLE001 - the kind of failure is what is compared
        return "raised", type(e)


def test_direct_calls_on_objects_that_are_not_exactly_the_class(capsys):
    sub = TableSub("s")
    assert sub.setGain(0.5) and sub.getGain() == 0.5
    bare = Table.__new__(Table)  # __init__ never ran
    assert outcome(lambda: bare.getGain()) == outcome(lambda: Table.getGain(bare))
    assert outcome(lambda: bare.setGain(0.5)) == outcome(lambda: Table.setGain(bare, 0.5))
    with pytest.raises(TypeError):
        Table.getGain(Linked("l"))
    capsys.readouterr()


def test_direct_calls_raise_what_pybind11_raises(t):
    assert t.setLabel(b"\xff")  # bytes reach the library as they are
    with pytest.raises(UnicodeDecodeError):
        t.getLabel()
    with pytest.raises(TypeError):
        t.setCount(2**40)
    with pytest.raises(TypeError):
        t.setLabel("\ud800")  # not encodable: the str conversion refuses it
    assert t.setLabel("ok") and t.getLabel() == "ok"


@pytest.mark.parametrize("name, value", [("Count", 2.5), ("Count", 2**31), ("Gain", "x"), ("Label", 3)])
def test_arguments_that_do_not_convert(t, name, value):
    with pytest.raises(TypeError):
        getattr(t, "set" + name)(value)


def test_choices_and_same_named_sub_parameters(t, capsys):
    assert t.getModeChoices() == ["a", "b"]
    assert t.getSubChoices() == ["p", "q"]
    assert t.getX() == 0.25 and t.getDeep() == 7
    assert t.setMode("nope") is False  # not one of the choices
    assert t.setMode("b")
    # The getter reads with the type of the parameter found now: choice b's x is an int.
    assert t.getX() == 9 and isinstance(t.getX(), int)
    assert t.getDeep() == 0
    assert capsys.readouterr().out == "deep parameter does not exists for the selected mode mode\n"
    assert t.setSubtable({"v": np.array([3.0, 4.0, 5.0])}) is True  # a table below a choice
    np.testing.assert_array_equal(t.getSubtable()["v"], [3.0, 4.0, 5.0])


@pytest.mark.parametrize(
    "getter, default",
    [
        ("getGain", -1.0), ("getCount", 0), ("getFlag", False), ("getLabel", ""), ("getRo", ""),
        ("getData", {}), ("getColor", {}), ("getModeChoices", []),
    ],
)
def test_getters_without_a_native_node(getter, default, capsys):
    t = handleless(Table("gone"))
    assert getattr(t, getter)() == default
    name = getter[3:].replace("Choices", "").lower()
    assert capsys.readouterr().out == f"{name} parameter does not exists for the selected  mode\n"


def test_array_getters_and_setters_without_a_native_node(capsys):
    t = handleless(Table("gone"))
    for getter in ("getPos", "getM2", "getM3"):
        got = getattr(t, getter)()
        assert got.shape == (0,) and got.dtype == np.float32
    for setter, value in [("setGain", 1.0), ("setCount", 1), ("setLabel", "x"), ("setFlag", True),
                          ("setPos", [1, 2, 3]), ("setData", {}), ("setColor", {"space": "srgb", "coord": [1, 1, 1]}),
                          ("setRawFloats", [1.0]), ("setRawBytes", b"x"), ("setRawText", "x")]:
        assert getattr(t, setter)(value) is False
    # Shape errors come first, even without a node.
    with pytest.raises(RuntimeError):
        t.setPos([1, 2])


def test_table_reads_every_cell_kind(t):
    data = t.getData()
    assert list(data) == ["i32", "u64", "f32", "f64", "txt", "bin", "b"]
    assert [data[k].dtype for k in ("i32", "u64", "f32", "f64", "b")] == [
        np.int32, np.uint64, np.float32, np.float64, np.bool_]
    assert data["txt"] == ["x", "y", "z"]


def test_table_round_trip_and_conversions(t):
    value = {
        "i32": np.array([1, 2, 2**32 + 5 - 2**32], dtype=np.int64),
        "u64": np.array([1, 2, 2**64 - 1], dtype=np.uint64),
        "f32": np.array([1, 2, 3], dtype=np.float32),
        "f64": np.array([0.5, 1.5, 2.5]),
        "txt": ["a", "b", "c"],
        "bin": [b"\x00\x01", b"", b"z"],
        "b": np.array([True, True, False]),
    }
    assert t.setData(value) is True
    got = t.getData()
    for key, expected in value.items():
        if isinstance(expected, list):
            assert got[key] == expected
        else:
            np.testing.assert_array_equal(got[key], expected)


def test_empty_table_round_trips(t):
    assert t.setData({}) is True
    assert t.getData() == {k: [] for k in ["i32", "u64", "f32", "f64", "txt", "bin", "b"]}
    assert t.setData({"i32": []}) is True  # an empty column of an empty table


@pytest.mark.parametrize(
    "value, lines",
    [
        ({"zz": []}, ["zz is not a valid column name for this parameter"]),
        ({"i32": [1, 2]}, ["In column 0 .If you want to pass an array of bool or numbers (float,double, int, ...), "
                           "please use a numpy array instead"]),
        ({"txt": ["x", b"y"]}, ["A given list mixes types, which is not allowed"]),
        ({"i32": np.array([1, 2, 3]), "txt": ["x", "y"]}, ["[list] Numbers of rows in columns differs 3 2"]),
        ({"txt": ["x", "y"], "i32": np.array([1, 2, 3])}, ["Numbers of rows in columns differs 2 != 3"]),
        ({"f32": np.array([1], dtype=np.float16)},
         ["This numpy type float16 is not handle",
          "In column 2 .If you want to pass an array of string or bytes, please use a list instead of a numpy array"]),
        ({"i32": np.array([2**31], dtype=np.int64)}, None),
        ({"i32": np.array([2**31], dtype=np.uint32)}, None),
        ({"i32": (1, 2, 3)}, None),
        ({"i32": None}, None),
    ],
)
def test_table_refusals_print_and_change_nothing(t, capsys, value, lines):
    before = t.getData()
    assert t.setData(value) is False
    out = capsys.readouterr().out.splitlines()
    if lines is None:
        assert len(out) == 1 and out[0].startswith("In column 0")
    else:
        assert out == lines
    np.testing.assert_array_equal(t.getData()["i32"], before["i32"])


def test_table_ignores_non_text_keys(t):
    assert t.setData({1: [1.0], "f64": np.array([1.0])}) is True
    np.testing.assert_array_equal(t.getData()["f64"], [1.0])


def test_tri_colour(t, capsys):
    color = t.getColor()
    assert list(color) == ["space", "coord"]
    assert color["coord"][0] == 0.10000000149011612
    assert t.setColor({"space": "srgb", "coord": [1, 2, 3], "extra": 5, 7: "x"}) is True
    assert t.getColor() == {"space": "srgb", "coord": [1.0, 2.0, 3.0]}
    for bad in ({"coord": [0.5, 0.25, 0.125]}, {"space": 5, "coord": [1, 2, 3]}, {"space": "srgb", "coord": (1, 2, 3)}):
        assert t.setColor(bad) is False
        assert len(capsys.readouterr().out.splitlines()) == 1
    assert t.setColor({"space": "no such space", "coord": [1, 2, 3]}) is False
    with pytest.raises(RuntimeError):
        t.setColor({"space": "srgb", "coord": ["a", 2, 3]})
    assert t.getColor()["coord"] == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "name, value, expected, dtype",
    [
        ("Floats", [1.5, 2.5], [1.5, 2.5], np.float32),
        ("Doubles", [1, 2, 3], [1, 2, 3], np.float64),
        ("Ints", np.array([1.9, -2.2]), [1, -2], np.int32),
        ("Big", np.array([2**64 - 1], dtype=np.uint64), [2**64 - 1], np.uint64),
        ("Doubles", np.arange(6.0).reshape(2, 3).T, [0, 3, 1, 4, 2, 5], np.float64),  # every element, C order
        ("A_b_c", [7.0], [7.0], np.float64),
        ("", [8.0], [8.0], np.float64),
    ],
)
def test_raw_array_round_trips(t, name, value, expected, dtype):
    assert getattr(t, "setRaw" + name)(value) is True
    got = getattr(t, "getRaw" + name)()
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, expected)


def test_raw_text_and_bytes(t):
    assert t.getRawText() == "note"
    assert t.setRawText("a\x00b") and t.getRawText() == "a"
    assert t.setRawText(b"raw bytes") and t.getRawText() == "raw bytes"
    assert t.setRawBytes(b"\x00\xff\x00") and t.getRawBytes() == b"\x00\xff\x00"
    assert t.setRawBytes(b"") and t.getRawBytes() == b""
    with pytest.raises(TypeError):
        t.setRawBytes(bytearray(b"x"))
    with pytest.raises(IndexError):
        t.setRawFloats(np.float32(1.0))


def test_arrays_own_their_memory(t):
    pos = t.getPos()
    view = pos[1:]
    del t, pos
    import gc

    gc.collect()
    np.testing.assert_array_equal(view, [2, 3])
    assert type(view.base.base).__name__ == "PyCapsule"


def test_child_accessors():
    t = Table("t")
    child = t.getSpectrum()
    assert type(child) is Linked and child.name() == "spectrum"
    assert t.getSpectrum().isIdentical(child)
    other = Linked("other")
    added = t.setSpectrum(other)
    assert added.name() == "spectrum" and other.name() == "other"
    assert not added.isIdentical(other)


def test_child_setter_refuses_another_category(capsys):
    t = Table("t")
    before = t.getSpectrum()
    wrong = nodes.bsdf.Lambertian("l") if hasattr(nodes, "bsdf") and hasattr(nodes.bsdf, "Lambertian") else None
    if wrong is None or not wrong.isValid():
        pytest.skip("no node of another category in the test catalogue")
    result = t.setSpectrum(wrong)
    assert not result.isValid()
    assert capsys.readouterr().out == "Wrong Node type. Expecting: avspectrum get:  bsdf\n"
    assert t.getSpectrum().isIdentical(before)


def test_child_setter_refuses_none():
    t = Table("t")
    before = t.getSpectrum()
    with pytest.raises((TypeError, RuntimeError)):
        t.setSpectrum(None)
    assert t.getSpectrum().isIdentical(before)
