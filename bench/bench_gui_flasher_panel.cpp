// Many devices flashed at once from the flasher panel: 20 simulated devices (TFTP, 1 MiB each)
// started together against one alone, as wall time, and the event loop's worst delay while they
// run (a 5 ms timer that reports how late it fires). Runs the real panel offscreen against zqsim
// on loopback addresses of this process. Each simulated bootloader takes 2 ms to write a block
// before it acknowledges it, as a real one writing to flash does; without that wait, lock-step
// TFTP over loopback keeps a core busy per transfer and the runs only measure this machine's
// cores. The CPU time that the runs take (this process and zqsim) is printed too, and where the
// event loop's thread spent its worst delay: running, ready to run but without a core, or
// blocked. Run it beside busy programs to see the window under load, for example two CPU hogs:
//   (while :; do :; done) & (while :; do :; done) & bench_gui_flasher_panel 1 4096; kill %1 %2
//   bench_gui_flasher_panel [DEVICES] [KIB]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware_file.hpp"
#include "gui/flash_task.hpp"
#include "gui/flasher_panel.hpp"
#include "gui/window.hpp"
#include "cpu_time.hpp"
#include "zqsim.hpp"

namespace {

using zqtest::process_cpu_seconds;
using zqtest::thread_cpu_seconds;

// Where the event loop's thread spent the time of its worst delay, from the scheduler's own
// counts (/proc/thread-self/schedstat): running, waiting for a core while ready to run, and the
// rest, blocked (a lock or a wait that a timer's turn should not have met).
struct Stall {
  double running_ms = 0;
  double ready_ms = 0;
  double blocked_ms = 0;
};

struct SchedCounts {
  double running_ns = 0;
  double ready_ns = 0;
};

SchedCounts sched_counts() {
  std::ifstream file("/proc/thread-self/schedstat");
  SchedCounts counts;
  file >> counts.running_ns >> counts.ready_ns;
  return counts;
}

struct Run {
  double seconds = 0;
  double worst_delay_ms = 0;
  Stall worst_stall;
  double cpu_window = 0;  // this process: the window and its flash jobs
  double cpu_loop = 0;    // of that, the event loop's thread
  double cpu_devices = 0;  // zqsim
  bool all_flashed = true;
};

// User and system time of another process, from /proc (fields 14 and 15 of its stat line).
double other_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k)
    if (k >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts one flash per address at once and waits until every task has ended.
Run flash_all(zqtools::gui::ZQTools& window, const std::vector<std::string>& addresses, const QString& firmware,
              pid_t sim) {
  auto* panel = window.flash;
  const double window_before = process_cpu_seconds(), devices_before = other_cpu_seconds(sim);
  const double loop_before = thread_cpu_seconds();
  const std::size_t first = panel->flash_tasks.size();
  QElapsedTimer clock;
  clock.start();
  // The loop's pulse: a timer every 5 ms; lateness beyond that is time the window stood still.
  Run run;
  QElapsedTimer beat;
  beat.start();
  SchedCounts counted = sched_counts();
  QTimer pulse;
  pulse.setInterval(5);
  QObject::connect(&pulse, &QTimer::timeout, [&] {
    const double interval_ms = beat.nsecsElapsed() / 1e6;
    const SchedCounts now = sched_counts();
    if (interval_ms - 5.0 > run.worst_delay_ms) {
      run.worst_delay_ms = interval_ms - 5.0;
      run.worst_stall.running_ms = (now.running_ns - counted.running_ns) / 1e6;
      run.worst_stall.ready_ms = (now.ready_ns - counted.ready_ns) / 1e6;
      run.worst_stall.blocked_ms =
          std::max(0.0, interval_ms - run.worst_stall.running_ms - run.worst_stall.ready_ms);
    }
    counted = now;
    beat.restart();
  });
  pulse.start();
  window.vars.firmware.set(firmware);
  // One start per turn of the event loop, as clicks come: all within a few milliseconds.
  std::size_t started = 0;
  std::function<void()> start_next = [&] {
    window.vars.ip_address.set(QString::fromStdString(addresses[started++]));
    panel->start_flash();
    if (started < addresses.size()) QTimer::singleShot(0, start_next);
  };
  QTimer::singleShot(0, start_next);
  const auto ended = [&] {
    if (started < addresses.size()) return false;
    for (std::size_t i = first; i < panel->flash_tasks.size(); ++i)
      if (panel->flash_tasks[i]->active) return false;
    return true;
  };
  // A real event loop, idle between events as the window's own: a polling loop here would
  // take a core from the runs it measures.
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (ended() || clock.elapsed() > 300000) loop.quit();
  });
  check.start(10);
  if (!ended()) loop.exec();
  run.seconds = clock.nsecsElapsed() / 1e9;
  run.cpu_window = process_cpu_seconds() - window_before;
  run.cpu_devices = other_cpu_seconds(sim) - devices_before;
  run.cpu_loop = thread_cpu_seconds() - loop_before;
  pulse.stop();
  // Not measured: each device is asked once after its flash; those probes end before the next
  // round, so that they do not count there.
  QObject::disconnect(&check, nullptr, nullptr, nullptr);
  QObject::connect(&check, &QTimer::timeout, [&] {
    bool checking = false;
    for (std::size_t i = first; i < panel->flash_tasks.size(); ++i) checking = checking || panel->flash_tasks[i]->checking;
    if (!checking || clock.elapsed() > 300000) loop.quit();
  });
  loop.exec();
  check.stop();
  for (std::size_t i = first; i < panel->flash_tasks.size(); ++i)
    run.all_flashed = run.all_flashed && !panel->flash_tasks[i]->active &&
                      panel->flash_tasks[i]->details.back().message == "Firmware successfully flashed.";
  // The result boxes do not block; close them so the next round starts clean.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget)) box->close();
  // Closed boxes delete themselves later; deleting twenty at once is this harness's doing, not
  // the window's, and must not fall into the next round's measurement.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return run;
}

// The round of median wall time, and the worst event-loop delay of all rounds.
Run typical(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run run = runs[runs.size() / 2];
  for (const Run& r : runs) {
    if (r.worst_delay_ms > run.worst_delay_ms) run.worst_stall = r.worst_stall;
    run.worst_delay_ms = std::max(run.worst_delay_ms, r.worst_delay_ms);
    run.all_flashed = run.all_flashed && r.all_flashed;
  }
  return run;
}

constexpr int kRounds = 3;

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::size_t kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("ZQTOOLS_HOME", home.path().toUtf8());
  qputenv("ZQ_VERIFY_TIMEOUT_S", "0");  // the check after the flash is not what is measured
  QApplication app(argc, argv);

  std::vector<std::string> addresses;
  for (int k = 1; k <= devices; ++k) addresses.push_back(zqtest::sim_address(k));
  zqtest::Zqsim sim({"ip=" + addresses[0] + ",hw=3.5,sw=1.49,upgr=1,reboot_s=0,block_ms=2,count=" + std::to_string(devices)});
  const zqtest::FirmwareFile firmware(kib * 1024);
  const QString file = QString::fromStdString(firmware.path().string());

  zqtools::gui::ZQTools window;
  window.show();
  const pid_t pid = sim.process().pid();
  // A first flash pays for what a process does once (the first result box, fonts, the
  // library's set-up); it is not part of either figure.
  const Run warm_up = flash_all(window, {addresses[0]}, file, pid);
  // Other work on the machine moves single rounds a lot: the median of a few.
  std::vector<Run> alone_runs, together_runs;
  for (int round = 0; round < kRounds; ++round) {
    alone_runs.push_back(flash_all(window, {addresses[0]}, file, pid));
    together_runs.push_back(flash_all(window, addresses, file, pid));
  }
  const Run alone = typical(alone_runs);
  const Run together = typical(together_runs);
  int received = 0;
  for (const auto& e : sim.events())
    if (e.value("event", "") == "firmware" && e.value("sha256", "") == firmware.sha256()) ++received;

  std::printf("flasher panel: %d devices, TFTP, %zu KiB each; median of %d rounds, worst delay of all\n", devices,
              kib, kRounds);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto line = [](const char* what, const Run& run) {
    std::printf("  %-22s %.2f s (worst event-loop delay %.1f ms; CPU: window %.2f s, of it event loop %.2f s; zqsim %.2f s)\n",
                what, run.seconds, run.worst_delay_ms, run.cpu_window, run.cpu_loop, run.cpu_devices);
    std::printf("  %-22s the worst delay's turn: %.1f ms running, %.1f ms ready to run but without a core, %.1f ms blocked\n",
                "", run.worst_stall.running_ms, run.worst_stall.ready_ms, run.worst_stall.blocked_ms);
  };
  line("one device alone:", alone);
  line((std::to_string(devices) + " devices at once:").c_str(), together);
  std::printf("  wall-time ratio:       %.2f (target <= 3)\n", together.seconds / alone.seconds);
  std::printf("  worst event-loop delay while %d run: %.1f ms (target <= 50)\n", devices, together.worst_delay_ms);
  // The CPU that the runs need, spread over every core, is the least wall time they can take.
  std::printf("  least possible ratio on %u cores from the CPU used: %.2f (window and zqsim), %.2f (window only)\n",
              cores, (together.cpu_window + together.cpu_devices) / cores / alone.seconds,
              together.cpu_window / cores / alone.seconds);
  const int expected = 1 + kRounds * (1 + devices);
  std::printf("  files received intact: %d of %d\n", received, expected);
  window.on_destroy();
  return warm_up.all_flashed && alone.all_flashed && together.all_flashed && received == expected ? 0 : 1;
}
