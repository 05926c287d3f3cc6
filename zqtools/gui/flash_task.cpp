#include "gui/flash_task.hpp"

#include <chrono>

namespace zqtools::gui {
namespace {

std::atomic<int> next_index{0};

std::string make_id(const QString& host) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return host.toStdString() + "_" + std::to_string(seconds);
}

}  // namespace

FlashTask::FlashTask(QString host_text, QString firmware)
    : id(make_id(host_text)), host(std::move(host_text)), firmware_path(std::move(firmware)), index(next_index++) {}

void FlashTask::append_details(const QString& message, const QString& level) { details.push_back({message, level}); }

void FlashTask::cancel() {
  canceled_.store(true, std::memory_order_release);
  append_details(QStringLiteral("User canceled task"));
}

}  // namespace zqtools::gui
