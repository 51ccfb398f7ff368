"""Speed of writing and reading back a scene that holds one mesh of a million triangles, in each of
the four scene formats, in MB/s of the serialised size and as ratios to plain copies of as many
bytes made in the same run: into a buffer that already exists (memcpy at cache and memory speed),
and into a new bytes object (the copy pays for its fresh pages, as every serialisation does).
Prints, asserts nothing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin and steal a core

import io  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from vezna import nerix  # noqa: E402

nodes = nerix.nodes
Scene = nodes.Scene
TRIANGLES = 1_000_000


def grid_mesh(triangles):
    """A wavy grid of `triangles` triangles (two per cell) with uvs and material indices."""
    nx = 1000
    ny = triangles // 2 // nx
    x, y = np.meshgrid(np.linspace(0, 1, nx + 1), np.linspace(0, 1, ny + 1), indexing="ij")
    z = 0.05 * np.sin(17 * x) * np.cos(13 * y)
    vertices = np.stack([x, y, z], axis=-1).reshape(-1, 3)
    uvs = np.stack([x, y], axis=-1).reshape(-1, 2)
    i, j = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
    a = (i * (ny + 1) + j).ravel()
    b, c, d = a + ny + 1, a + ny + 2, a + 1
    tris = np.concatenate([np.stack([a, b, c], -1), np.stack([a, c, d], -1)]).astype(np.int32)
    materials = (np.arange(len(tris)) % 3).astype(np.int32)
    return nodes.geometries.Mesh("grid", vertices, np.zeros((0, 3)), tris, uvs, materials)


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def copy_rates(nbytes):
    """MB/s of a plain copy of `nbytes` bytes into an existing buffer, and into a new bytes object."""
    src = np.frombuffer(np.random.default_rng(0).bytes(nbytes), dtype=np.uint8)
    dst = np.empty_like(src)
    warm = best_of(lambda: np.copyto(dst, src), 5)
    fresh = best_of(lambda: src.tobytes(), 5)
    return nbytes / warm / 1e6, nbytes / fresh / 1e6


def main():
    scene = Scene("bench")
    scene.add(grid_mesh(TRIANGLES), keepOriginal=False)
    inst = nodes.Instance()
    inst.setGeometryName("grid")
    scene.add(inst)
    mesh = scene.getMeshes()[0]
    print(f"scene: one mesh, {len(mesh.getTriangles())} triangles, {len(mesh.getVertices())} vertices")

    rows = []
    for fmt, repeat in [(Scene.VZBIN, 3), (Scene.VZBINZ, 1), (Scene.VZXML, 1), (Scene.VZXMLZ, 1)]:
        holder = {}

        def write():
            stream = io.StringIO() if fmt == Scene.VZXML else io.BytesIO()
            scene.write(stream, fmt)
            holder["data"] = stream.getvalue()

        w = best_of(write, repeat)
        data = holder["data"]
        payload = data.encode() if isinstance(data, str) else data

        def read():
            back = Scene("back")
            holder["ok"] = back.readBytes(payload)

        r = best_of(read, repeat)
        rows.append((fmt.name, len(payload), w, r, holder["ok"]))

    warm, fresh = copy_rates(max(size for _, size, _, _, _ in rows))
    print(f"plain copy: {warm:.0f} MB/s into an existing buffer, {fresh:.0f} MB/s into a new bytes object")
    print(f"{'format':8} {'size MB':>8} {'write MB/s':>11} {'read MB/s':>10}   ratio to copy (existing / new buffer)")
    for name, size, w, r, ok in rows:
        mw, mr = size / w / 1e6, size / r / 1e6
        print(f"{name:8} {size / 1e6:8.1f} {mw:11.0f} {mr:10.0f}   write {mw / warm:.3f} / {mw / fresh:.3f}"
              f"   read {mr / warm:.3f} / {mr / fresh:.3f}" + ("" if ok else "  (read refused!)"))
    times = {name: (w, r) for name, _, w, r, _ in rows}
    print(f"VZXML time / VZBIN time: write {times['VZXML'][0] / times['VZBIN'][0]:.1f}x, "
          f"read {times['VZXML'][1] / times['VZBIN'][1]:.1f}x")


if __name__ == "__main__":
    main()
