#pragma once
// quorixlib: the device library of ZQTools. This header brings the public
// operations; the error types, the HTTP client, the constants and the catalogue
// stay reachable through their own headers (exceptions.hpp, requests.hpp,
// constants.hpp, models.hpp), which it includes as well.
//
//   get_version                 identify a device over HTTP (version_probe.hpp)
//   run_discovery               find the devices on the local networks (discovery.hpp)
//   run_flash                   write a firmware file onto a device (flash.hpp)
//   check_for_latest_firmware   the latest firmware record of a model (firmware.hpp)
//   get_latest_firmware         ... and its download into a firmware folder
//   VERSION                     the library's version text (version.hpp)
#include "quorixlib/constants.hpp"
#include "quorixlib/discovery.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/firmware.hpp"
#include "quorixlib/flash.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/version.hpp"
#include "quorixlib/version_probe.hpp"
