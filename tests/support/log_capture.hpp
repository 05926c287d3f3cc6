#pragma once
// Collects the library's log records for a test, from DEBUG up, and puts the
// logger back as it was afterwards.
#include <algorithm>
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
  };

  LogCapture() : sink_(std::make_shared<Sink>()), saved_level_(quorixlib::logger().level()) {
    quorixlib::logger().sinks().push_back(sink_);
    quorixlib::logger().set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = quorixlib::logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    quorixlib::logger().set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
  bool has(const std::string& level, const std::string& message) const {
    for (const auto& r : records())
      if (r.level == level && r.message == message) return true;
    return false;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex records_mutex;
    std::vector<Record> records;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard guard(records_mutex);
      records.push_back({std::string(quorixlib::level_name(msg.level)),
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace zqtest
