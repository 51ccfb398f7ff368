"""nodes.material: the optical properties of geometry surfaces."""
from nodetype_checks import *  # noqa: F401,F403  (the shared checks, run over the table below)
from vezna.nerix import nodes

CATEGORY = "material"
ROWS = [
    ("Axf_svbrdf", "axf-svbrdf", "material/axf-svbrdf"),
    ("Doublesided", "doublesided", "material/doublesided"),
    ("Blend", "blend", "material/blend"),
    ("Clone", "clone", None),
    ("Generic", "generic", "material/generic"),
    ("Idealtranspolarizer", "idealtranspolarizer", "material/idealtranspolarizer"),
    ("Idealreflpolarizer", "idealreflpolarizer", "material/idealreflpolarizer"),
    ("Linked", "linked", "material/linked"),
    ("Multi", "multi", None),
    ("Null", "null", "material/null"),
]


def test_submodule_docstring():
    assert nodes.material.__doc__ == (
        "\nMaterials control the optical properties of geometry surfaces, such as reflectance, glossiness, "
        "roughness, transparency or light emittance.\nWhen exporting the scene from a CAD software, each surface "
        "is given a material name. Some basic materials (generally diffuse) with the matching names are created "
        "in the process. After loading the scene in Vezna\u2122, you can edit these materials, to give them more "
        "realistic properties. You can also link them to existing materials, or import previously exported "
        "Vezna\u2122 materials.\n"
    )


def test_generic_material_composes_what_the_renderer_reads():
    material = nodes.material.Generic("paint")
    assert material.getEmissive() is False
    assert type(material.getBsdf()) is nodes.bsdf.Lambertian
    assert material.getBsdf().setReflectance_value(0.25)
    assert material.getBsdf().getReflectance_value() == 0.25
    # A material of another type takes the place of a doublesided material's face.
    faces = nodes.material.Doublesided("faces")
    assert type(faces.setBack(material)) is nodes.material.Generic
    assert faces.getBack().getBsdf().getReflectance_value() == 0.25


def test_multi_material_lists_materials():
    multi = nodes.material.Multi("multi")
    assert multi.isListType() and multi.listClass() == "material"
