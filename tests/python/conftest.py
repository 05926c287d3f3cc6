"""zqsim for the Python tests: devices on loopback addresses of this test process.

CTest sets ZQSIM (the simulator) and PYTHONPATH (the built package). Every
device address lies in 127.A.B.0/24 with A.B drawn once per process, so that
test processes running at the same time never share the devices' ports; the
discovery requests are taken on that block's own broadcast address only.
"""
import atexit
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

ZQSIM = os.environ.get("ZQSIM", "")
_BLOCK = f"127.{random.randrange(200, 250)}.{random.randrange(256)}."

# The firmware server of the lab: the library reads these settings once, before the first request and
# when it builds its model descriptors at import, so they are set here, before any test imports it.
# zqsim makes the test CA on its first run with the firmware server.
_CA_FOLDER = tempfile.mkdtemp(prefix="zqsim-ca-")
atexit.register(shutil.rmtree, _CA_FOLDER, True)
CA_CERT, CA_KEY = os.path.join(_CA_FOLDER, "ca.pem"), os.path.join(_CA_FOLDER, "ca-key.pem")
FIRMWARE_SERVER = _BLOCK + "250"
os.environ["ZQ_FIRMWARE_SERVER"] = FIRMWARE_SERVER
os.environ["ZQ_CA_BUNDLE"] = CA_CERT

# Requests to loopback never go through a proxy named in the environment.
for _name in ("no_proxy", "NO_PROXY"):
    _old = os.environ.get(_name, "")
    if "127.0.0.0/8" not in _old:
        os.environ[_name] = (_old + "," if _old else "") + "127.0.0.0/8,localhost"


def sim_address(n):
    assert 1 <= n <= 254
    return _BLOCK + str(n)


def firmware_server_args(directory):
    """The zqsim arguments that add the lab's firmware server, its files from directory."""
    return ["--firmware-server", FIRMWARE_SERVER + ":443", "--firmware-dir", str(directory),
            "--ca-cert", CA_CERT, "--ca-key", CA_KEY]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Zqsim:
    """A zqsim process playing the given devices ("ip=...,hw=...,sw=..." each)."""

    def __init__(self, devices, extra_args=(), discovery_port=None):
        if not ZQSIM or not os.access(ZQSIM, os.X_OK):
            pytest.fail("ZQSIM must name the zqsim program (CTest sets it)")
        argv = [ZQSIM, "--listen", _BLOCK + "255", "--log-requests"]
        if discovery_port is not None:
            argv += ["--port", str(discovery_port)]
        for device in devices:
            argv += ["--device", device]
        argv += list(extra_args)
        self._lines = []
        self._seen = threading.Condition()
        self._syncs = 0
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._wait_for(lambda line: line.startswith("zqsim: ready"), 10):
            self.stop()
            pytest.fail("zqsim did not get ready: " + self.process.stderr.read())

    def _read(self):
        for line in self.process.stdout:
            with self._seen:
                self._lines.append(line.rstrip("\n"))
                self._seen.notify_all()

    def _wait_for(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        with self._seen:
            while True:
                if any(predicate(line) for line in self._lines):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return False
                self._seen.wait(left)

    def events(self, device=None, kind=None):
        """Every event reported so far (after zqsim confirmed that all are out)."""
        self._syncs += 1
        marker = json.dumps({"event": "sync", "n": self._syncs}, separators=(",", ":"))
        self.process.send_signal(signal.SIGUSR1)
        assert self._wait_for(lambda line: line == marker, 5), "zqsim did not answer a sync request"
        with self._seen:
            lines = list(self._lines)
        found = []
        for line in lines:
            if not line.startswith("{"):
                continue
            event = json.loads(line)
            if event.get("event") == "sync":
                continue
            if device is not None and event.get("device") != device:
                continue
            if kind is not None and event.get("event") != kind:
                continue
            found.append(event)
        return found

    def requests(self, device):
        return [f'{e["method"]} {e["target"]}' for e in self.events(device, "request")]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(5)


@pytest.fixture
def zqsim():
    """Starts zqsim: zqsim(devices, extra_args=(), discovery_port=None); stopped after the test."""
    started = []

    def start(devices, extra_args=(), discovery_port=None):
        sim = Zqsim(devices, extra_args, discovery_port)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()
