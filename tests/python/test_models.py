"""Reading and switching simulated devices of each generation, the model classes, and the errors."""
import socket
import sys

import pytest

import quorixlib
from conftest import Zqsim, sim_address

LOGIN = ",user=admin,password=vorpa"
HTTPS_ONLY = ",http=0,https=443,tftp=0"

ZQ20, ZQ35, ZQ40, PDU, LOCKED, E500, E503, SILENT, UNKNOWN, NOBODY = (sim_address(n) for n in range(11, 21))


@pytest.fixture(scope="module")
def sim():
    s = Zqsim([
        f"ip={ZQ20},hw=2.0,sw=3.18",
        f"ip={ZQ35},hw=3.5,sw=1.49",
        f"ip={ZQ40},hw=4.0,sw=1.2,negation=1" + HTTPS_ONLY + LOGIN,
        f"ip={PDU},hw=1.1,sw=1.5ovPDU",
        f"ip={LOCKED},hw=3.5,sw=1.49" + LOGIN,
        f"ip={E500},hw=3.5,sw=1.49,fault=500",
        f"ip={E503},hw=3.5,sw=1.49,fault=503",
        f"ip={SILENT},hw=3.5,sw=1.49,fault=silent",
        f"ip={UNKNOWN},hw=9.9,sw=1.0,gen=3",
    ])
    yield s
    s.stop()


def test_the_thirteen_classes_carry_their_descriptor_in_catalogue_order():
    names = [cls.__name__ for cls in quorixlib.DEVICE_MODELS]
    assert names == ["ZQ_EM", "ZQ_HW_40_mini", "OVPDU", "ZQ_HW_40", "ZQ_HW_39", "ZQ_HW_35", "ZQ_HW_35_PS",
                     "ZQ_HW_35_DCDC", "ZQ_HW_30", "ZQ_HW_25", "ZQ_HW_25_PS", "ZQ_HW_20", "ZQ_HW_20_PS"]
    for cls in quorixlib.DEVICE_MODELS:
        assert getattr(quorixlib, cls.__name__) is cls
        assert issubclass(cls, quorixlib.DeviceModel)
        assert cls.__module__ == "quorixlib"
        assert list(cls.info) == ["model", "family", "fw_tag", "fw_url", "fw_changelog", "fw_update_method", "extras"]
        assert cls.model == cls.info["model"] and cls.family == cls.info["family"]
    assert quorixlib.ZQ_HW_35.model == "ZQ HW 3.5"
    assert quorixlib.ZQ_HW_35.fw_update_method == "TFTP" and quorixlib.ZQ_EM.fw_update_method == "HTTP"
    assert quorixlib.ZQ_HW_35.extras == {"number_of_outputs": 6, "number_of_digital_inputs": 4}
    assert quorixlib.ZQ_HW_35_PS.fw_tag is None and quorixlib.ZQ_HW_35_PS.fw_url is None
    assert quorixlib.ZQ_HW_30.fw_url.endswith("/firmware/nb30/latest/")
    # Inheritance as in the library: a Plugrid v2 (ZQ3.5) is a ZQ HW 3.5 is a ZQ HW 3.0.
    assert issubclass(quorixlib.ZQ_HW_35_PS, quorixlib.ZQ_HW_35)
    assert issubclass(quorixlib.ZQ_HW_35, quorixlib.ZQ_HW_30)
    assert issubclass(quorixlib.ZQ_EM, quorixlib.ZQ_HW_40)
    assert quorixlib.ZQ_HW_25_PS.check_version("2.0", "6.15") and not quorixlib.ZQ_HW_20_PS.check_version("2.0", "6.15")
    with pytest.raises(TypeError):
        quorixlib.DeviceModel("10.0.0.1")


@pytest.mark.parametrize("hw, sw, cls", [
    ("2.0", "6.15", "ZQ_HW_25_PS"), ("2.0", "6.12a", "ZQ_HW_20_PS"), ("2.0", None, "ZQ_HW_20"),
    ("3.9", "1.60ps", "ZQ_HW_35_PS"), ("4", "1.0", "ZQ_HW_39"), ("1.0", "1.5EM", "ZQ_EM"), ("4.1", "1.2", None),
])
def test_get_device_picks_the_first_model_that_fits(hw, sw, cls):
    device = quorixlib.get_device(hw, sw, "10.9.8.7", "https", 443, "admin", "secret")
    if cls is None:
        assert device is None
        assert quorixlib.get_device_info(hw, sw)["model"] == "?"
        return
    assert type(device).__name__ == cls
    assert (device.host, device.schema, device.port, device.username) == ("10.9.8.7", "https", 443, "admin")
    assert (device.hardware_version, device.software_version) == (hw, sw or "")
    assert "secret" not in repr(device)


def test_get_version_gives_the_library_dict_and_the_model_object(sim):
    info = quorixlib.get_version(ZQ35, with_device=True)
    assert list(info)[:3] == ["hardware_version", "software_version", "network_info"]
    assert info["hardware_version"] == "3.5" and info["software_version"] == "1.49"
    assert info["network_info"] == {"host": ZQ35, "schema": "http", "port": 80, "username": "", "password": ""}
    assert info["model"] == "ZQ HW 3.5" and info["extras"]["number_of_outputs"] == 6
    assert isinstance(info["device_model"], quorixlib.ZQ_HW_35)
    # Nobody there: None, as the library gives it (silent by default).
    assert quorixlib.get_version(NOBODY) is None


def test_connect_takes_the_scheme_and_port_that_answered(sim):
    device = quorixlib.connect(ZQ40, username="admin", password="vorpa")
    assert type(device) is quorixlib.ZQ_HW_40
    assert (device.schema, device.port) == ("https", 443)


@pytest.mark.parametrize("host, cls, first, out_key", [
    (ZQ20, quorixlib.ZQ_HW_20, 2, "out2"),
    (ZQ35, quorixlib.ZQ_HW_35, 2, "out2"),
    (ZQ40, quorixlib.ZQ_HW_40, 3, "out3"),
    (PDU, quorixlib.OVPDU, 7, "out7"),
])
def test_each_generation_reads_and_switches(sim, host, cls, first, out_key):
    login = {"username": "admin", "password": "vorpa"} if host == ZQ40 else {}
    device = quorixlib.connect(host, **login)
    assert type(device) is cls
    state = device.get_all()
    assert type(state) is dict
    before = state[out_key]
    assert before in (0, 1) and type(before) is int
    assert type(state["_ping"]) is float
    assert state["software_version"] == device.software_version
    device.set_out(first, 1 - before)
    assert device.get_all()[out_key] == 1 - before
    device.set_out(first)  # toggle
    assert device.get_all()[out_key] == before
    device.set_out([first], [1])
    assert device.get_all()[out_key] == 1
    # Numbers come back as int and float, never as text.
    readings = {k: v for k, v in device.get_all().items() if k in ("boardTemp", "boardVoltage")}
    assert all(type(v) in (int, float) for v in readings.values())


def test_second_and_third_generation_readings_are_numbers(sim):
    for host in (ZQ20, ZQ35):
        state = quorixlib.connect(host).get_all(remove_mapped_keys=True)
        assert type(state["boardTemp"]) is float
        assert type(state["boardVoltage"]) is float
    # With remove_mapped_keys the device key that got a unified name is gone.
    assert "ia0" not in quorixlib.connect(ZQ20).get_all(remove_mapped_keys=True)
    assert "ia0" in quorixlib.connect(ZQ20).get_all()


def test_an_operation_the_model_lacks_raises_as_the_library_does(sim):
    pdu = quorixlib.connect(PDU)
    with pytest.raises(quorixlib.QuorixUnsupported, match="^OVPDU does not support controlling PWMs$"):
        pdu.set_pwm(1, 1)
    before = sim.requests(PDU)
    with pytest.raises(quorixlib.QuorixUnsupported, match="does not support controlling PWM duty"):
        pdu.set_pwm_duty(1, 50)
    assert sim.requests(PDU) == before, "nothing is sent"
    with pytest.raises(quorixlib.QuorixUnsupported, match="does not support restart command"):
        quorixlib.connect(ZQ20).restart()


def _timeout_peer():
    """A listener whose accept queue is full: connects to it time out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(16):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(listener.getsockname())
        except BlockingIOError:
            pass
        import select
        _, ready, _ = select.select([], [s], [], 0.2)
        if not ready or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            s.close()
            return listener, fillers
        fillers.append(s)
    raise RuntimeError("the accept queue did not fill")


def test_each_request_error_arrives_as_its_python_class(sim):
    def model(host, port=80, schema="http"):
        return quorixlib.ZQ_HW_35(host, schema, port, hardware_version="3.5", software_version="1.49")

    peer, fillers = _timeout_peer()
    try:
        cases = [
            (lambda: quorixlib.connect(LOCKED), quorixlib.QuorixRequestUnauthenticated, "Authentication error"),
            (lambda: model(ZQ35).get("/no/such/document"), quorixlib.QuorixRequestNotFound, "Not found"),
            (lambda: model(E500).get_all(), quorixlib.QuorixRequestInternalServerError, "Server error"),
            (lambda: model(E503).get_all(), quorixlib.QuorixRequestHTTPError, "HTTP 503 error"),
            (lambda: model(NOBODY).get_all(), quorixlib.QuorixRequestConnectionError, r"Connection error \(.*\)"),
            (lambda: model(ZQ35, 80, "https").get_all(), quorixlib.QuorixRequestSSLError, "SSL error"),
            (lambda: model("127.0.0.1", peer.getsockname()[1]).get("/", timeout=0.3, retries=0),
             quorixlib.QuorixRequestTimeout, "Timed out"),
            (lambda: model(SILENT).get("/json/all.json", timeout=0.3, retries=0), quorixlib.QuorixRequestError,
             "Unexpected request error"),
            (lambda: quorixlib.connect(UNKNOWN), quorixlib.QuorixUnsupported, "fits no known model"),
            (lambda: model(ZQ35).set_pwm_duty(1, 150), quorixlib.QuorixValueError, "0 to 100|between 0 and 100"),
        ]
        for call, error, message in cases:
            with pytest.raises(error, match=message) as caught:
                call()
            assert type(caught.value) is error
            assert isinstance(caught.value, quorixlib.QuorixError)
    finally:
        for s in fillers:
            s.close()
        peer.close()
    # The tree: a request error is neither unsupported nor a flash error; the value error is a ValueError.
    assert issubclass(quorixlib.QuorixRequestSSLError, quorixlib.QuorixRequestConnectionError)
    assert issubclass(quorixlib.QuorixRequestNotFound, quorixlib.QuorixRequestHTTPError)
    assert not issubclass(quorixlib.QuorixUnsupported, quorixlib.QuorixRequestError)
    assert not issubclass(quorixlib.QuorixFlashError, quorixlib.QuorixRequestError)
    assert issubclass(quorixlib.QuorixValueError, ValueError)


def test_connect_to_nobody_raises_the_request_error(sim):
    with pytest.raises(quorixlib.QuorixRequestConnectionError):
        quorixlib.connect(NOBODY)


BIG = 10 ** 30


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.set_out("1", 1), TypeError, "index must be an int"),
    (lambda d: d.set_out(None, 1), TypeError, "index must be an int"),
    (lambda d: d.set_out(1.5, 1), TypeError, "index must be an int"),
    (lambda d: d.set_out(BIG, 1), ValueError, "out of range"),
    (lambda d: d.set_out(1, BIG), ValueError, "out of range"),
    (lambda d: d.set_out(1, {"on": 1}), TypeError, "value must be"),
    (lambda d: d.set_out([], 1), ValueError, "empty list"),
    (lambda d: d.set_out_level(float("nan")), quorixlib.QuorixError, ""),
    (lambda d: d.get(None), TypeError, "path must be a str, not NoneType"),
    (lambda d: d.get("/x", timeout=-1), ValueError, "timeout must lie between"),
    (lambda d: d.get("/x", timeout=float("inf")), ValueError, "timeout must lie between"),
    (lambda d: d.get_all(remove_mapped_keys="yes"), TypeError, "remove_mapped_keys must be a bool"),
    (lambda d: quorixlib.connect(None), TypeError, "host must be a str"),
    (lambda d: quorixlib.connect(d.host, port=BIG), ValueError, "port must lie between 1 and 65535"),
    (lambda d: quorixlib.connect(d.host, port=0), ValueError, "port must lie between 1 and 65535"),
    (lambda d: quorixlib.get_version(d.host, port="80"), TypeError, "port must be an int"),
    (lambda d: quorixlib.get_device(3.5, "1.49", d.host), TypeError, "hardware_version must be a str"),
    (lambda d: quorixlib.ZQ_HW_35(d.host, port=-1), ValueError, "port must lie between"),
    (lambda d: quorixlib.discover(time_limit=BIG, addresses=[]), ValueError, "time_limit must lie between"),
    (lambda d: quorixlib.discover(0.1, "127.0.0.1"), TypeError, "not a single str"),
    (lambda d: quorixlib.run_flash(d.host, None), TypeError, "file must be a str, bytes or os.PathLike"),
    (lambda d: quorixlib.run_flash(d.host, "fw.bin", progress=5), TypeError, "progress must be callable"),
    (lambda d: quorixlib.get_latest_firmware(d.host, firmware_directory=None), TypeError, "firmware_directory"),
    (lambda d: quorixlib.set_log_level("LOUD"), ValueError, "level must be"),
    (lambda d: type(d).__new__(type(d)).get_all(), TypeError, "ZQ_HW_35 object is not initialised"),
    (lambda d: type(d).__new__(type(d)).host, TypeError, "not initialised"),
    (lambda d: quorixlib.ZQ_HW_35.get_all(5), TypeError, "expected a DeviceModel object, not int"),
])
def test_bad_arguments_raise_type_or_value_errors_before_anything_is_sent(call, error, message):
    device = quorixlib.ZQ_HW_35(NOBODY, hardware_version="3.5", software_version="1.49")
    with pytest.raises(error, match=message):
        call(device)


def test_one_object_shared_by_threads_takes_turns(sim):
    from concurrent.futures import ThreadPoolExecutor
    device = quorixlib.connect(ZQ35)
    with ThreadPoolExecutor(8) as pool:
        states = list(pool.map(lambda _: device.get_all(), range(32)))
    assert all(s["hardware_version"] == "3.5" for s in states)
    assert device.context.get("out_negation") in (None, False, True)


def test_help_reads_well():
    doc = quorixlib.__doc__
    assert "ThreadPoolExecutor(max_workers=16)" in doc and "asyncio.to_thread" in doc
    assert quorixlib.run_flash.__doc__.startswith("run_flash(host, file, port=80")
    assert quorixlib.ZQ_HW_35.get_all.__doc__.startswith("get_all(remove_mapped_keys=False) -> dict")
    import pydoc
    text = pydoc.render_doc(quorixlib, renderer=pydoc.plaintext)
    for name in ("connect(host", "QuorixRequestError", "ZQ_HW_40_mini", "run_flash(host"):
        assert name in text, name
