#pragma once
// Where the program keeps its own files: the settings file and the firmware folder.
//
// A portable copy (a build tree, an unpacked folder) keeps them beside its executable. An
// installed copy cannot write there, so it uses the XDG folders: settings in
// $XDG_CONFIG_HOME/zqtools/, firmware in $XDG_DATA_HOME/zqtools/firmwares/. ZQTOOLS_HOME, when
// set, is the one folder for both. A copy counts as installed when `cmake --install` left the
// marker file share/zqtools/installed beside its bin/ folder.
#include <filesystem>
#include <string>

namespace zqtools {

// What the rule looks at, gathered once so that tests can give it any world.
struct PathInputs {
  std::string zqtools_home;            // ZQTOOLS_HOME, "" when unset
  std::filesystem::path executable;    // the zqtools program's file (see owning_program)
  std::string xdg_config_home;         // XDG_CONFIG_HOME, "" when unset
  std::string xdg_data_home;           // XDG_DATA_HOME, "" when unset
  std::string home;                    // the user's home folder
};

struct AppPaths {
  std::filesystem::path base_dir;       // holds the settings file
  std::filesystem::path config_file;    // base_dir / "settings.json"
  std::filesystem::path firmwares_dir;  // downloaded firmware files
};

// The marker that the install step puts beside bin/ (relative to the executable's folder).
inline constexpr const char* INSTALLED_MARKER = "../share/zqtools/installed";

// The zqtools program whose files `executable` uses: itself, or for the installed window program
// (PREFIX/libexec/zqtools/zqtools-window) the PREFIX/bin/zqtools it belongs to.
std::filesystem::path owning_program(const std::filesystem::path& executable);

bool is_installed_copy(const std::filesystem::path& executable);
AppPaths resolve_app_paths(const PathInputs& inputs);

// The inputs of this process: its environment and its executable.
PathInputs current_path_inputs();

// The folders of this process, worked out anew on each call (the environment may change).
std::filesystem::path BASE_DIR();
std::filesystem::path CONFIG_FILE();
std::filesystem::path FIRMWARES_DIR();

}  // namespace zqtools
