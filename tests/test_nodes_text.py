from nodetype_suite import NodeCategorySuite, pytest_generate_tests  # noqa: F401


class TestText(NodeCategorySuite):
    category = "text"
    doc = ""
    classes = [
        ("Linked", "linked", "text/linked"),
        ("Default", "default", None),
    ]
    values = {
        "linked": [("file", "/library/notes.vzxml"), ("node", "credits"), ("embed", True)],
        "default": [
            ("text", "D\u00e9j\u00e0 vu \u2014 line one\nline <two> & \"three\""),
            ("format", "markdown"),
            ("language", "fr"),
        ],
    }
