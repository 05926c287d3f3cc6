/*
 * Works out where the settings file and the firmware folder live, from a snapshot of the
 * environment and the executable's path. current_path_inputs takes that snapshot and
 * owning_program maps the installed window program to the main one. resolve_app_paths then applies
 * the rule: ZQTOOLS_HOME first, then the XDG folders for an installed copy, else the executable's
 * own folder. The three folder functions redo the whole lookup on every call.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "quorixlib/settings.hpp"

namespace zqtools {
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// XDG asks to ignore a relative folder in these variables and use the default instead.
fs::path xdg_folder(const std::string& value, const std::string& home, const char* fallback) {
  // Example: a relative XDG_CONFIG_HOME of "cfg", with home "/home/u" and fallback ".config",
  // gives /home/u/.config.
  if (!value.empty() && fs::path(value).is_absolute()) return value;
  return fs::path(home) / fallback;
}

}  // namespace

fs::path owning_program(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (executable.filename() == "zqtools-window" && folder.filename() == "zqtools" &&
      folder.parent_path().filename() == "libexec") {
    // /opt/x/libexec/zqtools/zqtools-window becomes /opt/x/bin/zqtools, so the installed marker is
    // looked for at /opt/x/share/zqtools/installed.
    return folder.parent_path().parent_path() / "bin" / "zqtools";
  }
  return executable;
}

bool is_installed_copy(const fs::path& executable) {
  std::error_code error;
  // An error, such as a missing folder, counts as not installed instead of throwing.
  return fs::is_regular_file(executable.parent_path() / INSTALLED_MARKER, error);
}

AppPaths resolve_app_paths(const PathInputs& inputs) {
  AppPaths paths;
  if (!inputs.zqtools_home.empty()) {
    paths.base_dir = inputs.zqtools_home;
    paths.firmwares_dir = paths.base_dir / "firmwares";
  } else if (is_installed_copy(inputs.executable)) {
    paths.base_dir = xdg_folder(inputs.xdg_config_home, inputs.home, ".config") / "zqtools";
    paths.firmwares_dir = xdg_folder(inputs.xdg_data_home, inputs.home, ".local/share") / "zqtools" / "firmwares";
  } else {
    paths.base_dir = inputs.executable.parent_path();
    paths.firmwares_dir = paths.base_dir / "firmwares";
  }
  // settings.json sits in base_dir whichever branch chose it.
  paths.config_file = paths.base_dir / "settings.json";
  return paths;
}

PathInputs current_path_inputs() {
  PathInputs inputs;
  inputs.zqtools_home = quorixlib::settings::text("ZQTOOLS_HOME");
  std::error_code error;
  // Reading the link gives the running file itself, so a program started through a symlink still
  // finds its own folder.
  inputs.executable = fs::read_symlink("/proc/self/exe", error);
  // Without /proc the current folder stands in for the executable's.
  if (error) inputs.executable = fs::current_path() / "zqtools";
  inputs.executable = owning_program(inputs.executable);
  inputs.xdg_config_home = env("XDG_CONFIG_HOME");
  inputs.xdg_data_home = env("XDG_DATA_HOME");
  inputs.home = env("HOME");
  if (inputs.home.empty()) {
    // Used only when HOME is unset or empty: the password database's home folder for this user.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      inputs.home = entry->pw_dir;
    }
  }
  return inputs;
}

fs::path BASE_DIR() { return resolve_app_paths(current_path_inputs()).base_dir; }
fs::path CONFIG_FILE() { return resolve_app_paths(current_path_inputs()).config_file; }
fs::path FIRMWARES_DIR() { return resolve_app_paths(current_path_inputs()).firmwares_dir; }

}  // namespace zqtools
