#pragma once
// The library's loggers: one family of named loggers, one per component, that
// write to one shared list of sinks. A program decides where records go by
// replacing that list, and how much each component says by its level.
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace quorixlib {

enum class LogComponent { general, http, tftp, flash, discovery, firmware, models };

// The general logger, named "quorixlib".
spdlog::logger& logger();
// A component's logger: "quorixlib.http", "quorixlib.tftp", "quorixlib.flash",
// "quorixlib.discovery", "quorixlib.firmware", "quorixlib.models". A sink
// tells the components apart by the record's logger name.
spdlog::logger& logger(LogComponent component);

// Where every logger of the family writes from now on. Safe while other
// threads log: a record goes either to the old list or to the new one.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);
// The list in force (for a caller that adds a sink and later puts it back).
std::vector<spdlog::sink_ptr> log_sinks();

// Records below the level are not produced at all.
void set_log_level(spdlog::level::level_enum level);  // every component
void set_log_level(LogComponent component, spdlog::level::level_enum level);
spdlog::level::level_enum log_level(LogComponent component);

// Command-line mode: records from `min` up go to stderr, one line each, as
// "warning: message", "error: message", "info: message" (the level in lower
// case), and every component's level becomes `min`. Calling it again replaces
// the previous set-up instead of adding a second writer. Until a program sets
// anything up, the family behaves as after log_to_stderr().
void log_to_stderr(spdlog::level::level_enum min = spdlog::level::warn);

// Level names as users see them: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace quorixlib
