"""Builds render results for the tests with the stand-in's test hooks (no renderer needed).

A result is built natively, written as a vzraw file and read back with `Raw.readVzraw`, the way
users get results from files.
"""
import ctypes
import io

import numpy as np

from vezna import nerix

XYZ = "X:luminous,Y:luminous,Z:luminous"
ENERGY = "E:energy"
RGB = "R:unknown,G:unknown,B:unknown"


def spectral(n=41, first=380.0, step=10.0):
    return ",".join(f"S{i}:spectral:{first + i * step}" for i in range(n))


def _declare(lib):
    vp, cp, i, d, b = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_double, ctypes.c_bool
    sigs = {
        "nerixTest_makeRaw": ([i, i, cp, vp, d], vp),
        "nerixTest_rawAddSample": ([vp, i, i, vp], b),
        "nerixTest_rawSetDepth": ([vp, vp], b),
        "nerixTest_rawSetStats": ([vp, d, b], b),
        "nerixTest_rawSetQuantity": ([vp, i, d], b),
        "nerixTest_rawSetPixelSolidAngle": ([vp, d], b),
        "nerixTest_rawSetInstrument": ([vp, cp, cp], b),
        "nerixTest_rawSetOutput": ([vp, cp, cp, cp, cp, cp, cp], b),
        "nerixTest_rawSetImageLayout": ([vp, b, i, i, i, i], b),
        "nerixTest_rawLastCreated": ([], vp),
        "nerixTest_rawLiveCount": ([], ctypes.c_long),
        "nerixTest_rawDrop": ([vp], b),
        "nerixRawWriteRaw": ([vp, cp, cp], i),
        "nerixRawSetOutput": ([vp, cp, ctypes.c_int64], b),
        "nerixRawRelease": ([ctypes.POINTER(vp)], None),
    }
    for name, (args, res) in sigs.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = res


def _join(items):
    return "|".join(items).encode()


class RawBuilder:
    def __init__(self, hooks, directory):
        self.lib = hooks
        self.dir = directory
        self.count = 0
        _declare(hooks)

    def raw(self, width, height, channels, values=None, samples=1.0, *, extra_samples=(), depth=None,
            render_time=0.0, draft=False, quantities=(), solid_angle=None, instrument=None, presets=(),
            output=None):
        """A Raw read back from a vzraw file.

        values: shape (width, height, channels); extra_samples: (x, y, values) added one by one;
        quantities: (quantity, factor) pairs; output: dict(name, kind, formats, default, x, y).
        """
        nch = len([c for c in channels.split(",") if c])
        if values is not None:
            values = np.ascontiguousarray(values, dtype=np.float64)
            assert values.shape == (width, height, nch)
        lib = self.lib
        h = lib.nerixTest_makeRaw(width, height, channels.encode(),
                                  None if values is None else values.ctypes.data, samples)
        assert h, "the builder refused the result"
        try:
            for x, y, v in extra_samples:
                v = np.ascontiguousarray(v, dtype=np.float64)
                assert lib.nerixTest_rawAddSample(h, x, y, v.ctypes.data)
            if depth is not None:
                d = np.ascontiguousarray(depth, dtype=np.float32)
                assert lib.nerixTest_rawSetDepth(h, d.ctypes.data)
            assert lib.nerixTest_rawSetStats(h, render_time, draft)
            for q, f in quantities:
                assert lib.nerixTest_rawSetQuantity(h, int(q), f)
            if solid_angle is not None:
                assert lib.nerixTest_rawSetPixelSolidAngle(h, solid_angle)
            if instrument is not None:
                assert lib.nerixTest_rawSetInstrument(h, instrument.encode(), _join(presets))
            if output is not None:
                assert lib.nerixTest_rawSetOutput(
                    h, output.get("name", "").encode(), output.get("kind", "image").encode(),
                    _join(output.get("formats", ())), output.get("default", "").encode(),
                    _join(output.get("x", ())), _join(output.get("y", ())))
            self.count += 1
            path = str(self.dir / f"built{self.count}.vzraw")
            assert lib.nerixRawWriteRaw(h, path.encode(), b"vzraw") == 0
        finally:
            handle = ctypes.c_void_p(h)
            lib.nerixRawRelease(ctypes.byref(handle))
        raw = nerix.Raw.readVzraw(path)
        assert raw.isValid()
        return raw

    def last_handle(self):
        """The native handle of the result most recently made by the library (a reader's)."""
        return self.lib.nerixTest_rawLastCreated()


def srgb_to_linear(image):
    """The linear B, G, R components of an 8-bit BGRA image."""
    c = image[..., :3].astype(float) / 255
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def with_instrument(raw, node):
    """`raw`, given `node` (an instrument) serialised as its instrument."""
    scene = nerix.nodes.Scene("instrument")
    scene.add(node)
    stream = io.BytesIO()
    scene.write(stream, nerix.nodes.Scene.Format.VZBIN)
    data = stream.getvalue()
    assert raw.setInstrument(data, len(data))
    return raw


import pytest  # noqa: E402


@pytest.fixture
def build(hooks, tmp_path):
    """build(width, height, channels, values=None, ...) -> Raw; see RawBuilder.raw."""
    return RawBuilder(hooks, tmp_path).raw


@pytest.fixture
def builder(hooks, tmp_path):
    return RawBuilder(hooks, tmp_path)
