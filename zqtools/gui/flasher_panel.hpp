#pragma once
// The right half of the window: the flashing form and the list of flash tasks.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QString>
#include <QWidget>

#include "common/verify.hpp"
#include "gui/completion_gate.hpp"
#include "gui/flash_task.hpp"
#include "quorixlib/firmware.hpp"
#include "quorixlib/flash.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qtutils {
class Modal;
class ScrollablePanel;
}  // namespace qtutils

namespace zqtools::gui {

class ZQTools;

// What a latest-firmware lookup hands back to the event loop.
struct LatestOutcome {
  quorixlib::LatestFirmware lookup;
  std::optional<std::string> error;  // the lookup ended with this error instead of a result
};

class FlasherFrame : public QWidget {
  Q_OBJECT
 public:
  FlasherFrame(ZQTools& app, QWidget* parent = nullptr);

  struct Variables {
    QString ip_address;
    QString username;
    QString password;
    QString firmware;
  };
  Variables get_variables() const;

  // The device a flash goes to, as the Host field named it, with its login.
  struct Device {
    QString host;  // the Host field's text
    QString username;
    QString password;
  };

  // "Flash selected firmware": checks the form, creates the task and its row and starts the
  // run on the window's pool. Refusals are told in a message box.
  void start_flash();
  // The same for a given device and firmware file, whatever the form says by now.
  void start_flash(const Device& device, const QString& firmware);
  // "Download & flash latest firmware": looks up the device that the form names now; the
  // dialog that follows names that device, and its "Flash" flashes that device.
  void get_latest_firmware();
  // "Browse...".
  void select_local_file();
  // Adds a path to the drop-down's choices, once.
  void update_firmwares(const QString& path);
  // The dialog's "Flash": the file becomes the form's firmware and goes to `device`.
  void set_firmware_and_flash(qtutils::Modal& dialog, const QString& path, const Device& device);

  // A wrapper, callable from any thread, that posts `callback` with the same arguments to the
  // event loop; posted callbacks run in the order in which they were posted, and none runs
  // once the window has begun to close.
  template <typename Callback>
  auto run_with_after(Callback callback) {
    return [gate = completions_, callback](auto&&... args) {
      // The arguments are copied: the call returns before the callback runs.
      gate->post([callback, copied = std::make_tuple(std::decay_t<decltype(args)>(args)...)]() mutable {
        std::apply(callback, std::move(copied));
      });
    };
  }

  // What a flash job hands back to the event loop.
  struct JobResult {
    bool result = false;
    std::optional<std::string> error;             // the job ended with this error instead of a result
    std::optional<std::string> previous_version;  // the device's software before the flash
    VerifyTarget target;                          // where the device is asked after its flash
  };
  // The progress callback of a task's run, callable from any thread. Reports reach the task on
  // the event loop in the order made, but not every one: a TFTP transfer reports every 512-byte
  // block, far more often than a row is worth redrawing. An ordinary report is posted at most
  // every 20 ms and, while one waits on the event loop, newer ones take its place instead of
  // queueing behind it. The first report (done <= 1) and the closing ones (done >= total) are
  // always posted as made; `flush` posts the newest held-back report, for a run that ends
  // without a closing one.
  struct ProgressRelay {
    quorixlib::ProgressCallback report;
    std::function<void()> flush;
  };
  ProgressRelay progress_relay(std::shared_ptr<FlashTask> task);

  // The completion callback of a task's flash job.
  std::function<void(const JobResult&)> _finish_cb(std::shared_ptr<FlashTask> task);

  // Stops waiting for devices after their flash (the window is closing).
  void cancel_checks();

  // Every task created since the window opened, in creation order; never shrinks.
  std::vector<std::shared_ptr<FlashTask>> flash_tasks;
  std::vector<FlashTaskUI*> task_rows;

  QLabel* lbl_ip;
  QLineEdit* inp_ip;
  QPushButton* btn_show_device;  // the device view for the Host field's text
  QLabel* lbl_username;
  QLineEdit* inp_username;
  QLabel* lbl_password;
  QLineEdit* inp_password;
  QLabel* lbl_firmware;
  QComboBox* cmb_firmware;
  QPushButton* btn_firmware_select;
  QPushButton* btn_get_latest_firmware;
  QPushButton* btn_flash;
  qtutils::ScrollablePanel* tasks_panel;

 signals:
  // A task was created or has ended (the device views hold their commands while their device
  // is flashed).
  void flash_tasks_changed();

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void error_box(const QString& title, const QString& message);
  // The rows' labels get their whole text's width where the list leaves room for it; the
  // progress bars share the rest.
  // `changed`: the row whose texts changed; none: every row (the list was resized).
  void fit_label_column(const FlashTaskUI* changed = nullptr);
  void start_check(const std::shared_ptr<FlashTask>& task, const JobResult& job);
  void show_latest_firmware(const QString& title, const LatestOutcome& outcome, const Device& device);

  ZQTools& app_;
  std::shared_ptr<CompletionGate> completions_;
  std::vector<std::shared_ptr<std::atomic<bool>>> check_cancels_;
  int label_width_ = 0;    // the widest text of the rows' labels so far
  int buttons_width_ = 0;  // the widest of their buttons
};

}  // namespace zqtools::gui
