#pragma once
// The window's settings file: one JSON object, read at start and written at close.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace zqtools::gui {

using Settings = nlohmann::ordered_json;

// The default settings, in the order in which the file holds its keys.
const Settings& DEFAULTS();

// The column ids by which the discovery list can be sorted, and the two orders.
bool is_discovery_column(const std::string& id);
bool is_sort_order(const std::string& order);

// The settings in force: DEFAULTS overlaid with the file's object (known keys in place,
// unknown keys after them in the file's order), then checked. A missing, unreadable or
// malformed file leaves the defaults; a known key whose value has the wrong JSON type keeps its
// default while the rest of the file applies. "firmware" and "firmwares" keep only paths of
// existing regular files; a sort column or order that names none becomes "".
Settings read_settings(const std::filesystem::path& file);

// The settings as the file holds them: the password left out, two blanks of indent per level,
// only ASCII (other characters as \uXXXX), no newline at the end.
std::string format_settings(const Settings& settings);

// True when `current` would put into the file anything that differs from `in_force`.
bool settings_differ(const Settings& in_force, const Settings& current);

// Replaces `file` with `settings` in one step (a temporary file in the same folder, renamed
// over it), creating the folder if needed. Throws std::runtime_error with the reason.
void write_settings(const std::filesystem::path& file, const Settings& settings);

}  // namespace zqtools::gui
