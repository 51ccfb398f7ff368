"""Scenes far from the origin, as building and site models in metres at real-world coordinates
are: a thin closed gap keeps a lamp's light out, and the lamp still lights the side it faces."""
import numpy as np
import pytest

from renderscene import Watcher, local_renderer
from vezna import nerix

n = nerix.nodes


def gap_scene(x, gap, under):
    """A floor under a ceiling `gap` above it, both 40 across, around (x, 0, 0), and a lamp 3 above
    the ceiling facing it, in a black world; the camera looks straight down from the middle of the
    gap (`under`) or from between the ceiling and the lamp."""
    s = n.Scene("gap")
    setup = n.setup.Default("main")
    setup.setInstrument("camera")
    setup.setMax_path_length(3)
    # One seed for every scene: the lit side is compared with the same scene at the origin, so
    # the two differ by where they are, not by their noise.
    setup.setSeed(11)
    height = gap / 2 if under else gap + 1.5
    camera = n.instrument.Stdcam("camera")
    camera.setXresolution(8)
    camera.setYresolution(8)
    camera.setPosition([x, 0.0, height])
    camera.setTarget([x, 0.0, height - 1.0])
    camera.setUp([0.0, 1.0, 0.0])
    camera.setFov(20.0)
    grey = n.material.Generic("grey")
    grey.getBsdf().setReflectance_value(0.5)
    lamp = n.material.Generic("lamp")
    lamp.setEmissive(True)
    lamp.getEmitter().setRadiance(10.0)
    for node in (setup, camera, grey, lamp):
        s.add(node)
    for name, half, z, material, facing_down in (("floor", 20, 0.0, grey, False), ("ceiling", 20, gap, grey, False),
                                                 ("panel", 1, gap + 3, lamp, True)):
        corners = np.array([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]], float)
        triangles = np.array([[0, 2, 1], [0, 3, 2]] if facing_down else [[0, 1, 2], [0, 2, 3]], np.int32)
        s.add(n.geometries.Mesh(name, corners + [x, 0.0, z], np.zeros((0, 3), np.float32), triangles))
        instance = n.Instance()
        instance.setGeometryName(name)
        instance.setMaterial(material)
        s.add(instance)
    return s


def luminance(scene):
    r = local_renderer(threads=2, spp=16)
    w = Watcher(r)
    assert r.start(scene)
    assert w.wait_idle(60) and len(w.finished) == 1, [m[1] for m in w.messages]
    return w.finished[0].pixels()[:, :, 1]


@pytest.mark.parametrize("x, gap", [(1e4, 0.01), (1e5, 0.1)])
def test_a_gap_of_a_millionth_of_the_distance_holds_light_out(x, gap):
    assert luminance(gap_scene(x, gap, under=True)).max() == 0
    # The lamp's side of the ceiling gets what it gets at the origin.
    lit, at_origin = luminance(gap_scene(x, gap, under=False)), luminance(gap_scene(0.0, gap, under=False))
    assert lit.mean() == pytest.approx(at_origin.mean(), rel=0.03)
