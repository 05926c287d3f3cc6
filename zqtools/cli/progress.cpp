#include "cli/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zqtools {
namespace {

std::string size_text(double bytes) {
  if (bytes >= 1024.0 * 1024.0) return fmt::format("{:.1f} MB", bytes / (1024.0 * 1024.0));
  return fmt::format("{:.0f} kB", bytes / 1024.0);
}

std::string duration_text(double seconds) {
  const auto whole = std::llround(seconds);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace

ProgressBar::ProgressBar(Writer write, std::uint64_t file_size, std::function<Clock::time_point()> now)
    : write_(std::move(write)), file_size_(file_size), now_(std::move(now)) {}

ProgressBar::~ProgressBar() { finish(); }

std::string ProgressBar::render(double percent, std::uint64_t bytes_done, std::uint64_t bytes_total,
                                double seconds_elapsed) {
  constexpr int width = 30;
  percent = std::clamp(percent, 0.0, 100.0);
  const int filled = static_cast<int>(percent / 100.0 * width + 0.5);
  std::string line = fmt::format("[{}{}] {:5.1f} % {}/{}", std::string(filled, '#'), std::string(width - filled, ' '),
                                 percent, size_text(static_cast<double>(bytes_done)),
                                 size_text(static_cast<double>(bytes_total)));
  // A rate needs some time and some bytes behind it to mean anything.
  if (seconds_elapsed >= 0.2 && bytes_done > 0) {
    const double rate = static_cast<double>(bytes_done) / seconds_elapsed;
    line += fmt::format(", {}/s", size_text(rate));
    if (bytes_done < bytes_total)
      line += fmt::format(", {} left", duration_text(static_cast<double>(bytes_total - bytes_done) / rate));
  }
  return line;
}

void ProgressBar::update(std::uint64_t done, std::uint64_t total, double percent, std::string_view unit) {
  if (done > total || total == 0) return;  // the empty closing TFTP block
  const auto now = now_();
  if (!started_) started_ = now;
  const bool complete = done == total;
  if (complete && complete_drawn_) return;  // the HTTP way reports its end twice
  if (!complete && last_drawn_ && now - *last_drawn_ < kMinRedrawInterval) return;

  std::uint64_t bytes_done = done, bytes_total = total;
  if (unit == "packet") {
    bytes_total = file_size_ ? file_size_ : total * kTftpBlockSize;
    bytes_done = std::min(done * kTftpBlockSize, bytes_total);
  }
  std::string line = render(percent, bytes_done, bytes_total, std::chrono::duration<double>(now - *started_).count());
  // Blanks over the rest of a longer earlier line.
  const std::size_t width = line.size();
  if (width < last_width_) line.append(last_width_ - width, ' ');
  last_width_ = width;
  write_("\r" + line);
  last_drawn_ = now;
  complete_drawn_ = complete;
}

void ProgressBar::finish() {
  if (last_drawn_) write_("\n");
  last_drawn_.reset();
  started_.reset();
  last_width_ = 0;
  complete_drawn_ = false;
}

FleetProgress::FleetProgress(Writer write, bool terminal, std::size_t columns,
                             std::function<Clock::time_point()> now)
    : write_(std::move(write)), terminal_(terminal), columns_(columns), now_(std::move(now)) {}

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
  std::size_t host_width = 0;
  for (const auto& [index, line] : running_) host_width = std::max(host_width, line.host.size());
  std::string block;
  for (const auto& [index, line] : running_) {
    std::string text = fmt::format("{:<{}}  {}", line.host, host_width, line.phase);
    if (line.percent >= 0) text += fmt::format(" {:3.0f} %", line.percent);
    // A line wider than the terminal would wrap and spoil the next redraw.
    if (columns_ > 1 && text.size() > columns_ - 1) text.resize(columns_ - 1);
    block += text + "\n";
  }
  if (!block.empty()) write_(block);
  drawn_lines_ = running_.size();
  changed_ = false;
  last_drawn_ = now_();
}

}  // namespace zqtools
