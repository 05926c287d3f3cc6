"""The latest-firmware lookup against zqsim's firmware server (HTTPS with the lab's own CA)."""
import hashlib

import pytest

import quorixlib
from conftest import FIRMWARE_SERVER, firmware_server_args, sim_address

DEVICE, PLUGRID = sim_address(60), sim_address(61)


@pytest.fixture
def server(zqsim, tmp_path):
    files = tmp_path / "server"
    files.mkdir()
    (files / "nb35_1.60.bin").write_bytes(b"\x01\x02new firmware" * 100)
    (files / "nb35_1.55.bin").write_bytes(b"older")
    sim = zqsim([f"ip={DEVICE},hw=3.5,sw=1.49", f"ip={PLUGRID},hw=3.5,sw=1.60ps"], firmware_server_args(files))
    return sim, files


def test_the_latest_firmware_is_found_downloaded_and_reused(server, tmp_path):
    _, files = server
    ok, record = quorixlib.check_for_latest_firmware(quorixlib.ZQ_HW_35.fw_url)
    assert ok is True, record
    assert record["name"] == "1.60" and record["url"].endswith("/nb35_1.60.bin")
    assert quorixlib.ZQ_HW_35.fw_url.startswith(f"https://{FIRMWARE_SERVER}/")

    folder = tmp_path / "firmwares" / "nested"
    ok, info = quorixlib.get_latest_firmware(DEVICE, firmware_directory=folder)
    assert ok is True, info
    assert info["new_sw"] == "1.60" and info["software_version"] == "1.49" and info["model"] == "ZQ HW 3.5"
    assert info["path"] == str(folder / "nb35_1.60.bin")
    assert (folder / "nb35_1.60.bin").read_bytes() == (files / "nb35_1.60.bin").read_bytes()
    # A file of that name already there is used as it is.
    (folder / "nb35_1.60.bin").write_bytes(b"kept")
    ok, info = quorixlib.get_latest_firmware(DEVICE, 80, "http", "", "", str(folder))
    assert ok and (folder / "nb35_1.60.bin").read_bytes() == b"kept"

    target = tmp_path / "direct" / "fw.bin"
    assert quorixlib.download_firmware(record["url"], target) is True
    assert hashlib.sha256(target.read_bytes()).digest() == hashlib.sha256((files / "nb35_1.60.bin").read_bytes()).digest()


def test_failures_come_back_as_results(server, tmp_path):
    ok, message = quorixlib.check_for_latest_firmware(None)
    assert ok is False and message.startswith("Cannot get firmware files for this device directly.")
    ok, message = quorixlib.get_latest_firmware(PLUGRID, firmware_directory=tmp_path)
    assert ok is False and "Cannot get firmware files" in message  # a model without a tag
    ok, message = quorixlib.check_for_latest_firmware(f"https://{FIRMWARE_SERVER}/firmware/nosuchtag/latest/")
    assert (ok, message) == (False, "Not found")
    ok, message = quorixlib.get_latest_firmware(sim_address(62), firmware_directory=tmp_path)
    assert (ok, message) == (False, "Cannot get information about latest firmware")
    assert quorixlib.download_firmware(f"https://{FIRMWARE_SERVER}/files/missing.bin", tmp_path / "x.bin") is False
    assert not (tmp_path / "x.bin").exists()
    # A folder that cannot be made is the caller's error: OSError.
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError):
        quorixlib.download_firmware(f"https://{FIRMWARE_SERVER}/files/nb35_1.60.bin", blocker / "sub" / "fw.bin")
