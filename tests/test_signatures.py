"""Signature texts name Python classes, each overload its own; the start-up order stays visible."""
import re
import types

import pytest

from vezna import nerix

nodes = nerix.nodes
G = nodes.geometries


def docstrings():
    """(path, docstring) of the module, its submodules, classes and their members."""
    seen = set()

    def walk(obj, path):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        for name, value in vars(obj).items():
            here = f"{path}.{name}"
            doc = getattr(value, "__doc__", None)
            if isinstance(doc, str):
                yield here, doc
            if isinstance(value, types.ModuleType) and value.__name__.startswith("vezna.nerix"):
                yield from walk(value, here)
            elif isinstance(value, type) and value.__module__.startswith("vezna.nerix"):
                yield from walk(value, here)

    yield from walk(nerix, "nerix")


def test_no_signature_shows_a_cpp_name():
    docs = dict(docstrings())
    assert len(docs) > 3000  # every class and method was reached
    # "::" followed by a name is a C++ scope; the reST directives (".. note::") end with it.
    cpp = {path: line for path, doc in docs.items() for line in doc.splitlines() if re.search(r"\w::\w", line)}
    assert cpp == {}


def overload_signatures(function):
    return [line for line in function.__doc__.splitlines() if re.match(rf"(\d+\. )?{function.__name__}\(", line)]


@pytest.mark.parametrize("argument, result", [
    ("node: vezna.nerix.nodes.Node", "vezna.nerix.nodes.Node"),
    ("mesh: vezna.nerix.nodes.geometries.Mesh", "vezna.nerix.nodes.geometries.Mesh"),
    ("cone: vezna.nerix.nodes.geometries.Cone", "vezna.nerix.nodes.geometries.Cone"),
    ("sphere: vezna.nerix.nodes.geometries.Sphere", "vezna.nerix.nodes.geometries.Sphere"),
])
def test_each_scene_add_overload_returns_its_own_class(argument, result):
    [line] = [s for s in overload_signatures(nodes.Scene.add) if f", {argument}," in s]
    assert line.endswith(f"keepOriginal: bool = True) -> {result}")


@pytest.mark.parametrize("method, cls", [("getMeshes", "Mesh"), ("getSpheres", "Sphere"), ("getCones", "Cone")])
def test_typed_geometry_lists_name_their_class(method, cls):
    assert overload_signatures(getattr(nodes.Scene, method)) == [
        f"{method}(self: vezna.nerix.nodes.Scene) -> list[vezna.nerix.nodes.geometries.{cls}]"]


def test_the_typed_results_are_of_their_class():
    scene = nodes.Scene("s")
    added = [scene.add(G.Cone("c", 0.5)), scene.add(G.Sphere("s", 1.0), keepOriginal=False)]
    assert [type(a) for a in added] == [G.Cone, G.Sphere]
    assert [type(g) for g in scene.getCones() + scene.getSpheres()] == [G.Cone, G.Sphere]


def test_renderer_start_names_scene_by_its_python_name():
    assert "2. start(self: vezna.nerix.Renderer, scene: vezna.nerix.nodes.Scene) -> bool" in \
        overload_signatures(nerix.Renderer.start)


def public(module):
    return [name for name in vars(module) if not name.startswith("__")]


def test_start_up_order_of_the_module_contents():
    top = public(nerix)
    assert top[top.index("Image8bitInfo"):] == [
        "Image8bitInfo", "CRawHandler", "Raw", "CServerHandler", "Server", "CRendererHandler", "Renderer", "nodes"]
    inside = public(nodes)
    assert inside[:3] == ["CNodeHandler", "Node", "intlaw"]
    assert inside[-7:] == ["environment", "rtf", "geometries", "CInstanceHandler", "Instance", "CSceneHandler", "Scene"]
    assert [name for name in vars(nodes.Scene) if not name.startswith("_")][:3] == ["Format", "VZXML", "VZBIN"]
