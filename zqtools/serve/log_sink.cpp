/*
 * Writes the service's log lines to stderr, time-stamped only on a terminal. LogSink keeps the set
 * of hosts it logged as down, so device_up logs only a return from down, once.
 */
#include "serve/log_sink.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace zqtools::serve {

void log_line(const std::string& text) {
  static std::mutex mutex;
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  std::string line;
  if (terminal) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    line = stamp;
  }
  line += text;
  line += '\n';
  // The line is built before locking, so only the write and flush are serialized and lines from
  // different threads never interleave.
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogSink::device_down(const DeviceState& state, const std::string& why) {
  // A host already down stays one entry, but every call still logs.
  down_.insert(state.host);
  log_line(fmt::format("{}: down: {}", state.host, why));
}

void LogSink::device_up(const DeviceState& state) {
  // The first good read of a device is no news; coming back is.
  if (down_.erase(state.host) == 0) return;
  log_line(fmt::format("{}: up again ({} {})", state.host, state.model, state.software_version));
}

// Dropping the host means that a later first good read of the same host logs nothing.
void LogSink::device_removed(const std::string& host) { down_.erase(host); }

}  // namespace zqtools::serve
