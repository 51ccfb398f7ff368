"""Speed of local renders, against today's main measured in the same run:

- samples per second on one thread on examples/demo.py's scene at 256 x 256 (path tracing with
  light sampling and multiple importance sampling, four wavelengths a sample), at path lengths 2
  and 5 (goal: at least 1.7 x main's);
- scaling: samples per second on 1, 4 and 8 threads at 256 x 256 and 1024 x 1024, path length 5,
  as a multiple of one thread's (goal: at least 0.85 x threads on 8);
- the first pass over the million-triangle mesh of bench_scene.py at 256 x 256: from the start of
  the render to its result (goal: at most a quarter of main's time).

Main's module is run in a subprocess of its own interpreter: BENCH_BASELINE (or --baseline) names
the root of a built worktree of main (default: /work/wt/baseline when it exists); without one the
figures are absolute. Best of a few runs each, the two modules in turns: other work on the machine
only ever slows a run down. Pin the run for steadier scaling, e.g. `taskset -c 0-7 python bench/bench_render.py`.
Prints, asserts nothing. About 3 minutes with a baseline.
"""
import argparse
import io
import json
import os
import subprocess
import sys
import threading
import time

# numpy's BLAS threads would only compete with the render's.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "examples"))
sys.path.insert(0, HERE)

SECONDS = 2.0
RUNS = 3
THREADS = (1, 4, 8)
DEFAULT_BASELINE = "/work/wt/baseline"


def demo_scene(size, path_length):
    import demo

    scene = demo.build_scene(size, size)
    setup = [node for node in scene.getNodes() if node.className() == "setup"][0]
    setup.setMax_path_length(path_length)
    return scene.print()


def mesh_scene():
    """The million-triangle grid of bench_scene.py seen from above at 256 x 256, under a sky."""
    from bench_scene import TRIANGLES, grid_arrays
    from vezna import nerix

    n = nerix.nodes
    vertices, normals, tris = grid_arrays(TRIANGLES)
    s = n.Scene("mesh")
    cam = n.instrument.Stdcam("camera")
    cam.setXresolution(256)
    cam.setYresolution(256)
    cam.setPosition([0.5, -0.6, 1.2])
    cam.setTarget([0.5, 0.5, 0.0])
    cam.setUp([0.0, 0.0, 1.0])
    setup = n.setup.Default("main")
    setup.setInstrument("camera")
    setup.setEnvironment("sky")
    sky = n.environment.Uniform("sky")
    sky.setRadiance_value(0.5)
    for node in (setup, cam, sky):
        s.add(node)
    s.add(n.geometries.Mesh("grid", vertices, normals, tris), keepOriginal=False)
    inst = n.Instance()
    inst.setGeometryName("grid")
    s.add(inst)
    stream = io.BytesIO()
    s.write(stream, n.Scene.VZBIN)
    return stream.getvalue()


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


def measure():
    """One run of every figure of this interpreter's module, as a dict."""
    out = {"sps": {}, "scaling": {}}
    for length in (2, 5):
        out["sps"][str(length)] = render(demo_scene(256, length), 1, SECONDS)[0]
    for size in (256, 1024):
        data = demo_scene(size, 5)
        out["scaling"][str(size)] = {str(t): render(data, t, SECONDS)[0] for t in THREADS}
    out["mesh_first_pass"] = render(mesh_scene(), os.cpu_count() or 1, spp=1)[1]
    return out


def best(runs):
    """The best of each figure over several runs: the most samples per second, the least time."""
    out = runs[0]
    for other in runs[1:]:
        for length, sps in other["sps"].items():
            out["sps"][length] = max(out["sps"][length], sps)
        for size, row in other["scaling"].items():
            for t, sps in row.items():
                out["scaling"][size][t] = max(out["scaling"][size][t], sps)
        out["mesh_first_pass"] = min(out["mesh_first_pass"], other["mesh_first_pass"])
    return out


def baseline_run(root):
    python = os.path.join(root, ".venv", "bin", "python")
    if not os.path.exists(python):
        return None
    # The baseline's module, run from a directory where no other vezna is found first.
    done = subprocess.run([python, os.path.abspath(__file__), "--measure"], capture_output=True, text=True,
                          cwd=root, timeout=1800)
    if done.returncode != 0:
        print("the baseline could not be measured:\n" + done.stderr[-2000:])
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure", action="store_true", help="print this module's figures as JSON")
    parser.add_argument("--baseline", default=os.environ.get("BENCH_BASELINE",
                                                             DEFAULT_BASELINE if os.path.isdir(DEFAULT_BASELINE) else ""))
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure()))
        return
    t0 = time.monotonic()
    load = os.getloadavg()[0]
    # The two modules in turns, so that both see the same load on the machine.
    base_runs, new_runs = [], []
    for _ in range(RUNS):
        if args.baseline:
            run = baseline_run(args.baseline)
            if run:
                base_runs.append(run)
        new_runs.append(measure())
    base = best(base_runs) if base_runs else None
    new = best(new_runs)
    cores = os.cpu_count() or 1
    print(f"render, best of {RUNS} runs of {SECONDS:.0f} s each, taken in turns with main's; load average {load:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end, {cores} cores")
    if base is None:
        print("  no baseline: absolute figures only (BENCH_BASELINE=<built worktree of main> for ratios)")
    print("demo scene 256 x 256, one thread (goal: >= 1.7 x main):")
    for length in ("2", "5"):
        line = f"  path length {length}: {new['sps'][length] / 1e6:7.3f} M samples/s"
        if base:
            line += f"   main {base['sps'][length] / 1e6:7.3f}   ratio {new['sps'][length] / base['sps'][length]:5.2f} x"
        print(line)
    print("scaling, path length 5 (goal: >= 0.85 x threads on 8):")
    for size in ("256", "1024"):
        for figures, who in ((new, "this"), (base, "main")):
            if not figures:
                continue
            one = figures["scaling"][size]["1"]
            cells = "  ".join(f"{t} threads {figures['scaling'][size][str(t)] / one:5.2f} x "
                              f"({figures['scaling'][size][str(t)] / one / t:4.2f} x threads)" for t in THREADS[1:])
            print(f"  {size:>4}^2 {who}: 1 thread {one / 1e6:6.3f} M/s  {cells}")
    line = f"first pass over a 1M-triangle mesh at 256 x 256: {new['mesh_first_pass']:6.3f} s"
    if base:
        line += f"   main {base['mesh_first_pass']:6.3f} s   ratio {new['mesh_first_pass'] / base['mesh_first_pass']:5.2f} x (goal <= 0.25 x)"
    print(line)
    print(f"  ({time.monotonic() - t0:.0f} s)")


if __name__ == "__main__":
    main()
