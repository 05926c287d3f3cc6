#pragma once
#include <CLI/CLI.hpp>

namespace zqtools {
// Adds the `latest` command; its exit status goes to `status`.
void add_latest_command(CLI::App& app, int& status);
}  // namespace zqtools
