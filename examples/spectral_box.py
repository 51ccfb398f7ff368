"""A closed box in spectral boxes.

Builds a closed box (white floor, ceiling and back wall, a red and a green side wall) with a mirror
sphere, a glass sphere and a light panel under the ceiling (above the camera, out of its view: a
lamp in view would take the top of the picture's automatic exposure and leave the walls dark), the
materials linked from the library shipped with the package (vezna.VZLIB_PATH). The camera's sensor measures spectral boxes (20 nm
wide from 380 to 780 nm by default) instead of CIE XYZ. Renders it, writes the picture as PNG and
the spectral channels as OpenEXR, and plots the spectral radiance seen at a few pixels (with
matplotlib when it is installed, else printed as a table).

    python examples/spectral_box.py [--spp 256] [--width 128 --height 128] [--boxes 20] [--out spectral-box-output]
"""
import argparse
import os
import sys

import numpy as np

from rendering import render_until, show_messages
from vezna import VZLIB_PATH, nerix

nodes = nerix.nodes

CAMERA = {"position": (0.0, 1.0, 2.4), "target": (0.0, 1.0, -1.0), "up": (0.0, 1.0, 0.0), "fov": 45.0}
MIRROR = ((-0.45, 0.4, -0.4), 0.4)  # centre, radius
GLASS = ((0.45, 0.4, 0.3), 0.4)
LIGHT_LUMINANCE = 100.0  # cd/m2, from a panel of 1 m x 0.8 m


def library_material(name):
    """A material of the shipped library, linked by file and node name."""
    link = nodes.material.Linked(name)
    link.setFile("materials.vzxml")
    link.setNode(name)
    return link


def quad(corner, u, v):
    """Vertices and triangles of the parallelogram corner + s u + t v, its front side towards u x v."""
    c, u, v = (np.asarray(a, dtype=np.float64) for a in (corner, u, v))
    vertices = np.array([c, c + u, c + u + v, c + v])
    return vertices, np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32)


def build_scene(width, height, boxes):
    scene = nodes.Scene("spectral box")
    camera = nodes.instrument.Stdcam("camera")
    camera.setPosition(list(CAMERA["position"]))
    camera.setTarget(list(CAMERA["target"]))
    camera.setUp(list(CAMERA["up"]))
    camera.setFov(CAMERA["fov"])  # vertical, in degrees
    camera.setXresolution(width)
    camera.setYresolution(height)
    sensor = nodes.sensor.Spectralbox("sensor")
    sensor.setBoxes(boxes)
    sensor.setMin_wavelength(380.0)  # nm
    sensor.setMax_wavelength(780.0)
    camera.setSensor(sensor)

    setup = nodes.setup.Default("main")
    setup.setInstrument("camera")  # no environment: nothing outside the closed box
    for node in (camera, setup):
        scene.add(node)
    scene.setActiveSetup("main")

    light = nodes.material.Generic("ceiling light")
    light.getBsdf().setReflectance_value(0.8)
    light.setEmissive(True)
    light.getEmitter().setEmission("luminance")
    light.getEmitter().setLuminance(LIGHT_LUMINANCE)

    # The box from x -1 to 1, y 0 to 2 (up), z -1 to 2.5 (towards the camera); every wall faces in.
    surfaces = {
        "floor": (quad((-1, 0, -1), (0, 0, 3.5), (2, 0, 0)), library_material("matte_white")),
        "ceiling": (quad((-1, 2, -1), (2, 0, 0), (0, 0, 3.5)), library_material("matte_white")),
        "back wall": (quad((-1, 0, -1), (2, 0, 0), (0, 2, 0)), library_material("matte_white")),
        "front wall": (quad((-1, 0, 2.5), (0, 2, 0), (2, 0, 0)), library_material("matte_white")),
        "left wall": (quad((-1, 0, -1), (0, 2, 0), (0, 0, 3.5)), library_material("brick")),
        "right wall": (quad((1, 0, -1), (0, 0, 3.5), (0, 2, 0)), library_material("leaf")),
        # Just below the ceiling, emitting downwards, above the camera.
        "light": (quad((-0.5, 1.995, 0.2), (1.0, 0, 0), (0, 0, 0.8)), light),
    }
    no_normals = np.zeros((0, 3), dtype=np.float32)
    placements = []
    for name, ((vertices, triangles), material) in surfaces.items():
        scene.add(nodes.geometries.Mesh(name, vertices, no_normals, triangles))
        placements.append((name, np.eye(4), material))
    for name, (centre, radius), material in (("mirror", MIRROR, "mirror"), ("glass", GLASS, "glass")):
        scene.add(nodes.geometries.Sphere(name, radius))
        transform = np.eye(4)
        transform[:3, 3] = centre
        placements.append((name, transform, library_material(material)))
    for geometry, transform, material in placements:
        instance = nodes.Instance()
        instance.setGeometryName(geometry)
        instance.setTransform(transform)
        instance.setMaterial(material)
        scene.add(instance)
    return scene


def pixel_of(point, width, height):
    """The pixel (x from the left, y from the top) that the camera sees `point` in."""
    position, target, up = (np.asarray(CAMERA[k], dtype=np.float64) for k in ("position", "target", "up"))
    forward = (target - position) / np.linalg.norm(target - position)
    right = np.cross(forward, up)
    right /= np.linalg.norm(right)
    upward = np.cross(right, forward)
    d = np.asarray(point, dtype=np.float64) - position
    half_height = np.tan(np.radians(CAMERA["fov"]) / 2)
    half_width = half_height * width / height
    sx = d @ right / (d @ forward) / half_width
    sy = d @ upward / (d @ forward) / half_height
    return int((sx + 1) / 2 * width), int((1 - sy) / 2 * height)


SPOTS = {
    "left wall": (-1.0, 1.3, -0.6),
    "right wall": (1.0, 1.3, -0.6),
    "back wall": (0.0, 1.5, -1.0),
    "mirror": MIRROR[0],
    "glass": GLASS[0],
    "ceiling": (0.0, 2.0, -0.6),
}


def spot_spectra(raw):
    """Wavelengths [nm] of the channels and the spectral radiance [W/(m2 sr nm)] seen at each spot
    (the median of the 5 x 5 pixels around it)."""
    count = raw.channelCount()
    nm = np.array([raw.channelWavelength(i) for i in range(count)]) * 1e9  # metres to nm
    width = (nm[-1] - nm[0]) / (count - 1) if count > 1 else 1.0
    # pixels() is indexed [x, y, channel]; a box channel holds the light within its box.
    radiance = raw.pixels(nerix.Raw.quantity.SceneRadiance) / width
    spectra = {}
    for label, point in SPOTS.items():
        x, y = pixel_of(point, raw.width(), raw.height())
        if 0 <= x < raw.width() and 0 <= y < raw.height():
            # The median of the pixels around it: a path tracer's rare very bright samples (light
            # found through the mirror or the glass) would pull a mean about.
            around = radiance[max(0, x - 2):x + 3, max(0, y - 2):y + 3].reshape(-1, count)
            spectra[label] = np.median(around, axis=0)
    return nm, spectra


def plot(nm, spectra, path):
    """Plots the spectra into `path` with matplotlib; False when matplotlib is not installed."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, ax = plt.subplots(figsize=(7, 4))
    for label, values in spectra.items():
        ax.plot(nm, values, marker=".", label=label)
    ax.set_xlabel("wavelength [nm]")
    ax.set_ylabel("spectral radiance [W/(m² sr nm)]")
    ax.set_yscale("log")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def print_table(nm, spectra):
    labels = list(spectra)
    print("spectral radiance [W/(m2 sr nm)]")
    print(f"{'nm':>6} " + " ".join(f"{label:>11}" for label in labels))
    for i, wavelength in enumerate(nm):
        print(f"{wavelength:6.0f} " + " ".join(f"{spectra[label][i]:11.4g}" for label in labels))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spp", type=float, default=256, help="samples per pixel to render")
    parser.add_argument("--width", type=int, default=128)
    parser.add_argument("--height", type=int, default=128)
    parser.add_argument("--boxes", type=int, default=20, help="spectral boxes from 380 to 780 nm")
    parser.add_argument("--out", default="spectral-box-output", help="folder of the result files")
    parser.add_argument("--table", action="store_true", help="print the spectra even when they are plotted")
    args = parser.parse_args(argv)

    show_messages()
    os.makedirs(args.out, exist_ok=True)
    renderer = nerix.Renderer()
    renderer.setParameter("library_paths", VZLIB_PATH)  # where the linked materials are found
    renderer.addLocalNode()
    raw = render_until(renderer, build_scene(args.width, args.height, args.boxes), args.spp)
    if raw is None:
        return 1
    print(f"rendered {raw.width()}x{raw.height()} pixels, {raw.channelCount()} spectral channels "
          f"({raw.channelName(0)} to {raw.channelName(raw.channelCount() - 1)})")

    files = {"picture": os.path.join(args.out, "spectral_box.png"),
             "channels": os.path.join(args.out, "spectral_box.exr"),
             "spectra": os.path.join(args.out, "spectral_box_spectra.png")}
    if not (raw.writeResult(files["picture"], "png") and raw.writeRaw(files["channels"], "exr")):
        print("the result files could not be written", file=sys.stderr)
        return 1
    nm, spectra = spot_spectra(raw)
    plotted = plot(nm, spectra, files["spectra"])
    if not plotted:
        del files["spectra"]
        print("(matplotlib is not installed: the spectra as a table)")
    if args.table or not plotted:
        print_table(nm, spectra)
    for kind, path in files.items():
        print(f"{kind:>8}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
