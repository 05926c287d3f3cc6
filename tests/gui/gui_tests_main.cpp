// The program that runs one of the widget and window test classes:
//   gui_tests NAME [Qt Test options]
// with the application set up as each class would have it on its own.
#include <QApplication>
#include <QTest>

#include <cstdio>
#include <string>

#include "gui_test.hpp"

namespace zqtest::gui {

std::map<std::string, Runner>& registry() {
  static std::map<std::string, Runner> classes;
  return classes;
}

}  // namespace zqtest::gui

int main(int argc, char** argv) {
  const auto& classes = zqtest::gui::registry();
  const auto found = argc >= 2 ? classes.find(argv[1]) : classes.end();
  if (found == classes.end()) {
    std::fprintf(stderr, "usage: %s NAME [Qt Test options]\nNAME is one of:", argv[0]);
    for (const auto& [name, runner] : classes) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  // Qt Test sees the program's name followed by its own options.
  argv[1] = argv[0];
  int qt_argc = argc - 1;
  QApplication app(qt_argc, argv + 1);
  app.setAttribute(Qt::AA_Use96Dpi, true);
  return found->second(qt_argc, argv + 1);
}
