#include "cli/cli.hpp"

#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/app.hpp"
#include "cli/device_access.hpp"
#include "cli/device_control.hpp"
#include "cli/flash.hpp"
#include "cli/latest.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/text.hpp"
#include "quorixlib/version_probe.hpp"

namespace zqtools {
namespace {

constexpr std::array<std::size_t, 7> kWidths{15, 20, 20, 5, 15, 10, 20};
constexpr std::array<std::string_view, 7> kTitles{"IP address", "Name", "MAC", "HW", "SW", "Family", "Model"};

int discovery() {
  std::vector<quorixlib::DeviceRecord> records;
  try {
    records = quorixlib::run_discovery();
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::cout << device_table(records) << std::flush;
  return 0;
}

struct ProbeArgs {
  std::string host;
  DeviceAccess access;
  bool json = false;
};

std::string text_or(const nlohmann::ordered_json& value, std::string_view fallback) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string(fallback);
  return value.dump();
}

int probe(const ProbeArgs& args) {
  std::optional<quorixlib::VersionInfo> info;
  try {
    // Not silent: the user wants to know why a device could not be read.
    info = quorixlib::get_version(args.host, {.port = args.access.port,
                                              .schema = args.access.schema,
                                              .username = args.access.username,
                                              .password = args.access.password,
                                              .silent = false});
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  if (!info) {
    std::cerr << "No answer from " << args.host << std::endl;
    return 1;
  }
  const auto& data = info->data;
  if (args.json) {
    // The password never goes to the screen in the clear.
    auto shown = data;
    auto& password = shown["network_info"]["password"];
    if (password.is_string() && !password.get<std::string>().empty()) password = "********";
    std::cout << shown.dump(2) << std::endl;
  } else {
    const auto& net = data["network_info"];
    std::cout << "Model:            " << text_or(data["model"], "?") << "\n"
              << "Family:           " << text_or(data["family"], "?") << "\n"
              << "Hardware version: " << text_or(data["hardware_version"], "") << "\n"
              << "Software version: " << text_or(data["software_version"], "") << "\n"
              << "Update method:    " << text_or(data["fw_update_method"], "") << "\n"
              << "Answered at:      " << net["schema"].get<std::string>() << "://" << args.host << ":"
              << net["port"].get<int>() << std::endl;
  }
  if (data["model"] == "?") {
    std::cerr << "The device at " << args.host << " answered, but its versions (hardware "
              << text_or(data["hardware_version"], "absent") << ", software "
              << text_or(data["software_version"], "absent") << ") fit no known model" << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

std::string table_line(const std::array<std::string_view, 7>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line.push_back('|');
    line.append(cells[i]);
    // Widths count characters: a name such as "Biuro-Łódź" takes ten columns, not thirteen bytes.
    const std::size_t shown = quorixlib::text::code_points(cells[i]);
    if (shown < kWidths[i]) line.append(kWidths[i] - shown, ' ');
  }
  return line;
}

std::string device_table(const std::vector<quorixlib::DeviceRecord>& records) {
  std::array<std::string, 7> rules;
  std::array<std::string_view, 7> rule_cells;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    rules[i].assign(kWidths[i], '-');
    rule_cells[i] = rules[i];
  }
  std::string table = table_line(kTitles) + "\n" + table_line(rule_cells) + "\n";
  for (const auto& r : records) {
    table += table_line({r.ip_address, r.name, r.mac_address, r.hardware_version, r.software_version, r.family,
                         r.model});
    table += "\n";
  }
  return table;
}

int cli(int argc, const char* const* argv) {
  quorixlib::log_to_stderr();
  CLI::App app{"Command-line utility for discovering and flashing Voravarud.", "zqtools"};
  app.set_version_flag("--version", std::string(APPNAME) + ", version " + std::string(APP_VERSION));
  app.require_subcommand(1);
  app.fallthrough(false);

  auto* discovery_cmd = app.add_subcommand("discovery", "Discover Voravarud in networks.");
  int status = 0;
  discovery_cmd->callback([&] { status = discovery(); });

  add_flash_command(app, status);
  add_latest_command(app, status);
  add_device_control_commands(app, status);

  ProbeArgs probe_args;
  auto* probe_cmd = app.add_subcommand("probe", "Identify a device over HTTP: model, versions, update method.");
  probe_cmd->add_option("host", probe_args.host, "Host (IP or domain) of the device")->required();
  add_device_access_options(*probe_cmd, probe_args.access);
  probe_cmd->add_flag("--json", probe_args.json, "Print everything that was learned as JSON");
  probe_cmd->callback([&] { status = probe(probe_args); });

  // A first word that names no command deserves its own message, not
  // "A subcommand is required".
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const auto* command : app.get_subcommands({})) known = known || command->get_name() == argv[1];
    if (!known) {
      std::cerr << app.help() << "\nError: No such command '" << argv[1] << "'." << std::endl;
      return 2;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end well; any usage error is status 2, as shells expect.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return status;
}

}  // namespace zqtools
