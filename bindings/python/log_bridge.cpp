#include "log_bridge.hpp"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "convert.hpp"
#include "quorixlib/logging.hpp"

namespace quorixpy {
namespace {

struct Record {
  std::string logger;
  int level;  // Python's numbers
  std::string message;
};

int python_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 10;
    case spdlog::level::info:
      return 20;
    case spdlog::level::warn:
      return 30;
    case spdlog::level::err:
      return 40;
    default:
      return 50;
  }
}

// A bounded queue: a program that never calls back into the library while
// another thread logs must not grow without end.
class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kMaxRecords = 10000;

  std::deque<Record> take() {
    std::lock_guard lock(mutex_);
    pending_.store(false, std::memory_order_relaxed);
    return std::exchange(records_, {});
  }
  bool pending() const { return pending_.load(std::memory_order_relaxed); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (records_.size() >= kMaxRecords) records_.pop_front();
    records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), python_level(msg.level),
                        std::string(msg.payload.begin(), msg.payload.end())});
    pending_.store(true, std::memory_order_relaxed);
  }
  void flush_() override {}

 private:
  std::deque<Record> records_;
  std::atomic<bool> pending_{false};
};

std::shared_ptr<QueueSink>& sink() {
  static auto instance = std::make_shared<QueueSink>();
  return instance;
}

}  // namespace

void install_log_bridge() {
  quorixlib::set_log_sinks({sink()});
  // INFO and up: the flasher's user-facing messages; DEBUG (every TFTP
  // packet) only when asked for with set_log_level.
  quorixlib::set_log_level(spdlog::level::info);
}

void drain_logs() {
  if (!sink()->pending()) return;
  auto records = sink()->take();
  if (records.empty()) return;
  // A record must never turn a call's result into an error: logging's own
  // failures are left to logging (it reports them on stderr).
  py::object get_logger = py::module_::import("logging").attr("getLogger");
  for (const auto& r : records) {
    try {
      get_logger(r.logger).attr("log")(r.level, "%s", r.message);
    } catch (py::error_already_set& error) {
      // Ctrl-C that arrived while a record was handed over belongs to the
      // caller (a flash checks for it next): put it back.
      if (error.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
    }
  }
}

void set_log_level(py::handle level) {
  int number = 0;
  if (PyUnicode_Check(level.ptr())) {
    const std::string name = text_arg(level, "level");
    if (name == "DEBUG")
      number = 10;
    else if (name == "INFO")
      number = 20;
    else if (name == "WARNING")
      number = 30;
    else if (name == "ERROR")
      number = 40;
    else if (name == "CRITICAL")
      number = 50;
    else
      throw py::value_error("level must be DEBUG, INFO, WARNING, ERROR or CRITICAL, not '" + name + "'");
  } else {
    number = static_cast<int>(int_arg(level, "level", 0, 100));
  }
  using spdlog::level::level_enum;
  const level_enum chosen = number <= 10   ? level_enum::debug
                            : number <= 20 ? level_enum::info
                            : number <= 30 ? level_enum::warn
                            : number <= 40 ? level_enum::err
                                           : level_enum::critical;
  quorixlib::set_log_level(chosen);
}

}  // namespace quorixpy
