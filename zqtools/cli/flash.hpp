#pragma once
#include <string>

#include <CLI/CLI.hpp>

namespace zqtools {
// Adds the `flash` command; its exit status goes to `status`.
void add_flash_command(CLI::App& app, int& status);

// Why a firmware path cannot be flashed, in words ("no such file", "is
// empty", ...); empty when it can.
std::string firmware_file_problem(const std::string& path);

// What the first Ctrl-C says, before the transfer and while it runs (each
// starts with a line break, to leave a progress line).
inline constexpr char CANCEL_BEFORE_TRANSFER_NOTE[] =
    "\nCancelling before the transfer starts (Ctrl-C again to quit at once)\n";
inline constexpr char TRANSFER_GOES_ON_NOTE[] =
    "\nThe transfer is running and goes on: interrupting it may leave the device unusable "
    "(Ctrl-C again to quit at once)\n";
}  // namespace zqtools
