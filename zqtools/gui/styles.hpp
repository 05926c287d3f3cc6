#pragma once
// The window's colours.
#include <string_view>

#include <QColor>
#include <QString>

namespace zqtools::gui {

struct Styles {
  QColor error{0xef, 0x2c, 0x1e};     // status text of a failure ("ERROR")
  QColor success{0x47, 0x98, 0x4a};   // status text of a success ("SUCCESS")
  QColor plain{0x71, 0x71, 0x71};     // any other status text
  QColor modal_body{Qt::white};       // body of the modal dialog
  QColor disabled_button{0xcc, 0xcc, 0xcc};

  QColor status_colour(const QString& level) const;
};

// Windows builds newer than 10.0.20 draw light disabled buttons. The versions are compared as
// texts, character by character, the way the rule was first written ("6.1.7601" counts as newer).
bool is_newer_windows(std::string_view version);

// The colours for a system: `windows_version` is the Windows version text, empty elsewhere.
Styles define_styles(bool on_windows, std::string_view windows_version);

}  // namespace zqtools::gui
