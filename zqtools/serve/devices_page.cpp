#include "serve/devices_page.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace zqtools::serve {
namespace {

using J = nlohmann::ordered_json;

J text_or_null(const std::string& text) { return text.empty() ? J() : J(text); }

// ISO 8601 in UTC with milliseconds.
std::string iso_time(SystemTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", std::chrono::floor<std::chrono::seconds>(time), ms);
}

}  // namespace

bool is_secret_name(std::string_view name) {
  // Asked for every entry of every read: the name is lowered into a buffer
  // that stays with the thread, and searched once per word.
  static constexpr std::string_view kWords[] = {"pass", "community", "secret", "token"};
  thread_local std::string lowered;
  lowered.assign(name);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : kWords)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

namespace {
bool has_secret(const Document& reading) {
  for (const auto& [key, value] : reading.items())
    if (is_secret_name(key) && value.is_string() && !value.get<std::string>().empty()) return true;
  return false;
}

// The entry without its reading, which comes last.
template <typename State>
J entry_head(const State& state) {
  J entry = J::object();
  entry["host"] = state.host;
  entry["model"] = text_or_null(state.model);
  entry["family"] = text_or_null(state.family);
  entry["hardware_version"] = text_or_null(state.hardware_version);
  entry["software_version"] = text_or_null(state.software_version);
  entry["up"] = state.up;
  entry["last_good_read"] = state.last_good_read ? J(iso_time(*state.last_good_read)) : J();
  entry["last_error"] = text_or_null(state.last_error);
  return entry;
}

J masked(const Document& reading) {
  J copy = reading;
  // A secret is shown as set or not, never as itself.
  for (auto& [key, value] : copy.items())
    if (is_secret_name(key) && value.is_string() && !value.get<std::string>().empty()) value = "********";
  return copy;
}

std::string json_text(const J& value) { return value.dump(-1, ' ', false, J::error_handler_t::replace); }
}  // namespace

J device_entry(const DeviceState& state) {
  J entry = entry_head(state);
  entry["reading"] = masked(state.reading);
  return entry;
}

namespace {
// The entry as JSON text: the reading is written as it stands unless it
// holds a secret, and spliced in as the last member.
std::string entry_text(const PageEntry& state) {
  std::string text = json_text(entry_head(state));
  text.pop_back();  // the closing brace
  text += ",\"reading\":";
  text += has_secret(state.reading) ? json_text(masked(state.reading)) : json_text(state.reading);
  text += '}';
  return text;
}

}  // namespace

void DevicesPageSink::update(const DeviceState& state) {
  std::lock_guard lock(mutex_);
  auto [it, added] = states_.try_emplace(state.host);
  if (added) order_.push_back(state.host);
  PageEntry& entry = it->second;
  entry.host = state.host;
  entry.model = state.model;
  entry.family = state.family;
  entry.hardware_version = state.hardware_version;
  entry.software_version = state.software_version;
  entry.up = state.up;
  entry.last_good_read = state.last_good_read;
  entry.last_error = state.last_error;
  assign_in_place(entry.reading, state.reading);
}

void DevicesPageSink::device_removed(const std::string& host) {
  std::lock_guard lock(mutex_);
  states_.erase(host);
  order_.erase(std::remove(order_.begin(), order_.end(), host), order_.end());
}

std::string DevicesPageSink::page() const {
  std::vector<std::string> order;
  {
    std::lock_guard lock(mutex_);
    order = order_;
  }
  // One device at a time, so that the loop thread never waits for more than
  // one entry to be written.
  std::string page = "[";
  bool first = true;
  for (const auto& host : order) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(host);
    if (it == states_.end()) continue;  // removed meanwhile
    if (!first) page += ",\n";
    first = false;
    page += entry_text(it->second);
  }
  page += "]\n";
  return page;
}

}  // namespace zqtools::serve
