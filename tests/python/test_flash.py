"""Flashing simulated devices from Python: progress, cancel, Ctrl-C, callbacks on the calling thread."""
import hashlib
import os
import signal
import threading

import pytest

import quorixlib
from conftest import sim_address

TFTP_DEVICE, HTTP_DEVICE, SLOW_DEVICE, SLOW_TFTP_DEVICE, SLOW_WEB_TFTP_DEVICE = (sim_address(n) for n in range(31, 36))


@pytest.fixture
def firmware(tmp_path):
    def make(size, name="fw.bin"):
        path = tmp_path / name
        path.write_bytes(bytes((i * 7 + 3) % 256 for i in range(size)))
        return path
    return make


@pytest.fixture
def devices(zqsim):
    return zqsim([
        f"ip={TFTP_DEVICE},hw=3.5,sw=1.49,upgr=1,reboot_s=0",
        f"ip={HTTP_DEVICE},hw=4.0,sw=1.2,reboot_s=0",
        f"ip={SLOW_DEVICE},hw=4.0,sw=1.2,reboot_s=0,fault=slow,slow=0.4",
        f"ip={SLOW_TFTP_DEVICE},hw=3.5,sw=1.49,upgr=1,reboot_s=0,block_ms=150",
        f"ip={SLOW_WEB_TFTP_DEVICE},hw=3.5,sw=1.49,upgr=1,reboot_s=0,fault=slow,slow=0.3",
    ])


class Calls:
    """Records callback calls and the thread each came from."""

    def __init__(self):
        self.reports = []
        self.threads = set()

    def progress(self, done, total, percent, unit):
        self.threads.add(threading.get_ident())
        self.reports.append((done, total, percent, unit))


def test_tftp_flash_reports_every_block_on_the_calling_thread(devices, firmware):
    path = firmware(1000)
    calls = Calls()
    assert quorixlib.run_flash(TFTP_DEVICE, path, progress=calls.progress) is True
    assert calls.reports == [(1, 2, 50.0, "packet"), (2, 2, 100.0, "packet")]
    assert calls.threads == {threading.get_ident()}
    [received] = devices.events(TFTP_DEVICE, "firmware")
    assert received["size"] == 1000
    assert received["sha256"] == hashlib.sha256(path.read_bytes()).hexdigest()


def test_http_flash_reports_bytes_and_logs_through_logging(devices, firmware, caplog):
    path = firmware(70000)
    calls = Calls()
    with caplog.at_level("INFO", logger="quorixlib"):
        assert quorixlib.run_flash(HTTP_DEVICE, str(path), progress=calls.progress)
    assert calls.reports[0] == (0, 70000, 0.0, "B")
    assert calls.reports[-1] == (70000, 70000, 100.0, "B")
    assert all(unit == "B" for *_, unit in calls.reports)
    assert calls.threads == {threading.get_ident()}
    [upload] = devices.events(HTTP_DEVICE, "upload")
    assert upload["size"] == 70000
    assert any(r.name.startswith("quorixlib") and "Uploaded firmware" in r.getMessage() for r in caplog.records)


def test_flash_from_worker_threads_calls_back_on_each_own_thread(devices, firmware):
    path = firmware(3000)
    seen = {}

    def flash(host):
        calls = Calls()
        ok = quorixlib.run_flash(host, path, progress=calls.progress)
        seen[host] = (ok, calls.threads, threading.get_ident())

    threads = [threading.Thread(target=flash, args=(h,)) for h in (TFTP_DEVICE, HTTP_DEVICE)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for host, (ok, callback_threads, own) in seen.items():
        assert ok, host
        assert callback_threads == {own}, host
    assert len(seen) == 2


def test_cancel_before_the_transfer_sends_nothing(devices, firmware):
    asked = []

    def cancel():
        asked.append(threading.get_ident())
        return True

    assert quorixlib.run_flash(TFTP_DEVICE, firmware(1000), cancel=cancel) is False
    assert asked and set(asked) == {threading.get_ident()}
    assert devices.events(TFTP_DEVICE, "firmware") == []
    # The HTTP way asks the cancel callback before its first block goes out.
    assert quorixlib.run_flash(HTTP_DEVICE, firmware(1000), cancel=lambda: 1) is False
    assert devices.events(HTTP_DEVICE, "upload") == []


def test_an_invalid_file_is_false_without_traffic(devices, tmp_path):
    assert quorixlib.run_flash(TFTP_DEVICE, tmp_path / "missing.bin") is False
    assert quorixlib.run_flash(TFTP_DEVICE, tmp_path) is False
    assert devices.requests(TFTP_DEVICE) == []


def _interrupt_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("host, event", [(SLOW_DEVICE, "upload"), (SLOW_WEB_TFTP_DEVICE, "firmware")])
def test_ctrl_c_before_the_transfer_cancels_the_flash(devices, firmware, host, event):
    calls = Calls()
    # Ctrl-C comes while the device is still being probed: the HTTP way sees
    # it before its first block, the TFTP way before its first attempt.
    timer = _interrupt_after(0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            quorixlib.run_flash(host, firmware(1000), progress=calls.progress)
    finally:
        timer.join()
    assert calls.reports == []
    assert devices.events(host, event) == []


def test_ctrl_c_during_the_transfer_lets_it_finish_then_raises(devices, firmware):
    path = firmware(512 * 6)
    calls = Calls()

    def progress(done, total, percent, unit):
        calls.progress(done, total, percent, unit)
        if done == 1:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        quorixlib.run_flash(SLOW_TFTP_DEVICE, path, progress=progress)
    [received] = devices.events(SLOW_TFTP_DEVICE, "firmware")
    assert received["size"] == 512 * 6


def test_a_failing_progress_callback_does_not_stop_the_transfer(devices, firmware):
    def progress(*_):
        raise RuntimeError("display broke")

    with pytest.raises(RuntimeError, match="display broke"):
        quorixlib.run_flash(TFTP_DEVICE, firmware(2000), progress=progress)
    [received] = devices.events(TFTP_DEVICE, "firmware")
    assert received["size"] == 2000


def test_a_failing_cancel_callback_cancels_and_raises(devices, firmware):
    def cancel():
        raise ValueError("no answer")

    with pytest.raises(ValueError, match="no answer"):
        quorixlib.run_flash(TFTP_DEVICE, firmware(1000), cancel=cancel)
    assert devices.events(TFTP_DEVICE, "firmware") == []
