"""Geometries of nodes.geometries: Mesh, Sphere, Cone and their shared Geometry members."""
import gc
import io
import re

import numpy as np
import pytest

from vezna import nerix

G = nerix.nodes.geometries
DELETED = "This geometry was deleted"

SQUARE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], dtype=np.float64)
SQUARE_TRIS = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32)
NO_NORMALS = np.zeros((0, 3), dtype=np.float32)


def square(name="sq", **kw):
    return G.Mesh(name, SQUARE, kw.pop("normals", NO_NORMALS), kw.pop("triangles", SQUARE_TRIS), **kw)


def handleless_mesh(capfd):
    mesh = square(uvs=np.zeros((3, 2)))
    capfd.readouterr()
    return mesh


def try_material_node():
    """A material node, or None while the node library cannot make one."""
    material = getattr(nerix.nodes, "material", None)
    cls = getattr(material, "Generic", None)
    node = cls("steel") if cls else nerix.nodes.Node("material", "generic", "steel")
    return node if node.isValid() else None


def require_material_node():
    node = try_material_node()
    if node is None:
        pytest.skip("the node library cannot create a material node yet")
    return node


# ---- construction -------------------------------------------------------------------------------

BIG = np.arange(24, dtype=np.float64).reshape(8, 3)

ARRAY_FORMS = [
    pytest.param(SQUARE, SQUARE_TRIS, id="C-order exact dtypes"),
    pytest.param(np.asfortranarray(SQUARE), np.asfortranarray(SQUARE_TRIS), id="Fortran order"),
    pytest.param(SQUARE.astype(np.float32), SQUARE_TRIS.astype(np.int64), id="cast dtypes"),
    pytest.param(SQUARE.tolist(), SQUARE_TRIS.tolist(), id="lists"),
    pytest.param(SQUARE[::-1], SQUARE_TRIS[::-1], id="reversed views"),
    pytest.param(BIG[::2], SQUARE_TRIS, id="strided view"),
    pytest.param(np.ascontiguousarray(SQUARE.T).T, SQUARE_TRIS, id="transposed view"),
]


@pytest.mark.parametrize("vertices, triangles", ARRAY_FORMS)
def test_mesh_reads_arrays_in_the_order_the_user_sees(vertices, triangles, capfd):
    mesh = G.Mesh("m", vertices, np.zeros((0, 3)), triangles)
    assert capfd.readouterr().out == ""
    want_v = np.asarray(vertices, dtype=np.float64)
    assert mesh.isValid()
    got_v = mesh.getVertices()
    assert got_v.dtype == np.float64 and got_v.shape == (4, 3)
    np.testing.assert_array_equal(got_v, want_v)
    got_t = mesh.getTriangles()
    assert got_t.dtype == np.int32
    np.testing.assert_array_equal(got_t, np.asarray(triangles))
    assert mesh.numPrimitives() == 2


def test_mesh_with_all_arrays_and_float64_normals():
    normals = np.tile([0.0, 0.0, 1.0], (4, 1))  # float64, cast to float32
    uvs = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=np.float32)
    mesh = G.Mesh("full", SQUARE, normals, SQUARE_TRIS, uvs, np.array([0, 1]))
    assert mesh.isValid()
    np.testing.assert_array_equal(mesh.getVertexNormals(), normals)
    np.testing.assert_array_equal(mesh.getUvs(), uvs)
    assert mesh.getUvs().dtype == np.float32 and mesh.getUvs().shape == (4, 2)
    np.testing.assert_array_equal(mesh.getTriangleNormals(), [[0, 0, 1], [0, 0, 1]])
    assert '<materialindices count="2">0 1</materialindices>' in mesh.print()


def test_given_normals_are_returned_as_given():
    normals = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [0.6, 0.8, 0]], dtype=np.float32)
    np.testing.assert_array_equal(square(normals=normals).getVertexNormals(), normals)


def test_normals_are_computed_when_absent():
    # Vertex 0 joins a large triangle facing +z and a small one facing +x: area-weighted sum.
    v = np.array([[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    t = np.array([[0, 1, 2], [0, 3, 4]])
    mesh = G.Mesh("w", v, NO_NORMALS, t)
    vn = mesh.getVertexNormals()
    assert vn.dtype == np.float32 and vn.shape == (5, 3)
    np.testing.assert_allclose(vn[0], np.array([1, 0, 16]) / np.sqrt(257), rtol=1e-6)
    np.testing.assert_allclose(vn[1], [0, 0, 1])
    np.testing.assert_allclose(vn[3], [1, 0, 0])
    np.testing.assert_allclose(mesh.getTriangleNormals(), [[0, 0, 1], [1, 0, 0]])


# Each case: keyword changes to square(), the lines printed, whether the mesh gets a handle.
PRINTED = [
    pytest.param(dict(normals=np.zeros(4)), ["Number of dimensions must be 2, got: 1"], True, id="1-d normals"),
    pytest.param(dict(normals=np.zeros((3, 3))), ["Expecting a numpy.array of shape ( 4 , 3 )"], True,
                 id="normal rows differ"),
    pytest.param(dict(normals=np.zeros((4, 2))), ["Expecting a numpy.array of size ( 4 , 3 )"], True,
                 id="normal columns differ"),
    pytest.param(dict(normals=np.zeros((2, 2))), ["Expecting a numpy.array of shape ( 4 , 3 )"], True,
                 id="rows are checked before columns"),
    pytest.param(dict(normals=np.zeros((0, 4))), ["Expecting a numpy.array of size ( -1 , 3 )"], True,
                 id="empty normals of a wrong width"),
    pytest.param(dict(triangles=np.zeros((2, 4), dtype=np.int32)), ["Expecting a numpy.array of size ( -1 , 3 )"],
                 True, id="triangles of 4 columns"),
    pytest.param(dict(uvs=np.zeros((4, 3))), ["Expecting a numpy.array of size ( -1 , 2 )"], True, id="uvs of 3"),
    pytest.param(dict(uvs=np.zeros(8)), ["Number of dimensions must be 2, got: 1"], True, id="1-d uvs"),
    pytest.param(dict(uvs=np.zeros((3, 2))), ["Please provide uv for each vertex 3!=4"], False, id="uv rows"),
    pytest.param(dict(uvs=np.zeros((1, 2))), ["Please provide uv for each vertex 1!=4"], False, id="one uv row"),
    pytest.param(dict(mat_indices=np.zeros(3)), ["Expecting a numpy.array of size  2"], True, id="material count"),
    pytest.param(dict(mat_indices=np.zeros((2, 1))), ["Number of dimensions must be 1, got: 2"], True,
                 id="2-d material indices"),
]


@pytest.mark.parametrize("changes, lines, valid", PRINTED)
def test_mesh_input_faults_print_their_line(changes, lines, valid, capfd):
    mesh = square(**changes)
    assert capfd.readouterr().out.splitlines() == lines
    assert mesh.isValid() is valid
    if valid:
        np.testing.assert_array_equal(mesh.getVertices(), SQUARE)
    else:
        assert mesh.name() == DELETED and mesh.getPtr() == 0


def test_badly_shaped_vertices_are_left_out(capfd):
    mesh = G.Mesh("flat", np.zeros((4, 2)), NO_NORMALS, np.zeros((0, 3), dtype=np.int32))
    assert capfd.readouterr().out.splitlines() == ["Expecting a numpy.array of size ( -1 , 3 )"]
    assert mesh.isValid()
    assert mesh.getVertices().shape == (0, 3) and mesh.numPrimitives() == 0
    vertices3d = G.Mesh("cube", np.zeros((2, 2, 3)), NO_NORMALS, np.zeros((0, 3)))
    assert capfd.readouterr().out.splitlines() == ["Number of dimensions must be 2, got: 3"]
    assert vertices3d.getVertices().shape == (0, 3)


def test_library_refusals_give_a_mesh_without_handle_and_a_message(capfd):
    messages = []
    try:
        nerix.onMessage(lambda msg, level: messages.append((msg, level)))
        bad = square(triangles=np.array([[0, 1, 4]]))
        negative = square(mat_indices=np.array([0, -1]))
    finally:
        nerix.onMessage(None)
    assert capfd.readouterr().out == ""
    assert not bad.isValid() and not negative.isValid()
    assert len(messages) == 2
    assert "triangle 0 refers to vertex 4" in messages[0][0]
    assert "negative material index" in messages[1][0]
    assert messages[0][1] == nerix.messageType.Warning


@pytest.mark.parametrize("argument", ["uvs", "mat_indices"])
def test_zero_dimensional_uvs_or_material_indices_raise_index_error(argument):
    with pytest.raises(IndexError):
        square(**{argument: np.array(1.0)})


@pytest.mark.parametrize("args", [
    ("m", "not an array", NO_NORMALS, SQUARE_TRIS),
    (3, SQUARE, NO_NORMALS, SQUARE_TRIS),
])
def test_mesh_arguments_of_the_wrong_kind_raise_type_error(args):
    with pytest.raises(TypeError):
        G.Mesh(*args)


# ---- getters ------------------------------------------------------------------------------------

@pytest.mark.parametrize("getter, dtype, width", [
    ("getVertices", np.float64, 3),
    ("getTriangles", np.int32, 3),
    ("getVertexNormals", np.float32, 3),
    ("getTriangleNormals", np.float32, 3),
    ("getUvs", np.float32, 2),
])
def test_getter_arrays_own_their_memory_through_a_capsule(getter, dtype, width, capfd):
    mesh = square(uvs=np.zeros((4, 2)))
    array = getattr(mesh, getter)()
    assert array.dtype == dtype and array.shape[1] == width and array.flags.c_contiguous
    assert type(array.base).__name__ == "PyCapsule" and not array.flags.owndata
    expected = array.copy()
    del mesh
    gc.collect()
    np.testing.assert_array_equal(array, expected)  # outlives the mesh
    empty = getattr(handleless_mesh(capfd), getter)()
    assert empty.dtype == dtype and empty.shape == (0, width)


# ---- members shared by every geometry -----------------------------------------------------------

def make(kind):
    return {"mesh": square, "sphere": lambda: G.Sphere("ball", 2.0), "cone": lambda: G.Cone("cone", 0.5)}[kind]()


@pytest.mark.parametrize("kind, cls, primitives", [("mesh", G.Mesh, 2), ("sphere", G.Sphere, 1), ("cone", G.Cone, 1)])
def test_type_primitives_repr_and_copy_keeping_its_class(kind, cls, primitives, hooks):
    geom = make(kind)
    assert isinstance(geom, cls) and isinstance(geom, G.Geometry) and isinstance(geom, G.CGeomHandler)
    assert geom.typeName() == kind and geom.numPrimitives() == primitives
    assert repr(geom) == (f"<nerixgeometry_ptr: {geom.getPtr()} name: {geom.name()} type: {kind} "
                          f"primitives: {primitives}>")
    before = hooks.nerixTest_releaseCount(b"geometry")
    for copy in (geom.copy(), G.Geometry.copy(geom)):
        assert type(copy) is cls
        assert copy.getPtr() not in (0, geom.getPtr()) and not copy.isIdentical(geom)
        assert copy.typeName() == kind and copy.name() == geom.name()
        del copy
        gc.collect()
    assert hooks.nerixTest_releaseCount(b"geometry") == before + 2
    assert geom.typeName() == kind  # the source is untouched
    del geom
    gc.collect()
    assert hooks.nerixTest_releaseCount(b"geometry") == before + 2  # made from Python: never released


def test_mesh_copy_outlives_its_source():
    mesh = square()
    copy = mesh.copy()
    del mesh
    gc.collect()
    np.testing.assert_array_equal(copy.getVertices(), SQUARE)


def test_geometry_cannot_be_created_or_subclassed_into_life():
    with pytest.raises(TypeError):
        G.Geometry()
    assert G.Mesh.__bases__ == (G.Geometry, G.CGeomHandler)
    assert G.Sphere.__bases__ == (G.Geometry, G.CGeomHandler)
    assert G.Cone.__bases__ == (G.Geometry, G.CGeomHandler)


def test_mesh_without_handle_answers_with_defaults(capfd):
    mesh = handleless_mesh(capfd)
    assert not mesh.isValid()
    assert mesh.name() == mesh.typeName() == mesh.getMaterialName() == mesh.print() == DELETED
    assert mesh.numPrimitives() == 0 and mesh.getPtr() == 0
    assert repr(mesh) == 'This geometry has been deleted. You should considerer calling "del" on it.'
    assert not mesh.getMaterial().isValid()
    assert G.Geometry.copy(mesh) is None
    copy = mesh.copy()
    assert type(copy) is G.Mesh and not copy.isValid()
    mesh.setName("x")
    mesh.setMaterial("x")
    mesh.addLayerRef(1, ["a"])
    stream = io.StringIO()
    mesh.write(stream)
    assert stream.read() == DELETED


def test_name_and_material_name():
    geom = G.Sphere("ball", 1.0)
    geom.setName("planet")
    assert geom.name() == "planet"
    geom.setMaterial("")
    assert geom.getMaterialName() == ""
    geom.setMaterial("steel")
    assert geom.getMaterialName() == "steel"
    assert 'material="steel"' in geom.print()
    assert not geom.getMaterial().isValid()  # a name only: no node held
    with pytest.raises(TypeError):
        geom.setMaterial(3)


def test_material_node_without_handle_changes_nothing():
    geom = square()
    geom.setMaterial("steel")
    geom.setMaterial(nerix.nodes.Node("no such category", "none", "x"))
    assert geom.getMaterialName() == "steel"


def test_material_by_node():
    node = require_material_node()
    geom = square()
    geom.setMaterial(node)
    held = geom.getMaterial()
    assert held.isValid() and not held.isIdentical(node)  # the geometry holds its own copy
    assert held.className() == node.className() and held.name() == node.name()
    assert geom.getMaterialName() == node.name()
    assert type(held) is type(node) is nerix.nodes.material.Generic  # the class of its category and type
    assert "<material>" in geom.print()
    copy = geom.copy()
    assert copy.getMaterial().isValid() and not copy.getMaterial().isIdentical(held)  # its own material
    geom.setMaterial("other")  # a name of another material: the held node goes
    assert geom.getMaterialName() == "other" and not geom.getMaterial().isValid()


def test_layer_references():
    geom = square()
    geom.addLayerRef(1, ["front", "back"])
    geom.addLayerRef(1, ["back", "side"])
    geom.addLayerRef(0, [])
    text = geom.print()
    assert re.search(r'<layer index="1">\s*<ref name="front" />\s*<ref name="back" />\s*<ref name="side" />', text)
    assert '<layer index="0" />' in text
    with pytest.raises(TypeError):
        geom.addLayerRef(2 ** 31, [])
    with pytest.raises(TypeError):
        geom.addLayerRef(1, [3])


def test_print_and_write_by_stream_kind():
    geom = square()
    text = geom.print()
    assert text.startswith('<geometry type="mesh" name="sq"')
    stream = io.StringIO()
    geom.write(stream)
    assert stream.tell() == 0 and stream.read() == text
    binary = io.BytesIO()
    geom.write(file=binary)
    assert binary.tell() == 0 and binary.read().startswith(b"VZGM")
    with pytest.raises(TypeError, match=r"^Node::dump\(file\): incompatible function argument:  `file` must be a "
                                        r"file-like object, but `None` provided$"):
        geom.write(None)


# ---- sphere and cone ----------------------------------------------------------------------------

def test_sphere_and_cone_construction():
    assert G.Sphere("s", 2).getRadius() == 2.0 and not G.Sphere("s", 2).getReverse()
    assert G.Sphere("s", 1.0, reverse=True).getReverse()
    assert G.Sphere(name="s", radius=3.0).getRadius() == 3.0
    assert G.Cone("c", 0.5).getRtop() == 0.5 and not G.Cone("c", 0.5).getReverse()
    assert G.Cone("c", 0.5, True).getReverse()
    with pytest.raises(TypeError):
        G.Cone(name="c", rtop=0.5)
    with pytest.raises(TypeError):
        G.Sphere("s", "big")
    assert G.Sphere.__init__.__doc__.rstrip().endswith(
        "Build a Sphere with its name, its radius [m] and reverse which inverse normals if set to true")


@pytest.mark.parametrize("make_geom, setter, getter", [
    (lambda: G.Sphere("s", 1.0), "setRadius", "getRadius"),
    (lambda: G.Cone("c", 1.0), "setRtop", "getRtop"),
])
def test_sizes_are_32_bit_finite_and_not_negative(make_geom, setter, getter):
    geom = make_geom()
    assert getattr(geom, setter)(0.1) is True
    assert getattr(geom, getter)() == 0.10000000149011612
    assert getattr(geom, setter)(0) is True and getattr(geom, getter)() == 0.0
    for bad in (-1.0, float("nan"), float("inf"), -float("inf"), 1e39):
        assert getattr(geom, setter)(bad) is False
    assert getattr(geom, getter)() == 0.0
    assert geom.setReverse(True) is True and geom.getReverse() is True


@pytest.mark.parametrize("cls, args", [(G.Sphere, ("s", -1.0)), (G.Cone, ("c", float("nan"))), (G.Sphere, ("s", float("inf")))])
def test_refused_sizes_leave_a_wrapper_without_geometry(cls, args):
    geom = cls(*args)
    assert not geom.isValid()
    size_getter = geom.getRadius if cls is G.Sphere else geom.getRtop
    size_setter = geom.setRadius if cls is G.Sphere else geom.setRtop
    assert size_getter() == -1.0 and size_setter(1.0) is False
    assert geom.setReverse(True) is False and geom.getReverse() is False
    assert geom.copy() is None
