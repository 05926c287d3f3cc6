/*
 * Starts the separate window program from the command-line program. It checks that some display
 * variable is set, looks for an executable zqtools-window beside the running executable or under
 * ../libexec/zqtools, and replaces the current process with it through execv.
 */
#include "common/window_launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/paths.hpp"

namespace zqtools {
namespace fs = std::filesystem;

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool has_display() { return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM"); }

std::optional<fs::path> find_window_program(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  // The copy beside the executable is tried first, so it wins over an installed one.
  // lexically_normal folds the "..", and access with X_OK keeps only a file this process may
  // execute.
  for (const fs::path& candidate : {folder / "zqtools-window", folder / "../libexec/zqtools/zqtools-window"}) {
    const fs::path path = candidate.lexically_normal();
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

int launch_window() {
  // Qt aborts when it finds no display; say plainly what is missing instead.
  if (!has_display()) {
    std::cerr << NO_DISPLAY_MESSAGE << std::endl;
    return 1;
  }
  const auto program = find_window_program(current_path_inputs().executable);
  if (!program) {
    std::cerr << "cannot open the window: zqtools-window is missing beside zqtools; see zqtools --help" << std::endl;
    return 1;
  }
  // The window shows itself under the program's own name.
  char name[] = "zqtools";
  char* argv[] = {name, nullptr};
  ::execv(program->c_str(), argv);
  // execv returns only when it fails, and errno then says why.
  std::cerr << "cannot open the window: " << program->string() << ": " << std::strerror(errno) << std::endl;
  return 1;
}

}  // namespace zqtools
