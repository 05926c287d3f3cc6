#pragma once
// The command group: `discovery`, `flash` and `--version`.
#include <array>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "quorixlib/discovery.hpp"

namespace zqtools {

// The command line's definition: every command and option with its help. `status` receives the
// exit status of the command that runs. The manual page and the shell completion are generated
// from it at build time, so they list what the parser takes.
std::unique_ptr<CLI::App> make_app(int& status);

// Runs the command line on the arguments (argv[0] is the program) and returns
// the process's exit status.
int cli(int argc, const char* const* argv);

// A number of seconds from `least` to `most`; anything else, "nan" among them
// (a plain range check lets it through), is refused with the range. `name` is
// what the help shows.
CLI::Validator seconds_between(double least, double most, std::string name);

// The options that choose where discovery searches, as `discovery` has them:
// --timeout SECONDS (0.1 to 60) and --address ADDR (repeatable). Returns them
// (timeout, address).
std::pair<CLI::Option*, CLI::Option*> add_discovery_scope_options(CLI::App& command, double& timeout,
                                                                  std::vector<std::string>& addresses);

// One line of the device table: cells padded to their column widths (never
// cut) and joined by "|".
std::string table_line(const std::array<std::string_view, 7>& cells);

// Header, rule and one line per record, each ending in a newline.
std::string device_table(const std::vector<quorixlib::DeviceRecord>& records);

}  // namespace zqtools
