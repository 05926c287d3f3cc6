#pragma once
// The progress of many devices at once (the update command), on stderr.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/progress.hpp"

namespace zqtools {

// On a terminal: one line per running device (host, phase, percent), the whole
// block redrawn in place, at most ten times a second, and never taller than
// the terminal (the devices that do not fit are counted on a last line, "+N
// more"). Elsewhere (a pipe, a log file): one line each time a device enters a
// new phase, and one with its result. Safe to call from the devices' threads.
class FleetProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;

  static constexpr std::chrono::milliseconds kMinRedrawInterval = ProgressBar::kMinRedrawInterval;

  // columns: the terminal's width (lines are cut to fit, so that the cursor
  // arithmetic of a redraw holds); 0 for no terminal.
  FleetProgress(Writer write, bool terminal, std::size_t columns = 80,
                std::function<Clock::time_point()> now = Clock::now);

  // The terminal's size now (rows 0: unknown, no limit). A change is drawn at the next redraw.
  void resize(std::size_t columns, std::size_t rows);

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
  std::size_t rows_ = 0;
  std::function<Clock::time_point()> now_;
  std::map<std::size_t, Running> running_;  // by host order
  std::size_t drawn_lines_ = 0;
  bool changed_ = false;
  std::optional<Clock::time_point> last_drawn_;
};

}  // namespace zqtools
