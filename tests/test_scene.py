"""The Scene class: contents, ownership, layers, copies, the four file formats and bad input."""
import base64
import gzip
import io
import json
import locale
import os
import struct
import xml.etree.ElementTree as ET
import zlib

import numpy as np
import pytest

from conftest import run_python
from vezna import nerix

nodes = nerix.nodes
G = nodes.geometries
Scene = nodes.Scene
FORMATS = [Scene.VZXML, Scene.VZBIN, Scene.VZXMLZ, Scene.VZBINZ]


def stream_for(fmt):
    return io.StringIO() if fmt == Scene.VZXML else io.BytesIO()


def as_bytes(scene, fmt):
    stream = stream_for(fmt)
    scene.write(stream, fmt)
    data = stream.getvalue()
    return data.encode() if isinstance(data, str) else data


def names(objects):
    return [o.name() for o in objects]


def simple_scene():
    scene = Scene("simple")
    scene.add(nodes.bsdf.Lambertian("floor"))
    scene.add(nodes.material.Generic("wall"))
    scene.add(nodes.setup.Default("day"))
    scene.add(G.Sphere("ball", 0.5))
    inst = nodes.Instance()
    inst.setGeometryName("ball")
    scene.add(inst, [["main"]])
    return scene


# ---------------------------------------------------------------- contents

def test_add_returns_the_scenes_own_node_of_its_class():
    scene = Scene("s")
    assert scene.name() == "s"
    assert scene.setName("renamed") is None and scene.name() == "renamed"
    floor = nodes.bsdf.Lambertian("floor")
    added = scene.add(floor)
    assert type(added) is nodes.bsdf.Lambertian and added.name() == "floor"
    assert not added.isIdentical(floor) and floor.isValid()
    assert added.isIdentical(scene.getNodes()[0])
    floor.setName("changed later")  # the scene holds a copy
    assert names(scene.getNodes()) == ["floor"]
    assert type(scene.add(node=nodes.Node("bsdf", "glossy", "g"), keepOriginal=True)) is nodes.bsdf.Glossy


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, ["floor", "wall", "day"]),
    (("bsdf",), {}, ["floor"]),
    (("material", "generic"), {}, ["wall"]),
    (("", "", "day"), {}, ["day"]),
    ((), {"type_name": "lambertian"}, ["floor"]),
    ((), {"name": "wall"}, ["wall"]),
    ((), {"class_name": "setup", "name": "day"}, ["day"]),
    (("lambertian",), {}, []),  # the first argument is the category, not the type
    (("bsdf", "lambertian", "wall"), {}, []),
])
def test_find_nodes_argument_order_and_keywords(args, kwargs, expected):
    assert names(simple_scene().findNodes(*args, **kwargs)) == expected


def test_geometry_lists_are_typed():
    scene = Scene("s")
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=float)
    added = [scene.add(G.Mesh("m", v, np.zeros((0, 3)), np.array([[0, 1, 2]]), np.zeros((0, 2)), np.zeros(0))),
             scene.add(G.Sphere("s", 1.0)), scene.add(G.Cone("c", 0.5))]
    assert [type(a) for a in added] == [G.Mesh, G.Sphere, G.Cone]
    assert [type(g) for g in scene.getGeometries()] == [G.Mesh, G.Sphere, G.Cone]
    assert [a.isIdentical(g) for a, g in zip(added, scene.getGeometries())] == [True] * 3
    assert [(type(g), g.name()) for g in scene.getMeshes() + scene.getSpheres() + scene.getCones()] == \
        [(G.Mesh, "m"), (G.Sphere, "s"), (G.Cone, "c")]
    assert [type(g) for g in scene.findGeometries(name="s")] == [G.Sphere]
    assert scene.findGeometries("none") == []


def test_remove_and_clear():
    scene = simple_scene()
    floor = scene.findNodes(name="floor")[0]
    assert scene.remove(floor) is True and scene.remove(floor) is False
    assert scene.remove(nodes.bsdf.Lambertian("elsewhere")) is False
    ball = scene.getGeometries()[0]
    assert scene.remove(ball) is True and scene.getGeometries() == []
    inst = scene.getInstances()[0]
    assert scene.remove(inst) is True and scene.getInstances() == []
    for clear, listing in [("clearNodes", "getNodes"), ("clearGeometry", "getGeometries"),
                           ("clearInstances", "getInstances")]:
        full = simple_scene()
        getattr(full, clear)()
        assert getattr(full, listing)() == []
        assert sum(len(getattr(full, other)()) for other in ["getNodes", "getGeometries", "getInstances"]) > 0
    full = simple_scene()
    full.clear()
    assert full.getNodes() == full.getGeometries() == full.getInstances() == []


def objects_of(scene):
    return {"node": scene.findNodes(name="floor")[0], "geometry": scene.getGeometries()[0],
            "instance": scene.getInstances()[0]}


@pytest.mark.parametrize("kind", ["node", "geometry", "instance"])
def test_remove_by_address_only_removes_the_scenes_own_objects(kind):
    scene = simple_scene()
    before = scene.print()
    other = simple_scene()
    for stranger in [0, 12345, 2**64 - 1, objects_of(other)[kind].getPtr()]:
        assert scene.remove(stranger) is None
        assert scene.print() == before
    assert len(other.print()) == len(before)  # the other scene's object stays where it is
    scene.remove(objects_of(scene)[kind].getPtr())
    assert scene.print() != before
    listing = {"node": lambda: scene.findNodes(name="floor"), "geometry": scene.getGeometries,
               "instance": scene.getInstances}[kind]
    assert listing() == []


@pytest.mark.parametrize("bad", [-1, 1.0, None, "1", 2**64])
def test_remove_refuses_what_is_not_an_object_or_address(bad):
    with pytest.raises(TypeError):
        simple_scene().remove(bad)


@pytest.mark.parametrize("call", [
    lambda s: Scene(name="s"),
    lambda s: s.setName(name="s"),
    lambda s: s.add(None),
    lambda s: s.add(nodes.Instance(), ["l"]),
    lambda s: s.add(nodes.Instance(), [[1]]),
    lambda s: s.readBytes(bytearray(b"x")),
    lambda s: s.readBytes(memoryview(b"x")),
])
def test_argument_rules(call):
    with pytest.raises(TypeError):
        call(Scene("s"))


def test_keywords_of_named_arguments_are_accepted():
    scene = Scene("s")
    scene.add(G.Sphere("g", 1.0))
    assert names(scene.findGeometries(name="g")) == ["g"]
    assert scene.add(node=nodes.bsdf.Lambertian("n"), keepOriginal=False).name() == "n"
    assert scene.add(instance=nodes.Instance(), layers=[["l"]]) > 0


# ---------------------------------------------------------------- ownership

def owned(kind):
    """An object that Python owns (a copy) and whose native object it would release."""
    return {"node": lambda: nodes.bsdf.Lambertian("n").copy(), "geometry": lambda: G.Sphere("g", 1.0).copy(),
            "instance": lambda: nodes.Instance().copy()}[kind]()


@pytest.mark.parametrize("kind", ["node", "geometry", "instance"])
def test_keep_original_false_hands_the_object_to_the_scene(hooks, kind):
    scene = Scene("s")
    obj = owned(kind)
    ptr = obj.getPtr()
    before = hooks.nerixTest_releaseCount(kind.encode())
    added = scene.add(obj, keepOriginal=False)
    address = added if kind == "instance" else added.getPtr()
    assert address == ptr  # taken over, not copied
    assert not obj.isValid()  # the caller's field was cleared
    del obj
    assert hooks.nerixTest_releaseCount(kind.encode()) == before
    listing = {"node": scene.getNodes, "geometry": scene.getGeometries, "instance": scene.getInstances}[kind]
    assert [o.getPtr() for o in listing()] == [ptr]


@pytest.mark.parametrize("kind", ["node", "geometry", "instance"])
def test_keep_original_true_copies_and_the_original_stays_python_s(hooks, kind):
    scene = Scene("s")
    obj = owned(kind)
    ptr = obj.getPtr()
    before = hooks.nerixTest_releaseCount(kind.encode())
    added = scene.add(obj)
    assert (added if kind == "instance" else added.getPtr()) != ptr
    assert obj.isValid() and obj.getPtr() == ptr
    del obj
    assert hooks.nerixTest_releaseCount(kind.encode()) == before + 1


def test_an_added_node_from_a_tree_is_copied_and_never_released_by_python(hooks):
    material = nodes.material.Generic("m")
    child = material.getChild("bsdf")
    scene = Scene("s")
    added = scene.add(child, keepOriginal=False)
    assert not added.isIdentical(child) and material.getChild("bsdf").isIdentical(child)
    live = hooks.nerixTest_liveCount(b"node")
    del child
    assert hooks.nerixTest_liveCount(b"node") == live


def test_copy_is_owned_and_independent(hooks):
    live = hooks.nerixTest_liveCount(b"scene")
    released = hooks.nerixTest_releaseCount(b"scene")
    scene = simple_scene()
    copy = scene.copy()
    assert type(copy) is Scene and not copy.isIdentical(scene)
    assert copy.print() == scene.print()
    copy.clearNodes()
    assert len(scene.getNodes()) == 3
    assert hooks.nerixTest_liveCount(b"scene") == live + 2
    del copy
    assert hooks.nerixTest_releaseCount(b"scene") == released + 1
    del scene  # made by the constructor: never released by the module
    assert hooks.nerixTest_releaseCount(b"scene") == released + 1
    assert hooks.nerixTest_liveCount(b"scene") == live + 1


# ---------------------------------------------------------------- layers, setup, paths, imports

@pytest.mark.parametrize("layers, expected", [
    ([], []),
    ([["a"]], [["a"]]),
    ([["a"], ["a", "b"]], [["a"], ["a", "b"]]),
    ((("a",), ("a", "b")), [["a"], ["a", "b"]]),
    ([[]], [[]]),
])
def test_instance_layers(layers, expected):
    scene = Scene("s")
    address = scene.add(nodes.Instance(), layers)
    assert address == scene.getInstances()[0].getPtr()
    text = scene.print()
    entry = text[text.index("<entry"):text.index("</entry>") if "</entry>" in text else None]
    found = [[ref.split('"')[1] for ref in layer.split("<ref")[1:]] for layer in entry.split("<layer")[1:]]
    assert found == expected
    back = Scene("back")
    assert back.readBytes(as_bytes(scene, Scene.VZBIN)) and back.print() == text


@pytest.mark.parametrize("name, ok", [("day", True), ("floor", False), ("nothing", False)])
def test_active_setup_only_names_a_setup_of_the_scene(name, ok):
    scene = simple_scene()
    assert scene.getActiveSetup() == ""
    assert scene.setActiveSetup(name) is ok
    assert scene.getActiveSetup() == (name if ok else "")


def test_search_paths_and_imports(tmp_path):
    lib = Scene("lib")
    lib.add(nodes.bsdf.Glossy("shared"))
    (tmp_path / "assets").mkdir()
    (tmp_path / "assets" / "lib.vzbin").write_bytes(as_bytes(lib, Scene.VZBIN))
    scene = Scene("s")
    assert scene.addImport("lib.vzbin", True, 0, "lib") is False  # not found yet
    scene.addSearchPath(str(tmp_path / "assets"))
    scene.addSearchPath(str(tmp_path / "assets"))
    scene.addSearchPath("")
    assert scene.print().count("<searchpath") == 1
    assert scene.addImport("lib.vzbin", True, 7, "lib") is True
    assert names(scene.getNodes()) == ["shared"]
    assert scene.addImport("later.vzxml", False, 3, "tag") is True  # a tag only: not opened
    back = Scene("back")
    back.addSearchPath("mine")
    assert back.readBytes(as_bytes(scene, Scene.VZXML))
    text = back.print()
    assert text.count("<searchpath") == 2 and 'flags="3"' in text and 'path="later.vzxml"' in text


# ---------------------------------------------------------------- round trips

def full_scene():
    """Nodes of many categories with every parameter kind changed from its default, named children
    and child lists, raw data, geometries, instances with layers, paths, an import tag."""
    scene = Scene("full é")
    floor = nodes.bsdf.Lambertian("floor")
    floor.setReflectance("spectrum")
    floor.setReflectance_spectrum({"wavelength": [400.0, 500.5, 700.0], "reflectance": [0.1, 1 / 3, 1e-300]})
    floor.setComments("line one\nline two\t\"quoted\" <&>")
    floor.setId(-7)
    scene.add(floor)
    tinted = nodes.bsdf.Lambertian("tinted")
    tinted.setReflectance("color")
    tinted.setReflectance_color({"space": "adobergb", "coord": [0.25, 0.5, 0.125]})
    scene.add(tinted)
    igloo = nodes.bsdf.Igloomatrix("igloo")
    igloo.setOrientation(np.array([[0, 1, 0], [-1, 0, 0], [0, 0, 1]], dtype=float))
    igloo.setFile("data/igloo.xml")
    igloo.setIncident_patches(-3)
    igloo.setSymmetric(True)
    igloo.setSide("back")
    igloo.setRawMatrix(np.array([0.1, -2.5e-12, 3e30, np.inf, -0.0]))
    igloo.setRawPatch_layout(np.array([1, -2, 2**31 - 1], dtype=np.int32))
    scene.add(igloo)
    lobe = nodes.emitter.Gaussian("lobe")
    lobe.setCovariance(np.array([[2.0, 0.5], [0.5, 1.0]]))
    lobe.setDirection([0.0, 0.6, 0.8])
    scene.add(lobe)
    rtf = nodes.rtf.Rtf("lens")
    rtf.setRawCoefficients(np.array([1.5, -0.25]))
    rtf.setRawExponents(np.array([0, 7], dtype=np.int32))
    rtf.setRawPupil(np.array([0.5, 0.25], dtype=np.float32))
    rtf.setRawSample_count(np.array([2**64 - 1, 0], dtype=np.uint64))
    rtf.setRawLens_description("double gauss, ünïcode")
    rtf.setRawImporter_data(bytes(range(256)))
    scene.add(rtf)
    camera = nodes.instrument.Imported("camera")
    camera.setPosition([1.0, 2.0, -3.5])
    camera.setRtf("lens")
    camera.setXresolution(1)
    camera.setSensor(nodes.sensor.Energy("energy sensor"))
    scene.add(camera)
    material = nodes.material.Generic("steel")
    glossy = nodes.bsdf.Glossy("shiny")
    material.setBsdf(glossy)
    material.setDisplay_color({"space": "xyz", "coord": [0.9, 1.0, 1.1]})
    scene.add(material)
    switch = nodes.bsdf.Switch("switch")
    switch.setSelection("name")
    switch.setSelected("second")
    for name in ["first", "second"]:
        switch.setChild(nodes.bsdf.Lambertian(name))
    scene.add(switch)
    main = nodes.layer.Generic("main")
    layer0 = nodes.layer.Generic("layer_0")
    layer0.setChild(nodes.layer.Generic("layer_1"))
    main.setChild(layer0)
    main.setOverride("material")
    main.setMaterial("steel")
    main.setDescription("control \x01 characters")
    setup = nodes.setup.Default("day")
    setup.setLayers(main)
    setup.setMax_time(0.1)
    scene.add(setup)
    assert scene.setActiveSetup("day")
    v = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0.1]], dtype=float)
    mesh = G.Mesh("quad", v, np.zeros((0, 3)), np.array([[0, 1, 2], [0, 2, 3]]),
                  np.array([[0, 0], [1, 0], [1, 1], [0, 1]]), np.array([0, 1]))
    mesh.addLayerRef(1, ["layer_0"])
    scene.add(mesh)
    scene.add(G.Sphere("ball", 0.25, reverse=True))
    scene.add(G.Cone("cone", 0.5))
    inst = nodes.Instance()
    inst.setGeometryName("quad")
    m = np.eye(4)
    m[:3, 3] = [0.1, -2.0, 1e-9]
    inst.setTransform(m)
    scene.add(inst, [["layer_0"], ["layer_0", "layer_1"]])
    scene.addSearchPath("textures")
    scene.addImport("library.vzxml", False, 5, "lib")
    return scene


def test_the_full_scene_holds_what_it_should():
    text = full_scene().print()
    for piece in ['type="table"', 'type="tricolor"', 'type="matrix2"', 'type="matrix3"', 'selected="spectrum"',
                  'selected="back"', 'type="bool"', 'type="point"', 'type="direction"', 'type="reference"',
                  'type="file"', "<list", "<child", 'type="float32"', 'type="float64"', 'type="int32"',
                  'type="uint64"', 'type="bytes"', 'type="text"', "<searchpath", "<import", "<layer",
                  'activeSetup="day"', "64=", "<geometry", "<instance"]:
        assert piece in text, piece


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("via", ["stream", "file"])
def test_round_trip(tmp_path, fmt, via):
    scene = full_scene()
    expected = scene.print()
    if via == "stream":
        data = as_bytes(scene, fmt)
    else:
        path = tmp_path / "scene.dat"  # the reader goes by the content, not the name
        with open(path, "w" if fmt == Scene.VZXML else "wb") as f:
            scene.write(f, fmt)
        data = path.read_bytes()
    assert (data[:2] == b"\x1f\x8b") == (fmt in (Scene.VZXMLZ, Scene.VZBINZ))
    path = tmp_path / "again.vzxml"
    path.write_bytes(data)
    for read in [lambda s: s.readBytes(data), lambda s: s.read(str(path))]:
        back = Scene("other name")
        back.add(nodes.bsdf.Lambertian("replaced"))
        assert read(back) is True
        assert back.print() == expected
        assert type(back.findNodes(name="igloo")[0]) is nodes.bsdf.Igloomatrix
    if fmt in (Scene.VZXML, Scene.VZBIN):  # written again, byte for byte
        assert as_bytes(back, fmt) == data


# Raw data of the kinds that have no accessors (none, bool, path) get values other than their
# defaults through the XML reader, then go through every format.
RAW_CATALOGUE = {"category": "avspectrum", "types": [{"type": "table", "parameters": [], "raw": [
    {"name": "r%d" % code, "type": code} for code in range(9)]}]}

RAW_SCRIPT = r"""
import io, sys
import numpy as np
from vezna import nerix
Scene = nerix.nodes.Scene
n = nerix.nodes.avspectrum.Table("raw")
assert n.setRawR1("text") and n.setRawR7(b"\x00\xff")
assert n.setRawR3(np.array([-5], np.int32)) and n.setRawR4(np.array([2**63], np.uint64))
assert n.setRawR5(np.array([0.5], np.float32)) and n.setRawR6(np.array([1e300]))
first = Scene("s")
first.add(n)
text = first.print()
edited = text.replace('name="r2" type="bool" value="false"', 'name="r2" type="bool" value="true"')
edited = edited.replace('name="r8" type="path" value=""', 'name="r8" type="path" value="dir/file.png"')
assert edited.count("true") == text.count("true") + 1 and "dir/file.png" in edited
scene = Scene("s")
assert scene.readBytes(edited.encode())
expected = scene.print()
assert expected == edited, expected
for code in ['"none"', '"text"', '"bool"', '"int32"', '"uint64"', '"float32"', '"float64"', '"bytes"', '"path"']:
    assert code in expected, code
for fmt in [Scene.VZXML, Scene.VZBIN, Scene.VZXMLZ, Scene.VZBINZ]:
    stream = io.StringIO() if fmt == Scene.VZXML else io.BytesIO()
    scene.write(stream, fmt)
    data = stream.getvalue()
    back = Scene("b")
    assert back.readBytes(data.encode() if isinstance(data, str) else data), fmt
    assert back.print() == expected, fmt
print("ok")
"""


def test_raw_data_of_every_kind_round_trips(tmp_path):
    catalogue = tmp_path / "catalogue.json"
    catalogue.write_text(json.dumps(RAW_CATALOGUE))
    out = run_python(RAW_SCRIPT, {"NERIX_CATALOGUE_FILE": str(catalogue)})
    assert out.returncode == 0 and out.stdout.strip().endswith("ok"), out.stdout + out.stderr


# ---------------------------------------------------------------- child slots, texts and depth

@pytest.mark.parametrize("fmt", FORMATS)
def test_a_renamed_child_keeps_its_slot_in_every_format(fmt):
    material = nodes.material.Generic("g")
    water = nodes.medium.Simple("w")
    water.setRefractive_index(1.33)
    material.setInner(water)
    material.getInner().setName("water")
    inner = material.getInner()  # found by its slot, whatever it is called now
    assert inner.name() == "water" and inner.getRefractive_index() == 1.33
    scene = Scene("s")
    scene.add(material)
    messages = []
    nerix.onMessage(lambda text, level: messages.append(text))
    try:
        back = Scene("b")
        assert back.readBytes(as_bytes(scene, fmt))
    finally:
        nerix.onMessage(None)
    assert messages == []
    inner = back.getNodes()[0].getInner()
    assert inner.name() == "water" and inner.getRefractive_index() == 1.33
    assert back.print() == scene.print()


def test_a_renamed_child_is_replaced_in_its_slot():
    material = nodes.material.Generic("g")
    material.getInner().setName("water")
    glass = nodes.medium.Simple("glass")
    glass.setRefractive_index(1.5)
    assert material.setInner(glass).name() == "water"
    assert material.getInner().getRefractive_index() == 1.5
    assert [c.name() for c in material.children()].count("water") == 1


# (name, the attribute it is written in): texts that are not UTF-8, or hold control characters or
# characters XML cannot hold, are base64-encoded; others are written as they are.
ODD_TEXTS = [
    (b"\xff", "64"),
    ("é ünïcode <&\">".encode(), ""),
    (b"tab\tline\ncr\r", ""),
    (b"ctl\x01", "64"),
    (b"del\x7f", "64"),
    ("c1\x85".encode(), "64"),
    ("\ufffe".encode(), "64"),
    ("surrogate".encode() + b"\xed\xa0\x80", "64"),
]


def odd_text_scene(text):
    """The text as a geometry name, material name and layer reference, and as the geometry name
    and layer of an instance."""
    scene = Scene("odd")
    sphere = G.Sphere(text, 1.0)
    sphere.setMaterial(text)
    sphere.addLayerRef(2, [text, b"plain"])
    scene.add(sphere)
    inst = nodes.Instance()
    inst.setGeometryName(text)
    scene.add(inst, [[text], [b"plain", text]])
    return scene


@pytest.mark.parametrize("text, suffix", ODD_TEXTS)
def test_odd_texts_are_written_as_standard_xml_and_read_back_exactly(text, suffix):
    scene = odd_text_scene(text)
    xml_text = scene.print()
    root = ET.fromstring(xml_text)
    geometry = root.find("geometries/geometry")
    instance = root.find("instances/entry/instance")
    refs = [r.attrib for r in root.iter("ref")]
    decode = (lambda v: base64.b64decode(v)) if suffix else (lambda v: v.encode())
    assert decode(geometry.get("name" + suffix)) == text
    assert decode(geometry.get("material" + suffix)) == text
    assert decode(instance.get("geometry" + suffix)) == text
    for key, count in [("name", 1), ("value", 2)]:
        found = [decode(r[key + suffix]) for r in refs if key + suffix in r and r[key + suffix] != "plain"]
        assert found == [text] * count, key
    vzbin = as_bytes(scene, Scene.VZBIN)
    for fmt in FORMATS:
        back = Scene("b")
        assert back.readBytes(as_bytes(scene, fmt)), fmt
        assert back.print() == xml_text and as_bytes(back, Scene.VZBIN) == vzbin, fmt


def test_every_xml_the_library_writes_is_standard_xml():
    scene = full_scene()
    odd = nodes.bsdf.Lambertian("ctl \x01 \x1f \x7f")
    odd.setComments("\x00 nul and \x85 next line")
    scene.add(odd)
    ET.fromstring(scene.print())
    for node in scene.getNodes():
        ET.fromstring(node.print())
    for geometry in scene.getGeometries():
        ET.fromstring(geometry.print())
    ET.fromstring(scene.getInstances()[0].print())


def layer_chain(levels):
    """A layer with a chain of `levels` levels of layers below it."""
    top = nodes.layer.Generic("l0")
    for i in range(1, levels + 1):
        parent = nodes.layer.Generic("l%d" % i)
        assert parent.setChild(top).isValid(), i
        top = parent
    return top


def test_trees_as_deep_as_files_hold_round_trip_and_deeper_ones_are_never_built():
    top = layer_chain(128)
    scene = Scene("deep")
    scene.add(top)
    for fmt in FORMATS:
        back = Scene("b")
        assert back.readBytes(as_bytes(scene, fmt)), fmt
        assert back.print() == scene.print()
    bottom = scene.getNodes()[0]
    for _ in range(128):
        bottom = bottom.getChildList()[0]
    assert bottom.name() == "l0"
    messages = []
    nerix.onMessage(lambda text, level: messages.append(text))
    try:
        assert not nodes.layer.Generic("above").setChild(top).isValid()
        assert not bottom.setChild(nodes.layer.Generic("below")).isValid()
    finally:
        nerix.onMessage(None)
    assert len(messages) == 2 and all("at most 128" in m for m in messages), messages
    assert bottom.getChildList() == []


# ---------------------------------------------------------------- write: file-like objects and modes

FILE_LIKE = "Scene::write(file): incompatible function argument:  `file` must be a file-like object, but `{}` provided"
STRING_MODE = "Can't write scene, file must be in string mode (use StringIO or with open(path, 'w' ))"
BINARY_MODE = "Can't write scene, file must be in binary mode (use BytesIO or with open(path, 'wb' )) )"


class Sink:
    """A file-like object without a mode: a text stream."""

    def __init__(self, mode=None):
        if mode is not None:
            self.mode = mode
        self.written, self.position = [], None

    def write(self, data):
        self.written.append(data)

    def flush(self):
        raise AssertionError("flush is never called")

    def seek(self, position):
        self.position = position


class NoSeek:
    def __init__(self):
        self.written = []

    def write(self, data):
        self.written.append(data)

    def flush(self):
        pass


class RenamedBytesIO(io.BytesIO):
    pass


@pytest.mark.parametrize("make, fmt, error", [
    (io.StringIO, Scene.VZXML, None),
    (io.BytesIO, Scene.VZBIN, None),
    (io.BytesIO, Scene.VZXMLZ, None),
    (io.BytesIO, Scene.VZXML, STRING_MODE),
    (io.StringIO, Scene.VZBINZ, BINARY_MODE),
    (Sink, Scene.VZXML, None),
    (Sink, Scene.VZBIN, BINARY_MODE),
    (lambda: Sink("rb+"), Scene.VZBINZ, None),
    (lambda: Sink("rb+"), Scene.VZXML, STRING_MODE),
    (lambda: Sink("r+"), Scene.VZBIN, BINARY_MODE),
    (RenamedBytesIO, Scene.VZBIN, BINARY_MODE),  # no mode and another class name: text
])
def test_write_stream_mode_rules(make, fmt, error):
    scene = simple_scene()
    stream = make()
    if error:
        with pytest.raises(TypeError) as e:
            scene.write(stream, fmt)
        assert str(e.value) == error
        assert (stream.getvalue() if hasattr(stream, "getvalue") else "".join(stream.written)) in ("", b"")
        return
    scene.write(stream, fmt)
    data = stream.getvalue() if hasattr(stream, "getvalue") else stream.written[0]
    assert isinstance(data, str if fmt == Scene.VZXML else bytes)
    assert (stream.tell() if hasattr(stream, "tell") else stream.position) == 0
    if fmt == Scene.VZXML:
        assert data == scene.print()
    back = Scene("b")
    assert back.readBytes(data.encode() if isinstance(data, str) else data) and back.print() == scene.print()


@pytest.mark.parametrize("mode, fmt, error", [
    ("w", Scene.VZXML, None),
    ("wb", Scene.VZBIN, None),
    ("wb", Scene.VZXMLZ, None),
    ("w", Scene.VZBINZ, BINARY_MODE),
    ("wb", Scene.VZXML, STRING_MODE),
])
def test_write_real_files_by_mode(tmp_path, mode, fmt, error):
    scene = simple_scene()
    path = tmp_path / "out"
    with open(path, mode) as f:
        if error:
            with pytest.raises(TypeError, match=None) as e:
                scene.write(f, fmt)
            assert str(e.value) == error
        else:
            scene.write(f, fmt)
            assert f.tell() == 0
    data = path.read_bytes()
    if error:
        assert data == b""
    else:
        assert Scene("b").readBytes(data)
        assert (data[:2] == b"\x1f\x8b") == (fmt == Scene.VZXMLZ)


@pytest.mark.parametrize("bad", [None, object(), "scene.vzxml", b"scene.vzxml", type("OnlyWrite", (), {"write": lambda s, d: 0})()])
def test_write_refuses_what_is_not_file_like(bad):
    with pytest.raises(TypeError) as e:
        simple_scene().write(bad)
    assert str(e.value) == FILE_LIKE.format(repr(bad))


def big_scene():
    """Many nodes and a mesh whose arrays are large, so that writes go out in many parts."""
    scene = full_scene()
    for i in range(2000):
        scene.add(nodes.bsdf.Lambertian("l%d" % i))
    rng = np.random.default_rng(3)
    v = rng.random((30_000, 3))
    t = rng.integers(0, 30_000, (60_000, 3), dtype=np.int32)
    scene.add(G.Mesh("big", v, rng.random((30_000, 3)), t, rng.random((30_000, 2)), t[:, 0] % 4))
    return scene


@pytest.mark.parametrize("fmt", FORMATS)
def test_writes_to_paths_and_standard_streams_hold_the_same_bytes(tmp_path, fmt):
    scene = big_scene()
    expected = scene.print().encode() if fmt == Scene.VZXML else None
    sink = Sink("wb")  # a stream of its own: given the whole serialisation in one call
    if fmt != Scene.VZXML:
        scene.write(sink, fmt)
        assert len(sink.written) == 1 and isinstance(sink.written[0], bytes)
        expected = sink.written[0]
    target = tmp_path / "as_file.bin"
    with open(target, "w" if fmt == Scene.VZXML else "wb") as f:
        scene.write(f, fmt)
    assert target.read_bytes() == expected
    if fmt != Scene.VZXML:
        for stream in [io.BytesIO(b"old content that is overwritten"), open(tmp_path / "f.bin", "wb+")]:
            with stream:
                scene.write(stream, fmt)
                assert stream.tell() == 0
                assert stream.read() == expected
    back = Scene("b")
    assert back.read(str(target)) and back.print() == scene.print()


def test_a_vzbin_file_is_checked_as_it_is_read_in_parts(tmp_path):
    data = as_bytes(big_scene(), Scene.VZBIN)
    target = simple_scene()
    before = target.print()
    path = tmp_path / "scene.vzbin"
    bad = [flipped(data, at, 5) for at in (len(data) // 3, len(data) // 2, len(data) - 40)]
    bad += [data[:length] for length in (9, len(data) // 2, len(data) - 1)] + [data + b"\0"]
    for content in bad:
        path.write_bytes(content)
        assert target.read(str(path)) is False
        assert target.print() == before
    path.write_bytes(data)
    assert target.read(str(path)) is True
    assert as_bytes(target, Scene.VZBIN) == data


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this machine")
def test_a_failing_write_raises_the_streams_error_and_the_scene_stays_whole(tmp_path):
    scene = big_scene()
    before = scene.print()
    with pytest.raises(OSError):  # no space left on the device
        with open("/dev/full", "wb") as f:
            scene.write(f, Scene.VZBIN)
    assert scene.print() == before


def test_write_without_seek_writes_then_raises():
    sink = NoSeek()
    with pytest.raises(AttributeError):
        simple_scene().write(sink)
    assert len(sink.written) == 1 and sink.written[0].startswith("<?xml")


# A scene holding a table node whose arrays are large enough that a write to a standard stream
# hands them over where they lie.
TABLE_SCENE = """
import io, os, sys, tempfile, threading
import numpy as np
from vezna import nerix
Scene = nerix.nodes.Scene

def columns(rows, scale):
    return {k: np.linspace(0, scale, rows) for k in ("angle", "wavelength", "value")}

scene = Scene("s")
table = scene.add(nerix.nodes.avspectrum.Table("t"))
original = columns(20000, 1.0)
assert table.setData(original)
expected = io.BytesIO()
scene.write(expected, Scene.VZBIN)
expected = expected.getvalue()

def table_data(content):
    back = Scene("b")
    if not back.readBytes(content):
        return None
    return back.findNodes(name="t")[0].getData()

def same(data, cols):
    return data is not None and all(np.array_equal(data[k], v) for k, v in cols.items())
"""

WRITTEN_WHILE_EDITED = TABLE_SCENE + """
states = [columns(20000 + 3000 * i, i + 2.0) for i in range(3)]
stop = threading.Event()
edits = []

def edit():
    while not stop.is_set():
        edits.append(table.setData(states[len(edits) % 3]))

editor = threading.Thread(target=edit)
editor.start()
folder = tempfile.mkdtemp()
moments = []
for n in range(50):
    path = os.path.join(folder, "%d.vzbin" % n)
    with open(path, "wb") as f:
        scene.write(f, Scene.VZBIN)
    with open(path, "rb") as f:
        data = table_data(f.read())
    moments.append(any(same(data, cols) for cols in states + [original]))
stop.set()
editor.join()
print(moments.count(False), edits.count(True), edits.count(False))
"""


def test_a_scene_written_while_another_thread_edits_its_node_is_one_moment_of_it():
    out = run_python(WRITTEN_WHILE_EDITED)
    assert out.returncode == 0, out.stderr[-2000:]
    bad, made, refused = map(int, out.stdout.split())
    assert bad == 0
    assert made > 0  # edits between the writes are made; those during a write are refused


EDITING_WRITER = TABLE_SCENE + """
class Editing:
    mode = "wb"
    def __init__(self):
        self.parts = []
    def write(self, data):
        edited.append(table.setData(columns(10, 5.0)))
        self.parts.append(bytes(data))
    def flush(self):
        pass
    def seek(self, position):
        pass

def editing_bytesio():
    stream = io.BytesIO()
    parts = stream.parts = []
    def write(data):
        edited.append(table.setData(columns(10, 5.0)))
        parts.append(bytes(data))
    stream.write = write
    return stream

for make in (Editing, editing_bytesio):
    edited = []
    assert table.setData(original)
    stream = make()
    scene.write(stream, Scene.VZBIN)
    print(b"".join(stream.parts) == expected, all(edited))
"""


def test_a_writer_that_edits_the_scene_writes_the_scene_as_it_was():
    # A write() of the caller's own gets the whole file at once: its edits come after it.
    out = run_python(EDITING_WRITER)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["True", "True"] * 2


KEPT_PARTS = TABLE_SCENE + """
kept = []
def keep(view):
    kept.append(np.frombuffer(view, np.uint8))

class KeepingBytesIO(io.BytesIO):
    mode = "wb"

    def write(self, view):
        keep(view)

folder = tempfile.mkdtemp()
streams = {
    "write set on a BytesIO": io.BytesIO,
    "BytesIO subclass": KeepingBytesIO,
    "write set on an open file": lambda: open(os.path.join(folder, "f"), "wb"),
}
stream = streams[sys.argv[1]]()
if not isinstance(stream, KeepingBytesIO):
    stream.write = keep
try:
    scene.write(stream, Scene.VZBIN)
    outcome = "written"
except BufferError:
    outcome = "BufferError"
scene.clear()
churn = [np.full(1 << 16, 7.0) for _ in range(64)]  # reuses what the scene freed
print(outcome, b"".join(k.tobytes() for k in kept) == expected)
"""


@pytest.mark.parametrize("stream", ["write set on a BytesIO", "BytesIO subclass", "write set on an open file"])
def test_what_a_writer_keeps_of_a_write_stays_valid(stream):
    # Freed blocks of that size go back to the system at once: a read of them faults.
    out = run_python(KEPT_PARTS.replace("sys.argv[1]", repr(stream)), env={"MALLOC_MMAP_THRESHOLD_": "131072"})
    assert out.returncode == 0, out.stderr[-2000:]
    outcome, same = out.stdout.split()
    assert outcome == "BufferError" or same == "True", out.stdout


def test_format_enumeration():
    assert [int(f) for f in FORMATS] == [0, 1, 2, 3]
    assert [f.name for f in FORMATS] == ["VZXML", "VZBIN", "VZXMLZ", "VZBINZ"]
    assert Scene.Format(2) == Scene.VZXMLZ and int(Scene.VZBINZ) == 3
    assert Scene.Format.VZBIN == Scene.VZBIN and Scene.VZBIN == 1


# ---------------------------------------------------------------- bad input

def flipped(data, position, bit=0):
    b = bytearray(data)
    b[position] ^= 1 << bit
    return bytes(b)


def bin_record(tag, payload):
    return struct.pack("<IQ", tag, len(payload)) + payload


def deep_layers(levels):
    """A layer node element with `levels` levels of layers below it."""
    head = b'<node category="layer" type="generic" name="l"><list class="layer">'
    tail = b"</list></node>"
    return head * levels + b'<node category="layer" type="generic" name="l"/>' + tail * levels


def bad_inputs():
    scene = simple_scene()
    xml, vzbin = as_bytes(scene, Scene.VZXML), as_bytes(scene, Scene.VZBIN)
    xmlz, binz = as_bytes(scene, Scene.VZXMLZ), as_bytes(scene, Scene.VZBINZ)
    head = b"VZBIN" + struct.pack("<I", 1)
    mesh = (b'<?xml version="1.0"?><scene format="vzxml" version="1" name="x" activeSetup=""><geometries>'
            b'<geometry type="mesh" name="m" material=""><vertices count="%d">0 0 0</vertices></geometry>'
            b"</geometries></scene>")
    # name: (bytes, a piece of the log message that names what is wrong)
    return {
        "empty": (b"", "empty input"),
        "one byte": (b"<", "not valid XML"),
        "blanks": (b"  \n\t", "not a scene"),
        "magic only": (b"VZBIN", "truncated version"),
        "xml truncated": (xml[: len(xml) // 2], "not valid XML"),
        "vzbin truncated": (vzbin[: len(vzbin) // 2], "truncated record"),
        "vzbin without its end": (vzbin[:-28], "no end record"),
        "vzbin bit flipped": (flipped(vzbin, len(vzbin) // 2), ""),
        "vzbin trailing bytes": (vzbin + b"\0", "bytes after the end record"),
        "wrong magic": (b"VZBIM" + vzbin[5:], "not a scene"),
        "wrong version": (b"VZBIN" + struct.pack("<I", 2) + vzbin[9:], "unsupported VZBIN version 2"),
        "node magic": (b"VZND" + vzbin[5:], "not a scene"),
        "record longer than the input": (head + struct.pack("<IQ", 1, 2**63), "truncated record"),
        "huge string count": (head + bin_record(1, struct.pack("<I", 0xFFFFFFFF) + b"abc"), "truncated scene name"),
        "huge layer count": (head + bin_record(7, struct.pack("<I", 0x7FFFFFFF)), "exceeds the input"),
        "unknown record": (head + bin_record(99, b""), "unknown record type 99"),
        "xml of another root": (b"<node/>", "not a <scene>"),
        "xml of another version": (xml.replace(b'version="1"', b'version="9"', 1), "unsupported VZXML version"),
        "xml not well formed": (xml.replace(b"</scene>", b"</scen>"), "not valid XML"),
        "xml huge array count": (mesh % 10**15, "does not hold the 1000000000000000 numbers"),
        "xml wrong array count": (mesh % 4, "does not hold the 4 numbers"),
        "xml unknown node type": (xml.replace(b'type="lambertian"', b'type="no such type"'), "unknown node type"),
        "xml text not utf-8": (xml.replace(b'name="floor"', b'name="fl\xf6or"'), "not UTF-8"),
        "xml nested too deeply": (xml.replace(b"<nodes>", b"<nodes>" + deep_layers(129), 1), "deeper than 128 levels"),
        "xml nested without end": (xml.replace(b"<nodes>", b"<nodes>" + deep_layers(100_000), 1), "deeper than 128"),
        "gzip truncated": (xmlz[: len(xmlz) - 9], "truncated gzip stream"),
        "gzip bit flipped": (flipped(binz, len(binz) // 2, 3), "corrupted gzip stream"),
        "gzip crc wrong": (flipped(binz, len(binz) - 6), "corrupted gzip stream"),
        "gzip trailing bytes": (xmlz + b"x", "bytes after the gzip stream"),
        "gzip of nothing": (gzip.compress(b""), "empty input inside the gzip stream"),
        "gzip of garbage": (gzip.compress(b"garbage that is no scene"), "not a scene"),
        "gzip in gzip": (gzip.compress(binz), "a gzip stream inside a gzip stream"),
        "gzip header only": (binz[:10], "truncated gzip stream"),
        "decompression bomb": (gzip.compress(b"<" + b" " * (64 << 20), 9), "decompression bomb"),
        "bomb inside a valid prefix": (gzip.compress(xml[:-8] + b"<!--" + b"-" * (32 << 20), 9), "decompression bomb"),
    }


BAD = bad_inputs()


@pytest.mark.parametrize("name", list(BAD))
def test_bad_input_is_refused_and_leaves_the_scene_alone(name, tmp_path):
    data, why = BAD[name]
    scene = simple_scene()
    scene.addSearchPath("kept")
    before = scene.print()
    messages = []
    nerix.onMessage(lambda text, level: messages.append(text))
    try:
        assert scene.readBytes(data) is False
    finally:
        nerix.onMessage(None)
    assert len(messages) == 1 and "refused" in messages[0] and why in messages[0], messages
    assert scene.print() == before
    path = tmp_path / "bad.vzbin"
    path.write_bytes(data)
    assert scene.read(str(path)) is False
    assert scene.print() == before


def test_every_single_bit_flip_of_a_vzbin_scene_is_refused():
    scene = simple_scene()
    data = as_bytes(scene, Scene.VZBIN)
    before = scene.print()
    refused = [scene.readBytes(flipped(data, i, bit)) is False for i in range(len(data)) for bit in (0, 7)]
    assert all(refused) and scene.print() == before


@pytest.mark.parametrize("path", ["", "missing.vzxml", "/", "/dev/zero", "/proc/self/status"])
def test_read_of_a_path_that_is_no_scene_file(path):
    scene = simple_scene()
    before = scene.print()
    assert scene.read(path) is False
    assert scene.print() == before


def test_a_bomb_stays_below_its_cap():
    # The cap is by ratio: a stream that inflates to 300 times its size beyond 16 MiB is refused,
    # one of ordinary compression of the same size is read.
    scene = Scene("big")
    v = np.random.default_rng(1).random((200_000, 3))
    t = np.arange(600_000, dtype=np.int32).reshape(-1, 3) % 200_000
    scene.add(G.Mesh("noise", v, np.zeros((0, 3)), t, np.zeros((0, 2)), np.zeros(0)))
    data = as_bytes(scene, Scene.VZXMLZ)
    assert len(zlib.decompress(data, 31)) > 16 << 20
    back = Scene("b")
    assert back.readBytes(data) and back.print() == scene.print()


# ---------------------------------------------------------------- locale

def locale_available(name):
    saved = locale.setlocale(locale.LC_NUMERIC)
    try:
        locale.setlocale(locale.LC_NUMERIC, name)
        return True
    except locale.Error:
        return False
    finally:
        locale.setlocale(locale.LC_NUMERIC, saved)


@pytest.mark.skipif(not locale_available("en_US.UTF-8"), reason="the machine has no en_US.UTF-8 locale")
@pytest.mark.parametrize("read", [lambda s, p: s.readBytes(b"not a scene"), lambda s, p: s.read(p)])
def test_reads_set_the_numeric_locale(tmp_path, read):
    saved = locale.setlocale(locale.LC_NUMERIC)
    try:
        locale.setlocale(locale.LC_NUMERIC, "C")
        path = tmp_path / "s.vzbin"
        path.write_bytes(as_bytes(simple_scene(), Scene.VZBIN))
        read(Scene("s"), str(path))
        assert locale.setlocale(locale.LC_NUMERIC) == "en_US.UTF-8"
    finally:
        locale.setlocale(locale.LC_NUMERIC, saved)


COMMA_LOCALES = [n for n in ["de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "fr_FR.utf8"] if locale_available(n)]


@pytest.mark.skipif(not COMMA_LOCALES, reason="the machine has no locale with a decimal comma")
def test_numbers_do_not_depend_on_the_locale():
    saved = locale.setlocale(locale.LC_NUMERIC)
    try:
        scene = full_scene()
        expected = scene.print()
        locale.setlocale(locale.LC_NUMERIC, COMMA_LOCALES[0])
        assert scene.print() == expected
        back = Scene("b")
        locale.setlocale(locale.LC_NUMERIC, COMMA_LOCALES[0])
        assert back.readBytes(expected.encode()) and back.print() == expected
    finally:
        locale.setlocale(locale.LC_NUMERIC, saved)


def test_big_mesh_arrays_in_xml_hold_every_number_once_in_order():
    # Big arrays are formatted in slices; the text must read as the array itself.
    rng = np.random.default_rng(2)
    v = rng.normal(size=(150_001, 3)) * np.array([1e-7, 1.0, 3e5])
    t = rng.integers(0, len(v), size=(100_003, 3))
    scene = Scene("big")
    scene.add(G.Mesh("m", v, np.zeros((0, 3)), t, rng.random((len(v), 2)), np.zeros(0)))
    text = scene.print()

    def numbers(tag, dtype):
        body = text[text.index("<%s " % tag):]
        body = body[body.index(">") + 1:body.index("</%s>" % tag)]
        return np.array(body.split(), dtype=dtype)

    np.testing.assert_array_equal(numbers("vertices", float), v.ravel())
    np.testing.assert_array_equal(numbers("triangles", np.int64), t.ravel())
    mesh = scene.getMeshes()[0]
    np.testing.assert_array_equal(numbers("uvs", np.float32), mesh.getUvs().ravel())
    np.testing.assert_array_equal(numbers("normals", np.float32), mesh.getVertexNormals().ravel())
