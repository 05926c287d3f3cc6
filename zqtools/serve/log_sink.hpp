#pragma once
// The service's log: one line when a device goes down (with why) and one when
// it comes back, never one per read. On a terminal each line starts with the
// local time; elsewhere (journald) the lines are plain.
#include <mutex>
#include <set>
#include <string>

#include "serve/core.hpp"

namespace zqtools::serve {

// Writes one line to stderr, as the service's log lines are written.
void log_line(const std::string& text);

class LogSink : public Sink {
 public:
  void device_down(const DeviceState& state, const std::string& why) override;
  void device_up(const DeviceState& state) override;
  void device_removed(const std::string& host) override;

 private:
  std::set<std::string> down_;  // loop thread only
};

}  // namespace zqtools::serve
