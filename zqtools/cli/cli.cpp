#include "cli/cli.hpp"

#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/app.hpp"
#include "quorixlib/logging.hpp"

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

}  // namespace

std::string table_line(const std::array<std::string_view, 7>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line.push_back('|');
    line.append(cells[i]);
    if (cells[i].size() < kWidths[i]) line.append(kWidths[i] - cells[i].size(), ' ');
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end well; any usage error is status 2, as shells expect.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return status;
}

}  // namespace zqtools
