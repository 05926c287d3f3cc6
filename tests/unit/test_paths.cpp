// Where the program keeps its settings and firmware: beside a portable copy, in the XDG folders
// for an installed one, in ZQTOOLS_HOME when that is set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/paths.hpp"

namespace fs = std::filesystem;
using zqtools::PathInputs;
using zqtools::resolve_app_paths;

namespace {

// A folder per process id keeps parallel test runs apart. It is removed with everything in it when
// the object goes.
struct PathsTempDir {
  fs::path path = fs::temp_directory_path() / ("zq-paths-" + std::to_string(::getpid()));
  PathsTempDir() { fs::create_directories(path); }
  ~PathsTempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(AppPaths, TheWindowProgramUsesTheFilesOfItsZqtools) {
  // From libexec/zqtools inside a prefix, the window maps to bin/zqtools of that prefix. Any other
  // location returns the path unchanged.
  EXPECT_EQ(zqtools::owning_program("/opt/zq/libexec/zqtools/zqtools-window"), fs::path("/opt/zq/bin/zqtools"));
  // Beside zqtools (build tree, portable copy) it already shares zqtools's folder.
  EXPECT_EQ(zqtools::owning_program("/home/u/zq/zqtools-window"), fs::path("/home/u/zq/zqtools-window"));
  EXPECT_EQ(zqtools::owning_program("/usr/bin/zqtools"), fs::path("/usr/bin/zqtools"));
}

TEST(AppPaths, FollowTheKindOfCopy) {
  PathsTempDir tmp;
  // An installed tree: bin/zqtools with share/zqtools/installed beside bin/.
  const fs::path installed = tmp.path / "usr" / "bin" / "zqtools";
  fs::create_directories(installed.parent_path());
  fs::create_directories(tmp.path / "usr" / "share" / "zqtools");
  // The "installed" file under share/zqtools, beside bin, is what marks this tree as installed.
  // The portable path has no such marker and need not exist.
  std::ofstream(tmp.path / "usr" / "share" / "zqtools" / "installed") << "x";
  const fs::path portable = tmp.path / "unpacked" / "zqtools";

  struct Case {
    const char* name;
    PathInputs inputs;
    fs::path base, firmwares;
  };
  // Inputs are, in order: the ZQTOOLS_HOME value, the executable, the XDG config and data folders,
  // and the home folder. Empty or relative XDG values fall back to .config and .local/share under
  // home.
  const Case cases[] = {
      {"portable copy: beside the executable", {"", portable, "/x/config", "/x/data", "/home/u"},
       tmp.path / "unpacked", tmp.path / "unpacked" / "firmwares"},
      {"installed copy: XDG folders", {"", installed, "/x/config", "/x/data", "/home/u"}, "/x/config/zqtools",
       "/x/data/zqtools/firmwares"},
      {"installed copy: XDG defaults when unset", {"", installed, "", "", "/home/u"}, "/home/u/.config/zqtools",
       "/home/u/.local/share/zqtools/firmwares"},
      {"installed copy: relative XDG folders are ignored", {"", installed, "rel/config", "rel/data", "/home/u"},
       "/home/u/.config/zqtools", "/home/u/.local/share/zqtools/firmwares"},
      {"ZQTOOLS_HOME wins over an installed copy", {"/srv/zq", installed, "/x/config", "/x/data", "/home/u"},
       "/srv/zq", "/srv/zq/firmwares"},
      {"ZQTOOLS_HOME wins over a portable copy", {"/srv/zq", portable, "", "", "/home/u"}, "/srv/zq",
       "/srv/zq/firmwares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto paths = resolve_app_paths(c.inputs);
    EXPECT_EQ(paths.base_dir, c.base);
    // The settings file always sits directly in the base folder, whichever kind of copy decided
    // it.
    EXPECT_EQ(paths.config_file, c.base / "settings.json");
    EXPECT_EQ(paths.firmwares_dir, c.firmwares);
  }
}
