#pragma once
// The library's one process-wide logger. Library code logs through it; the
// program decides where records go by replacing its sinks.
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace quorixlib {

// The logger named "root". Until a program configures it, WARNING and above go
// to stderr as "LEVEL:root:message" and nothing below is shown.
spdlog::logger& logger();

// Level names as users see them: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// Command-line mode: WARNING and above to stderr as "WARNING:root:message".
void log_to_stderr();

}  // namespace quorixlib
