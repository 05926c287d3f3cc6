#pragma once
// The library's log records reach Python's logging module, under the
// library's logger names ("quorixlib", "quorixlib.flash", ...). The library
// logs from any thread, its own discovery workers included; records are
// queued and handed to logging on a Python thread that holds the GIL, after
// each call into the library and during a flash at each progress report.
#include <pybind11/pybind11.h>

namespace quorixpy {

// Routes the library's loggers to the queue (once, at import).
void install_log_bridge();
// Hands the queued records to logging. Needs the GIL; cheap when empty.
void drain_logs();
// The library's level from a Python level (int) or name ("DEBUG", ...).
void set_log_level(pybind11::handle level);

}  // namespace quorixpy
