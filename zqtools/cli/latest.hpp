#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace zqtools {
// Adds the `latest` command; its exit status goes to `status`.
void add_latest_command(CLI::App& app, int& status);

// The firmware file of download address `url` in `directory`: the file of
// that name already there, used as it is, or else downloaded (the folder is
// made if need be). Absent, with `problem` in words, when it cannot be had.
// `reused` tells whether the file was already there.
std::optional<std::filesystem::path> fetch_firmware_file(const std::string& url,
                                                        const std::filesystem::path& directory,
                                                        std::string& problem, bool* reused = nullptr);
}  // namespace zqtools
