#include "cli/update_progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zqtools {

FleetProgress::FleetProgress(Writer write, bool terminal, std::size_t columns,
                             std::function<Clock::time_point()> now)
    : write_(std::move(write)), terminal_(terminal), columns_(columns), now_(std::move(now)) {}

void FleetProgress::resize(std::size_t columns, std::size_t rows) {
  std::lock_guard lock(mutex_);
  if (columns == columns_ && rows == rows_) return;
  columns_ = columns;
  rows_ = rows;
  changed_ = true;
}

void FleetProgress::phase(std::size_t index, const std::string& host, const std::string& phase) {
  std::lock_guard lock(mutex_);
  auto& line = running_[index];
  if (line.host == host && line.phase == phase) return;
  line.host = host;
  line.phase = phase;
  line.percent = -1;
  changed_ = true;
  if (!terminal_) write_(host + ": " + phase + "\n");
}

void FleetProgress::percent(std::size_t index, double percent) {
  if (!terminal_) return;
  std::lock_guard lock(mutex_);
  auto it = running_.find(index);
  if (it == running_.end()) return;
  // Whole percents are enough on the screen; finer steps only cost redraws.
  const double shown = std::floor(std::clamp(percent, 0.0, 100.0));
  if (shown == it->second.percent) return;
  it->second.percent = shown;
  changed_ = true;
}

void FleetProgress::done(std::size_t index, const std::string& host, const std::string& result) {
  std::lock_guard lock(mutex_);
  running_.erase(index);
  changed_ = true;
  if (!terminal_) write_(host + ": " + result + "\n");
}

void FleetProgress::message(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!terminal_) {
    write_(std::string(line) + "\n");
    return;
  }
  erase_locked();
  write_(std::string(line) + "\n");
  draw_locked();
}

void FleetProgress::redraw() {
  if (!terminal_) return;
  std::lock_guard lock(mutex_);
  if (!changed_) return;
  if (last_drawn_ && now_() - *last_drawn_ < kMinRedrawInterval) return;
  erase_locked();
  draw_locked();
}

void FleetProgress::clear() {
  if (!terminal_) return;
  std::lock_guard lock(mutex_);
  erase_locked();
}

void FleetProgress::erase_locked() {
  // Back to the start of the block's first line, and away with everything below.
  if (drawn_lines_ > 0) write_(fmt::format("\x1b[{}F\x1b[J", drawn_lines_));
  drawn_lines_ = 0;
}

void FleetProgress::draw_locked() {
  // A block taller than the terminal would scroll its top away, and each
  // redraw would leave a copy of it behind: one row stays for the cursor, and
  // the devices beyond the last row are counted instead.
  std::size_t shown = running_.size();
  std::size_t more = 0;
  if (rows_ > 0 && running_.size() > std::max<std::size_t>(rows_ - 1, 1)) {
    shown = std::max<std::size_t>(rows_ - 1, 1) - 1;
    more = running_.size() - shown;
  }
  std::size_t host_width = 0, k = 0;
  for (const auto& [index, line] : running_) {
    if (k++ == shown) break;
    host_width = std::max(host_width, line.host.size());
  }
  auto fitted = [this](std::string text) {
    // A line wider than the terminal would wrap and spoil the next redraw.
    if (columns_ > 1 && text.size() > columns_ - 1) text.resize(columns_ - 1);
    return text + "\n";
  };
  std::string block;
  k = 0;
  for (const auto& [index, line] : running_) {
    if (k++ == shown) break;
    std::string text = fmt::format("{:<{}}  {}", line.host, host_width, line.phase);
    if (line.percent >= 0) text += fmt::format(" {:3.0f} %", line.percent);
    block += fitted(std::move(text));
  }
  if (more > 0) block += fitted(fmt::format("+{} more", more));
  if (!block.empty()) write_(block);
  drawn_lines_ = shown + (more > 0 ? 1 : 0);
  changed_ = false;
  last_drawn_ = now_();
}

}  // namespace zqtools
