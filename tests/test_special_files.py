"""Every file reader refuses what is not a regular file at once: no reader may wait on a named pipe
or read a device until memory runs out."""
import os
import threading

import pytest

from vezna import nerix
from vezna.nerix.nodes import Scene


def _readers():
    return {
        "Scene.read": lambda p: Scene("s").read(p),
        "Raw.readVzraw": lambda p: nerix.Raw.readVzraw(p).isValid(),
        "Raw.readOpenExr": lambda p: nerix.Raw.readOpenExr(p).isValid(),
    }


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    yield str(path)
    # Unblock a reader that would still be waiting, so that a failure cannot hang the session.
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
    except OSError:
        pass


@pytest.mark.parametrize("reader", sorted(_readers()))
@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "/dev/null", "directory"])
def test_readers_refuse_what_is_not_a_regular_file(reader, kind, fifo, tmp_path):
    path = {"fifo": fifo, "directory": str(tmp_path)}.get(kind, kind)
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("ok", _readers()[reader](path)), daemon=True)
    t.start()
    t.join(10)
    assert not t.is_alive(), f"{reader} blocked on {kind}"
    assert result["ok"] is False
