#pragma once
// The device library's log set-up as the window needs it, in one place.
#include <set>
#include <string>

#include <spdlog/common.h>

namespace zqtools::gui {

// Makes `sink` the only output of every logger of the library.
void route_library_logs(spdlog::sink_ptr sink);
// The level below which the library produces no records.
void set_library_log_level(spdlog::level::level_enum level);
// Quiets the HTTP client to ERROR and the TFTP client to CRITICAL.
void limit_client_logs();
// Names of the HTTP and TFTP clients' loggers: their records never reach a flash task.
std::set<std::string, std::less<>> client_logger_names();

}  // namespace zqtools::gui
