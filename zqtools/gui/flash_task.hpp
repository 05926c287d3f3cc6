#pragma once
// One flashing job of the window (one firmware file onto one device) and its
// row in the flasher panel's task list.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "gui/styles.hpp"

class QFrame;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace zqtools::gui {

struct DetailEntry {
  QString message;
  QString level;  // "", "SUCCESS", "WARNING" or "ERROR"
  // What the row's status shows, when the message is too long for it (the message is then
  // its tool tip); empty: the message itself.
  QString status;
};

// The last progress report of a run, as the flasher gave it.
struct FlashProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double percent = 0;
  std::string unit;  // "packet" (TFTP) or "B" (HTTP upload)
};

class FlashTask {
 public:
  using UpdateObserver = std::function<void(FlashTask&)>;
  using FinishObserver = std::function<void(FlashTask&, bool)>;

  FlashTask(QString host, QString firmware_path);
  FlashTask(const FlashTask&) = delete;
  FlashTask& operator=(const FlashTask&) = delete;

  // Place among all tasks of the program run, from 0; never reused.
  const int index;
  // The host text, "_", the creation time in whole seconds, "_" and the task number: unique,
  // also for two tasks of one host in one second. Read by pool threads, so constant.
  const std::string id;
  const QString host;
  const QString firmware_path;
  // True from creation until the run has ended.
  bool active = true;
  std::vector<DetailEntry> details;
  std::optional<FlashProgress> progress;
  // True while the device is awaited after a successful flash (the task is no longer active).
  bool checking = false;

  // "#N. host — file".
  QString description() const;
  // The details as numbered lines ("1. ...", "2. ..."); empty without details.
  QString details_text() const;

  void bind_update(UpdateObserver observer);
  void bind_finish(FinishObserver observer);

  void append_details(const QString& message, const QString& level = {}, const QString& status = {});
  void set_progress(std::uint64_t done, std::uint64_t total, double percent, const std::string& unit);
  // Asks the run to stop before its transfer begins.
  void cancel();
  // The run's cancel callback: safe on any thread.
  bool is_canceled() const { return canceled_->load(std::memory_order_acquire); }
  // Called once when the run has ended: adds the final entry (unless cancelled) and tells the
  // finish observers.
  void finish(bool result);

  // The check after the flash: begin shows "Checking device..." in the row; end adds its
  // outcome as a detail.
  void begin_check();
  void end_check(const QString& message, const QString& level, const QString& status = {});

  // The cancel flag itself, for jobs that may outlive the task's owner.
  std::shared_ptr<std::atomic<bool>> cancel_flag() const { return canceled_; }

 private:
  void notify_update();

  std::shared_ptr<std::atomic<bool>> canceled_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<UpdateObserver> update_observers_;
  std::vector<FinishObserver> finish_observers_;
};

// A task's row: three grid rows of the task list's inner area from row index × 3.
class FlashTaskUI : public QObject {
  Q_OBJECT
 public:
  FlashTaskUI(QWidget* inner, QGridLayout* grid, std::shared_ptr<FlashTask> task, const Styles& styles);

  // Puts the bar into its animated indeterminate mode.
  void start_flash();
  // `full`: the whole text, for the tool tip, when `message` is a short form of it.
  void set_status(const QString& message, const QString& level = {}, const QString& full = {});
  void update_callback(FlashTask& task);
  void _update_progress(std::uint64_t done, std::uint64_t total, double percent, const std::string& unit);
  void finish_flash(FlashTask& task, bool result);
  void _cancel();
  void _details();

  const std::shared_ptr<FlashTask> task;
  QLabel* description_label;
  QLabel* status_label;
  QProgressBar* progress_bar;
  QPushButton* cancel_button;
  QPushButton* details_button;
  QFrame* separator;

  bool indeterminate() const { return indeterminate_; }

 private:
  QWidget* inner_;
  const Styles& styles_;
  bool indeterminate_ = false;
};

// Result boxes of finished tasks that have not appeared yet never will (the window is closing).
void discard_result_boxes();

// The progress text of a report: "Packet 3/10 (30.0 %)" or "Uploaded 1/2 kB (50.0 %)".
QString progress_text(std::uint64_t done, std::uint64_t total, double percent, const std::string& unit);

}  // namespace zqtools::gui
