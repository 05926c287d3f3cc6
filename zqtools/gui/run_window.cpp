#include "gui/run_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <QApplication>

#include "cli/app.hpp"
#include "common/window_launch.hpp"
#include "gui/window.hpp"

namespace zqtools::gui {

int run_window(int argc, char** argv) {
  // Qt aborts when it finds no display; say plainly what is missing instead.
  if (!has_display()) {
    std::cerr << NO_DISPLAY_MESSAGE << std::endl;
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(APPNAME.data(), APPNAME.size()));
  QApplication::setApplicationVersion(QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()));
  QApplication::setDesktopFileName("zqtools");
  {
    ZQTools window;
    window.show();
    app.exec();
  }  // waits for a discovery that still runs (it ends within its time limit)
  if (ZQTools::background_work_left()) {
    // A lookup or a check after a flash still waits on the network: the window has gone and
    // nothing of that work is wanted any more, so the program ends without waiting for it.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace zqtools::gui
