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
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("pass") != std::string::npos || lower.find("community") != std::string::npos ||
         lower.find("secret") != std::string::npos || lower.find("token") != std::string::npos;
}

J device_entry(const DeviceState& state) {
  J entry = J::object();
  entry["host"] = state.host;
  entry["model"] = text_or_null(state.model);
  entry["family"] = text_or_null(state.family);
  entry["hardware_version"] = text_or_null(state.hardware_version);
  entry["software_version"] = text_or_null(state.software_version);
  entry["up"] = state.up;
  entry["last_good_read"] = state.last_good_read ? J(iso_time(*state.last_good_read)) : J();
  entry["last_error"] = text_or_null(state.last_error);
  J reading = state.reading;
  // A secret is shown as set or not, never as itself.
  for (auto& [key, value] : reading.items())
    if (is_secret_name(key) && value.is_string() && !value.get<std::string>().empty()) value = "********";
  entry["reading"] = std::move(reading);
  return entry;
}

void DevicesPageSink::update(const DeviceState& state) {
  std::string text = device_entry(state).dump(-1, ' ', false, J::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  auto [it, added] = entries_.try_emplace(state.host);
  if (added) order_.push_back(state.host);
  it->second = std::move(text);
}

void DevicesPageSink::device_removed(const std::string& host) {
  std::lock_guard lock(mutex_);
  entries_.erase(host);
  order_.erase(std::remove(order_.begin(), order_.end(), host), order_.end());
}

std::string DevicesPageSink::page() const {
  std::lock_guard lock(mutex_);
  std::string page = "[";
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (i > 0) page += ",\n";
    page += entries_.at(order_[i]);
  }
  page += "]\n";
  return page;
}

}  // namespace zqtools::serve
