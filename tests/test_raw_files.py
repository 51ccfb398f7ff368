"""Raw results: files, bytes and serialised nodes."""
import csv
import io
import os
import shutil
import signal
import struct
import subprocess
import time
import zlib

import numpy as np
import pytest

from rawbuild import ENERGY, RGB, XYZ, build, builder  # noqa: F401  (fixtures)
from vezna import nerix


def ramp(w, h, c):
    x, y, ch = np.meshgrid(np.arange(w), np.arange(h), np.arange(c), indexing="ij")
    return 0.05 * (1 + 3 * x + y) + ch / 10.0


@pytest.fixture
def raw(build):
    return build(5, 3, XYZ, ramp(5, 3, 3), samples=2, depth=np.arange(15).reshape(5, 3) / 4.0,
                 render_time=3.0, instrument="camera", presets=["rgb"],
                 output={"name": "rgb", "kind": "image", "formats": ["jpg", "png", "exr", "hdr"], "default": "png"})


# ---------------------------------------------------------------- independent readers

def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body)
        chunks.append((kind, body))
        pos += 12 + length
    return chunks


def png_rgb(data):
    chunks = png_chunks(data)
    w, h, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    assert chunks[0][0] == b"IHDR" and (depth, colour) == (8, 2)
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride, prev, rows = w * 3, bytearray(w * 3), []
    for y in range(h):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return np.frombuffer(b"".join(rows), np.uint8).reshape(h, w, 3), dict(chunks)


def hdr_rgb(data):
    head, _, rest = data.partition(b"\n\n")
    assert head.startswith(b"#?RADIANCE") and b"FORMAT=32-bit_rle_rgbe" in head
    size, _, body = rest.partition(b"\n")
    _, h, _, w = size.split()
    h, w, pos, out = int(h), int(w), 0, []
    for _ in range(h):
        if body[pos:pos + 2] == b"\x02\x02":
            pos += 4
            comps = []
            for _ in range(4):
                comp = b""
                while len(comp) < w:
                    n = body[pos]
                    assert n <= 128  # literal runs only
                    comp += body[pos + 1:pos + 1 + n]
                    pos += 1 + n
                comps.append(comp)
            line = np.array([list(c) for c in comps], np.float64).T
        else:
            line = np.frombuffer(body[pos:pos + 4 * w], np.uint8).reshape(w, 4).astype(np.float64)
            pos += 4 * w
        e = line[:, 3:4]
        out.append(np.where(e > 0, (line[:, :3] + 0.5) * np.ldexp(1.0, (e - 136).astype(int)), 0))
    return np.array(out)


# ---------------------------------------------------------------- raw formats

def test_vzraw_round_trip(raw, tmp_path):
    path = str(tmp_path / "copy.vzraw")
    assert raw.writeRaw(path, "vzraw")
    back = nerix.Raw.readVzraw(path)
    np.testing.assert_array_equal(back.pixels(), raw.pixels())
    for meta in ["spp", "depth", "variance"]:
        np.testing.assert_array_equal(back.metaPixels(meta), raw.metaPixels(meta))
    assert (back.getInstrumentName(), back.getOutputName(), back.renderTime()) == ("camera", "rgb", 3.0)


def test_open_exr_round_trip(raw, tmp_path):
    path = str(tmp_path / "raw.exr")
    assert raw.writeRaw(filename=path, format="exr")
    back = nerix.Raw.readOpenExr(path)
    assert back.isValid()
    assert [back.channelName(i) for i in range(3)] == ["X", "Y", "Z"]
    assert back.channelResponse(0) == "luminous"
    np.testing.assert_allclose(back.pixels(), raw.pixels(), rtol=1e-7)
    np.testing.assert_array_equal(back.metaPixels("spp"), raw.metaPixels("spp"))
    np.testing.assert_allclose(back.metaPixels("depth"), raw.metaPixels("depth"))
    if shutil.which("exrheader"):  # the OpenEXR tools, an independent reader
        out = subprocess.run(["exrheader", path], capture_output=True, text=True, check=True).stdout
        assert "dataWindow (type box2i): (0 0) - (4 2)" in out
        assert "X, 32-bit floating-point" in out


@pytest.mark.parametrize("tool", [
    ["exrmaketiled", "-o", "-t", "8", "8", "-z", "none"],
    ["exrmaketiled", "-m", "-u", "-t", "16", "4", "-z", "zip"],
    ["exrmaketiled", "-r", "-d", "-t", "5", "7", "-z", "piz"],
    ["exrmaketiled", "-o", "-t", "64", "64", "-z", "rle"],
    ["exrmultipart", "-combine", "-i", "{in}", "{in}", "-o"],
], ids=["one-level", "mipmap", "ripmap", "one-tile", "multipart"])
def test_open_exr_files_of_the_standard_tools(build, tmp_path, tool):
    # Tiles of every level mode with edge tiles, other compressions, and a file of two parts,
    # each made from our file by OpenEXR's own tools: the pixels come back unchanged.
    if not shutil.which(tool[0]):
        pytest.skip("the OpenEXR tools are not installed")
    values = np.random.default_rng(7).uniform(0, 3, size=(37, 23, 3))
    raw = build(37, 23, RGB, values, samples=3)
    source, made = str(tmp_path / "in.exr"), str(tmp_path / "out.exr")
    assert raw.writeRaw(source, "exr")
    args = [a.replace("{in}", source) for a in tool] + ([] if "{in}" in tool else [source]) + [made]
    subprocess.run(args, check=True, capture_output=True)
    back = nerix.Raw.readOpenExr(made)
    assert back.isValid()
    np.testing.assert_allclose(back.pixels(), values.astype(np.float32), rtol=1e-6)
    np.testing.assert_array_equal(back.metaPixels("spp"), np.full((37, 23), 3, np.float32))


@pytest.mark.parametrize("content, compression", [
    ("noise", "none"),  # nothing shrinks noisy floats much: the quickest
    ("black surroundings", "run-length"),
    ("smooth", "zip"),
])
def test_open_exr_compression_follows_the_content(build, tmp_path, content, compression):
    values = np.random.default_rng(9).uniform(0.5, 2, size=(96, 80, 3))
    if content == "black surroundings":
        values[:60] = 0
    elif content == "smooth":
        values = _picture(96, 80, 0.0)
    raw = build(96, 80, RGB, values)
    path = str(tmp_path / "out.exr")
    assert raw.writeResult(path, "exr")
    back = nerix.Raw.readOpenExr(path)
    np.testing.assert_array_equal(back.pixels(), values.astype(np.float32))
    if shutil.which("exrheader"):
        out = subprocess.run(["exrheader", path], capture_output=True, text=True, check=True).stdout
        assert f"compression (type compression): {compression}" in out


def test_a_large_exr_is_the_same_in_a_file_and_in_bytes(build, tmp_path):
    # Noise is stored uncompressed: a file is written in bands of lines (the last one short),
    # bytes in one block that is then copied into the bytes object. Both are one file, whole.
    values = np.random.default_rng(5).uniform(0.5, 2, size=(1100, 1000, 3))
    raw = build(1100, 1000, RGB, values)
    path = tmp_path / "large.exr"
    assert raw.writeResult(str(path), "exr")
    data = raw.writeResultBytes("exr")
    assert len(data) > 12 << 20 and data == path.read_bytes()
    np.testing.assert_array_equal(nerix.Raw.readOpenExr(str(path)).pixels(), values.astype(np.float32))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_open_exr_in_a_process_forked_after_one(raw, tmp_path):
    # OpenEXR works on a pool of threads; a process forked after a file was written (as Python's
    # multiprocessing does) has none of them, and must still write and read its own files.
    assert raw.writeRaw(str(tmp_path / "parent.exr"), "exr")
    child = str(tmp_path / "child.exr")
    pid = os.fork()
    if pid == 0:
        ok = raw.writeRaw(child, "exr") and nerix.Raw.readOpenExr(child).isValid()
        os._exit(0 if ok else 1)
    for _ in range(200):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked process hung on an OpenEXR file")
    assert os.waitstatus_to_exitcode(status) == 0


def test_csv_lists_every_pixel(raw, tmp_path):
    path = tmp_path / "raw.csv"
    assert raw.writeRaw(str(path), "csv")
    rows = list(csv.DictReader(io.StringIO(path.read_text())))
    assert len(rows) == 15 and list(rows[0]) == ["x", "y", "X", "Y", "Z", "spp", "depth"]
    px = raw.pixels()
    for row in rows:
        x, y = int(row["x"]), int(row["y"])
        assert [float(row[c]) for c in "XYZ"] == pytest.approx(px[x, y], rel=1e-6)
        assert float(row["spp"]) == 2


def test_hdr_holds_the_linear_colour(build, tmp_path):
    values = np.random.default_rng(3).uniform(0.01, 5, size=(9, 2, 3))
    rgb = build(9, 2, RGB, values)
    path = tmp_path / "raw.hdr"
    assert rgb.writeRaw(str(path), "hdr")
    decoded = hdr_rgb(path.read_bytes())  # (height, width, 3)
    expected = values.transpose(1, 0, 2)
    # RGBE keeps 8 bits of mantissa relative to the brightest component of each pixel.
    quantum = expected.max(axis=2, keepdims=True) / 128
    assert (np.abs(decoded - expected) <= quantum).all()


# ---------------------------------------------------------------- result formats

def test_png_is_a_real_png_with_the_profile(raw, tmp_path):
    path = tmp_path / "out.png"
    assert raw.writeResult(str(path), "png")
    data = path.read_bytes()
    assert raw.writeResultBytes("png") == data
    rgb, chunks = png_rgb(data)
    np.testing.assert_array_equal(rgb, raw.getImage8bit()[:, :, [2, 1, 0]])
    name, _, rest = chunks[b"iCCP"].partition(b"\0")
    assert zlib.decompress(rest[1:]) == raw.getImage8bitProfile()


def _picture(w, h, noise):
    """RGB values (w, h, 3) of a smooth picture, with relative Gaussian noise."""
    x, y = np.meshgrid(np.linspace(0, 1, w), np.linspace(0, 1, h), indexing="ij")
    smooth = np.stack([0.1 + x, 0.1 + y, 0.6 + 0.5 * np.sin(8 * x + 4 * y)], axis=2)
    return smooth * (1 + noise * np.random.default_rng(11).standard_normal((w, h, 3)))


def test_png_of_a_large_image_in_a_standard_reader(build):
    # Many bands of rows, smooth ones above and noisy ones below: one valid zlib stream (its
    # checksum included) whose pixels a standard reader gets back exactly.
    Image = pytest.importorskip("PIL.Image")
    values = _picture(700, 300, 0.2)
    values[:, :150] = _picture(700, 150, 0.0)
    raw = build(700, 300, RGB, values)
    data = raw.writeResultBytes("png")
    chunks = png_chunks(data)
    idat = b"".join(body for kind, body in chunks if kind == b"IDAT")
    assert len(zlib.decompress(idat)) == 300 * (700 * 3 + 1)
    assert [kind for kind, _ in chunks[:2]] == [b"IHDR", b"iCCP"] and chunks[-1][0] == b"IEND"
    with Image.open(io.BytesIO(data)) as img:
        assert img.mode == "RGB" and img.info["icc_profile"] == raw.getImage8bitProfile()
        np.testing.assert_array_equal(np.asarray(img), raw.getImage8bit()[:, :, [2, 1, 0]])


@pytest.mark.parametrize("noise", [0.0, 0.002, 0.1])
def test_png_is_as_small_as_a_full_search(build, noise):
    # Quick compression, but never more than a tenth larger than zlib's default level with the
    # usual adaptive row filters, noise or none.
    Image = pytest.importorskip("PIL.Image")
    raw = build(400, 300, RGB, _picture(400, 300, noise))
    rgb = np.ascontiguousarray(raw.getImage8bit()[:, :, [2, 1, 0]])
    reference = io.BytesIO()
    Image.fromarray(rgb).save(reference, "png", compress_level=6)
    assert len(raw.writeResultBytes("png")) <= 1.1 * len(reference.getvalue())


def test_jpeg_carries_the_profile(raw):
    data = raw.writeResultBytes(format="jpg")
    assert data[:3] == b"\xff\xd8\xff" and data[-2:] == b"\xff\xd9"
    assert b"ICC_PROFILE\0" in data


def test_result_exr_and_hdr_are_colour_images(raw, tmp_path):
    path = str(tmp_path / "out.exr")
    assert raw.writeResult(path, "exr")
    back = nerix.Raw.readOpenExr(path)
    assert [back.channelName(i) for i in range(3)] == ["R", "G", "B"]
    assert raw.writeResultBytes("hdr").startswith(b"#?RADIANCE\n")


def test_table_and_glare_outputs(build):
    table = build(3, 2, ENERGY, ramp(3, 2, 1),
                  output={"name": "t", "kind": "table", "formats": ["csv"], "x": ["a", "b,c", "d"], "y": ["r0", "r1"]})
    rows = list(csv.reader(io.StringIO(table.writeResultBytes("csv").decode())))
    assert rows[0] == ["E", "a", "b,c", "d"]
    assert [r[0] for r in rows[1:]] == ["r0", "r1"]
    assert float(rows[2][3]) == pytest.approx(ramp(3, 2, 1)[2, 1, 0])
    assert not table.writeResult("/tmp/never.png", "png")

    glare = build(4, 4, "Y:luminous", np.ones((4, 4, 1)),
                  instrument="<eye>", output={"name": "glare", "kind": "glarereport"})
    assert glare.writeResultBytes("txt").startswith(b"Glare report\n")
    assert b"UGR,0\n" in glare.writeResultBytes("csv")
    html = glare.writeResultBytes("html").decode()
    assert "&lt;eye&gt;" in html and "<eye>" not in html
    with pytest.raises(RuntimeError, match="basic_string"):
        glare.writeResultBytes("png")


@pytest.mark.parametrize("name, written, starts", [
    ("a.vzraw", "a.vzraw", b"VZRAW"),
    ("a.png", "a.png", b"\x89PNG"),
    ("a.JPG", "a.JPG", b"\xff\xd8"),
    ("a.csv", "a.csv", b"x,y,X"),
    ("a.auto", "a.png", b"\x89PNG"),  # the output's default format
])
def test_write_auto_by_extension(raw, tmp_path, name, written, starts):
    assert raw.writeAuto(str(tmp_path / name))
    assert (tmp_path / written).read_bytes().startswith(starts)


def test_writers_report_failure(raw, tmp_path):
    assert not raw.writeRaw(str(tmp_path / "a.bmp"), "bmp")
    assert not raw.writeAuto(str(tmp_path / "a.doc"))
    assert not raw.writeResult(str(tmp_path / "missing" / "a.png"), "png")


# ---------------------------------------------------------------- bad input

def test_bad_files_give_invalid_results(raw, tmp_path):
    good = tmp_path / "good.vzraw"
    raw.writeRaw(str(good), "vzraw")
    data = good.read_bytes()
    raw.writeRaw(str(tmp_path / "good.exr"), "exr")
    exr = (tmp_path / "good.exr").read_bytes()
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0xFF
    cases = {
        "empty.vzraw": b"",
        "short.vzraw": data[:len(data) // 2],
        "last-byte.vzraw": data[:-1],
        "flipped.vzraw": bytes(flipped),
        "text.vzraw": b"VZRAW but not really",
    }
    for name, content in cases.items():
        (tmp_path / name).write_bytes(content)
        assert not nerix.Raw.readVzraw(str(tmp_path / name)).isValid(), name
    for n in [0, 4, 100, len(exr) - 1]:
        (tmp_path / "cut.exr").write_bytes(exr[:n])
        assert not nerix.Raw.readOpenExr(str(tmp_path / "cut.exr")).isValid(), n
    assert not nerix.Raw.readOpenExr(str(good)).isValid()  # a vzraw is no EXR
    assert not nerix.Raw.readVzraw(str(tmp_path / "nowhere.vzraw")).isValid()


def test_refused_read_is_reported(tmp_path):
    messages = []
    nerix.onMessage(lambda msg, level: messages.append((msg, level)))
    try:
        nerix.Raw.readVzraw(str(tmp_path / "nowhere.vzraw"))
    finally:
        nerix.onMessage(None)
    assert any("nowhere.vzraw" in m and level == nerix.messageType.Error for m, level in messages)


# ---------------------------------------------------------------- serialised nodes and image nodes

def test_instrument_and_output_bytes(raw):
    instrument, output = b"inst\0rument\0", b"\0out\xffput"
    assert raw.setInstrument(instrument, len(instrument))
    assert raw.setOutput(data=output, size=len(output))
    assert raw.getOutput() == output
    assert raw.getInstrument() == instrument  # nothing of the first stream is left
    assert raw.setInstrument(instrument, 4) and raw.getInstrument() == b"inst"
    assert not raw.setOutput(b"", 0)


@pytest.mark.parametrize("size", [-1, 13])
def test_sizes_beyond_the_data_are_refused(raw, size):
    data = b"twelve bytes"
    for call in (raw.setInstrument, raw.setOutput, nerix.Raw.fromImageNode):
        with pytest.raises(ValueError):
            call(data, size)
    assert raw.getInstrument() == b""  # nothing reached the library


def test_from_image_node(raw):
    png = raw.writeResultBytes("png")
    image = nerix.Raw.fromImageNode(png, len(png))
    assert image.isValid() and (image.width(), image.height()) == (5, 3)
    assert [image.channelName(i) for i in range(3)] == ["R", "G", "B"]
    np.testing.assert_array_equal(image.getImage8bit()[..., :3].max(axis=2) > 0, raw.getImage8bit()[..., :3].max(axis=2) > 0)
    for data, size in [(png, len(png) - 1), (b"<image/>", 8), (png, 0)]:
        assert not nerix.Raw.fromImageNode(data, size).isValid()
