// Many devices flashed at once from the flasher panel: 20 simulated devices (TFTP, 1 MiB each)
// started together against one alone, as wall time, and the event loop's worst delay while they
// run (a 5 ms timer that reports how late it fires). Runs the real panel offscreen against zqsim
// on loopback addresses of this process.
//   bench_flasher_panel [DEVICES] [KIB]
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware_file.hpp"
#include "gui/flash_task.hpp"
#include "gui/flasher_panel.hpp"
#include "gui/window.hpp"
#include "zqsim.hpp"

namespace {

struct Run {
  double seconds = 0;
  double worst_delay_ms = 0;
  bool all_flashed = true;
};

// Starts one flash per address at once and waits until every task has ended.
Run flash_all(zqtools::gui::ZQTools& window, const std::vector<std::string>& addresses, const QString& firmware) {
  auto* panel = window.flash;
  const std::size_t first = panel->flash_tasks.size();
  QElapsedTimer clock;
  clock.start();
  // The loop's pulse: a timer every 5 ms; lateness beyond that is time the window stood still.
  Run run;
  QElapsedTimer beat;
  beat.start();
  QTimer pulse;
  pulse.setInterval(5);
  QObject::connect(&pulse, &QTimer::timeout, [&] {
    run.worst_delay_ms = std::max(run.worst_delay_ms, beat.nsecsElapsed() / 1e6 - 5.0);
    beat.restart();
  });
  pulse.start();
  window.vars.firmware.set(firmware);
  for (const auto& address : addresses) {
    window.vars.ip_address.set(QString::fromStdString(address));
    panel->start_flash();
  }
  const auto ended = [&] {
    for (std::size_t i = first; i < panel->flash_tasks.size(); ++i)
      if (panel->flash_tasks[i]->active) return false;
    return true;
  };
  while (!ended() && clock.elapsed() < 300000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  run.seconds = clock.nsecsElapsed() / 1e9;
  pulse.stop();
  for (std::size_t i = first; i < panel->flash_tasks.size(); ++i)
    run.all_flashed = run.all_flashed && panel->flash_tasks[i]->details.back().level == "SUCCESS";
  // The result boxes do not block; close them so the next round starts clean.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget)) box->close();
  return run;
}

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
  zqtest::Zqsim sim({"ip=" + addresses[0] + ",hw=3.5,sw=1.49,upgr=1,reboot_s=0,count=" + std::to_string(devices)});
  const zqtest::FirmwareFile firmware(kib * 1024);
  const QString file = QString::fromStdString(firmware.path().string());

  zqtools::gui::ZQTools window;
  window.show();
  const Run alone = flash_all(window, {addresses[0]}, file);
  const Run together = flash_all(window, addresses, file);
  int received = 0;
  for (const auto& e : sim.events())
    if (e.value("event", "") == "firmware" && e.value("sha256", "") == firmware.sha256()) ++received;

  std::printf("flasher panel: %d devices, TFTP, %zu KiB each\n", devices, kib);
  std::printf("  one device alone:      %.2f s (worst event-loop delay %.1f ms)\n", alone.seconds,
              alone.worst_delay_ms);
  std::printf("  %d devices at once:    %.2f s (worst event-loop delay %.1f ms)\n", devices, together.seconds,
              together.worst_delay_ms);
  std::printf("  wall-time ratio:       %.2f (target <= 3)\n", together.seconds / alone.seconds);
  std::printf("  worst event-loop delay while %d run: %.1f ms (target <= 50)\n", devices, together.worst_delay_ms);
  std::printf("  files received intact: %d of %d\n", received, devices + 1);
  window.on_destroy();
  return alone.all_flashed && together.all_flashed && received == devices + 1 ? 0 : 1;
}
