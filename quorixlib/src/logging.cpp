#include "quorixlib/logging.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/sinks/base_sink.h>

namespace quorixlib {
namespace {

using SinkList = std::vector<spdlog::sink_ptr>;

// Writes "level: message" lines to stderr, the form users of the command line see.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line;
    line.reserve(msg.payload.size() + 16);
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: line.append("debug: "); break;
      case spdlog::level::info: line.append("info: "); break;
      case spdlog::level::warn: line.append("warning: "); break;
      case spdlog::level::err: line.append("error: "); break;
      default: line.append("critical: "); break;
    }
    line.append(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    // One write per line, so lines from several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// The one sink every logger of the family holds. It forwards each record to
// the list in force; replacing the list swaps a pointer, so a thread that is
// logging meanwhile finishes with the list it took.
class Dispatch final : public spdlog::sinks::sink {
 public:
  explicit Dispatch(SinkList sinks) : sinks_(std::make_shared<const SinkList>(std::move(sinks))) {}

  void replace(SinkList sinks) {
    auto fresh = std::make_shared<const SinkList>(std::move(sinks));
    std::lock_guard guard(mutex_);
    sinks_.swap(fresh);
  }
  std::shared_ptr<const SinkList> current() const {
    std::lock_guard guard(mutex_);
    return sinks_;
  }

  // The list is held for the whole loop: a temporary pointer in the loop's
  // head would be released before the loop runs.
  void log(const spdlog::details::log_msg& msg) override {
    const auto sinks = current();
    for (const auto& sink : *sinks)
      if (sink && sink->should_log(msg.level)) sink->log(msg);
  }
  void flush() override {
    const auto sinks = current();
    for (const auto& sink : *sinks)
      if (sink) sink->flush();
  }
  // Each forwarded-to sink formats records in its own way.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const SinkList> sinks_;
};

constexpr std::array<const char*, 7> kNames = {
    "quorixlib",           "quorixlib.http",     "quorixlib.tftp",   "quorixlib.flash",
    "quorixlib.discovery", "quorixlib.firmware", "quorixlib.models",
};

spdlog::sink_ptr make_stderr_sink(spdlog::level::level_enum min) {
  auto sink = std::make_shared<StderrSink>();
  sink->set_level(min);
  return sink;
}

struct Family {
  std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>(SinkList{make_stderr_sink(spdlog::level::warn)});
  std::array<std::shared_ptr<spdlog::logger>, kNames.size()> loggers;

  Family() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      loggers[i] = std::make_shared<spdlog::logger>(kNames[i], dispatch);
      loggers[i]->set_level(spdlog::level::warn);
      loggers[i]->flush_on(spdlog::level::warn);
    }
  }
};

Family& family() {
  static Family instance;
  return instance;
}

std::size_t index_of(LogComponent component) {
  auto i = static_cast<std::size_t>(component);
  return i < kNames.size() ? i : 0;
}

}  // namespace

spdlog::logger& logger() { return *family().loggers[0]; }

spdlog::logger& logger(LogComponent component) { return *family().loggers[index_of(component)]; }

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) { family().dispatch->replace(std::move(sinks)); }

std::vector<spdlog::sink_ptr> log_sinks() { return *family().dispatch->current(); }

void set_log_level(spdlog::level::level_enum level) {
  for (auto& each : family().loggers) each->set_level(level);
}

void set_log_level(LogComponent component, spdlog::level::level_enum level) { logger(component).set_level(level); }

spdlog::level::level_enum log_level(LogComponent component) { return logger(component).level(); }

void log_to_stderr(spdlog::level::level_enum min) {
  set_log_sinks({make_stderr_sink(min)});
  set_log_level(min);
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

}  // namespace quorixlib
