"""Writes the small node library shipped with the package (src/vezna/vzlib/) with the module's own
node classes: a few reflectance spectra, diffuse, specular and emitting materials and uniform
environments.

Run it again after changing a node here: python examples/make_vzlib.py [--out FOLDER]
Scenes use these nodes through linked nodes (file name relative to a library folder, node name) and
the renderer parameter "library_paths" (for instance vezna.VZLIB_PATH).
"""
import argparse
import os

import numpy as np

from vezna import nerix

n = nerix.nodes
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "vezna", "vzlib")
WAVELENGTHS = np.arange(380.0, 781.0, 20.0)


def smooth(low, high, centre, width):
    """A reflectance rising (width > 0) or falling (width < 0) from low to high around centre [nm]."""
    return low + (high - low) / (1 + np.exp(-(WAVELENGTHS - centre) / width))


def bump(base, peak, centre, width):
    return base + (peak - base) * np.exp(-(((WAVELENGTHS - centre) / width) ** 2))


# Reflectance spectra of our own: smooth curves, not measurements (rounded when written).
SPECTRA = {
    "white_paint": smooth(0.78, 0.88, 420, 15),
    "grey_card": np.full_like(WAVELENGTHS, 0.18),
    "red_brick": smooth(0.08, 0.45, 590, 18),
    "green_leaf": bump(0.05, 0.35, 550, 35) + smooth(0.0, 0.4, 710, 10),
    "blue_paint": bump(0.06, 0.55, 460, 45),
    "charcoal": np.full_like(WAVELENGTHS, 0.04),
}

# Diffuse materials: (reflectance kind, value).
MATERIALS = {
    "matte_white": ("spectrum", "white_paint"),
    "matte_grey": ("value", 0.18),
    "brick": ("spectrum", "red_brick"),
    "leaf": ("spectrum", "green_leaf"),
    "blue_paint": ("spectrum", "blue_paint"),
    "charcoal": ("value", 0.04),
    "terracotta": ("color", [0.72, 0.36, 0.22]),
}

# Mirrors: reflectance of a "reflective" BSDF (a perfect mirror of that reflectance).
MIRRORS = {"mirror": 0.95}

# Clear glass: a smooth "refractive" BSDF whose index is the material's inner medium's, given by
# its index at 587.6 nm and its Abbe number (so the index varies with the wavelength).
GLASSES = {"glass": (1.5168, 64.17)}

# Emitting materials: radiance [W/(sr m^2)] of a diffuse emitter.
LAMPS = {"lamp_soft": 5.0, "lamp_bright": 50.0}

ENVIRONMENTS = {"overcast": 0.8, "dusk": 0.1}


def table(values):
    return {"wavelength": WAVELENGTHS.copy(), "reflectance": np.round(np.asarray(values, dtype=np.float64), 4)}


def spectra_scene():
    scene = n.Scene("vzlib spectra")
    for name, values in SPECTRA.items():
        node = n.spectrum.Tabulated(name)
        node.setData({"wavelength": WAVELENGTHS.copy(), "value": np.round(np.asarray(values, dtype=np.float64), 4)})
        node.setComments("vezna library: diffuse reflectance, 380-780 nm")
        scene.add(node)
    return scene


def materials_scene():
    scene = n.Scene("vzlib materials")
    for name, (kind, value) in MATERIALS.items():
        material = n.material.Generic(name)
        bsdf = material.getBsdf()
        assert bsdf.setReflectance(kind)
        if kind == "value":
            assert bsdf.setReflectance_value(value)
        elif kind == "spectrum":
            assert bsdf.setReflectance_spectrum(table(SPECTRA[value]))
        else:
            assert bsdf.setReflectance_color({"space": "srgb", "coord": value})
        material.setComments("vezna library: diffuse material")
        scene.add(material)
    for name, reflectance in MIRRORS.items():
        material = n.material.Generic(name)
        bsdf = n.bsdf.Reflective("bsdf")
        assert bsdf.setReflectance_value(reflectance)
        material.setBsdf(bsdf)
        material.setComments("vezna library: mirror")
        scene.add(material)
    for name, (index, abbe) in GLASSES.items():
        material = n.material.Generic(name)
        material.setBsdf(n.bsdf.Refractive("bsdf"))
        inner = n.medium.Simple("inner")
        assert inner.setRefractive_index(index) and inner.setAbbe_number(abbe)
        material.setInner(inner)
        material.setComments("vezna library: clear glass")
        scene.add(material)
    for name, radiance in LAMPS.items():
        material = n.material.Generic(name)
        material.setEmissive(True)
        material.getEmitter().setRadiance(radiance)
        material.getBsdf().setReflectance_value(0.8)
        material.setComments("vezna library: diffuse emitter")
        scene.add(material)
    return scene


def environments_scene():
    scene = n.Scene("vzlib environments")
    for name, radiance in ENVIRONMENTS.items():
        env = n.environment.Uniform(name)
        env.setRadiance_value(radiance)
        env.setComments("vezna library: uniform sky")
        scene.add(env)
    return scene


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=OUT, help="folder to write the library files to")
    out = parser.parse_args(argv).out
    os.makedirs(out, exist_ok=True)
    for file_name, make in (("spectra.vzxml", spectra_scene), ("materials.vzxml", materials_scene),
                            ("environments.vzxml", environments_scene)):
        path = os.path.join(out, file_name)
        with open(path, "w", encoding="utf-8") as f:
            make().write(f, n.Scene.Format.VZXML)
        print("wrote", os.path.normpath(path))


if __name__ == "__main__":
    main()
