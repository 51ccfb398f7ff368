"""Speed of a 2048 x 2048 result with 3 channels: reading it out (pixels(), getImage8bit()) and
writing it (EXR, PNG), each as a ratio to a floor measured in the same run. Prints, asserts nothing.

Floors: a numpy copy of an array of the same size for the reads; writing the same number of raw
bytes to a file in the same folder for EXR, and the OpenEXR package (a benchmark peer, pinned in
requirements-dev.txt) writing the same R, G, B floats without compression, as the writer stores a
noisy image; a well-known Python encoder (Pillow) writing the same 8-bit image, ICC profile
included, for PNG. A peer that is not installed is left out, with a line that says so.

The result is written as a vzraw file by this script (the format of native/FORMATS-raw.md), so
no renderer and no test library are needed.
"""
import io
import os
import struct
import tempfile
import timeit
import zlib

# numpy's BLAS threads would only compete with the writers' own.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

from vezna import nerix  # noqa: E402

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


def line(name, seconds, floor, floor_name):
    print(f"{name:<44} {seconds * 1e3:8.1f} ms  ratio {seconds / floor:5.2f} to {floor_name}")


def exr_peer(raw, values, tmp, exr):
    """writeResult and writeResultBytes in EXR against the OpenEXR package writing the same
    uncompressed file of R, G, B floats, measured in alternating rounds. Each write goes to a new
    file, removed after the round: rewriting a file whose pages are still being written back makes
    the kernel's writeback, not the writer, set the time."""
    try:
        import OpenEXR
    except ImportError:
        print("EXR: the OpenEXR package is not installed, no peer to compare with")
        return
    planes = {name: np.ascontiguousarray(values[:, :, i].T, np.float32) for i, name in enumerate("RGB")}
    header = {"compression": OpenEXR.NO_COMPRESSION, "type": OpenEXR.scanlineimage}
    folder = os.path.join(tmp, "exr-rounds")
    os.makedirs(folder, exist_ok=True)
    written = iter(range(1 << 30))

    def fresh(stem):
        return os.path.join(folder, f"{stem}{next(written)}.exr")

    def peer():
        with OpenEXR.File(header, planes) as f:
            f.write(fresh("peer"))

    runs = {"peer": peer, "file": lambda: raw.writeResult(fresh("ours"), "exr"),
            "bytes": lambda: raw.writeResultBytes("exr")}
    times = {name: [] for name in runs}
    for _ in range(7):  # alternating, so that a busy moment of the machine touches each alike
        for name, run in runs.items():
            times[name].append(best(run, repeat=1))
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
    peer()
    peer_path = os.path.join(folder, os.listdir(folder)[0])
    t = {name: min(v) for name, v in times.items()}
    assert raw.writeResult(exr, "exr")
    compression = OpenEXR.File(exr).header()["compression"]
    print(f"OpenEXR package, uncompressed R, G, B floats: {t['peer'] * 1e3:.1f} ms "
          f"({os.path.getsize(peer_path) / 2**20:.1f} MiB); ours stored {compression}")
    line("writeResult exr, to a file", t["file"], t["peer"], "the OpenEXR package")
    line("writeResultBytes exr, to memory", t["bytes"], t["peer"], "the OpenEXR package")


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
        print(f"numpy copy of {W}x{H}x{C} float32: {copy_time * 1e3:.1f} ms")
        line("pixels()", best(lambda: raw.pixels()), copy_time, "the copy")
        line("getImage8bit(), first call", best(lambda: raw.copy().getImage8bit(), repeat=3), copy_time, "the copy")
        line("getImage8bit(), again", best(lambda: raw.getImage8bit()), copy_time, "the copy")
        filtered = raw.copy()
        filtered.filter()
        first = best(lambda: filtered.copy().getImage8bit(), repeat=1)  # a copy renders afresh
        image8 = filtered.getImage8bit()
        image_copy = best(lambda: image8.copy())
        print(f"numpy copy of the 8-bit image: {image_copy * 1e3:.1f} ms")
        line("getImage8bit() after filter(), first call", first, image_copy, "the image copy")
        line("getImage8bit() after filter(), second call", best(lambda: filtered.getImage8bit()), image_copy,
             "the image copy")

        # EXR against the same number of bytes written raw to the same folder.
        def write_bytes(data):
            def run():
                with open(os.path.join(tmp, "floor.bin"), "wb") as f:
                    f.write(data)
            return best(run)

        exr = os.path.join(tmp, "out.exr")
        rgb_floor = write_bytes(np.zeros((H, W, 3), np.float32).tobytes())
        raw_floor = write_bytes(np.zeros((H, W, C + 1), np.float32).tobytes())
        line("writeResult exr (R, G, B floats)", best(lambda: raw.writeResult(exr, "exr")), rgb_floor,
             "writing its raw bytes")
        result_size = os.path.getsize(exr)
        line("writeRaw exr (3 channels and spp, floats)", best(lambda: raw.writeRaw(exr, "exr")), raw_floor,
             "writing its raw bytes")
        print(f"  sizes: result {result_size / 2**20:.1f} MiB, raw {os.path.getsize(exr) / 2**20:.1f} MiB")
        exr_peer(raw, reference, tmp, exr)

        # PNG against Pillow writing the same 8-bit image with the same profile.
        png = os.path.join(tmp, "out.png")
        ours = best(lambda: raw.writeResult(png, "png"))
        ours_size = os.path.getsize(png)
        try:
            from PIL import Image
        except ImportError:
            print("PNG: Pillow is not installed, no floor to compare with")
            return
        rgb = np.ascontiguousarray(raw.getImage8bit()[:, :, [2, 1, 0]])
        profile = raw.getImage8bitProfile()
        sizes = {}
        for level in (6, 1):  # Pillow's default, and its fastest
            def pillow():
                out = io.BytesIO()
                Image.fromarray(rgb).save(out, "png", compress_level=level, icc_profile=profile)
                sizes[level] = out.tell()
            peer = best(pillow)
            line("writeResult png", ours, peer, f"Pillow at level {level}")
        print(f"  sizes: ours {ours_size / 2**20:.2f} MiB, Pillow level 6 {sizes[6] / 2**20:.2f} MiB, "
              f"level 1 {sizes[1] / 2**20:.2f} MiB")


if __name__ == "__main__":
    main()
