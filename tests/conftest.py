import ctypes
import os
import subprocess
import sys

import pytest

# Run in a process of its own, with a test catalogue (see test_generated_accessors.py).
collect_ignore = ["generated"]

from vezna import nerix  # noqa: F401  (loads the native libraries before the hooks)


@pytest.fixture(scope="session")
def hooks():
    """The test-only hooks library of the native stand-in."""
    path = os.environ.get("NERIX_TEST_HOOKS")
    if not path or not os.path.exists(path):
        pytest.skip("the native test hooks library was not built")
    lib = ctypes.CDLL(path)
    lib.nerixTest_log.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_bool]
    lib.nerixTest_setOpenCLDevices.argtypes = [ctypes.c_char_p]
    lib.nerixTest_releaseCount.argtypes = [ctypes.c_char_p]
    lib.nerixTest_releaseCount.restype = ctypes.c_long
    return lib


@pytest.fixture
def test_scenes(hooks):
    """The hooks library's test scenes (a NaN sky, say) in place of the scene's own, for one test."""
    hooks.nerixTest_useTestScenes.argtypes = [ctypes.c_bool]
    hooks.nerixTest_useTestScenes(True)
    yield
    hooks.nerixTest_useTestScenes(False)


def run_python(code, env=None):
    """Runs code in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=120)
