"""The module's start-up, module-level functions, message callback and handle wrappers."""
import threading

import pytest

from conftest import run_python
from vezna import nerix

CATEGORIES = [
    "intlaw", "instrument", "emitter", "dielectricfunc", "filter", "layer", "material", "colloid", "text",
    "scalarshader", "spectrum", "sensor", "roughness", "scattering", "normalshader", "image", "output",
    "avspectrum", "medium", "filtershader", "setup", "bsdf", "environment", "rtf",
]


def test_every_category_submodule_exists_with_its_docstring():
    import sys

    for name in CATEGORIES:
        sub = getattr(nerix.nodes, name)
        assert sys.modules["vezna.nerix.nodes." + name] is sub
        if name == "text":
            assert sub.__doc__ == ""
        else:
            assert sub.__doc__.startswith("\n") and len(sub.__doc__) > 40
    assert nerix.nodes.filter.__doc__[-1] != "\n"
    assert nerix.nodes.bsdf.__doc__[-1] == "\n"
    assert nerix.nodes.__doc__ is None
    assert nerix.nodes.geometries.__doc__ is None


def test_top_level_names():
    for name in ["Raw", "CRawHandler", "Server", "CServerHandler", "Renderer", "CRendererHandler"]:
        assert hasattr(nerix, name) or name in ("Raw", "Server", "Renderer")
    for name in ["Node", "CNodeHandler", "CSceneHandler", "CInstanceHandler"]:
        assert hasattr(nerix.nodes, name)
    assert hasattr(nerix.nodes.geometries, "CGeomHandler")


def test_message_type_members_and_arithmetic():
    mt = nerix.messageType
    values = {"None": 0, "Debug": 2, "Info": 4, "Warning": 8, "Error": 16, "Critcal": 32, "All": 63, "Default": 60}
    for name, value in values.items():
        assert int(getattr(mt, name)) == value
        assert getattr(nerix, name) == getattr(mt, name)  # exported into the module
    assert mt.Error > mt.Info
    assert mt.Warning == 8
    assert mt.Info | mt.Warning | mt.Error | mt.Critcal == mt.Default


def test_version_init_and_workdir(tmp_path):
    version = nerix.version()
    assert version.startswith("Vezna ") and "(" in version
    assert "from vezna import nerix" in nerix.version.__doc__
    assert nerix.init() is True
    assert nerix.init(ocl_support=None) is True
    assert nerix.init(True, "no such device") is False
    with pytest.raises(TypeError):
        nerix.init("yes")
    old = nerix.getWorkDir()
    try:
        nerix.setWorkDir(str(tmp_path))
        assert nerix.getWorkDir() == str(tmp_path)
    finally:
        nerix.setWorkDir(old)


@pytest.mark.parametrize(
    "text, expected",
    [("", []), ("gpu0", ["gpu0"]), ("a|b", ["a", "b"]), ("a|", ["a", ""]), ("|a", ["", "a"]), ("a||b", ["a", "", "b"])],
)
def test_list_opencl_devices(hooks, text, expected):
    hooks.nerixTest_setOpenCLDevices(text.encode())
    try:
        assert nerix.listOpenCLDevices() == expected
    finally:
        hooks.nerixTest_setOpenCLDevices(b"")


class Recorder:
    def __init__(self):
        self.messages = []
        self.event = threading.Event()

    def __call__(self, msg, level):
        self.messages.append((msg, level))
        self.event.set()


def test_on_message_from_another_thread_and_replacement(hooks):
    first, second = Recorder(), Recorder()
    try:
        nerix.onMessage(first)
        hooks.nerixTest_log(8, b"from a library thread", True)
        assert first.messages == [("from a library thread", nerix.messageType.Warning)]
        assert isinstance(first.messages[0][1], nerix.messageType)
        nerix.onMessage(second)  # replaces, and the re-registration delivers once
        hooks.nerixTest_log(4, b"same thread", False)
        assert len(first.messages) == 1
        assert second.messages == [("same thread", nerix.messageType.Info)]
        nerix.onMessage(None)
        hooks.nerixTest_log(4, b"dropped", False)
        assert len(second.messages) == 1
    finally:
        nerix.onMessage(None)


def test_raising_callback_is_reported_not_propagated(hooks):
    import sys

    seen = []

    def bad(msg, level):
        raise ValueError("callback failed")

    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(info.exc_value)
    try:
        nerix.onMessage(bad)
        hooks.nerixTest_log(16, b"boom", True)
        hooks.nerixTest_log(16, b"\xff not utf-8", False)
    finally:
        nerix.onMessage(None)
        sys.unraisablehook = old_hook
    # Both reached the callable: a message is always valid UTF-8 (its stray bytes escaped).
    assert [type(e) for e in seen] == [ValueError, ValueError]


def test_on_message_refuses_non_callable():
    with pytest.raises(TypeError):
        nerix.onMessage(5)


def test_failing_registration_is_import_error_with_cause():
    code = (
        "import sys\n"
        "sys.modules['atexit'] = None\n"
        "try:\n"
        "    from vezna import nerix\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e, '|', type(e.__cause__).__name__)\n"
    )
    out = run_python(code)
    assert out.stdout.strip().startswith("ImportError initialization failed | ModuleNotFoundError"), out.stderr


def test_exit_hook_empties_the_message_slot():
    code = (
        "from vezna import nerix\n"
        "import atexit\n"
        "calls = []\n"
        "real = nerix.onMessage\n"
        "def spy(cb):\n"
        "    calls.append(cb)\n"
        "    real(cb)\n"
        "    print('exit hook called onMessage with', cb)\n"
        "nerix.onMessage = spy\n"
        "real(lambda m, l: None)\n"
    )
    out = run_python(code)
    assert "exit hook called onMessage with None" in out.stdout, out.stderr


def test_handle_wrappers_identity_and_validity():
    Node = nerix.nodes.Node
    a = Node("nope", "nope", "x")
    b = Node("nope", "nope", "y")
    assert not a.isValid()
    assert a.isIdentical(b)  # two empty wrappers
    with pytest.raises(TypeError):
        a.isIdentical(None)
    with pytest.raises(TypeError):
        nerix.nodes.CNodeHandler()


def test_a_choice_tree_too_deep_stops_the_import_naming_the_parameter(tmp_path):
    import json

    parameter = {"name": "leaf", "type": 2}
    for depth in range(40):
        parameter = {"name": f"level{depth}", "type": 10, "choices": [{"name": "c", "parameters": [parameter]}]}
    catalogue = [{"category": "avspectrum", "types": [{"type": "linked"}, {"type": "table", "parameters": [parameter]}]}]
    path = tmp_path / "deep.json"
    path.write_text(json.dumps(catalogue))
    out = run_python(
        "try:\n    from vezna import nerix\nexcept ImportError as e:\n    print('ImportError:', e)\n",
        env={"NERIX_CATALOGUE_FILE": str(path)},
    )
    assert out.stdout.startswith("ImportError:") and "nested more than 32 levels" in out.stdout, out.stdout + out.stderr
