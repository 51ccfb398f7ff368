"""What a render counts: samples that come out NaN, counts past 32 bits, worker threads that
cannot start, and the setup's seed. Scenarios that could hang run in a subprocess with a timeout."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from renderscene import Renderer, Watcher, build_scene, local_renderer
from vezna import nerix

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def renderer_on(node, threads=2):
    """A renderer with one render node: "local", or "local server" (an in-process render server)."""
    r = Renderer()
    r.setParameter("num_threads", threads)
    if node == "local":
        r.addLocalNode()
    else:
        r.setParameter("local_remote_server", "true")
        r.addRemoteNode()
    return r


@pytest.mark.parametrize("node", ["local", "local server"])
def test_dropped_samples_count_toward_the_halt_and_are_named_once(test_scenes, node):
    # Every sample of this scene is NaN: a render that did not count them never reached its halt.
    r = renderer_on(node)
    r.setHaltCondition(time=0, spp=5, action=Renderer.stops)
    w = Watcher(r)
    scene = b"nerix-test-scene 4 3 nan"
    assert r.startData(scene, len(scene))
    assert w.wait_idle(30), [m[1] for m in w.messages]
    assert r.getStatistic(Renderer.samples) == 60 and r.getStatistic(Renderer.wrongrate) > 0
    raw = w.finished[0]
    assert (raw.metaPixels("spp") == 5).all() and (raw.pixels() == 0).all()
    dropped = [m[1] for m in w.messages if "NaN" in m[1]]
    assert dropped == ["60 of 60 samples were NaN or infinite and were dropped: each counts as a black sample of its pixel"]


def test_a_render_server_s_pixel_passes_2_24_samples(test_scenes):
    # A second or so at 1 x 1; the client took such counts for a faulty server's.
    target = 2**24 + 4096
    r = renderer_on("local server", threads=1)
    r.setHaltCondition(time=0, spp=target, action=Renderer.stops)
    w = Watcher(r)
    scene = b"nerix-test-scene 1 1"
    assert r.startData(scene, len(scene))
    assert w.wait_idle(120)
    assert [m[1] for m in w.messages if m[2] >= nerix.messageType.Warning] == []
    assert r.getStatistic(Renderer.samples) == target
    assert w.finished[0].metaPixels("spp")[0, 0] == target


def render_with_seed(seed, threads):
    scene = build_scene(size=(40, 12))
    [setup] = [node for node in scene.getNodes() if node.className() == "setup"]
    setup.setSeed(seed)
    r = local_renderer(threads=threads, spp=3)
    w = Watcher(r)
    assert r.start(scene)
    assert w.wait_idle(60) and len(w.finished) == 1
    return w.finished[0].pixels()


def test_a_seed_makes_a_local_render_reproducible():
    seeded = [render_with_seed(7, threads) for threads in (1, 2, 8)]
    for other in seeded[1:]:
        np.testing.assert_array_equal(other, seeded[0])
    assert not np.array_equal(render_with_seed(8, 2), seeded[0])
    # Seed 0 draws fresh noise every render.
    assert not np.array_equal(render_with_seed(0, 2), render_with_seed(0, 2))


THREADS_SCRIPT = """
import ctypes, json, os, resource, sys
sys.path.insert(0, {tests!r})
case, node = sys.argv[1], sys.argv[2]
if case == "address space":
    # Far too little for the stacks of 1024 threads: the system refuses most of them.
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (1500 << 20),) * 2)
from renderscene import Watcher, build_scene, wait_until
from vezna import nerix
Renderer = nerix.Renderer
if case == "fourth thread":
    ctypes.CDLL(os.environ["NERIX_TEST_HOOKS"]).nerixTest_failWorkerStart(4)
r = Renderer()
r.setParameter("num_threads", 1024 if case == "address space" else 8)
if node == "local":
    r.addLocalNode()
else:
    r.setParameter("local_remote_server", "true")
    r.addRemoteNode()
w = Watcher(r)
r.setHaltCondition(time=0, spp=4, action=Renderer.stops)
assert r.start(build_scene(size=(16, 12)))
assert w.wait_idle(60)
halted = int(w.finished[0].metaPixels("spp").min())
r.setHaltCondition(time=0, spp=0, action=Renderer.stops)
assert r.start(build_scene(size=(16, 12)))
assert wait_until(lambda: r.getStatistic(Renderer.samples) > 192)
r.stop()
assert w.wait(lambda w: len(w.finished) == 2 and w.states[-1] == Renderer.idle, 60)
print(json.dumps([halted, [m[1] for m in w.messages if "worker threads" in m[1]]]))
"""


@pytest.mark.parametrize(
    "case, node",
    [("address space", "local"), ("fourth thread", "local"), ("fourth thread", "local server")],
)
def test_worker_threads_that_cannot_start_leave_the_others_rendering(hooks, case, node):
    # A render to its halt, then one stopped, in a process that must end: a runner whose thread
    # failed to start used to hang the render, stop() and the interpreter's exit.
    proc = subprocess.run(
        [sys.executable, "-c", THREADS_SCRIPT.format(tests=TESTS_DIR), case, node],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    halted, warnings = json.loads(proc.stdout.splitlines()[-1])
    assert halted == 4
    assert len(warnings) == 2, warnings  # one a render
    for warning in warnings:
        # A server's message names the server first.
        found = re.match(r"(render server \(local server\): )?started (\d+) of (\d+) worker threads", warning)
        assert found and bool(found.group(1)) == (node == "local server"), warning
        started, wanted = int(found.group(2)), int(found.group(3))
        if case == "address space":
            assert 1 <= started < wanted == 1024
        else:
            assert (started, wanted) == (4, 8)
