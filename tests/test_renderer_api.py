"""The Renderer and Server classes: enumerations, argument handling and callback slots."""
import io
import time

import pytest

from vezna import nerix

Renderer = nerix.Renderer


def test_enumerations_are_exported_onto_the_class():
    assert Renderer.spp is Renderer.stat_type.spp or Renderer.spp == Renderer.stat_type.spp
    assert int(Renderer.haltspp) == 7 and int(Renderer.stopping) == 3 and int(Renderer.nochange) == 2
    assert Renderer.idle == Renderer.state.idle and Renderer.state(2) == Renderer.paused
    assert Renderer.stat_type(2) == Renderer.spp
    assert ".nerix.Renderer.onFinish" in Renderer.halt_cond.__doc__


def test_enumeration_arguments_refuse_plain_integers():
    r = Renderer()
    with pytest.raises(TypeError):
        r.getStatistic(2)
    assert r.getStatistic(Renderer.stat_type(2)) == 0.0
    with pytest.raises(TypeError):
        r.setHaltCondition(0, 10, 1)
    r.setHaltCondition(time=0, spp=10, action=Renderer.stops)
    assert r.getStatistic(Renderer.haltspp) == 10.0


@pytest.mark.parametrize(
    "args, error",
    [(("abc", -1), ValueError), (("abc", 4), ValueError), (("abc", 2**32), OverflowError), ((b"abc", 1.5), TypeError)],
)
def test_start_data_checks_its_size(args, error):
    with pytest.raises(error):
        Renderer().startData(*args)


@pytest.mark.parametrize("content", [bytearray(b"x"), None, [1]])
def test_start_data_refuses_other_file_contents(content):
    class Fake:
        def seek(self, pos):
            pass

        def read(self):
            return content

    with pytest.raises(ValueError, match="startData ERROR wrong file_obj type"):
        Renderer().startData(Fake())


def test_start_refusals_without_a_scene():
    r = Renderer()
    r.addLocalNode()
    assert r.start(None) is False
    assert r.start(nerix.nodes.Scene("empty")) is False
    assert r.startData(io.BytesIO(b"not a scene")) is False
    assert r.togglePause(True) is False  # nothing is rendering
    r.stop()  # does nothing when idle


def test_callback_slots_take_callables_or_none():
    r = Renderer()
    for setter in (r.onChange, r.onUpdate, r.onFinish, r.onStatisticsUpdate, r.onMessage):
        setter(lambda *a: None)
        setter(None)
        with pytest.raises(TypeError):
            setter(5)
    assert "Callable[[vezna.nerix.Renderer.state], None]" in Renderer.onChange.__doc__


def test_set_parameter_overloads():
    r = Renderer()
    r.setParameter("num_threads", 4)
    r.setParameter("setup", "main")
    with pytest.raises(TypeError):
        r.setParameter("num_threads", 2.5)


def test_server_arguments():
    s = nerix.Server()
    with pytest.raises(TypeError):
        s.setParameter("num_threads", 4)
    with pytest.raises(TypeError):
        s.onBusyStateChange(3)
    s.onBusyStateChange(None)


def test_exit_while_rendering_with_a_renderer_held_by_its_callbacks():
    import os
    import subprocess
    import sys

    demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples")
    code = (
        "import sys, time\n"
        f"sys.path.insert(0, {demo!r})\n"
        "import demo\n"
        "from vezna import nerix\n"
        "scene = demo.build_scene(64, 48)\n"
        "r = nerix.Renderer()\n"
        "r.onStatisticsUpdate(lambda: r.getStatistic(nerix.Renderer.spp))\n"  # a cycle: r holds it
        "r.onUpdate(lambda raw: raw.width())\n"
        "r.addLocalNode()\n"
        "assert r.start(scene)\n"
        "time.sleep(0.3)\n"
        "r.updateRaw()\n"
        "print('leaving')\n"
    )
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0 and "leaving" in out.stdout, out.stdout + out.stderr


def test_a_misspelt_renderer_parameter_is_named_in_a_warning():
    from renderscene import Watcher

    r = Renderer()
    w = Watcher(r)
    r.setParameter("num_thread", 4)
    r.setParameter("libary_paths", "lib")
    for name, value in [("num_threads", 2), ("setup", "main"), ("library_paths", ""), ("output_raw", "false")]:
        r.setParameter(name, value)
    assert w.wait(lambda w: len(w.messages) >= 2, timeout=10)
    time.sleep(0.2)  # any message about the known names would have come by now
    texts = [text for _, text, _ in w.messages]
    assert len(texts) == 2, texts
    for (_, text, level), name in zip(w.messages, ("num_thread", "libary_paths")):
        assert f'"{name}" is not a renderer parameter' in text and "num_threads" in text
        assert level == nerix.messageType.Warning
