// Settings from the environment: whatever the variables hold, reading them
// gives a value or a SettingError that names the variable, never another error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorixlib/settings.hpp"
#include "quorixlib/text.hpp"

namespace settings = quorixlib::settings;

namespace {

// A SettingError must name its variable in readable text.
void check_message(const quorixlib::SettingError& error, std::string_view name) {
  const std::string_view what = error.what();
  if (what.find(name) == std::string_view::npos) zqfuzz::foreign("settings", "the message does not name the variable");
  if (!quorixlib::text::is_valid_utf8(what)) zqfuzz::foreign("settings", "the message is no UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input holds the settings' values in the order of settings::all(), each ended
  // by a NUL byte (which no variable can hold); a setting past the input is unset.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (const auto& setting : settings::all()) {
    const std::string name(setting.name);
    if (rest.empty()) {
      ::unsetenv(name.c_str());
      continue;
    }
    const auto end = rest.find('\0');
    ::setenv(name.c_str(), std::string(rest.substr(0, end)).c_str(), 1);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (const auto& setting : settings::all()) {
    try {
      settings::text(setting.name);
      if (setting.number) {
        const long value = settings::number(setting.name);
        if (value < setting.min || value > setting.max) zqfuzz::foreign("settings::number", "a value out of its range");
      }
    } catch (const quorixlib::SettingError& error) {
      if (!setting.number) zqfuzz::foreign("settings::text", error.what());
      check_message(error, setting.name);
    } catch (const std::exception& error) {
      zqfuzz::foreign("settings", error.what());
    }
  }
  try {
    settings::check();
  } catch (const quorixlib::SettingError&) {
  } catch (const std::exception& error) {
    zqfuzz::foreign("settings::check", error.what());
  }
  return 0;
}
