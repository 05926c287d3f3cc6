#pragma once
// One flashing job of the window: one firmware file onto one device.
#include <atomic>
#include <string>
#include <vector>

#include <QString>

namespace zqtools::gui {

struct DetailEntry {
  QString message;
  QString level;  // "", "SUCCESS" or "ERROR"
};

class FlashTask {
 public:
  FlashTask(QString host, QString firmware_path);
  FlashTask(const FlashTask&) = delete;
  FlashTask& operator=(const FlashTask&) = delete;

  // The host text, "_" and the creation time in whole seconds; read by pool threads, so constant.
  const std::string id;
  const QString host;
  const QString firmware_path;
  // Place among all tasks of the program run, from 0.
  const int index;
  // True from creation until the run has ended.
  bool active = true;
  std::vector<DetailEntry> details;

  void append_details(const QString& message, const QString& level = {});
  // Asks the run to stop before its transfer begins.
  void cancel();
  // The run's cancel callback: safe on any thread.
  bool is_canceled() const { return canceled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> canceled_{false};
};

}  // namespace zqtools::gui
