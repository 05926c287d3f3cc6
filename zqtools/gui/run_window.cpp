#include "gui/run_window.hpp"

#include <cstdlib>
#include <iostream>

#include <QApplication>

#include "cli/app.hpp"
#include "gui/window.hpp"

namespace zqtools::gui {
namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

int run_window(int argc, char** argv) {
  // Qt aborts when it finds no display; say plainly what is missing instead.
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    std::cerr << "cannot open the window: no display; see zqtools --help" << std::endl;
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(APPNAME.data(), APPNAME.size()));
  QApplication::setApplicationVersion(QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()));
  QApplication::setDesktopFileName("zqtools");
  ZQTools window;
  window.show();
  app.exec();
  return 0;
}

}  // namespace zqtools::gui
