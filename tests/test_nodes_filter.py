"""nodes.filter: filters, the post-treatment steps of result images and tables."""
import io
import sys

import numpy as np
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "filter"
ROWS = [
    ("Watermark", "watermark", "filter/watermark"),
    ("Merge", "merge", "filter/merge"),
    ("Glare", "glare", "filter/glare"),
    ("Sphereresolutionfix", "sphereresolutionfix", "filter/sphereresolutionfix"),
    ("Spectraltohv", "spectraltohv", "filter/spectraltohv"),
    ("Resize", "resize", "filter/resize"),
    ("Spectoxyz", "spectoxyz", "filter/spectoxyz"),
    ("Gain", "gain", "filter/gain"),
    ("Illuminance", "illuminance", "filter/illuminance"),
    ("Histogramautogain", "histogramautogain", "filter/histogramautogain"),
    ("Gaussianblur", "gaussianblur", "filter/gaussianblur"),
    ("Noisekiller", "noisekiller", "filter/noisekiller"),
    ("Linked", "linked", None),
    ("Reinhardlocal", "reinhardlocal", "filter/reinhardlocal"),
    ("Isosensitivity", "isosensitivity", "filter/isosensitivity"),
    ("Drago", "drago", "filter/drago"),
    ("Reinhardglobal", "reinhardglobal", "filter/reinhardglobal"),
    ("Averageautogain", "averageautogain", "filter/averageautogain"),
    ("Purkinje", "purkinje", None),
    ("Spectocustom", "spectocustom", "filter/spectocustom"),
]


def test_submodule_and_docstring():
    assert sys.modules[nodes.__name__ + ".filter"] is nodes.filter
    # This text, unlike the other categories', ends without a line break.
    assert nodes.filter.__doc__ == (
        "\nA filter performs a post treatment step on the buffer image or table. They are chained in the "
        "output node, which defines the full post treatment.")
    assert len(nodes.filter.__doc__) == 146


def test_response_table_columns():
    custom = nodes.filter.Spectocustom("bands")
    rows = len(custom.getResponses()["red"])
    # A column that the table lacks is refused and changes nothing.
    assert custom.setResponses({"wavelength": [1.0], "infrared": [2.0]}) is False
    assert list(custom.getResponses()) == ["wavelength", "red", "green", "blue"]
    assert len(custom.getResponses()["red"]) == rows
    # Empty columns make an empty table, which is accepted and read back empty.
    assert custom.setResponses({c: [] for c in ("wavelength", "red", "green", "blue")}) is True
    assert all(len(cells) == 0 for cells in custom.getResponses().values())


@pytest.mark.parametrize("fmt", ["VZXML", "VZBIN"])
def test_switched_denoiser_survives_scene_round_trip(fmt):
    denoiser = nodes.filter.Noisekiller("denoise")
    assert denoiser.setMethod("nonlocal_means") is True
    assert denoiser.setPatch_radius(5) is True and denoiser.setH(0.125) is True
    blur = nodes.filter.Gaussianblur("blur")
    covariance = np.array([[4.0, 1.0], [1.0, 2.0]], dtype=np.float32)
    assert blur.setKernel("anisotropic") is True and blur.setCovariance(covariance) is True
    scene = nodes.Scene("filters")
    scene.add(denoiser)
    scene.add(blur)
    stream = io.StringIO() if fmt == "VZXML" else io.BytesIO()
    scene.write(stream, getattr(nodes.Scene, fmt))
    data = stream.getvalue()
    back = nodes.Scene("back")
    assert back.readBytes(data.encode() if isinstance(data, str) else data)
    (read,) = back.findNodes("filter", "noisekiller", "denoise")
    assert (read.getMethod(), read.getPatch_radius(), read.getH()) == ("nonlocal_means", 5, pytest.approx(0.125))
    (read,) = back.findNodes("filter", "gaussianblur", "blur")
    assert read.getKernel() == "anisotropic"
    np.testing.assert_allclose(read.getCovariance(), covariance)
