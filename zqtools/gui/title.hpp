#pragma once
// The program's name, as the window's title and its message boxes show it.
#include <QString>

#include "cli/app.hpp"

namespace zqtools::gui {

inline QString app_title() { return QString::fromUtf8(APPNAME.data(), static_cast<qsizetype>(APPNAME.size())); }

}  // namespace zqtools::gui
