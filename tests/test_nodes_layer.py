"""nodes.layer: layer sets, layer visibility and material overrides."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "layer"
ROWS = [
    ("Linked", "linked", "layer/linked"),
    ("Generic", "generic", "layer/generic"),
]


def test_submodule_docstring():
    assert nodes.layer.__doc__ == (
        "\nA Layer set is an object which stores layer visibility and materials overrides.\n"
        "Defining multiple layer set objects allows storing various scene configurations and recalling them quickly.\n"
    )


def test_layer_sets_hold_layers():
    main = nodes.layer.Generic("main")
    assert main.isListType() and main.listClass() == "layer"
    main.setChild(nodes.layer.Generic("night"))
    assert type(main.getListChild("night")) is nodes.layer.Generic
    # The material override is a choice whose sub-parameters exist only while it is selected.
    assert main.setOverride("material") and main.setMaterial("chrome")
    assert (main.getOverride(), main.getMaterial()) == ("material", "chrome")
