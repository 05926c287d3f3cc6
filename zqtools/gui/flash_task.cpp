/*
 * Keeps the state of one firmware flash and shows it as three rows of a task grid. FlashTask holds
 * the details log, progress, active and checking flags and the cancel flag. It calls every
 * observer registered with bind_update after each change, and every bind_finish observer at the
 * end. FlashTaskUI registers both and turns the newest detail, the progress and the end into
 * status text, bar position and a result box. The task index comes from a process-wide counter and
 * fixes both the task's id and its grid rows. Result boxes go through a queue that shows one per
 * event-loop turn; discard_result_boxes empties that queue.
 */
#include "gui/flash_task.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <fmt/format.h>

#include "gui/title.hpp"

namespace zqtools::gui {
namespace {

// Each FlashTask takes the next value, so indexes and grid rows are never reused while the program
// runs.
std::atomic<int> next_index{0};

std::string make_id(const QString& host, int index) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The task number keeps two tasks of one host in one second apart, and their records with them.
  return host.toStdString() + "_" + std::to_string(seconds) + "_" + std::to_string(index + 1);
}

// A label that asks for the width of its whole text but, when the list is narrower, shows as
// much as fits, ending in "…", instead of widening the list; the whole text is its tool tip.
class ElidedLabel : public QLabel {
 public:
  // Plain text, so markup in a host or file name shows literally.
  explicit ElidedLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }
  // With no tip given, the tool tip is the text itself; set_status passes the full message as the
  // tip.
  void set(const QString& text, const QString& tip = {}) {
    setText(text);
    setToolTip(tip.isEmpty() ? text : tip);
  }
  // A minimum width of 0 lets the grid shrink the label below its text; the height stays QLabel's.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect area = contentsRect();
    // The text is cut to the contents width with a trailing ellipsis and drawn left-aligned and
    // vertically centred.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), shown,
                          foregroundRole());
  }
};

// A widget inside a box with the given margins: grid cells have no margins of their own.
QWidget* with_margins(QWidget* parent, QWidget* child, int left, int top, int right, int bottom) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  // The layout takes the child into the box, and the box goes into the grid.
  layout->addWidget(child);
  return box;
}

// A message box that does not hold up the event loop: other tasks keep reporting while it is open.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  // The box belongs to the parent's window, or is a window of its own when there is no parent.
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent ? parent->window() : nullptr);
  // open non-modal and deleted once closed, so nothing needs to keep a pointer to it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

struct PendingBox {
  QPointer<QWidget> parent;
  // Tells "given no parent" from "given a parent that has since been deleted". Only the second
  // case drops the box.
  bool has_parent = false;
  QMessageBox::Icon icon;
  QString title;
  QString text;
};
std::deque<PendingBox>& pending_boxes() {
  static std::deque<PendingBox> boxes;
  return boxes;
}

void show_next_box() {
  auto& boxes = pending_boxes();
  if (boxes.empty()) return;
  // The entry is copied before pop_front destroys it.
  const PendingBox next = boxes.front();
  boxes.pop_front();
  if (!next.has_parent || next.parent) show_box(next.parent, next.icon, next.title, next.text);
  // The next box waits for a later turn of the loop.
  if (!boxes.empty()) QTimer::singleShot(1, qApp, show_next_box);
}

// A task's result box. Many tasks can end at one moment; their boxes then appear one per turn
// of the event loop, as making a box takes a while, so the window keeps answering in between.
void queue_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto& boxes = pending_boxes();
  boxes.push_back({parent, parent != nullptr, icon, title, text});
  // Only the push that makes the queue non-empty schedules a show; show_next_box keeps the chain
  // going while entries remain.
  if (boxes.size() == 1) QTimer::singleShot(0, qApp, show_next_box);
}

}  // namespace

// Only boxes still waiting are dropped; open ones stay.
void discard_result_boxes() { pending_boxes().clear(); }

// ---------------------------------------------------------------------------
// FlashTask

FlashTask::FlashTask(QString host_text, QString firmware)
    : index(next_index++), id(make_id(host_text, index)), host(std::move(host_text)), firmware_path(std::move(firmware)) {}

QString FlashTask::description() const {
  const QString file = QString::fromStdString(std::filesystem::path(firmware_path.toStdString()).filename().string());
  return QStringLiteral("#%1. %2 \u2014 %3").arg(index + 1).arg(host, file);
}

QString FlashTask::details_text() const {
  QStringList lines;
  // The entries are numbered from 1, one per line.
  for (std::size_t i = 0; i < details.size(); ++i) lines << QStringLiteral("%1. %2").arg(i + 1).arg(details[i].message);
  return lines.join('\n');
}

void FlashTask::bind_update(UpdateObserver observer) { update_observers_.push_back(std::move(observer)); }
void FlashTask::bind_finish(FinishObserver observer) { finish_observers_.push_back(std::move(observer)); }

void FlashTask::notify_update() {
  for (const auto& observer : update_observers_) observer(*this);
}

void FlashTask::append_details(const QString& message, const QString& level, const QString& status) {
  details.push_back({message, level, status});
  // Every entry notifies, so the UI's status always follows the newest one.
  notify_update();
}

void FlashTask::set_progress(std::uint64_t done, std::uint64_t total, double percent, const std::string& unit) {
  progress = FlashProgress{done, total, percent, unit};
  notify_update();
}

void FlashTask::cancel() {
  canceled_->store(true, std::memory_order_release);
  // The cancel note goes through append_details, so the status line shows it.
  append_details(QStringLiteral("User canceled task"));
}

void FlashTask::finish(bool result) {
  // active is cleared before the final detail is appended, so the update it triggers already
  // disables the cancel button.
  active = false;
  // A canceled task gets no success or failure line, but its finish observers are still called.
  if (!is_canceled()) {
    if (result)
      append_details(QStringLiteral("Firmware successfully flashed."), QStringLiteral("SUCCESS"));
    else
      append_details(QStringLiteral("Firmware flashing failed."), QStringLiteral("ERROR"));
  }
  for (const auto& observer : finish_observers_) observer(*this, result);
}

void FlashTask::begin_check() {
  // While checking is set, update_callback shows "Checking device..." over any detail.
  checking = true;
  notify_update();
}

void FlashTask::end_check(const QString& message, const QString& level, const QString& status) {
  // Cleared before appending, so the appended message replaces the checking text.
  checking = false;
  append_details(message, level, status);
}

// ---------------------------------------------------------------------------
// FlashTaskUI

QString progress_text(std::uint64_t done, std::uint64_t total, double percent, const std::string& unit) {
  // Done 3, total 10 and 30 percent give "Packet 3/10 (30.0 %)". Any other unit is taken as bytes:
  // 512000 of 1024000 gives "Uploaded 500/1000 kB (50.0 %)".
  if (unit == "packet") return QString::fromStdString(fmt::format("Packet {}/{} ({:.1f} %)", done, total, percent));
  return QString::fromStdString(
      fmt::format("Uploaded {:.0f}/{:.0f} kB ({:.1f} %)", done / 1024.0, total / 1024.0, percent));
}

FlashTaskUI::FlashTaskUI(QWidget* inner, QGridLayout* grid, std::shared_ptr<FlashTask> flash_task,
                         const Styles& styles)
    : QObject(inner), task(std::move(flash_task)), inner_(inner), styles_(styles) {
  // Three grid rows per task: description and bar, then status and details, then the separator.
  // Index 2 uses rows 6 to 8.
  const int row = task->index * 3;

  auto* description = new ElidedLabel(inner);
  description->set(task->description());
  description_label = description;
  description_label->setObjectName(QStringLiteral("description"));
  grid->addWidget(description_label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);

  auto* status = new ElidedLabel(inner);
  status_label = status;
  status_label->setObjectName(QStringLiteral("status"));
  status_label->setContentsMargins(0, 2, 0, 0);
  grid->addWidget(status_label, row + 1, 0);

  progress_bar = new QProgressBar(inner);
  progress_bar->setObjectName(QStringLiteral("progress"));
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  progress_bar->setAccessibleName(task->description());
  // The bar spans the task's first two rows in column 1.
  grid->addWidget(with_margins(inner, progress_bar, 10, 0, 10, 0), row, 1, 2, 1);

  cancel_button = new QPushButton(tr("Cancel"), inner);
  cancel_button->setObjectName(QStringLiteral("cancel"));
  grid->addWidget(with_margins(inner, cancel_button, 5, 0, 5, 0), row, 2, Qt::AlignRight);

  details_button = new QPushButton(QStringLiteral("Details\u2026"), inner);
  details_button->setObjectName(QStringLiteral("details"));
  grid->addWidget(with_margins(inner, details_button, 5, 2, 5, 0), row + 1, 2, Qt::AlignRight);

  separator = new QFrame(inner);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  grid->addWidget(with_margins(inner, separator, 0, 6, 0, 6), row + 2, 0, 1, 3);

  set_status(QStringLiteral("Pending"));
  connect(cancel_button, &QPushButton::clicked, this, &FlashTaskUI::_cancel);
  connect(details_button, &QPushButton::clicked, this, &FlashTaskUI::_details);
  // Both observers call into this object; set_status shows "Pending" until the first update.
  task->bind_update([this](FlashTask& t) { update_callback(t); });
  task->bind_finish([this](FlashTask& t, bool result) { finish_flash(t, result); });
}

void FlashTaskUI::start_flash() {
  // A range of 0 to 0 is Qt's busy bar, animated by the style.
  progress_bar->setRange(0, 0);
  // Remembered so that finish_flash can take a busy bar back to an empty one.
  indeterminate_ = true;
}

void FlashTaskUI::set_status(const QString& message, const QString& level, const QString& full) {
  static_cast<ElidedLabel*>(status_label)->set(message, full);
  // The level picks the colour from the styles; the full text becomes the tool tip.
  QColor colour = styles_.status_colour(level);
  // A warning of the check after the flash: neither failure nor success.
  if (level == QLatin1String("WARNING")) colour = QColor(0xb3, 0x6b, 0x00);
  QPalette palette = status_label->palette();
  palette.setColor(QPalette::WindowText, colour);
  status_label->setPalette(palette);
}

void FlashTaskUI::update_callback(FlashTask& t) {
  if (!t.details.empty()) {
    const DetailEntry& last = t.details.back();
    // A detail with a status shows that short status and keeps its message as the tool tip.
    if (last.status.isEmpty())
      set_status(last.message, last.level);
    else
      set_status(last.status, last.level, last.message);
  }
  // Progress moves the bar only while the task is active.
  if (t.active && t.progress) _update_progress(t.progress->done, t.progress->total, t.progress->percent, t.progress->unit);
  if (!t.active) cancel_button->setEnabled(false);
  if (t.checking) set_status(QStringLiteral("Checking device..."));
}

void FlashTaskUI::_update_progress(std::uint64_t done, std::uint64_t total, double percent, const std::string& unit) {
  // A done of 0 or 1 marks the start of the upload. It ends the busy bar, fixes the range to the
  // total and disables cancelling from then on.
  if (done <= 1) {
    cancel_button->setEnabled(false);
    set_status(QStringLiteral("Flashing..."));
    // The bar counts in int; totals beyond that are scaled down together with done.
    progress_bar->setRange(0, static_cast<int>(std::min<std::uint64_t>(total, INT32_MAX)));
    progress_bar->setValue(static_cast<int>(std::min<std::uint64_t>(done, INT32_MAX)));
    indeterminate_ = false;
  }
  // A done beyond the total leaves both the status and the bar as they were.
  if (done > total) return;
  set_status(progress_text(done, total, percent, unit));
  const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
  // Rounded to the bar's range: 500 of 1000 sets 500. A total of 0 gives 0.
  progress_bar->setValue(static_cast<int>(fraction * progress_bar->maximum() + 0.5));
}

void FlashTaskUI::finish_flash(FlashTask& t, bool result) {
  if (indeterminate_) {
    // A busy bar left at the end becomes an empty bar of 0 to 100.
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    indeterminate_ = false;
  }
  // A canceled task gets no result box.
  if (t.is_canceled()) return;
  const QString last = t.details.empty() ? QString() : t.details.back().message;
  queue_box(inner_, result ? QMessageBox::Information : QMessageBox::Critical, app_title(),
           QStringLiteral("%1\n\n(%2)").arg(last, t.description()));
}

void FlashTaskUI::_cancel() {
  task->cancel();
  // The button is disabled after one press.
  cancel_button->setEnabled(false);
}

void FlashTaskUI::_details() {
  // Shown at once rather than queued, since it answers the user's own press.
  const QString text = task->details.empty() ? QStringLiteral("No additional details.") : task->details_text();
  show_box(inner_, QMessageBox::Information, QStringLiteral("%1 - Flash task details").arg(app_title()), text);
}

}  // namespace zqtools::gui

// The meta-object code of the header's classes, compiled with this file.
#include "moc_flash_task.cpp"
