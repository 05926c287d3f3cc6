/*
 * Draws the flash progress line. update turns each flasher report into bytes, skips redraws closer
 * than kMinRedrawInterval except for the complete state, and writes a carriage return plus the
 * rendered line through the writer. finish ends the line with a newline and resets all state so
 * the bar can be reused; the destructor calls it.
 */
#include "cli/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zqtools {
namespace {

// Below one MiB whole kilobytes are shown: 2048 bytes gives "2 kB" and 3145728 gives "3.0 MB".
std::string size_text(double bytes) {
  if (bytes >= 1024.0 * 1024.0) return fmt::format("{:.1f} MB", bytes / (1024.0 * 1024.0));
  return fmt::format("{:.0f} kB", bytes / 1024.0);
}

std::string duration_text(double seconds) {
  // Rounded to whole seconds, then split into minutes and seconds: 125.4 s gives "2:05".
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
  // Adding 0.5 rounds to the nearest cell: 50 % gives 15 of the 30 cells as '#'.
  const int filled = static_cast<int>(percent / 100.0 * width + 0.5);
  std::string line = fmt::format("[{}{}] {:5.1f} % {}/{}", std::string(filled, '#'), std::string(width - filled, ' '),
                                 percent, size_text(static_cast<double>(bytes_done)),
                                 size_text(static_cast<double>(bytes_total)));
  // A rate needs some time and some bytes behind it to mean anything.
  if (seconds_elapsed >= 0.2 && bytes_done > 0) {
    const double rate = static_cast<double>(bytes_done) / seconds_elapsed;
    line += fmt::format(", {}/s", size_text(rate));
    // Time left is shown only while bytes remain: the remaining bytes divided by the average rate
    // since the start.
    if (bytes_done < bytes_total)
      line += fmt::format(", {} left", duration_text(static_cast<double>(bytes_total - bytes_done) / rate));
  }
  return line;
}

void ProgressBar::update(std::uint64_t done, std::uint64_t total, double percent, std::string_view unit) {
  if (done > total || total == 0) return;  // the empty closing TFTP block
  const auto now = now_();
  // started_ is set by the first accepted report, so elapsed time and rate count from there, not
  // from construction.
  if (!started_) started_ = now;
  const bool complete = done == total;
  if (complete && complete_drawn_) return;  // the HTTP way reports its end twice
  if (!complete && last_drawn_ && now - *last_drawn_ < kMinRedrawInterval) return;

  std::uint64_t bytes_done = done, bytes_total = total;
  if (unit == "packet") {
    // TFTP reports count 512-byte blocks. With file_size 1000 and 2 blocks done, bytes_done is
    // min(1024, 1000) = 1000. Without a known size, total blocks times 512 is used.
    bytes_total = file_size_ ? file_size_ : total * kTftpBlockSize;
    bytes_done = std::min(done * kTftpBlockSize, bytes_total);
  }
  std::string line = render(percent, bytes_done, bytes_total, std::chrono::duration<double>(now - *started_).count());
  // Blanks over the rest of a longer earlier line.
  const std::size_t width = line.size();
  // A 60-character line after a 64-character one gets 4 blanks, so no old characters remain after
  // the carriage return.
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

}  // namespace zqtools
