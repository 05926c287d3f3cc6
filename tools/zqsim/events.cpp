/*
 * Writes events and status lines to standard output under one shared mutex, so that emit and
 * print_line called from different threads never interleave. The request-tracing switch is kept as
 * an atomic flag.
 */
#include "events.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zqsim {
namespace {

std::mutex output_mutex;
std::atomic<bool> tracing{false};

}  // namespace

void emit(const nlohmann::ordered_json& event) {
  // Invalid UTF-8 from a request target must not end the simulator.
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Each line is written and flushed while the lock is held, so a reader sees every line whole as
  // soon as it is produced.
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_line(std::string_view text) {
  std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

nlohmann::ordered_json event(std::string_view kind, std::string_view device) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["event"] = kind;
  e["device"] = device;
  return e;
}

void set_trace_requests(bool on) { tracing = on; }
bool trace_requests() { return tracing; }

}  // namespace zqsim
