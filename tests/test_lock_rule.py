"""Messages and callbacks never run under a library lock: a message callback may call the library
back, or let the interpreter lock go, without a deadlock. Each scenario runs in a subprocess with
a timeout, so a deadlock fails instead of hanging."""
import subprocess
import sys

from vezna import nerix


def run_script(code, timeout=30):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)


def test_a_message_callback_may_call_the_library_that_logged():
    code = (
        "from vezna import nerix\n"
        "seen = []\n"
        "nerix.onMessage(lambda msg, level: seen.append(nerix.listOpenCLDevices()))\n"
        "print(nerix.init(True, 'no such device'), seen)\n"
    )
    proc = run_script(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False [[]]"


def test_a_message_callback_that_lets_the_interpreter_lock_go():
    # One thread logs from inside the library; its callback gives the interpreter lock away, and
    # another thread that then holds it calls into the same part of the library.
    code = (
        "import threading, time\n"
        "from vezna import nerix\n"
        "nerix.onMessage(lambda msg, level: time.sleep(0))\n"
        "def logging():\n"
        "    for _ in range(200):\n"
        "        nerix.init(True, 'no such device')\n"
        "def listing():\n"
        "    for _ in range(2000):\n"
        "        nerix.listOpenCLDevices()\n"
        "threads = [threading.Thread(target=logging), threading.Thread(target=listing)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "print('ok')\n"
    )
    proc = run_script(code)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def test_bytes_that_are_not_utf8_arrive_escaped(hooks):
    seen = []
    nerix.onMessage(lambda msg, level: seen.append(msg))
    try:
        hooks.nerixTest_log(16, "refused: caf\xe9 is not valid".encode("latin-1"), False)
        hooks.nerixTest_log(16, b"na\xefve " + "été".encode(), True)  # from another thread
    finally:
        nerix.onMessage(None)
    assert seen == ["refused: caf\\xe9 is not valid", "na\\xefve été"]


def test_a_scene_holding_a_latin1_byte_is_reported_readably(monkeypatch):
    raised, seen = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: raised.append(info.exc_value))
    scene = nerix.nodes.Scene("source")
    scene.add(nerix.nodes.environment.Uniform("sky"))
    data = scene.print().encode().replace(b'<param name="radiance_value"', b'<param name="caf\xe9"', 1)
    nerix.onMessage(lambda msg, level: seen.append(msg))
    try:
        nerix.nodes.Scene("reader").readBytes(data)
    finally:
        nerix.onMessage(None)
    assert raised == [] and seen, (raised, seen)
