// Device views: 20 views open at once, each reading its simulated device every second, for
// 30 s; the devices (zqsim, third generation) answer every request 20 ms late. Measured: how late
// a 5 ms timer on the event loop fires (worst and median; targets 16 ms and 2 ms), and the CPU
// time of the window's process and of its event-loop thread (target: at most 10 % of one core).
// On a loaded machine a timer is also late because the thread waits for a core: the longest the
// loop's thread itself worked between two pulses ("loop busy") tells that apart. The same figures
// for the window alone, without views, are printed beside them. Runs the real window offscreen
// against zqsim on loopback addresses of this process; ZQ_BENCH_TRACE=1 prints every pulse
// more than 10 ms late.
//   bench_gui_device_view [VIEWS] [SECONDS]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gui/device_view.hpp"
#include "gui/window.hpp"
#include "cpu_time.hpp"
#include "zqsim.hpp"

namespace {

using zqtest::process_cpu_seconds;
using zqtest::thread_cpu_seconds;

struct Figures {
  double worst_ms = 0;
  double median_ms = 0;
  double p99_ms = 0;
  double busy_worst_ms = 0;  // the longest the loop's thread worked between two pulses
  double cpu_process = 0;  // share of one core
  double cpu_loop = 0;     // of it, the event loop's thread
  long updates = 0;        // "Updated" texts that changed on screen
};

// Runs the event loop for `seconds` with a 5 ms pulse that notes how late it fires.
Figures measure(zqtools::gui::DeviceViews& views, double seconds) {
  std::vector<double> late;
  late.reserve(static_cast<std::size_t>(seconds * 250));
  QElapsedTimer beat;
  QTimer pulse;
  pulse.setTimerType(Qt::PreciseTimer);
  pulse.setInterval(5);
  // Lateness has two causes: work on the event loop, and a loaded machine that gives the
  // thread no core. The thread's own CPU time over each gap tells them apart.
  std::vector<double> busy;
  busy.reserve(late.capacity());
  double cpu_at_beat = 0;
  QElapsedTimer since;
  since.start();
  QObject::connect(&pulse, &QTimer::timeout, [&] {
    const double cpu = thread_cpu_seconds();
    late.push_back(std::max(0.0, beat.nsecsElapsed() / 1e6 - 5.0));
    busy.push_back((cpu - cpu_at_beat) * 1e3);
    if (late.back() > 10 && qEnvironmentVariableIsSet("ZQ_BENCH_TRACE"))
      std::printf("late %.1f ms (loop busy %.1f ms) at %.2f s\n", late.back(), busy.back(), since.elapsed() / 1e3);
    cpu_at_beat = cpu;
    beat.restart();
  });
  // Reads seen on screen: a view's status text changes with each read ("Updated HH:MM:SS").
  std::map<zqtools::gui::DeviceView*, QString> last;
  Figures figures;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    for (auto* view : views.views()) {
      const QString text = view->lbl_status->text();
      if (text != last[view] && text.startsWith("Updated ")) ++figures.updates;
      last[view] = text;
    }
  });
  const double cpu_before = process_cpu_seconds(), loop_before = thread_cpu_seconds();
  QElapsedTimer clock;
  clock.start();
  beat.start();
  cpu_at_beat = thread_cpu_seconds();
  pulse.start();
  look.start(250);
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  pulse.stop();
  look.stop();
  const double wall = clock.nsecsElapsed() / 1e9;
  figures.cpu_process = (process_cpu_seconds() - cpu_before) / wall;
  figures.cpu_loop = (thread_cpu_seconds() - loop_before) / wall;
  if (busy.size() > 1) figures.busy_worst_ms = *std::max_element(busy.begin() + 1, busy.end());
  std::sort(late.begin(), late.end());
  if (!late.empty()) {
    figures.worst_ms = late.back();
    figures.median_ms = late[late.size() / 2];
    figures.p99_ms = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  }
  return figures;
}

void print(const char* what, const Figures& f) {
  std::printf("  %-22s late: worst %6.2f ms, 99th %5.2f ms, median %5.2f ms; loop busy at most %5.2f ms;"
              " CPU %4.1f %% of a core (event loop %4.1f %%)\n",
              what, f.worst_ms, f.p99_ms, f.median_ms, f.busy_worst_ms, 100 * f.cpu_process, 100 * f.cpu_loop);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("ZQTOOLS_HOME", home.path().toUtf8());
  QApplication app(argc, argv);
  zqtest::bypass_proxy_for_all_loopback();

  const std::string first = zqtest::sim_address(1);
  zqtest::Zqsim sim({"ip=" + first + ",hw=3.5,sw=1.49,tftp=0,fault=slow,slow=0.02,count=" + std::to_string(count)});

  zqtools::gui::ZQTools window;
  window.config["device_view_interval_s"] = 1;
  window.show();
  auto& views = *window.device_views;

  const Figures idle = measure(views, 10);

  for (int k = 1; k <= count; ++k) views.show_device(QString::fromStdString(zqtest::sim_address(k)));
  // Every view has read its device once before the measurement starts.
  QElapsedTimer clock;
  clock.start();
  const auto all_updated = [&] {
    for (auto* view : views.views())
      if (!view->lbl_status->text().startsWith("Updated ")) return false;
    return views.views().size() == count;
  };
  while (!all_updated() && clock.elapsed() < 60000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  if (!all_updated()) {
    std::fprintf(stderr, "bench_gui_device_view: not every view read its device within 60 s\n");
    return 1;
  }
  // The first reads' pictures are drawn before the measurement starts.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 3000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  const Figures reading = measure(views, seconds);

  std::printf("device views: %d open, each reading every 1 s a device that answers 20 ms late, for %.0f s\n", count,
              seconds);
  print("window alone (10 s):", idle);
  print((std::to_string(count) + " views reading:").c_str(), reading);
  std::printf("  reads shown: %ld (%.1f per view per second)\n", reading.updates,
              reading.updates / (count * seconds));
  std::printf("  worst delay / target 16 ms: %.2f (loop busy / 16 ms: %.2f); median / target 2 ms: %.2f;"
              " CPU / target 10 %%: %.2f\n",
              reading.worst_ms / 16, reading.busy_worst_ms / 16, reading.median_ms / 2, reading.cpu_process / 0.10);
  window.on_destroy();
  return 0;
}
