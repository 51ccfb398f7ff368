"""What reading a scene costs in memory: reading any input of n bytes (n counted after gzip
inflation) peaks at no more than 64 MiB + 32 n of extra memory, whatever the input announces.

Each read runs in a process of its own, forked from one that has imported the module, which
measures the peak of its resident memory (the kernel's high-water mark, reset just before the read)
above what it used before the read.
"""
import gzip
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from vezna import nerix

nodes = nerix.nodes
Scene = nodes.Scene
G = nodes.geometries
MiB = 1 << 20
FORMATS = {"VZXML": Scene.VZXML, "VZBIN": Scene.VZBIN, "VZXMLZ": Scene.VZXMLZ, "VZBINZ": Scene.VZBINZ}

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's peak RSS reset")

READ = r"""
import json, os, resource, sys
from vezna import nerix

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024

def measure(path):
    data = open(path, "rb").read()
    scene = nerix.nodes.Scene("s")
    # A reader that ran away would take the machine with it: stop it well above any bound here.
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (3 << 30),) * 2)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark starts again from here
    before = status("VmRSS")
    ok = scene.readBytes(data)
    return {"ok": ok, "extra": status("VmHWM") - before}

results = []
for path in sys.argv[1:]:
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, json.dumps(measure(path)).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        answer = f.read()
    os.waitpid(pid, 0)
    results.append(json.loads(answer) if answer else {"ok": None, "extra": -1})
print(json.dumps(results))
"""

# Writes, in each format, a scene holding an avspectrum/table node with one more table parameter,
# "extra", of boolean rows: a build with another catalogue, as a newer build's file would be.
WRITE_UNKNOWN = r"""
import sys
import numpy as np
from vezna import nerix
scene = nerix.nodes.Scene("s")
node = scene.add(nerix.nodes.Node("avspectrum", "table", "t"))
assert node.setExtra({"flags": np.ones(int(sys.argv[1]), dtype=bool)})
for label in sys.argv[2:]:
    with open(label, "w" if label == "VZXML" else "wb") as f:
        scene.write(f, getattr(nerix.nodes.Scene, label))
"""

UNKNOWN_CATALOGUE = {"category": "avspectrum", "types": [
    {"type": "linked"},
    {"type": "table", "parameters": [{"name": "extra", "type": 11, "columns": [{"name": "flags", "value": 2}]}]},
]}


def as_bytes(scene, fmt):
    stream = io.StringIO() if fmt == Scene.VZXML else io.BytesIO()
    scene.write(stream, fmt)
    data = stream.getvalue()
    return data.encode() if isinstance(data, str) else data


def announced_rows_xml():
    """Eight table parameters announcing the most rows a table holds, with no cell given."""
    node = ('<node category="avspectrum" type="table" name="t{}">'
            '<param name="data" type="table" rows="16777216"/></node>')
    body = "".join(node.format(i) for i in range(8))
    return f'<?xml version="1.0"?><scene name="s"><nodes>{body}</nodes></scene>'.encode()


def text_cells_scene(rows):
    scene = Scene("s")
    sky = scene.add(nodes.environment.Perezsky("sky"))
    assert sky.setCoefficients({"name": [""] * rows, "value": np.zeros(rows)})
    return scene


def mesh_scene(triangles):
    rng = np.random.default_rng(3)
    vertices = rng.random((triangles // 2, 3))
    tris = rng.integers(0, len(vertices), (triangles, 3), dtype=np.int32)
    scene = Scene("s")
    scene.add(G.Mesh("m", vertices, np.zeros((0, 3)), tris, np.zeros((0, 2)), np.zeros(0)))
    return scene


def unknown_table_files(tmp_path, rows):
    catalogue = tmp_path / "catalogue.json"
    catalogue.write_text(json.dumps(UNKNOWN_CATALOGUE))
    env = dict(os.environ, NERIX_CATALOGUE_FILE=str(catalogue))
    subprocess.run([sys.executable, "-c", WRITE_UNKNOWN, str(rows), *FORMATS], env=env, cwd=tmp_path, check=True,
                   timeout=120)
    return {label: (tmp_path / label).read_bytes() for label in FORMATS}


def inflated_size(data):
    return len(gzip.decompress(data)) if data[:2] == b"\x1f\x8b" else len(data)


def test_reading_stays_within_its_memory_bound(tmp_path):
    inputs = {"announced rows": (announced_rows_xml(), False)}
    for label, data in unknown_table_files(tmp_path, 500_000).items():
        inputs[f"unknown bool table, {label}"] = (data, True)
    texts, mesh = text_cells_scene(200_000), mesh_scene(100_000)
    for label, fmt in FORMATS.items():
        inputs[f"empty text cells, {label}"] = (as_bytes(texts, fmt), True)
        inputs[f"mesh, {label}"] = (as_bytes(mesh, fmt), True)
    del texts, mesh
    paths = []
    for i, (data, _) in enumerate(inputs.values()):
        paths.append(tmp_path / f"input{i}")
        paths[-1].write_bytes(data)
    out = subprocess.run([sys.executable, "-c", READ, *map(str, paths)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    failures = []
    for (name, (data, readable)), got in zip(inputs.items(), json.loads(out.stdout)):
        n = inflated_size(data)
        if got["ok"] is None:
            failures.append(f"{name}: the reading process died")
        elif got["ok"] != readable:
            failures.append(f"{name}: read {'succeeded' if got['ok'] else 'failed'}")
        if got["extra"] > 64 * MiB + 32 * n:
            failures.append(f"{name}: {got['extra'] / MiB:.0f} MiB for {n / MiB:.1f} MiB of input")
    assert not failures, failures
