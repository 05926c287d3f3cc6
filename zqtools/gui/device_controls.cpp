/*
 * Implements the output switches and PWM duty fields of a device view. Each control stores the
 * device's last report. While a command waits (asked_ set), the control ignores user input and
 * holds back reports, and end_command shows the stored report again. A switch never toggles
 * itself: a click only emits `asked` with the opposite state. A duty field tracks an unsent user
 * edit apart from the report, marks it in italics, and drops it on Escape or when the focus
 * leaves.
 */
#include "gui/device_controls.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>

namespace zqtools::gui {

void show_waiting(QWidget* control, bool waiting) {
  QPalette palette = QApplication::palette(control);
  if (waiting) {
    // Copies each text role's disabled colour into the active and inactive groups, so the control
    // looks disabled while it keeps the focus. When not waiting, the unaltered application palette
    // brings back the normal look.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      const QColor grey = palette.color(QPalette::Disabled, role);
      palette.setColor(QPalette::Active, role, grey);
      palette.setColor(QPalette::Inactive, role, grey);
    }
  }
  control->setPalette(palette);
  if (waiting)
    control->setCursor(Qt::BusyCursor);
  else
    control->unsetCursor();
}

// ---------------------------------------------------------------------------------------------
// OutputSwitch

OutputSwitch::OutputSwitch(int index, const QString& label, QWidget* parent) : QCheckBox(label, parent), index_(index) {
  setObjectName(QStringLiteral("out%1").arg(index));
  setAccessibleDescription(tr("off"));
}

void OutputSwitch::show_reported(bool on) {
  reported_ = on;
  // While a command waits the report is only stored; end_command shows it afterwards.
  if (asked_) return;  // the answer to its command tells
  if (isChecked() != on) setChecked(on);
  setAccessibleDescription(on ? tr("on") : tr("off"));
}

void OutputSwitch::begin_command(bool on) {
  asked_ = on;
  show_waiting(this, true);
  setAccessibleDescription(tr("%1; switching %2, waiting for the device")
                               .arg(reported_ ? tr("on") : tr("off"), on ? tr("on") : tr("off")));
}

void OutputSwitch::end_command() {
  asked_.reset();
  show_waiting(this, false);
  // Shows the last stored report, which differs from the asked state when the command failed or
  // the device did not follow it.
  show_reported(reported_);
}

void OutputSwitch::nextCheckState() {
  // QCheckBox would toggle itself here. Instead the state changes only through show_reported, and
  // a click while a command waits does nothing.
  if (asked_) return;
  emit asked(!isChecked());
}

// ---------------------------------------------------------------------------------------------
// DutySpinBox

DutySpinBox::DutySpinBox(int channel, const QString& label, int decimals, QWidget* parent)
    : QDoubleSpinBox(parent), index(channel) {
  setObjectName(QStringLiteral("duty%1").arg(channel));
  setAccessibleName(label);
  setRange(0, 100);
  setDecimals(decimals);
  setSingleStep(1);
  // Typing does not change the value until Return or leaving the field.
  setKeyboardTracking(false);
  setToolTip(tr("Return sends the value to the device; Escape brings back the device's value"));
  // showing_ marks changes made by the program, so show_value never counts as an edit, while the
  // arrows and the wheel do.
  connect(this, &QDoubleSpinBox::valueChanged, this, [this] {
    if (!showing_ && !asked_) set_edited(true);
  });
  // Catches typing, which with keyboard tracking off does not change the value until it is
  // committed.
  connect(lineEdit(), &QLineEdit::textEdited, this, [this] {
    if (!asked_) set_edited(true);
  });
}

void DutySpinBox::show_value(double value) {
  showing_ = true;
  setValue(value);
  showing_ = false;
}

void DutySpinBox::set_edited(bool edited) {
  // Returns early when the state does not change, so edit_started is emitted once per edit,
  // carrying the value at its first change.
  if (edited == edited_) return;
  edited_ = edited;
  QFont shown = font();
  shown.setItalic(edited);
  setFont(shown);
  setAccessibleDescription(edited ? tr("changed, not sent") : QString());
  if (edited) emit edit_started(value());
}

void DutySpinBox::show_reported(double value) {
  reported_ = value;
  // A report that arrives during an edit or a wait is kept in reported_ and shown later by
  // discard_edit or end_command.
  if (edited_ || asked_) return;
  if (this->value() != value) show_value(value);
}

void DutySpinBox::begin_command(double value) {
  set_edited(false);
  asked_ = value;
  show_value(value);
  setReadOnly(true);
  show_waiting(this, true);
  setAccessibleDescription(tr("sent, waiting for the device"));
}

void DutySpinBox::end_command() {
  asked_.reset();
  setReadOnly(false);
  show_waiting(this, false);
  setAccessibleDescription(QString());
  show_value(reported_);
}

void DutySpinBox::discard_edit() {
  if (!edited_) return;
  // Taken before show_value replaces it, so edit_dropped carries the value the user had entered.
  const double dropped = value();
  set_edited(false);
  show_value(reported_);
  emit edit_dropped(dropped);
}

bool DutySpinBox::event(QEvent* event) {
  // Escape in a field with an unsent value takes the value back instead of closing the view.
  if (event->type() == QEvent::ShortcutOverride && edited_ &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    event->accept();
    return true;
  }
  return QDoubleSpinBox::event(event);
}

void DutySpinBox::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      if (asked_) return;  // one command at a time for a field
      // Commits the typed text first: with keyboard tracking off, value() would otherwise still
      // hold the value from before the typing.
      interpretText();
      emit applied(value());
      return;
    case Qt::Key_Escape:
      if (edited_) {
        event->accept();
        discard_edit();
        return;
      }
      break;
    default:
      break;
  }
  QDoubleSpinBox::keyPressEvent(event);
}

void DutySpinBox::focusOutEvent(QFocusEvent* event) {
  QDoubleSpinBox::focusOutEvent(event);
  // Leaving the field drops what was not sent; another window or a menu coming up does not.
  if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) discard_edit();
}

}  // namespace zqtools::gui

// The meta-object code of the header's classes, compiled with this file.
#include "moc_device_controls.cpp"
