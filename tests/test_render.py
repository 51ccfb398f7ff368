"""Local renders end to end: halts, pause and stop, callbacks, start forms, result files and the
picture itself. Every wait is bounded; the releases that could deadlock run in a subprocess with a
timeout, so a deadlock fails instead of hanging."""
import io
import os
import subprocess
import sys
import time

import numpy as np
import pytest

from renderscene import (HEIGHT, WIDTH, CAMERA_Z, Renderer, Watcher, build_scene, local_renderer,
                         pixel_rays, sphere_distance, wait_until)
from vezna import nerix

PIXELS = WIDTH * HEIGHT
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def spp(r):
    return r.getStatistic(Renderer.spp)


def test_render_to_an_spp_halt():
    r = local_renderer(spp=8)
    w = Watcher(r)
    assert r.start(build_scene())
    assert w.wait_idle()
    time.sleep(0.2)  # nothing more may arrive once idle
    assert len(w.finished) == 1
    raw = w.finished[0]
    assert (raw.width(), raw.height()) == (WIDTH, HEIGHT)
    samples = r.getStatistic(Renderer.samples)
    assert spp(r) >= 8 and samples == spp(r) * PIXELS
    # The result holds exactly the samples the statistics count.
    assert raw.metaPixels("spp").sum() == samples and raw.SPP() == pytest.approx(spp(r))
    assert r.getStatistic(Renderer.haltspp) == 8 and r.getStatistic(Renderer.time) > 0
    assert r.getStatistic(Renderer.spsaverage) > 0 and r.getStatistic(Renderer.wrongrate) == 0
    assert w.statistics >= 1
    assert w.states[0] == Renderer.running and w.states[-2:] == [Renderer.stopping, Renderer.idle]


def test_stop_pause_and_resume():
    r = local_renderer()
    w = Watcher(r)
    assert r.start(build_scene())
    assert wait_until(lambda: spp(r) >= 2)
    assert r.togglePause(False) is False  # not paused: nothing to resume
    assert r.togglePause(True) is True
    assert w.wait_state(Renderer.paused)
    held = spp(r)
    time.sleep(0.3)
    assert spp(r) == held  # no pass runs while paused
    assert r.togglePause(False) is True
    assert w.wait(lambda w: w.states[-1] == Renderer.running)
    assert wait_until(lambda: spp(r) > held)
    r.stop()
    assert w.wait_idle()
    assert len(w.finished) == 1 and w.finished[0].SPP() == pytest.approx(spp(r))
    assert r.togglePause(True) is False  # idle
    # The renderer starts again after a stop.
    assert r.start(build_scene())
    r.stop()
    assert w.wait(lambda w: w.states.count(Renderer.idle) == 2)


@pytest.mark.parametrize("action", [Renderer.pauses, Renderer.stops, Renderer.nochange])
def test_halt_actions_all_deliver_finish(action):
    r = local_renderer(spp=3, action=action)
    w = Watcher(r)
    assert r.start(build_scene())
    assert w.wait(lambda w: len(w.finished) == 1)
    assert w.finished[0].SPP() >= 3
    if action == Renderer.stops:
        assert w.wait_idle()
    elif action == Renderer.pauses:
        assert w.wait_state(Renderer.paused)
        assert Renderer.idle not in w.states
        assert r.togglePause(False) is True  # the halt fires once: the render goes on
        assert wait_until(lambda: spp(r) > w.finished[0].SPP())
    else:
        # nochange: the render keeps running past the halt until stopped.
        assert wait_until(lambda: spp(r) > w.finished[0].SPP() + 2)
        assert Renderer.paused not in w.states and Renderer.idle not in w.states
    r.stop()
    assert w.wait_idle()
    time.sleep(0.1)
    assert len(w.finished) == (1 if action == Renderer.stops else 2)


@pytest.mark.parametrize("paused", [False, True], ids=["running", "paused"])
def test_update_raw_delivers_an_update(paused):
    r = local_renderer()
    w = Watcher(r)
    assert r.start(build_scene())
    if paused:
        assert r.togglePause(True) and w.wait_state(Renderer.paused)
    before = w.updates
    r.updateRaw()
    assert w.wait(lambda w: w.updates > before, timeout=5)
    assert w.update_size == (WIDTH, HEIGHT)
    r.stop()
    assert w.wait_idle()


def test_refusals_reach_the_message_callback():
    r = local_renderer()
    w = Watcher(r)
    assert r.start(build_scene(instrument=False)) is False
    assert w.wait(lambda w: any("no instrument" in m[1] for m in w.messages))
    assert w.states == []  # a refused start changes no state
    assert r.start(build_scene())
    assert r.start(build_scene()) is False  # one render at a time
    assert w.wait(lambda w: any("already in progress" in m[1] for m in w.messages))
    node, _, level = w.messages[-1]
    assert node and level == nerix.messageType.Warning
    r.stop()
    assert w.wait_idle()


def setup_of(scene):
    return [node for node in scene.getNodes() if node.className() == "setup"][0]


@pytest.mark.parametrize("slot", ["instrument", "environment"])
def test_a_setup_naming_what_the_scene_lacks_is_refused(slot):
    # Not rendered with another camera or sky, but refused, naming what is missing.
    scene = build_scene()
    getattr(setup_of(scene), "set" + slot.capitalize())("not there")
    r = local_renderer()
    w = Watcher(r)
    assert r.start(scene) is False
    assert w.wait(lambda w: any(f'{slot} "not there"' in m[1] for m in w.messages)), w.messages
    assert [m[2] for m in w.messages if "not there" in m[1]] == [nerix.messageType.Error]
    assert w.states == [] and w.finished == []


def test_instances_of_missing_geometry_or_material_are_named_once_per_render():
    scene = build_scene()
    pebble = nerix.nodes.geometries.Sphere("pebble", 0.2)
    pebble.setMaterial("no such material")
    scene.add(pebble)
    for geometry in ("ghost", "ghost", "pebble", "pebble"):
        inst = nerix.nodes.Instance()
        inst.setGeometryName(geometry)
        scene.add(inst)
    r = local_renderer(spp=1)
    w = Watcher(r)
    for render in (1, 2):
        assert r.start(scene)
        assert w.wait(lambda w: w.states.count(Renderer.idle) == render)
        warnings = [m[1] for m in w.messages if m[2] == nerix.messageType.Warning]
        assert sum('geometry "ghost"' in text for text in warnings) == render, warnings
        assert sum('material "no such material"' in text for text in warnings) == render, warnings


def test_callbacks_replaced_and_cleared_while_rendering():
    r = local_renderer()
    w = Watcher(r)
    assert r.start(build_scene())
    assert w.wait(lambda w: w.statistics >= 2)
    second = []
    r.onStatisticsUpdate(lambda: second.append(1))
    assert wait_until(lambda: len(second) >= 2)
    counted = w.statistics
    time.sleep(0.3)
    assert w.statistics <= counted + 1  # at most a call already under way
    r.onStatisticsUpdate(None)
    r.onFinish(None)
    r.onChange(None)
    time.sleep(0.2)
    settled = len(second)
    time.sleep(0.4)
    assert len(second) == settled
    states = list(w.states)
    r.stop()
    scene = build_scene()
    assert wait_until(lambda: r.start(scene))  # accepted once the stopped render is idle
    r.stop()
    time.sleep(0.3)
    assert w.finished == [] and w.states == states


def test_a_raising_callback_goes_to_the_unraisable_hook(monkeypatch):
    caught = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: caught.append(u))
    r = local_renderer(spp=4)
    w = Watcher(r)

    def boom():
        raise ZeroDivisionError("from a callback")

    r.onStatisticsUpdate(boom)
    r.onUpdate(lambda raw: 1 / 0)
    assert r.start(build_scene())
    r.updateRaw()
    assert w.wait_idle()
    assert len(w.finished) == 1  # the render went on
    assert any(isinstance(u.exc_value, ZeroDivisionError) for u in caught)
    where = {str(u.object) for u in caught}
    assert any("statistics" in x for x in where) and any("update" in x for x in where)


RELEASE_SCRIPT = r"""
import gc, sys, threading, time
sys.path.insert(0, sys.argv[1])
from renderscene import Renderer, Watcher, build_scene, local_renderer, wait_until
case = sys.argv[2]
r = local_renderer(threads=2, spp=2 if case == "finish" else 0)
w = Watcher(r, keep_borrowed=True)
holder = [r]
done = threading.Event()

def drop(*args):
    holder.clear()  # the last reference: released inside its own callback
    done.set()

if case == "finish":
    r.onFinish(drop)
elif case == "statistics":
    r.onStatisticsUpdate(drop)
assert r.start(build_scene())
del r
if case in ("finish", "statistics"):
    assert done.wait(30)
else:
    assert wait_until(lambda: w.statistics >= 1)
    if case == "paused":
        assert holder[0].togglePause(True)
        assert w.wait_state(Renderer.paused)
    holder.clear()
gc.collect()
time.sleep(0.3)
n = w.statistics
time.sleep(0.3)
assert w.statistics <= n + 1, "callbacks after the release"
print("released", flush=True)
"""


@pytest.mark.parametrize("case", ["running", "paused", "finish", "statistics"])
def test_release_mid_render_and_from_its_own_callback(case):
    proc = subprocess.run([sys.executable, "-c", RELEASE_SCRIPT, TESTS_DIR, case], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "released" in proc.stdout


def test_borrowed_result_lives_until_the_next_result_or_release():
    r = local_renderer(spp=2)
    w = Watcher(r, keep_borrowed=True)
    assert r.start(build_scene())
    assert w.wait_idle()
    raw = w.borrowed[0]
    assert raw.isValid() and (raw.width(), raw.height()) == (WIDTH, HEIGHT)
    assert raw.pixels().shape == (WIDTH, HEIGHT, 3)
    del r
    # The native result is gone: the Raw now answers as an empty result.
    assert (raw.width(), raw.height()) == (0, 0)
    assert raw.pixels().size == 0 and raw.SPP() == 0
    assert raw.copy().width() == 0


@pytest.mark.parametrize("form", ["file", "scene", "bytes", "bytearray", "vzxml text", "binary stream", "text stream"])
def test_start_forms(form, tmp_path, monkeypatch):
    scene = build_scene()
    xml = scene.print()
    r = local_renderer(spp=1)
    w = Watcher(r)
    if form == "file":
        (tmp_path / "scene.vzxml").write_text(xml)
        saved = nerix.getWorkDir()
        nerix.setWorkDir(str(tmp_path))
        try:
            assert r.start("scene.vzxml")  # relative to the working directory
        finally:
            nerix.setWorkDir(saved)
    elif form == "scene":
        assert r.start(scene)
    elif form == "bytes":
        data = io.BytesIO()
        scene.write(data, nerix.nodes.Scene.Format.VZBIN)
        blob = data.getvalue()
        assert r.startData(blob + b"trailing junk", len(blob))
    elif form == "bytearray":
        data = io.BytesIO()
        scene.write(data, nerix.nodes.Scene.Format.VZBIN)
        assert r.startData(bytearray(data.getvalue()), len(data.getvalue()))
    elif form == "vzxml text":
        assert r.startData(xml, len(xml.encode()))
    elif form == "binary stream":
        stream = io.BytesIO(xml.encode())
        stream.seek(0, io.SEEK_END)
        assert r.startData(stream)
    else:
        assert r.startData(io.StringIO(xml))
    assert w.wait_idle()
    assert len(w.finished) == 1 and w.finished[0].width() == WIDTH


@pytest.mark.parametrize(
    "name, raw_flag, written",
    [("out.auto", "false", "out.png"), ("out", "false", "out.png"), ("out.auto", "true", "out.vzraw"),
     ("out.exr", "false", "out.exr")],
)
def test_result_files(tmp_path, name, raw_flag, written):
    r = local_renderer(spp=2)
    r.setParameter("output_file_name", str(tmp_path / name))
    r.setParameter("output_raw", raw_flag)
    w = Watcher(r)
    assert r.start(build_scene())
    assert w.wait_idle()
    path = tmp_path / written
    assert path.exists() and path.stat().st_size > 0
    assert any(str(path) in m[1] for m in w.messages)
    if written.endswith(".vzraw"):
        back = nerix.Raw.readVzraw(str(path))
        assert (back.width(), back.height()) == (WIDTH, HEIGHT)
        assert back.SPP() == pytest.approx(w.finished[0].SPP())


def render(scene, spp_halt, threads=2):
    r = local_renderer(threads=threads, spp=spp_halt)
    w = Watcher(r)
    assert r.start(scene)
    assert w.wait_idle(60) and len(w.finished) == 1
    return w.finished[0]


@pytest.mark.parametrize("camera", ["Stdcam", "Orthocam"])
def test_sphere_covers_the_expected_pixels(camera):
    centre, radius = (0.6, 0.3, 0.0), 0.8
    raw = render(build_scene(spheres=[("ball", centre, radius, "diffuse")], camera=camera), 4)
    depth = raw.metaPixels("depth")
    assert depth.shape == (WIDTH, HEIGHT)
    o, d = pixel_rays(camera)
    t, miss = sphere_distance(o, d, centre, radius)
    # Pixels well inside or well outside the outline (a pixel's samples are jittered over it).
    margin = 0.12 if camera == "Stdcam" else 0.1
    inside, outside = miss < -margin, miss > margin
    assert inside.sum() > 40 and outside.sum() > 300
    assert np.all(depth[outside] == 0)
    # Fully covered pixels: every sample hit the sphere near the pixel centre's distance.
    np.testing.assert_allclose(depth[inside], t[inside], rtol=0.05)
    # The sphere stands right of and above the centre: the right half and top rows see it.
    assert depth[WIDTH // 2:, :HEIGHT // 2].sum() > depth[:WIDTH // 2, HEIGHT // 2:].sum()


def test_emitter_is_brighter_than_a_diffuse_surface():
    spheres = [("left", (-1.0, 0.0, 0.0), 0.6, "diffuse"), ("right", (1.0, 0.0, 0.0), 0.6, "lamp")]
    # 0.026 W/(m2 sr) of the emitter's 6500 K black body over 380-780 nm: a luminance of 5.1 cd/m2.
    raw = render(build_scene(spheres=spheres, sky=0.5, lamp=0.026, reflectance=0.5), 8)
    y = raw.pixels()[:, :, 1]
    o, d = pixel_rays()
    left = sphere_distance(o, d, spheres[0][1], 0.6)[1] < -0.1
    right = sphere_distance(o, d, spheres[1][1], 0.6)[1] < -0.1
    sky = (sphere_distance(o, d, spheres[0][1], 0.6)[1] > 0.1) & (sphere_distance(o, d, spheres[1][1], 0.6)[1] > 0.1)
    assert left.sum() > 10 and right.sum() > 10
    # Emission 5 plus what it reflects; a diffuse surface under a sky of 0.5 with albedo 0.5
    # returns at most 0.25 (plus a little of the lamp).
    assert y[right].mean() > 5.0 and y[left].mean() < 1.0
    assert y[left].mean() < y[sky].mean() < y[right].mean()


def test_noise_falls_as_spp_grows():
    # The lamp beside the ball makes the ball's one bounce random in what it sees.
    scene = build_scene(spheres=[("ball", (0.0, 0.0, 0.0), 1.0, "diffuse"), ("bulb", (1.4, 1.0, 1.0), 0.5, "lamp")])
    # 8 samples at least: the variance read from fewer spreads too widely to compare.
    low = render(scene, 8).metaPixels("variance")
    high = render(scene, 128).metaPixels("variance")
    o, d = pixel_rays()
    on_ball = sphere_distance(o, d, (0.0, 0.0, 0.0), 1.0)[1] < -0.1
    # The variance of a pixel's estimate falls as 1/spp: 16 times more samples, about 16 times less.
    ratio = low[on_ball].mean() / high[on_ball].mean()
    assert 8 < ratio < 32


# ---------------------------------------------------------------- linked nodes and the library


def linked_material(file_name, node_name):
    link = nerix.nodes.material.Linked("from library")
    link.setFile(file_name)
    link.setNode(node_name)
    return link


def ball_and_sky(raw):
    """Mean Y of the pixels well inside the ball at the origin, and of the sky around it."""
    y = raw.pixels()[:, :, 1]
    o, d = pixel_rays()
    miss = sphere_distance(o, d, (0.0, 0.0, 0.0), 1.0)[1]
    return y[miss < -0.1].mean(), y[miss > 0.1].mean()


def render_with_library(scene, library_paths, spp_halt=8):
    r = local_renderer(spp=spp_halt)
    if library_paths is not None:
        r.setParameter("library_paths", library_paths)
    w = Watcher(r)
    assert r.start(scene)
    assert w.wait_idle() and len(w.finished) == 1
    return w.finished[0], [m[1] for m in w.messages if m[2] == nerix.messageType.Warning]


def test_the_package_ships_its_library():
    import vezna

    assert os.path.isabs(vezna.VZLIB_PATH)
    assert {"materials.vzxml", "spectra.vzxml", "environments.vzxml"} <= set(os.listdir(vezna.VZLIB_PATH))
    # The path needs no native module.
    code = "import sys, vezna; print(vezna.VZLIB_PATH, 'vezna.nerix' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60).stdout.split()
    assert out == [vezna.VZLIB_PATH, "False"]


def test_linked_material_and_environment_from_the_library(tmp_path):
    from vezna import VZLIB_PATH

    # Several folders: the file is found in the second one.
    paths = f"{tmp_path};{VZLIB_PATH}"
    scene = build_scene(spheres=[("ball", (0.0, 0.0, 0.0), 1.0, linked_material("materials.vzxml", "matte_grey"))])
    raw, warnings = render_with_library(scene, paths)
    ball, sky = ball_and_sky(raw)
    assert warnings == []
    # A reflectance of 0.18 under a uniform sky of 0.5 (within the noise of the sampled wavelengths).
    assert ball == pytest.approx(0.5 * 0.18, rel=1e-2) and sky == pytest.approx(0.5, rel=1e-2)

    sky_link = nerix.nodes.environment.Linked("linked sky")
    sky_link.setLibrary("environments.vzxml")
    sky_link.setNode("overcast")
    scene = build_scene(environment=sky_link)
    raw, warnings = render_with_library(scene, VZLIB_PATH)
    ball, sky = ball_and_sky(raw)
    assert warnings == [] and sky == pytest.approx(0.8, rel=1e-2) and ball == pytest.approx(0.4, rel=1e-2)


@pytest.mark.parametrize(
    "file_name, node_name, paths, warning",
    [
        ("materials.vzxml", "matte_grey", None, "no library paths"),
        ("../vzlib/materials.vzxml", "matte_grey", "lib", 'must not contain ".."'),
        ("absolute", "matte_grey", "lib", "must be relative"),
        ("materials.vzxml", "no such material", "lib", 'has no material named "no such material"'),
        ("escape.vzxml", "matte_grey", "tmp", "is not in the library paths"),
        ("missing.vzxml", "matte_grey", "lib", "is not in the library paths"),
        ("", "matte_grey", "lib", "names no library file"),
    ],
)
def test_links_that_cannot_be_followed_render_grey_with_a_warning(tmp_path, file_name, node_name, paths, warning):
    from vezna import VZLIB_PATH

    # A link inside a library folder that leads out of it is not followed.
    os.symlink(os.path.join(VZLIB_PATH, "materials.vzxml"), tmp_path / "escape.vzxml")
    if file_name == "absolute":
        file_name = os.path.join(VZLIB_PATH, "materials.vzxml")
    folder = {"lib": VZLIB_PATH, "tmp": str(tmp_path), None: None}[paths]
    scene = build_scene(spheres=[("ball", (0.0, 0.0, 0.0), 1.0, linked_material(file_name, node_name))])
    raw, warnings = render_with_library(scene, folder)
    assert any(warning in text for text in warnings), warnings
    ball, _ = ball_and_sky(raw)
    assert ball == pytest.approx(0.5 * 0.5, rel=1e-2)  # the neutral grey surface
