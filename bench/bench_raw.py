"""Speed of Raw.pixels() and Raw.getImage8bit() on a 2048 x 2048 result with 3 channels, as ratios
to a numpy copy of an array of the same size made in the same run. Prints, asserts nothing.

The result is written as a vzraw file by this script (the format of native/FORMATS-raw.md), so
no renderer and no test library are needed.
"""
import os
import struct
import tempfile
import timeit
import zlib

import numpy as np

from vezna import nerix

W, H, C = 2048, 2048, 3


def vzraw_bytes(values, samples):
    """A version 1 vzraw buffer: values (W, H, C) as means of `samples` samples per pixel."""
    w, h, c = values.shape

    def text(s):
        b = s.encode()
        return struct.pack("<I", len(b)) + b

    out = [b"VZRAW\r\n\x1a", struct.pack("<HHiiI", 1, 0, w, h, c)]
    for name in "XYZ":
        out += [text(name), struct.pack("<Bd", 2, 0.0)]
    out += [struct.pack("<dB", 10.0, 0), struct.pack("<I", 1), struct.pack("<id", 0, 1.0), struct.pack("<d", 1e-6)]
    out += [text("camera"), struct.pack("<I", 0), struct.pack("<Q", 0)]
    out += [text("rgb"), struct.pack("<B", 0), struct.pack("<I", 1), text("png"), text("png"),
            struct.pack("<II", 0, 0), struct.pack("<Q", 0)]
    sums = (values * samples).astype("<f8")
    out += [sums.tobytes(), (values * values * samples).astype("<f8").tobytes(),
            np.full((w, h), samples, "<f8").tobytes()]
    data = b"".join(out)
    return data + struct.pack("<I", zlib.crc32(data))


def best(fn, repeat=5):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    rng = np.random.default_rng(1)
    values = rng.uniform(0, 1, size=(W, H, C))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.vzraw")
        with open(path, "wb") as f:
            f.write(vzraw_bytes(values, 4.0))
        raw = nerix.Raw.readVzraw(path)
    assert raw.isValid(), "the benchmark result could not be read"

    reference = np.asarray(values, dtype=np.float32)
    copy_time = best(lambda: reference.copy())
    pixels_time = best(lambda: raw.pixels())
    first_image = best(lambda: raw.copy().getImage8bit(), repeat=3)  # a fresh result each time
    image_time = best(lambda: raw.getImage8bit())

    print(f"numpy copy of {W}x{H}x{C} float32: {copy_time * 1e3:.1f} ms")
    print(f"pixels():                      {pixels_time * 1e3:.1f} ms  ratio {pixels_time / copy_time:.2f}")
    print(f"getImage8bit() (first):        {first_image * 1e3:.1f} ms  ratio {first_image / copy_time:.2f}")
    print(f"getImage8bit() (again):        {image_time * 1e3:.1f} ms  ratio {image_time / copy_time:.2f}")


if __name__ == "__main__":
    main()
