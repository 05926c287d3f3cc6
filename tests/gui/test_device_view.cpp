// The device view against zqsim devices of each generation: what it shows (in the library's
// order), switching outputs and PWM duty with the device's answer shown, restart with its
// confirmation, a device that goes silent and comes back, a refused login, closing during a
// read, the focus while a command waits, PWM values sent on Return only, commands held during a
// flash, another device answering at the address, one view per device, and opening it from
// both panels.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QWheelEvent>

#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "firmware_file.hpp"
#include "gui/device_view.hpp"
#include "gui/discovery_panel.hpp"
#include "gui/flasher_panel.hpp"
#include "gui/window.hpp"
#include "gui_test.hpp"
#include "quorixlib/version_probe.hpp"
#include "zqsim.hpp"

// A namespace of its own: the test files are compiled together, and names local to one file
// must not meet those of another.
namespace device_view_tests {

using zqtest::sim_address;
using zqtools::gui::DeviceView;
using zqtools::gui::DeviceViews;
using zqtools::gui::ZQTools;

// A window in a fresh base folder whose views read every second.
struct Fixture {
  QTemporaryDir home;
  std::unique_ptr<ZQTools> window;
  explicit Fixture(int interval_s = 1) {
    qputenv("ZQTOOLS_HOME", home.path().toUtf8());
    window = std::make_unique<ZQTools>();
    window->config["device_view_interval_s"] = interval_s;
    window->show();
  }
  ~Fixture() {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget)) box->close();
    if (window) window->on_destroy();
  }
  DeviceViews& views() { return *window->device_views; }
  DeviceView* open(const std::string& address) {
    DeviceView* view = views().show_device(QString::fromStdString(address));
    if (view != nullptr) (void)QTest::qWaitForWindowExposed(view);
    return view;
  }
};

bool updated(const DeviceView& view) { return view.lbl_status->text().startsWith("Updated "); }

QStringList names(const DeviceView& view) {
  QStringList list;
  for (int row = 0; row < view.tree->topLevelItemCount(); ++row) list << view.tree->topLevelItem(row)->text(0);
  return list;
}

QString value(const DeviceView& view, const QString& name) {
  for (int row = 0; row < view.tree->topLevelItemCount(); ++row)
    if (view.tree->topLevelItem(row)->text(0) == name) return view.tree->topLevelItem(row)->text(1);
  return "-";
}

// What the library reads from the device, with the view's login.
quorixlib::Document library_read(const std::string& address, const std::string& password = "vorpa") {
  auto info = quorixlib::get_version(address, {.username = "admin", .password = password, .with_device = true});
  if (!info || !info->device_model || !*info->device_model) throw std::runtime_error("no model for " + address);
  return (*info->device_model)->get_all(true);
}

zqtools::gui::OutputSwitch* output(const DeviceView& view, int index) {
  for (auto* box : view.outputs)
    if (box->index() == index) return box;
  return nullptr;
}

// Every field of the view can be reached by a screen reader: a label names it.
QStringList unlabelled(const QWidget& view) {
  QStringList missing;
  QSet<const QWidget*> named;
  for (const QLabel* label : view.findChildren<QLabel*>())
    if (label->buddy() != nullptr) named.insert(label->buddy());
  for (const QWidget* field : view.findChildren<QWidget*>()) {
    if (!qobject_cast<const QLineEdit*>(field) && !qobject_cast<const QAbstractSpinBox*>(field)) continue;
    if (qobject_cast<const QLineEdit*>(field) && qobject_cast<const QAbstractSpinBox*>(field->parentWidget())) continue;
    if (!named.contains(field) && field->accessibleName().isEmpty())
      missing << field->objectName() + "/" + field->metaObject()->className();
  }
  for (const QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
    if (qobject_cast<const QLineEdit*>(button->parentWidget())) continue;  // a field's own clear button
    if (button->text().isEmpty() && button->accessibleName().isEmpty())
      missing << button->objectName() + "/" + button->metaObject()->className();
  }
  return missing;
}

QStringList open_box_texts() {
  QStringList texts;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) texts << box->text();
  return texts;
}

class TestDeviceView : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { zqtest::bypass_proxy_for_all_loopback(); }

  void keys_and_interval() {
    struct Case {
      QString address, key;  // key "": refused
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},       {"http://10.0.0.5:80", "10.0.0.5"}, {"HTTPS://10.0.0.5", "10.0.0.5"},
        {" 10.0.0.5 ", "10.0.0.5"},     {"10.0.0.5:8080", "10.0.0.5:8080"}, {"Device.LAN", "device.lan"},
        {"", ""},                       {"ftp://10.0.0.5", ""},             {"10.0.0.5:99999", ""},
        {"http://:81", ""},
        // The default port is the scheme's own: port 443 over http is another device than port 80.
        {"http://10.0.0.5:443", "10.0.0.5:443"}, {"https://10.0.0.5:443", "10.0.0.5"},
        {"https://10.0.0.5:80", "10.0.0.5:80"},  {"10.0.0.5:80", "10.0.0.5"},
    };
    for (const auto& c : cases) {
      QString problem;
      const auto key = DeviceViews::key_of(c.address, &problem);
      QCOMPARE(key.value_or(QString()), c.key);
      QCOMPARE(problem.isEmpty(), !c.key.isEmpty());
    }
    // An address from the discovery list is refused in words of its own, not the Host field's.
    for (const QString address : {"", "10.0.0.5:99999", "http://:81"}) {
      QString from_list, from_field;
      QVERIFY(!DeviceViews::key_of(address, &from_list, nullptr, zqtools::gui::AddressSource::discovery_list));
      QVERIFY(!DeviceViews::key_of(address, &from_field));
      QVERIFY2(from_list.contains("discovery list") && !from_list.contains("Host field"), qPrintable(from_list));
      QVERIFY2(from_field.contains("Host field"), qPrintable(from_field));
    }

    Fixture f;
    struct Interval {
      nlohmann::ordered_json setting;  // null: not in the settings
      int ms;
    } intervals[] = {{nullptr, 2000}, {1, 1000}, {60, 60000}, {2.5, 2500}, {0, 2000}, {61, 2000}, {"5", 2000}};
    for (const auto& i : intervals) {
      f.window->config.erase("device_view_interval_s");
      if (!i.setting.is_null()) f.window->config["device_view_interval_s"] = i.setting;
      QCOMPARE(int(f.views().interval().count()), i.ms);
    }
  }

  // For each generation: the model, versions and every entry of get_all in the library's
  // order; a switch that changes the device and then shows the device's report; the PWM duty
  // applied on Return; the filter; labels for every field.
  void each_generation_data() {
    QTest::addColumn<QString>("device");  // zqsim keys after ip=
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("first_output");
    QTest::addColumn<int>("outputs");
    QTest::addColumn<QString>("label");  // of the first switch
    QTest::addColumn<QString>("duty");  // object name of a duty field, "" for none
    QTest::addColumn<double>("duty_value");
    QTest::addColumn<bool>("restart");
    QTest::newRow("second generation, ZQ HW 2.0 with negation")
        << "hw=2.0,sw=3.18,negation=1" << "ZQ HW 2.0" << 0 << 6 << "Output 0: Pompa" << "duty0" << 25.5 << false;
    QTest::newRow("third generation, ZQ HW 3.5")
        << "hw=3.5,sw=1.49" << "ZQ HW 3.5" << 0 << 6 << "Output 0" << "duty1" << 40.0 << true;
    QTest::newRow("fourth generation, ovPDU over HTTPS")
        << "hw=1.1,sw=1.5ovPDU,http=0,https=443,user=admin,password=vorpa,negation=1" << "ovPDU" << 1 << 7
        << "Output 1: Socket 1" << "" << 0.0 << true;
    // The device names its outputs "Output 1" ...: the switch says it once.
    QTest::newRow("fourth generation, ZQ HW 4.0") << "hw=4.0,sw=1.2,http=0,https=443,user=admin,password=vorpa"
                                                  << "ZQ HW 4.0" << 1 << 6 << "Output 1" << "duty2" << 30.0 << true;
  }
  void each_generation() {
    QFETCH(QString, device);
    QFETCH(QString, model);
    QFETCH(int, first_output);
    QFETCH(int, outputs);
    QFETCH(QString, label);
    QFETCH(QString, duty);
    QFETCH(double, duty_value);
    QFETCH(bool, restart);
    const std::string address = sim_address(31);
    zqtest::Zqsim sim({"ip=" + address + "," + device.toStdString()});
    Fixture f;
    DeviceView* view = f.open(address);
    QVERIFY(view != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);

    const QString ip = QString::fromStdString(address);
    QCOMPARE(view->windowTitle(), QString("ZQTools - zqsim-%1 (%1)").arg(ip));
    QCOMPARE(view->lbl_model->text(), model);
    QVERIFY(!view->lbl_software->text().isEmpty() && !view->lbl_hardware->text().isEmpty());
    QVERIFY(view->tree->headerItem()->text(0) == "Name" && view->tree->headerItem()->text(1) == "Value");
    // Every entry, in the order the library gives them.
    QStringList expected;
    const auto read = library_read(address);
    for (const auto& [key, v] : read.items()) expected << QString::fromStdString(key);
    QCOMPARE(names(*view), expected);
    QVERIFY2(unlabelled(*view).isEmpty(), qPrintable(unlabelled(*view).join(", ")));
    QCOMPARE(view->btn_restart->isVisible(), restart);

    // A switch: the device's state changes, and the view shows what the device then reports.
    QCOMPARE(int(view->outputs.size()), outputs);
    QCOMPARE(view->outputs.front()->index(), first_output);
    QCOMPARE(view->outputs.front()->text(), label);
    auto* box = output(*view, first_output + 1);
    QVERIFY(box != nullptr);
    const bool before = box->isChecked();
    const std::string key = "out" + std::to_string(first_output + 1);
    QCOMPARE(library_read(address)[key].get<int>(), before ? 1 : 0);
    // Another output changed behind the view's back shows up with the command's answer.
    const std::string other = "out" + std::to_string(first_output);
    {
      auto info = quorixlib::get_version(address, {.username = "admin", .password = "vorpa", .with_device = true});
      auto& m = **info->device_model;
      m.get_all();  // learns the device's own negation
      m.set_out(first_output, library_read(address)[other].get<int>() ? 0 : 1);
    }
    const bool other_now = library_read(address)[other].get<int>() != 0;
    box->click();
    // Until the device answers, the switch shows the last report and takes no second click.
    QCOMPARE(box->isChecked(), before);
    QVERIFY(box->waiting() && box->isEnabled());
    box->click();
    QTRY_VERIFY_WITH_TIMEOUT(!box->waiting(), 10000);
    QCOMPARE(box->isChecked(), !before);
    QCOMPARE(library_read(address)[key].get<int>(), before ? 0 : 1);
    QCOMPARE(output(*view, first_output)->isChecked(), other_now);
    QVERIFY2(view->lbl_command->text().contains("done at"), qPrintable(view->lbl_command->text()));
    QCOMPARE(value(*view, QString::fromStdString(key)), QString(before ? "0" : "1"));

    // Two switches in a row: the first one's answer leaves the second waiting for its own.
    {
      auto* first = output(*view, first_output);
      const bool first_asked = !first->isChecked(), second_asked = !box->isChecked();
      first->click();
      box->click();
      QVERIFY(first->waiting() && box->waiting());
      QElapsedTimer waited;
      waited.start();
      while ((first->waiting() || box->waiting()) && waited.elapsed() < 10000) {
        QTest::qWait(1);
        QVERIFY2(!view->lbl_command->text().contains("but the device reports"), qPrintable(view->lbl_command->text()));
      }
      QCOMPARE(first->isChecked(), first_asked);
      QCOMPARE(box->isChecked(), second_asked);
    }

    if (!duty.isEmpty()) {
      auto* field = view->findChild<zqtools::gui::DutySpinBox*>(duty);
      QVERIFY(field != nullptr);
      field->setFocus();
      field->selectAll();
      QTest::keyClicks(field, QString::number(duty_value, 'f', field->decimals()));
      QVERIFY(library_read(address)["pwmDuty" + std::to_string(field->index)].get<double>() != duty_value);
      QTest::keyClick(field, Qt::Key_Return);
      QVERIFY(field->waiting());
      QTRY_VERIFY_WITH_TIMEOUT(!field->waiting(), 10000);
      QCOMPARE(library_read(address)["pwmDuty" + std::to_string(field->index)].get<double>(), duty_value);
      view->inp_filter->setFocus();
      QTRY_COMPARE_WITH_TIMEOUT(field->value(), duty_value, 5000);
    } else {
      QVERIFY(view->duties.isEmpty() && !view->duty_box->isVisible());
    }

    // The filter narrows the list to names or values that hold its text.
    QTest::keyClicks(view->inp_filter, "OUT");
    int shown = 0;
    for (int row = 0; row < view->tree->topLevelItemCount(); ++row) {
      const auto* item = view->tree->topLevelItem(row);
      const bool match = item->text(0).contains("out", Qt::CaseInsensitive) || item->text(1).contains("out", Qt::CaseInsensitive);
      QCOMPARE(item->isHidden(), !match);
      shown += match;
    }
    QVERIFY(shown > 0 && shown < view->tree->topLevelItemCount());
    view->inp_filter->clear();
    for (int row = 0; row < view->tree->topLevelItemCount(); ++row) QVERIFY(!view->tree->topLevelItem(row)->isHidden());
  }

  // A failed command says why and changes nothing shown; restart asks first.
  void commands_that_fail_and_restart() {
    const std::string address = sim_address(32);
    zqtest::Zqsim sim({"ip=" + address + ",hw=4.0,sw=1.2,http=0,https=443,user=admin,password=vorpa"});
    Fixture f;
    DeviceView* view = f.open(address);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);

    // PWM duty out of the device's range: refused whole by the device (HTTP 400).
    auto* field = view->findChild<zqtools::gui::DutySpinBox*>("duty1");
    QVERIFY(field != nullptr);
    const double duty_before = field->value();
    field->setRange(0, 1000);  // the field itself stops at 100; the device's refusal is what is tested
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "500");
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(view->lbl_command->text().contains("failed"), 10000);
    QVERIFY2(view->lbl_command->text().startsWith("Setting PWM 1 duty to 500 % failed: "), qPrintable(view->lbl_command->text()));
    // At once the device's last value, neither waiting nor shown as changed.
    QCOMPARE(field->value(), duty_before);
    QVERIFY(field->isEnabled() && !field->waiting() && !field->edited() && !field->isReadOnly());
    QCOMPARE(library_read(address)["pwmDuty1"].get<double>(), duty_before);

    // Restart: "No" sends nothing, "Yes" restarts the device, which counts its restarts.
    const QString restarts = value(*view, "restartCount");
    QVERIFY(restarts != "-");
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
      view->btn_restart->click();
      auto* confirm = view->findChild<QMessageBox*>("confirm_restart");
      QVERIFY(confirm != nullptr);
      QTRY_VERIFY(confirm->isVisible());
      QCOMPARE(confirm->defaultButton(), confirm->button(QMessageBox::No));
      confirm->button(answer)->click();
      QTest::qWait(200);
    }
    QTRY_VERIFY_WITH_TIMEOUT(view->lbl_command->text().startsWith("Restart: sent at "), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(value(*view, "restartCount"), QString::number(restarts.toInt() + 1), 10000);

    // A device that has gone: the switch says why and stays as the device last reported it.
    auto* box = output(*view, 2);
    const bool before = box->isChecked();
    sim.stop();
    box->click();
    QTRY_VERIFY_WITH_TIMEOUT(view->lbl_command->text().contains("failed"), 15000);
    QVERIFY2(view->lbl_command->text().startsWith(QString("Switching Output 2 %1 failed: ").arg(before ? "off" : "on")),
             qPrintable(view->lbl_command->text()));
    QCOMPARE(box->isChecked(), before);
  }

  // A device that goes silent keeps its last values greyed with the time since when, and is
  // shown again once it answers.
  void silent_device_comes_back() {
    const std::string address = sim_address(33);
    zqtest::Zqsim sim({"ip=" + address + ",hw=2.5,sw=6.15"});
    Fixture f;
    DeviceView* view = f.open(address);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);
    const QStringList shown = names(*view);
    const QString hostname = value(*view, "hostname");
    QVERIFY(!view->stale() && view->outputs.front()->isEnabled());

    const QTime before = QTime::currentTime();
    ::kill(sim.process().pid(), SIGSTOP);  // it still takes connections, but answers nothing
    // Within a read interval and one short wait (1 s + 2 s here), not the client's 3 s asked twice.
    QTRY_VERIFY_WITH_TIMEOUT(view->stale(), 5000);
    const QString status = view->lbl_status->text();
    QVERIFY2(status.startsWith("No answer since "), qPrintable(status));
    const QTime since = QTime::fromString(status.mid(16, 8), "HH:mm:ss");
    QVERIFY2(since.isValid() && since >= before.addSecs(-1), qPrintable(status));
    QVERIFY2(status.mid(24).startsWith(": ") && status.size() > 26, qPrintable(status));
    QCOMPARE(names(*view), shown);
    QCOMPARE(value(*view, "hostname"), hostname);
    QVERIFY(!view->outputs.front()->isEnabled());
    QVERIFY(view->tree->palette().color(QPalette::Active, QPalette::Text) ==
            view->tree->palette().color(QPalette::Disabled, QPalette::Text));

    ::kill(sim.process().pid(), SIGCONT);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view) && !view->stale(), 20000);
    QVERIFY(view->outputs.front()->isEnabled());
    QVERIFY(view->tree->palette().color(QPalette::Active, QPalette::Text) !=
            view->tree->palette().color(QPalette::Disabled, QPalette::Text));
  }

  // A device that refuses the flasher's login: a login row for another one, kept by the view
  // only and never written to the settings. What the discovery list knew of it stays shown.
  void login_refused() {
    const std::string address = sim_address(34);
    zqtest::Zqsim sim({"ip=" + address + ",hw=3.9,sw=1.60,user=admin,password=s3cret-view"});
    Fixture f;
    f.window->vars.username.set("admin");
    quorixlib::DeviceRecord record;
    record.ip_address = address;
    record.name = "Attic";
    record.hardware_version = "3.9";
    record.software_version = "1.60";
    record.model = "ZQ HW 3.9";
    record.family = "ZQ";
    f.window->discovery->finish_discovery({{record}, {}});
    f.window->discovery->tree->setCurrentItem(f.window->discovery->tree->topLevelItem(0));
    f.window->discovery->btn_show_device->click();
    QCOMPARE(f.views().views().size(), 1);
    DeviceView* view = f.views().views().front();
    QTRY_VERIFY_WITH_TIMEOUT(view->login_row->isVisible(), 15000);
    QCOMPARE(view->lbl_model->text(), QString("ZQ HW 3.9"));
    QCOMPARE(view->lbl_hardware->text(), QString("3.9"));
    QCOMPARE(view->lbl_software->text(), QString("1.60"));
    QCOMPARE(view->windowTitle(), QString("ZQTools - Attic (%1)").arg(QString::fromStdString(address)));
    QVERIFY2(view->lbl_status->text().contains("refused the login"), qPrintable(view->lbl_status->text()));
    QCOMPARE(view->tree->topLevelItemCount(), 0);
    QCOMPARE(view->inp_login_password->echoMode(), QLineEdit::Password);
    QCOMPARE(view->inp_login_username->text(), QString("admin"));
    // Reads wait for another login instead of knocking with the refused one.
    sim.new_requests(address);
    QTest::qWait(2500);
    QCOMPARE(sim.new_requests(address).size(), std::size_t{0});

    // A wrong one is refused again, the right one is taken.
    for (const char* password : {"wrong", "s3cret-view"}) {
      view->inp_login_password->clear();
      QTest::keyClicks(view->inp_login_password, password);
      QTest::keyClick(view->inp_login_password, Qt::Key_Return);
      if (QByteArray(password) == "wrong") {
        QTRY_VERIFY_WITH_TIMEOUT(view->btn_login->isEnabled(), 10000);
        QVERIFY(view->login_row->isVisible());
      }
    }
    // Return again, in the other field, while that login runs: ignored.
    view->inp_login_username->setText("intruder");
    QTest::keyClick(view->inp_login_username, Qt::Key_Return);
    QVERIFY2(!view->lbl_status->text().contains("intruder"), qPrintable(view->lbl_status->text()));
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);
    QVERIFY(!view->login_row->isVisible());
    QVERIFY(view->tree->topLevelItemCount() > 0);
    // Read at last: the title takes the device's own name.
    QCOMPARE(view->windowTitle(), QString("ZQTools - zqsim-%1 (%1)").arg(QString::fromStdString(address)));
    QCOMPARE(f.window->vars.password.get(), QString("vorpa"));

    // The login stays with the view; the settings never see it.
    f.window->vars.ip_address.set("10.9.8.7");  // something to write
    QVERIFY(f.window->on_destroy());
    std::ifstream in(f.home.filePath("settings.json").toStdString());
    std::stringstream text;
    text << in.rdbuf();
    QVERIFY(text.str().find("10.9.8.7") != std::string::npos);
    QVERIFY(text.str().find("s3cret-view") == std::string::npos);
    f.window.reset();
  }

  // Closing a view while its device keeps it waiting ends its read at once; closing the window
  // closes every view without waiting for any device.
  void closing_during_a_read() {
    const std::string slow = sim_address(35), other = sim_address(36);
    // It takes connections and never answers: each read waits out the library's time-out.
    zqtest::Zqsim sim({"ip=" + slow + ",hw=3.5,sw=1.49,fault=silent", "ip=" + other + ",hw=3.0,sw=1.26"});
    Fixture f;
    // Connections that reached the slow device since the last call (QTRY evaluates its condition
    // once more after it holds, so the count is kept outside it).
    std::size_t reached = 0;
    const auto reaching = [&] { return reached += sim.new_requests(slow).size(); };
    reaching();
    reached = 0;
    DeviceView* view = f.open(slow);
    QTRY_VERIFY_WITH_TIMEOUT(reaching() > 0, 5000);  // the probe is under way
    QCOMPARE(f.views().running_reads(), 1);
    QElapsedTimer clock;
    clock.start();
    view->close();
    QTRY_VERIFY_WITH_TIMEOUT(f.views().running_reads() == 0, 1000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString("%1 ms").arg(clock.elapsed())));
    QVERIFY(f.views().views().isEmpty());
    // Nothing more goes to the device.
    QTest::qWait(1500);
    QCOMPARE(sim.new_requests(slow).size(), std::size_t{0});

    // Open again: a new view. Then the window closes with both views reading.
    view = f.open(slow);
    DeviceView* answering = f.open(other);
    QVERIFY(view != answering);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*answering), 15000);
    reached = 0;
    QTRY_VERIFY_WITH_TIMEOUT(reaching() > 0, 5000);
    QCOMPARE(f.views().running_reads(), 2);
    QPointer<DeviceView> gone(view), gone_too(answering);
    clock.restart();
    QVERIFY(f.window->on_destroy());
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString("%1 ms").arg(clock.elapsed())));
    QVERIFY(!view->isVisible() && !answering->isVisible());
    clock.restart();
    f.window.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString("%1 ms").arg(clock.elapsed())));
    QVERIFY(gone.isNull() && gone_too.isNull());
  }

  // A switch or PWM field whose command waits keeps the focus: the next key press cannot reach
  // its neighbour, and the waiting control itself ignores it.
  void focus_stays_while_a_command_waits() {
    const std::string address = sim_address(40);
    // Every answer takes half a second: the commands surely still wait when the keys come.
    zqtest::Zqsim sim({"ip=" + address + ",hw=3.5,sw=1.49,fault=slow,slow=0.5"});
    Fixture f;
    DeviceView* view = f.open(address);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);
    QVERIFY(QTest::qWaitForWindowActive(view));
    const auto device = library_read(address);

    // Click "Output 3", then Space.
    auto* third = output(*view, 3);
    QTest::mouseClick(third, Qt::LeftButton);
    QVERIFY(third->waiting());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QVERIFY(!output(*view, 4)->waiting());
    QCOMPARE(QApplication::focusWidget(), third);
    QTRY_VERIFY_WITH_TIMEOUT(!third->waiting(), 10000);
    auto after = library_read(address);
    QCOMPARE(after["out3"].get<int>(), 1 - device["out3"].get<int>());  // switched once
    QCOMPARE(after["out4"].get<int>(), device["out4"].get<int>());
    QCOMPARE(third->isChecked(), after["out3"].get<int>() == 1);

    // Return in one PWM field, then a value and Return again.
    auto* first = view->findChild<zqtools::gui::DutySpinBox*>("duty0");
    auto* second = view->findChild<zqtools::gui::DutySpinBox*>("duty1");
    QVERIFY(first && second);
    first->setFocus(Qt::MouseFocusReason);
    first->selectAll();
    QTest::keyClicks(first, "30");
    QTest::keyClick(first, Qt::Key_Return);
    QVERIFY(first->waiting());
    QTest::keyClicks(QApplication::focusWidget(), "7");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(!second->waiting());
    QCOMPARE(QApplication::focusWidget(), first);
    QTRY_VERIFY_WITH_TIMEOUT(!first->waiting(), 10000);
    after = library_read(address);
    QCOMPARE(after["pwmDuty0"].get<double>(), 30.0);
    QCOMPARE(after["pwmDuty1"].get<double>(), device["pwmDuty1"].get<double>());
    QCOMPARE(first->value(), 30.0);
    QVERIFY2(!view->lbl_command->text().contains("PWM 1"), qPrintable(view->lbl_command->text()));
  }

  // A PWM value is sent on Return only, however it was entered; until then it is shown as not
  // sent, and leaving the field or Escape brings back the device's value. Escape elsewhere
  // closes the view.
  void pwm_duty_is_sent_on_return() {
    const std::string address = sim_address(41);
    zqtest::Zqsim sim({"ip=" + address + ",hw=3.5,sw=1.49"});
    Fixture f;
    DeviceView* view = f.open(address);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);
    QVERIFY(QTest::qWaitForWindowActive(view));
    auto* field = view->findChild<zqtools::gui::DutySpinBox*>("duty1");
    QVERIFY(field != nullptr);
    const double before = library_read(address)["pwmDuty1"].get<double>();
    QCOMPARE(field->value(), before);
    const auto device_duty = [&] { return library_read(address)["pwmDuty1"].get<double>(); };

    // The arrow changes the number, marked as not sent; reads leave it alone.
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(field, Qt::Key_Up);
    QCOMPARE(field->value(), before + 1);
    QVERIFY(field->edited() && field->font().italic());
    QVERIFY2(view->lbl_command->text().contains("not sent"), qPrintable(view->lbl_command->text()));
    const QString status = view->lbl_status->text();
    QTRY_VERIFY_WITH_TIMEOUT(view->lbl_status->text() != status, 5000);  // a read has come
    QCOMPARE(field->value(), before + 1);
    QVERIFY(field->edited());
    QCOMPARE(device_duty(), before);
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!field->waiting(), 10000);
    QCOMPARE(device_duty(), before + 1);
    QCOMPARE(field->value(), before + 1);
    QVERIFY(!field->edited() && !field->font().italic());

    // The wheel, then leaving the field: nothing sent, the device's value again, and said so.
    QWheelEvent wheel(QPointF(5, 5), field->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(field, &wheel);
    QCOMPARE(field->value(), before + 2);
    QVERIFY(field->edited());
    QTest::keyClick(field, Qt::Key_Tab);
    QVERIFY(!field->hasFocus());
    QCOMPARE(field->value(), before + 1);
    QVERIFY(!field->edited());
    QVERIFY2(view->lbl_command->text().contains("was not sent"), qPrintable(view->lbl_command->text()));
    QTest::qWait(1500);
    QCOMPARE(device_duty(), before + 1);
    QCOMPARE(field->value(), before + 1);

    // Escape takes back a value not sent and leaves the view open; the next one closes it.
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(field, Qt::Key_Up);
    QVERIFY(field->edited());
    QTest::keyClick(field, Qt::Key_Escape);
    QCOMPARE(field->value(), before + 1);
    QVERIFY(!field->edited() && view->isVisible());
    QPointer<DeviceView> closed(view);
    QTest::keyClick(field, Qt::Key_Escape);
    QTRY_VERIFY(closed.isNull() || !closed->isVisible());
    QVERIFY(f.views().views().isEmpty());
    QCOMPARE(device_duty(), before + 1);
  }

  // While a flash of the device runs, its view offers no command and says why; a restart that
  // was being confirmed is not carried out.
  void commands_wait_for_a_flash_of_the_device() {
    const std::string address = sim_address(42);
    // The bootloader takes 40 ms a block: the flash lasts over two seconds.
    zqtest::Zqsim sim({"ip=" + address + ",hw=3.5,sw=1.49,upgr=1,block_ms=40,flash_sw=1.50,reboot_s=1"});
    const zqtest::FirmwareFile firmware(60 * 512);
    Fixture f;
    DeviceView* view = f.open(address);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);
    QVERIFY(!view->flashing() && !view->lbl_flashing->isVisible());
    view->btn_restart->click();
    QPointer<QMessageBox> confirm = view->findChild<QMessageBox*>("confirm_restart");
    QVERIFY(confirm != nullptr);
    QTRY_VERIFY(confirm->isVisible());

    // Another text for the same device.
    f.window->flash->start_flash({QString("http://%1:80").arg(QString::fromStdString(address)), "admin", "vorpa"},
                                 QString::fromStdString(firmware.path().string()));
    const auto task = f.window->flash->flash_tasks.back();
    // Whatever fails below, the window closes only after the flash (it refuses to before).
    const std::shared_ptr<void> wait_for_the_flash(nullptr, [&task](void*) {
      for (int k = 0; k < 3000 && task->active; ++k) QTest::qWait(10);
    });
    QVERIFY(task->active && view->flashing());
    QVERIFY(view->lbl_flashing->isVisible());
    QVERIFY2(view->lbl_flashing->text().contains(task->description()), qPrintable(view->lbl_flashing->text()));
    QTRY_VERIFY(confirm.isNull() || !confirm->isVisible());
    const auto offered = [&] {
      bool any = view->btn_restart->isEnabled();
      for (auto* box : view->outputs) any = any || box->isEnabled();
      for (auto* box : view->duties) any = any || box->isEnabled();
      return any;
    };
    QVERIFY(!offered());
    view->btn_restart->click();
    QVERIFY(view->findChild<QMessageBox*>("confirm_restart") == nullptr ||
            !view->findChild<QMessageBox*>("confirm_restart")->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!task->active, 30000);
    QCOMPARE(task->details.back().message, QString("Firmware successfully flashed."));
    QVERIFY(!view->flashing() && !view->lbl_flashing->isVisible());
    QVERIFY(!view->lbl_command->text().contains("Restart"));
    // Back with its new firmware, read again and offered again.
    QTRY_VERIFY2_WITH_TIMEOUT(updated(*view) && view->lbl_software->text() == "1.50",
                              qPrintable(view->lbl_status->text() + " / " + view->lbl_software->text() + " / " +
                                         value(*view, "software_version")),
                              20000);
    QVERIFY(offered());
  }

  // Another device answers at the address: the view identifies it again, its title follows the
  // device's own name, and the switches are those of the new model.
  void another_device_at_the_address() {
    const std::string address = sim_address(43);
    const QString ip = QString::fromStdString(address);
    Fixture f(5);  // reads far enough apart for the swap below to fall between two
    const auto device = [&](const std::string& keys) {
      return std::make_unique<zqtest::Zqsim>(std::vector<std::string>{"ip=" + address + "," + keys});
    };
    auto sim = device("hw=3.5,sw=1.49,name=Boiler");
    DeviceView* view = f.open(address);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);
    QCOMPARE(view->lbl_model->text(), QString("ZQ HW 3.5"));
    QCOMPARE(view->windowTitle(), QString("ZQTools - Boiler (%1)").arg(ip));
    QCOMPARE(int(view->outputs.size()), 6);

    // Swapped between two reads: the next read finds other versions.
    const QString status = view->lbl_status->text();
    QTRY_VERIFY_WITH_TIMEOUT(view->lbl_status->text() != status, 8000);
    sim.reset();
    sim = device("hw=3.5,sw=1.49dcdc,name=Converter");
    QElapsedTimer waited;
    waited.start();
    bool silent = false;
    while (view->lbl_model->text() == "ZQ HW 3.5" && waited.elapsed() < 15000) {
      silent = silent || view->stale();
      QTest::qWait(20);
    }
    QVERIFY2(!silent, "the swap was meant to fall between two reads");
    QCOMPARE(view->lbl_model->text(), QString("Converter DC/DC"));
    QCOMPARE(view->lbl_software->text(), QString("1.49dcdc"));
    QCOMPARE(view->windowTitle(), QString("ZQTools - Converter (%1)").arg(ip));
    QCOMPARE(int(view->outputs.size()), 2);
    // A switch commands the device that is there now.
    auto* box = output(*view, 1);
    QVERIFY(box != nullptr);
    const int before = library_read(address)["out1"].get<int>();
    box->click();
    QTRY_VERIFY_WITH_TIMEOUT(!box->waiting(), 10000);
    QVERIFY2(view->lbl_command->text().contains("done at"), qPrintable(view->lbl_command->text()));
    QCOMPARE(library_read(address)["out1"].get<int>(), 1 - before);

    // Silent, then a device of another generation: identified again once it answers.
    sim.reset();
    QTRY_VERIFY_WITH_TIMEOUT(view->stale(), 15000);
    sim = device("hw=2.0,sw=3.18");
    QTRY_VERIFY_WITH_TIMEOUT(!view->stale() && view->lbl_model->text() == "ZQ HW 2.0", 20000);
    QCOMPARE(view->windowTitle(), QString("ZQTools - zqsim-%1 (%1)").arg(ip));
    QCOMPARE(int(view->outputs.size()), 6);
    QVERIFY(view->outputs.front()->isEnabled());
  }

  // From the discovery list (button, Return, double-click, menu) and the flasher's Host field;
  // one view per device.
  void opening_from_the_panels() {
    const std::string first = sim_address(37), second = sim_address(38);
    zqtest::Zqsim sim({"ip=" + first + ",hw=3.5,sw=1.49", "ip=" + second + ",hw=2.0,sw=6.12"});
    Fixture f;
    auto* discovery = f.window->discovery;
    quorixlib::DeviceRecord record;
    record.ip_address = first;
    record.name = "Boiler room";
    record.hardware_version = "3.5";
    record.software_version = "1.49";
    record.family = "ZQ";
    discovery->finish_discovery({{record}, {}});
    QVERIFY(!discovery->btn_show_device->isEnabled());
    discovery->tree->setCurrentItem(discovery->tree->topLevelItem(0));
    QVERIFY(discovery->btn_show_device->isEnabled());

    // Return on the selected row.
    discovery->tree->setFocus();
    QTest::keyClick(discovery->tree, Qt::Key_Return);
    QCOMPARE(f.views().views().size(), 1);
    DeviceView* view = f.views().views().front();
    QCOMPARE(view->windowTitle(), QString("ZQTools - Boiler room (%1)").arg(QString::fromStdString(first)));
    // The button, a double-click and the menu raise the same view.
    discovery->btn_show_device->click();
    const QRect row = discovery->tree->visualItemRect(discovery->tree->topLevelItem(0));
    QTest::mouseDClick(discovery->tree->viewport(), Qt::LeftButton, {}, row.center());
    discovery->tree->last_clicked_item = discovery->items.front();
    discovery->menu_command("show_device");
    QCOMPARE(f.views().views().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(updated(*view), 15000);

    // The flasher's Host field: the same device under another text, then another device.
    auto* flasher = f.window->flash;
    f.window->vars.ip_address.set(QString("http://%1:80").arg(QString::fromStdString(first)));
    flasher->btn_show_device->click();
    QCOMPARE(f.views().views().size(), 1);
    f.window->vars.ip_address.set(QString::fromStdString(second));
    flasher->btn_show_device->click();
    QCOMPARE(f.views().views().size(), 2);
    DeviceView* plug = f.views().show_device(QString::fromStdString(second));
    QTRY_VERIFY_WITH_TIMEOUT(updated(*plug), 15000);
    QCOMPARE(plug->windowTitle(), QString("ZQTools - zqsim-%1 (%1)").arg(QString::fromStdString(second)));
    QCOMPARE(plug->lbl_model->text(), QString("Plugrid v1 (ZQ2.0)"));
    QVERIFY(!plug->btn_restart->isVisible() && plug->duties.isEmpty());

    // A Host text that names no device is refused with the reason.
    f.window->vars.ip_address.set("");
    flasher->btn_show_device->click();
    QTRY_COMPARE(open_box_texts(), QStringList{"The form is invalid - The Host field is required."});
    QCOMPARE(f.views().views().size(), 2);
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget)) box->close();

    // One from the discovery list is refused in words of the list.
    record.ip_address = "10.0.0.5:99999";
    discovery->finish_discovery({{record}, {}});
    discovery->tree->setCurrentItem(discovery->tree->topLevelItem(0));
    discovery->btn_show_device->click();
    QTRY_COMPARE(open_box_texts().size(), 1);
    const QString refused = open_box_texts().front();
    QVERIFY2(refused.contains("discovery list") && !refused.contains("Host field"), qPrintable(refused));
    QCOMPARE(f.views().views().size(), 2);
  }
};

ZQ_GUI_TEST(TestDeviceView, "test_device_view")

}  // namespace device_view_tests

#include "test_device_view.moc"
