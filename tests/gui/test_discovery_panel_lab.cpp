// The discovery panel in the network lab: this test process joins the lab's
// host namespace, so the panel's own discovery run (every local network,
// default port and time limit) finds the zqsim devices of the device namespace.
#include <QApplication>
#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "gui_test.hpp"
#include "gui/discovery_panel.hpp"
#include "gui/window.hpp"
#include "lab.hpp"

using zqtools::gui::Discovery;
using zqtools::gui::ZQTools;

namespace {

QStringList column_texts(const Discovery& panel, int column) {
  QStringList out;
  for (int i = 0; i < panel.tree->topLevelItemCount(); ++i) out << panel.tree->topLevelItem(i)->text(column);
  return out;
}

// Moves the calling thread into a network namespace; threads it starts later
// live there too.
bool join_namespace(int fd) { return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0; }

}  // namespace

class TestDiscoveryPanelLab : public QObject {
  Q_OBJECT

  std::unique_ptr<zqtest::Lab> lab;
  std::unique_ptr<zqtest::BackgroundProcess> zqsim;
  int own_namespace = -1;
  std::unique_ptr<QTemporaryDir> home;
  std::unique_ptr<ZQTools> window;
  Discovery* panel = nullptr;

  void open_window() {
    home = std::make_unique<QTemporaryDir>();
    qputenv("ZQTOOLS_HOME", home->path().toUtf8());
    window = std::make_unique<ZQTools>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    panel = window->discovery;
  }

  void start_devices(const std::vector<std::string>& args) {
    if (zqsim) zqsim->stop();
    zqsim = lab->start_zqsim(args);
  }

  // Presses the button and waits for the run's end (3 s of listening).
  void run_discovery_from_the_button() {
    QSignalSpy finished(panel, &Discovery::discovery_finished);
    QTest::mouseClick(panel->btn_discovery, Qt::LeftButton);
    QVERIFY(!panel->btn_discovery->isEnabled());
    QVERIFY(finished.wait(8000));
  }

 private slots:
  void initTestCase() {
    const std::string why = zqtest::lab_unavailable_reason();
    if (!why.empty()) {
      if (zqtest::lab_required()) QFAIL(("CI=true needs the network lab: " + why).c_str());
      QSKIP(("network lab unavailable: " + why).c_str());
    }
    lab = std::make_unique<zqtest::Lab>();
    lab->add_device_addresses({"10.200.1.10/24", "10.200.1.11/24", "10.200.1.9/24", "10.200.1.100/24"});
    own_namespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int host = ::open(("/run/netns/" + lab->host_ns()).c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(join_namespace(host));
    ::close(host);
  }

  void cleanupTestCase() {
    window.reset();
    if (own_namespace >= 0) {
      QVERIFY(join_namespace(own_namespace));
      ::close(own_namespace);
    }
    if (zqsim) {
      const auto result = zqsim->stop();
      QCOMPARE(QString::fromStdString(result.err), QString());
    }
    zqsim.reset();
    lab.reset();
  }

  void cleanup() {
    if (window) window->close();
    window.reset();
  }

  void button_run_fills_the_list_and_animates_meanwhile() {
    start_devices({"--device", "ip=10.200.1.10,name=Office-1,mac=02-1A-2B-3C-4D-5E,sw=1.26,hw=3.5",
                   "--device", "ip=10.200.1.11,name=Plug-2,mac=02-1A-2B-3C-4D-5F,sw=6.12a,form=3,delay=0.1",
                   "--device", "ip=10.200.1.9,name=Monitor,mac=02:1a:2b:3c:4d:60,sw=1.5EM,hw=1.0,delay=0.2",
                   "--device", "ip=10.200.1.100,name=Old-ZQ,mac=02-1A-2B-3C-4D-61,sw=3.02,form=3,delay=0.3"});
    open_window();
    QSignalSpy finished(panel, &Discovery::discovery_finished);
    std::set<QString> texts;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, [&] { texts.insert(panel->btn_discovery->text()); });
    sampler.start(40);
    QTest::mouseClick(panel->btn_discovery, Qt::LeftButton);
    QVERIFY(!panel->btn_discovery->isEnabled());
    // A second click, and a direct call, while the run lasts start nothing.
    QTest::mouseClick(panel->btn_discovery, Qt::LeftButton);
    panel->start_discovery();
    QVERIFY(finished.wait(8000));
    sampler.stop();
    QTest::qWait(1500);  // a second run would have ended its wait by now only if it had started earlier
    QCOMPARE(finished.count(), 1);

    const QString base = "Discovering solvane devices";
    for (const QString dots : {"   ", ".  ", ".. ", "..."})
      QVERIFY2(texts.count(base + dots), qPrintable("never shown: '" + base + dots + "'"));
    QVERIFY(panel->btn_discovery->isEnabled());
    QCOMPARE(panel->btn_discovery->text(), QString("Discover solvane devices"));

    // Arrival order, as the run returned them.
    QCOMPARE(column_texts(*panel, 0), (QStringList{"10.200.1.10", "10.200.1.11", "10.200.1.9", "10.200.1.100"}));
    QCOMPARE(column_texts(*panel, 1), (QStringList{"Office-1", "Plug-2", "Monitor", "Old-ZQ"}));
    QCOMPARE(column_texts(*panel, 2),
             (QStringList{"02:1A:2B:3C:4D:5E", "02:1A:2B:3C:4D:5F", "02:1a:2b:3c:4d:60", "02:1A:2B:3C:4D:61"}));
    QCOMPARE(column_texts(*panel, 3), (QStringList{"ZQ", "PS", "EM", "ZQ"}));
    QCOMPARE(column_texts(*panel, 4),
             (QStringList{"HW 3.5 | SW 1.26", "HW 2.0 | SW 6.12a", "HW 1.0 | SW 1.5EM", "HW 2.5 | SW 3.02"}));
    QCOMPARE(column_texts(*panel, 5), (QStringList(4, "10.200.1.1")));
    QVERIFY(window->findChildren<QMessageBox*>().isEmpty());

    // Sorted by address: 9 before 10 before 11 before 100.
    panel->tree->sort("ip_address");
    QCOMPARE(column_texts(*panel, 0), (QStringList{"10.200.1.9", "10.200.1.10", "10.200.1.11", "10.200.1.100"}));

    // The filter narrows at every keystroke; clearing it brings every row
    // back in the current sort.
    QList<int> counts;
    for (const QChar c : QString("1.100")) {
      QTest::keyClick(panel->inp_filter, c.toLatin1());
      counts << panel->tree->topLevelItemCount();
    }
    QCOMPARE(counts, (QList<int>{4, 4, 3, 2, 1}));
    QCOMPARE(column_texts(*panel, 1), QStringList{"Old-ZQ"});
    QTest::keyClick(panel->inp_filter, Qt::Key_Backspace);
    QCOMPARE(column_texts(*panel, 0), (QStringList{"10.200.1.10", "10.200.1.100"}));
    panel->inp_filter->clear();
    QCOMPARE(column_texts(*panel, 0), (QStringList{"10.200.1.9", "10.200.1.10", "10.200.1.11", "10.200.1.100"}));

    // Right click on one row while another is selected: the menu acts on the clicked one.
    QTest::mouseClick(panel->tree->viewport(), Qt::LeftButton, {},
                      panel->tree->visualItemRect(panel->tree->topLevelItem(0)).center());
    QTest::mouseClick(panel->tree->viewport(), Qt::RightButton, {},
                      panel->tree->visualItemRect(panel->tree->topLevelItem(3)).center());
    QTRY_VERIFY(panel->menu->isVisible());
    QCOMPARE(panel->menu_title->text(), QString("Old-ZQ@10.200.1.100"));
    panel->menu->findChild<QAction*>("copy_ip_flash")->trigger();
    panel->menu->hide();
    QCOMPARE(window->vars.ip_address.get(), QString("10.200.1.100"));
    QCOMPARE(panel->tree->get_selected()->value("name").toString(), QString("Monitor"));
    QTest::mouseClick(panel->btn_flash, Qt::LeftButton);
    QCOMPARE(window->vars.ip_address.get(), QString("10.200.1.9"));
  }

  void a_run_that_finds_nothing_warns_and_drops_the_old_rows() {
    start_devices({"--device", "ip=10.200.1.10,name=Office-1"});
    open_window();
    run_discovery_from_the_button();
    QCOMPARE(column_texts(*panel, 1), QStringList{"Office-1"});

    start_devices({"--device", "ip=10.200.1.10,name=Office-1,silent=1"});
    run_discovery_from_the_button();
    QCOMPARE(panel->tree->topLevelItemCount(), 0);
    QVERIFY(panel->items.isEmpty());
    QVERIFY(panel->btn_discovery->isEnabled());
    auto* box = window->findChild<QMessageBox*>("no_devices");
    QVERIFY(box);
    QCOMPARE(box->text(), QString("No devices found."));
    QCOMPARE(box->informativeText(), QString());
    box->close();
  }

  // A run that ends after the close has begun shows nothing: its "No devices found." box
  // would keep the program alive with no window. The close itself does not wait for the run;
  // the window's end does, within the run's time limit.
  void a_run_that_ends_after_the_close_shows_nothing() {
    start_devices({"--device", "ip=10.200.1.10,name=Office-1,silent=1"});
    open_window();
    QTest::mouseClick(panel->btn_discovery, Qt::LeftButton);
    QVERIFY(!panel->btn_discovery->isEnabled());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(window->on_destroy());
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(window->executor.waitForDone(8000));
    QTest::qWait(200);
    QVERIFY(window->findChild<QMessageBox*>("no_devices") == nullptr);
    for (QWidget* widget : QApplication::topLevelWidgets()) QVERIFY2(!widget->isVisible(), qPrintable(widget->windowTitle()));
  }

  void a_listener_that_cannot_open_says_why() {
    // Another program holds the discovery port on the lab's local address.
    const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(quorixlib::ZQ_UDP_PORT);
    ::inet_pton(AF_INET, "10.200.1.1", &local.sin_addr);
    QCOMPARE(::bind(taken, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    open_window();
    run_discovery_from_the_button();
    ::close(taken);
    QVERIFY(panel->btn_discovery->isEnabled());
    QCOMPARE(panel->btn_discovery->text(), QString("Discover solvane devices"));
    auto* box = window->findChild<QMessageBox*>("no_devices");
    QVERIFY(box);
    QCOMPARE(box->text(), QString("No devices found."));
    QCOMPARE(box->informativeText(),
             QString("Discovery failed: Cannot bind 10.200.1.1:30403: Address already in use"));
    box->close();
  }
};

ZQ_GUI_TEST(TestDiscoveryPanelLab, "test_discovery_panel_lab")
#include "test_discovery_panel_lab.moc"
