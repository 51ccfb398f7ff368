"""The renderer's control under stress: a scene too large for memory, calls from several threads,
the last reference dropped inside a callback (a server's too), and the order of its state reports.
Scenarios that used to abort or hang the process run in a subprocess with a timeout."""
import json
import os
import subprocess
import sys
import threading

from renderscene import Renderer, Watcher, build_scene, local_renderer, wait_until

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
PRELUDE = f"import sys, threading\nsys.path.insert(0, {TESTS_DIR!r})\n"


def run_script(body, timeout=60):
    return subprocess.run([sys.executable, "-c", PRELUDE + body], capture_output=True, text=True, timeout=timeout)


def test_a_scene_too_large_for_memory_ends_the_render_cleanly():
    proc = run_script(
        "import json, resource\n"
        "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
        "from renderscene import Renderer, Watcher, build_scene, local_renderer\n"
        "from vezna import nerix\n"
        "r = local_renderer(threads=2, spp=1)\n"
        "w = Watcher(r)\n"
        "assert r.start(build_scene(size=(8192, 8192)))\n"
        "assert w.wait_idle(60)\n"
        "errors = [m[1] for m in w.messages if m[2] == nerix.messageType.Error]\n"
        "print(json.dumps([[int(s) for s in w.states], len(w.finished), errors]))\n"
    )
    assert proc.returncode == 0, proc.stderr
    states, finished, errors = json.loads(proc.stdout.splitlines()[-1])
    assert states == [Renderer.running, Renderer.stopping, Renderer.idle]
    assert finished == 1
    assert any("not enough memory" in e for e in errors), errors


def test_instances_of_one_mesh_share_its_memory():
    # 200 instances of a mesh of 100,000 triangles: a copy of it each would make 20 million
    # triangles, several GB of copies and ray-tracing structures.
    proc = run_script(
        "import json, resource\n"
        "import numpy as np\n"
        "from renderscene import Watcher, build_scene, local_renderer\n"
        "from vezna import nerix\n"
        "n = nerix.nodes\n"
        "k = 224\n"
        "x, y = np.meshgrid(np.linspace(0, 0.1, k), np.linspace(0, 0.1, k))\n"
        "vertices = np.stack([x.ravel(), y.ravel(), np.zeros(k * k)], axis=1)\n"
        "a = (np.arange(k - 1)[None, :] + k * np.arange(k - 1)[:, None]).ravel()\n"
        "tris = np.concatenate([np.stack([a, a + 1, a + k + 1], 1), np.stack([a, a + k + 1, a + k], 1)])\n"
        "scene = build_scene(spheres=[], size=(32, 24))\n"
        "scene.add(n.geometries.Mesh('tile', vertices, np.zeros((0, 3), np.float32), tris))\n"
        "for i in range(200):\n"
        "    inst = n.Instance()\n"
        "    inst.setGeometryName('tile')\n"
        "    m = np.eye(4)\n"
        "    m[:3, 3] = [0.12 * (i % 20) - 1.2, 0.12 * (i // 20) - 0.6, -0.5]\n"
        "    inst.setTransform(m)\n"
        "    scene.add(inst)\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "r = local_renderer(threads=2, spp=1)\n"
        "w = Watcher(r)\n"
        "assert r.start(scene)\n"
        "assert w.wait_idle(120) and len(w.finished) == 1\n"
        "tiles = (w.finished[0].pixels()[:, :, 1] < 0.4 * w.finished[0].pixels()[:, :, 1].max()).sum()\n"
        "grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before\n"
        "print(json.dumps([grown / 1024, int(tris.shape[0]), int(tiles)]))\n",
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    grown_mb, triangles, tiles = json.loads(proc.stdout.splitlines()[-1])
    assert triangles > 98000
    assert tiles > 0  # the tiles are in the picture, darker than the sky around them
    assert grown_mb < 150, grown_mb


CONCURRENT = """
from renderscene import Renderer, Watcher, build_scene, local_renderer, wait_until
r = local_renderer(threads=1)
w = Watcher(r)
scene = build_scene(size=(8, 6))
for round in range(20):
    barrier = threading.Barrier(4)
    started = []
    def starter():
        barrier.wait()
        started.append(r.start(scene))
    def meddler():
        barrier.wait()
        r.togglePause(True)
        r.getStatistic(Renderer.spp)
        r.updateRaw()
        r.togglePause(False)
        r.setParameter("output_raw", "false")
        r.onChange(w._state)
    threads = [threading.Thread(target=f) for f in (starter, starter, meddler, meddler)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(started) == [False, True], started
    r.stop()
    assert w.wait(lambda w: w.states.count(Renderer.idle) == round + 1), w.states
print("ok")
"""


def test_concurrent_calls_from_several_threads():
    proc = run_script(CONCURRENT)
    assert proc.returncode == 0 and "ok" in proc.stdout, proc.stderr


DROPPED_IN_FINISH = """
from renderscene import build_scene, local_renderer
done = threading.Event()
r = local_renderer(threads=2, spp=1)
def finished(raw):
    global r
    done.set()  # the main thread may now end the interpreter at once
    r = None    # the last reference, inside the renderer's own callback
r.onFinish(finished)
assert r.start(build_scene(size=(8, 6)))
assert done.wait(30)
"""


def test_last_reference_dropped_in_the_finish_callback_as_the_interpreter_ends():
    # A race with finalisation: several runs at once, every one must end cleanly.
    procs = [subprocess.Popen([sys.executable, "-c", PRELUDE + DROPPED_IN_FINISH], stderr=subprocess.PIPE, text=True)
             for _ in range(8)]
    results = [(p.wait(timeout=60), p.stderr.read()) for p in procs]
    assert all(code == 0 for code, _ in results), results


SUCCESSORS = """
import json, time
from renderscene import Renderer, build_scene, local_renderer
from vezna import nerix
sys.setswitchinterval(1000)  # the interpreter lock changes hands only where a thread gives it up
scene = build_scene(size=(8, 6))
data = scene.print()

def hold_lock(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass

# Each case: the object to drop, what makes its next event come, and a successor whose every
# callback records that it ran.
def renderer_case(ran):
    victim = local_renderer(threads=1)
    victim.onStatisticsUpdate(lambda: None)  # an event every 100 ms
    assert victim.start(scene)
    def successor():
        r = Renderer()
        r.onStatisticsUpdate(lambda: ran.append("statistics"))
        r.onFinish(lambda raw: ran.append("finish"))
        r.onUpdate(lambda raw: ran.append("update"))
        r.onChange(lambda state: ran.append("state"))
        r.onMessage(lambda *a: ran.append("message"))
        return r
    return victim, lambda: None, successor

def server_case(ran):
    victim = nerix.Server()
    busy = threading.Event()
    victim.onBusyStateChange(lambda b: busy.set())
    client = Renderer()
    client.setParameter("remote_host", "127.0.0.1:%d" % victim.open(0))
    client.addRemoteNode()
    assert client.startData(data, len(data.encode()))
    assert busy.wait(30)
    def successor():
        s = nerix.Server()
        s.onBusyStateChange(lambda b: ran.append("busy %s" % b))
        return s
    return victim, client.stop, successor  # the job ends: the server's busy event

def trial(case):
    ran = []
    held = {}
    held["victim"], provoke, successor = case(ran)
    successors = []
    def dropping(*message):
        # On this thread, inside the library's call, with the lock held throughout.
        provoke()
        hold_lock(0.3)  # the victim's next event has read its callback and waits for the lock
        del held["victim"]  # the last reference, inside a callback
        successors.extend(successor() for _ in range(20))  # some at the victim's address
    other = Renderer()
    other.onMessage(dropping)
    other.setParameter("not a parameter", "")
    time.sleep(0.3)  # the waiting event goes through
    return ran

case = {"renderer": renderer_case, "server": server_case}[sys.argv[1]]
print(json.dumps([trial(case) for _ in range(8)]))
"""


def test_events_of_an_object_dropped_in_a_callback_never_reach_its_successors():
    # A new object may take the address of one just dropped while an event of the dropped one is
    # still on its way; the successors never started, so none of their callbacks may run.
    procs = {kind: subprocess.Popen([sys.executable, "-c", PRELUDE + SUCCESSORS, kind], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
             for kind in ("renderer", "server")}
    try:
        for kind, proc in procs.items():
            out, err = proc.communicate(timeout=120)
            assert proc.returncode == 0, (kind, err)
            assert json.loads(out) == [[]] * 8, (kind, out)  # one list of successor callbacks a trial
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def test_state_changes_are_reported_once_and_in_order():
    r = local_renderer(threads=1)
    w = Watcher(r)
    resume_in_update = threading.Event()
    resumed = []

    def update(raw):
        w._update(raw)
        if resume_in_update.is_set() and not resumed:
            resumed.append(r.togglePause(False))  # while the update is being delivered

    r.onUpdate(update)
    assert r.start(build_scene(size=(8, 6)))
    assert wait_until(lambda: r.getStatistic(Renderer.spp) >= 1)
    assert r.togglePause(True)
    assert w.wait_state(Renderer.paused)
    for n in range(3):  # each update request wakes the paused renderer
        before = w.updates
        r.updateRaw()
        assert w.wait(lambda w: w.updates > before)
    resume_in_update.set()
    r.updateRaw()
    assert w.wait(lambda w: w.states[-1] == Renderer.running, timeout=10), w.states
    assert resumed == [True]
    r.stop()
    assert w.wait_idle()
    assert w.states == [Renderer.running, Renderer.paused, Renderer.running, Renderer.stopping, Renderer.idle]


def test_start_from_the_idle_callback(monkeypatch):
    raised = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: raised.append(info.exc_value))
    r = local_renderer(threads=1, spp=1)
    w = Watcher(r)
    scene = build_scene(size=(8, 6))
    answers = []

    def changed(state):
        w._state(state)
        if state == Renderer.idle and not answers:
            answers.append(r.start(scene))  # the next render, from the control thread itself
            answers.append(r.start(scene))  # refused: that render is under way

    r.onChange(changed)
    assert r.start(scene)
    assert w.wait(lambda w: w.states.count(Renderer.idle) == 2)
    assert answers == [True, False] and raised == []
    assert len(w.finished) == 2


CHAINED = """
import os, time
from renderscene import build_scene, local_renderer
RENDERS = 60
scene = build_scene(size=(4, 3))
done = threading.Event()
finished = []
held = {}  # threads alive at the 5th and the last finish callback
current = [None]

def threads():
    return len(os.listdir("/proc/self/task"))

def settled(bound):
    # The dropped renderers are released as soon as their callbacks have returned.
    end = time.monotonic() + 10
    while threads() > bound and time.monotonic() < end:
        time.sleep(0.05)
    return threads()

def launch():
    r = local_renderer(threads=1, spp=1)
    r.onFinish(on_finish)
    current[0] = r  # inside a finish callback: the previous renderer's last reference goes
    assert r.start(scene)

def on_finish(raw):
    finished.append(raw.width())
    if len(finished) == 5:
        time.sleep(0.5)  # the threads every render shares (the render engine's, the module's) are there now
        held["few"] = threads()
    if len(finished) < RENDERS:
        launch()
    else:
        held["many"] = settled(held["few"])
        done.set()

launch()
assert done.wait(120), len(finished)
print(len(finished), held["many"] - held["few"])
"""


def test_renderers_replaced_inside_their_finish_callbacks_do_not_pile_up():
    proc = run_script(CHAINED, timeout=180)
    assert proc.returncode == 0, proc.stderr
    renders, added = map(int, proc.stdout.split())
    assert renders == 60
    # 60 renders hold no more threads than 5 did: not one thread per render.
    assert added <= 2, added
