// The main window: its frame and menus, the log pump that routes library records to flash
// tasks, the close refused while a flash runs, and the colours.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtConcurrent>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "gui_test.hpp"
#include "gui/discovery_panel.hpp"
#include "gui/flash_task.hpp"
#include "gui/flasher_panel.hpp"
#include "gui/scheduler_turns.hpp"
#include "gui/window.hpp"
#include "quorixlib/logging.hpp"
#include "when_open.hpp"

using zqtools::gui::FlashTask;
using zqtools::gui::ZQTools;
namespace fs = std::filesystem;

namespace {


QStringList entries(QMenu* menu) {
  QStringList texts;
  for (QAction* action : menu->actions()) {
    texts << (action->isSeparator() ? QString("---") : action->text()) + (action->isEnabled() ? "" : " (disabled)");
  }
  return texts;
}

QAction* find_action(ZQTools& window, const QString& menu_title, const QString& text) {
  for (QAction* top : window.menuBar()->actions()) {
    if (top->text().remove('&') != menu_title) continue;
    for (QAction* action : top->menu()->actions()) {
      if (action->text() == text) return action;
    }
  }
  return nullptr;
}

QStringList detail_messages(const FlashTask& task) {
  QStringList list;
  for (const auto& entry : task.details) list << entry.message;
  return list;
}

// A window in a fresh base folder, optionally with a settings file.
struct WindowFixture {
  QTemporaryDir home;
  explicit WindowFixture(const std::string& settings = {}) {
    qputenv("ZQTOOLS_HOME", home.path().toUtf8());
    if (!settings.empty()) std::ofstream(settings_file()) << settings;
  }
  fs::path settings_file() const { return fs::path(home.path().toStdString()) / "settings.json"; }
};

}  // namespace

class TestWindow : public QObject {
  Q_OBJECT

 private slots:
  void frame_title_size_and_menus() {
    WindowFixture fixture;
    ZQTools window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QString("ZQTools"));
    QCOMPARE(window.minimumSize(), QSize(1048, 442));
    QCOMPARE(window.size(), QSize(1048, 442));
    QVERIFY(!window.windowIcon().isNull());
    QStringList menus;
    for (QAction* top : window.menuBar()->actions()) menus << top->text().remove('&');
    QCOMPARE(menus, (QStringList{"File", "Help"}));
    QMenu* file = window.menuBar()->actions()[0]->menu();
    QMenu* help = window.menuBar()->actions()[1]->menu();
    QCOMPARE(entries(file), (QStringList{"Preferences (disabled)", "---", "Exit"}));
    QCOMPARE(entries(help), (QStringList{"View license", "---", "Check for updates", "---", "About"}));
    QVERIFY(!file->isTearOffEnabled() && !help->isTearOffEnabled());
    // The two panels share the width; the separator between them keeps its own.
    QVERIFY(qAbs(window.discovery->width() - window.flash->width()) <= 1);
    QVERIFY(window.discovery->width() > 450);
    QVERIFY(window.on_destroy());
  }

  void pictures_are_sharp_at_double_scale() {
    WindowFixture fixture;
    ZQTools window;
    QCOMPARE(window.images.size(), std::size_t(7));
    for (const auto& [key, icon] : window.images) {
      QCOMPARE(icon.pixmap(QSize(16, 16), 1.0).size(), QSize(16, 16));
      // At 2x the 32 px picture is drawn, not the 16 px one blown up.
      const QImage sharp = icon.pixmap(QSize(16, 16), 2.0).toImage();
      QCOMPARE(sharp.size(), QSize(32, 32));
      QCOMPARE(sharp, QImage(":/assets/" + key + "@2x.png").convertToFormat(sharp.format()));
    }
    QVERIFY(window.on_destroy());
  }

  void about_and_license_boxes() {
    WindowFixture fixture;
    ZQTools window;
    QString title, text, detail;
    const auto grab = [&](QMessageBox& box) {
      title = box.windowTitle();
      text = box.text();
      detail = box.informativeText();
      box.accept();
    };
    when_open<QMessageBox>(grab);
    find_action(window, "Help", "About")->trigger();
    QCOMPARE(title, QString("ZQTools"));
    QCOMPARE(text, QString("ZQTools"));
    QVERIFY(detail.startsWith("Version: 2.6.1\nAuthor: "));
    QVERIFY(detail.endsWith("\n") && detail.count('\n') == 2);

    when_open<QMessageBox>(grab);
    find_action(window, "Help", "View license")->trigger();
    QCOMPARE(title, QString("ZQTools"));
    QCOMPARE(text, QString("ZQTools license agreement:"));
    QCOMPARE(detail.count("ZQTools"), 2);
    QVERIFY(detail.count("\n\n") >= 2);
    QVERIFY(window.on_destroy());
  }

  void pump_routes_records_by_thread() {
    WindowFixture fixture(R"({"logging_level": "DEBUG"})");
    ZQTools window;
    auto first = std::make_shared<FlashTask>("10.0.0.1", "a.bin");
    auto second = std::make_shared<FlashTask>("10.0.0.2", "b.bin");
    window.flash->flash_tasks = {first, second};

    const auto run_as = [](const std::string& id, const std::string& name) {
      zqtools::gui::FlashTaskScope scope(id);
      quorixlib::logger().info("{} step 1", name);
      quorixlib::logger().debug("{} packet detail", name);
      quorixlib::logger().warn("{} step 2", name);
      // The clients' own records describe requests and packets: never a task's detail.
      quorixlib::logger(quorixlib::LogComponent::http).error("{} http request failed", name);
      quorixlib::logger(quorixlib::LogComponent::tftp).critical("{} tftp packet lost", name);
    };
    std::thread a(run_as, first->id, "first");
    std::thread b(run_as, second->id, "second");
    std::thread none([] { quorixlib::logger().error("from a thread without a flash"); });
    a.join();
    b.join();
    none.join();
    // A thread whose flash has ended logs without an id again.
    std::thread reused([&] {
      { zqtools::gui::FlashTaskScope scope(first->id); }
      quorixlib::logger().info("after the flash");
    });
    reused.join();

    window.check_queue(false);
    QCOMPARE(detail_messages(*first), (QStringList{"first step 1", "first step 2"}));
    QCOMPARE(detail_messages(*second), (QStringList{"second step 1", "second step 2"}));
    QCOMPARE(first->details[0].level, QString());
    QVERIFY(window.log_queue->empty());
    first->active = second->active = false;
    QVERIFY(window.on_destroy());
  }

  void records_of_two_tasks_of_one_host_stay_apart_and_stop_at_the_level() {
    WindowFixture fixture(R"({"logging_level": "WARNING"})");
    ZQTools window;
    // Two tasks for one host, made at once (in one second, but for a rare tick between them):
    // each has an id of its own, with its number in it, and gets its own records.
    auto earlier = std::make_shared<FlashTask>("10.0.0.3", "a.bin");
    auto later = std::make_shared<FlashTask>("10.0.0.3", "a.bin");
    QVERIFY(earlier->id != later->id);
    for (const auto& task : {earlier, later})
      QVERIFY2(QString::fromStdString(task->id).startsWith("10.0.0.3_") &&
                   QString::fromStdString(task->id).endsWith(QString("_%1").arg(task->index + 1)),
               task->id.c_str());
    window.flash->flash_tasks = {earlier, later};
    const auto log_as = [](const FlashTask& task, const char* message) {
      std::thread([&task, message] {
        zqtools::gui::FlashTaskScope scope(task.id);
        quorixlib::logger().info("not produced at WARNING");
        quorixlib::logger().warn("{}", message);
      }).join();
    };
    log_as(*later, "the later one's");
    log_as(*earlier, "the earlier one's");
    // The periodic pump drains the queue by itself.
    QTRY_COMPARE_WITH_TIMEOUT(detail_messages(*earlier), QStringList{"the earlier one's"}, 2000);
    QCOMPARE(detail_messages(*later), QStringList{"the later one's"});
    earlier->active = later->active = false;
    QVERIFY(window.on_destroy());
  }

  void run_flash_task_tags_the_pool_thread_for_the_run_only() {
    WindowFixture fixture;
    ZQTools window;
    auto task = std::make_shared<FlashTask>("127.0.0.1", "missing.bin");
    window.flash->flash_tasks = {task};
    // A missing file fails before anything is sent; the flasher says why, on the pool thread.
    QFuture<bool> run = QtConcurrent::run(&window.executor, [task] {
      const bool result =
          ZQTools::run_flash_task(*task, "/nonexistent/missing.bin", "127.0.0.1", 9, "http", "admin", "x", {}, [] {
            return false;
          });
      quorixlib::logger().warn("logged after the run");
      return result;
    });
    run.waitForFinished();
    QCOMPARE(run.result(), false);
    window.check_queue(false);
    QCOMPARE(detail_messages(*task), QStringList{"Invalid file for flashing."});
    task->active = false;
    QVERIFY(window.on_destroy());
  }

  void close_is_refused_while_a_flash_task_is_active() {
    WindowFixture fixture;
    ZQTools window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto done = std::make_shared<FlashTask>("10.0.0.4", "a.bin");
    done->active = false;
    auto running = std::make_shared<FlashTask>("10.0.0.5", "a.bin");
    window.flash->flash_tasks = {done, running};
    window.vars.ip_address.set("10.0.0.5");

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    when_open<QMessageBox>([&](QMessageBox& box) {
      title = box.windowTitle();
      text = box.text();
      icon = box.icon();
      box.accept();
    });
    find_action(window, "File", "Exit")->trigger();
    QCOMPARE(title, QString("ZQTools"));
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(text, QString("Flashing in progress\n\nOne or more devices are currently being flashed.\n"
                           "Closing the application now may interrupt the process and could lead to firmware "
                           "corruption or an unusable device.\n\nIt is strongly recommended to wait until all "
                           "flashing operations are finished before closing the application."));
    QVERIFY(window.isVisible());
    QVERIFY(!fs::exists(fixture.settings_file()));

    // The window manager's close request is refused the same way.
    when_open<QMessageBox>([](QMessageBox& box) { box.accept(); });
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());

    running->active = false;
    find_action(window, "File", "Exit")->trigger();
    QVERIFY(!window.isVisible());
    QVERIFY(fs::exists(fixture.settings_file()));
  }

  // The close does not wait: the window goes at once. Its end waits for a run on its pool (a
  // discovery, bounded by its time limit), never for the background pool's lookups and checks.
  void close_is_immediate_and_the_end_waits_only_for_pool_runs() {
    WindowFixture fixture;
    std::atomic<bool> run_finished{false}, lookup_finished{false}, release{false};
    QThreadPool* background = nullptr;
    QElapsedTimer clock;
    {
      ZQTools window;
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      window.executor.start([&] {
        QThread::msleep(300);
        run_finished = true;
      });
      background = window.background;
      background->start([&] {
        while (!release) QThread::msleep(5);
        lookup_finished = true;
      });
      clock.start();
      QVERIFY(window.on_destroy());
      QVERIFY(clock.elapsed() < 200);
      QVERIFY(!window.isVisible());
      QVERIFY(!run_finished);
    }
    QVERIFY(run_finished);
    QVERIFY(!lookup_finished);
    QVERIFY(ZQTools::background_work_left());
    // The pool that was left behind is still there for its job.
    release = true;
    QVERIFY(background->waitForDone(5000));
    QVERIFY(lookup_finished);
  }

  // The event loop's thread asks the scheduler for short turns, so that it gets a core soon
  // after it wakes under load; threads that give the request up have the usual turns again.
  void the_event_loop_asks_for_short_turns() {
    const auto turn_ns = [] {
      std::ifstream sched("/proc/thread-self/sched");
      for (std::string line; std::getline(sched, line);)
        if (line.rfind("se.slice", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
      return -1LL;
    };
    if (turn_ns() < 0) QSKIP("this system does not tell a thread's turn length");
    WindowFixture fixture;
    ZQTools window;
    const long long event_loop = turn_ns();
    // A thread started now inherits the request until it gives it up.
    long long inherited = 0, usual = 0;
    std::thread([&] {
      inherited = turn_ns();
      zqtools::gui::request_usual_turns();
      usual = turn_ns();
    }).join();
    if (event_loop == usual) QSKIP("this kernel grants no turn length on request (Linux before 6.12)");
    QCOMPARE(event_loop, 100000LL);
    QCOMPARE(inherited, event_loop);
    QVERIFY(usual > event_loop);
    QVERIFY(window.on_destroy());
  }

  // The two sides stand at the same distance from the window's edges.
  void both_sides_keep_the_same_margin() {
    WindowFixture fixture;
    ZQTools window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto frame = window.centralWidget();
    const QRect left(window.discovery->btn_discovery->mapTo(frame, QPoint(0, 0)),
                     window.discovery->btn_discovery->size());
    // The Username field spans the flasher's whole width (the Host field shares its row with
    // "Show device").
    const QRect right(window.flash->inp_username->mapTo(frame, QPoint(0, 0)), window.flash->inp_username->size());
    const int left_margin = left.left();
    const int right_margin = frame->width() - 1 - right.right();
    QCOMPARE(left_margin, right_margin);
    QCOMPARE(left_margin, 15);  // the frame's 5, the panel's 5 and the control's 5
    QVERIFY(window.on_destroy());
  }

  void styles_data() {
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("disabled");
    QTest::newRow("Windows 11") << true << "10.0.22631" << "#f9f9f9";
    QTest::newRow("Windows 10") << true << "10.0.19045" << "#cccccc";
    QTest::newRow("exactly 10.0.20") << true << "10.0.20" << "#cccccc";
    QTest::newRow("Windows 7 compares as text") << true << "6.1.7601" << "#f9f9f9";
    QTest::newRow("not Windows") << false << "10.0.22631" << "#cccccc";
  }
  void styles() {
    QFETCH(bool, windows);
    QFETCH(QString, version);
    QFETCH(QString, disabled);
    const auto styles = zqtools::gui::define_styles(windows, version.toStdString());
    QCOMPARE(styles.disabled_button.name(), disabled);
    QCOMPARE(styles.status_colour("ERROR").name(), QString("#ef2c1e"));
    QCOMPARE(styles.status_colour("SUCCESS").name(), QString("#47984a"));
    QCOMPARE(styles.status_colour("").name(), QString("#717171"));
    QCOMPARE(styles.modal_body.name(), QString("#ffffff"));
  }
};

ZQ_GUI_TEST(TestWindow, "test_window")
#include "test_window.moc"
