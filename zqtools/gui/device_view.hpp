#pragma once
// The device view: a window of its own for one device, opened from the discovery list or for
// the flasher's Host field. It shows the device's model and versions and every entry of its
// processed status, read again every few seconds, and switches its outputs, sets its PWM duty
// and restarts it. The reads and commands run on the device loop (device_reader.hpp), never on
// the event loop.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "common/address.hpp"
#include "gui/device_controls.hpp"
#include "gui/device_reader.hpp"
#include "gui/host_field.hpp"

class QCheckBox;
class QGroupBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace zqtools::gui {

class ZQTools;
class DeviceViews;

// The picture beside "Show device" (buttons and menu entries).
QIcon device_view_icon();

// How often a view reads its device when the settings say nothing else, and the range that
// the setting "device_view_interval_s" may take.
inline constexpr int DEVICE_VIEW_INTERVAL_S = 2;
inline constexpr int DEVICE_VIEW_INTERVAL_MIN_S = 1;
inline constexpr int DEVICE_VIEW_INTERVAL_MAX_S = 60;

// What the discovery list knows of a device: shown until the device itself tells.
struct Discovered {
  QString name;
  QString model;
  QString hardware_version;
  QString software_version;
};

class DeviceView : public QWidget {
  Q_OBJECT
 public:
  // `address` as typed (host, host:port or URL); `target` where it leads; `found` what discovery
  // found (the title takes the device's own name once it has been read).
  DeviceView(DeviceViews& views, QString key, QString address, const Discovered& found, DeviceTarget target,
             std::chrono::milliseconds interval);
  ~DeviceView() override;

  const QString& key() const { return key_; }
  const QString& address() const { return address_; }
  // Puts a report of the device loop on screen.
  void take(const DeviceReport& report);
  // Filters the list by the filter field's text (name or value, case ignored).
  void filter_items();
  // Shows or hides one row by the filter text.
  void filter_item(QTreeWidgetItem* item, const QString& text);
  // A flash of this device has begun (its task's description) or ended (empty): commands wait
  // for its end.
  void set_flashing(const QString& task);
  bool flashing() const { return !flashing_.isEmpty(); }

  QLabel* lbl_model;
  QLabel* lbl_hardware;
  QLabel* lbl_software;
  QLabel* lbl_status;
  QLabel* lbl_command;
  QLabel* lbl_flashing;  // why the commands are not offered during a flash
  QWidget* login_row;
  QLabel* lbl_login_username;
  QLineEdit* inp_login_username;
  QLabel* lbl_login_password;
  QLineEdit* inp_login_password;
  QPushButton* btn_login;
  QGroupBox* outputs_box;
  QList<OutputSwitch*> outputs;  // one switch per output, in the order of the status
  QGroupBox* duty_box;
  QList<DutySpinBox*> duties;
  QPushButton* btn_restart;
  QLabel* lbl_filter;
  QLineEdit* inp_filter;
  QTreeWidget* tree;

  // True while the shown values are those of an earlier read (the device does not answer).
  bool stale() const { return stale_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void update_title();
  void show_state(const DeviceState& state);
  void show_entries(const QList<std::pair<QString, QString>>& entries);
  void show_outputs(const std::vector<DeviceState::Output>& outputs);
  void show_unknown_model(const DeviceReport& report);
  void show_duties(const std::vector<DeviceState::Duty>& duties);
  void set_stale(bool stale);
  void refresh_controls();
  void show_command(const QString& text, bool failed);
  void switch_output(OutputSwitch* box, bool on);
  OutputSwitch* output_switch(int index) const;
  DutySpinBox* duty_field(int index) const;
  void apply_duty(DutySpinBox* box, double value);
  void ask_restart();
  void log_in();

  DeviceViews& views_;
  quint64 serial_ = 0;  // tells this view's reports from those of a closed view of the device
  QString key_;
  QString address_;
  QString name_;         // from discovery, until the device has been read
  QString device_name_;  // the device's own
  bool read_ = false;    // the device has answered a read
  std::unique_ptr<DeviceReader> reader_;
  bool stale_ = false;
  bool restarting_ = false;
  QString flashing_;  // the description of the flash task of this device that runs, if any
  std::optional<std::chrono::system_clock::time_point> silent_since_;
  QStringList keys_;  // the names in the list, in order
  QGridLayout* outputs_grid_;
  QGridLayout* duty_grid_;
  QPointer<QMessageBox> confirm_;
};

// The open device views, one per device, and the loop their reads run on. Owned by the window.
class DeviceViews : public QObject {
  Q_OBJECT
 public:
  DeviceViews(ZQTools& app, QObject* parent = nullptr);
  ~DeviceViews() override;

  // Opens the view of the device at `address` (a Host text, or with `found` an address of the
  // discovery list), or raises the one already open. A text that names no device is refused in
  // a message box; the result is then null.
  DeviceView* show_device(const QString& address, const std::optional<Discovered>& found = std::nullopt);
  // Closes every view without waiting for any device.
  void close_all();
  QList<DeviceView*> views() const;
  // The same key for every text that names the same host and port: "10.0.0.5",
  // "http://10.0.0.5:80" and "https://10.0.0.5" open one view (the device is probed under both
  // schemes), "10.0.0.5:8080" and "http://10.0.0.5:443" others. With `parsed`, also the
  // address itself. `source` says where the address came from, for the problem's wording.
  static std::optional<QString> key_of(const QString& address, QString* problem = nullptr, Address* parsed = nullptr,
                                       AddressSource source = AddressSource::host_field);
  // The reading interval in force: "device_view_interval_s" of the settings when it is a
  // number from 1 to 60, else 2 s.
  std::chrono::milliseconds interval() const;
  // The flash tasks changed: each view learns whether a flash of its device runs.
  void update_flashes();
  // The description of the active flash task of the device with `key`; empty when none runs.
  QString flash_of(const QString& key) const;
  // Reads and commands still running on the device loop (ended ones are not counted).
  int running_reads() const;
  DeviceLoop& loop();

 private:
  friend class DeviceView;
  void forget(DeviceView* view);

  ZQTools& app_;
  std::unique_ptr<DeviceLoop> loop_;
  std::map<QString, QPointer<DeviceView>> views_;  // the open views by key
  std::vector<QPointer<DeviceView>> made_;         // every view not yet deleted, closed ones too
};

}  // namespace zqtools::gui
