/*
 * Thin wrappers that pass the window's logging choices on to the device library's logging
 * functions.
 */
#include "gui/library_logging.hpp"

#include <vector>

#include "quorixlib/logging.hpp"

namespace zqtools::gui {

void route_library_logs(spdlog::sink_ptr sink) {
  std::vector<spdlog::sink_ptr> sinks;
  // A null sink leaves the list empty, so the library is handed no output at all.
  if (sink) sinks.push_back(std::move(sink));
  quorixlib::set_log_sinks(std::move(sinks));
}

void set_library_log_level(spdlog::level::level_enum level) { quorixlib::set_log_level(level); }

void limit_client_logs() {
  quorixlib::set_log_level(quorixlib::LogComponent::http, spdlog::level::err);
  quorixlib::set_log_level(quorixlib::LogComponent::tftp, spdlog::level::critical);
}

// The transparent comparator lets QueueSink look a logger name up by string_view without building
// a string.
std::set<std::string, std::less<>> client_logger_names() {
  return {quorixlib::logger(quorixlib::LogComponent::http).name(), quorixlib::logger(quorixlib::LogComponent::tftp).name()};
}

}  // namespace zqtools::gui
