"""nodes.filtershader: filter shaders, spectra from shading parameters."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)

CATEGORY = "filtershader"
ROWS = [
    ("Linked", "linked", None),
    ("Angletable", "angletable", "filtershader/angletable"),
    ("Texture", "texture", "filtershader/texture"),
    ("Image", "image", "filtershader/image"),
    ("Envmapground", "envmapground", "filtershader/envmapground"),
    ("Constant", "constant", "filtershader/constant"),
    ("Uniform", "uniform", "filtershader/uniform"),
]
