/*
 * Keeps one second-generation device's output levels, PWM settings and DS sensor search in memory,
 * and turns them into ordered key/value lists for three status documents. The constructor picks
 * the model by matching the configured hardware and software versions against the library's model
 * table. That model then decides the output count, the inputs, the readings and the layout of each
 * document. outs() and ind() change the state from request parameters, and document() reads it.
 * All three hold the same mutex for their whole call, so a document never shows half of another
 * request's changes.
 */
#include "gen2_device.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "quorixlib/models.hpp"

namespace zqsim {
namespace {

std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Any trailing text fails, so "1x" and the empty string give no value rather than 1 or 0.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "out3" with prefix "out" gives 3; the bare prefix gives 0 where allowed.
std::optional<int> channel(std::string_view key, std::string_view prefix, bool bare_is_zero) {
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  // "out" alone gives 0 only when bare_is_zero is set. "outx" reaches number() and is rejected.
  if (key.empty()) return bare_is_zero ? std::optional<int>(0) : std::nullopt;
  return number(key);
}

}  // namespace

SecondGenDevice::SecondGenDevice(const DeviceConfig& config) : config_(config), negation_(config.negation) {
  // When no second-generation entry in the table matches the versions, the device stays ZQ_HW_20
  // with inverted outputs.
  model_ = "ZQ_HW_20";
  bool inverted = true;
  const quorixlib::Version hw = config.hw, sw = config.sw;
  for (const auto& entry : quorixlib::DEVICE_MODELS()) {
    // The first entry that passes the version check and whose class name starts with ZQ_HW_2 wins,
    // so table order decides between overlapping entries.
    if (!entry.check_version(hw, sw) || !entry.class_name.starts_with("ZQ_HW_2")) continue;
    model_ = std::string(entry.class_name);
    inverted = entry.info.extras.value("outputs_inverted", false);
    break;
  }
  // Every output starts off: the device reports off as 1 where the model
  // inverts, and once more inverted while its own negation is on.
  for (int& level : wire_) level = (inverted ? 1 : 0) ^ (negation_ ? 1 : 0);
}

void SecondGenDevice::outs(const std::vector<std::pair<std::string, std::string>>& params) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : params) {
    if (key == "out") {
      // Toggle: the outputs' digits run together.
      for (char c : value)
        if (std::isdigit(static_cast<unsigned char>(c)) && c - '0' < outputs()) wire_[c - '0'] ^= 1;
    } else if (auto index = channel(key, "out", false); index && *index >= 0 && *index < outputs()) {
      // The level is stored as sent, with no inversion applied. Any nonzero number becomes 1, and
      // a value that is not a number leaves the level unchanged.
      if (auto level = number(value)) wire_[*index] = *level != 0;
    }
  }
}

void SecondGenDevice::ind(const std::vector<std::pair<std::string, std::string>>& params) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : params) {
    if (key == "pwmf") {
      freq_ = value;
    } else if (auto d = channel(key, "pwmd", true); d && *d >= 0 && *d < 4) {
      // The duty arrives in tenths, possibly written as a fraction (505.0).
      double tenths = 0;
      // If parsing fails, tenths stays 0, so a duty that is not a number becomes "0". For example,
      // 505.4 gives "505" and 505.5 gives "506".
      std::from_chars(value.data(), value.data() + value.size(), tenths);
      duty_[*d] = std::to_string(static_cast<long>(std::lround(tenths)));
    } else if (auto p = channel(key, "pwm", true); p && *p >= 0 && *p < 4) {
      if (auto level = number(value)) pwm_[*p] = *level != 0;
    } else if (key == "ds") {
      auto position = number(value);
      // An optional compares equal to 0 only when it holds 0, so a value that is not a number
      // starts no search.
      if (position == 0) {
        detected_ = config_.dsid;  // a search finds the sensor on the bus, if any
      } else if (position && *position >= 1 && *position <= 6) {
        // Positions 1 to 6 take whatever the last search found. This may be empty when no search
        // has run or the device has no sensor configured.
        assigned_[*position - 1] = detected_;
      }
    }
  }
}

std::optional<SecondGenDevice::Items> SecondGenDevice::document(std::string_view path) const {
  std::lock_guard lock(mutex_);
  if (path == "/st0.xml") return st0();
  if (path == "/board.xml") return board();
  if (path == "/st2.xml") return st2();
  return std::nullopt;
}

SecondGenDevice::Items SecondGenDevice::st0() const {
  Items items;
  for (int i = 0; i < 6; ++i) items.emplace_back(fmt::format("out{}", i), std::to_string(wire_[i]));
  items.emplace_back("out6", negation_ ? "0" : "1");
  const int inputs = board_model() ? 4 : 2;
  // Board models list four inputs and the others two. Only di1 reads "up".
  for (int i = 0; i < inputs; ++i) items.emplace_back(fmt::format("di{}", i), i == 1 ? "up" : "dn");
  // Readings in the devices' units: tenths, hundredths, thousandths.
  const std::vector<const char*> readings =
      board_model() ? std::vector<const char*>{"245", "121", "1234", "0", "215", "87", "499", "223", "231", "-600",
                                               "-600", "-600", "-600", "218", "456", "1500", "23456", "0", "0", "12"}
      : model_ == "ZQ_HW_25_PS" ? std::vector<const char*>{"312", "221", "219", "-600", "-600", "-600", "-600",
                                                             "1234", "2301"}
                                : std::vector<const char*>{"298", "221", "219", "-600", "-600", "1234", "2301"};
  // Board models give 20 readings, ZQ_HW_25_PS gives nine and the rest give seven, numbered from
  // ia0.
  for (std::size_t i = 0; i < readings.size(); ++i) items.emplace_back(fmt::format("ia{}", i), readings[i]);
  if (board_model()) {
    items.emplace_back("pwm", std::to_string(pwm_[0]));
    items.emplace_back("duty", duty_[0]);
    items.emplace_back("freq", freq_);
  }
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  // Uptime is split into seconds, minutes, hours and days. After 90061 s, sec0 through sec3 each
  // read 1. sec4 is wall-clock time instead.
  items.emplace_back("sec0", std::to_string(up % 60));
  items.emplace_back("sec1", std::to_string(up / 60 % 60));
  items.emplace_back("sec2", std::to_string(up / 3600 % 24));
  items.emplace_back("sec3", std::to_string(up / 86400));
  items.emplace_back("sec4", std::to_string(std::time(nullptr)));
  return items;
}

SecondGenDevice::Items SecondGenDevice::board() const {
  Items items;
  // r0 to r4 of this document are the outputs' start-up levels.
  for (int i = 0; i < 5; ++i) items.emplace_back(fmt::format("r{}", i), i % 2 ? "1" : "0");
  items.emplace_back("na", config_.name);
  items.emplace_back("d", board_model() ? "Kocioł*Bojler*Zewn*Salon*DS5*DS6*Wej1*Wej2*Wej3*Wej4"
                                        : "DS1*DS2*DS3*DS4*Prąd*Wej1*Wej2");
  // The settings appear in document order, not key order. b6, b7 and b8 come from the device's
  // configuration.
  const std::vector<std::pair<const char*, std::string>> settings = {
      {"b0", "smtp.example.com"}, {"b1", "587"},          {"b2", "zq"},           {"b3", ""},
      {"b4", "admin@example.com"}, {"b5", "zq@example.com"}, {"b26", "ZQ alarm"}, {"b6", config_.mac},
      {"b7", config_.name},        {"b27", "1"},            {"b8", config_.ip},     {"b9", "192.168.1.1"},
      {"b10", "255.255.255.0"},    {"b11", "192.168.1.1"},  {"b12", "8.8.8.8"},    {"b13", "80"},
      {"b14", "admin"},            {"b15", ""},             {"b29", "0"},           {"b30", "user"},
      {"b31", ""},                 {"b16", "pool.ntp.org"}, {"b17", "123"},         {"b18", "3600"},
      {"b19", "1"},                {"b20", "public"},       {"b21", ""},            {"b22", "private"},
      {"b23", ""},                 {"b24", "0.0.0.0"},      {"b25", "public"},      {"b28", "0"},
  };
  for (const auto& [key, value] : settings) items.emplace_back(key, value);
  if (board_model()) {
    // Only board models carry k0 to k11, the meter fields, and ds with the last search result.
    const char* calibration[] = {"0", "0", "0", "0", "0", "0", "0", "10", "10", "10", "1", "2"};
    for (int i = 0; i < 12; ++i) items.emplace_back(fmt::format("k{}", i), calibration[i]);
    items.emplace_back("dz", "1000");
    items.emplace_back("mm", "kWh");
    items.emplace_back("mh", "1");
    items.emplace_back("db", "0000");
    items.emplace_back("ds", detected_);
  }
  return items;
}

SecondGenDevice::Items SecondGenDevice::st2() const {
  Items items;
  items.emplace_back("ver", config_.sw);
  // The device reports only the digit after "2.".
  items.emplace_back("hw", config_.hw.starts_with("2.") ? config_.hw.substr(2) : config_.hw);
  items.emplace_back("na", config_.name);
  const char* names[] = {"Pompa", "Łazienka", "Światło", "Brama", "Grzałka", "Wentylator"};
  if (five_socket()) {
    // The five-socket Plugrid v1: reset times in r0 to r4, names in r5 to r9.
    for (int i = 0; i < 5; ++i) items.emplace_back(fmt::format("r{}", i), std::to_string(5 * i));
    for (int i = 0; i < 5; ++i) items.emplace_back(fmt::format("r{}", i + 5), names[i]);
    items.emplace_back("r10", "0");
    items.emplace_back("r11", "0");
  } else {
    for (int i = 0; i < 6; ++i) items.emplace_back(fmt::format("r{}", i), std::to_string(5 * i));
    for (int i = 0; i < 6; ++i) items.emplace_back(fmt::format("r{}", i + 6), names[i]);
  }
  items.emplace_back("a", "06:00-22:00");
  items.emplace_back("as", "0");
  items.emplace_back("t", std::to_string(std::time(nullptr)));
  return items;
}

}  // namespace zqsim
