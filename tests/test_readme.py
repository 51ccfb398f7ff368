"""The README's Python snippets run as written: every ```python block, in order, in one
interpreter, in an empty folder, as a reader pasting them one after the other would."""
import json
import os
import re
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, os.pardir, "README.md")

# Runs the blocks given as JSON on stdin in one namespace; names the block that failed.
RUNNER = textwrap.dedent("""
    import json, sys, traceback
    blocks = json.load(sys.stdin)
    namespace = {"__name__": "__main__"}
    for line, code in blocks:
        try:
            exec(compile(code, f"README.md, block at line {line}", "exec"), namespace)
        except BaseException:
            traceback.print_exc()
            print(f"the README block at line {line} failed", file=sys.stderr)
            sys.exit(1)
""")

# Stands in for matplotlib where it is not installed: takes what an image is drawn from and
# refuses what imshow could not show as a picture.
PYPLOT_STAND_IN = textwrap.dedent("""
    import numpy as np

    def imshow(image, *args, **kwargs):
        image = np.asarray(image)
        if not (image.ndim == 2 or (image.ndim == 3 and image.shape[2] in (3, 4))):
            raise TypeError(f"Invalid shape {image.shape} for image data")

    def _ignore(*args, **kwargs):
        pass

    plot = xlabel = ylabel = title = show = savefig = figure = colorbar = _ignore
""")


def python_blocks(text):
    """(line number, code) of each ```python block."""
    return [(text.count("\n", 0, m.start()) + 2, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M)]


def test_the_readme_has_snippets():
    with open(README, encoding="utf-8") as f:
        assert len(python_blocks(f.read())) >= 3


def test_the_readme_snippets_run_as_written(tmp_path):
    with open(README, encoding="utf-8") as f:
        blocks = python_blocks(f.read())
    env = dict(os.environ, MPLBACKEND="Agg")
    # Asked of a fresh interpreter: a library imported here may have put a stand-in of its own
    # into sys.modules.
    has_matplotlib = subprocess.run([sys.executable, "-c", "import matplotlib.pyplot"], capture_output=True,
                                    timeout=120).returncode == 0
    if not has_matplotlib:
        stand_in = tmp_path / "stand-in" / "matplotlib"
        stand_in.mkdir(parents=True)
        (stand_in / "__init__.py").write_text("")
        (stand_in / "pyplot.py").write_text(PYPLOT_STAND_IN)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(stand_in.parent), env.get("PYTHONPATH")]))
    work = tmp_path / "work"
    work.mkdir()
    out = subprocess.run([sys.executable, "-c", RUNNER], input=json.dumps(blocks), cwd=work, env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
