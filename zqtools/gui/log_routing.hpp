#pragma once
// How the device library's log records reach the window: every record goes onto one
// thread-safe queue, tagged with the flash task that the logging thread is running; the window
// drains the queue on its event loop.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace zqtools::gui {

struct LogRecord {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string message;
  // Absent for records that never pass the flash task filter; empty when the logging
  // thread runs no flash.
  std::optional<std::string> flash_task_id;
};

// Unbounded first-in first-out queue, safe for any number of producers.
class LogQueue {
 public:
  void push(LogRecord record);
  // Everything queued so far, oldest first; the queue is empty afterwards.
  std::deque<LogRecord> take_all();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<LogRecord> records_;
};

// Per-thread state: the id of the flash task the thread is running, empty when none.
struct ThreadContext {
  std::string flash_task_id;
};
ThreadContext& _thread_context();

// Tags a record with the flash task id of the thread that logs it; lets every record pass.
class FlashTaskFilter {
 public:
  bool filter(LogRecord& record) const {
    record.flash_task_id = _thread_context().flash_task_id;
    return true;
  }
};

// Sets the current thread's flash task id for its lifetime, then clears it again (pool
// threads are reused), also when the work in between throws.
class FlashTaskScope {
 public:
  explicit FlashTaskScope(std::string id) { _thread_context().flash_task_id = std::move(id); }
  ~FlashTaskScope() { _thread_context().flash_task_id.clear(); }
  FlashTaskScope(const FlashTaskScope&) = delete;
  FlashTaskScope& operator=(const FlashTaskScope&) = delete;
};

// The window's one log output: each record's level and bare message text onto the queue.
// Records of the loggers named in `unfiltered` bypass the filter and carry no task id.
class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
  void attach(FlashTaskFilter filter, std::set<std::string, std::less<>> unfiltered);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::shared_ptr<LogQueue> queue_;
  std::optional<FlashTaskFilter> filter_;
  std::set<std::string, std::less<>> unfiltered_;
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (any case); anything else is INFO and
// `known` (when given) becomes false.
spdlog::level::level_enum level_from_name(std::string_view name, bool* known = nullptr);

}  // namespace zqtools::gui
