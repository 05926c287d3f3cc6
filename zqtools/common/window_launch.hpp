#pragma once
// Opening the window from the command-line program. The window lives in a program of its own,
// zqtools-window, so that the command line never loads the window toolkit's libraries (they
// cost more start-up time than a whole `zqtools --version` may take).
#include <filesystem>
#include <optional>

namespace zqtools {

// True when some display is named: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
bool has_display();
// The line that says there is none.
inline constexpr const char* NO_DISPLAY_MESSAGE = "cannot open the window: no display; see zqtools --help";

// The window program that belongs to `executable`: beside it (build tree, portable copy) or in
// ../libexec/zqtools/ (installed copy).
std::optional<std::filesystem::path> find_window_program(const std::filesystem::path& executable);

// Replaces this process with the window program. Returns (with 1) only when that cannot be
// done, after one line on stderr: no display, or no window program.
int launch_window();

}  // namespace zqtools
