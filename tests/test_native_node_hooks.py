"""The node-side test hooks of the native stand-in, as the module tests use them."""
import ctypes

import pytest

from vezna import nerix


@pytest.fixture(scope="module")
def node_hooks(hooks):
    hooks.nerixTest_nodeNameNull.argtypes = [ctypes.c_void_p, ctypes.c_bool]
    hooks.nerixTest_nodeNameNull.restype = ctypes.c_bool
    hooks.nerixTest_liveCount.argtypes = [ctypes.c_char_p]
    hooks.nerixTest_liveCount.restype = ctypes.c_long
    hooks.nerixTest_loadCatalogue.argtypes = [ctypes.c_char_p]
    hooks.nerixTest_loadCatalogue.restype = ctypes.c_bool
    return hooks


def test_null_node_name_reaches_the_module_as_runtime_error(node_hooks):
    node = nerix.nodes.Node("avspectrum", "table", "t")
    assert node_hooks.nerixTest_nodeNameNull(node.getPtr(), True)
    with pytest.raises(RuntimeError, match="basic_string: construction from null is not valid"):
        node.name()
    assert node_hooks.nerixTest_nodeNameNull(node.getPtr(), False)
    assert node.name() == "t"
    assert not node_hooks.nerixTest_nodeNameNull(None, True)


def test_live_counts_follow_clone_and_release(node_hooks):
    node = nerix.nodes.Node("avspectrum", "table", "t")
    before = node_hooks.nerixTest_liveCount(b"node")
    clone = node.clone()
    assert node_hooks.nerixTest_liveCount(b"node") == before + 1
    del clone
    assert node_hooks.nerixTest_liveCount(b"node") == before
    assert node_hooks.nerixTest_liveCount(b"nothing") == -1


def test_catalogue_loaded_at_run_time_serves_the_node_constructor(node_hooks):
    assert node_hooks.nerixTest_loadCatalogue(
        b'{"category": "hooktest", "types": [{"type": "t", "parameters": [{"name": "x", "type": 2}]}]}'
    )
    node = nerix.nodes.Node("hooktest", "t", "n")
    assert node.isValid() and node.className() == "hooktest"
    assert not node_hooks.nerixTest_loadCatalogue(b"{not json")
