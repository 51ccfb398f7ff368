"""The first example renders and writes its pictures."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, os.pardir, "examples", "demo.py")


def test_demo_renders_and_writes_results(tmp_path):
    out = subprocess.run(
        [sys.executable, DEMO, "--spp", "16", "--width", "40", "--height", "30", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "rendered 40x30 pixels" in out.stdout
    for name in ("demo.vzxml", "demo.png", "demo.exr", "demo.vzraw"):
        assert (tmp_path / name).stat().st_size > 0
    assert (tmp_path / "demo.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "channels: X (luminous), Y (luminous), Z (luminous)" in out.stdout
    # The picture's colours are its scene's: a warm light grey floor, a red sphere, a blue cone.
    rgb = {line.split(":")[0].strip(): [int(v) for v in line.split("RGB")[1].split()]
           for line in out.stdout.splitlines() if "RGB" in line}
    r, g, b = rgb["floor"]
    assert min(r, g) > b + 3 and abs(r - g) < 15 and r - b < 50 and b > 120
    r, g, b = rgb["sphere"]
    assert r > 2 * g and r > 2 * b
    r, g, b = rgb["cone"]
    assert b > 2 * r and b > g
