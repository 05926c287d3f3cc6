/*
 * Builds and runs the per-device windows. Each DeviceView shows one device's versions, status
 * list, output switches, PWM duty fields and restart button, and owns a DeviceReader whose reports
 * come back from the worker thread as a queued call on the DeviceViews object. DeviceViews files
 * the open views under a key made from the host (and the port, when it is not the scheme's own),
 * brings an open view forward instead of making a second one, creates the shared DeviceLoop on
 * first use, and tells each view whether its device is being flashed. A report finds its view by
 * serial number, so one meant for a view closed since is dropped. DeviceViews deletes every view
 * it made before the loop, so no reader outlives it.
 */
#include "gui/device_view.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/address.hpp"
#include "gui/flasher_panel.hpp"
#include "gui/host_field.hpp"
#include "gui/title.hpp"
#include "gui/window.hpp"
#include "qtutils/utils.hpp"

namespace zqtools::gui {

namespace {

// The report's time is turned into local time here, on the event loop, as the header requires.
// Whole seconds are shown; the milliseconds are cut off by the format.
QString clock_text(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).time().toString(QStringLiteral("HH:mm:ss"));
}

// The switches stand in rows of this many.
constexpr int kOutputColumns = 4;

// "PWM 0 duty (%)" names the channel in its first two words.
QString duty_name(const DutySpinBox& box) { return box.accessibleName().section(u' ', 0, 1); }

}  // namespace

// The double-size image goes into the same icon, so Qt picks whichever file fits the size asked
// for.
QIcon device_view_icon() {
  QIcon icon(qtutils::resource_path(QStringLiteral("assets/tachometer.png")));
  icon.addFile(qtutils::resource_path(QStringLiteral("assets/tachometer@2x.png")));
  return icon;
}

// ---------------------------------------------------------------------------------------------
// DeviceView

DeviceView::DeviceView(DeviceViews& views, QString key, QString address, const Discovered& found, DeviceTarget target,
                       std::chrono::milliseconds interval)
    : QWidget(nullptr), views_(views), key_(std::move(key)), address_(std::move(address)), name_(found.name) {
  // One counter for the whole process gives every view a serial that is never reused. A report
  // still queued for a closed view then cannot reach a newer view of the same device.
  static quint64 views_made = 0;
  serial_ = ++views_made;
  setObjectName(QStringLiteral("device_view"));
  // Closing deletes the view. Its destroyed signal then also removes it from DeviceViews (see
  // show_device).
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(QApplication::windowIcon());
  // Nothing has been read yet, so the title uses the name from discovery, or the address when
  // discovery gave none.
  update_title();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(6);

  // What the device is.
  auto* info = new QFormLayout;
  info->setLabelAlignment(Qt::AlignLeft);
  // These labels hold only a value, so the accessible description tells a screen reader which
  // value it is. The text can be selected so it can be copied.
  auto value_label = [this](const char* object_name, const QString& accessible) {
    auto* label = new QLabel(this);
    label->setObjectName(QLatin1String(object_name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setAccessibleDescription(accessible);
    return label;
  };
  lbl_model = value_label("lbl_model", tr("Model"));
  lbl_hardware = value_label("lbl_hardware", tr("Hardware version"));
  lbl_software = value_label("lbl_software", tr("Software version"));
  // The row's caption is the buddy of its value label, which links the two for assistive tools.
  auto row_label = [this](const QString& text, QLabel* value) {
    auto* label = new QLabel(text, this);
    label->setBuddy(value);
    return label;
  };
  info->addRow(row_label(tr("Model:"), lbl_model), lbl_model);
  info->addRow(row_label(tr("Hardware version:"), lbl_hardware), lbl_hardware);
  info->addRow(row_label(tr("Software version:"), lbl_software), lbl_software);
  layout->addLayout(info);
  // What discovery found, until the device tells (also when it refuses the login).
  lbl_model->setText(found.model);
  lbl_hardware->setText(found.hardware_version);
  lbl_software->setText(found.software_version);

  lbl_status = new QLabel(tr("Connecting to %1...").arg(address_), this);
  lbl_status->setObjectName(QStringLiteral("lbl_status"));
  lbl_status->setWordWrap(true);
  layout->addWidget(lbl_status);

  // Another login, for this view only; shown when the device refuses the flasher's.
  login_row = new QWidget(this);
  login_row->setObjectName(QStringLiteral("login_row"));
  auto* login = new QGridLayout(login_row);
  login->setContentsMargins(0, 0, 0, 0);
  // The username starts as the flasher's (from the target). The password field starts empty, and
  // only what is typed here is sent, through log_in.
  inp_login_username = new QLineEdit(QString::fromStdString(target.username), login_row);
  inp_login_username->setObjectName(QStringLiteral("inp_login_username"));
  lbl_login_username = new QLabel(tr("Username"), login_row);
  lbl_login_username->setBuddy(inp_login_username);
  inp_login_password = new QLineEdit(login_row);
  inp_login_password->setObjectName(QStringLiteral("inp_login_password"));
  inp_login_password->setEchoMode(QLineEdit::Password);
  lbl_login_password = new QLabel(tr("Password"), login_row);
  lbl_login_password->setBuddy(inp_login_password);
  btn_login = new QPushButton(tr("Log in"), login_row);
  btn_login->setObjectName(QStringLiteral("btn_login"));
  login->addWidget(lbl_login_username, 0, 0);
  login->addWidget(lbl_login_password, 0, 1);
  login->addWidget(inp_login_username, 1, 0);
  login->addWidget(inp_login_password, 1, 1);
  login->addWidget(btn_login, 1, 2);
  login->setColumnStretch(0, 1);
  login->setColumnStretch(1, 1);
  login_row->hide();
  layout->addWidget(login_row);
  // The button and Return in either field all go to log_in, which ignores the call while a login
  // is under way.
  connect(btn_login, &QPushButton::clicked, this, &DeviceView::log_in);
  connect(inp_login_username, &QLineEdit::returnPressed, this, &DeviceView::log_in);
  connect(inp_login_password, &QLineEdit::returnPressed, this, &DeviceView::log_in);

  // What can be switched: filled by the first read, as the model allows.
  outputs_box = new QGroupBox(tr("Outputs"), this);
  outputs_box->setObjectName(QStringLiteral("outputs_box"));
  outputs_grid_ = new QGridLayout(outputs_box);
  outputs_box->hide();
  layout->addWidget(outputs_box);

  auto* commands = new QHBoxLayout;
  duty_box = new QGroupBox(tr("PWM duty"), this);
  duty_box->setObjectName(QStringLiteral("duty_box"));
  duty_grid_ = new QGridLayout(duty_box);
  // Columns 0 to 3 hold two label-and-field pairs per row (see show_duties), so column 4 takes all
  // the spare width.
  duty_grid_->setColumnStretch(4, 1);  // the fields keep their own width; the room is left over
  duty_box->hide();
  commands->addWidget(duty_box, 1);
  btn_restart = new QPushButton(tr("Restart device"), this);
  btn_restart->setObjectName(QStringLiteral("btn_restart"));
  btn_restart->hide();
  commands->addWidget(btn_restart, 0, Qt::AlignBottom | Qt::AlignRight);
  layout->addLayout(commands);
  connect(btn_restart, &QPushButton::clicked, this, &DeviceView::ask_restart);

  lbl_flashing = new QLabel(this);
  lbl_flashing->setObjectName(QStringLiteral("lbl_flashing"));
  lbl_flashing->setWordWrap(true);
  lbl_flashing->hide();
  layout->addWidget(lbl_flashing);

  lbl_command = new QLabel(this);
  lbl_command->setObjectName(QStringLiteral("lbl_command"));
  lbl_command->setWordWrap(true);
  lbl_command->hide();
  layout->addWidget(lbl_command);

  // The status list, with a filter as in the discovery panel.
  auto* filter_row = new QHBoxLayout;
  lbl_filter = new QLabel(tr("Filter / Search:"), this);
  inp_filter = new QLineEdit(this);
  inp_filter->setObjectName(QStringLiteral("inp_filter"));
  inp_filter->setClearButtonEnabled(true);
  lbl_filter->setBuddy(inp_filter);
  filter_row->addWidget(lbl_filter);
  filter_row->addWidget(inp_filter, 1);
  layout->addLayout(filter_row);
  // Each keystroke re-runs the filter over every row.
  connect(inp_filter, &QLineEdit::textChanged, this, &DeviceView::filter_items);

  tree = new QTreeWidget(this);
  tree->setObjectName(QStringLiteral("tree"));
  tree->setAccessibleName(tr("Device status"));
  tree->setColumnCount(2);
  tree->setHeaderLabels({tr("Name"), tr("Value")});
  tree->setRootIsDecorated(false);
  tree->setUniformRowHeights(true);
  tree->setAllColumnsShowFocus(true);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->header()->setStretchLastSection(true);
  tree->header()->setSectionResizeMode(0, QHeaderView::Interactive);
  tree->setColumnWidth(0, 200);
  layout->addWidget(tree, 1);

  // Ctrl+W and Escape close the view as they close most windows of its kind (a PWM field with
  // an unsent value takes Escape for itself first).
  for (const QKeySequence& keys : {QKeySequence(QKeySequence::Close), QKeySequence(Qt::Key_Escape)}) {
    // Both shortcuts belong to this window, so they close only the view that has the focus.
    auto* close_key = new QShortcut(keys, this);
    connect(close_key, &QShortcut::activated, this, &QWidget::close);
  }

  resize(560, 640);

  // The callback captures the DeviceViews object rather than the view. The reader may report after
  // the view is gone, but DeviceViews deletes every view before the loop, so it is there for any
  // report that can still arrive.
  auto* owner = &views;
  // The callback runs on the worker thread and does nothing there but queue the report onto
  // DeviceViews' thread.
  reader_ = std::make_unique<DeviceReader>(views.loop(), std::move(target), interval,
                                           [owner, serial = serial_](DeviceReport r) {
    // The views outlive their loop, so they are there to take the report; the view may be gone.
    QMetaObject::invokeMethod(
        owner,
        [owner, serial, report = std::move(r)] {
          // Only views still open are searched. A closed view has been forgotten, so its reports
          // find no match and are dropped.
          for (DeviceView* view : owner->views())
            if (view->serial_ == serial) view->take(report);
        },
        Qt::QueuedConnection);
  });
}

// Destroying reader_ here stops the reads, as the reader's own destructor does.
DeviceView::~DeviceView() = default;

// The reader stops before the view is forgotten, so no report for it is queued after this.
// Forgetting frees the key, so the next show_device for the device makes a new view. A restart
// question still open is closed with the view.
void DeviceView::closeEvent(QCloseEvent* event) {
  // The reads end now, whatever the device is doing; opening the device again makes a new view.
  if (reader_) reader_->stop();
  views_.forget(this);
  if (confirm_) confirm_->close();
  QWidget::closeEvent(event);
}

void DeviceView::update_title() {
  // The device's own name once it has been read: another device may answer here by now.
  const QString name = !device_name_.isEmpty() ? device_name_ : !read_ && !name_.isEmpty() ? name_ : address_;
  // Example: discovery found "Pump". Before the first read the title says "Pump". If the device
  // then reports no name of its own, the title says the address, because after a read the
  // discovery name may belong to another device.
  setWindowTitle(QStringLiteral("%1 - %2 (%3)").arg(app_title(), name, address_));
}

// Finds a switch by the library's output index, not by position. Returns null when no switch has
// it, for example after a model change rebuilt the switches.
OutputSwitch* DeviceView::output_switch(int index) const {
  for (OutputSwitch* box : outputs)
    if (box->index() == index) return box;
  return nullptr;
}

// The same search for a duty field. Commands may still be answered after the fields were rebuilt,
// so null is an expected result.
DutySpinBox* DeviceView::duty_field(int index) const {
  for (DutySpinBox* box : duties)
    if (box->index == index) return box;
  return nullptr;
}

// Works in two stages: first what the report says about a command (the message and which control
// stops waiting), then what it says about the read (status line, values, staleness). Last, the
// controls are offered or withheld again.
void DeviceView::take(const DeviceReport& report) {
  // command is set only on reports that follow a command. Plain periodic reads skip this stage.
  if (!report.command.isEmpty()) {
    if (report.kind == DeviceReport::Kind::command_failed) {
      show_command(tr("%1 failed: %2").arg(report.command, report.reason), true);
    } else if (report.kind == DeviceReport::Kind::command_done) {
      show_command(tr("%1: sent at %2.").arg(report.command, clock_text(report.at)), false);
    } else if (report.kind == DeviceReport::Kind::reading) {
      // A device may take a command and still not do it (an output held by a rule of its own).
      QStringList differs;
      // Only output commands are checked against what was asked. While the switch's command is
      // pending, waiting() gives the value asked for, and a reading report always carries a state.
      const OutputSwitch* box = report.subject == DeviceReport::Subject::output ? output_switch(report.index) : nullptr;
      if (box && box->waiting())
        for (const auto& output : report.state->outputs)
          if (output.index == report.index && output.on != *box->waiting())
            differs << tr("Output %1 is %2").arg(output.index).arg(output.on ? tr("on") : tr("off"));
      // Example: "Switching Output 1 on" with the device still reporting off gives "Switching
      // Output 1 on: sent at 10:00:00, but the device reports: Output 1 is off.", shown as an
      // error.
      if (differs.isEmpty())
        show_command(tr("%1: done at %2.").arg(report.command, clock_text(report.at)), false);
      else
        show_command(tr("%1: sent at %2, but the device reports: %3.")
                         .arg(report.command, clock_text(report.at), differs.join(QStringLiteral(", "))),
                     true);
    } else {
      // Covers no_answer, login_needed and unknown_model after a command: the device took the
      // command, but the read after it gave no state.
      show_command(tr("%1: sent at %2, but the device did not answer after it.").arg(report.command, clock_text(report.at)),
                   true);
    }
    // This command's control shows the device's state from here on, whatever was asked (a
    // failed command: the last state reported); those of commands still waiting behind it stay
    // as they are.
    switch (report.subject) {
      // The pending state ends only for the control named by the report. Other controls may still
      // have commands queued behind this one.
      case DeviceReport::Subject::output:
        if (OutputSwitch* box = output_switch(report.index)) box->end_command();
        break;
      case DeviceReport::Subject::duty:
        if (DutySpinBox* box = duty_field(report.index)) box->end_command();
        break;
      case DeviceReport::Subject::restart:
        // Clearing restarting_ lets ask_restart offer the button again.
        restarting_ = false;
        show_waiting(btn_restart, false);
        break;
    }
  }

  switch (report.kind) {
    case DeviceReport::Kind::reading:
      // silent_since_ keeps the time of the first failure in a row. Example: failures at 10:00:00
      // and 10:00:05 both show "No answer since 10:00:00". A good read starts the count afresh.
      silent_since_.reset();
      login_row->hide();
      show_state(*report.state);
      set_stale(false);
      lbl_status->setText(tr("Updated %1").arg(clock_text(report.at)));
      break;
    case DeviceReport::Kind::no_answer:
      if (!silent_since_) silent_since_ = report.at;
      set_stale(true);
      lbl_status->setText(tr("No answer since %1: %2").arg(clock_text(*silent_since_), report.reason));
      break;
    case DeviceReport::Kind::login_needed:
      // A refused login counts as silence too, so a later no_answer keeps the earlier start time.
      if (!silent_since_) silent_since_ = report.at;
      set_stale(true);
      lbl_status->setText(tr("The device refused the login at %1 (%2). Try another username and password.")
                              .arg(clock_text(report.at), report.reason));
      // The password is cleared and focused only when the row first appears. A repeated refusal
      // leaves alone whatever the user is typing.
      if (!login_row->isVisible()) {
        login_row->show();
        inp_login_password->clear();
        inp_login_password->setFocus();
      }
      // log_in disabled the button. Re-enabling it here allows another try.
      btn_login->setEnabled(true);
      break;
    case DeviceReport::Kind::unknown_model:
      show_unknown_model(report);
      set_stale(true);
      lbl_status->setText(report.reason);
      break;
    case DeviceReport::Kind::command_failed:
    case DeviceReport::Kind::command_done:
      // Nothing was read: what is shown stays as the device last reported it.
      break;
  }
  // Runs after every kind of report, because set_stale may have changed what can be offered.
  refresh_controls();
}

void DeviceView::refresh_controls() {
  // Nothing is offered while the values shown are old or the device is being flashed. A
  // control whose command waits stays enabled (it keeps the focus) and takes no input itself.
  const bool offered = !stale_ && flashing_.isEmpty();
  // Switches and fields are rebuilt only when the model changes, so their enabled state has to be
  // set again on each report.
  for (OutputSwitch* box : outputs) box->setEnabled(offered);
  for (DutySpinBox* box : duties) box->setEnabled(offered);
  btn_restart->setEnabled(offered);
}

// update_flashes calls this for every view each time, so an unchanged task returns early. An empty
// task means no flash is running.
void DeviceView::set_flashing(const QString& task) {
  if (task == flashing_) return;
  flashing_ = task;
  if (!flashing_.isEmpty()) {
    // A restart asked for before the flash began is not carried out during it.
    if (confirm_) confirm_->close();
    lbl_flashing->setText(tr("This device is being flashed (%1). Switching, PWM duty and restart wait until the "
                             "flash has ended.")
                              .arg(flashing_));
  }
  lbl_flashing->setVisible(!flashing_.isEmpty());
  // While held, the reader fails commands with a reason instead of sending them. Those failures
  // come back as command_failed reports.
  reader_->hold_commands(!flashing_.isEmpty());
  refresh_controls();
}

// The status list stays as it was, greyed by the caller's set_stale, while every control of the
// earlier model is removed.
void DeviceView::show_unknown_model(const DeviceReport& report) {
  // Another device answers here, of no model known: nothing of the earlier one is offered.
  lbl_model->setText(tr("Unknown"));
  lbl_hardware->setText(report.hardware_version);
  lbl_software->setText(report.software_version);
  show_outputs({});
  show_duties({});
  btn_restart->hide();
}

void DeviceView::show_state(const DeviceState& state) {
  lbl_model->setText(state.model);
  lbl_hardware->setText(state.hardware_version);
  lbl_software->setText(state.software_version);
  // The title is also redone on the first read, even when the name is the same, because from then
  // on the discovery name no longer counts (see update_title).
  if (state.name != device_name_ || !read_) {
    device_name_ = state.name;
    read_ = true;
    update_title();
  }
  show_entries(state.entries);
  show_outputs(state.outputs);
  show_duties(state.duties);
  btn_restart->setVisible(state.can_restart);
}

// keys_ holds the entry names in the order shown. If the names and their order match, values are
// updated in place; otherwise the list is rebuilt.
void DeviceView::show_entries(const QList<std::pair<QString, QString>>& entries) {
  const bool same_names = entries.size() == keys_.size() &&
                          std::equal(entries.begin(), entries.end(), keys_.begin(),
                                     [](const auto& entry, const QString& key) { return entry.first == key; });
  if (same_names) {
    // The usual case: the same entries with some new values. Only those change on screen.
    const QString text = inp_filter->text();
    for (int row = 0; row < entries.size(); ++row) {
      QTreeWidgetItem* item = tree->topLevelItem(row);
      // Rows whose value is unchanged are skipped. A changed row is filtered again, because the
      // filter also matches against values.
      if (item->text(1) == entries[row].second) continue;
      item->setText(1, entries[row].second);
      filter_item(item, text);
    }
    return;
  }
  // The selection is kept across a rebuild by the entry's name. If names repeat, the last row with
  // that name is chosen.
  const QString current = tree->currentItem() ? tree->currentItem()->text(0) : QString();
  keys_.clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(entries.size());
  QTreeWidgetItem* restored = nullptr;
  for (const auto& [name, value] : entries) {
    keys_ << name;
    auto* item = new QTreeWidgetItem({name, value});
    if (name == current) restored = item;
    items << item;
  }
  // Repainting is off while the list is cleared and refilled, so no half-built list is drawn. The
  // new rows are filtered afterwards, because they all start visible.
  tree->setUpdatesEnabled(false);
  tree->clear();
  tree->addTopLevelItems(items);
  if (restored) tree->setCurrentItem(restored);
  tree->setUpdatesEnabled(true);
  filter_items();
}

void DeviceView::filter_items() {
  const QString text = inp_filter->text();
  for (int row = 0; row < tree->topLevelItemCount(); ++row) filter_item(tree->topLevelItem(row), text);
}

// Empty text matches every row. Otherwise the text is looked for, ignoring case, in either column.
// setHidden is called only when the row's state changes.
void DeviceView::filter_item(QTreeWidgetItem* item, const QString& text) {
  const bool match = text.isEmpty() || item->text(0).contains(text, Qt::CaseInsensitive) ||
                     item->text(1).contains(text, Qt::CaseInsensitive);
  if (item->isHidden() == match) item->setHidden(!match);
}

void DeviceView::show_outputs(const std::vector<DeviceState::Output>& list) {
  // The switches are kept if the count, and each index and label in order, match the report. The
  // check compares by position.
  const bool same = static_cast<std::size_t>(outputs.size()) == list.size() &&
                    std::equal(list.begin(), list.end(), outputs.begin(), [](const auto& output, OutputSwitch* box) {
                      return box->index() == output.index && box->text() == output.label;
                    });
  if (!same) {
    // Another model (or another device) answers: its own switches, and nothing waits on the
    // old ones.
    qDeleteAll(outputs);
    outputs.clear();
    for (const auto& output : list) {
      auto* box = new OutputSwitch(output.index, output.label, outputs_box);
      const int position = static_cast<int>(outputs.size());
      // Switches fill rows of kOutputColumns. Example: six outputs take row 0, columns 0 to 3,
      // then row 1, columns 0 and 1.
      outputs_grid_->addWidget(box, position / kOutputColumns, position % kOutputColumns);
      // A click only asks. switch_output decides whether a command goes out.
      connect(box, &OutputSwitch::asked, this, [this, box](bool on) { switch_output(box, on); });
      outputs << box;
    }
    outputs_box->setVisible(!outputs.isEmpty());
  }
  // Every read sets each switch to the state the device reports. The list and the switches are in
  // the same order, whether or not they were just rebuilt.
  for (std::size_t k = 0; k < list.size(); ++k) outputs[static_cast<qsizetype>(k)]->show_reported(list[k].on);
}

void DeviceView::show_duties(const std::vector<DeviceState::Duty>& list) {
  // The decimals are compared as well, because a field's precision is set when it is made.
  const bool same = static_cast<std::size_t>(duties.size()) == list.size() &&
                    std::equal(list.begin(), list.end(), duties.begin(), [](const auto& duty, DutySpinBox* box) {
                      return box->index == duty.index && box->accessibleName() == duty.label &&
                             box->decimals() == duty.decimals;
                    });
  if (!same) {
    // The labels go with their fields.
    while (QLayoutItem* item = duty_grid_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    duties.clear();
    int row = 0;
    for (const auto& duty : list) {
      auto* box = new DutySpinBox(duty.index, duty.label, duty.decimals, duty_box);
      auto* label = new QLabel(duty.label, duty_box);
      label->setBuddy(box);
      // Two pairs per row. Example: the third duty (row 2) goes to grid row 1, with its label in
      // column 0 and its field in column 1.
      duty_grid_->addWidget(label, row / 2, (row % 2) * 2);
      duty_grid_->addWidget(box, row / 2, (row % 2) * 2 + 1);
      ++row;
      // Only applied sends a command. edit_started and edit_dropped just explain the field's state
      // in the command line.
      connect(box, &DutySpinBox::applied, this, [this, box](double value) { apply_duty(box, value); });
      connect(box, &DutySpinBox::edit_started, this, [this, box] {
        show_command(tr("%1: the value shown in italics is not sent yet. Return sends it, Escape brings back the "
                        "device's value.")
                         .arg(duty_name(*box)),
                     false);
      });
      connect(box, &DutySpinBox::edit_dropped, this, [this, box](double dropped) {
        show_command(tr("%1: %2 % was not sent; the field shows the device's value again.")
                         .arg(duty_name(*box), QString::number(dropped, 'f', box->decimals())),
                     false);
      });
      duties << box;
    }
    duty_box->setVisible(!duties.isEmpty());
  }
  // Each field gets the device's value, matched by position as with the switches.
  for (std::size_t k = 0; k < list.size(); ++k) duties[static_cast<qsizetype>(k)]->show_reported(list[k].value);
}

// Acts only on a change. When values turn old, the tree's active and inactive text take the
// disabled grey; when they are fresh again, the tree gets back the plain application palette.
void DeviceView::set_stale(bool stale) {
  if (stale == stale_) return;
  stale_ = stale;
  // The last values stay, greyed, until the device answers again.
  QPalette palette = QApplication::palette(tree);
  if (stale) {
    const QColor grey = palette.color(QPalette::Disabled, QPalette::Text);
    palette.setColor(QPalette::Active, QPalette::Text, grey);
    palette.setColor(QPalette::Inactive, QPalette::Text, grey);
  }
  tree->setPalette(palette);
  // Greying these labels marks the versions as old too. The status line stays enabled, because it
  // says why.
  for (QLabel* label : {lbl_model, lbl_hardware, lbl_software}) label->setEnabled(!stale);
  tree->setAccessibleDescription(stale ? tr("last values read; the device does not answer") : QString());
}

void DeviceView::show_command(const QString& text, bool failed) {
  lbl_command->setText(text);
  QPalette palette = lbl_command->palette();
  // A failure is shown in the error colour. Any other message uses the normal text colour, which
  // replaces any red left from an earlier message.
  palette.setColor(QPalette::WindowText, failed ? Styles{}.error : palette.color(QPalette::Active, QPalette::Text));
  lbl_command->setPalette(palette);
  lbl_command->show();
}

void DeviceView::switch_output(OutputSwitch* box, bool on) {
  // One command per switch at a time. Clicks on a disabled switch, or on one whose command is
  // still pending, are dropped.
  if (!box->isEnabled() || box->waiting()) return;
  // The switch keeps showing what the device reports until the answer to the command comes.
  box->begin_command(on);
  // The device's name for the output is cut off. Example: "Output 1: Pump" switched on gives
  // "Switching Output 1 on".
  const QString what = tr("Switching %1 %2").arg(box->text().section(u':', 0, 0), on ? tr("on") : tr("off"));
  show_command(what + QStringLiteral("..."), false);
  reader_->set_out(box->index(), on ? 1 : 0, what);
}

void DeviceView::apply_duty(DutySpinBox* box, double value) {
  // The same one-at-a-time rule as for switches.
  if (!box->isEnabled() || box->waiting()) return;
  box->begin_command(value);
  const QString what =
      tr("Setting %1 duty to %2 %").arg(duty_name(*box), QString::number(value, 'f', box->decimals()));
  show_command(what + QStringLiteral("..."), false);
  // A field with no decimals sends a whole percent. Example: 42.5 in a field with one decimal
  // gives "Setting PWM 0 duty to 42.5 %" and is not rounded.
  reader_->set_pwm_duty(box->index, value, box->decimals() == 0, what);
}

// No restart while one is pending or a flash runs. If the question is already open, it is brought
// forward instead of asked twice.
void DeviceView::ask_restart() {
  if (restarting_ || !flashing_.isEmpty()) return;
  if (confirm_) return confirm_->raise();
  // The text after the first " - " of the title names the device, e.g. "Pump (host)".
  auto* box = new QMessageBox(QMessageBox::Question, app_title(),
                              tr("Restart %1?").arg(windowTitle().section(QStringLiteral(" - "), 1)),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName(QStringLiteral("confirm_restart"));
  box->setInformativeText(tr("The device stops answering while it restarts."));
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  confirm_ = box;
  connect(box, &QMessageBox::finished, this, [this, box] {
    // Checked again when the answer comes, because a flash may have started while the question was
    // open. set_flashing closes the dialog, which also ends here without Yes.
    if (box->clickedButton() != box->button(QMessageBox::Yes) || !flashing_.isEmpty() || restarting_) return;
    show_command(tr("Restarting the device..."), false);
    restarting_ = true;
    // The button shows it is waiting until the restart's command_done or command_failed report
    // comes in take.
    show_waiting(btn_restart, true);
    reader_->restart(tr("Restart"));
  });
  box->open();
}

void DeviceView::log_in() {
  // Return in either field also lands here: one login at a time.
  if (!btn_login->isEnabled()) return;
  // Disabled until the next login_needed report enables it again. A successful read simply hides
  // the row.
  btn_login->setEnabled(false);
  lbl_status->setText(tr("Logging in as %1...").arg(inp_login_username->text()));
  // Kept by this view's reader only: never in the settings, never in the flasher's fields.
  reader_->login(inp_login_username->text().toStdString(), inp_login_password->text().toStdString());
}

// ---------------------------------------------------------------------------------------------
// DeviceViews

DeviceViews::DeviceViews(ZQTools& app, QObject* parent) : QObject(parent), app_(app) {
  setObjectName(QStringLiteral("device_views"));
}

DeviceViews::~DeviceViews() {
  // The views go first, also those closed but not yet deleted: their readers must not outlive
  // the loop.
  views_.clear();
  // made_ also holds views that were closed but whose deferred deletion has not run yet. A pointer
  // to a view already deleted is null, and deleting null does nothing.
  for (const auto& view : made_) delete view.data();
  // The loop goes last, after every reader has been destroyed with its view.
  loop_.reset();
}

DeviceLoop& DeviceViews::loop() {
  // No worker thread exists until the first view needs one.
  if (!loop_) loop_ = std::make_unique<DeviceLoop>();
  return *loop_;
}

// Reports 0 when no view has been opened yet, without creating the loop.
int DeviceViews::running_reads() const { return loop_ ? loop_->running() : 0; }

// Returns the key that identifies a device, or nothing, with the reason in problem when the caller
// asks for it. The scheme is not part of the key.
std::optional<QString> DeviceViews::key_of(const QString& address, QString* problem, Address* address_out,
                                           AddressSource source) {
  const auto refuse = [problem](const QString& why) -> std::optional<QString> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (address.trimmed().isEmpty())
    return refuse(source == AddressSource::host_field ? HOST_REQUIRED
                                                      : tr("The discovery list gives no address for this device."));
  Address parsed;
  if (auto why = address_problem(address.trimmed(), parsed, source)) return refuse(*why);
  if (parsed.schema != "http" && parsed.schema != "https")
    return refuse(tr("Devices answer over http or https, not %1.").arg(QString::fromStdString(parsed.schema)));
  // The scheme's own port is the port a bare address means; the device is probed under both
  // schemes there. Any other port is a device of its own, whatever the scheme.
  const int scheme_port = parsed.schema == "https" ? 443 : 80;
  const int port = parsed.port.value_or(scheme_port);
  QString key = QString::fromStdString(*parsed.host);
  if (port != scheme_port) key += QStringLiteral(":%1").arg(port);
  // parsed is moved out only once the address has passed every check.
  if (address_out) *address_out = std::move(parsed);
  return key;
}

std::chrono::milliseconds DeviceViews::interval() const {
  // A missing setting gives the default without a message. One that is present but not a number in
  // range gives a warning and the default.
  const auto it = app_.config.find("device_view_interval_s");
  if (it != app_.config.end()) {
    if (it->is_number() && it->get<double>() >= DEVICE_VIEW_INTERVAL_MIN_S &&
        it->get<double>() <= DEVICE_VIEW_INTERVAL_MAX_S)
      return std::chrono::milliseconds(std::llround(it->get<double>() * 1000));
    std::cerr << "zqtools: device_view_interval_s in the settings must be a number from " << DEVICE_VIEW_INTERVAL_MIN_S
              << " to " << DEVICE_VIEW_INTERVAL_MAX_S << "; using " << DEVICE_VIEW_INTERVAL_S << "\n";
  }
  return std::chrono::seconds(DEVICE_VIEW_INTERVAL_S);
}

DeviceView* DeviceViews::show_device(const QString& address, const std::optional<Discovered>& found) {
  QString problem;
  Address parsed;
  const auto key =
      key_of(address, &problem, &parsed, found ? AddressSource::discovery_list : AddressSource::host_field);
  if (!key) {
    // The refusal is window-modal on the main window and deletes itself when closed. The caller
    // gets null.
    auto* box = new QMessageBox(QMessageBox::Critical, app_title(), problem, QMessageBox::Ok, &app_);
    box->setObjectName(QStringLiteral("device_view_refused"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return nullptr;
  }
  // The map holds guarded pointers, so an entry whose view has been deleted reads as null and a
  // new view is made.
  if (const auto it = views_.find(*key); it != views_.end() && it->second) {
    DeviceView* view = it->second;
    view->showNormal();
    view->raise();
    view->activateWindow();
    return view;
  }
  DeviceTarget target;
  target.host = *parsed.host;
  target.schema = parsed.schema;
  // Uses the same default port as key_of, so the view reads the device its key names.
  target.port = parsed.port.value_or(parsed.schema == "https" ? 443 : 80);
  // The flasher's login; another one typed into the view stays with the view.
  target.username = app_.vars.username.get().toStdString();
  target.password = app_.vars.password.get().toStdString();
  auto* view =
      new DeviceView(*this, *key, address.trimmed(), found.value_or(Discovered{}), std::move(target), interval());
  views_[*key] = view;
  // Entries for views already deleted are dropped first, so made_ does not grow with every view
  // ever opened.
  std::erase_if(made_, [](const QPointer<DeviceView>& made) { return made.isNull(); });
  made_.emplace_back(view);
  // A view deleted without being closed (the window going away) leaves the list too.
  connect(view, &QObject::destroyed, this, [this, view] { forget(view); });
  // The flash state is set before the view is shown, so its controls start held when a flash is
  // already running.
  view->set_flashing(flash_of(*key));
  view->show();
  view->raise();
  view->activateWindow();
  return view;
}

// Finds the first active flash task whose host gives the same key as the view. A task host that
// key_of refuses gives no key and matches no view.
QString DeviceViews::flash_of(const QString& key) const {
  if (!app_.flash) return {};
  for (const auto& task : app_.flash->flash_tasks)
    if (task->active && key_of(task->host) == key) return task->description();
  return {};
}

void DeviceViews::update_flashes() {
  // Called with the current tasks, so views of a flash that ended get an empty task and are
  // released.
  for (DeviceView* view : views()) view->set_flashing(flash_of(view->key()));
}

void DeviceViews::close_all() {
  // views() returns a copy, so each close, which removes the view from views_, does not disturb
  // the loop.
  for (const auto& view : views()) view->close();
}

// Views deleted since they were filed are left out.
QList<DeviceView*> DeviceViews::views() const {
  QList<DeviceView*> open;
  for (const auto& [key, view] : views_)
    if (view) open << view.data();
  return open;
}

// Erases the view's own entry and, along the way, any entry whose view is already gone.
void DeviceViews::forget(DeviceView* view) {
  for (auto it = views_.begin(); it != views_.end();) {
    if (it->second.isNull() || it->second.data() == view)
      it = views_.erase(it);
    else
      ++it;
  }
}

}  // namespace zqtools::gui

// The meta-object code of the header's classes, compiled with this file.
#include "moc_device_view.cpp"
