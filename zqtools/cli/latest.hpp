#pragma once
#include <filesystem>

#include <CLI/CLI.hpp>

namespace zqtools {
// Adds the `latest` command; its exit status goes to `status`.
void add_latest_command(CLI::App& app, int& status);

// The firmware directory of the program: "firmwares" in its base directory
// (ZQTOOLS_HOME, else the folder of the executable).
std::filesystem::path default_firmwares_directory();
}  // namespace zqtools
