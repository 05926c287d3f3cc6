#pragma once
// The widget and window tests are Qt Test classes linked into one program, `gui_tests`; its
// first argument names the class to run (the file's name, as `test_window`), the rest go to
// Qt Test. ZQ_GUI_TEST(Class, "test_file") registers a class under that name.
#include <QObject>
#include <QTest>

#include <functional>
#include <map>
#include <string>

namespace zqtest::gui {

using Runner = std::function<int(int argc, char** argv)>;

// Every registered class by name; filled before main() by ZQ_GUI_TEST.
std::map<std::string, Runner>& registry();

struct Registration {
  Registration(const char* name, Runner runner) { registry().emplace(name, std::move(runner)); }
};

}  // namespace zqtest::gui

#define ZQ_GUI_TEST(Class, name)                                                  \
  static const zqtest::gui::Registration zq_gui_test_registration_##Class{        \
      name, [](int argc, char** argv) {                                           \
        Class test;                                                               \
        return QTest::qExec(&test, argc, argv);                                   \
      }};
