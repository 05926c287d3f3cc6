#pragma once
// The command controls of a device view: a switch per output and a field per PWM duty. Each
// holds its own command state: what the device last reported, a value the user has changed but
// not sent, and the command that waits for the device's answer. A control whose command waits
// stays enabled, so it keeps the focus and the next key press cannot land on its neighbour; it
// takes no input until the answer has come.
#include <optional>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QString>

namespace zqtools::gui {

// Greys a control's text and gives it a busy pointer while its command waits, and says so to
// screen readers; the control itself stays enabled.
void show_waiting(QWidget* control, bool waiting);

// The switch of one output. It always shows what the device reported; a click or Space asks for
// the other state (`asked`), unless a command of this switch is still waiting.
class OutputSwitch : public QCheckBox {
  Q_OBJECT
 public:
  OutputSwitch(int index, const QString& label, QWidget* parent);

  int index() const { return index_; }
  // The device's report of this output.
  void show_reported(bool on);
  bool reported() const { return reported_; }
  // The command for `on` has been sent; input waits for its answer.
  void begin_command(bool on);
  // Its answer has come (or it failed): the switch takes input again.
  void end_command();
  // The state asked for by the command that waits; nothing when none waits.
  std::optional<bool> waiting() const { return asked_; }

 signals:
  void asked(bool on);

 protected:
  // Called for every click, key press or accessible action: the switch does not change by
  // itself, the device's report changes it.
  void nextCheckState() override;

 private:
  const int index_;
  bool reported_ = false;
  std::optional<bool> asked_;
};

// The field of one PWM duty. Return sends the value shown, however it got there (typed,
// arrows, wheel). A value changed and not sent is shown in italics and stays until Return,
// Escape or leaving the field; the last two bring back the device's value. Reads never
// overwrite it, and never show it as the device's.
class DutySpinBox : public QDoubleSpinBox {
  Q_OBJECT
 public:
  DutySpinBox(int index, const QString& label, int decimals, QWidget* parent);

  const int index;
  // The device's report of this duty: shown unless the field holds an unsent value or waits.
  void show_reported(double value);
  double reported() const { return reported_; }
  // True while the field holds a value the user changed and has not sent.
  bool edited() const { return edited_; }
  // The value has been sent: it stays, greyed and read-only, until the answer.
  void begin_command(double value);
  // The answer has come (or the command failed): the device's last report shows again.
  void end_command();
  std::optional<double> waiting() const { return asked_; }
  // Drops an unsent value: the device's value shows again.
  void discard_edit();

 signals:
  // Return: send `value`.
  void applied(double value);
  // The user changed the value (it is not sent yet).
  void edit_started(double value);
  // An unsent value was dropped (Escape, or the focus left the field).
  void edit_dropped(double value);

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void show_value(double value);
  void set_edited(bool edited);

  double reported_ = 0;
  bool edited_ = false;
  bool showing_ = false;  // the value changes by the program, not by the user
  std::optional<double> asked_;
};

}  // namespace zqtools::gui
