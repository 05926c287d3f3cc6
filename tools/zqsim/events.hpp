#pragma once
// What the simulated devices report: one JSON object per line on standard
// output, so that people can follow a session and tests can assert on it.
#include <string_view>

#include <nlohmann/json.hpp>

namespace zqsim {

// Prints one event as a JSON line and flushes it. Thread-safe; lines never mix.
void emit(const nlohmann::ordered_json& event);

// Prints one line of plain text the same way (status lines such as "ready").
void print_line(std::string_view text);

// Starts an event of the given kind for a device: {"event": kind, "device": ip}.
nlohmann::ordered_json event(std::string_view kind, std::string_view device);

// Whether every HTTP request and every connection to a silent listener is
// reported too (off by default: a window that polls would flood the output).
void set_trace_requests(bool on);
bool trace_requests();

}  // namespace zqsim
