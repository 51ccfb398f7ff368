"""What rendering frames in a loop keeps in memory, the figures the README prints.

Renders FRAMES frames of a small scene (a floor, a sphere, a cone, a lamp panel, a sky and a
camera) at 128 x 128 pixels and 1 sample per pixel in six ways, and prints how much the C heap
grew per frame (glibc's mallinfo2: bytes in use, the mapped blocks of large buffers included):

- one scene, its camera edited in place;
- a template scene, copied (`copy()`) and its camera edited for each frame;
- one scene, its camera replaced by a new Stdcam each frame;
- the scene rebuilt each frame with Python constructors, nodes handed over with keepOriginal=True;
- the same with keepOriginal=False;
- the scene edited in place but rendered by a new Renderer each frame, dropped after it;
- the same, each Renderer with a progress callback that refers to it (a reference cycle through
  the callback, which Python cannot collect).

Then the bytes per pixel that a live Renderer holds for its last result: the growth of new
Renderers kept alive after rendering once, at two sizes; and what an object made by a Python
constructor keeps (it is never freed). Every way starts after WARMUP frames (caches filled);
prints, asserts nothing.
"""
import ctypes
import gc
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))

from rendering import render_until  # noqa: E402
from vezna import nerix  # noqa: E402

n = nerix.nodes
FRAMES = 40
WARMUP = 3
SIZE = 128


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _Mallinfo2


def heap_in_use():
    """Bytes of the C heap in use (every arena, and the blocks malloc maps by themselves)."""
    gc.collect()
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def build_scene(keep=True, size=SIZE):
    """The scene, every node made by a Python constructor; `keep` is the keepOriginal of every add."""
    scene = n.Scene("frames")
    camera = n.instrument.Stdcam("camera")
    camera.setXresolution(size)
    camera.setYresolution(size)
    camera.setPosition([0.0, 1.5, 6.0])
    camera.setTarget([0.0, 0.5, 0.0])
    sky = n.environment.Uniform("sky")
    sky.setRadiance_value(0.3)
    setup = n.setup.Default("main")
    setup.setInstrument("camera")
    setup.setEnvironment("sky")
    grey = n.material.Generic("grey")
    grey.getBsdf().setReflectance_value(0.5)
    lamp = n.material.Generic("lamp")
    lamp.setEmissive(True)
    lamp.getEmitter().setEmission("luminance")
    lamp.getEmitter().setLuminance(10.0)
    square = np.array([[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]], dtype=np.float64)
    no_normals = np.zeros((0, 3), dtype=np.float32)
    up, down = np.array([[0, 2, 1], [0, 3, 2]], dtype=np.int32), np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32)
    for node in (camera, sky, setup, grey, lamp,
                 n.geometries.Mesh("floor", square * 4, no_normals, up),
                 n.geometries.Mesh("panel", square, no_normals, down),
                 n.geometries.Sphere("ball", 0.6), n.geometries.Cone("cone", 0.0)):
        scene.add(node, keepOriginal=keep)
    scene.setActiveSetup("main")
    for geometry, offset, material in (("floor", (0, 0, 0), "grey"), ("panel", (0, 3, 0), "lamp"),
                                       ("ball", (-0.8, 0.6, 0), "grey"), ("cone", (0.9, 0, 0.3), "grey")):
        instance = n.Instance()
        instance.setGeometryName(geometry)
        transform = np.eye(4)
        transform[:3, 3] = offset
        instance.setTransform(transform)
        # The material the scene holds, by name: a node of its own (Scene.add stored a copy).
        instance.setMaterial(scene.findNodes("material", "", material)[0])
        scene.add(instance, keepOriginal=keep)
    return scene


def camera_of(scene):
    return scene.findNodes("instrument")[0]


def orbit(camera, frame):
    angle = 0.05 * frame
    camera.setPosition([6.0 * np.sin(angle), 1.5, 6.0 * np.cos(angle)])


def render(renderer, scene):
    if render_until(renderer, scene, spp=1, timeout=120, progress=False) is None:
        raise RuntimeError("a frame did not render")


def new_renderer(refer_to_itself=False):
    renderer = nerix.Renderer()
    renderer.addLocalNode()
    if refer_to_itself:
        renderer.onStatisticsUpdate(lambda: renderer.getStatistic(nerix.Renderer.spp))
    return renderer


def growth_per_frame(frame):
    """Heap growth per call of frame(i), after WARMUP calls."""
    for i in range(WARMUP):
        frame(i)
    before = heap_in_use()
    for i in range(WARMUP, WARMUP + FRAMES):
        frame(i)
    return (heap_in_use() - before) / FRAMES


def ways():
    renderer = new_renderer()
    scene = build_scene()
    template = build_scene()

    def edit_in_place(i):
        orbit(camera_of(scene), i)
        render(renderer, scene)

    def copy_template(i):
        frame_scene = template.copy()
        orbit(camera_of(frame_scene), i)
        render(renderer, frame_scene)

    def new_stdcam(i):
        old = camera_of(scene)
        camera = n.instrument.Stdcam("camera")
        camera.setXresolution(SIZE)
        camera.setYresolution(SIZE)
        camera.setTarget([0.0, 0.5, 0.0])
        orbit(camera, i)
        scene.remove(old)
        scene.add(camera)
        render(renderer, scene)

    def rebuild(i):
        frame_scene = build_scene(keep=True)
        orbit(camera_of(frame_scene), i)
        render(renderer, frame_scene)

    def rebuild_handing_over(i):
        frame_scene = build_scene(keep=False)
        orbit(camera_of(frame_scene), i)
        render(renderer, frame_scene)

    def new_renderer_per_frame(i):
        orbit(camera_of(scene), i)
        render(new_renderer(), scene)

    def new_renderer_in_a_cycle(i):
        orbit(camera_of(scene), i)
        render(new_renderer(refer_to_itself=True), scene)

    return [
        ("camera edited in place", edit_in_place),
        ("template.copy() per frame", copy_template),
        ("a new Stdcam per frame", new_stdcam),
        ("scene rebuilt (keepOriginal=True)", rebuild),
        ("scene rebuilt (keepOriginal=False)", rebuild_handing_over),
        ("a new Renderer per frame", new_renderer_per_frame),
        ("a new Renderer, its callback using it", new_renderer_in_a_cycle),
    ]


def renderer_bytes_per_pixel(small=64, large=256, count=8):
    """Heap held by `count` live Renderers that each rendered once, per pixel of their result: the
    difference between two sizes, so that what a Renderer holds whatever the size drops out."""
    scenes = {size: build_scene(size=size) for size in (small, large)}
    alive = []

    def held(size):
        render(new_renderer(), scenes[size])  # warm-up
        before = heap_in_use()
        for _ in range(count):
            alive.append(new_renderer())
            render(alive[-1], scenes[size])
        return (heap_in_use() - before) / count

    return (held(large) - held(small)) / (large * large - small * small)



def constructor_sizes(count=200):
    """Heap kept per object made by a Python constructor and dropped at once."""
    square = np.array([[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]], dtype=np.float64)
    makers = {
        "spectrum.Uniform": lambda: n.spectrum.Uniform("s"),
        "bsdf.Lambertian": lambda: n.bsdf.Lambertian("b"),
        "material.Generic": lambda: n.material.Generic("m"),
        "instrument.Stdcam": lambda: n.instrument.Stdcam("c"),
        "Scene": lambda: n.Scene("s"),
        "Instance": n.Instance,
        "Mesh of 2 triangles": lambda: n.geometries.Mesh("m", square, np.zeros((0, 3), np.float32),
                                                           np.array([[0, 2, 1], [0, 3, 2]], np.int32)),
    }
    sizes = {}
    for label, make in makers.items():
        make()
        before = heap_in_use()
        for _ in range(count):
            make()
        sizes[label] = (heap_in_use() - before) / count
    return sizes


def main():
    t0 = time.monotonic()
    print(f"heap growth per frame over {FRAMES} frames of {SIZE} x {SIZE} pixels, 1 spp:")
    for label, frame in ways():
        print(f"  {label:<40} {growth_per_frame(frame) / 1024:9.1f} KB")
    print(f"a live Renderer holds {renderer_bytes_per_pixel():.0f} bytes per pixel of its last result")
    print("kept by an object made by a constructor:")
    for label, size in constructor_sizes().items():
        print(f"  {label:<40} {size / 1024:9.1f} KB")
    print(f"  ({time.monotonic() - t0:.1f} s)")


if __name__ == "__main__":
    main()
