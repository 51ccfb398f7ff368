"""The interpreter ends while daemon threads are inside calls that give up the interpreter lock (or
take it from a native thread): CPython ends such a thread when it takes the lock back, and the
process must exit normally whatever the thread was doing."""
import os
import subprocess
import sys

import pytest

from vezna import nerix

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
PRELUDE = f"""
import os, sys, tempfile, threading, time
sys.path.insert(0, {TESTS_DIR!r})
from renderscene import build_scene, local_renderer
from vezna import nerix
nodes = nerix.nodes
r = nerix.Renderer()
server = nerix.Server()
scene = nodes.Scene("s")
for i in range(200):
    scene.add(nodes.bsdf.Lambertian("l%d" % i))
folder = tempfile.mkdtemp()
small = build_scene(size=(8, 6))
rendering = []  # renders under way as the interpreter ends, freed with the module's globals
"""

# What each daemon thread loops on; the main thread ends meanwhile.
CALLS = {
    "Renderer.stop": "r.stop()",
    "Renderer.togglePause": "r.togglePause(True)",
    "Renderer.clearNodes": "r.clearNodes()",
    "Renderer.start from a file": "r.start(os.path.join(folder, 'missing.vzxml'))",
    "Renderer.start from a scene": "r.start(scene)",
    "Renderer.startData": "r.startData(b'not a scene', 11)",
    "a Renderer made and dropped": "nerix.Renderer()",
    "Server.close": "server.close()",
    "Server.open and close": "own.open(0); own.close()",
    "a Server made and dropped": "nerix.Server()",
    "Scene.write to a file": "scene.write(open(os.path.join(folder, 'x%d.vzbin' % threading.get_ident()), 'wb'), nodes.Scene.VZBIN)",
    "the message callback, from a refused start": "nerix.onMessage(lambda m, l: len(m)); r.start('')",
    "renders started, with callbacks": "rendering.append(local_renderer(threads=1)); rendering[-1].onUpdate(lambda raw: raw.width()); "
                                       "rendering[-1].start(small); del rendering[:-3]",
}

LOOP = """
def loop():
    own = nerix.Server()  # each thread's own, where calls from several threads would race
    while True:
        {call}
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""

RUNS = 4


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_exit_with_daemon_threads_inside_a_call(call):
    code = PRELUDE + LOOP.format(call=call)
    procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(RUNS)]
    results = [(p.wait(timeout=60), p.stderr.read()) for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    failed = [(code, err[-800:]) for code, err in results
              if code != 0 or "terminate" in err or "FATAL" in err or "Fatal Python error" in err]
    assert failed == []


RELEASED_WHILE_ENDING = f"""
import sys, threading
sys.path.insert(0, {TESTS_DIR!r})
from renderscene import Renderer, build_scene, local_renderer, wait_until
r = local_renderer(threads=1)
r.setParameter("output_file_name", sys.argv[1])
r.setParameter("output_raw", "true")
assert r.start(build_scene(size=(640, 480)))
assert wait_until(lambda: r.getStatistic(Renderer.spp) >= 1)
dropping = threading.Event()
def drop():
    global r
    dropping.set()
    r = None  # stopped and released here, without the interpreter lock: it writes its result meanwhile
threading.Thread(target=drop, daemon=True).start()
dropping.wait()
"""


def test_a_renderer_released_on_a_daemon_thread_as_the_interpreter_ends_writes_its_whole_result(tmp_path):
    # The process ends only once no render thread runs: the release under way is waited for.
    path = tmp_path / "result.vzraw"
    proc = subprocess.run([sys.executable, "-c", RELEASED_WHILE_ENDING, str(path)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-800:]
    assert path.exists()
    back = nerix.Raw.readVzraw(str(path))
    assert (back.width(), back.height()) == (640, 480)
