#include "cli/latest.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "cli/app.hpp"
#include "cli/device_access.hpp"
#include "common/paths.hpp"
#include "quorixlib/firmware.hpp"

namespace zqtools {

namespace {

struct LatestArgs {
  std::string host;
  DeviceAccess access;
  std::string directory;
};

std::string text_of(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string("?");
}

int latest(const LatestArgs& args) {
  const std::filesystem::path directory =
      args.directory.empty() ? FIRMWARES_DIR() : std::filesystem::path(args.directory);
  quorixlib::LatestFirmware result;
  try {
    result = quorixlib::get_latest_firmware(args.host, args.access.port, args.access.schema, args.access.username,
                                             args.access.password,
                                            directory);
  } catch (const std::exception& error) {
    // The firmware directory or file could not be written.
    std::cerr << error.what() << std::endl;
    return 1;
  }
  if (!result) {
    std::cerr << result.message << std::endl;
    return 1;
  }
  const auto& data = result.value.data;
  std::cout << "Model:            " << text_of(data["model"]) << "\n"
            << "Current version:  " << text_of(data["software_version"]) << "\n"
            << "New version:      " << text_of(data["new_sw"]) << "\n"
            << "Firmware file:    " << text_of(data["path"]) << std::endl;
  return 0;
}

}  // namespace

void add_latest_command(CLI::App& app, int& status) {
  auto args = std::make_shared<LatestArgs>();
  auto* cmd = app.add_subcommand(
      "latest", "Download the latest firmware for a device; `flash -f FILE` then puts it on the device.");
  cmd->add_option("host", args->host, "Host (IP or domain) of the device")->required();
  add_device_access_options(*cmd, args->access);
  cmd->add_option("--dir", args->directory,
                  "Firmware directory; a file already there is used without downloading it again (default: "
                  "firmwares in the program's base directory)");
  cmd->callback([args, &status] { status = latest(*args); });
}

}  // namespace zqtools
