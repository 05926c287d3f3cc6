// The library's logger family: component names and levels, the stderr form of
// the command line, and sinks replaced while other threads log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log_capture.hpp"
#include "quorixlib/logging.hpp"

namespace {

using quorixlib::LogComponent;
using quorixlib::logger;

// Checks three things. Each component has its own dotted logger name. The default logger is the
// general one. A level set for one component filters only that component's records.
TEST(Logging, ComponentsHaveTheirNamesAndLevelsApart) {
  zqtest::LogCapture log;
  const std::pair<LogComponent, const char*> components[] = {
      {LogComponent::general, "quorixlib"},           {LogComponent::http, "quorixlib.http"},
      {LogComponent::tftp, "quorixlib.tftp"},         {LogComponent::flash, "quorixlib.flash"},
      {LogComponent::discovery, "quorixlib.discovery"}, {LogComponent::firmware, "quorixlib.firmware"},
      {LogComponent::models, "quorixlib.models"},
  };
  // Calling `logger()` with no argument must return the very object of the general component.
  // Otherwise records sent through either would answer to two level settings.
  EXPECT_EQ(&logger(), &logger(LogComponent::general));
  for (auto [component, name] : components) {
    EXPECT_EQ(logger(component).name(), name);
    // The capture must hold one record per component. The loop below then checks that they arrive
    // in the table's order.
    logger(component).info("hello");
  }
  ASSERT_EQ(log.records().size(), std::size(components));
  for (std::size_t i = 0; i < std::size(components); ++i) EXPECT_EQ(log.records()[i].logger, components[i].second);

  // The window's set-up: the HTTP client at ERROR, the TFTP client at CRITICAL,
  // the flasher still telling its INFO messages.
  log.clear();
  // The overall level comes first, so the two per-component calls below change only http and tftp.
  // Every other component stays at info.
  quorixlib::set_log_level(spdlog::level::info);
  quorixlib::set_log_level(LogComponent::http, spdlog::level::err);
  quorixlib::set_log_level(LogComponent::tftp, spdlog::level::critical);
  EXPECT_EQ(quorixlib::log_level(LogComponent::http), spdlog::level::err);
  // Traced: error passes everywhere except tftp, whose level is critical, so six ERROR records are
  // kept. Info passes only where the level is still info, so http and tftp both drop out and five
  // INFO records follow.
  for (auto [component, name] : components) logger(component).error("bad");
  for (auto [component, name] : components) logger(component).info("fine");
  std::vector<std::string> seen;
  for (const auto& r : log.records()) seen.push_back(r.level + " " + r.logger);
  const std::vector<std::string> expected = {
      "ERROR quorixlib",          "ERROR quorixlib.http",     "ERROR quorixlib.flash",
      "ERROR quorixlib.discovery", "ERROR quorixlib.firmware", "ERROR quorixlib.models",
      "INFO quorixlib",           "INFO quorixlib.flash",     "INFO quorixlib.discovery",
      "INFO quorixlib.firmware",  "INFO quorixlib.models",
  };
  EXPECT_EQ(seen, expected);
}

// Runs `body` with the process's stderr going to a file; returns what was written.
template <typename Body>
std::string stderr_of(Body body) {
  // `mkstemp` rewrites the XXXXXX suffix in place, so the name must be a writable array. That same
  // array is later used to reopen and unlink the file.
  char path[] = "/tmp/zqlog-XXXXXX";
  int file = ::mkstemp(path);
  // Flushing before `dup2` keeps text already buffered for the real stderr out of the file. The
  // flush after `body` pushes its buffered output into the file before fd 2 is put back.
  std::fflush(stderr);
  // A duplicate of fd 2 is kept so the real stderr can be restored once `body` returns.
  int saved = ::dup(2);
  ::dup2(file, 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  // The file is read back by name after its descriptor is closed, then unlinked.
  std::ifstream in(path);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  ::unlink(path);
  return text;
}

TEST(Logging, StderrLinesNameTheLevelAndASecondSetUpAddsNoSecondWriter) {
  // `log_to_stderr` replaces the sink list. The list in force is saved first so it can be put back
  // afterwards.
  const auto saved = quorixlib::log_sinks();
  std::string text = stderr_of([] {
    quorixlib::log_to_stderr();
    // A second call must not add another writer. If it did, every line below would appear twice in
    // the captured text.
    quorixlib::log_to_stderr();
    // Without a level argument, info is filtered out. The expected text shows that only warn and
    // above pass.
    logger(LogComponent::flash).info("not shown");
    logger(LogComponent::flash).warn("Invalid file for flashing.");
    logger(LogComponent::http).error("request failed");
    logger(LogComponent::discovery).critical("gone");
    // With info asked for explicitly, the firmware info line passes, but debug is still below the
    // level.
    quorixlib::log_to_stderr(spdlog::level::info);
    logger(LogComponent::firmware).info("Downloading");
    logger(LogComponent::firmware).debug("not shown either");
  });
  // Each line is the lowercase level name, a colon and the message, with no logger name or time.
  EXPECT_EQ(text,
            "warning: Invalid file for flashing.\n"
            "error: request failed\n"
            "critical: gone\n"
            "info: Downloading\n");
  quorixlib::set_log_sinks(saved);
  // Leaves the overall level at warn, as the concurrency test below also does on exit.
  quorixlib::set_log_level(spdlog::level::warn);
}

// Counts the records it receives.
struct CountingSink final : spdlog::sinks::base_sink<std::mutex> {
  // The counter is atomic because the main thread reads it while writer threads may still have
  // touched it.
  std::atomic<long> count{0};
  // `base_sink` calls this while holding its `std::mutex`. Records reaching the same sink are
  // therefore counted one at a time.
  void sink_it_(const spdlog::details::log_msg&) override { ++count; }
  void flush_() override {}
};

TEST(Logging, SinksAndLevelsChangeSafelyWhileOtherThreadsLog) {
  const auto saved = quorixlib::log_sinks();
  quorixlib::set_log_level(spdlog::level::info);
  // Two sinks let the loop below swap between two lists, and the check at the end add both counts.
  auto a = std::make_shared<CountingSink>();
  auto b = std::make_shared<CountingSink>();
  quorixlib::set_log_sinks({a});

  constexpr int kThreads = 4;
  constexpr long kEach = 20000;
  // Holds the number of threads still logging; the swapping loop stops once it reaches zero.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads log on http and even ones on flash. Only tftp's level is toggled below, so
      // none of these warn records is ever filtered.
      auto component = t % 2 ? LogComponent::http : LogComponent::flash;
      for (long i = 0; i < kEach; ++i) logger(component).warn("record {}", i);
      --running;
    });
  }
  // Swap the list back and forth, and change levels, for as long as they log.
  for (long swaps = 0; running > 0 && swaps < 1000000; ++swaps) {
    // Each pass replaces the whole list. The cap of a million passes ends the loop even if the
    // loggers are slow to finish.
    quorixlib::set_log_sinks(swaps % 2 ? std::vector<spdlog::sink_ptr>{a} : std::vector<spdlog::sink_ptr>{b});
    quorixlib::set_log_level(LogComponent::tftp, swaps % 2 ? spdlog::level::info : spdlog::level::err);
  }
  // After the join, all 4 × 20000 = 80000 records must be counted exactly once across a and b.
  for (auto& thread : threads) thread.join();
  // Every record reached exactly one of the two lists.
  EXPECT_EQ(a->count + b->count, kThreads * kEach);

  quorixlib::set_log_sinks(saved);
  quorixlib::set_log_level(spdlog::level::warn);
}

}  // namespace
