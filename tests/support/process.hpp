#pragma once
// Running programs from tests: captured output, exit status and a time bound.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zqtest {

struct ProcessResult {
  int exit_code = -1;     // the exit status, or -1 when ended by a signal
  int signal = 0;         // the signal that ended it, 0 if none
  bool timed_out = false; // it was killed because it ran past its time
  std::string out;
  std::string err;
  std::string describe() const;  // for failure messages
};

// Runs argv[0] (looked up in PATH) with the arguments, feeds `input` on its
// standard input, and waits at most `timeout`; a program still running then is
// killed (SIGKILL) and reported with timed_out.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input = {});

// Runs this build's zqtools with `args`.
ProcessResult run_zqtools(std::vector<std::string> args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program that runs beside the test (a simulator, a server). Its output is
// collected all the time, so it never blocks on a full pipe.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();  // stop()
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the standard output holds `text`, the program ends, or the time is up.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
  bool running();
  std::string out();
  std::string err();
  // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns status and output.
  ProcessResult stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  void reap(bool block);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool streams_closed_ = false;
  bool reaped_ = false;
  int status_ = 0;
  ProcessResult result_;
};

}  // namespace zqtest
