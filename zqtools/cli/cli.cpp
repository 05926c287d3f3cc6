/*
 * Builds the command line with CLI11 and runs it. make_app registers every subcommand, binding
 * each one's options into a shared argument struct, and each subcommand's callback writes its exit
 * status into one int owned by cli. discovery and probe are defined here; the other commands come
 * from their own modules. cli catches an unknown first word itself, then parses, mapping help and
 * version to 0 and any parse or validation error to 2.
 */
#include "cli/cli.hpp"

#include <arpa/inet.h>

#include <exception>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/app.hpp"
#include "cli/device_access.hpp"
#include "cli/device_control.hpp"
#include "cli/flash.hpp"
#include "cli/latest.hpp"
#include "cli/table.hpp"
#include "cli/update.hpp"
#include "serve/serve.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/version_probe.hpp"

namespace zqtools {
namespace {

// One width per kTitles entry, in the same order; table_line pads each cell to its width.
constexpr std::array<std::size_t, 7> kWidths{15, 20, 20, 5, 15, 10, 20};
constexpr std::array<std::string_view, 7> kTitles{"IP address", "Name", "MAC", "HW", "SW", "Family", "Model"};

struct DiscoveryArgs {
  bool json = false;
  double timeout = 3;
  std::vector<std::string> addresses;
  int port = quorixlib::ZQ_UDP_PORT;
};

// Runs one discovery and prints the records. It returns 1 only when run_discovery throws, so
// finding nothing is still status 0, with a note on stderr.
int discovery(const DiscoveryArgs& args) {
  std::optional<std::vector<std::string>> addresses;
  if (!args.addresses.empty()) {
    addresses = args.addresses;
  } else {
    // This is only a warning. When every local address is link-local (169.254.x.x), or there is
    // none, discovery still runs.
    bool any = false;
    try {
      for (const auto& ip : quorixlib::get_ips()) any = any || !ip.starts_with("169.254");
    } catch (const std::exception&) {
      any = true;  // run_discovery reports it
    }
    if (!any)
      std::cerr << "No local network to search: no network interface with a gateway has an IPv4 address. "
                   "Name the local address of a network with --address ADDR."
                << std::endl;
  }
  std::vector<quorixlib::DeviceRecord> records;
  try {
    // addresses stays absent unless --address was given, which leaves the choice of networks to
    // the library. The cast to 16 bits cannot lose the port because port_number allows 1 to 65535
    // only.
    records = quorixlib::run_discovery(args.timeout, static_cast<std::uint16_t>(args.port), addresses);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  if (args.json) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& record : records) list.push_back(record.to_json());
    std::cout << list.dump(2) << std::endl;
  } else {
    std::cout << device_table(records) << std::flush;
  }
  if (records.empty()) std::cerr << "No devices found." << std::endl;
  return 0;
}

// The shared_ptr captured by the callback keeps the option storage alive after this function
// returns. `status` must outlive the app.
void add_discovery_command(CLI::App& app, int& status) {
  auto args = std::make_shared<DiscoveryArgs>();
  auto* cmd = app.add_subcommand("discovery", "Discover Voravarud in networks.");
  cmd->add_flag("--json", args->json,
                "Print the devices as one JSON array (every field of each record, with local_address)");
  add_discovery_scope_options(*cmd, args->timeout, args->addresses);
  cmd->add_option("--port", args->port, "UDP port of the discovery request")
      ->check(port_number())
      ->capture_default_str();
  cmd->callback([args, &status] { status = discovery(*args); });
}

struct ProbeArgs {
  std::string host;
  DeviceAccess access;
  bool json = false;
};

// Strings come out as they are, null as the fallback, and anything else as its JSON dump, so a
// numeric version 3 prints as 3.
std::string text_or(const nlohmann::ordered_json& value, std::string_view fallback) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string(fallback);
  return value.dump();
}

// Returns 1 when the device cannot be identified or its versions fit no model ("?"). In the latter
// case the description is still printed before the error.
int probe(const ProbeArgs& args, const std::string& host) {
  std::string problem;
  auto info = identify_device(host, args.access, problem);
  if (!info) {
    std::cerr << "error: " << problem << std::endl;
    return 1;
  }
  const auto& data = info->data;
  if (args.json) {
    // The password never goes to the screen in the clear.
    auto shown = data;
    auto& password = shown["network_info"]["password"];
    // An empty password stays empty, so the output still shows that none is set.
    if (password.is_string() && !password.get<std::string>().empty()) password = "********";
    std::cout << shown.dump(2) << std::endl;
  } else {
    const auto& net = data["network_info"];
    std::cout << "Model:            " << text_or(data["model"], "?") << "\n"
              << "Family:           " << text_or(data["family"], "?") << "\n"
              << "Hardware version: " << text_or(data["hardware_version"], "") << "\n"
              << "Software version: " << text_or(data["software_version"], "") << "\n"
              << "Update method:    " << text_or(data["fw_update_method"], "") << "\n"
              << "Answered at:      " << net["schema"].get<std::string>() << "://" << host << ":"
              << net["port"].get<int>() << std::endl;
  }
  if (data["model"] == "?") {
    std::cerr << "error: the device at " << host << " answered, but its versions (hardware "
              << text_or(data["hardware_version"], "absent") << ", software "
              << text_or(data["software_version"], "absent") << ") fit no known model" << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

// The whole text must be consumed by stod and lie in range. "5s" uses 1 of 2 characters, and "nan"
// fails both comparisons, so both are refused. An empty return means accepted.
CLI::Validator seconds_between(double least, double most, std::string name) {
  return CLI::Validator(
      [least, most](std::string& value) -> std::string {
        double seconds = 0;
        std::size_t used = 0;
        try {
          seconds = std::stod(value, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != value.size() || !(seconds >= least && seconds <= most))
          return fmt::format("\"{}\" is not a number of seconds from {} to {}", value, least, most);
        return {};
      },
      std::move(name));
}

std::pair<CLI::Option*, CLI::Option*> add_discovery_scope_options(CLI::App& command, double& timeout,
                                                                  std::vector<std::string>& addresses) {
  auto* timeout_option = command.add_option("--timeout", timeout, "Seconds to listen for answers (0.1 to 60)")
                             ->check(seconds_between(0.1, 60, "SECONDS"))
                             ->capture_default_str();
  auto* address_option =
      command
          .add_option("--address", addresses,
                      "Local IPv4 address whose network is searched (repeatable); replaces the automatic choice")
          ->check(CLI::Validator(
              [](std::string& value) -> std::string {
                // inet_pton takes only the dotted-quad form, so host names and IPv6 addresses are
                // refused.
                in_addr parsed{};
                if (::inet_pton(AF_INET, value.c_str(), &parsed) != 1)
                  return "\"" + value + "\" is not an IPv4 address";
                return {};
              },
              "ADDR"));
  return {timeout_option, address_option};
}

std::string table_line(const std::array<std::string_view, 7>& cells) { return padded_line(cells, kWidths); }

// The header and rule are always printed, so an empty result still gives two lines.
std::string device_table(const std::vector<quorixlib::DeviceRecord>& records) {
  std::string table = table_line(kTitles) + "\n" + rule_line(kWidths) + "\n";
  for (const auto& r : records) {
    table += table_line({r.ip_address, r.name, r.mac_address, r.hardware_version, r.software_version, r.family,
                         r.model});
    table += "\n";
  }
  return table;
}

std::unique_ptr<CLI::App> make_app(int& status) {
  auto owned = std::make_unique<CLI::App>("Command-line utility for discovering and flashing Voravarud.", "zqtools");
  CLI::App& app = *owned;
  app.set_version_flag("--version", std::string(APPNAME) + ", version " + std::string(APP_VERSION));
  // Exactly one subcommand must be given per run.
  app.require_subcommand(1);
  // Options a subcommand doesn't know are not passed up to the main app, so -v and -q must come
  // before the command word.
  app.fallthrough(false);
  // Taken as soon as they are read, so the command that follows already logs at that level.
  auto* verbose = app.add_flag_callback(
                         "-v,--verbose", [] { quorixlib::log_to_stderr(spdlog::level::info); },
                         "Also show what the work is doing (the library's info records) on stderr")
                      ->trigger_on_parse();
  // --quiet lowers output to errors. Because it excludes --verbose, a parse sets at most one
  // level.
  app.add_flag_callback("-q,--quiet", [] { quorixlib::log_to_stderr(spdlog::level::err); },
                        "Show errors only on stderr")
      ->trigger_on_parse()
      ->excludes(verbose);

  add_discovery_command(app, status);

  add_flash_command(app, status);
  add_latest_command(app, status);
  add_update_command(app, status);
  add_serve_command(app, status);
  add_device_control_commands(app, status);

  // The callback resolves the host text only after parsing, when resolve_host can see which of
  // --port and --schema the user gave.
  auto probe_args = std::make_shared<ProbeArgs>();
  auto* probe_cmd = app.add_subcommand("probe", "Identify a device over HTTP: model, versions, update method.");
  probe_cmd->add_option("host", probe_args->host, "Host (IP, domain, or URL) of the device")->required();
  add_device_access_options(*probe_cmd, probe_args->access);
  probe_cmd->add_flag("--json", probe_args->json, "Print everything that was learned as JSON");
  probe_cmd->callback([probe_args, &status] {
    // A ValidationError thrown here is raised inside app.parse, so cli reports it as a usage error
    // with status 2.
    const std::string host = resolve_host(probe_args->host, "HOST", probe_args->access);
    status = probe(*probe_args, host);
  });
  return owned;
}

int cli(int argc, const char* const* argv) {
  quorixlib::log_to_stderr();
  // Declared before the app, so it outlives every callback that writes to it.
  int status = 0;
  const auto owned = make_app(status);
  CLI::App& app = *owned;

  // A first word that names no command deserves its own message, not
  // "A subcommand is required".
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    // An empty filter makes get_subcommands return every registered subcommand.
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
