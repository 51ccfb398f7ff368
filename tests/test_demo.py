"""The first example renders and writes its pictures."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, os.pardir, "examples", "demo.py")


def test_demo_renders_and_writes_results(tmp_path):
    out = subprocess.run(
        [sys.executable, DEMO, "--spp", "2", "--width", "40", "--height", "30", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "rendered 40x30 pixels" in out.stdout
    for name in ("demo.vzxml", "demo.png", "demo.exr", "demo.vzraw"):
        assert (tmp_path / name).stat().st_size > 0
    assert (tmp_path / "demo.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
