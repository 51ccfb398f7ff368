"""nodes.environment: environments, light sources at infinity."""
import numpy as np
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "environment"
ROWS = [
    ("Preetham", "preetham", "environment/preetham"),
    ("Envmap", "envmap", "environment/envmap"),
    ("Directsun", "directsun", "environment/directsun"),
    ("Disc", "disc", "environment/disc"),
    ("Linked", "linked", "environment/linked"),
    ("Ciesky", "ciesky", "environment/ciesky"),
    ("Black", "black", None),
    ("Additive", "additive", "environment/additive"),
    ("Hosek", "hosek", "environment/hosek"),
    ("Perezsky", "perezsky", "environment/perezsky"),
    ("Uniform", "uniform", "environment/uniform"),
]


def test_uniform_radiance_as_value_or_spectrum():
    sky = nodes.environment.Uniform("sky")
    assert sky.getRadiance() == "value" and sky.getRadiance_value() == pytest.approx(1.0)
    assert sky.setRadiance("spectrum") is True
    spectrum = {"wavelength": np.array([400.0, 700.0]), "radiance": np.array([0.5, 2.0])}
    assert sky.setRadiance_spectrum(spectrum) is True
    np.testing.assert_array_equal(sky.getRadiance_spectrum()["radiance"], [0.5, 2.0])


@pytest.mark.parametrize("cls", [nodes.environment.Preetham, nodes.environment.Hosek, nodes.environment.Ciesky,
                                 nodes.environment.Perezsky, nodes.environment.Directsun])
def test_sun_given_by_a_direction(cls):
    sky = cls("sky")
    assert sky.getSun_position() == "direction"
    assert sky.setSun_direction(np.array([0.0, 0.0, 1.0], dtype=np.float32)) is True
    np.testing.assert_allclose(sky.getSun_direction(), [0.0, 0.0, 1.0])
