"""Python misuse: objects whose __init__ never ran, nodes the library has deleted, None where a
node is expected, arrays without dimensions, __class__ assigned across the module's classes."""
import gc
import io
import re
import types

import numpy as np
import pytest

from conftest import run_python
from vezna import nerix

nodes = nerix.nodes
G = nodes.geometries
Scene = nodes.Scene

NOT_INITIALISED = r"object is not initialised: its __init__\(\) was never called"
DELETED_NODE = 'This node has been deleted. You should considerer calling "del" on it.'
DELETED_GEOMETRY = 'This geometry has been deleted. You should considerer calling "del" on it.'
DELETED_INSTANCE = 'This Instance has been deleted. You should considerer calling "del" on it.'


def node_classes():
    for category in vars(nodes).values():
        if isinstance(category, types.ModuleType) and category is not G:
            yield from (c for c in vars(category).values() if isinstance(c, type) and issubclass(c, nodes.Node))


HANDLE_CLASSES = [nerix.Raw, nerix.Renderer, nerix.Server, nodes.Node, Scene, nodes.Instance,
                  G.Geometry, G.Mesh, G.Sphere, G.Cone] + sorted(node_classes(), key=lambda c: c.__module__ + c.__name__)


def uninitialised(cls):
    return cls.__new__(cls)


def self_only_methods(cls):
    """Names of the methods of which some overload takes nothing but self."""
    for name in dir(cls):
        if name.startswith("__") and name != "__repr__":
            continue
        doc = getattr(getattr(cls, name), "__doc__", None) or ""
        if re.search(rf"^(?:\d+\. )?{re.escape(name)}\(self: [\w.]+\) ->", doc, re.M):
            yield name


# ---------------------------------------------------------------- objects whose __init__ never ran

def test_all_node_classes_are_swept():
    assert len(HANDLE_CLASSES) == 10 + 198


@pytest.mark.parametrize("cls", HANDLE_CLASSES, ids=lambda c: f"{c.__module__}.{c.__name__}")
def test_every_method_of_an_uninitialised_object_raises_type_error(cls):
    obj = uninitialised(cls)
    called = list(self_only_methods(cls))
    assert "isValid" in called
    for name in called:
        with pytest.raises(TypeError, match=NOT_INITIALISED):
            getattr(obj, name)()


def test_generated_accessors_of_an_uninitialised_node_raise():
    spectrum = uninitialised(nodes.spectrum.Blackbody)
    material = uninitialised(nodes.material.Generic)
    for call in [lambda: spectrum.setTemperature(5000.0), lambda: spectrum.getTemperature(),
                 lambda: material.setBsdf(nodes.bsdf.Lambertian("b")), lambda: material.getBsdf(),
                 lambda: material.setName("x"), lambda: material.isIdentical(nodes.Node("bsdf", "lambertian", "b"))]:
        with pytest.raises(TypeError, match=NOT_INITIALISED):
            call()


def test_uninitialised_objects_are_refused_as_arguments():
    scene = Scene("s")
    scene.add(G.Sphere("kept", 1.0))
    before = scene.print()
    material = nodes.material.Generic("m")
    bsdf = material.getChild("bsdf")
    calls = [
        lambda: scene.add(uninitialised(nodes.bsdf.Lambertian)),
        lambda: scene.add(uninitialised(G.Sphere), False),
        lambda: scene.add(uninitialised(nodes.Instance), [["a"]]),
        lambda: scene.remove(uninitialised(G.Mesh)),
        lambda: material.setChild(uninitialised(nodes.bsdf.Lambertian)),
        lambda: material.setBsdf(uninitialised(nodes.bsdf.Lambertian)),
        lambda: material.isIdentical(uninitialised(nodes.Node)),
        lambda: G.Sphere("g", 1.0).setMaterial(uninitialised(nodes.material.Generic)),
        lambda: nerix.Renderer().start(uninitialised(Scene)),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=NOT_INITIALISED):
            call()
    assert scene.print() == before
    assert material.getChild("bsdf").isIdentical(bsdf)


def test_a_subclass_that_skips_the_base_init_cannot_be_made():
    class Forgetful(nodes.bsdf.Lambertian):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Forgetful()


# ---------------------------------------------------------------- nodes the library has deleted

def scene_bytes_without_nodes():
    # No node is made while reading it: the library may give a new node a deleted one's address.
    other = Scene("other")
    other.add(G.Sphere("ball", 1.0))
    buffer = io.BytesIO()
    other.write(buffer, Scene.Format.VZBIN)
    return buffer.getvalue()


def node_in_scene(delete):
    def make():
        scene = Scene("s")
        node = scene.add(nodes.bsdf.Lambertian("n"))
        return node, (lambda: delete(scene, node)), scene
    return make


def child_of_dropped_copy():
    copy = nodes.material.Generic("m").copy()
    child = copy.getChild("bsdf")

    def drop():
        nonlocal copy
        del copy
        gc.collect()
    return child, drop, None


def replaced_child():
    material = nodes.material.Generic("m")
    return material.getChild("bsdf"), (lambda: material.setBsdf(nodes.bsdf.Lambertian("new"))), material


DELETIONS = {
    "Scene.remove": node_in_scene(lambda s, n: s.remove(n)),
    "Scene.remove(address)": node_in_scene(lambda s, n: s.remove(n.getPtr())),
    "Scene.clear": node_in_scene(lambda s, n: s.clear()),
    "Scene.clearNodes": node_in_scene(lambda s, n: s.clearNodes()),
    "Scene.readBytes": node_in_scene(lambda s, n: s.readBytes(scene_bytes_without_nodes())),
    "dropped owning copy": child_of_dropped_copy,
    "replaced child": replaced_child,
}


@pytest.mark.parametrize("how", DELETIONS)
def test_a_deleted_node_is_not_valid_and_prints_as_deleted(how):
    node, delete, _keep = DELETIONS[how]()
    assert node.isValid() and repr(node).startswith("<nerixnode_ptr: ")
    delete()
    assert not node.isValid()
    assert repr(node) == DELETED_NODE
    assert repr([node, node]) == f"[{DELETED_NODE}, {DELETED_NODE}]"


def test_nodes_the_library_keeps_stay_valid():
    scene = Scene("s")
    gone, kept = scene.add(nodes.bsdf.Lambertian("gone")), scene.add(nodes.bsdf.Lambertian("kept"))
    material = nodes.material.Generic("m")
    inner = material.getChild("inner")
    scene.remove(gone)
    assert not gone.isValid() and kept.isValid()
    material.setBsdf(nodes.bsdf.Lambertian("new"))
    assert kept.isValid() and inner.isValid() and material.getBsdf().isValid()
    assert repr(kept).endswith("name: kept>") and repr(material.getBsdf()).endswith("name: bsdf>")


@pytest.mark.parametrize("delete", [
    lambda s: s.clear(),
    lambda s: (s.clearGeometry(), s.clearInstances()),
    lambda s: (s.remove(s.getGeometries()[0]), s.remove(s.getInstances()[0])),
], ids=["clear", "clearGeometry+clearInstances", "remove"])
def test_a_deleted_geometry_or_instance_is_not_valid_and_prints_as_deleted(delete):
    scene = Scene("s")
    scene.add(G.Sphere("ball", 1.0))
    instance = nodes.Instance()
    instance.setGeometryName("ball")
    scene.add(instance)
    ball, placed = scene.getSpheres()[0], scene.getInstances()[0]
    assert ball.isValid() and placed.isValid()
    delete(scene)
    assert not ball.isValid() and not placed.isValid()
    assert repr([ball, placed]) == f"[{DELETED_GEOMETRY}, {DELETED_INSTANCE}]"


# ---------------------------------------------------------------- None where a node is expected

def test_set_child_none_raises_runtime_error_and_changes_nothing():
    material = nodes.material.Generic("m")
    before = [(c.name(), c.getPtr()) for c in material.children()]
    text = material.print()
    with pytest.raises(RuntimeError) as raised:
        material.setChild(None)
    assert type(raised.value) is RuntimeError and str(raised.value) == ""
    assert [(c.name(), c.getPtr()) for c in material.children()] == before
    assert material.print() == text


# ---------------------------------------------------------------- arrays without dimensions

# The standard library's range-check text for index 0 of an empty shape.
RANGE_CHECK = r"\(which is 0\) >= this->size\(\) \(which is 0\)"


@pytest.mark.parametrize("make, setter, getter, value", [
    (nodes.bsdf.Igloomatrix, "setRawMatrix", "getRawMatrix", np.array(1.5)),
    (nodes.bsdf.Igloomatrix, "setRawMatrix", "getRawMatrix", np.float64(1.5)),
    (nodes.bsdf.Igloomatrix, "setRawPatch_layout", "getRawPatch_layout", np.array(3, dtype=np.int32)),
    (nodes.instrument.Bsdfcapture, "setRawSamplecounts", "getRawSamplecounts", np.array(3, dtype=np.uint64)),
])
def test_a_0d_array_given_to_a_raw_setter_raises_the_range_check(make, setter, getter, value):
    node = make("n")
    shaped = np.atleast_1d(value).astype(value.dtype)
    assert getattr(node, setter)(np.concatenate([shaped, shaped])) is True
    before = getattr(node, getter)()
    with pytest.raises(IndexError, match=RANGE_CHECK):
        getattr(node, setter)(value)
    np.testing.assert_array_equal(getattr(node, getter)(), before)


# ---------------------------------------------------------------- __class__ assigned across classes

MAKERS = {
    "Raw": "nerix.Raw.readOpenExr('/nonexistent.exr')",
    "Renderer": "nerix.Renderer()",
    "Server": "nerix.Server()",
    "Scene": "nodes.Scene('s')",
    "Mesh": "G.Mesh('m', [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 0, 1]] * 3, [[0, 1, 2]], [[0, 0]] * 3, [0])",
    "Sphere": "G.Sphere('s', 1.0)",
    "Instance": "nodes.Instance()",
    "Lambertian": "nodes.bsdf.Lambertian('l')",
    "Generic material": "nodes.material.Generic('m')",
    "Node": "nodes.Scene('s').add(nodes.bsdf.Lambertian('l'))",
    "enumeration value": "nerix.messageType.Info",
}
# A call that uses the C++ object as the class says it is (the accessors of nodes take a direct path).
CALLS = {
    "Raw": "obj.width()",
    "Renderer": "obj.onFinish(lambda raw: None); obj.stop()",
    "Server": "obj.onBusyStateChange(print); obj.close()",
    "Scene": "obj.add(nodes.bsdf.Lambertian('x')); obj.getNodes()",
    "Mesh": "obj.getVertices()",
    "Sphere": "obj.setRadius(2.0)",
    "Instance": "obj.setGeometryName('g')",
    "Lambertian": "obj.setReflectance_value(0.5); obj.getReflectance_value()",
    "Generic material": "obj.getBsdf()",
    "Node": "obj.name()",
}
CLASS_OF = {
    "Raw": "nerix.Raw", "Renderer": "nerix.Renderer", "Server": "nerix.Server", "Scene": "nodes.Scene",
    "Mesh": "G.Mesh", "Sphere": "G.Sphere", "Instance": "nodes.Instance", "Lambertian": "nodes.bsdf.Lambertian",
    "Generic material": "nodes.material.Generic", "Node": "nodes.Node",
}
SWAPS = [("Raw", "Renderer"), ("Instance", "Server"), ("Sphere", "Renderer"), ("Server", "Renderer"),
         ("Renderer", "Raw"), ("Scene", "Mesh"), ("Mesh", "Scene"), ("Lambertian", "Generic material"),
         ("Generic material", "Lambertian"), ("Lambertian", "Renderer"), ("Node", "Scene"), ("Instance", "Sphere"),
         ("Lambertian", "Node"), ("enumeration value", "Renderer"), ("enumeration value", "Lambertian")]

SWAP = """
from vezna import nerix
nodes = nerix.nodes
G = nodes.geometries
obj = {make}
was = type(obj)
try:
    obj.__class__ = {target}
except TypeError as e:
    print("refused:", e)
assert type(obj) is was and obj.__class__ is was
{call}
print("unchanged")
"""


@pytest.mark.parametrize("source, target", SWAPS, ids=[f"{s}->{t}" for s, t in SWAPS])
def test_class_assignment_across_native_kinds_is_refused(source, target):
    out = run_python(SWAP.format(make=MAKERS[source], target=CLASS_OF[target], call=CALLS.get(source, "")))
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("refused: __class__ assignment: ") and "unchanged" in out.stdout, out.stdout


def test_class_assignment_between_subclasses_of_one_class_is_allowed():
    class One(nodes.bsdf.Lambertian):
        pass

    class Other(nodes.bsdf.Lambertian):
        pass

    class Elsewhere(nodes.material.Generic):
        pass

    node = One("l")
    node.__class__ = Other
    assert type(node) is Other and node.setReflectance_value(0.25) and node.getReflectance_value() == 0.25
    for target in (Elsewhere, nodes.bsdf.Lambertian, int):
        with pytest.raises(TypeError):
            node.__class__ = target
    with pytest.raises(TypeError):
        del node.__class__
    assert type(node) is Other
