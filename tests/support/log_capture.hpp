/*
 * Adds a capturing sink to the library's loggers for as long as the object lives, lowers the log
 * level to debug, and on destruction puts back the saved sink list and each component's saved
 * level. spdlog calls the sink's sink_it_ from any logging thread, and it appends under
 * records_mutex. The query methods take a copy under that same mutex, so tests can read while
 * logging goes on elsewhere.
 */
#pragma once
// Collects the library's log records for a test, from DEBUG up and from every
// component, and puts the loggers back as they were afterwards.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "quorixlib/logging.hpp"

namespace zqtest {

class LogCapture {
 public:
  struct Record {
    std::string level;  // DEBUG, INFO, WARNING, ERROR, CRITICAL
    std::string message;
    std::string logger;  // "quorixlib", "quorixlib.http", ...
  };

  // saved_sinks_ is copied before the capture sink is appended, so the destructor restores the
  // list without it. Each component's level is saved before set_log_level lowers it.
  LogCapture() : sink_(std::make_shared<Sink>()), saved_sinks_(quorixlib::log_sinks()) {
    for (std::size_t i = 0; i < kComponents.size(); ++i) saved_levels_[i] = quorixlib::log_level(kComponents[i]);
    auto sinks = saved_sinks_;
    sinks.push_back(sink_);
    quorixlib::set_log_sinks(std::move(sinks));
    quorixlib::set_log_level(spdlog::level::debug);
  }
  ~LogCapture() {
    quorixlib::set_log_sinks(saved_sinks_);
    for (std::size_t i = 0; i < kComponents.size(); ++i) quorixlib::set_log_level(kComponents[i], saved_levels_[i]);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy, so callers can iterate while other threads keep logging.
  std::vector<Record> records() const {
    std::lock_guard guard(sink_->records_mutex);
    return sink_->records;
  }
  // Messages of one level, in order.
  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  // Both level and message must match exactly; a substring of the message does not count.
  bool has(const std::string& level, const std::string& message) const {
    for (const auto& r : records())
      if (r.level == level && r.message == message) return true;
    return false;
  }
  void clear() {
    std::lock_guard guard(sink_->records_mutex);
    sink_->records.clear();
  }

 private:
  static constexpr std::array kComponents = {
      quorixlib::LogComponent::general,   quorixlib::LogComponent::http,     quorixlib::LogComponent::tftp,
      quorixlib::LogComponent::flash,     quorixlib::LogComponent::discovery, quorixlib::LogComponent::firmware,
      quorixlib::LogComponent::models,
  };
  // base_sink already serialises sink_it_ with its own mutex. records_mutex exists for
  // LogCapture's readers, which never take the base sink's lock.
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex records_mutex;
    std::vector<Record> records;
    // Payload and logger name are copied into owned strings because each record outlives this
    // call.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard guard(records_mutex);
      records.push_back({std::string(quorixlib::level_name(msg.level)),
                         std::string(msg.payload.data(), msg.payload.size()),
                         std::string(msg.logger_name.data(), msg.logger_name.size())});
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  // Index-aligned with kComponents: saved_levels_[i] belongs to kComponents[i].
  std::array<spdlog::level::level_enum, kComponents.size()> saved_levels_{};
};

}  // namespace zqtest
