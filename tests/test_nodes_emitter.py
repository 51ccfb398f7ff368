"""nodes.emitter: emitters, the light emission of a surface."""
import io
import sys

import numpy as np
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "emitter"
ROWS = [
    ("Softcone", "softcone", "emitter/softcone"),
    ("Planar_ies", "planar_ies", "emitter/planar_ies"),
    ("Linearblend", "linearblend", "emitter/linearblend"),
    ("Lambertian", "lambertian", "emitter/lambertian"),
    ("Spherical_ies", "spherical_ies", "emitter/spherical_ies"),
    ("Linked", "linked", None),
    ("Hemispheremap", "hemispheremap", "emitter/hemispheremap"),
    ("Dirac", "dirac", "emitter/dirac"),
    ("Map", "map", "emitter/map"),
    ("Cosexp", "cosexp", "emitter/cosexp"),
    ("Additive", "additive", "emitter/additive"),
    ("Cone", "cone", "emitter/cone"),
    ("Gaussian", "gaussian", "emitter/gaussian"),
    ("Singaussian", "singaussian", "emitter/singaussian"),
]


def test_submodule_and_docstring():
    assert sys.modules[nodes.__name__ + ".emitter"] is nodes.emitter
    assert nodes.emitter.__doc__ == (
        "\nAn emitter defines the light emission properties of a surface. It is assigned to a material.\n")
    assert len(nodes.emitter.__doc__) == 94


@pytest.mark.parametrize("class_name,native_type", [(c, t) for c, t, _ in ROWS])
def test_emitter_reached_as_child_arrives_as_its_class(class_name, native_type):
    cls = getattr(nodes.emitter, class_name)
    # In a named slot of a blend...
    blend = nodes.emitter.Linearblend("blend")
    placed = blend.setFirst(cls("first choice"))
    assert type(placed) is cls and placed.name() == "first"
    assert type(blend.getFirst()) is cls and type(blend.getSecond()) is nodes.emitter.Lambertian
    # ...and in the child list of a sum.
    total = nodes.emitter.Additive("sum")
    assert total.isListType() and total.listClass() == "emitter"
    assert type(total.setChild(cls("term"))) is cls
    assert [type(c) for c in total.getChildList()] == [cls]


def test_ies_file_is_only_named():
    # The file is read by the renderer through the working directory and search paths; naming it
    # opens nothing.
    ies = nodes.emitter.Spherical_ies("lamp")
    assert ies.setIes_file("/nonexistent/photometry.ies") is True
    assert ies.getIes_file() == "/nonexistent/photometry.ies"
    assert ies.getTilt_file() == ""  # under the "include" tilt, not selected
    assert ies.setTilt("include") is True and ies.setTilt_file("tilt.dat") is True


@pytest.mark.parametrize("fmt", ["VZXML", "VZBIN"])
def test_switched_lobe_survives_scene_round_trip(fmt):
    lobe = nodes.emitter.Gaussian("lobe")
    covariance = np.array([[50.0, 5.0], [5.0, 20.0]], dtype=np.float32)
    assert lobe.setCovariance(covariance) is False  # the anisotropic lobe is not selected yet
    assert lobe.setLobe("anisotropic") is True and lobe.setCovariance(covariance) is True
    assert lobe.setEmission("power") is True and lobe.setPower(40.0) is True
    scene = nodes.Scene("lobes")
    scene.add(lobe)
    stream = io.StringIO() if fmt == "VZXML" else io.BytesIO()
    scene.write(stream, getattr(nodes.Scene, fmt))
    data = stream.getvalue()
    back = nodes.Scene("back")
    assert back.readBytes(data.encode() if isinstance(data, str) else data)
    (read,) = back.findNodes("emitter", "gaussian", "lobe")
    assert (read.getLobe(), read.getEmission()) == ("anisotropic", "power")
    np.testing.assert_allclose(read.getCovariance(), covariance)
    assert read.getPower() == pytest.approx(40.0)
