// The window's settings file: any content gives settings in force that the
// window can use and write back, or the defaults; never an error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "gui/settings.hpp"

namespace gui = zqtools::gui;

namespace {

// One file per fuzzing process, rewritten for each input.
const std::filesystem::path& settings_file() {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zq-fuzz-settings-" + std::to_string(::getpid()) + ".json");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& file = settings_file();
  if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, out);
    std::fclose(out);
  } else {
    std::abort();
  }
  try {
    const gui::Settings settings = gui::read_settings(file);
    // The window reads these keys with these types; a file must not change them.
    for (const auto& [key, fallback] : gui::DEFAULTS().items()) {
      if (!settings.contains(key) || settings[key].type() != fallback.type())
        zqfuzz::foreign("read_settings", "a known key lost its type");
    }
    if (gui::format_settings(settings).empty()) zqfuzz::foreign("format_settings", "nothing to write");
    gui::settings_differ(gui::DEFAULTS(), settings);
  } catch (const std::exception& error) {
    zqfuzz::foreign("read_settings", error.what());
  }
  std::remove(file.c_str());
  return 0;
}
