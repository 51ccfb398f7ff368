"""Speed of meshes and scene files, as ratios to floors measured in the same run:

- a mesh of a million triangles made from numpy (float64 vertices and normals, int32 indices),
  against one copy of the same bytes (into arrays that exist already: memory speed); and the same
  mesh without normals (the library's to compute) against a copy of its vertices and indices;
- that scene written as VZBIN to a file, through a Python file object and by its path, against
  writing as many bytes (already in memory) to the same file;
- read back from VZBIN, from bytes and from the file, against one copy of the same bytes (into a
  buffer that exists already);
- then each of the four formats in MB/s, for comparison.

Every run starts from the same state of memory: what a run made is freed before the next, as a
program that makes and drops meshes and scenes does. Medians of several runs taken in turns with
their floors; prints, asserts nothing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin and steal a core

import io  # noqa: E402
import statistics  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from vezna import nerix  # noqa: E402

nodes = nerix.nodes
Scene = nodes.Scene
TRIANGLES = 1_000_000


def grid_arrays(triangles):
    """A wavy grid of `triangles` triangles (two per cell): float64 vertices and unit normals,
    int32 triangle indices."""
    nx = 1000
    ny = triangles // 2 // nx
    x, y = np.meshgrid(np.linspace(0, 1, nx + 1), np.linspace(0, 1, ny + 1), indexing="ij")
    z = 0.05 * np.sin(17 * x) * np.cos(13 * y)
    vertices = np.ascontiguousarray(np.stack([x, y, z], axis=-1).reshape(-1, 3))
    dzdx = 0.05 * 17 * np.cos(17 * x) * np.cos(13 * y)
    dzdy = -0.05 * 13 * np.sin(17 * x) * np.sin(13 * y)
    normals = np.stack([-dzdx, -dzdy, np.ones_like(z)], axis=-1).reshape(-1, 3)
    normals = np.ascontiguousarray(normals / np.linalg.norm(normals, axis=1, keepdims=True))
    i, j = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
    a = (i * (ny + 1) + j).ravel()
    b, c, d = a + ny + 1, a + ny + 2, a + 1
    tris = np.concatenate([np.stack([a, b, c], -1), np.stack([a, c, d], -1)]).astype(np.int32)
    return vertices, normals, tris


def median_time(fn, repeat, after=None):
    """Median time of `fn`; `after(result)`, untimed, disposes of what it made, so that every run
    starts from the same state of memory (a copy that is never freed pays for fresh pages)."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
        if after:
            after(result)
        del result
    return statistics.median(times)


def pairs(work, floor, repeat, after=None):
    """Median times of `work` and `floor`, run in turns so that both see the same machine state."""
    w, f = [], []
    for _ in range(repeat):
        f.append(median_time(floor, 1))
        w.append(median_time(work, 1, after))
    return statistics.median(w), statistics.median(f)


def row(label, work, floor, goal):
    ratio = work / floor
    print(f"  {label:58} {work * 1e3:8.1f} ms  floor {floor * 1e3:7.1f} ms  ratio {ratio:5.2f}x  (goal <= {goal}x)")


def main():
    vertices, normals, tris = grid_arrays(TRIANGLES)
    inputs = (vertices, normals, tris)
    print(f"mesh: {len(tris)} triangles, {len(vertices)} vertices, "
          f"{sum(a.nbytes for a in inputs) / 1e6:.1f} MB of numpy input")

    # A mesh made from Python keeps its native memory for good: a scene takes each one over and
    # frees it, as the copies of the floor are freed.
    bin_scene = Scene("bin")

    def make_mesh():
        return nodes.geometries.Mesh("grid", vertices, normals, tris)

    def drop_mesh(mesh):
        bin_scene.add(mesh, keepOriginal=False)
        bin_scene.clearGeometry()

    copies = [np.empty_like(a) for a in inputs]

    def copy_inputs():
        for a, c in zip(inputs, copies):
            np.copyto(c, a)

    mesh_time, copy_time = pairs(make_mesh, copy_inputs, 9, drop_mesh)
    print("goals:")
    row("mesh of 1M triangles from numpy, vs one copy of its bytes", mesh_time, copy_time, 2)
    no_normals = np.zeros((0, 3))
    mesh_time, copy_time = pairs(lambda: nodes.geometries.Mesh("grid", vertices, no_normals, tris),
                                 lambda: [np.copyto(c, a) for a, c in ((vertices, copies[0]), (tris, copies[2]))],
                                 9, drop_mesh)
    row("the same without normals, vs one copy of its bytes", mesh_time, copy_time, 2)

    scene = Scene("bench")
    scene.add(make_mesh(), keepOriginal=False)
    inst = nodes.Instance()
    inst.setGeometryName("grid")
    scene.add(inst)
    stream = io.BytesIO()
    scene.write(stream, Scene.VZBIN)
    payload = stream.getvalue()
    del stream

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        path = os.path.join(tmp, "scene.vzbin")

        def write_bytes():
            with open(path, "wb") as f:
                f.write(payload)

        def write_object():
            with open(path, "wb") as f:
                scene.write(f, Scene.VZBIN)

        work, floor = pairs(write_object, write_bytes, 7)
        row(f"write VZBIN ({len(payload) / 1e6:.0f} MB) to a Python file, vs its bytes", work, floor, 1.2)

        # One scene read into again and again: each read frees what the previous one read (a
        # Scene made from Python keeps its native scene for good).
        back = Scene("back")

        def read_bytes():
            assert back.readBytes(payload)

        def read_path():
            assert back.read(path)

        source = np.frombuffer(payload, dtype=np.uint8)
        copy = np.empty_like(source)

        def copy_payload():
            np.copyto(copy, source)

        write_bytes()
        work, floor = pairs(read_bytes, copy_payload, 9)
        row("read VZBIN back from bytes, vs one copy of them", work, floor, 3)
        work, floor = pairs(read_path, copy_payload, 9)
        row("read VZBIN back from its file, vs one copy of its bytes", work, floor, 3)
        back.clear()

    print("formats (MB/s of the serialised size, through io.BytesIO / io.StringIO and readBytes):")
    back = Scene("back")
    for fmt, repeat in [(Scene.VZBIN, 3), (Scene.VZBINZ, 1), (Scene.VZXML, 1), (Scene.VZXMLZ, 1)]:
        def write():
            stream = io.StringIO() if fmt == Scene.VZXML else io.BytesIO()
            scene.write(stream, fmt)
            return stream.getvalue()

        w = median_time(write, repeat)
        data = write()
        data = data.encode() if isinstance(data, str) else data
        r = median_time(lambda: back.readBytes(data), repeat)
        ok = back.readBytes(data)
        print(f"  {fmt.name:8} {len(data) / 1e6:7.1f} MB   write {len(data) / w / 1e6:7.0f} MB/s   "
              f"read {len(data) / r / 1e6:7.0f} MB/s" + ("" if ok else "   (read refused!)"))


if __name__ == "__main__":
    main()
