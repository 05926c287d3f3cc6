#pragma once
// Small stateless helpers around the program's windows.
#include <optional>
#include <vector>

#include <QLoggingCategory>
#include <QRect>
#include <QString>

class QWidget;

namespace qtutils {

Q_DECLARE_LOGGING_CATEGORY(lcUtils)

// Absolute path of a resource file. Pictures compiled into the program (":/assets/...") win;
// otherwise the file is looked up relative to the current folder.
QString resource_path(const QString& relative_path);

// Gives `window` its icon: the PNG `alt_icon` where given (pictures are what X11 and Wayland
// take), else the Windows icon file `icon`. Throws std::runtime_error when the file is missing.
void set_icon(QWidget* window, const QString& icon, const std::optional<QString>& alt_icon = std::nullopt);

// Gives every direct child of `element`'s layout `x` pixels of space left and right and `y`
// above and below (also towards the container's edge). Repeating it does not add up.
void add_padding(QWidget* element, int x = 5, int y = 5);

// Asks the user for a firmware file ("*.bin"; get_file true) or a folder (get_file false),
// starting in the folder of `current_path` when it exists. Empty when the user cancels.
QString select_location(const QString& current_path = {}, bool get_file = false, QWidget* parent = nullptr);

// A window geometry text "WxH+X+Y" (X and Y may be negative: "800x600+-500+100").
struct Geometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};
// Throws std::invalid_argument when the text is not of that form.
Geometry parse_geometry(const QString& text);
QString format_geometry(const Geometry& geometry);

// `geometry` when some monitor wholly shows the left or the right strip along the window's
// top edge (visible_height high, min(width, visible_width) wide), else `default_geometry`.
// A text that does not parse gives `default_geometry` and a warning.
QString ensure_geometry_visible(const QString& geometry, const std::vector<QRect>& monitors,
                                const QString& default_geometry = "800x600+100+100", int visible_width = 60,
                                int visible_height = 30);
// The same over the monitors that the window system lists now.
QString ensure_geometry_visible(const QString& geometry, const QString& default_geometry = "800x600+100+100",
                                int visible_width = 60, int visible_height = 30);

}  // namespace qtutils
