"""The examples run, small, and write what they say: each in its own process, as a user runs it."""
import filecmp
import os
import subprocess
import sys

import numpy as np
import pytest

from vezna import VZLIB_PATH, nerix

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, os.pardir, "examples")
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def run_example(name, *args):
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *map(str, args)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def channels_of(raw):
    return [(raw.channelName(i), raw.channelResponse(i), raw.channelWavelength(i)) for i in range(raw.channelCount())]


def test_demo_renders_and_writes_results(tmp_path):
    out = run_example("demo.py", "--spp", 16, "--width", 40, "--height", 30, "--out", tmp_path)
    assert "rendered 40x30 pixels" in out
    for name in ("demo.vzxml", "demo.png", "demo.exr", "demo.vzraw"):
        assert (tmp_path / name).stat().st_size > 0
    assert (tmp_path / "demo.png").read_bytes()[:8] == PNG_MAGIC
    assert "channels: X (luminous), Y (luminous), Z (luminous)" in out
    # The EXR holds the sensor's channels as the vzraw does, not the display colour.
    exr = nerix.Raw.readOpenExr(str(tmp_path / "demo.exr"))
    vzraw = nerix.Raw.readVzraw(str(tmp_path / "demo.vzraw"))
    assert channels_of(exr) == channels_of(vzraw) == [("X", "luminous", 0.0), ("Y", "luminous", 0.0),
                                                      ("Z", "luminous", 0.0)]
    np.testing.assert_allclose(exr.pixels(), vzraw.pixels(), rtol=1e-6)
    # The picture's colours are its scene's: a warm light grey floor, a red sphere, a blue cone.
    rgb = {line.split(":")[0].strip(): [int(v) for v in line.split("RGB")[1].split()]
           for line in out.splitlines() if "RGB" in line}
    r, g, b = rgb["floor"]
    assert min(r, g) > b + 3 and abs(r - g) < 15 and r - b < 50 and b > 120
    r, g, b = rgb["sphere"]
    assert r > 2 * g and r > 2 * b
    r, g, b = rgb["cone"]
    assert b > 2 * r and b > g


def spectra_table(out):
    """The spectra the example printed: {spot: array}, and the wavelengths [nm]."""
    lines = out.splitlines()
    start = lines.index("spectral radiance [W/(m2 sr nm)]")
    # The labels are right-aligned in columns of 11: two-word names split into two.
    header = lines[start + 1]
    labels = [header[7 + 12 * i:7 + 12 * i + 11].strip() for i in range((len(header) - 6) // 12)]
    rows = []
    for line in lines[start + 2:]:
        fields = line.split()
        if len(fields) != len(labels) + 1:
            break
        rows.append([float(v) for v in fields])
    table = np.array(rows)
    return table[:, 0], {label: table[:, i + 1] for i, label in enumerate(labels)}


def test_spectral_box_renders_its_picture_channels_and_spectra(tmp_path):
    boxes = 8
    out = run_example("spectral_box.py", "--spp", 64, "--width", 48, "--height", 48, "--boxes", boxes,
                      "--out", tmp_path, "--table")
    assert f"rendered 48x48 pixels, {boxes} spectral channels (405nm to 755nm)" in out
    assert (tmp_path / "spectral_box.png").read_bytes()[:8] == PNG_MAGIC
    # The EXR holds the spectral boxes, their centres in metres.
    raw = nerix.Raw.readOpenExr(str(tmp_path / "spectral_box.exr"))
    centres = 380 + 50 * (np.arange(boxes) + 0.5)
    assert [c[:2] for c in channels_of(raw)] == [(f"{c:g}nm", "spectral") for c in centres]
    np.testing.assert_allclose([c[2] for c in channels_of(raw)], centres * 1e-9)
    assert (raw.width(), raw.height()) == (48, 48)
    # matplotlib where it is installed; the table always (asked for).
    assert (tmp_path / "spectral_box_spectra.png").exists() == ("matplotlib is not installed" not in out)

    nm, spectra = spectra_table(out)
    np.testing.assert_allclose(nm, centres, atol=0.5)
    assert set(spectra) == {"left wall", "right wall", "back wall", "ceiling", "mirror", "glass"}
    assert all(np.all(s >= 0) and np.all(np.isfinite(s)) for s in spectra.values())
    # What the walls reflect follows their paint, seen against the white wall under the same light:
    # red brick reflects the long wavelengths, the green leaf those in the middle (555 nm) more than
    # the blue (405 nm) and the red (655 nm) ones.
    red, green, white = (spectra[k] for k in ("left wall", "right wall", "back wall"))
    assert red[5] / white[5] > 2.5 * red[0] / white[0]
    assert green[3] / white[3] > 2.5 * max(green[0] / white[0], green[5] / white[5])


def test_the_shipped_library_is_what_make_vzlib_writes(tmp_path):
    run_example("make_vzlib.py", "--out", tmp_path)
    written = sorted(os.listdir(tmp_path))
    assert written == sorted(f for f in os.listdir(VZLIB_PATH) if f.endswith(".vzxml"))
    match, mismatch, errors = filecmp.cmpfiles(tmp_path, VZLIB_PATH, written, shallow=False)
    assert mismatch == [] and errors == [], "run examples/make_vzlib.py again"


@pytest.mark.parametrize("name, bsdf", [("mirror", "reflective"), ("glass", "refractive")])
def test_the_library_has_a_mirror_and_a_glass(name, bsdf):
    scene = nerix.nodes.Scene("library")
    assert scene.read(os.path.join(VZLIB_PATH, "materials.vzxml"))
    [material] = scene.findNodes("material", "", name)
    assert material.getBsdf().typeName() == bsdf
