#pragma once
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

namespace zqtools {
// Adds the `latest` command; its exit status goes to `status`.
void add_latest_command(CLI::App& app, int& status);

// Orders two software versions by their leading decimal number ("1.49" <
// "1.5", "6.12a" == "6.12"): negative, zero or positive; absent when either
// has no number.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
}  // namespace zqtools
