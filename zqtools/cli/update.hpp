#pragma once
// The `update` command: brings many devices up to date in one run, several at
// once, and reports what it did to each (a table, or JSON).
#include <CLI/CLI.hpp>

namespace zqtools {
// Adds the `update` command; its exit status goes to `status`.
void add_update_command(CLI::App& app, int& status);
}  // namespace zqtools
