"""Geometries and instances in a scene, through the four scene formats."""
import io

import numpy as np
import pytest

from vezna import nerix

G = nerix.nodes.geometries
Scene = nerix.nodes.Scene
FORMATS = [Scene.Format.VZXML, Scene.Format.VZBIN, Scene.Format.VZXMLZ, Scene.Format.VZBINZ]


def new_scene(name="geo"):
    scene = Scene(name)
    if not scene.isValid():
        pytest.skip("the node library cannot create a scene yet")
    return scene


def filled_scene():
    scene = new_scene()
    v = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], dtype=np.float64)
    mesh = G.Mesh("quad", v, np.zeros((0, 3)), np.array([[0, 1, 2], [0, 2, 3]]),
                  np.array([[0, 0], [1, 0], [1, 1], [0, 1]]), np.array([0, 1]))
    mesh.addLayerRef(1, ["front"])
    mesh.setMaterial("steel")
    scene.add(mesh)
    scene.add(G.Sphere("ball", 0.25, reverse=True))
    scene.add(G.Cone("cone", 0.5))
    for k, name in enumerate(["quad", "ball", "cone"]):
        inst = nerix.nodes.Instance()
        inst.setGeometryName(name)
        m = np.eye(4)
        m[0, 3] = k + 0.1
        inst.setTransform(m)
        scene.add(inst)
    return scene


def summary(scene):
    """What must survive a round trip, independent of object addresses and order."""
    meshes = {g.name(): (g.getVertices().tolist(), g.getTriangles().tolist(), g.getUvs().tolist(),
                         g.getVertexNormals().tolist(), g.getMaterialName()) for g in scene.getMeshes()}
    spheres = {g.name(): (g.getRadius(), g.getReverse()) for g in scene.getSpheres()}
    cones = {g.name(): (g.getRtop(), g.getReverse()) for g in scene.getCones()}
    instances = sorted((i.geometryName(), i.getTransform().tolist()) for i in scene.getInstances())
    return meshes, spheres, cones, instances


@pytest.mark.parametrize("fmt", FORMATS)
def test_scene_with_geometries_and_instances_round_trips(fmt):
    scene = filled_scene()
    expected = summary(scene)
    assert len(expected[0]) == len(expected[1]) == len(expected[2]) == 1 and len(expected[3]) == 3
    stream = io.StringIO() if fmt == Scene.Format.VZXML else io.BytesIO()
    scene.write(stream, fmt)
    data = stream.getvalue()
    back = new_scene("back")
    assert back.readBytes(data.encode() if isinstance(data, str) else data)
    assert summary(back) == expected
    assert [type(g) for g in sorted(back.getGeometries(), key=lambda g: g.name())] == [G.Sphere, G.Cone, G.Mesh]


def area_weighted_normals(v, t):
    """At each vertex the normalised sum of its triangles' edge cross products (twice their
    areas); zero where nothing is summed."""
    cross = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    sums = np.zeros_like(v)
    for corner in range(3):
        np.add.at(sums, t[:, corner], cross)
    length = np.linalg.norm(sums, axis=1, keepdims=True)
    return np.divide(sums, length, out=np.zeros_like(sums), where=length > 0)


def wavy_mesh_arrays():
    """A curved grid with triangles of many sizes, a degenerate triangle and a vertex that no
    triangle uses."""
    n = 12
    x, y = np.meshgrid(np.linspace(0, 1, n + 1) ** 1.5, np.linspace(0, 2, n + 1), indexing="ij")
    v = np.stack([x, y, 0.3 * np.sin(5 * x) * np.cos(3 * y)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a = (i * (n + 1) + j).ravel()
    t = np.concatenate([np.stack([a, a + n + 1, a + n + 2], -1), np.stack([a, a + n + 2, a + 1], -1)])
    v = np.vstack([v, [[5.0, 5.0, 5.0]]])  # used by no triangle
    t = np.vstack([t, [[0, 0, 1]]]).astype(np.int32)  # degenerate
    return v, t


def reached_as_made(mesh):
    return mesh


def reached_through_a_copy(mesh):
    return mesh.copy()


def reached_through_a_file(fmt):
    def reach(mesh):
        scene = new_scene()
        scene.add(mesh)
        stream = io.StringIO() if fmt == Scene.Format.VZXML else io.BytesIO()
        scene.write(stream, fmt)
        data = stream.getvalue()
        if fmt == Scene.Format.VZXML:  # the writer writes the normals, not their absence
            assert f'<normals count="{mesh.getVertices().size}">' in data
        back = new_scene("back")
        assert back.readBytes(data.encode() if isinstance(data, str) else data)
        [read] = back.getMeshes()
        return read
    return reach


@pytest.mark.parametrize("reach", [reached_as_made, reached_through_a_copy]
                         + [reached_through_a_file(fmt) for fmt in FORMATS],
                         ids=["as made", "copy"] + [f"written as {fmt.name}" for fmt in FORMATS])
@pytest.mark.parametrize("read_first", [False, True], ids=["unread", "read first"])
def test_normals_of_a_mesh_without_them_are_area_weighted_wherever_it_goes(reach, read_first):
    # The mesh is made without normals; whether or not anyone has read them before it is copied
    # or written, every reader sees the area-weighted ones.
    v, t = wavy_mesh_arrays()
    mesh = G.Mesh("wavy", v, np.zeros((0, 3)), t)
    if read_first:
        mesh.getVertexNormals()
    normals = reach(mesh).getVertexNormals()
    assert normals.dtype == np.float32 and normals.shape == v.shape
    np.testing.assert_allclose(normals, area_weighted_normals(v, t), atol=1e-6)
    np.testing.assert_array_equal(normals[-1], [0, 0, 0])


def test_geometry_added_without_keeping_the_original_belongs_to_the_scene(hooks):
    scene = new_scene()
    sphere = G.Sphere("ball", 1.0).copy()  # owned by Python
    before = hooks.nerixTest_releaseCount(b"geometry")
    scene.add(sphere, keepOriginal=False)
    del sphere
    assert hooks.nerixTest_releaseCount(b"geometry") == before  # the scene holds it now
    assert [g.name() for g in scene.findGeometries("ball")] == ["ball"]
