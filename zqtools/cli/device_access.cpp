#include "cli/device_access.hpp"

#include "quorixlib/settings.hpp"

namespace zqtools {

std::string default_device_username() { return quorixlib::settings::text("ZQ_DEFAULT_USERNAME"); }

std::string default_device_password() { return quorixlib::settings::text("ZQ_DEFAULT_PASSWORD"); }

void add_device_access_options(CLI::App& command, DeviceAccess& access) {
  command.add_option("-P,--port", access.port, "Port to access device (HTTP/HTTPS)")->capture_default_str();
  command.add_option("-s,--schema", access.schema, "Schema to access device (HTTP/HTTPS)")
      ->check(CLI::IsMember({"http", "https"}))
      ->capture_default_str();
  command.add_option("-u,--username", access.username, "Username to access device page")->capture_default_str();
  command.add_option("-p,--password", access.password, "Password to access device page");
}

}  // namespace zqtools
