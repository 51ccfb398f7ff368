"""Table parameters as the module sets them: what a failed set leaves behind, counts that do not
fit the library's 32-bit counts, and the memory a big table takes."""
import ctypes
import io
import json
import mmap
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import run_python
from vezna import nerix

nodes = nerix.nodes


@pytest.fixture(scope="module")
def live(hooks):
    hooks.nerixTest_liveCount.argtypes = [ctypes.c_char_p]
    hooks.nerixTest_liveCount.restype = ctypes.c_long
    return lambda kind: hooks.nerixTest_liveCount(kind)


@pytest.mark.parametrize(
    "value, raises",
    [
        ({"name": ["a", "b\ud800"], "value": np.array([1.0, 2.0])}, RuntimeError),  # a text that is not UTF-8
        ({"value": np.array([1.0, 2.0]), "name": ["a", 3]}, None),  # refused with a message
        ({"value": np.array([1.0]), "name": np.array("a")}, IndexError),  # an array without dimension
        ({"name": ["a"], "nosuch": [1]}, None),
    ],
)
def test_a_set_that_fails_part_way_leaves_no_table_behind(live, capsys, value, raises):
    sky = nodes.environment.Perezsky("sky")
    before = sky.getCoefficients()
    tables, values = live(b"table"), live(b"value")
    if raises:
        with pytest.raises(raises):
            sky.setCoefficients(value)
    else:
        assert sky.setCoefficients(value) is False
    assert (live(b"table"), live(b"value")) == (tables, values)
    after = sky.getCoefficients()
    assert after["name"] == before["name"]
    np.testing.assert_array_equal(after["value"], before["value"])
    capsys.readouterr()


def huge_array(dtype, count):
    """An array of `count` elements whose memory is reserved but never touched."""
    size = count * np.dtype(dtype).itemsize
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0x4000)
    try:
        buffer = mmap.mmap(-1, size, flags=flags)
    except OSError as e:
        pytest.skip(f"cannot reserve {size} bytes of address space: {e}")
    return np.frombuffer(buffer, dtype=dtype)


def test_counts_beyond_32_bits_raise_overflow_error():
    matrix = nodes.bsdf.Igloomatrix("m")
    with pytest.raises(OverflowError):
        matrix.setRawPatch_layout(huge_array(np.int32, 2**31))
    assert matrix.setRawPatch_layout(np.arange(3, dtype=np.int32))
    np.testing.assert_array_equal(matrix.getRawPatch_layout(), [0, 1, 2])
    # A column of 2^32 + 1 rows would wrap to a table of one row.
    column = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**32 + 1,), strides=(0,))
    sky = nodes.environment.Perezsky("sky")
    with pytest.raises(OverflowError):
        sky.setCoefficients({"value": column})
    assert len(sky.getCoefficients()["value"]) == 5


SET_BIG_TABLE = """
import json, numpy as np
from vezna import nerix

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024

node = nerix.nodes.avspectrum.Table("t")
columns = {k: np.linspace(0, 1, 1_000_000) for k in ("angle", "wavelength", "value")}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
ok = node.setData(columns)
peak, kept = status("VmHWM") - before, status("VmRSS") - before
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
back = node.getData()
print(json.dumps({"ok": ok, "peak": peak, "kept": kept, "read": status("VmHWM") - before,
                  "back": all(np.array_equal(back[k], v) for k, v in columns.items())}))
"""


def test_a_big_table_takes_about_its_bytes():
    # 1,000,000 rows of three float64 columns: 24 MB of cells.
    out = run_python(SET_BIG_TABLE)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["ok"] and got["back"]
    assert got["peak"] < 2 * 24e6 and got["kept"] < 1.5 * 24e6, got
    assert got["read"] < 2 * 24e6, got  # the dict's arrays, and little more


def scene_bytes(scene, fmt):
    stream = io.StringIO() if fmt == nodes.Scene.VZXML else io.BytesIO()
    scene.write(stream, fmt)
    data = stream.getvalue()
    return data.encode() if isinstance(data, str) else data


def test_text_cells_keep_every_byte_through_every_scene_format():
    # A NUL byte is text like any other: it is kept by the node and by every file (VZXML holds such
    # a text in base64, as it does texts with other control characters, so the file stays XML).
    texts = ["nul\0inside", "\0", "ends with nul\0", "", "tab\t and \x01"]
    sky = nodes.environment.Perezsky("sky")
    assert sky.setCoefficients({"name": texts, "value": np.arange(len(texts), dtype=float)})
    assert sky.getCoefficients()["name"] == texts
    scene = nodes.Scene("s")
    scene.add(sky)
    ET.fromstring(scene.print())
    for fmt in (nodes.Scene.VZXML, nodes.Scene.VZBIN, nodes.Scene.VZXMLZ, nodes.Scene.VZBINZ):
        back = nodes.Scene("back")
        assert back.readBytes(scene_bytes(scene, fmt)), fmt
        [node] = [n for n in back.getNodes() if n.name() == "sky"]
        assert node.getCoefficients()["name"] == texts, fmt
