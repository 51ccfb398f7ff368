"""nodes.output: result images, tables, BSDF files and glare reports, each with its filter list."""
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from nodetype_checks import class_for, load_catalogue
from vezna.nerix import nodes

CATEGORY = "output"
ROWS = [
    ("Linked", "linked", None),
    ("Glarereport", "glarereport", "output/glarereport"),
    ("Glaremap", "glaremap", "output/glaremap"),
    ("Table", "table", "output/table"),
    ("Bsdf", "bsdf", "output/bsdf"),
    ("Special", "special", "output/specialdisplay"),
    ("Channelimage", "channelimage", "output/channelimage"),
    ("Rgbimage", "rgbimage", "output/rgbimage"),
]

# What the raw results report of an output: the formats it writes (the choices of its "format"
# parameter) and its default format (the choice selected on a new node).
FORMATS = {
    "glarereport": (["html", "csv", "txt"], "html"),
    "glaremap": (["png", "jpg", "exr", "hdr"], "png"),
    "table": (["csv"], "csv"),
    "bsdf": (["csv"], "csv"),
    "special": (["png", "jpg", "exr", "hdr"], "png"),
    "channelimage": (["exr", "hdr", "png", "jpg"], "exr"),
    "rgbimage": (["png", "jpg", "exr", "hdr"], "png"),
}


def test_every_output_but_linked_has_formats_and_a_filter_list():
    catalogue = {t["type"]: t for t in load_catalogue(CATEGORY)["types"]}
    assert set(catalogue) == set(FORMATS) | {"linked"}
    assert "list" not in catalogue["linked"] and "children" not in catalogue["linked"]
    for native_type, (formats, default) in FORMATS.items():
        entry = catalogue[native_type]
        assert entry["list"] == "filter", native_type
        fmt = next(p for p in entry["parameters"] if p["name"] == "format")
        assert (fmt["type"], [c["name"] for c in fmt["choices"]], fmt["default"]) == (10, formats, default)


@pytest.mark.parametrize("native_type", sorted(FORMATS))
def test_formats_and_filter_list_through_the_accessors(native_type):
    out = class_for(CATEGORY, native_type)("o")
    assert (out.getFormatChoices(), out.getFormat()) == FORMATS[native_type]
    assert out.isListType() and out.listClass() == "filter" and out.getChildList() == []
    gain = nodes.Node("filter", "gain", "g")
    if not gain.isValid():
        pytest.skip("filter/gain is not in the catalogue yet")
    added = out.setChild(gain)
    assert (added.className(), added.name()) == ("filter", "g")
    assert [(f.className(), f.typeName()) for f in out.getChildList()] == [("filter", "gain")]


def test_linked_output_composes_nothing():
    out = nodes.output.Linked("o")
    assert not out.isListType() and out.children() == []
