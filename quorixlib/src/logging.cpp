#include "quorixlib/logging.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace quorixlib {
namespace {

// Writes "LEVEL:root:message" lines to stderr, the form users of the command line see.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line;
    line.reserve(msg.payload.size() + 16);
    line.append(level_name(msg.level));
    line.append(":root:");
    line.append(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

std::shared_ptr<spdlog::logger> make_root() {
  auto root = std::make_shared<spdlog::logger>("root", std::make_shared<StderrSink>());
  root->set_level(spdlog::level::warn);
  root->flush_on(spdlog::level::warn);
  return root;
}

}  // namespace

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> root = make_root();
  return *root;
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

void log_to_stderr() {
  auto& root = logger();
  root.sinks().clear();
  root.sinks().push_back(std::make_shared<StderrSink>());
  root.set_level(spdlog::level::warn);
  root.flush_on(spdlog::level::warn);
}

}  // namespace quorixlib
