# The package re-exports the extension module under its own name, so that
# names, help() and the type stubs all say quorixlib.
from . import _quorixlib
from ._quorixlib import *  # noqa: F401,F403
from ._quorixlib import (  # noqa: F401
    DEFAULT_TIMEOUT,
    DEVICE_MODELS,
    VERSION,
    ZQ_UDP_PORT,
    __version__,
)

__doc__ = _quorixlib.__doc__

__all__ = [
    # finding and identifying devices
    "discover", "get_version", "connect", "get_device", "get_device_info", "detect_version",
    # flashing and firmware
    "run_flash", "check_for_latest_firmware", "get_latest_firmware", "download_firmware",
    # models
    "DeviceModel", "DEVICE_MODELS",
    "ZQ_EM", "ZQ_HW_40_mini", "OVPDU", "ZQ_HW_40", "ZQ_HW_39", "ZQ_HW_35", "ZQ_HW_35_PS", "ZQ_HW_35_DCDC",
    "ZQ_HW_30", "ZQ_HW_25", "ZQ_HW_25_PS", "ZQ_HW_20", "ZQ_HW_20_PS",
    # errors
    "QuorixError", "QuorixUnsupported", "QuorixRequestError", "QuorixRequestTimeout",
    "QuorixRequestConnectionError", "QuorixRequestSSLError", "QuorixRequestHTTPError",
    "QuorixRequestUnauthenticated", "QuorixRequestNotFound", "QuorixRequestInternalServerError",
    "QuorixFlashError", "QuorixDocumentError", "QuorixValueError", "ConversionError",
    # settings and constants
    "set_log_level", "VERSION", "ZQ_UDP_PORT", "DEFAULT_TIMEOUT",
]

for _name in __all__:
    _value = globals()[_name]
    if isinstance(_value, type) and _value.__module__ == "quorixlib._quorixlib":
        _value.__module__ = "quorixlib"
del _name, _value
