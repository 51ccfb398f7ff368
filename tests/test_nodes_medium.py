"""nodes.medium: media, the optical properties of volumes."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)

CATEGORY = "medium"
ROWS = [
    ("Mie", "mie", "medium/mie"),
    ("Simple", "simple", "medium/simple"),
    ("Linked", "linked", "medium/linked"),
]
