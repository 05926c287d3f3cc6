"""Discovery on loopback addresses, and a fleet of 100 simulated devices read from 16 threads."""
import asyncio
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import quorixlib
from conftest import free_udp_port, sim_address


def test_discovery_on_loopback_listeners(zqsim):
    # The listeners broadcast to this process's own 127.A.B.255, where zqsim takes the requests.
    port = free_udp_port()
    zqsim([f"ip={sim_address(40)},name=Office-1,mac=02-1A-2B-3C-4D-5E,sw=1.26,hw=3.5",
           f"ip={sim_address(41)},name=Plug-2,mac=02-1A-2B-3C-4D-5F,sw=6.12a,form=3"], discovery_port=port)
    started = time.monotonic()
    records = quorixlib.discover(time_limit=1, addresses=[sim_address(2), sim_address(3)], port=port)
    assert 1.0 <= time.monotonic() - started < 1.8
    assert len(records) == 4, records  # each device answers both listeners
    office = next(r for r in records if r["ip_address"] == sim_address(40))
    assert list(office) == ["ip_address", "name", "mac_address", "software_version", "hardware_version", "model",
                            "family", "fw_tag", "fw_url", "fw_changelog", "fw_update_method", "extras",
                            "local_address"]
    assert office["name"] == "Office-1" and office["mac_address"] == "02:1A:2B:3C:4D:5E"
    assert (office["model"], office["family"], office["fw_update_method"]) == ("ZQ HW 3.5", "ZQ", "TFTP")
    assert office["extras"] == {"number_of_outputs": 6, "number_of_digital_inputs": 4}
    assert office["local_address"] in (sim_address(2), sim_address(3))
    plug = next(r for r in records if r["ip_address"] == sim_address(41))
    assert (plug["software_version"], plug["hardware_version"], plug["model"]) == ("6.12a", "2.0", "Plugrid v1 (ZQ2.0)")
    assert plug["fw_tag"] is None
    # No address, no wait; a port in use is an OSError.
    assert quorixlib.discover(1, []) == []
    with pytest.raises(OSError, match="Cannot bind"):
        import socket
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind((sim_address(4), port))
            quorixlib.discover(0.2, [sim_address(4)], port)


FLEET = 100


@pytest.fixture(scope="module")
def fleet():
    from conftest import Zqsim
    # Both generations that answer over plain HTTP, 50 of each.
    sim = Zqsim([f"ip={sim_address(101)},count=50,hw=2.0,sw=3.18",
                 f"ip={sim_address(151)},count=50,hw=3.5,sw=1.49",
                 f"ip={sim_address(201)},count=8,hw=2.0,sw=3.18,fault=slow,slow=0.3"])
    yield [sim_address(101 + i) for i in range(FLEET)]
    sim.stop()


def test_a_script_reads_100_devices_from_16_threads(fleet):
    def read(host):
        device = quorixlib.connect(host)
        return host, type(device).__name__, device.get_all()

    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=16) as pool:
        results = list(pool.map(read, fleet))
    took = time.monotonic() - started
    assert [host for host, _, _ in results] == fleet
    assert [cls for _, cls, _ in results] == ["ZQ_HW_20"] * 50 + ["ZQ_HW_35"] * 50
    for host, _, state in results:
        assert type(state["boardTemp"]) is float, host
        assert state["hostname"], host
    # Not a timing test: a bound that only a program holding the GIL while it waits would miss.
    assert took < 60


def test_asyncio_to_thread_reads_devices_at_once(fleet):
    devices = [quorixlib.ZQ_HW_20(host, hardware_version="2.0", software_version="3.18") for host in fleet[:50]]

    async def main():
        return await asyncio.gather(*(asyncio.to_thread(d.get_all) for d in devices))

    states = asyncio.run(main())
    assert len(states) == 50 and all(s["software_version"] == "3.18" for s in states)


def test_waiting_devices_are_read_in_parallel(fleet):
    # Eight devices that take 0.3 s per answer (three documents each): 7.2 s one after another,
    # about 1 s when every thread waits without the GIL.
    devices = [quorixlib.ZQ_HW_20(sim_address(201 + i), hardware_version="2.0", software_version="3.18")
               for i in range(8)]
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=8) as pool:
        states = list(pool.map(lambda d: d.get_all(), devices))
    assert time.monotonic() - started < 3.6
    assert all(s["software_version"] == "3.18" for s in states)
