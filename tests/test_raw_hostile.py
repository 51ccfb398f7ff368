"""Hostile result files: what a file only announces never makes a reader take memory.

The readers (readVzraw, readOpenExr and fromImageNode with vzraw, OpenEXR or PNG bytes) are given
small inputs that announce huge images. Reading an input of n bytes may take no more than
64 MB + 32 n of extra memory, measured as the peak resident size of a child process, with the
pixel limit of VEZNA_MAX_IMAGE_PIXELS and without it. Small, whole images of more pixels than
the limit (decompression bombs) are refused before they take memory, with a message that says
how to read them.
"""
import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

from rawbuild import builder  # noqa: F401  (fixture)
from vezna import nerix

MB = 1 << 20
LIMIT = "VEZNA_MAX_IMAGE_PIXELS"

# ---------------------------------------------------------------- OpenEXR files made by hand

HALF, FLOAT = 1, 2
NONE, ZIPS, ZIP = 0, 2, 3


def _attr(name, kind, value):
    return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(value)) + value


def exr_header(width, height, channels, compression=NONE, tiles=None, extra=()):
    """Magic, version and one header: channels is a list of (name, pixel type)."""
    chlist = b"".join(n.encode() + b"\0" + struct.pack("<iB3xii", t, 0, 1, 1) for n, t in sorted(channels)) + b"\0"
    box = struct.pack("<iiii", 0, 0, width - 1, height - 1)
    attrs = [_attr("channels", "chlist", chlist), _attr("compression", "compression", bytes([compression])),
             _attr("dataWindow", "box2i", box), _attr("displayWindow", "box2i", box),
             _attr("lineOrder", "lineOrder", b"\0"), _attr("pixelAspectRatio", "float", struct.pack("<f", 1)),
             _attr("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0)),
             _attr("screenWindowWidth", "float", struct.pack("<f", 1))]
    if tiles:
        attrs.append(_attr("tiles", "tiledesc", struct.pack("<IIB", tiles[0], tiles[1], 0)))
    attrs += [_attr(*a) for a in extra]
    return struct.pack("<ii", 20000630, 2 | (0x200 if tiles else 0)) + b"".join(attrs) + b"\0"


def exr_file(header, chunks):
    """The header, its offset table and the chunks (bytes each, their own headers included)."""
    pos = len(header) + 8 * len(chunks)
    offsets = []
    for c in chunks:
        offsets.append(pos)
        pos += len(c)
    return header + struct.pack(f"<{len(chunks)}Q", *offsets) + b"".join(chunks)


def exr_uncompressed(planes):
    """A valid scanline file without compression; planes: {name: float32 array (height, width)}."""
    h, w = next(iter(planes.values())).shape
    names = sorted(planes)
    header = exr_header(w, h, [(n, FLOAT) for n in names])
    chunks = []
    for y in range(h):
        data = b"".join(np.asarray(planes[n][y], "<f4").tobytes() for n in names)
        chunks.append(struct.pack("<ii", y, len(data)) + data)
    return exr_file(header, chunks)


def exr_lying_chunks(width, height, channels, compression, count, data=b"\x78\x9c garbage"):
    """A header announcing width x height and `count` scanline chunks of a few bytes of garbage."""
    lines = {NONE: 1, ZIPS: 1, ZIP: 16}[compression]
    chunks = [struct.pack("<ii", i * lines, len(data)) + data for i in range(count)]
    return exr_file(exr_header(width, height, channels, compression), chunks)


def png_truncated(width, height, colour, interlace=0):
    """A PNG header announcing width x height and a few rows of data, then a bad checksum."""
    idat = zlib.compress(b"\0" * 4 * (width * 3 + 1))[:-4] + b"bad!"
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, interlace)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def png_flat(width, height):
    """A whole, valid grey PNG of black pixels: the zlib stream of its zero rows is a thousandth of them."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    packer = zlib.compressobj(9)
    rows = b"\0" * ((width + 1) * 256)
    idat = b"".join(packer.compress(rows) for _ in range(height // 256)) + packer.compress(
        b"\0" * ((width + 1) * (height % 256))) + packer.flush()
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def exr_flat(width, height):
    """A whole, valid ZIP OpenEXR image of one half channel of zeros: each chunk packs 16 lines tightly."""
    data = zlib.compress(b"\0" * (16 * width * 2), 9)
    chunks = [struct.pack("<ii", y, len(data)) + data for y in range(0, height, 16)]
    return exr_file(exr_header(width, height, [("Y", HALF)], ZIP), chunks)


def vzraw_lying(width, height, channels):
    """A checksummed vzraw header announcing a size its data does not hold."""
    def text(s):
        return struct.pack("<I", len(s)) + s
    out = b"VZRAW\r\n\x1a" + struct.pack("<HHiiI", 1, 0, width, height, channels)
    out += b"".join(text(b"c%d" % i) + struct.pack("<Bd", 0, 0.0) for i in range(channels))
    out += struct.pack("<dBId", 0.0, 0, 0, 1e-6) + text(b"") + struct.pack("<IQ", 0, 0) + text(b"")
    out += struct.pack("<BI", 0, 0) + text(b"") + struct.pack("<IIQ", 0, 0, 0) + b"\0" * 4096
    return out + struct.pack("<I", zlib.crc32(out))


# ---------------------------------------------------------------- the hand-made files are right

def test_a_hand_made_exr_reads_back(tmp_path):
    # The helpers make files that the reader takes: the refusals below are about sizes, not form.
    rng = np.random.default_rng(5)
    planes = {n: rng.uniform(0, 2, size=(3, 4)).astype(np.float32) for n in "RGB"}
    path = tmp_path / "ok.exr"
    path.write_bytes(exr_uncompressed(planes))
    raw = nerix.Raw.readOpenExr(str(path))
    assert raw.isValid() and (raw.width(), raw.height()) == (4, 3)
    np.testing.assert_allclose(raw.pixels()[:, :, 1], planes["G"].T, rtol=1e-6)


def _refusal(data, tmp_path):
    messages = []
    nerix.onMessage(lambda msg, level: messages.append(msg))
    try:
        path = tmp_path / "bad.exr"
        path.write_bytes(data)
        valid = nerix.Raw.readOpenExr(str(path)).isValid()
    finally:
        nerix.onMessage(None)
    assert not valid
    return " ".join(messages)


def _line(y, values):
    data = np.asarray(values, "<f4").tobytes()
    return struct.pack("<ii", y, len(data)) + data


def _bad_exr_files():
    grey = [("Y", FLOAT)]
    ok = exr_uncompressed({"Y": np.ones((2, 4), np.float32)})
    enlarged = ok.replace(struct.pack("<iiii", 0, 0, 3, 1), struct.pack("<iiii", 0, 0, 65535, 2047))
    head = exr_header(4, 2, grey)
    table_end = len(head) + 16
    return {
        "window larger than the file": (enlarged, "too short for the image"),
        "offset beyond the end": (head + struct.pack("<QQ", table_end, 1 << 40) + _line(0, [1] * 4) * 2,
                                  "lies outside the file"),
        "offset into the table": (head + struct.pack("<QQ", table_end, len(head)) + _line(0, [1] * 4) * 2,
                                  "lies outside the file"),
        "line twice": (exr_file(head, [_line(1, [1] * 4), _line(1, [1] * 4)]), "not where its offset puts it"),
        "line without its pixels": (exr_file(head, [_line(0, [1] * 4), _line(1, [1] * 2)]),
                                    "does not hold its pixels"),
        "line longer than the file": (exr_file(head, [_line(0, [1] * 4), struct.pack("<ii", 1, 1 << 20)]),
                                      "longer than the file"),
        "subsampled channel": (exr_header(4, 2, grey).replace(struct.pack("<ii", 1, 1), struct.pack("<ii", 2, 1), 1)
                               + b"\0" * 64, "subsampled"),
        "unknown compression": (exr_header(4, 2, grey, compression=42) + b"\0" * 64, "unknown OpenEXR compression"),
        "deep image": (exr_header(4, 2, grey, extra=[("type", "string", b"deepscanline")]) + b"\0" * 64, "deep"),
        # OpenEXR reads a lineOrder as one byte whatever its size says: it would take the next
        # attribute, announcing a gigabyte, from inside this value.
        "typed attribute of another size": (
            head.replace(b"lineOrder\0lineOrder\0" + struct.pack("<i", 1) + b"\0",
                         b"lineOrder\0lineOrder\0" + struct.pack("<i", 16) + b"\0z\0opaque\0"
                         + struct.pack("<i", 1 << 30) + b"\0\0") + b"\0" * 64,
            "malformed OpenEXR header"),
        "chunk count of another image": (exr_header(4, 2, grey, extra=[("chunkCount", "int", struct.pack("<i", 9))])
                                         + b"\0" * 200, "chunk count"),
    }


@pytest.mark.parametrize("case", sorted(_bad_exr_files()))
def test_exr_layout_is_held_against_the_file(case, tmp_path, monkeypatch):
    monkeypatch.setenv(LIMIT, "0")  # without the pixel limit, which refuses some of them first
    data, reason = _bad_exr_files()[case]
    assert reason in _refusal(data, tmp_path)


# ---------------------------------------------------------------- hostile inputs

def hostile_inputs():
    """name -> (bytes, readers); every input is refused and small."""
    ok = exr_uncompressed({"Y": np.ones((2, 2), np.float32)})
    enlarged = bytearray(ok)
    box = struct.pack("<iiii", 0, 0, 1, 1)
    at = enlarged.index(b"dataWindow\0box2i\0") + len("dataWindow\0box2i\0") + 4
    assert enlarged[at:at + 16] == box
    enlarged[at:at + 16] = struct.pack("<iiii", 0, 0, 65535, 2047)
    many = [(f"c{i:04}", FLOAT) for i in range(2048)]
    exr = ("readOpenExr", "fromImageNode")
    return {
        # ~200 bytes announcing 65536 x 2048 pixels.
        "exr-enlarged-window": (bytes(enlarged), exr),
        # Every chunk of 8192 x 16384 pixels is there, each a few bytes of garbage.
        "exr-garbage-chunks": (exr_lying_chunks(8192, 16384, [("Y", FLOAT)], ZIP, 1024), exr),
        "exr-garbage-lines": (exr_lying_chunks(4096, 8192, [("Y", HALF)], ZIPS, 8192), exr),
        # One line of 65536 pixels in 2048 channels.
        "exr-many-channels": (exr_lying_chunks(65536, 1, many, NONE, 1), exr),
        # 4096 x 4096 pixels in tiles of one pixel: 16 million tiles in a few hundred bytes.
        "exr-tiny-tiles": (exr_header(4096, 4096, [("Y", HALF)], NONE, tiles=(1, 1)) + b"\0" * 64, exr),
        "exr-tiles-count": (exr_header(4096, 4096, [("Y", HALF)], NONE, tiles=(1, 1),
                                       extra=[("chunkCount", "int", struct.pack("<i", 1 << 30))]) + b"\0" * 64, exr),
        "png-grey": (png_truncated(16384, 8192, 0), ("fromImageNode",)),
        "png-rgb-interlaced": (png_truncated(8192, 4096, 2, interlace=1), ("fromImageNode",)),
        "vzraw-lying": (vzraw_lying(8192, 16384, 1), ("readVzraw", "fromImageNode")),
        "vzraw-no-channels": (vzraw_lying(16384, 8192, 0), ("readVzraw", "fromImageNode")),
    }


_CHILD = textwrap.dedent("""
    import json, sys
    from vezna import nerix

    messages = []
    nerix.onMessage(lambda text, level: messages.append(text))

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    def from_node(path):
        with open(path, "rb") as f:
            data = f.read()
        return lambda: nerix.Raw.fromImageNode(data, len(data))

    readers = {"readOpenExr": lambda p: lambda: nerix.Raw.readOpenExr(p),
               "readVzraw": lambda p: lambda: nerix.Raw.readVzraw(p),
               "fromImageNode": from_node}
    for warm in sys.argv[1:3]:  # first use of each library: its one-time set-up is not the input's
        readers["readOpenExr" if warm.endswith(".exr") else "fromImageNode"](warm)().isValid()
    for case in json.loads(sys.argv[3]):
        call = readers[case["reader"]](case["path"])
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restart the peak at the present size
        before = status("VmRSS:")
        del messages[:]
        valid = call().isValid()
        print(json.dumps(dict(case, valid=valid, extra=status("VmHWM:") - before, messages=" ".join(messages))),
              flush=True)
""")


def read_in_child(tmp_path, builder, inputs, limit):
    """Reads each input of {name: (bytes, readers)} in a child process whose VEZNA_MAX_IMAGE_PIXELS is
    `limit` (None: unset); one dict per reading: valid, extra (peak memory beyond the start) and
    messages."""
    if not os.access("/proc/self/clear_refs", os.W_OK):
        pytest.skip("the peak resident size cannot be restarted here")
    warm_exr, warm_png = tmp_path / "warm.exr", tmp_path / "warm.png"
    warm = builder.raw(4, 3, "R:unknown,G:unknown,B:unknown", np.full((4, 3, 3), 0.5))
    assert warm.writeRaw(str(warm_exr), "exr") and warm.writeResult(str(warm_png), "png")
    cases = []
    for name, (data, readers) in inputs.items():
        path = tmp_path / name
        path.write_bytes(data)
        cases += [dict(name=name, reader=r, path=str(path), size=len(data)) for r in readers]
    env = {k: v for k, v in os.environ.items() if k != LIMIT}
    if limit is not None:
        env[LIMIT] = limit
    proc = subprocess.run([sys.executable, "-c", _CHILD, str(warm_exr), str(warm_png), json.dumps(cases)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(results) == len(cases)
    return results


@pytest.mark.parametrize("limit", [None, "0"], ids=["default limit", "no pixel limit"])
def test_hostile_inputs_take_bounded_memory(tmp_path, builder, limit):
    # Without the limit, memory grows only with the data that is there.
    results = read_in_child(tmp_path, builder, hostile_inputs(), limit)
    over = [(r["name"], r["reader"], r["extra"] // MB) for r in results if r["extra"] > 64 * MB + 32 * r["size"]]
    assert not over, f"extra memory in MB beyond the bound: {over}"
    assert not [r["name"] for r in results if r["valid"]]


# ---------------------------------------------------------------- the pixel limit


def test_images_above_the_pixel_limit_are_refused_before_they_take_memory(tmp_path, builder):
    # Whole images of 16384 x 8192 and 8192 x 8192 pixels in 130 to 300 KB (they decode to
    # gigabytes), and headers announcing such sizes: all refused at once by the default limit of
    # 8192 x 4096 pixels.
    exr = ("readOpenExr", "fromImageNode")
    inputs = {
        "png-bomb": (png_flat(16384, 8192), ("fromImageNode",)),
        "exr-bomb": (exr_flat(16384, 8192), exr),
        "exr-square-bomb": (exr_flat(8192, 8192), exr),
        "png-header": (png_truncated(16384, 8192, 0), ("fromImageNode",)),
        "exr-header": (exr_header(16384, 8192, [("Y", HALF)], ZIP) + b"\0" * 64, exr),
        "vzraw-header": (vzraw_lying(16384, 8192, 0), ("readVzraw", "fromImageNode")),
    }
    results = read_in_child(tmp_path, builder, inputs, None)
    for r in results:
        assert not r["valid"], r["name"]
        assert r["extra"] < 64 * MB + 32 * r["size"], (r["name"], r["reader"], r["extra"] // MB)
        size = "8192 x 8192" if r["name"] == "exr-square-bomb" else "16384 x 8192"
        for part in (size, "more than the limit of 33554432 pixels", LIMIT):
            assert part in r["messages"], (r["name"], r["reader"], r["messages"])


@pytest.mark.parametrize("setting, readable", [
    ("11", False), ("12", True), ("0", True), ("-1", True), (None, True), (" 12 ", True)])
def test_the_pixel_limit_is_read_at_each_read(tmp_path, builder, monkeypatch, setting, readable):
    vzraw = tmp_path / "small.vzraw"
    assert builder.raw(4, 3, "Y:luminous", np.ones((4, 3, 1))).writeRaw(str(vzraw), "vzraw")
    inputs = {"png": (png_flat(4, 3), ("fromImageNode",)),
              "exr": (exr_uncompressed({"Y": np.ones((3, 4), np.float32)}), ("readOpenExr", "fromImageNode")),
              "vzraw": (vzraw.read_bytes(), ("readVzraw", "fromImageNode"))}
    if setting is None:
        monkeypatch.delenv(LIMIT, raising=False)
    else:
        monkeypatch.setenv(LIMIT, setting)  # os.environ, as a user sets it while the program runs
    messages = []
    nerix.onMessage(lambda text, level: messages.append(text))
    try:
        for name, (data, readers) in inputs.items():
            path = tmp_path / f"image.{name}"
            path.write_bytes(data)
            for reader in readers:
                del messages[:]
                if reader == "fromImageNode":
                    raw = nerix.Raw.fromImageNode(data, len(data))
                else:
                    raw = getattr(nerix.Raw, reader)(str(path))
                assert raw.isValid() == readable, (name, reader, messages)
                if readable:
                    assert (raw.width(), raw.height()) == (4, 3)
                else:
                    assert "4 x 3 = 12 pixels, more than the limit of 11 pixels" in " ".join(messages)
    finally:
        nerix.onMessage(None)


def test_a_pixel_limit_that_is_no_number_warns_and_keeps_the_default(tmp_path, monkeypatch):
    monkeypatch.setenv(LIMIT, "lots")
    messages = []
    nerix.onMessage(lambda text, level: messages.append(text))
    try:
        small = png_flat(4, 3)
        assert nerix.Raw.fromImageNode(small, len(small)).isValid()
        assert any(LIMIT in m and "not a whole number" in m for m in messages), messages
        header = png_truncated(16384, 8192, 0)
        assert not nerix.Raw.fromImageNode(header, len(header)).isValid()
    finally:
        nerix.onMessage(None)
