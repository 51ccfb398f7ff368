"""The render server and remote render nodes, over the loopback address only.

The server runs in a subprocess; every wait has a timeout, so a deadlock fails instead of hanging.
Jobs use the test scenes of the hooks library ("nerix-test-scene W H"), so they run before the
scene library can load real scenes.
"""
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from vezna import nerix

Renderer = nerix.Renderer
SCENE = b"nerix-test-scene 12 8"

SERVER_SCRIPT = r"""
import ctypes, os, sys
from vezna import nerix
if os.environ.get("NERIX_SERVER_TEST_SCENES") == "1":
    hooks = ctypes.CDLL(os.environ["NERIX_TEST_HOOKS"])
    hooks.nerixTest_useTestScenes.argtypes = [ctypes.c_bool]
    hooks.nerixTest_useTestScenes(True)
if os.environ.get("NERIX_SERVER_SEND_TIME_MS"):
    # A client that stops reading is given up after this instead of half a minute.
    ctypes.CDLL(os.environ["NERIX_TEST_HOOKS"]).nerixTest_setSendTime(int(os.environ["NERIX_SERVER_SEND_TIME_MS"]))
server = nerix.Server()
if os.environ.get("NERIX_SERVER_HEADROOM"):
    # Little memory beyond what the process already has: a large job cannot get its image.
    import resource
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = size + int(os.environ["NERIX_SERVER_HEADROOM"])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
if os.environ.get("NERIX_SERVER_FORWARD_LOG") == "1":
    # The server's log shown on the client, as the documentation of sendMessage suggests.
    nerix.onMessage(lambda msg, level: server.sendMessage(msg, int(level)))
else:
    nerix.onMessage(lambda *a: None)
for key, value in (a.split("=", 1) for a in sys.argv[1:]):
    server.setParameter(key, value)
server.onBusyStateChange(lambda busy: print("busy", busy, flush=True))
print("port", server.open(0), flush=True)
for line in sys.stdin:
    command, _, text = line.rstrip("\n").partition(" ")
    if command == "msg":
        server.sendMessage(text, 8)
    elif command == "quit":
        break
server.close()
print("closed", flush=True)
"""


class ServerProcess:
    """A render server in a subprocess, driven through its standard input and output."""

    def __init__(self, cwd=None, test_scenes=True, forward_log=False, headroom=None, send_time_ms=None, **parameters):
        args = [f"{k}={v}" for k, v in parameters.items()]
        env = dict(os.environ, NERIX_SERVER_TEST_SCENES="1" if test_scenes else "0",
                   NERIX_SERVER_FORWARD_LOG="1" if forward_log else "0",
                   NERIX_SERVER_HEADROOM=str(headroom or ""), NERIX_SERVER_SEND_TIME_MS=str(send_time_ms or ""))
        if headroom:
            env["MALLOC_ARENA_MAX"] = "1"  # threads take no address space for arenas of their own
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVER_SCRIPT, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=cwd,
            env=env,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        first = self.next_line()
        assert first.startswith("port "), first
        self.port = int(first.split()[1])
        assert self.port > 0
        self.host = f"127.0.0.1:{self.port}"

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def next_line(self, timeout=30):
        return self.lines.get(timeout=timeout)

    def memory(self):
        """The server process's resident memory now and at its peak, in bytes."""
        with open(f"/proc/{self.proc.pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        return {key: int(fields[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM")}

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=10)


@pytest.fixture
def server(test_scenes):
    proc = ServerProcess()
    yield proc
    proc.stop()


class Watcher:
    """Collects a renderer's states and messages; waits with timeouts."""

    def __init__(self, renderer):
        self.states = []
        self.messages = []
        self.idle = threading.Event()
        self.event = threading.Condition()
        renderer.onChange(self._state)
        renderer.onMessage(self._message)

    def _state(self, state):
        self.states.append(state)
        if state == Renderer.idle:
            self.idle.set()

    def _message(self, node, text, level):
        with self.event:
            self.messages.append((node, text, level))
            self.event.notify_all()

    def wait_message(self, text, timeout=20):
        with self.event:
            return self.event.wait_for(lambda: any(text in m[1] for m in self.messages), timeout)


def remote_renderer(host, local=False, token=None):
    r = Renderer()
    r.setParameter("num_threads", 1)
    if token is not None:
        r.setParameter("auth_token", token)
    r.setParameter("remote_host", host)
    r.addRemoteNode()
    if local:
        r.addLocalNode()
    return r


def renders_on(server, token=None):
    """Renders one sample per pixel on the server alone: it is free and serving."""
    r = remote_renderer(server.host, token=token)
    w = Watcher(r)
    r.setHaltCondition(time=0, spp=1, action=Renderer.stops)
    assert r.startData(SCENE, len(SCENE))
    assert w.idle.wait(30)
    return r, w


def wait_for(predicate, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def test_server_ports_in_process():
    s = nerix.Server()
    port = s.open(0)
    assert port > 0
    assert s.open(0) == port  # already listening
    s.openAsync(0)  # does nothing
    assert s.open(port + 1) == port
    other = nerix.Server()
    second = other.open(port)  # busy port: another one
    assert second > 0 and second != port
    other.close()
    s.close()
    s.close()  # closed twice
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2)
    s.openAsync(0)
    assert s.open(0) > 0  # waits for the asynchronous open
    s.sendMessage("nobody is connected", 4)
    s.sendMessage("nobody is connected", 4, name="node")
    with pytest.raises(TypeError):
        s.setParameter("num_threads", 4)
    s.setParameter("num_threads", "4")


def test_bind_address_other_than_loopback_needs_a_token():
    s = nerix.Server()
    s.setParameter("bind_address", "0.0.0.0")
    assert s.open(0) == 0


def test_remote_and_local_nodes_render_together(server):
    r = remote_renderer(server.host, local=True)
    w = Watcher(r)
    assert r.startData(SCENE, len(SCENE))
    assert server.next_line() == "busy True"
    server.send("msg hello from the server")
    assert w.wait_message("hello from the server")
    # The name the server gave, and the server named in the text.
    assert ("server", f"render server {server.host}: hello from the server", nerix.messageType.Warning) in w.messages
    assert wait_for(lambda: r.getStatistic(Renderer.spp) >= 3)
    r.stop()
    assert w.idle.wait(30)
    assert server.next_line() == "busy False"
    assert r.getStatistic(Renderer.samples) == pytest.approx(r.getStatistic(Renderer.spp) * 12 * 8)
    assert w.states[0] == Renderer.running and w.states[-2:] == [Renderer.stopping, Renderer.idle]


def test_remote_node_alone_brings_its_samples(server):
    r = remote_renderer(server.host)
    w = Watcher(r)
    r.setHaltCondition(time=0, spp=5, action=Renderer.stops)
    assert r.startData(SCENE, len(SCENE))
    assert w.idle.wait(30)
    assert r.getStatistic(Renderer.spp) >= 5  # every sample came from the server
    assert [server.next_line(), server.next_line()] == ["busy True", "busy False"]


def test_local_remote_server(test_scenes):
    r = Renderer()
    r.setParameter("num_threads", 1)
    r.setParameter("local_remote_server", "true")
    r.addRemoteNode()
    w = Watcher(r)
    r.setHaltCondition(time=0, spp=4, action=Renderer.stops)
    assert r.startData(SCENE, len(SCENE))
    assert w.idle.wait(30)
    assert r.getStatistic(Renderer.spp) >= 4


def sample_counts(raw):
    return raw.metaPixels("spp")


@pytest.mark.parametrize("target", [3, 8])
@pytest.mark.parametrize("local", [True, False], ids=["local and remote", "remote only"])
def test_an_spp_target_holds_with_remote_nodes(test_scenes, target, local):
    # A pass of the 12x8 test scene takes microseconds: a server rendering on until it hears of
    # the target would overshoot it by thousands of samples per pixel.
    r = Renderer()
    r.setParameter("num_threads", 1)
    r.setParameter("local_remote_server", "true")
    r.addRemoteNode()
    if local:
        r.addLocalNode()
    w = Watcher(r)
    results = []
    r.onFinish(lambda raw: results.append(raw.copy()))
    r.setHaltCondition(time=0, spp=target, action=Renderer.stops)
    assert r.startData(SCENE, len(SCENE))
    assert w.idle.wait(30)
    assert not any(level >= nerix.messageType.Warning for _, _, level in w.messages), w.messages
    assert len(results) == 1
    counts = sample_counts(results[0])
    # At the target, give or take one pass of one node (one sample in every pixel).
    assert counts.min() >= target and counts.max() <= target + 1
    # The statistics count the samples the result holds.
    assert r.getStatistic(Renderer.samples) == counts.sum()
    assert r.getStatistic(Renderer.spp) == pytest.approx(results[0].SPP())


@pytest.mark.parametrize("action", [Renderer.stops, Renderer.nochange], ids=["stops", "nochange"])
def test_time_and_spp_halts_with_a_remote_node(server, action):
    r = remote_renderer(server.host, local=True)
    w = Watcher(r)
    results = []
    r.onFinish(lambda raw: results.append(raw.copy()))
    r.setHaltCondition(time=0.3, spp=0, action=Renderer.stops)
    assert r.startData(SCENE, len(SCENE))
    assert w.idle.wait(30)
    assert server.next_line() == "busy True" and server.next_line() == "busy False"
    assert r.getStatistic(Renderer.time) >= 0.3
    assert r.getStatistic(Renderer.samples) == sample_counts(results[-1]).sum() > 0
    # A target that changes nothing: the render reaches it, says so and renders on freely.
    results.clear()
    w.idle.clear()
    r.setHaltCondition(time=0, spp=5, action=action)
    assert r.startData(SCENE, len(SCENE))
    assert wait_for(lambda: results)
    assert server.next_line() == "busy True"
    assert sample_counts(results[0]).min() >= 5 and sample_counts(results[0]).max() <= 6
    if action == Renderer.nochange:
        assert wait_for(lambda: r.getStatistic(Renderer.spp) >= 50)
        r.stop()
    assert w.idle.wait(30)
    assert server.next_line() == "busy False"
    assert r.getStatistic(Renderer.samples) == sample_counts(results[-1]).sum()


def test_refusals(test_scenes):
    guarded = ServerProcess(auth_token="open sesame")
    try:
        for token in (None, "wrong"):
            r = remote_renderer(guarded.host, token=token)
            w = Watcher(r)
            assert r.startData(SCENE, len(SCENE)) is False
            assert w.wait_message("authentication failed")
            assert not any("open sesame" in m[1] for m in w.messages)
        # The right token renders; a second client meanwhile is refused.
        first = remote_renderer(guarded.host, token="open sesame")
        fw = Watcher(first)
        assert first.startData(SCENE, len(SCENE))
        assert guarded.next_line() == "busy True"
        second = remote_renderer(guarded.host, token="open sesame")
        sw = Watcher(second)
        assert second.startData(SCENE, len(SCENE)) is False
        assert sw.wait_message("the server is busy with another client")
        first.stop()
        assert fw.idle.wait(30)
        assert guarded.next_line() == "busy False"
    finally:
        guarded.stop()


def test_scene_file_names_stay_in_the_servers_working_directory(server, tmp_path):
    # The file exists for the client, not in the server's working directory.
    saved = nerix.getWorkDir()
    nerix.setWorkDir(str(tmp_path))
    try:
        (tmp_path / "scene.txt").write_bytes(SCENE)
        r = remote_renderer(server.host)
        w = Watcher(r)
        assert r.start("scene.txt") is False
        assert w.wait_message("does not exist on the server")
        r2 = remote_renderer(server.host)
        w2 = Watcher(r2)
        (tmp_path / "sub").mkdir()
        assert r2.start("sub/../scene.txt") is False
        assert w2.wait_message('must not contain ".."')
    finally:
        nerix.setWorkDir(saved)


PROTOCOL_VERSION = 4
NO_PASS_LIMIT = 2**64 - 1


def frame(frame_type, body, length=None):
    return struct.pack("<IHHI", 0x50525A56, frame_type, 0, len(body) if length is None else length) + body


def text(data):
    return struct.pack("<I", len(data)) + data


def hello_frame(token=b""):
    return frame(1, struct.pack("<I", PROTOCOL_VERSION) + text(token))


def job_frame(scene, pass_limit=NO_PASS_LIMIT, seed=7):
    """A job with the scene's bytes and no parameters."""
    return frame(3, struct.pack("<QQI", seed, pass_limit, 0) + b"\x01" + text(scene))


def read_error(sock):
    data = b""
    sock.settimeout(10)
    while len(data) < 12:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    magic, frame_type, _, length = struct.unpack("<IHHI", data[:12])
    while len(data) < 12 + length:
        data += sock.recv(4096)
    assert magic == 0x50525A56 and frame_type == 12
    (n,) = struct.unpack("<I", data[12:16])
    return data[16 : 16 + n].decode()


@pytest.mark.parametrize(
    "payload, reason",
    [
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "not a render protocol frame"),
        (frame(1, b"", length=1 << 30), "oversized hello frame"),
        (frame(1, b"", length=(16 << 10) + 9), "oversized hello frame"),  # more than a version and a token
        (frame(5, b"", length=(256 << 20) + (64 << 10) + 1), "oversized progress frame"),
        (frame(1, b"\x01\x00"), "malformed hello frame"),
    ],
)
def test_faulty_frames_then_the_server_keeps_serving(server, payload, reason):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(payload)
        assert reason in read_error(sock)
    renders_on(server)


def write_demo_scene(path):
    """A small scene of the renderer's own node types: a camera under a uniform sky."""
    n = nerix.nodes
    if not hasattr(n.instrument, "Stdcam") or not hasattr(n.environment, "Uniform"):
        pytest.skip("the camera and environment node types are not available")
    scene = n.Scene("demo")
    camera = n.instrument.Stdcam("camera")
    camera.setXresolution(24)
    camera.setYresolution(16)
    setup = n.setup.Default("main")
    setup.setInstrument("camera")
    setup.setEnvironment("sky")
    for node in (setup, camera, n.environment.Uniform("sky")):
        scene.add(node)
    path.write_text(scene.print())


@pytest.mark.parametrize("local", [True, False], ids=["remote+local", "remote only"])
def test_scene_file_rendered_on_a_server_and_a_local_node(tmp_path, local):
    write_demo_scene(tmp_path / "demo.vzxml")
    server = ServerProcess(cwd=str(tmp_path), test_scenes=False)
    saved = nerix.getWorkDir()
    nerix.setWorkDir(str(tmp_path))
    try:
        r = remote_renderer(server.host, local=local)
        w = Watcher(r)
        results = []
        finished = threading.Event()
        r.onFinish(lambda raw: (results.append(raw.copy()), finished.set()))
        r.setHaltCondition(time=0, spp=6, action=Renderer.stops)
        assert r.start("demo.vzxml")  # the network form: a name in the working directories
        assert finished.wait(30)
        assert w.idle.wait(30)
        assert [server.next_line(), server.next_line()] == ["busy True", "busy False"]
        raw = results[-1]
        assert raw.isValid() and (raw.width(), raw.height()) == (24, 16)
        # The result holds every sample the statistics count, the server's included.
        assert raw.SPP() == pytest.approx(r.getStatistic(Renderer.spp))
        assert raw.SPP() >= 6
        assert len(results) == 1
    finally:
        nerix.setWorkDir(saved)
        server.stop()


def read_frame(sock):
    """One frame as (type, body); None once the peer has closed the connection."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    header = exactly(12)
    if header is None:
        return None
    magic, frame_type, _, length = struct.unpack("<IHHI", header)
    assert magic == 0x50525A56
    return frame_type, exactly(length)


def text_field(body, at=0):
    (n,) = struct.unpack_from("<I", body, at)
    return body[at + 4 : at + 4 + n].decode()


def test_a_server_forwarding_its_log_survives_a_faulty_frame_during_a_job(test_scenes):
    server = ServerProcess(forward_log=True)
    try:
        hello = hello_frame()  # no token
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            sock.sendall(hello)
            assert read_frame(sock)[0] == 2  # welcome
            sock.sendall(job_frame(SCENE))
            while read_frame(sock)[0] != 4:  # started
                pass
            assert server.next_line() == "busy True"
            sock.sendall(hello)  # no frame for a running job: the server logs it and closes
            errors, logs = [], []
            while (f := read_frame(sock)) is not None:
                if f[0] == 12:
                    errors.append(text_field(f[1]))
                elif f[0] == 6:
                    logs.append(text_field(f[1], 4 + 4 + struct.unpack_from("<I", f[1], 4)[0]))
        assert errors == ["unexpected hello frame"]
        assert any("unexpected hello frame" in text for text in logs), logs  # forwarded by sendMessage
        assert server.next_line() == "busy False"
        # It goes on serving.
        renders_on(server)
        assert server.next_line() == "busy True"
    finally:
        server.stop()


def test_a_job_too_large_for_the_servers_memory_is_refused_and_the_server_goes_on(test_scenes):
    server = ServerProcess(headroom=150 << 20, num_threads="1")
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as sock:
            sock.sendall(hello_frame())
            assert read_frame(sock)[0] == 2
            sock.sendall(job_frame(b"nerix-test-scene 2048 2048"))  # about 240 MB of accumulators
            while (f := read_frame(sock)) is not None and f[0] != 12:
                pass
            assert f is not None and text_field(f[1]) == "not enough memory on the server for this job"
        assert [server.next_line(), server.next_line()] == ["busy True", "busy False"]
        r, w = renders_on(server)
        assert not any(level == nerix.messageType.Error for _, _, level in w.messages), w.messages
    finally:
        server.stop()


def test_jobs_use_the_servers_own_library_paths():
    from renderscene import Watcher as ResultWatcher, build_scene, local_renderer, pixel_rays, sphere_distance
    from vezna import VZLIB_PATH

    link = nerix.nodes.material.Linked("from library")
    link.setFile("materials.vzxml")
    link.setNode("matte_grey")
    data = build_scene(spheres=[("ball", (0.0, 0.0, 0.0), 1.0, link)]).print().encode()

    def ball(renderer):
        w = ResultWatcher(renderer)
        renderer.setHaltCondition(time=0, spp=4, action=Renderer.stops)
        assert renderer.startData(data, len(data))
        assert w.wait_idle() and len(w.finished) == 1
        o, d = pixel_rays()
        inside = sphere_distance(o, d, (0.0, 0.0, 0.0), 1.0)[1] < -0.1
        return w.finished[0].pixels()[:, :, 1][inside].mean()

    server = ServerProcess(test_scenes=False, library_paths=VZLIB_PATH)
    try:
        remote = ball(remote_renderer(server.host))
    finally:
        server.stop()
    local = local_renderer()
    local.setParameter("library_paths", VZLIB_PATH)
    grey = ball(local_renderer())  # the link not followed: the neutral grey in its place
    assert abs(remote - ball(local)) < 0.1 * abs(remote - grey)


def scene_with_a_link_and_a_ghost():
    """A ball of a material linked from the shipped library, and an instance of a geometry the
    scene lacks (the second instance)."""
    from renderscene import build_scene

    link = nerix.nodes.material.Linked("from library")
    link.setFile("materials.vzxml")
    link.setNode("matte_grey")
    scene = build_scene(spheres=[("ball", (0.0, 0.0, 0.0), 1.0, link)])
    ghost = nerix.nodes.Instance()
    ghost.setGeometryName("ghost")
    scene.add(ghost)
    return scene.print().encode()


def render_remotely(renderer, data):
    """The ball's mean Y and the renderer's messages of a render of 4 samples per pixel."""
    from renderscene import Watcher as ResultWatcher, pixel_rays, sphere_distance

    w = ResultWatcher(renderer)
    renderer.setHaltCondition(time=0, spp=4, action=Renderer.stops)
    assert renderer.startData(data, len(data))
    assert w.wait_idle() and len(w.finished) == 1
    o, d = pixel_rays()
    inside = sphere_distance(o, d, (0.0, 0.0, 0.0), 1.0)[1] < -0.1
    return w.finished[0].pixels()[:, :, 1][inside].mean(), w.messages


def local_server_renderer():
    r = Renderer()
    r.setParameter("num_threads", 1)
    r.setParameter("local_remote_server", "true")
    r.addRemoteNode()
    return r


def test_the_local_server_looks_up_links_in_the_renderers_library_paths():
    from vezna import VZLIB_PATH

    r = local_server_renderer()
    r.setParameter("library_paths", VZLIB_PATH)  # after the node was added: read as the render starts
    ball, messages = render_remotely(r, scene_with_a_link_and_a_ghost())
    assert ball == pytest.approx(0.5 * 0.18, rel=0.03)  # matte_grey under the sky of 0.5, not the grey 0.5
    assert not any("library" in text for _, text, _ in messages), messages


@pytest.mark.parametrize("where", ["server process", "local server"])
def test_a_servers_warnings_about_its_job_reach_the_client_with_the_node_and_the_server(where):
    # The client follows the link itself; the server process has no library paths and renders
    # the ball grey into the client's picture: the client must hear so.
    from vezna import VZLIB_PATH

    server = ServerProcess(test_scenes=False) if where == "server process" else None
    try:
        r = remote_renderer(server.host) if server else local_server_renderer()
        r.setParameter("library_paths", VZLIB_PATH)
        _, messages = render_remotely(r, scene_with_a_link_and_a_ghost())
    finally:
        if server:
            server.stop()
    name = server.host if server else "(local server)"
    from_server = sorted((node, level) for node, text, level in messages if text.startswith(f"render server {name}: "))
    expected = [("instance/1", nerix.messageType.Warning)] + ([("material/from library", nerix.messageType.Warning)]
                                                            if server else [])
    assert from_server == expected, messages
    assert any('"ghost"' in text for node, text, _ in messages if node == "instance/1" and name in text)


def test_a_client_that_stops_reading_is_dropped_and_the_server_goes_on(test_scenes):
    server = ServerProcess(send_time_ms=500, num_threads="2")
    try:
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", server.port))
            sock.sendall(hello_frame())
            assert read_frame(sock)[0] == 2
            # Progress frames of about 16 MB, far more than the sockets' buffers hold.
            sock.sendall(job_frame(b"nerix-test-scene 512 512"))
            assert server.next_line() == "busy True"
            # It reads nothing more, yet the server gives it up once a frame has waited its time,
            # however many bytes of it were taken on the way (a send timeout would start again
            # after every partial send).
            assert server.next_line(timeout=20) == "busy False"
        r, _ = renders_on(server)
        assert r.getStatistic(Renderer.spp) == 1
    finally:
        server.stop()


def peak_growth(before, after):
    """How far the server's peak memory rose above what it held before (0: not above the old peak)."""
    return 0 if after["VmHWM"] <= before["VmHWM"] else after["VmHWM"] - before["VmRSS"]


@pytest.mark.parametrize("token", [None, "open sesame"], ids=["open", "with a token"])
def test_before_hello_nothing_but_a_small_hello_is_read(test_scenes, token):
    server = ServerProcess(**({"auth_token": token} if token else {}))
    try:
        before = server.memory()
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as sock:
            start = time.monotonic()
            sock.sendall(frame(3, b"", length=256 << 20))  # a job of 256 MiB announced, none sent
            assert read_error(sock) == "expected a hello frame, got job"
            # Refused from its header, not after the 10 s a client has for its hello.
            assert time.monotonic() - start < 5
        assert peak_growth(before, server.memory()) < 16 << 20
        renders_on(server, token=token)
    finally:
        server.stop()


def test_a_large_frame_cut_short_after_hello_takes_only_the_memory_of_what_arrived(test_scenes):
    server = ServerProcess(auth_token="open sesame")
    try:
        before = server.memory()
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as sock:
            sock.sendall(hello_frame(b"open sesame"))
            assert read_frame(sock)[0] == 2
            # 200 MiB announced, 8 MiB sent, then nothing: the body grows as its bytes arrive.
            sock.sendall(struct.pack("<IHHI", 0x50525A56, 3, 0, 200 << 20) + bytes(8 << 20))
            assert wait_for(lambda: server.memory()["VmRSS"] - before["VmRSS"] >= 8 << 20)
            time.sleep(0.2)
            assert peak_growth(before, server.memory()) < 48 << 20
            sock.shutdown(socket.SHUT_WR)
            assert read_error(sock).startswith("truncated job frame")
        renders_on(server, token="open sesame")
    finally:
        server.stop()
