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

// The progress of many devices at once (the update command), on stderr. On a
// terminal: one line per running device (host, phase, percent), the whole
// block redrawn in place, at most ten times a second. Elsewhere (a pipe, a log
// file): one line each time a device enters a new phase, and one with its
// result. Safe to call from the devices' threads.
class FleetProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;

  static constexpr std::chrono::milliseconds kMinRedrawInterval = ProgressBar::kMinRedrawInterval;

  // columns: the terminal's width (lines are cut to fit, so that the cursor
  // arithmetic of a redraw holds); 0 for no terminal.
  FleetProgress(Writer write, bool terminal, std::size_t columns = 80,
                std::function<Clock::time_point()> now = Clock::now);

  // Device `index` (its place in the host list) enters `phase`.
  void phase(std::size_t index, const std::string& host, const std::string& phase);
  // Percent of the transfer of a running device (TFTP blocks or HTTP bytes).
  void percent(std::size_t index, double percent);
  // The device is done: its line goes (terminal) or its result is written.
  void done(std::size_t index, const std::string& host, const std::string& result);
  // A line of its own, above the running devices.
  void message(std::string_view line);

  // Terminal: draws the running devices when something changed and the last
  // drawing is 100 ms old. The caller ticks it (a timer thread).
  void redraw();
  // Terminal: removes the block of running devices from the screen.
  void clear();

 private:
  struct Running {
    std::string host, phase;
    double percent = -1;  // none yet
  };
  void draw_locked();
  void erase_locked();

  std::mutex mutex_;
  Writer write_;
  bool terminal_;
  std::size_t columns_;
  std::function<Clock::time_point()> now_;
  std::map<std::size_t, Running> running_;  // by host order
  std::size_t drawn_lines_ = 0;
  bool changed_ = false;
  std::optional<Clock::time_point> last_drawn_;
};

}  // namespace zqtools
