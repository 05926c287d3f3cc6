#pragma once
// The command group: `discovery`, `flash` and `--version`.
#include <array>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorixlib/discovery.hpp"

namespace CLI {
class App;
}

namespace zqtools {

// The command line's definition: every command and option with its help. `status` receives the
// exit status of the command that runs. The manual page and the shell completion are generated
// from it at build time, so they list what the parser takes.
std::unique_ptr<CLI::App> make_app(int& status);

// Runs the command line on the arguments (argv[0] is the program) and returns
// the process's exit status.
int cli(int argc, const char* const* argv);

// One line of the device table: cells padded to their column widths (never
// cut) and joined by "|".
std::string table_line(const std::array<std::string_view, 7>& cells);

// Header, rule and one line per record, each ending in a newline.
std::string device_table(const std::vector<quorixlib::DeviceRecord>& records);

}  // namespace zqtools
