// The discovery panel with 500 answers: the time to fill the list once a run
// has ended, and the time of one filter keystroke over the 500 rows, each
// including the list's repaint. The answers come from a real discovery of 500
// zqsim devices in the network lab (needs root); the window runs offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui/discovery_panel.hpp"
#include "gui/window.hpp"
#include "lab.hpp"
#include "quorixlib/discovery.hpp"

namespace {

constexpr int kDevices = 500;
constexpr int kRounds = 5;

double ms(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A lab that cannot be set up ends with 0, so the run counts as skipped, not failed.
  if (const std::string why = zqtest::lab_unavailable_reason(); !why.empty()) {
    fmt::print("bench_gui_discovery_panel skipped: {}\n", why);
    return 0;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  std::vector<quorixlib::DeviceRecord> records;
  try {
    zqtest::Lab lab({.host_cidr = "10.200.1.250/23", .gateway = "10.200.1.251"});
    std::vector<std::string> devices;
    for (int k = 0; k < kDevices; ++k)
      devices.push_back(fmt::format("10.200.{}.{}/23", k < 255 ? 0 : 1, k < 255 ? k + 1 : k - 255));
    lab.add_device_addresses(devices);
    auto zqsim = lab.start_zqsim({"--device", fmt::format("ip=10.200.0.1,prefix=23,name=Burst,count={}", kDevices)});
    // The discovery runs with a 1 s limit in the host namespace, and its records are returned out
    // of it; the lab and zqsim end with this block, and the records outlive them.
    records = lab.in_namespace(lab.host_ns(), [] { return quorixlib::run_discovery(1); });
  } catch (const std::exception& error) {
    fmt::print("bench_gui_discovery_panel failed: {}\n", error.what());
    return 1;
  }
  fmt::print("discovery panel, {} answers from the lab ({} asked for), offscreen, {} rounds\n", records.size(),
             kDevices, kRounds);
  // Any answer lost ends the run with 1 before a window is made, so the panel is always timed with
  // exactly 500 rows.
  if (records.size() != kDevices) return 1;

  QApplication app(argc, argv);
  QTemporaryDir home;
  // Set before the window is built, so the window's settings go to the temporary directory.
  qputenv("ZQTOOLS_HOME", home.path().toUtf8());
  zqtools::gui::ZQTools window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  auto* panel = window.discovery;
  // Built once, so every round hands finish_discovery the same 500 records.
  const zqtools::gui::DiscoveryResult result{records, {}};

  std::vector<double> fills;
  for (int round = 0; round < kRounds; ++round) {
    QElapsedTimer timer;
    timer.start();
    panel->finish_discovery(result);
    // repaint draws at once instead of queueing a paint, so the measured time includes drawing the
    // list.
    panel->tree->viewport()->repaint();
    fills.push_back(ms(timer));
    // Events left over from the fill are handled here, outside the timed part.
    QApplication::processEvents();
  }

  // Sorted by address while typing, the harder case: each keystroke re-sorts.
  panel->tree->sort("ip_address");
  std::vector<double> keys;
  // Sixteen characters typed and then erased make 32 keystrokes a round, 160 samples over the 5
  // rounds.
  const QString typed = QStringLiteral("burst 10.200.1.1");
  for (int round = 0; round < kRounds; ++round) {
    for (const QChar c : typed) {
      QElapsedTimer timer;
      timer.start();
      QTest::keyClick(panel->inp_filter, c.toLatin1());
      panel->tree->viewport()->repaint();
      keys.push_back(ms(timer));
    }
    // As many backspaces as characters typed empty the filter, so every round starts from the full
    // list.
    for (qsizetype i = 0; i < typed.size(); ++i) {
      QElapsedTimer timer;
      timer.start();
      QTest::keyClick(panel->inp_filter, Qt::Key_Backspace);
      panel->tree->viewport()->repaint();
      keys.push_back(ms(timer));
    }
    QApplication::processEvents();
  }
  const double fill_worst = *std::max_element(fills.begin(), fills.end());
  const double key_worst = *std::max_element(keys.begin(), keys.end());
  // Only the worst samples decide the verdict; a missed target ends with 2, a failure with 1.
  const bool ok = fill_worst <= 100 && key_worst <= 16;
  fmt::print("fill the list:      median {:.2f} ms, worst {:.2f} ms  (target <= 100 ms)\n", median(fills), fill_worst);
  fmt::print("filter keystroke:   median {:.2f} ms, worst {:.2f} ms over {} keystrokes  (target <= 16 ms)\n",
             median(keys), key_worst, keys.size());
  fmt::print("{}\n", ok ? "ok" : "MISSED TARGET");
  window.close();
  return ok ? 0 : 2;
}
