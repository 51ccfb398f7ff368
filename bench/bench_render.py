"""Samples per second of a local render at path length 2 (the camera ray, one bounce and the light
it meets) with one thread and with every core, on the same scene in the same run; the scaling
ratio between them (goal: at least 0.85 x cores) and the cost of a sample against the recorded
cost of the single-bounce XYZ renderer that came before the spectral one (goal: at most 1.5 x).
The cost of a camera-ray-only sample (path length 1), measured in the same run, is printed
beside it as a floor. Prints, asserts nothing. About 20 s.
"""
import os
import threading
import time

# numpy's BLAS threads would only compete with the render's.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

from vezna import nerix  # noqa: E402

n = nerix.nodes
SECONDS = 2.0
RUNS = 3  # the best of a few runs: other work on the machine only ever slows a run down
# Samples per second of one thread of the single-bounce XYZ renderer on this scene (commit 2de197b,
# the median of three runs on the 8-core development machine); a recorded figure, since that
# renderer is gone.
RECORDED_SINGLE_BOUNCE_SPS = 2.45e6


def scene(path_length=2):
    """A floor, a sphere, a cone and a mesh under a sky, lit by an emitting sphere: 160 x 120."""
    s = n.Scene("bench")
    cam = n.instrument.Stdcam("camera")
    cam.setXresolution(160)
    cam.setYresolution(120)
    cam.setPosition([0.0, 1.5, 6.0])
    cam.setTarget([0.0, 0.5, 0.0])
    setup = n.setup.Default("main")
    setup.setInstrument("camera")
    setup.setEnvironment("sky")
    setup.setMax_path_length(path_length)
    sky = n.environment.Uniform("sky")
    sky.setRadiance_value(0.4)
    grey = n.material.Generic("grey")
    grey.getBsdf().setReflectance_value(0.6)
    lamp = n.material.Generic("lamp")
    lamp.setEmissive(True)
    lamp.getEmitter().setRadiance(8.0)
    for node in (setup, cam, sky, grey, lamp):
        s.add(node)
    G = n.geometries
    # A floor of 2 x 20 x 20 triangles, so the mesh's bounding volume hierarchy does some work.
    k = 21
    xs, zs = np.meshgrid(np.linspace(-4, 4, k), np.linspace(-4, 4, k), indexing="ij")
    vertices = np.stack([xs.ravel(), np.zeros(k * k), zs.ravel()], axis=1)
    tris = []
    for i in range(k - 1):
        for j in range(k - 1):
            a = i * k + j
            tris += [[a, a + 1, a + k], [a + 1, a + k + 1, a + k]]
    s.add(G.Mesh("floor", vertices, np.zeros((0, 3)), np.array(tris), np.zeros((0, 2)), np.zeros(0)))
    s.add(G.Sphere("ball", 0.8))
    s.add(G.Sphere("bulb", 0.3))
    s.add(G.Cone("cone", 0.2))
    for name, offset, material in (("floor", (0, 0, 0), grey), ("ball", (-1, 0.8, 0), grey),
                                   ("bulb", (1.5, 2.5, 1), lamp), ("cone", (1.2, 0, -0.5), grey)):
        inst = n.Instance()
        inst.setGeometryName(name)
        m = np.eye(4)
        m[:3, 3] = offset
        inst.setTransform(m)
        inst.setMaterial(material)
        s.add(inst)
    return s


def samples_per_second(threads, data):
    r = nerix.Renderer()
    r.setParameter("num_threads", threads)
    r.addLocalNode()
    r.setHaltCondition(time=SECONDS, spp=0, action=nerix.Renderer.stops)
    idle = threading.Event()
    r.onChange(lambda s: s == nerix.Renderer.idle and idle.set())
    assert r.startData(data, len(data))
    if not idle.wait(SECONDS * 10):
        r.stop()
        idle.wait(30)
    return r.getStatistic(nerix.Renderer.spsaverage), r.getStatistic(nerix.Renderer.spp)


def best(threads, data):
    return max(samples_per_second(threads, data) for _ in range(RUNS))


def main():
    cores = os.cpu_count() or 1
    data = scene().print()
    floor, _ = best(1, scene(path_length=1).print())
    single, spp1 = best(1, data)
    every, sppn = best(cores, data)
    ratio = every / single if single else 0.0
    print(f"render, 160 x 120, path length 2, best of {RUNS} runs of {SECONDS:.0f} s:")
    print(f"  1 thread:   {single / 1e6:8.3f} M samples/s ({spp1:.0f} spp)")
    print(f"  {cores} threads: {every / 1e6:8.3f} M samples/s ({sppn:.0f} spp)")
    print(f"  scaling {ratio:.2f} x = {ratio / cores:.2f} x cores (goal >= 0.85 x cores)")
    cost = RECORDED_SINGLE_BOUNCE_SPS / single if single else float("inf")
    print(f"  cost per sample {cost:.2f} x the recorded single-bounce XYZ renderer's (goal <= 1.5 x)")
    floor_cost = floor / single if single else float("inf")
    print(f"  cost per sample {floor_cost:.2f} x a camera-ray-only sample of this run ({floor / 1e6:.3f} M/s)")


if __name__ == "__main__":
    t0 = time.monotonic()
    main()
    print(f"  ({time.monotonic() - t0:.1f} s)")
