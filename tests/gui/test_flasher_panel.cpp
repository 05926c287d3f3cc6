// The flasher panel against zqsim devices: the form's refusals, several devices flashed at once
// each in its own row, cancel, failures, the check after the flash and the latest-firmware dialog.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "gui_test.hpp"
#include "common/address.hpp"
#include "common/paths.hpp"
#include "firmware_file.hpp"
#include "gui/flash_task.hpp"
#include "gui/flasher_panel.hpp"
#include "gui/window.hpp"
#include "qtutils/widgets.hpp"
#include "when_open.hpp"
#include "zqsim.hpp"

using zqtest::sim_address;
using zqtools::gui::FlashTask;
using zqtools::gui::FlasherFrame;
using zqtools::gui::ZQTools;
namespace fs = std::filesystem;

namespace {

constexpr int kFirmwareServerPort = 8444;

QStringList open_box_texts() {
  QStringList texts;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) texts << box->text();
  return texts;
}

void close_boxes() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) box->close();
  QApplication::processEvents();
}

QStringList messages(const FlashTask& task) {
  QStringList list;
  for (const auto& entry : task.details) list << entry.message;
  return list;
}

// Done: the run has ended and so has the check after it.
bool settled(const FlashTask& task) { return !task.active && !task.checking; }

// A window in a fresh base folder with quick waits for TFTP and for the check.
struct Fixture {
  QTemporaryDir home;
  std::unique_ptr<ZQTools> window;
  FlasherFrame* panel = nullptr;
  Fixture() {
    qputenv("ZQTOOLS_HOME", home.path().toUtf8());
    qputenv("ZQ_TFTP_TIMEOUT_MS", "300");
    qputenv("ZQ_TFTP_RESENDS", "1");
    qputenv("ZQ_VERIFY_INTERVAL_MS", "200");
    qputenv("ZQ_VERIFY_TIMEOUT_S", "3");
    window = std::make_unique<ZQTools>();
    panel = window->flash;
    window->show();
  }
  ~Fixture() {
    for (const auto& task : panel->flash_tasks) QTRY_VERIFY_WITH_TIMEOUT(settled(*task), 30000);
    close_boxes();
    window->on_destroy();
  }
  // Fills the form the way a user does and presses "Flash selected firmware".
  std::shared_ptr<FlashTask> flash(const QString& host, const QString& firmware) {
    const auto before = panel->flash_tasks.size();
    panel->inp_ip->clear();
    window->vars.ip_address.set("");
    QTest::keyClicks(panel->inp_ip, host);
    window->vars.firmware.set(firmware);
    panel->btn_flash->click();
    return panel->flash_tasks.size() > before ? panel->flash_tasks.back() : nullptr;
  }
};

}  // namespace

class TestFlasherPanel : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    zqtest::bypass_proxy_for_all_loopback();
    // The library reads the firmware server's address once, when it first builds its catalogue.
    zqtest::use_firmware_lab(kFirmwareServerPort);
  }

  void parse_address_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QString>("host");  // "-": none
    QTest::addColumn<int>("port");      // -1: none
    QTest::newRow("bare address") << "192.168.1.100" << "http" << "192.168.1.100" << 80;
    QTest::newRow("https scheme") << "https://192.168.1.100" << "https" << "192.168.1.100" << 443;
    QTest::newRow("port") << "192.168.1.100:8080" << "http" << "192.168.1.100" << 8080;
    QTest::newRow("capitals") << "HTTPS://Device.LAN" << "https" << "device.lan" << 443;
    QTest::newRow("user, path, query") << "http://admin:pw@10.0.0.1:81/x?y#z" << "http" << "10.0.0.1" << 81;
    QTest::newRow("other scheme: no port") << "ftp://10.0.0.1" << "ftp" << "10.0.0.1" << -1;
    QTest::newRow("IPv6 literal") << "http://[fe80::1]:8080" << "http" << "fe80::1" << 8080;
    QTest::newRow("no host") << "http://:81" << "http" << "-" << 81;
  }
  void parse_address() {
    QFETCH(QString, text);
    QFETCH(QString, schema);
    QFETCH(QString, host);
    QFETCH(int, port);
    const auto address = zqtools::parse_address(text.toStdString());
    QCOMPARE(QString::fromStdString(address.schema), schema);
    QCOMPARE(address.host ? QString::fromStdString(*address.host) : QString("-"), host);
    QCOMPARE(address.port.value_or(-1), port);
  }
  void parse_address_refuses_ports() {
    for (const char* text : {"10.0.0.1:99999", "10.0.0.1:http", "https://10.0.0.1:-1"})
      QVERIFY_THROWS_EXCEPTION(zqtools::AddressError, zqtools::parse_address(text));
  }

  // A run reports far faster than rows are redrawn: the first report and the closing ones
  // arrive as made and in order, the ones between are thinned out, and a run that ends early
  // still shows its last report.
  void progress_reports_from_a_busy_run() {
    Fixture f;
    struct Case {
      std::uint64_t last;  // the last report made
      std::uint64_t total;
      QString status;      // the row's text once the loop has taken them
    };
    for (const Case& c : {Case{2049, 2048, "Packet 2048/2048 (100.0 %)"}, Case{1500, 2048, "Packet 1500/2048 (73.2 %)"}}) {
      auto task = std::make_shared<FlashTask>("10.0.0.1", "firmware.bin");
      auto* row = new zqtools::gui::FlashTaskUI(f.panel->tasks_panel->scrollable_frame, f.panel->tasks_panel->grid,
                                                task, f.window->styles);
      row->start_flash();
      std::vector<std::uint64_t> seen;
      task->bind_update([&seen](FlashTask& t) { seen.push_back(t.progress->done); });
      const auto relay = f.panel->progress_relay(task);
      std::thread run([&] {
        for (std::uint64_t done = 1; done <= c.last; ++done)
          relay.report(done, c.total, 100.0 * double(done) / double(c.total), "packet");
        relay.flush();
      });
      run.join();
      QTRY_VERIFY(!seen.empty() && seen.back() == c.last);
      QApplication::processEvents();
      QCOMPARE(seen.front(), std::uint64_t{1});
      QVERIFY2(std::is_sorted(seen.begin(), seen.end()), "reports arrived out of order");
      QVERIFY2(seen.size() < 10, qPrintable(QString("%1 reports reached the row").arg(seen.size())));
      if (c.last > c.total) QCOMPARE(seen[seen.size() - 2], c.total);  // the full bar is shown before the extra block
      QCOMPARE(row->status_label->text(), c.status);
      QCOMPARE(row->progress_bar->value(), int(std::min(c.last, c.total)));
    }
  }

  void form_refusals() {
    Fixture f;
    QVERIFY(f.panel->inp_password->echoMode() == QLineEdit::Password);
    QCOMPARE(f.panel->inp_password->text(), QString("vorpa"));
    QVERIFY(f.panel->cmb_firmware->lineEdit()->isReadOnly());
    const QString ok = "/tmp/firmware.bin";
    struct Case {
      QString host, firmware, message;
    } cases[] = {
        {"", ok, "The form is invalid - The Host field is required."},
        {"10.0.0.9", "", "The form is invalid - The Firmware file field is required."},
    };
    for (const auto& c : cases) {
      QVERIFY(f.flash(c.host, c.firmware) == nullptr);
      QCOMPARE(open_box_texts(), QStringList{c.message});
      close_boxes();
    }
    QVERIFY(f.panel->flash_tasks.empty());
  }

  void two_devices_at_once_then_the_check_after_the_flash() {
    const std::string tftp = sim_address(21), http = sim_address(22);
    zqtest::Zqsim sim({"ip=" + tftp + ",hw=3.5,sw=1.49,upgr=1,flash_sw=1.50,reboot_s=1",
                       "ip=" + http + ",hw=4.0,sw=1.2,user=admin,password=vorpa,reboot_s=1"});
    const zqtest::FirmwareFile firmware(300 * 1024);
    const QString file = QString::fromStdString(firmware.path().string());
    Fixture f;
    // Each row sees only its own run's reports.
    std::map<const FlashTask*, std::set<std::string>> units;
    auto a = f.flash(QString::fromStdString(tftp), file);
    auto b = f.flash(QString::fromStdString(http), file);
    QVERIFY(a && b && a->active && b->active);
    for (const auto& task : {a, b})
      task->bind_update([&units](FlashTask& t) {
        if (t.progress) units[&t].insert(t.progress->unit);
      });
    // A second flash of a device that is still being flashed is refused, however its address
    // is written.
    for (const std::string& same : {tftp, "http://" + tftp, "HTTP://" + tftp + ":80/", " " + tftp}) {
      QVERIFY2(f.flash(QString::fromStdString(same), file) == nullptr, same.c_str());
      QCOMPARE(open_box_texts(), QStringList{"The device is already being flashed - try again after it is finished."});
      close_boxes();
    }

    QTRY_VERIFY_WITH_TIMEOUT(!a->active && !b->active, 30000);
    QCOMPARE(a->details[a->details.size() - 1].message, QString("Firmware successfully flashed."));
    QCOMPARE(b->details.back().message, QString("Firmware successfully flashed."));
    // Both rows and their result boxes; the file joins the drop-down once.
    QTRY_COMPARE_WITH_TIMEOUT(open_box_texts().size(), 2, 5000);
    close_boxes();
    QCOMPARE(f.window->vars.firmwares, QStringList{file});
    QCOMPARE(f.panel->cmb_firmware->count(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(settled(*a) && settled(*b), 20000);
    QCOMPARE(a->details.back().message, QString("Device is back with software version 1.50"));
    QCOMPARE(a->details.back().level, QString("SUCCESS"));
    QCOMPARE(b->details.back().message, QString("Device is back with software version 1.2 (unchanged)"));
    // At the window's first size each row says it in words that fit, with the whole message
    // in its tool tip (the details hold it too, as above).
    QCOMPARE(f.window->size(), QSize(1048, 442));
    QApplication::processEvents();
    const QStringList shown{"Back, SW 1.50", "Back, SW 1.2 (unchanged)"};
    for (int k : {0, 1}) {
      const QLabel* status = f.panel->task_rows[k]->status_label;
      QCOMPARE(status->text(), shown[k]);
      QCOMPARE(status->toolTip(), f.panel->flash_tasks[k]->details.back().message);
      QVERIFY2(status->fontMetrics().horizontalAdvance(status->text()) <= status->contentsRect().width(),
               qPrintable(QString("\"%1\" is cut to %2 pixels").arg(status->text()).arg(status->contentsRect().width())));
    }

    // The TFTP run's records stay in its own row, and so do the upload's.
    QCOMPARE(units[a.get()], std::set<std::string>{"packet"});
    QCOMPARE(units[b.get()], std::set<std::string>{"B"});
    QVERIFY(messages(*a).contains("Preparing device for flashing..."));
    QVERIFY(!messages(*b).contains("Preparing device for flashing..."));
    QVERIFY(messages(*a).filter("Uploading firmware firmware.bin").size() == 1);
    QVERIFY(messages(*b).filter("Uploading firmware").isEmpty());
    QCOMPARE(messages(*b).filter("Uploaded firmware in").size(), 1);
    QCOMPARE(messages(*a).filter("Uploaded firmware in").size(), 1);
    // The TFTP attempt's figures, as `zqtools -v flash` prints them.
    QCOMPARE(messages(*a).filter(QRegularExpression("^Attempt 1 of 4: \\d+ packets sent, \\d+ sent again, round trip ")).size(),
             1);
    QVERIFY(sim.events(tftp, "firmware").at(0)["sha256"] == firmware.sha256());
    QVERIFY(sim.events(http, "upload").at(0)["sha256"] == firmware.sha256());

    // Once finished, the same Host text is taken again.
    auto again = f.flash(QString::fromStdString(tftp), file);
    QVERIFY(again != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!again->active, 30000);
    close_boxes();
  }

  void cancel_failures_and_a_device_that_does_not_come_back() {
    const std::string silent = sim_address(31), gone = sim_address(32);
    zqtest::Zqsim sim({"ip=" + silent + ",hw=3.5,sw=1.49,upgr=1,fault=tftp-silent",
                       "ip=" + gone + ",hw=2.5,sw=3.02,upgr=1,reboot_s=60"});
    const zqtest::FirmwareFile firmware(5000);
    const QString file = QString::fromStdString(firmware.path().string());
    Fixture f;

    // Cancelled before the transfer: nothing is sent, no dialog, the last message in grey.
    auto cancelled = f.flash(QString::fromStdString(silent), file);
    f.panel->task_rows.back()->cancel_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(!cancelled->active, 15000);
    QCOMPARE(messages(*cancelled).first(), QString("User canceled task"));
    QCOMPARE(messages(*cancelled).last(), QString("Canceled flashing"));
    QVERIFY(sim.events(silent, "firmware").empty());
    QVERIFY(open_box_texts().isEmpty());

    // A file that is not there: the run's warning, then the failure, in an error box.
    auto missing = f.flash(QString::fromStdString(gone), "/nonexistent/fw.bin");
    QTRY_VERIFY_WITH_TIMEOUT(!missing->active, 10000);
    QCOMPARE(missing->details_text(), QString("1. Invalid file for flashing.\n2. Firmware flashing failed."));
    QTRY_COMPARE_WITH_TIMEOUT(open_box_texts(),
                              QStringList{"Firmware flashing failed.\n\n(" + missing->description() + ")"}, 5000);
    close_boxes();

    // A Host text whose port is no port: the job cannot start and the task ends as failed.
    auto bad_port = f.flash(QString::fromStdString(gone) + ":99999", file);
    QTRY_VERIFY_WITH_TIMEOUT(!bad_port->active, 5000);
    QCOMPARE(bad_port->details.size(), std::size_t(2));
    QVERIFY(bad_port->details[0].message.contains("99999"));
    QCOMPARE(bad_port->details[1].message, QString("Firmware flashing failed."));
    close_boxes();

    // Flashed, but the device stays away longer than the check waits.
    auto away = f.flash(QString::fromStdString(gone), file);
    QTRY_VERIFY_WITH_TIMEOUT(!away->active, 15000);
    QVERIFY(away->checking);
    QCOMPARE(f.panel->task_rows.back()->status_label->text(), QString("Checking device..."));
    QTRY_VERIFY_WITH_TIMEOUT(settled(*away), 15000);
    QCOMPARE(away->details.back().message, QString("Device did not answer after the flash"));
    QCOMPARE(away->details.back().level, QString("WARNING"));
  }

  // The dialog's "Flash" goes to the device that the lookup identified, however the form has
  // changed while the lookup ran, and the dialog names that device.
  void latest_firmware_dialog_flashes_the_downloaded_file() {
    QTemporaryDir served;
    const zqtest::FirmwareFile latest(4000, "nb35_1.60.bin");
    fs::copy_file(latest.path(), fs::path(served.path().toStdString()) / "nb35_1.60.bin");
    const std::string ip = sim_address(41), other = sim_address(43);
    zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.49,upgr=1,flash_sw=1.60,reboot_s=0.5",
                       "ip=" + other + ",hw=2.5,sw=3.02,upgr=1"},
                      zqtest::firmware_server_args({.directory = served.path().toStdString(), .port = kFirmwareServerPort}));
    Fixture f;
    f.window->vars.ip_address.set(QString::fromStdString(ip));

    QString title, text, focused;
    QStringList buttons;
    when_open<qtutils::Modal>([&](qtutils::Modal& dialog) {
      title = dialog.windowTitle();
      text = dialog.findChild<QLabel*>("text")->text();
      for (auto* button : dialog.findChildren<QPushButton*>()) buttons << button->text();
      focused = dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString();
      dialog.findChild<QPushButton*>("action1")->click();  // "Flash"
    });
    f.panel->btn_get_latest_firmware->click();
    // While the lookup runs, the user turns to another device.
    f.panel->inp_ip->selectAll();
    QTest::keyClicks(f.panel->inp_ip, QString::fromStdString(other));
    f.window->vars.username.set("someone else");
    QCOMPARE(f.window->vars.ip_address.get(), QString::fromStdString(other));
    QTRY_COMPARE_WITH_TIMEOUT(f.panel->flash_tasks.size(), std::size_t(1), 20000);
    QCOMPARE(title, QString("ZQTools - Flasher"));
    QCOMPARE(text, QString("A stable firmware version 1.60 is available for ZQ HW 3.5 (HW 3.5, SW 1.49).\n"
                           "Device: " + QString::fromStdString(ip) + "\n\n"
                           "Before flashing, review the changelog to check whether device settings may require "
                           "adjustments afterwards."));
    QCOMPARE(buttons, (QStringList{"View changelog", "Flash", "Cancel"}));
    QCOMPARE(focused, QString("action1"));  // "Flash" is the default
    const auto task = f.panel->flash_tasks.back();
    const QString downloaded = QString::fromStdString((zqtools::FIRMWARES_DIR() / "nb35_1.60.bin").string());
    QCOMPARE(task->firmware_path, downloaded);
    QCOMPARE(task->host, QString::fromStdString(ip));
    QTRY_VERIFY_WITH_TIMEOUT(settled(*task), 30000);
    QVERIFY(sim.events(ip, "firmware").at(0)["sha256"] == latest.sha256());
    QVERIFY(sim.events(other, "bootloader").empty() && sim.events(other, "firmware").empty());
    // The Host field keeps what the user typed.
    QCOMPARE(f.window->vars.ip_address.get(), QString::fromStdString(other));
    QCOMPARE(task->details.back().message, QString("Device is back with software version 1.60"));
    QVERIFY(f.window->vars.firmwares.contains(downloaded));
    close_boxes();

    // A host that does not answer: the lookup's message in the panel's error box.
    f.window->vars.ip_address.set(QString::fromStdString(sim_address(42)) + ":9");
    const QRect flash_place = f.panel->btn_flash->geometry();
    f.panel->btn_get_latest_firmware->click();
    QVERIFY(!f.panel->btn_get_latest_firmware->isEnabled());
    // The button's text while it looks up moves nothing beside it.
    QCoreApplication::processEvents();
    QCOMPARE(f.panel->btn_flash->geometry(), flash_place);
    QTRY_VERIFY_WITH_TIMEOUT(f.panel->btn_get_latest_firmware->isEnabled(), 30000);
    QCOMPARE(open_box_texts(), QStringList{"Cannot get information about latest firmware"});
  }

  // The close stops background work instead of waiting for it, and nothing that work hands
  // back afterwards runs: no dialog, no box, no flash. A lookup against a device that does not
  // answer would take its time-outs; one against a slow firmware server would end in the dialog.
  void nothing_follows_the_close_and_the_close_does_not_wait() {
    QTemporaryDir served;
    const zqtest::FirmwareFile latest(4000, "nb35_1.60.bin");
    fs::copy_file(latest.path(), fs::path(served.path().toStdString()) / "nb35_1.60.bin");
    const std::string ip = sim_address(51), silent = sim_address(52);
    zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.49,upgr=1", "ip=" + silent + ",hw=3.5,sw=1.49,fault=silent"},
                      zqtest::firmware_server_args({.directory = served.path().toStdString(),
                                                    .faults = {"slow"}, .slow = 1.5, .port = kFirmwareServerPort}));
    auto f = std::make_unique<Fixture>();
    // Every window that opens from now on is counted, and closed.
    QStringList opened;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget == f->window.get() || !widget->isVisible()) continue;
        opened << widget->metaObject()->className() + QString(": ") + widget->windowTitle();
        widget->close();
      }
    });
    watch.start(5);

    for (const std::string& host : {ip, silent}) {
      f->window->vars.ip_address.set(QString::fromStdString(host));
      f->panel->btn_get_latest_firmware->click();
    }
    QThreadPool* background = f->window->background;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(f->window->on_destroy());
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString("the close took %1 ms").arg(clock.elapsed())));
    QVERIFY(!f->window->isVisible());
    QVERIFY(background->activeThreadCount() > 0);  // the lookups still run on their own

    // Both lookups end (the slow server's with a record), and nothing comes of them.
    QVERIFY(background->waitForDone(30000));
    QTest::qWait(200);
    QCOMPARE(opened, QStringList());
    QVERIFY(f->panel->flash_tasks.empty());
    QVERIFY(sim.events(ip, "bootloader").empty());
    watch.stop();
  }
};

ZQ_GUI_TEST(TestFlasherPanel, "test_flasher_panel")
#include "test_flasher_panel.moc"
