/*
 * Carries library log records from any thread into a locked queue that the window empties in one
 * go. A thread-local context holds the flash task id that the sink's filter stamps on each record.
 */
#include "gui/log_routing.hpp"

#include <algorithm>
#include <cctype>

namespace zqtools::gui {

void LogQueue::push(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::deque<LogRecord> LogQueue::take_all() {
  std::deque<LogRecord> taken;
  std::lock_guard lock(mutex_);
  // The swap under the lock hands over every record at once and leaves the queue empty, so
  // producers wait only for the swap.
  taken.swap(records_);
  return taken;
}

bool LogQueue::empty() const {
  std::lock_guard lock(mutex_);
  return records_.empty();
}

ThreadContext& _thread_context() {
  thread_local ThreadContext context;
  return context;
}

void QueueSink::attach(FlashTaskFilter filter, std::set<std::string, std::less<>> unfiltered) {
  std::lock_guard lock(mutex_);
  // This is base_sink's own mutex, the one held around sink_it_, so no record sees the filter and
  // the unfiltered set half replaced.
  filter_ = filter;
  unfiltered_ = std::move(unfiltered);
}

void QueueSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Only the bare payload is kept; the task id stays absent unless the filter sets it.
  LogRecord record{msg.level, std::string(msg.payload.data(), msg.payload.size()), std::nullopt};
  const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
  // The sink runs on the logging thread, so the filter sees that thread's context.
  if (filter_ && !unfiltered_.contains(name) && !filter_->filter(record)) return;
  queue_->push(std::move(record));
}

spdlog::level::level_enum level_from_name(std::string_view name, bool* known) {
  std::string upper(name);
  // The cast keeps toupper defined for bytes above 127. "warning" matches, while "warn" falls
  // through to INFO with `known` false.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (known != nullptr) *known = true;
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL") return spdlog::level::critical;
  if (known != nullptr) *known = false;
  return spdlog::level::info;
}

}  // namespace zqtools::gui
