"""nodes.image: image files used by object properties such as surface textures."""
import pytest

from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "image"
ROWS = [
    ("Linked", "linked", "image/linked"),
    ("Inline", "inline", "image/inline"),
    ("Embedded", "embedded", "image/embedded"),
    ("File", "file", "image/file"),
]


def test_image_linked_is_its_own_class():
    assert nodes.image.Linked is not nodes.normalshader.Linked


# A file image names its file through a file-name parameter; inline and embedded images carry
# their pixels as raw data (decoded float32 samples, or the bytes of an encoded image file).
@pytest.mark.parametrize("class_name, accessors", [
    ("File", ["getFile_name", "setFile_name"]),
    ("Inline", ["getRawPixels", "setRawPixels", "getWidth", "getHeight", "getChannels"]),
    ("Embedded", ["getRawData", "setRawData", "getFormatChoices"]),
])
def test_image_accessors(class_name, accessors):
    cls = getattr(nodes.image, class_name)
    assert [a for a in accessors if not hasattr(cls, a)] == []
