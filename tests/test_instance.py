"""nodes.Instance: transforms, geometry name, material, copy and serialisation."""
import gc
import io

import numpy as np
import pytest

from test_geometry import require_material_node
from vezna import nerix

Instance = nerix.nodes.Instance
M = np.arange(16, dtype=np.float64).reshape(4, 4) / 8.0


def test_new_instance_has_the_identity_as_a_capsule_owned_array():
    t = Instance().getTransform()
    assert t.dtype == np.float64 and t.shape == (4, 4) and t.flags.c_contiguous
    assert type(t.base).__name__ == "PyCapsule"
    np.testing.assert_array_equal(t, np.eye(4))


@pytest.mark.parametrize("matrix, expected", [
    pytest.param(M, M, id="C order"),
    pytest.param(np.asfortranarray(M), M, id="Fortran order"),
    pytest.param(M.T, M.T, id="transposed view"),
    pytest.param(M[::-1], M[::-1], id="reversed view"),
    pytest.param(np.arange(32.0).reshape(4, 8)[:, ::2], np.arange(32.0).reshape(4, 8)[:, ::2], id="strided view"),
    pytest.param([[1, 2, 3, 4]] * 4, np.array([[1, 2, 3, 4]] * 4, dtype=np.float64), id="list of int lists"),
    pytest.param(M.astype(np.float32), M, id="float32"),
])
def test_set_transform_round_trips_row_by_row(matrix, expected, capfd):
    inst = Instance()
    assert inst.setTransform(matrix) is True
    assert capfd.readouterr().out == ""
    np.testing.assert_array_equal(inst.getTransform(), expected)


@pytest.mark.parametrize("matrix, line", [
    (np.eye(3), "Expecting a numpy.array of shape ( 4 , 4 )"),
    (np.zeros((4, 5)), "Expecting a numpy.array of size ( 4 , 4 )"),
    (np.zeros(16), "Number of dimensions must be 2, got: 1"),
    (np.zeros((1, 4, 4)), "Number of dimensions must be 2, got: 3"),
])
def test_wrongly_shaped_transform_prints_and_is_refused(matrix, line, capfd):
    inst = Instance()
    inst.setTransform(M)
    assert inst.setTransform(matrix) is False
    assert capfd.readouterr().out.splitlines() == [line]
    np.testing.assert_array_equal(inst.getTransform(), M)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_transform_is_refused_and_says_so(bad):
    inst = Instance()
    inst.setTransform(M)
    matrix = np.eye(4)
    matrix[2, 3] = bad
    assert inst.setTransform(matrix) is False
    np.testing.assert_array_equal(inst.getTransform(), M)


def test_transform_that_is_not_numeric_raises_type_error():
    with pytest.raises(TypeError):
        Instance().setTransform("identity")


def test_geometry_name_repr_and_serialisation():
    inst = Instance()
    assert inst.geometryName() == ""
    inst.setGeometryName("ball")
    assert inst.geometryName() == "ball"
    assert repr(inst) == f"<nerixInstance_ptr: {inst.getPtr()} geometry: ball>"
    inst.setTransform(M)
    text = inst.print()
    assert text.startswith('<instance geometry="ball"') and "<transform>0 0.125 0.25" in text
    stream = io.StringIO()
    inst.write(stream)
    assert stream.tell() == 0 and stream.read() == text
    binary = io.BytesIO()
    inst.write(file=binary)
    assert binary.read().startswith(b"VZIN")
    with pytest.raises(TypeError, match="must be a file-like object, but `3` provided"):
        inst.write(3)


def test_copy_owns_its_instance_and_is_independent(hooks):
    inst = Instance()
    inst.setGeometryName("ball")
    inst.setTransform(M)
    before = hooks.nerixTest_releaseCount(b"instance")
    copy = inst.copy()
    assert type(copy) is Instance and copy.isValid() and not copy.isIdentical(inst)
    assert repr(copy) != repr(inst) and copy.getPtr() != inst.getPtr()
    assert copy.geometryName() == "ball"
    np.testing.assert_array_equal(copy.getTransform(), M)
    copy.setTransform(np.eye(4))
    copy.setGeometryName("cone")
    np.testing.assert_array_equal(inst.getTransform(), M)
    assert inst.geometryName() == "ball"
    del copy
    gc.collect()
    assert hooks.nerixTest_releaseCount(b"instance") == before + 1
    del inst
    gc.collect()
    assert hooks.nerixTest_releaseCount(b"instance") == before + 1  # made from Python: never released
    assert Instance.copy.__doc__.endswith(
        "\n Copy an instance\n            \n            .. note:: \n\n"
        "                The underlying material (if any) is shared with the original\n\n        \n")


def test_material_defaults_and_refusals():
    inst = Instance()
    assert not inst.material().isValid()
    empty = nerix.nodes.Node("no such category", "none", "x")
    inst.setMaterial(empty)
    inst.setMaterial(empty, True, False)
    assert not inst.material().isValid()
    with pytest.raises(TypeError):
        inst.setMaterial("steel")


def test_material_kept_as_a_copy_and_shared_by_copies():
    node = require_material_node()
    inst = Instance()
    inst.setMaterial(node)
    held = inst.material()
    assert held.isValid() and not held.isIdentical(node) and node.isValid()
    assert held.className() == node.className() and type(held) is type(node)
    copy = inst.copy()
    assert copy.material().isIdentical(held)  # shared with the original
    assert "<material>" in inst.print()


def test_material_taken_over_with_keep_original_false():
    node = require_material_node().copy()  # an owned root node
    inst = Instance()
    inst.setMaterial(node, True, False)
    assert not node.isValid()  # the library took it: the wrapper holds nothing more to release
    assert inst.material().isValid()
    assert 'fallback="true"' in inst.print()
