#pragma once
// The flash command's progress bar: one line, redrawn in place at most ten
// times a second, with bytes sent, rate and time left, for both ways of
// flashing (TFTP blocks and HTTP bytes).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zqtools {

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;

  static constexpr std::chrono::milliseconds kMinRedrawInterval{100};
  static constexpr std::uint64_t kTftpBlockSize = 512;

  // file_size: the firmware's size in bytes, which turns TFTP block counts
  // into bytes (the last block is short). `now` is the clock (tests give
  // their own).
  ProgressBar(Writer write, std::uint64_t file_size, std::function<Clock::time_point()> now = Clock::now);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // A progress report of the flasher: (done, total, percent, "packet" or "B").
  // Redraws when 100 ms have passed since the last drawing, or when the
  // transfer is complete.
  void update(std::uint64_t done, std::uint64_t total, double percent, std::string_view unit);
  // Ends the bar's line, if anything was drawn.
  void finish();

  // The text of one drawing (without the leading carriage return).
  static std::string render(double percent, std::uint64_t bytes_done, std::uint64_t bytes_total,
                            double seconds_elapsed);

 private:
  Writer write_;
  std::uint64_t file_size_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> started_, last_drawn_;
  std::size_t last_width_ = 0;
  bool complete_drawn_ = false;
};

}  // namespace zqtools
