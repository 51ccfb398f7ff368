"""What a render says about the nodes of its scene: each message carries the path of the node it is
about; a camera that cannot be rendered as set is refused, one whose up does not fit is turned a
documented way; instances whose transforms cannot place their shapes are left out, with a word."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from renderscene import (CAMERA_Z, HEIGHT, WIDTH, Watcher, build_scene, camera_of, local_renderer, pixel_rays,
                         sphere_distance, with_sensor)
from vezna import nerix

n = nerix.nodes
Warning, Error = nerix.messageType.Warning, nerix.messageType.Error


def render(scene, spp=8):
    """The renderer's messages and the result's Y (None when the render was refused)."""
    r = local_renderer(spp=spp)
    w = Watcher(r)
    if not r.start(scene):
        return w.messages, None
    assert w.wait_idle()
    return w.messages, w.finished[0].pixels()[:, :, 1] if w.finished and w.finished[0].isValid() else None


def ball_coverage(centre, radius, fov=30.0, k=8):
    """The share of each pixel's area from which the camera of build_scene sees the ball, from
    k x k rays a pixel."""
    o, d = pixel_rays(fov=fov, size=(WIDTH * k, HEIGHT * k))
    t, miss = sphere_distance(o, d, centre, radius)
    seen = (miss < 0) & (t > 0)
    return seen.reshape(WIDTH, k, HEIGHT, k).mean(axis=(1, 3))


def assert_ball_where(image, coverage):
    """The grey ball (0.25 under the sky of 0.5) in the pixels it covers, the sky in those it
    leaves alone."""
    inside, outside = coverage == 1, coverage == 0
    assert (image[inside] < 0.375).all() and (image[outside] > 0.375).all()
    if inside.any():
        assert image[inside].mean() == pytest.approx(0.25, rel=0.05)
    assert image[outside].mean() == pytest.approx(0.5, rel=0.05)


def material(scene, name):
    return [node for node in scene.getNodes() if node.className() == "material" and node.name() == name][0]


def add_instance(scene, geometry, transform=None, material_name="diffuse"):
    inst = n.Instance()
    inst.setGeometryName(geometry)
    inst.setMaterial(material(scene, material_name))
    if transform is not None:
        inst.setTransform(transform)
    scene.add(inst)


def setup_of(scene):
    return [node for node in scene.getNodes() if node.className() == "setup"][0]


def lacking_geometry(scene):
    add_instance(scene, "ghost")


def geometry_lacking_material(scene):
    pebble = n.geometries.Sphere("pebble", 0.2)
    pebble.setMaterial("no such material")
    scene.add(pebble)
    inst = n.Instance()
    inst.setGeometryName("pebble")
    scene.add(inst)


def unfollowed_link(scene):
    link = n.material.Linked("from library")
    link.setFile("materials.vzxml")
    link.setNode("matte_grey")
    scene.add(n.geometries.Sphere("pebble", 0.2))
    inst = n.Instance()
    inst.setGeometryName("pebble")
    inst.setMaterial(link)
    scene.add(inst)


def big_spectral_result(scene):
    camera_of(scene).setXresolution(16384)
    camera_of(scene).setYresolution(16384)
    sensor = n.sensor.Spectralbox("sensor")
    sensor.setBoxes(1024)
    with_sensor(scene, sensor)


def fisheye(scene):
    fish = n.instrument.Fisheyecam("fish")
    fish.setPosition([0.0, 0.0, CAMERA_Z])
    fish.setDirection([0.0, 0.0, -1.0])
    fish.setXresolution(WIDTH)
    fish.setYresolution(HEIGHT)
    scene.add(fish)
    setup_of(scene).setInstrument("fish")


def empty_sensor(scene):
    sensor = n.sensor.Spectralbox("sensor")
    sensor.setBoxes(0)
    with_sensor(scene, sensor)


@pytest.mark.parametrize("edit, node, words, level", [
    (lacking_geometry, "instance/1", 'the geometry "ghost"', Warning),
    (geometry_lacking_material, "geometry/pebble", 'the material "no such material"', Warning),
    (unfollowed_link, "material/from library", "no library paths", Warning),
    (lambda s: setup_of(s).setInstrument("not there"), "setup/main", 'instrument "not there"', Error),
    (lambda s: setup_of(s).setWavelength_min(100.0), "setup/main", "wavelengths", Error),
    (lambda s: camera_of(s).setXresolution(0), "instrument/camera", "resolution 0x24", Error),
    (big_spectral_result, "instrument/camera", "not enough memory", Error),
    (empty_sensor, "sensor/sensor", "0 boxes", Error),
    (fisheye, "instrument/fish", "renders as a pinhole camera", Warning),
    (lambda s: s.getInstances()[0].setTransform(np.diag([1.0, 1.0, 0.0, 1.0])), "instance/0", "singular", Warning),
])
def test_a_message_about_a_node_carries_its_path(edit, node, words, level):
    scene = build_scene()
    edit(scene)
    messages, _ = render(scene, spp=1)
    about = [m for m in messages if words in m[1]]
    assert about and all(m[0] == node and m[2] == level for m in about), messages


def test_a_message_about_no_node_carries_the_renderer():
    messages, image = render(build_scene(instrument=False))
    assert image is None
    assert [m[0] for m in messages if "no instrument" in m[1]] == ["renderer"], messages


@pytest.mark.parametrize("camera, setting, value, words", [
    ("Stdcam", "Fov", 0.0, "field of view of 0 degrees"),
    ("Stdcam", "Fov", -5.0, "field of view of -5 degrees"),
    ("Stdcam", "Fov", 180.0, "field of view of 180 degrees"),
    ("Stdcam", "Fov", 200.0, "field of view of 200 degrees"),
    ("Stdcam", "Fov", math.nan, "field of view of nan degrees"),
    ("Orthocam", "Width", 0.0, "width of 0"),
    ("Orthocam", "Width", -4.0, "width of -4"),
    ("Stdcam", "Target", [0.0, 0.0, CAMERA_Z], "its target is its position"),
])
def test_a_camera_that_cannot_be_rendered_as_set_is_refused(camera, setting, value, words):
    scene = build_scene(camera=camera)
    getattr(camera_of(scene), "set" + setting)(value)
    messages, image = render(scene)
    assert image is None
    assert [(m[0], m[2]) for m in messages] == [("instrument/camera", Error)], messages
    assert 'camera "camera" ' in messages[0][1] and words in messages[0][1]


def test_a_field_of_view_of_179_degrees_renders_as_such():
    # A ball beside the camera, 90 degrees off its view: only a view of nearly 180 degrees takes
    # it in, across the middle rows of the right half.
    centre = (5.0, 0.0, CAMERA_Z)
    messages, image = render(build_scene(spheres=[("ball", centre, 1.0, "diffuse")], fov=179.0))
    assert messages == []
    coverage = ball_coverage(centre, 1.0, fov=179.0)
    assert (coverage == 1).sum() >= 30 and (coverage == 0).sum() >= 400
    assert_ball_where(image, coverage)


# The camera's up when its own does not fit: looking along z it takes +y; looking down -z, looking
# up +z (a camera looking along -z with +y up, tilted straight down or up). Each case maps the
# standard view (from +z, +y up) onto the camera's: a ball placed by the map shows where the
# standard camera shows the unmapped one.
@pytest.mark.parametrize("position, up, mapped", [
    ((0.0, 0.0, CAMERA_Z), (0.0, 0.0, 1.0), lambda v: (v[0], v[1], v[2])),
    ((0.0, 0.0, CAMERA_Z), (0.0, 0.0, -3.0), lambda v: (v[0], v[1], v[2])),
    ((0.0, 0.0, CAMERA_Z), (0.0, 0.0, 0.0), lambda v: (v[0], v[1], v[2])),
    ((0.0, CAMERA_Z, 0.0), (0.0, 1.0, 0.0), lambda v: (v[0], v[2], -v[1])),
    ((0.0, CAMERA_Z, 0.0), (0.0, 1.0, 1e-9), lambda v: (v[0], v[2], -v[1])),
    ((0.0, -CAMERA_Z, 0.0), (0.0, 2.0, 0.0), lambda v: (v[0], -v[2], v[1])),
], ids=["along z", "against z", "zero", "down", "nearly down", "up"])
def test_an_up_that_does_not_fit_the_view_is_replaced_with_a_warning(position, up, mapped):
    centre = (1.2, 0.8, 0.0)
    scene = build_scene(spheres=[("ball", mapped(centre), 0.5, "diffuse")])
    camera = camera_of(scene)
    camera.setPosition(list(position))
    camera.setUp(list(up))
    messages, image = render(scene)
    assert [(m[0], m[2]) for m in messages] == [("instrument/camera", Warning)], messages
    coverage = ball_coverage(centre, 0.5)
    assert (coverage == 1).sum() >= 20
    assert_ball_where(image, coverage)


def shear(rank_one):
    m = np.eye(4)
    m[:3, :3] = np.outer([1.0, 2.0, 0.5], [0.3, -1.0, 2.0]) if rank_one else np.diag([1.0, 1.0, 1e-13])
    return m


@pytest.mark.parametrize("kind, others, transform", [
    ("sphere", 0, np.diag([1.0, 1.0, 0.0, 1.0])),
    ("sphere", 9, np.diag([0.0, 1.0, 1.0, 1.0])),
    ("cone", 0, shear(rank_one=False)),
    ("cone", 9, shear(rank_one=True)),
])
def test_a_solid_with_a_singular_transform_is_left_out_with_a_warning(kind, others, transform):
    # More than eight spheres and cones are traced through Embree, fewer one by one: the others
    # stand behind the camera, out of the picture.
    scene = build_scene(spheres=[(f"far {k}", (0.0, 0.0, 50.0 + 3 * k), 0.5, "diffuse") for k in range(others)])
    scene.add(n.geometries.Sphere("thing", 1.0) if kind == "sphere" else n.geometries.Cone("thing", 0.5))
    add_instance(scene, "thing", transform)
    messages, image = render(scene)
    assert [(m[0], m[2]) for m in messages] == [(f"instance/{others}", Warning)], messages
    assert f'{kind} "thing" has a singular transform' in messages[0][1]
    assert_ball_where(image, np.zeros_like(image))  # the sky alone


def test_instances_left_out_are_named_up_to_a_few_then_counted():
    scene = build_scene(spheres=[])
    scene.add(n.geometries.Sphere("thing", 1.0))
    for _ in range(12):
        add_instance(scene, "thing", np.diag([1.0, 0.0, 1.0, 1.0]))
    messages, _ = render(scene, spp=1)
    assert [m[0] for m in messages] == [f"instance/{i}" for i in range(9)], messages
    assert "this and 3 later instances" in messages[-1][1]


FLAT_MESH_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from renderscene import build_scene, local_renderer, Watcher
    from vezna import nerix
    n = nerix.nodes
    xs, ys = np.linspace(-0.8, 0.8, 5), np.linspace(-0.5, 0.5, 5)
    vertices = np.array([[x, y, 0.0] for y in ys for x in xs])
    tris = [[j * 5 + i, j * 5 + i + 1, j * 5 + i + 6] for j in range(4) for i in range(4)]
    tris += [[j * 5 + i, j * 5 + i + 6, j * 5 + i + 5] for j in range(4) for i in range(4)]
    for line in sys.stdin:
        *diagonal, material = line.split()
        scene = build_scene(spheres=[])
        scene.add(n.geometries.Mesh("panel", vertices, np.zeros((0, 3), np.float32), np.array(tris)))
        for k in range(2):  # shown twice: Embree traces one shared copy
            inst = n.Instance()
            inst.setGeometryName("panel")
            inst.setMaterial([m for m in scene.getNodes() if m.name() == material][0])
            m = np.diag([*map(float, diagonal), 1.0]) if k == 0 else np.eye(4)
            m[2, 3] = 100.0 * k  # the other far behind the camera
            inst.setTransform(m)
            scene.add(inst)
        r = local_renderer(spp=8)
        w = Watcher(r)
        assert r.start(scene)
        assert w.wait_idle()
        print(w.finished[0].pixels()[:, :, 1].mean(), len(w.messages), flush=True)
""")


def test_a_shared_mesh_flattened_by_its_transform_renders_what_is_left_of_it():
    # Rays carried into a shared mesh's space by a singular transform came out NaN (and Embree
    # aborted). The panel faces the camera, its winding's normal towards it.
    import os

    cases = {
        "as made": "1 1 1 diffuse",
        "flattened along its normal": "1 1 0 diffuse",  # still the panel
        "flattened to a line": "1 0 1 diffuse",  # nothing
        "lamp as made": "1 1 1 lamp",
        "lamp mirrored, nearly flattened": "-1 1 1e-7 lamp",  # its front still towards the camera
    }
    out = subprocess.run([sys.executable, "-c", FLAT_MESH_SCRIPT, os.path.dirname(os.path.abspath(__file__))],
                         input="\n".join(cases.values()) + "\n", capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    means = dict(zip(cases, (float(line.split()[0]) for line in out.stdout.splitlines())))
    assert all(int(line.split()[1]) == 0 for line in out.stdout.splitlines()), out.stdout  # not a word
    # The image's mean: the sky is 0.5, the grey panel 0.25 and covers a sixth of the image.
    assert means["as made"] == pytest.approx(0.5 - 0.25 / 6, abs=0.02)
    assert means["flattened along its normal"] == pytest.approx(means["as made"], abs=0.005)
    assert means["flattened to a line"] == pytest.approx(0.5, abs=0.005)
    assert means["lamp as made"] > 1
    assert means["lamp mirrored, nearly flattened"] == pytest.approx(means["lamp as made"], rel=0.1)
