"""Speed of local renders, against today's main measured in the same run:

- samples per second on one thread on examples/demo.py's scene at 256 x 256 (path tracing with
  light sampling and multiple importance sampling, four wavelengths a sample), at path lengths 2
  and 5 (goal: at least main's), both modules pinned in turn to the same processor, two
  processors a round;
- scaling: samples per second on 1, 4 and 8 threads at 256 x 256 and 1024 x 1024, path length 5,
  as a multiple of one thread's (goal: at least 0.85 x threads on 8); beside it, what the machine
  itself gives: as many single-thread renders at once as it has cores, in processes of their own;
- the first pass over the million-triangle mesh of bench_scene.py at 256 x 256: from the start of
  the render to its result (goal: at most main's time), and the samples per second
  of rendering it on, which a quicker build must not cost;
- the first result of 200 instances of one mesh of 100,000 triangles, and the memory it takes.

Each module renders in an interpreter of its own, which keeps its scenes between runs: main's from
BENCH_BASELINE (or --baseline), the root of a built worktree of main (default: /work/wt/baseline
when it exists); without one the figures are absolute. The runs are taken in rounds, the two
modules in turns within each, so that a slow spell of a shared machine falls on both. Printed for
each figure: the best run of each module (other work on the machine only ever slows a run down),
and the median over rounds of the ratio within a round (the steadier figure where the machine's
speed wanders from minute to minute). The first pass is timed in a fresh process each time: the
first render of a process, as a user's would be. Pin the run for steadier scaling, e.g.
`taskset -c 0-7 python bench/bench_render.py`. Prints, asserts nothing. About 4 minutes with a
baseline.
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# numpy's BLAS threads would only compete with the render's.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "examples"))
sys.path.insert(0, HERE)

SECONDS = 2.0
RUNS = 4
THREADS = (1, 4, 8)
DEFAULT_BASELINE = "/work/wt/baseline"


def demo_scene(size, path_length):
    import demo

    scene = demo.build_scene(size, size)
    setup = [node for node in scene.getNodes() if node.className() == "setup"][0]
    setup.setMax_path_length(path_length)
    return scene.print()


def sky_scene(name, size, position, target, up):
    """A scene of a camera of size x size pixels and a setup under a uniform sky, as a user builds
    one: its geometries are the caller's to add."""
    from vezna import nerix

    n = nerix.nodes
    s = n.Scene(name)
    cam = n.instrument.Stdcam("camera")
    cam.setXresolution(size)
    cam.setYresolution(size)
    cam.setPosition(position)
    cam.setTarget(target)
    cam.setUp(up)
    setup = n.setup.Default("main")
    setup.setInstrument("camera")
    setup.setEnvironment("sky")
    sky = n.environment.Uniform("sky")
    sky.setRadiance_value(0.5)
    for node in (setup, cam, sky):
        s.add(node)
    return s


def vzbin(scene):
    from vezna import nerix

    stream = io.BytesIO()
    scene.write(stream, nerix.nodes.Scene.VZBIN)
    return stream.getvalue()


def mesh_scene():
    """The million-triangle grid of bench_scene.py seen from above at 256 x 256, under a sky."""
    from bench_scene import TRIANGLES, grid_arrays
    from vezna import nerix

    n = nerix.nodes
    vertices, normals, tris = grid_arrays(TRIANGLES)
    s = sky_scene("mesh", 256, [0.5, -0.6, 1.2], [0.5, 0.5, 0.0], [0.0, 0.0, 1.0])
    s.add(n.geometries.Mesh("grid", vertices, normals, tris), keepOriginal=False)
    inst = n.Instance()
    inst.setGeometryName("grid")
    s.add(inst)
    return vzbin(s)


INSTANCES, INSTANCE_CELLS = 200, 224  # 200 instances of a grid of 223 x 223 x 2 = 99,458 triangles


def instances_scene():
    """INSTANCES tiles of one mesh side by side under a sky, seen at 64 x 64."""
    from vezna import nerix

    n = nerix.nodes
    k = INSTANCE_CELLS
    x, y = np.meshgrid(np.linspace(0, 0.1, k), np.linspace(0, 0.1, k))
    vertices = np.stack([x.ravel(), y.ravel(), np.zeros(k * k)], axis=1)
    a = (np.arange(k - 1)[None, :] + k * np.arange(k - 1)[:, None]).ravel()
    tris = np.concatenate([np.stack([a, a + 1, a + k + 1], 1), np.stack([a, a + k + 1, a + k], 1)]).astype(np.int32)
    s = sky_scene("tiles", 64, [1.2, 0.6, 3.0], [1.2, 0.6, 0.0], [0.0, 1.0, 0.0])
    s.add(n.geometries.Mesh("tile", vertices, np.zeros((0, 3), np.float32), tris))
    for i in range(INSTANCES):
        inst = n.Instance()
        inst.setGeometryName("tile")
        m = np.eye(4)
        m[:3, 3] = [0.12 * (i % 20), 0.12 * (i // 20), 0.0]
        inst.setTransform(m)
        s.add(inst)
    return vzbin(s)


def render(data, threads, seconds=0.0, spp=0.0):
    """Samples per second and the wall time from start to the finished result."""
    from vezna import nerix

    r = nerix.Renderer()
    r.setParameter("num_threads", threads)
    r.addLocalNode()
    r.setHaltCondition(time=seconds, spp=spp, action=nerix.Renderer.stops)
    finished = threading.Event()
    idle = threading.Event()
    r.onFinish(lambda raw: finished.set())
    r.onChange(lambda s: s == nerix.Renderer.idle and idle.set())
    start = time.perf_counter()
    assert r.startData(data, len(data))
    finished.wait(600)
    wall = time.perf_counter() - start
    idle.wait(60)
    return r.getStatistic(nerix.Renderer.spsaverage), wall


class Worker:
    """A module's interpreter answering render requests on its standard streams: the scenes are
    built once, and each module's figures come from runs taken in turns with the other's."""

    def __init__(self, python, cwd):
        # Its messages go to a file: a pipe nobody reads would stop it once full.
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), "--worker"], cwd=cwd, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)

    def ask(self, **request):
        self.send(**request)
        return self.receive()

    def send(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()

    def receive(self):
        line = self.proc.stdout.readline()
        if not line:
            self.errors.seek(0)
            raise RuntimeError("the worker ended:\n" + self.errors.read()[-2000:])
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)
        self.errors.close()


def serve():
    scenes = {}
    for line in sys.stdin:
        request = json.loads(line)
        key = (request["size"], request["length"])
        if key not in scenes:
            scenes[key] = demo_scene(*key)
        # A single-thread run on the processor asked for: the renderer's control thread, which
        # renders, inherits the mask of the thread that starts it.
        everywhere = os.sched_getaffinity(0)
        if request.get("cpu") is not None:
            os.sched_setaffinity(0, {request["cpu"]})
        try:
            print(json.dumps(render(scenes[key], request["threads"], SECONDS)[0]), flush=True)
        finally:
            os.sched_setaffinity(0, everywhere)


def fresh(python, cwd, figure):
    """What `--first-pass` or `--instances` prints, measured in a fresh process of the module: its
    first render, as a user's would be."""
    done = subprocess.run([python, os.path.abspath(__file__), figure], capture_output=True, text=True, cwd=cwd,
                          timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def median(values):
    return statistics.median(values) if values else float("nan")


def against(mine, theirs, unit, scale=1.0, best=max):
    """Main's best run beside this module's, the ratio of the best runs and the median ratio within
    a round."""
    paired = median([a / b for a, b in zip(mine, theirs)])
    return (f"   main {best(theirs) / scale:7.3f}{unit}   ratio best {best(mine) / best(theirs):5.2f} x, "
            f"paired {paired:5.2f} x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    # The first pass over the mesh, then the samples per second of a longer render of it (a
    # quicker build must not cost tracing); the first result of the instances and how much the
    # process's peak memory grew meanwhile (MB).
    parser.add_argument("--first-pass", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--instances", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--baseline", default=os.environ.get("BENCH_BASELINE",
                                                             DEFAULT_BASELINE if os.path.isdir(DEFAULT_BASELINE) else ""))
    args = parser.parse_args()
    if args.worker:
        serve()
        return
    if args.instances:
        import resource

        data = instances_scene()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        first = render(data, os.cpu_count() or 1, spp=1)[1]
        print(json.dumps([first, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024]))
        return
    if args.first_pass:
        data = mesh_scene()
        first = render(data, os.cpu_count() or 1, spp=1)[1]
        print(json.dumps([first, render(data, os.cpu_count() or 1, SECONDS)[0]]))
        return
    t0 = time.monotonic()
    load = os.getloadavg()[0]
    # Both modules in interpreters of their own; main's from its worktree, where its own vezna is
    # found first.
    who = {"this": (sys.executable, HERE)}
    base_python = os.path.join(args.baseline, ".venv", "bin", "python") if args.baseline else ""
    if base_python and os.path.exists(base_python):
        who["main"] = (base_python, args.baseline)
    workers = {name: Worker(*where) for name, where in who.items()}
    cores = os.cpu_count() or 1
    # What the machine itself gives: as many single-thread renders at once as it has cores, each
    # in a process of its own (no threads shared), against one alone.
    crowd = [workers["this"]] + [Worker(*who["this"]) for _ in range(cores - 1)]
    # figures[name][key] lists one value per round; the modules take turns within a round, the
    # first one changing from round to round, so that a slow spell of the machine falls on both.
    figures = {name: {} for name in who}
    names = list(who)
    cpus = sorted(os.sched_getaffinity(0))
    for round_ in range(RUNS):
        order = names if round_ % 2 == 0 else names[::-1]
        # One thread on one processor, both modules on the same one in turn: on a shared machine
        # processors differ in speed by a fifth and more, and change from minute to minute.
        for cpu in (2 * round_ % len(cpus), (2 * round_ + 1) % len(cpus)):
            for length in (2, 5):
                for name in order:
                    figures[name].setdefault(("sps", length), []).append(
                        workers[name].ask(size=256, length=length, threads=1, cpu=cpus[cpu]))
        for size in (256, 1024):
            for name in order:
                for t in THREADS:
                    figures[name].setdefault(("scaling", size, t), []).append(
                        workers[name].ask(size=size, length=5, threads=t))
        for worker in crowd:
            worker.send(size=1024, length=5, threads=1)
        figures["this"].setdefault("crowd", []).append(sum(worker.receive() for worker in crowd))
        for name in order:
            first, sps = fresh(*who[name], "--first-pass")
            figures[name].setdefault("mesh", []).append(first)
            figures[name].setdefault("mesh sps", []).append(sps)
            first, grown = fresh(*who[name], "--instances")
            figures[name].setdefault("instances", []).append(first)
            figures[name].setdefault("instances MB", []).append(grown)
    for worker in list(workers.values()) + crowd[1:]:
        worker.close()

    this, base = figures["this"], figures.get("main")
    print(f"render, {RUNS} rounds of {SECONDS:.0f} s runs, main's and this module's in turns; load average {load:.1f} "
          f"at the start, {os.getloadavg()[0]:.1f} at the end, {cores} cores")
    print("  best: the best run of each module; paired: the median over rounds of the figure within a round")
    if base is None:
        print("  no baseline: absolute figures only (BENCH_BASELINE=<built worktree of main> for ratios)")
    print("demo scene 256 x 256, one thread (goal: >= 1.0 x main):")
    for length in (2, 5):
        mine = this[("sps", length)]
        line = f"  path length {length}: {max(mine) / 1e6:7.3f} M samples/s"
        if base:
            line += against(mine, base[("sps", length)], "", 1e6)
        print(line)
    print("scaling, path length 5 (goal: >= 0.85 x threads on 8):")
    for size in (256, 1024):
        for figures_of, name in ((this, "this"), (base, "main")):
            if not figures_of:
                continue
            one = figures_of[("scaling", size, 1)]
            cells = []
            for t in THREADS[1:]:
                many = figures_of[("scaling", size, t)]
                best = max(many) / max(one) / t
                paired = median([m / o / t for m, o in zip(many, one)])
                cells.append(f"{t} threads {best:4.2f}, paired {paired:4.2f} x threads")
            print(f"  {size:>4}^2 {name}: 1 thread {max(one) / 1e6:6.3f} M/s   " + "   ".join(cells))
    one, crowd_sps = this[("scaling", 1024, 1)], this["crowd"]
    print(f"  the machine: {cores} single-thread renders of 1024^2 at once, each in a process of its own, "
          f"{max(crowd_sps) / max(one) / cores:4.2f}, paired {median([c / o / cores for c, o in zip(crowd_sps, one)]):4.2f}"
          f" x the rate of one alone: what no number of threads can pass")
    mine = this["mesh"]
    line = f"first pass over a 1M-triangle mesh at 256 x 256: {min(mine):6.3f} s"
    if base:
        line += against(mine, base["mesh"], " s", best=min) + " (goal <= 1.0 x)"
    print(line)
    mine = this["mesh sps"]
    line = f"  then, rendering it on {cores} threads: {max(mine) / 1e6:7.3f} M samples/s"
    if base:
        line += against(mine, base["mesh sps"], "", 1e6)
    print(line)
    mine, grown = this["instances"], this["instances MB"]
    line = (f"{INSTANCES} instances of one mesh of {2 * (INSTANCE_CELLS - 1) ** 2:,} triangles, first result at 64 x 64: "
            f"{min(mine):6.3f} s, {min(grown):6.0f} MB")
    if base:
        line += f"   main {min(base['instances']):6.3f} s, {min(base['instances MB']):6.0f} MB"
    print(line)
    print(f"  ({time.monotonic() - t0:.0f} s)")


if __name__ == "__main__":
    main()
