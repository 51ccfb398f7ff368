"""Runs the generated-accessor suite in a process whose node catalogue is the test catalogue."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def test_generated_accessors_over_the_test_catalogue():
    env = dict(os.environ, NERIX_CATALOGUE_FILE=os.path.join(HERE, "generated", "catalogue.json"))
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", os.path.join(HERE, "generated")],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-2000:]
