"""nodes.roughness: surface slope distributions."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "roughness"
ROWS = [
    ("Trowbridge", "trowbridge", "roughness/trowbridge"),
    ("Beckmann", "beckmann", "roughness/beckmann"),
    ("Phong", "phong", "roughness/phong"),
    ("Ashikhminshirley", "ashikhminshirley", "roughness/ashikhminshirley"),
    ("Map", "map", "roughness/map"),
    ("Linked", "linked", None),
    ("Mix", "mix", "roughness/mix"),
    ("Isotable", "isotable", "roughness/isotable"),
    ("Flat", "flat", "roughness/flat"),
    ("Ward", "ward", "roughness/ward"),
    ("Cosine", "cosine", "roughness/cosine"),
]


def test_same_name_in_other_categories_is_another_class():
    assert nodes.roughness.Phong is not nodes.bsdf.Phong
    assert nodes.roughness.Linked is not nodes.scattering.Linked


def test_mix_takes_any_roughness_and_gives_it_back_as_its_class():
    mix = nodes.roughness.Mix("m")
    assert type(mix.getFirst()) is nodes.roughness.Trowbridge
    added = mix.setFirst(nodes.roughness.Cosine("c"))
    assert type(added) is nodes.roughness.Cosine and added.name() == "first"
    assert type(mix.getFirst()) is nodes.roughness.Cosine
