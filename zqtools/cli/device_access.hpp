#pragma once
// How the commands reach a device's web interface: port, scheme and login,
// with the same options, help texts and defaults everywhere.
#include <string>

#include <CLI/CLI.hpp>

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
};

// -P/--port, -s/--schema (http or https), -u/--username, -p/--password.
void add_device_access_options(CLI::App& command, DeviceAccess& access);

}  // namespace zqtools
