// The flash command's progress bar: how often it redraws, and what it shows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/progress.hpp"
#include "cli/update_progress.hpp"

namespace {

using zqtools::ProgressBar;
using namespace std::chrono_literals;

struct Recorder {
  std::vector<std::string> drawn;
  ProgressBar::Clock::time_point now{};
  ProgressBar bar(std::uint64_t file_size) {
    return ProgressBar([this](std::string_view text) { drawn.emplace_back(text); }, file_size, [this] { return now; });
  }
};

// A 3 MB file over TFTP reports 6144 blocks; over 2 s that is one report
// every 0.33 ms. The bar draws at most once per 100 ms, plus its last state.
TEST(ProgressBar, RedrawsAtMostTenTimesASecondAndAlwaysShowsTheEnd) {
  constexpr std::uint64_t size = 3 * 1024 * 1024, blocks = size / 512;
  for (const char* unit : {"packet", "B"}) {
    SCOPED_TRACE(unit);
    Recorder recorder;
    std::size_t output = 0;
    {
      auto bar = recorder.bar(size);
      const std::uint64_t total = std::string(unit) == "B" ? size : blocks;
      const auto step = 2000ms * 1.0 / blocks;
      for (std::uint64_t i = 1; i <= blocks; ++i) {
        recorder.now = ProgressBar::Clock::time_point{} + std::chrono::duration_cast<ProgressBar::Clock::duration>(step * i);
        const std::uint64_t done = std::string(unit) == "B" ? i * 512 : i;
        bar.update(done, total, 100.0 * done / total, unit);
      }
      // The TFTP way's closing empty block and the HTTP way's repeated end change nothing.
      bar.update(total + 1, total, 100.0 * (total + 1) / total, unit);
      bar.update(total, total, 100.0, unit);
    }
    ASSERT_GE(recorder.drawn.size(), 2u);
    // 2 s: at most 20 timed redraws, the final one, and the closing line break.
    EXPECT_LE(recorder.drawn.size(), 22u);
    EXPECT_GE(recorder.drawn.size(), 15u) << "the bar should keep moving";
    for (const auto& text : recorder.drawn) output += text.size();
    EXPECT_LT(output, 3000u);
    EXPECT_NE(recorder.drawn[recorder.drawn.size() - 2].find("100.0 % 3.0 MB/3.0 MB"), std::string::npos)
        << recorder.drawn[recorder.drawn.size() - 2];
    EXPECT_EQ(recorder.drawn.back(), "\n");
  }
}

TEST(ProgressBar, ShowsBytesRateAndTimeLeftForBothWays) {
  // TFTP: blocks turn into bytes of the file; the last block is short.
  Recorder tftp;
  {
    auto bar = tftp.bar(1000 * 1024 + 100);
    bar.update(1, 2001, 0.05, "packet");
    tftp.now += 2s;
    bar.update(1000, 2001, 49.98, "packet");  // 500 kB in 2 s
    tftp.now += 2s;
    bar.update(2001, 2001, 100.0, "packet");
  }
  ASSERT_EQ(tftp.drawn.size(), 4u);
  EXPECT_NE(tftp.drawn[1].find(" 50.0 % 500 kB/1000 kB, 250 kB/s, 0:02 left"), std::string::npos) << tftp.drawn[1];
  EXPECT_NE(tftp.drawn[2].find("100.0 % 1000 kB/1000 kB, 250 kB/s"), std::string::npos) << tftp.drawn[2];
  EXPECT_EQ(tftp.drawn[2].find("left"), std::string::npos) << tftp.drawn[2];

  // HTTP: bytes as they are; a shorter line blanks out the rest of a longer one.
  Recorder http;
  {
    auto bar = http.bar(0);
    bar.update(0, 4 * 1024 * 1024, 0.0, "B");
    http.now += 1s;
    bar.update(1024 * 1024, 4 * 1024 * 1024, 25.0, "B");
  }
  ASSERT_EQ(http.drawn.size(), 3u);
  EXPECT_EQ(http.drawn[0].rfind("\r[", 0), 0u);
  EXPECT_NE(http.drawn[1].find(" 25.0 % 1.0 MB/4.0 MB, 1.0 MB/s, 0:03 left"), std::string::npos) << http.drawn[1];
}

}  // namespace

namespace {

using zqtools::FleetProgress;

struct FleetRecorder {
  std::string written;
  FleetProgress::Clock::time_point now{};
  FleetProgress progress(bool terminal) {
    return FleetProgress([this](std::string_view text) { written += text; }, terminal, 46, [this] { return now; });
  }
};

// On a terminal the running devices form one block, redrawn in place at most
// every 100 ms; a finished device leaves it; long lines are cut to the width.
TEST(FleetProgress, TerminalRedrawsTheBlockOfRunningDevicesInPlace) {
  FleetRecorder r;
  auto progress = r.progress(true);
  progress.phase(0, "10.0.0.1", "probing");
  progress.phase(1, "device-with-a-long-name.example", "flashing");
  progress.percent(1, 42.7);
  EXPECT_EQ(r.written, "");  // nothing until the timer ticks
  progress.redraw();
  // Hosts padded to the longest; a line longer than the width less one is cut.
  const std::string long_host = "device-with-a-long-name.example";
  EXPECT_EQ(r.written, "10.0.0.1" + std::string(25, ' ') + "probing\n" + long_host + "  flashing  42\n");
  r.written.clear();
  progress.percent(1, 50);
  r.now += 50ms;
  progress.redraw();
  EXPECT_EQ(r.written, "");  // too soon
  r.now += 50ms;
  progress.done(0, "10.0.0.1", "flashed");
  progress.redraw();
  EXPECT_EQ(r.written, "\x1b[2F\x1b[J" + long_host + "  flashing  50\n");
  r.written.clear();
  progress.clear();
  EXPECT_EQ(r.written, "\x1b[1F\x1b[J");
}

// Elsewhere: one line per device and phase change, and its result; no percents.
TEST(FleetProgress, ElsewhereOneLinePerPhase) {
  FleetRecorder r;
  auto progress = r.progress(false);
  progress.phase(3, "10.0.0.4", "probing");
  progress.phase(3, "10.0.0.4", "probing");
  progress.phase(3, "10.0.0.4", "flashing");
  progress.percent(3, 12);
  progress.redraw();
  progress.done(3, "10.0.0.4", "failed: no answer");
  EXPECT_EQ(r.written, "10.0.0.4: probing\n10.0.0.4: flashing\n10.0.0.4: failed: no answer\n");
}

// More devices running than the terminal has rows: the block keeps one row
// free and counts the rest on its last line, so that redraws never scroll;
// a resize is followed at the next redraw.
TEST(FleetProgress, TheBlockNeverOutgrowsTheTerminal) {
  FleetRecorder r;
  auto progress = r.progress(true);
  progress.resize(46, 4);
  for (std::size_t k = 0; k < 6; ++k) progress.phase(k, "10.0.0." + std::to_string(k + 1), "flashing");
  progress.redraw();
  EXPECT_EQ(r.written, "10.0.0.1  flashing\n10.0.0.2  flashing\n+4 more\n");
  r.written.clear();
  r.now += 100ms;
  progress.resize(46, 10);
  progress.redraw();
  EXPECT_EQ(r.written.substr(0, 7), "\x1b[3F\x1b[J");  // the three lines drawn before
  EXPECT_EQ(r.written.find("more"), std::string::npos) << r.written;
  EXPECT_NE(r.written.find("10.0.0.6  flashing\n"), std::string::npos) << r.written;
  r.written.clear();
  r.now += 100ms;
  progress.resize(46, 1);  // a single row: only the count
  progress.redraw();
  EXPECT_EQ(r.written, "\x1b[6F\x1b[J+6 more\n");
}

}  // namespace
