#pragma once
// How the commands reach a device's web interface: host, port, scheme and
// login, with the same options, help texts and defaults everywhere.
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quorixlib/version_probe.hpp"

namespace zqtools {

// The devices' factory login, offered as defaults. Kept as settings
// (ZQ_DEFAULT_USERNAME, ZQ_DEFAULT_PASSWORD) rather than only in the code.
std::string default_device_username();
std::string default_device_password();

struct DeviceAccess {
  int port = 80;
  std::string schema = "http";
  std::string username = default_device_username();
  std::string password = default_device_password();
  // Set by add_device_access_options; tell whether the user gave them.
  const CLI::Option* port_option = nullptr;
  const CLI::Option* schema_option = nullptr;
};

// -P/--port (1 to 65535), -s/--schema (http or https), -u/--username, -p/--password.
void add_device_access_options(CLI::App& command, DeviceAccess& access);

// A validator for port options: a whole number from 1 to 65535.
const CLI::Validator& port_number();

// Reads a host option's text as the window's Host field does (host,
// host:port, scheme://host:port) and returns the bare host. A scheme or port
// written in the text is taken into `access`; one that differs from an
// explicit --schema or --port is refused. Throws CLI::ValidationError
// naming `option` (a usage error).
std::string resolve_host(const std::string& text, const std::string& option, DeviceAccess& access);

// What a failed probe tried, in words: one request ("Authentication error"),
// or each request with its scheme, port, path and error.
std::string describe_probe_failure(const std::vector<quorixlib::ProbeAttempt>& attempts);

// Identifies the device at host with the access options. On failure returns
// absent and sets `problem` to "cannot identify the device at HOST: ...".
// With `with_device`, the answer carries the device's model object too.
std::optional<quorixlib::VersionInfo> identify_device(const std::string& host, const DeviceAccess& access,
                                                      std::string& problem, bool with_device = false);

}  // namespace zqtools
