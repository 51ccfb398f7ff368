"""nodes.setup: setups, the main simulation parameters of a scene."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "setup"
ROWS = [
    ("Default", "default", "setup"),
    ("Linked", "linked", None),
]


def test_what_the_renderer_reads():
    setup = nodes.setup.Default("setup")
    # Halt settings: zero means no limit.
    assert (setup.getMax_samples_per_pixel(), setup.getMax_time()) == (0, 0.0)
    for stem, value in [("Instrument", "camera"), ("Environment", "sky"), ("Layerset", "main"),
                        ("Max_samples_per_pixel", 256), ("Max_time", 30.5)]:
        assert getattr(setup, "set" + stem)(value) is True
        assert getattr(setup, "get" + stem)() == value


def test_active_setup_of_a_scene():
    scene = nodes.Scene("s")
    scene.add(nodes.setup.Default("day"))
    assert scene.setActiveSetup("day") is True
    assert scene.getActiveSetup() == "day"
    layers = nodes.layer.Generic("main")
    setup = scene.findNodes("setup", "default", "day")[0]
    assert isinstance(setup.setLayers(layers), nodes.layer.Generic)
