"""nodes.text: text nodes."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "text"
ROWS = [
    ("Linked", "linked", "text/linked"),
    ("Default", "default", None),
]


def test_submodule_docstring():
    assert nodes.text.__doc__ == ""


def test_text_survives_a_scene_round_trip():
    text = "D\u00e9j\u00e0 vu \u2014 line one\nline <two> & \"three\""
    note = nodes.text.Default("note")
    assert note.setText(text)
    scene = nodes.Scene("s")
    scene.add(note)
    back = nodes.Scene("back")
    assert back.readBytes(scene.print().encode())
    (found,) = back.findNodes("text", "default", "note")
    assert found.getText() == text
