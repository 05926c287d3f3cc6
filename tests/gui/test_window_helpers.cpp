// Window helpers: geometry checks over monitor lists, resource lookup, icons, padding and the
// file dialog.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <stdexcept>

#include "gui_test.hpp"
#include "qtutils/utils.hpp"
#include "when_open.hpp"

using qtutils::ensure_geometry_visible;

namespace {

// The one monitor used by most rows below and by the malformed-geometry test: 1920 px wide and
// 1080 px tall, with its corner at the origin.
const QRect FULL_HD(0, 0, 1920, 1080);
// The result expected whenever the two-argument call rejects a geometry, so it has to match the
// fallback that ensure_geometry_visible uses when no default is passed.
const QString DEFAULT = "800x600+100+100";


}  // namespace

class TestWindowHelpers : public QObject {
  Q_OBJECT

 private slots:
  // Geometries are "WxH+X+Y". The rows fix the rule: a window is kept when a strip at its top-left
  // or top-right, up to 60 px wide and 30 px tall, lies wholly on one monitor. For example, the
  // right strip of "800x600+2200+50" spans x 2940..3000.
  void geometry_on_monitors_data() {
    QTest::addColumn<QString>("geometry");
    QTest::addColumn<QList<QRect>>("monitors");
    QTest::addColumn<QString>("expected");
    const QList<QRect> one{FULL_HD};
    const QList<QRect> two{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
    QTest::newRow("on the monitor") << "1048x442+175+175" << one << "1048x442+175+175";
    QTest::newRow("right of the monitor") << "1048x442+3000+100" << one << DEFAULT;
    // A 40 px window uses 40 px strips: 1880 + 40 touches the right edge, which counts as inside.
    QTest::newRow("narrow window at the right edge") << "40x300+1880+0" << one << "40x300+1880+0";
    // 1881 + 40 = 1921, one pixel past the 1920 px width, and the left strip is the same strip, so
    // it fails too.
    QTest::newRow("narrow window one pixel over") << "40x300+1881+0" << one << DEFAULT;
    // The left strip starts at x -500 and is off the monitor, but the right strip (x 240..300, y
    // 100..130) is on it.
    QTest::newRow("left part off the monitor") << "800x600+-500+100" << one << "800x600+-500+100";
    // Both strips start at y -10, above the monitor, so neither lies inside.
    QTest::newRow("top edge above the monitor") << "800x600+100+-10" << one << DEFAULT;
    // 1050 + 30 = 1080. Only the strip's 30 rows count, so the lower 570 px of the window may hang
    // below the screen.
    QTest::newRow("strip ends at the bottom edge") << "800x600+100+1050" << one << "800x600+100+1050";
    // 1051 + 30 = 1081, one row past the bottom.
    QTest::newRow("strip crosses the bottom edge") << "800x600+100+1051" << one << DEFAULT;
    // Straddling the border: the left strip lies wholly on the first monitor.
    QTest::newRow("straddles two monitors") << "800x600+1500+100" << two << "800x600+1500+100";
    // Only the right strip (x 2940..3000) is inside the second monitor.
    QTest::newRow("right strip on the second monitor") << "800x600+2200+50" << two << "800x600+2200+50";
    // The strips reach y 1030, past the second monitor's 1024 rows, and x 2200 is beyond the first
    // monitor.
    QTest::newRow("below the shorter second monitor") << "800x600+2200+1000" << two << DEFAULT;
    // With no monitors, no strip can lie inside one.
    QTest::newRow("no monitor at all") << "1048x442+175+175" << QList<QRect>{} << DEFAULT;
  }
  // The rows hold a QList, but the helper takes a std::vector, so the list is copied into one.
  void geometry_on_monitors() {
    QFETCH(QString, geometry);
    QFETCH(QList<QRect>, monitors);
    QFETCH(QString, expected);
    QCOMPARE(ensure_geometry_visible(geometry, std::vector<QRect>(monitors.begin(), monitors.end())), expected);
  }

  void malformed_geometry_gives_the_default_and_one_warning_data() {
    QTest::addColumn<QString>("geometry");
    QTest::newRow("empty") << "";
    QTest::newRow("minus for the first plus") << "800x600-500+100";
    QTest::newRow("no height") << "800+100+100";
    QTest::newRow("words") << "widexhigh+1+2";
    QTest::newRow("three positions") << "800x600+1+2+3";
  }
  void malformed_geometry_gives_the_default_and_one_warning() {
    QFETCH(QString, geometry);
    // Qt Test fails the case when the warning does not come, and on any other warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error parsing geometry: .+"));
    // The third argument is the fallback; it is deliberately different from DEFAULT so the test
    // shows the passed value is used.
    QCOMPARE(ensure_geometry_visible(geometry, {FULL_HD}, "1048x442+175+175"), QString("1048x442+175+175"));
  }

  // A negative x has to survive both parse_geometry and format_geometry unchanged.
  void geometry_text_round_trip() {
    const auto g = qtutils::parse_geometry("1048x442+-20+175");
    QCOMPARE(g.x, -20);
    QCOMPARE(qtutils::format_geometry(g), QString("1048x442+-20+175"));
  }

  void resource_path_prefers_compiled_pictures_then_the_current_folder() {
    // The window's pictures are compiled into the program.
    QCOMPARE(qtutils::resource_path("assets/copy.png"), QString(":/assets/copy.png"));
    QVERIFY(!QIcon(qtutils::resource_path("assets/copy.png")).isNull());
    // The working folder is changed only for the one call and restored before any QCOMPARE,
    // because a failing check returns early and would leave it changed.
    QTemporaryDir dir;
    const QString before = QDir::currentPath();
    QDir::setCurrent(dir.path());
    // The name is not compiled in, and the temporary folder is empty, so the test shows the path
    // is built from the current folder even when no file exists there.
    const QString path = qtutils::resource_path("assets/other.png");
    QDir::setCurrent(before);
    QCOMPARE(path, QDir(dir.path()).absoluteFilePath("assets/other.png"));
  }

  void set_icon_takes_the_picture_and_reports_a_missing_file() {
    QWidget window;
    qtutils::set_icon(&window, "assets/icon.ico", QString("assets/icon.png"));
    QVERIFY(!window.windowIcon().isNull());
    // The icon must include a 256x256 image.
    QVERIFY(window.windowIcon().availableSizes().contains(QSize(256, 256)));
    // When both files are missing, set_icon throws instead of leaving the icon unset.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             qtutils::set_icon(&window, "assets/none.ico", QString("assets/none.png")));
  }

  void padding_spaces_every_child_and_does_not_add_up() {
    QWidget panel;
    auto* grid = new QGridLayout(&panel);
    auto* a = new QLabel("A", &panel);
    auto* b = new QLineEdit(&panel);
    grid->addWidget(a, 0, 0);
    grid->addWidget(b, 0, 1);
    // Calling it twice with the same values must give the spacing of a single call, so it sets the
    // padding rather than adding to it.
    qtutils::add_padding(&panel, 5, 3);
    qtutils::add_padding(&panel, 5, 3);
    panel.resize(300, 100);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // Five pixels before the first child, ten between the two (five each), five after the last.
    QCOMPARE(a->geometry().left(), 5);
    // QRect::right() is left + width − 1, hence the −1 here and in the next check.
    QCOMPARE(b->geometry().left() - a->geometry().right() - 1, 10);
    QCOMPARE(panel.width() - b->geometry().right() - 1, 5);
    // The arguments (5, 3) become 5 px margins left and right and 3 px top and bottom.
    QCOMPARE(grid->contentsMargins(), QMargins(5, 3, 5, 3));
  }

  void select_location_returns_the_chosen_file_or_nothing() {
    QTemporaryDir dir;
    // The chosen file is created, empty, so the dialog can select a file that exists.
    const QString firmware = dir.filePath("firmware.bin");
    QFile file(firmware);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QString folder;
    QStringList filters;
    // select_location blocks while its dialog is open, so the action must be queued beforehand. It
    // records the folder and filters the dialog showed, then accepts it with the file chosen.
    when_open<QFileDialog>([&](QFileDialog& dialog) {
      folder = dialog.directory().absolutePath();
      filters = dialog.nameFilters();
      dialog.selectFile(firmware);
      QMetaObject::invokeMethod(&dialog, "accept");
    });
    // The dialog opens in the folder of the current path, though that file no longer exists.
    QCOMPARE(qtutils::select_location(dir.filePath("old.bin"), true), firmware);
    QCOMPARE(folder, QDir(dir.path()).absolutePath());
    // Only one filter is offered, for .bin files.
    QCOMPARE(filters, QStringList{"*.bin (*.bin)"});

    // A cancelled dialog has to give an empty string.
    when_open<QFileDialog>([](QFileDialog& dialog) { dialog.reject(); });
    QCOMPARE(qtutils::select_location(firmware, true), QString());
  }
};

ZQ_GUI_TEST(TestWindowHelpers, "test_window_helpers")
#include "test_window_helpers.moc"
