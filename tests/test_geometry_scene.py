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


def test_geometry_added_without_keeping_the_original_belongs_to_the_scene(hooks):
    scene = new_scene()
    sphere = G.Sphere("ball", 1.0).copy()  # owned by Python
    before = hooks.nerixTest_releaseCount(b"geometry")
    scene.add(sphere, keepOriginal=False)
    del sphere
    assert hooks.nerixTest_releaseCount(b"geometry") == before  # the scene holds it now
    assert [g.name() for g in scene.findGeometries("ball")] == ["ball"]
