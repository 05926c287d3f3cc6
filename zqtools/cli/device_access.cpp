#include "cli/device_access.hpp"

#include <cstdlib>

namespace zqtools {

std::string default_device_username() {
  const char* value = std::getenv("ZQ_DEFAULT_USERNAME");
  return value ? value : "admin";
}

std::string default_device_password() {
  const char* value = std::getenv("ZQ_DEFAULT_PASSWORD");
  return value ? value : "vorpa";
}

void add_device_access_options(CLI::App& command, DeviceAccess& access) {
  command.add_option("-P,--port", access.port, "Port to access device (HTTP/HTTPS)")->capture_default_str();
  command.add_option("-s,--schema", access.schema, "Schema to access device (HTTP/HTTPS)")
      ->check(CLI::IsMember({"http", "https"}))
      ->capture_default_str();
  command.add_option("-u,--username", access.username, "Username to access device page")->capture_default_str();
  command.add_option("-p,--password", access.password, "Password to access device page");
}

}  // namespace zqtools
