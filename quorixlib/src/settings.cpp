/*
 * Answers the program's settings from environment variables, falling back to a built-in default
 * when a variable is unset or empty. Each lookup first finds the name in a fixed table, so an
 * unknown name throws SettingError rather than reading the environment. Number settings are also
 * trimmed, parsed and checked against their range on every call to number(), and check() runs that
 * parse for each of them at once, so a bad value fails early rather than at first use.
 */
#include "quorixlib/settings.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "quorixlib/text.hpp"

namespace quorixlib::settings {
namespace {

// Number settings carry a flag and an inclusive range; e.g. ZQ_TFTP_RESENDS accepts 0 to 1000, and
// ZQ_TFTP_TIMEOUT_MS rejects 0.
constexpr std::array<Setting, 10> kSettings{{
    {"ZQ_FIRMWARE_SERVER", "firmware.solvane.com"},
    {"ZQ_CA_BUNDLE", ""},
    {"ZQTOOLS_HOME", ""},
    {"ZQ_WEBSITE", "https://www.solvane.com"},
    {"ZQ_TFTP_TIMEOUT_MS", "5000", true, 1, 3'600'000},
    {"ZQ_TFTP_RESENDS", "3", true, 0, 1000},
    {"ZQ_DEFAULT_USERNAME", "admin"},
    {"ZQ_DEFAULT_PASSWORD", "vorpa"},
    {"ZQ_MQTT_USERNAME", ""},
    {"ZQ_MQTT_PASSWORD", ""},
}};

const Setting& find(std::string_view name) {
  for (const auto& setting : kSettings)
    if (setting.name == name) return setting;
  throw SettingError(fmt::format("{} is no setting of this program", name));
}

}  // namespace

std::span<const Setting> all() { return kSettings; }

std::string text(std::string_view name) {
  const Setting& setting = find(name);
  const char* value = std::getenv(std::string(name).c_str());
  // An empty variable counts as unset, so setting one to "" gives the default, never empty text.
  return (value && *value) ? std::string(value) : std::string(setting.fallback);
}

long number(std::string_view name) {
  const Setting& setting = find(name);
  if (!setting.number) throw SettingError(fmt::format("{} is no number setting", name));
  const std::string value = text(name);
  const std::string_view digits = text::trim(value);
  long result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  // Trailing text or overflow fails too: " 5000 " gives 5000, but "5000ms" stops parsing before
  // the end.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || result < setting.min ||
      result > setting.max) {
    // The value is quoted as text: a variable may hold any bytes, the message must stay readable.
    throw SettingError(fmt::format("The setting {} must be a whole number from {} to {}, not \"{}\"", name,
                                   setting.min, setting.max, text::valid_utf8(value, text::InvalidUtf8::replace)));
  }
  return result;
}

void check() {
  for (const auto& setting : kSettings)
    if (setting.number) number(setting.name);
}

}  // namespace quorixlib::settings
