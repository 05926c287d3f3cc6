/*
 * Picks status colours by level text and adjusts the disabled-button colour to the host system.
 */
#include "gui/styles.hpp"

namespace zqtools::gui {

QColor Styles::status_colour(const QString& level) const {
  if (level == QLatin1String("ERROR")) return error;
  if (level == QLatin1String("SUCCESS")) return success;
  return plain;
}

// "10.0.22000" is newer, because '2' beats '0' after the shared "10.0.2"; "10.0.19045" is not,
// because '1' comes before '2'.
bool is_newer_windows(std::string_view version) { return version > std::string_view("10.0.20"); }

Styles define_styles(bool on_windows, std::string_view windows_version) {
  Styles styles;
  if (on_windows && is_newer_windows(windows_version)) styles.disabled_button = QColor(0xf9, 0xf9, 0xf9);
  return styles;
}

}  // namespace zqtools::gui
