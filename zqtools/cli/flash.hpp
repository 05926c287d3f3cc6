#pragma once
#include <CLI/CLI.hpp>

namespace zqtools {
// Adds the `flash` command; its exit status goes to `status`.
void add_flash_command(CLI::App& app, int& status);
}  // namespace zqtools
