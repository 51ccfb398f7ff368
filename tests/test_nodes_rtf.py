"""nodes.rtf: ray transfer functions of imported cameras."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from nodetype_checks import class_for

CATEGORY = "rtf"
ROWS = [
    ("Spectralrtfs", "spectralrtfs", "rtf/spectralrtfs"),
    ("Linked", "linked", "rtf/linked"),
    ("Rtf", "rtf", "rtf/rtf"),
]


def test_rtf_type_named_like_its_category():
    assert class_for("rtf", "rtf") is not class_for("rtf", "linked")


def test_imported_data_is_read_only():
    # What the camera importer writes is raw data and read-only text, not editable parameters.
    from vezna.nerix import nodes

    rtf = nodes.rtf.Rtf("r")
    assert hasattr(rtf, "getSource") and not hasattr(rtf, "setSource")
    assert rtf.getRawCoefficients().dtype.name == "float64"
    spectral = nodes.rtf.Spectralrtfs("s")
    assert spectral.isListType() and spectral.listClass() == "rtf"
