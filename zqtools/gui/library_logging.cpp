#include "gui/library_logging.hpp"

#include "quorixlib/logging.hpp"

namespace zqtools::gui {

void route_library_logs(spdlog::sink_ptr sink) {
  auto& logger = quorixlib::logger();
  logger.sinks().clear();
  if (sink) logger.sinks().push_back(std::move(sink));
}

void set_library_log_level(spdlog::level::level_enum level) { quorixlib::logger().set_level(level); }

void limit_client_logs() {}

std::set<std::string, std::less<>> client_logger_names() { return {}; }

}  // namespace zqtools::gui
