// `zqtools` without arguments hands over to the window program, or says in one line why it
// cannot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/window_launch.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The directory is named with the process id, so concurrent runs don't share it, and it is removed
// with everything in it when it goes out of scope.
struct LaunchTempDir {
  fs::path path = fs::temp_directory_path() / ("zq-launch-" + std::to_string(::getpid()));
  LaunchTempDir() { fs::create_directories(path); }
  ~LaunchTempDir() { fs::remove_all(path); }
};

// This creates any missing parent directories and writes a shell stub that its owner may execute,
// which stands as the window program.
void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST(WindowLaunch, NoDisplayIsOneLineAndStatusOne) {
  // env -u removes all three display variables, so zqtools runs with no display at all.
  const auto result = zqtest::run_process(
      {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", ZQTOOLS_BIN}, 10s);
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.err, "cannot open the window: no display; see zqtools --help\n");
  EXPECT_EQ(result.out, "");
}

TEST(WindowLaunch, WindowProgramBesideOrInLibexec) {
  LaunchTempDir tmp;
  const fs::path build = tmp.path / "build" / "zqtools";
  make_program(tmp.path / "build" / "zqtools-window");
  const fs::path installed = tmp.path / "usr" / "bin" / "zqtools";
  make_program(tmp.path / "usr" / "libexec" / "zqtools" / "zqtools-window");
  const fs::path bare = tmp.path / "bare" / "zqtools";
  fs::create_directories(bare.parent_path());

  // A build tree has the window program beside zqtools, and an installed copy in bin has it under
  // ../libexec/zqtools. The bare directory has neither, so the result is nullopt.
  EXPECT_EQ(zqtools::find_window_program(build), tmp.path / "build" / "zqtools-window");
  EXPECT_EQ(zqtools::find_window_program(installed), tmp.path / "usr" / "libexec" / "zqtools" / "zqtools-window");
  EXPECT_EQ(zqtools::find_window_program(bare), std::nullopt);

  // A copy of zqtools without its window program says so instead of failing silently.
  fs::copy_file(ZQTOOLS_BIN, bare);
  // DISPLAY=:99 gets the copy past the no-display message, so the missing window program is what
  // it reports.
  const auto result = zqtest::run_process({"env", "DISPLAY=:99", bare.string()}, 10s);
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_NE(result.err.find("zqtools-window is missing"), std::string::npos) << result.err;
}
