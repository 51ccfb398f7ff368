"""The Node class: tree operations, ownership, the type hook, print and write."""
import gc
import io

import pytest

from vezna import nerix

nodes = nerix.nodes
Node = nodes.Node


def test_constructed_node_and_its_accessors():
    n = Node("bsdf", "lambertian", "floor")
    assert type(n) is Node
    assert (n.className(), n.typeName(), n.name()) == ("bsdf", "lambertian", "floor")
    assert n.setName("wall") and n.name() == "wall"
    n.setComments("made in a test")
    assert n.comments() == "made in a test"
    n.setId(-12)
    assert n.getId() == -12
    with pytest.raises(TypeError):
        n.setId(id=3)
    assert repr(n) == f"<nerixnode_ptr: {n.getPtr()} class: bsdf type: lambertian name: wall>"
    assert n.getPtr() > 0


def test_a_node_the_library_cannot_make():
    n = Node("no such category", "x", "y")
    assert not n.isValid() and n.getPtr() == 0
    assert n.name() == n.className() == n.typeName() == n.comments() == n.listClass() == "This node was deleted"
    assert repr(n) == 'This node has been deleted. You should considerer calling "del" on it.'
    assert n.children() == [] and n.getChildList() == []
    assert n.setName("x") is False and n.getId() == 0 and n.isListType() is False
    n.setId(5)
    assert not n.parentNode().isValid() and not n.getChild("a").isValid()
    assert not n.clone().isValid() and not n.copy().isValid()
    assert not n.setChild(Node("bsdf", "lambertian", "c")).isValid()
    assert n.print() == "This node was deleted"


def test_type_hook_gives_each_node_its_class():
    n = Node("bsdf", "lambertian", "x")
    assert type(n.clone()) is nodes.bsdf.Lambertian
    m = nodes.material.Generic("m")
    bsdf = m.getChild("bsdf")
    assert type(bsdf) is nodes.bsdf.Lambertian
    assert type(bsdf.parentNode()) is nodes.material.Generic
    assert type(m.parentNode()) is Node and not m.parentNode().isValid()
    assert bsdf.isIdentical(m.getChild("bsdf"))


def test_clone_shares_children_copy_does_not():
    m = nodes.material.Generic("m")
    clone, copy = m.clone(), m.copy()
    assert clone.getChild("bsdf").isIdentical(m.getChild("bsdf"))
    assert not copy.getChild("bsdf").isIdentical(m.getChild("bsdf"))
    assert copy.getChild("bsdf").name() == "bsdf"


def test_set_child_copies_and_replaces_by_name():
    m = nodes.material.Generic("m")
    given = nodes.bsdf.Lambertian("bsdf")
    added = m.setChild(given)
    assert added.isIdentical(m.getChild("bsdf")) and not added.isIdentical(given)
    assert type(added) is nodes.bsdf.Lambertian
    assert [c.name() for c in m.children()].count("bsdf") == 1
    with pytest.raises((TypeError, RuntimeError)):
        m.setChild(None)


def test_child_list():
    layers = nodes.layer.Generic("main")
    assert layers.isListType() and layers.listClass() == "layer"
    layers.setChild(nodes.layer.Generic("a"))
    layers.setChild(nodes.layer.Generic("b"))
    layers.setChild(nodes.layer.Generic("a"))  # replaces the first "a"
    assert [c.name() for c in layers.getChildList()] == ["a", "b"]
    assert layers.getListChild("b").name() == "b"
    assert not layers.getListChild("zz").isValid()


def test_owned_copies_release_once(hooks):
    before = hooks.nerixTest_releaseCount(b"node")
    c = nodes.material.Generic("m").copy()
    borrowed = nodes.material.Generic("n")
    del c, borrowed
    gc.collect()
    assert hooks.nerixTest_releaseCount(b"node") - before == 1


def test_print_and_write_streams(tmp_path):
    n = nodes.bsdf.Lambertian("floor")
    text = n.print()
    assert text.startswith("<?xml") and 'name="floor"' in text
    s = io.StringIO()
    n.write(s)
    assert s.getvalue() == text and s.tell() == 0
    b = io.BytesIO()
    n.write(b)
    data = b.getvalue()
    assert isinstance(data, bytes) and data != text.encode() and b.tell() == 0
    with open(tmp_path / "n.bin", "wb") as f:
        n.write(f)
    assert (tmp_path / "n.bin").read_bytes() == data
    with open(tmp_path / "n.xml", "w") as f:
        n.write(f)
    assert (tmp_path / "n.xml").read_text() == text


@pytest.mark.parametrize("bad", [None, object(), 5])
def test_write_refuses_what_is_not_a_file(bad):
    with pytest.raises(TypeError, match=r"Node::dump\(file\): incompatible function argument:  `file` must be a "
                                        r"file-like object, but `.*` provided"):
        nodes.bsdf.Lambertian("x").write(bad)


def test_write_mode_rules():
    class Sink:
        def __init__(self, mode=None):
            if mode is not None:
                self.mode = mode
            self.data = None

        def write(self, d):
            self.data = d

        def flush(self):
            pass

        def seek(self, pos):
            pass

    n = nodes.bsdf.Lambertian("x")
    for mode, kind in [("rb+", bytes), ("ab", bytes), ("w", str), (None, str)]:
        sink = Sink(mode)
        n.write(sink)
        assert type(sink.data) is kind

    class Other(io.BytesIO):
        pass

    with pytest.raises(TypeError):  # a BytesIO under another class name is a text stream
        n.write(Other())


@pytest.mark.parametrize(
    "cls, doc_start",
    [("Linked", "Linked"), ("Table", "**Table**\n\n.. raw:: html\n\n    <iframe id=\"Table\" src=\"https://")],
)
def test_avspectrum_classes(cls, doc_start):
    c = getattr(nodes.avspectrum, cls)
    assert c.__doc__.startswith(doc_start)
    assert c.__mro__[1:3] == (Node, nodes.CNodeHandler)
    obj = c("a")
    assert obj.className() == "avspectrum" and obj.typeName() == cls.lower()
    with pytest.raises(TypeError):
        c()
    with pytest.raises(TypeError):
        c("avspectrum", "table", "a")
    if cls == "Table":
        url = c.__doc__.split('src="')[1].split('"')[0]
        assert url.endswith("/vezna2024-docs/reference/nodes/avspectrum.html")
        assert c.__doc__.count(url) == 2
