"""First render with vezna.nerix.

Builds a small scene in Python (a warm light grey floor, a red sphere and a blue cone with diffuse
materials given as sRGB colours, an emitting panel, a daylight-like uniform sky and a camera with a
CIE XYZ sensor), saves it as VZXML, renders it spectrally on a local render node until it reaches
the wanted samples per pixel, showing progress on one line, prints the result's channels and the
mean colour of a few regions, and writes the picture as PNG and the sensor's channels as OpenEXR
and vzraw. Warnings and errors of the library are printed to stderr.

    python examples/demo.py [--spp 64] [--width 320 --height 240] [--out demo-output]
    python examples/demo.py --local-server          # also render on an in-process render server
    python examples/demo.py --server HOST:PORT      # also render on a running render server
"""
import argparse
import os
import sys

import numpy as np

from rendering import render_until, show_messages
from vezna import nerix

nodes = nerix.nodes


def translation(x, y, z, scale=1.0):
    m = np.eye(4) * scale
    m[3, 3] = 1.0
    m[:3, 3] = (x, y, z)
    return m


def diffuse(name, reflectance):
    material = nodes.material.Generic(name)
    bsdf = nodes.bsdf.Lambertian("bsdf")
    bsdf.setReflectance("color")
    bsdf.setReflectance_color({"space": "srgb", "coord": list(reflectance)})
    material.setBsdf(bsdf)
    material.setEmissive(False)
    return material


def emitting(name, luminance):
    """A panel emitting its default spectrum (a 6500 K black body) from its front side, with a
    luminance in cd/m2."""
    material = diffuse(name, (0.8, 0.8, 0.8))
    emitter = nodes.emitter.Lambertian("emitter")
    emitter.setEmission("luminance")
    emitter.setLuminance(luminance)
    material.setEmitter(emitter)
    material.setEmissive(True)
    return material


def build_scene(width, height):
    scene = nodes.Scene("demo")

    camera = nodes.instrument.Stdcam("camera")
    camera.setPosition([0.0, 1.6, 6.0])
    camera.setTarget([0.0, 0.6, 0.0])
    camera.setUp([0.0, 1.0, 0.0])
    camera.setFov(35.0)  # vertical: about 45 degrees across a 4:3 picture
    camera.setXresolution(width)
    camera.setYresolution(height)

    sky = nodes.environment.Uniform("sky")
    sky.setRadiance("value")
    sky.setRadiance_value(0.35)  # a plain number: daylight (D65) of this luminance [cd/m2]

    setup = nodes.setup.Default("main")
    setup.setInstrument("camera")
    setup.setEnvironment("sky")

    for node in (camera, sky, setup):
        scene.add(node)
    scene.setActiveSetup("main")

    materials = {
        "floor": diffuse("floor", (0.7, 0.7, 0.65)),
        "red": diffuse("red", (0.8, 0.2, 0.15)),
        "blue": diffuse("blue", (0.15, 0.3, 0.8)),
        "lamp": emitting("lamp", 6.0),
    }
    for material in materials.values():
        scene.add(material)

    # A square floor and a square lamp panel, as meshes of two triangles each.
    square = np.array([[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]], dtype=np.float64)
    triangles = np.array([[0, 2, 1], [0, 3, 2]], dtype=np.int32)
    no_normals = np.zeros((0, 3), dtype=np.float32)
    floor = nodes.geometries.Mesh("floor", square * [4, 1, 4], no_normals, triangles)
    panel = nodes.geometries.Mesh("panel", square * [1.2, 1, 0.8], no_normals, triangles[:, ::-1].copy())
    sphere = nodes.geometries.Sphere("sphere", 0.6)
    cone = nodes.geometries.Cone("cone", 0.0)
    for geometry in (floor, panel, sphere, cone):
        scene.add(geometry)

    placements = [
        ("floor", translation(0, 0, 0), "floor"),
        ("panel", translation(0, 3.0, 0.5), "lamp"),
        ("sphere", translation(-0.8, 0.6, 0.0), "red"),
        # The cone's axis is its local z: stand it up along the world's y.
        ("cone", np.array([[0.5, 0, 0, 0.9], [0, 0, 1.2, 0.0], [0, 0.5, 0, 0.3], [0, 0, 0, 1]]), "blue"),
    ]
    for geometry, transform, material in placements:
        instance = nodes.Instance()
        instance.setGeometryName(geometry)
        instance.setTransform(transform)
        instance.setMaterial(materials[material])
        scene.add(instance)
    return scene


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spp", type=float, default=64, help="samples per pixel to render")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--out", default="demo-output", help="folder of the scene and result files")
    parser.add_argument("--server", help="also render on the render server at HOST:PORT")
    parser.add_argument("--local-server", action="store_true", help="also render on an in-process server")
    args = parser.parse_args(argv)

    print("vezna.nerix", nerix.version())
    show_messages()
    os.makedirs(args.out, exist_ok=True)
    out = os.path.abspath(args.out)

    scene = build_scene(args.width, args.height)
    scene_file = os.path.join(out, "demo.vzxml")
    with open(scene_file, "w") as f:
        scene.write(f, nodes.Scene.Format.VZXML)
    print("scene written to", scene_file)

    renderer = nerix.Renderer()
    renderer.addLocalNode()
    if args.server:
        renderer.setParameter("remote_host", args.server)
        renderer.addRemoteNode()
    if args.local_server:
        renderer.setParameter("local_remote_server", "true")
        renderer.addRemoteNode()

    # A render server reads the scene from its own working directory: start from the file name.
    nerix.setWorkDir(out)
    raw = render_until(renderer, "demo.vzxml", args.spp)
    if raw is None:
        return 1
    files = {kind: os.path.join(out, "demo." + kind) for kind in ("png", "exr", "vzraw")}
    # The picture (the display colour, 8 bits); the sensor's channels with their metadata.
    written = (raw.writeResult(files["png"], "png") and raw.writeRaw(files["exr"], "exr")
               and raw.writeRaw(files["vzraw"], "vzraw"))
    if not written:
        print("the result files could not be written", file=sys.stderr)
        return 1
    print(f"rendered {raw.width()}x{raw.height()} pixels")
    print("channels:", ", ".join(f"{raw.channelName(i)} ({raw.channelResponse(i)})" for i in range(raw.channelCount())))
    # The 8-bit colour of a few spots of the picture (rows, columns, BGRA): the floor, the sphere
    # and the cone.
    image = raw.getImage8bit()
    h, w = image.shape[:2]
    for label, (fx, fy) in (("floor", (0.5, 0.9)), ("sphere", (0.33, 0.48)), ("cone", (0.69, 0.55))):
        y, x = int(fy * h), int(fx * w)
        patch = image[max(0, y - 2):y + 3, max(0, x - 2):x + 3, :3].reshape(-1, 3).mean(axis=0)
        print(f"{label:>7}: RGB {patch[2]:.0f} {patch[1]:.0f} {patch[0]:.0f}")
    for kind, path in files.items():
        print(f"{kind:>5}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
