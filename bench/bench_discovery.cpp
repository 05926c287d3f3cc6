// Discovery wall time in the network lab: the overhead over the time limit
// and the answers lost, for 1 to 64 local addresses and for a burst of 500
// devices answering one listener at once. Needs root (network namespaces).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lab.hpp"
#include "quorixlib/discovery.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTimeLimit = 1;
constexpr int kRounds = 3;

struct Figures {
  std::vector<double> overheads;
  std::vector<long> lost;
};

// Runs kRounds discoveries with default addresses in the lab's host namespace.
Figures measure(zqtest::Lab& lab, long expected) {
  Figures figures;
  for (int round = 0; round < kRounds; ++round) {
    lab.in_namespace(lab.host_ns(), [&] {
      const auto started = Clock::now();
      const auto records = quorixlib::run_discovery(kTimeLimit);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      figures.overheads.push_back(seconds - kTimeLimit);
      figures.lost.push_back(expected - static_cast<long>(records.size()));
    });
  }
  return figures;
}

bool report(const std::string& label, long expected, const Figures& f) {
  const double worst = *std::max_element(f.overheads.begin(), f.overheads.end());
  const long lost = *std::max_element(f.lost.begin(), f.lost.end());
  std::string overheads, losses;
  for (double o : f.overheads) overheads += fmt::format(" {:.3f}", o);
  for (long l : f.lost) losses += fmt::format(" {}", l);
  const bool ok = worst <= 0.6 && lost == 0;
  fmt::print("{:<28} answers {:>4}  overhead s:{}  (worst {:.3f})  lost:{}  {}\n", label, expected, overheads, worst,
             losses, ok ? "ok" : "MISSED TARGET");
  return ok;
}

std::string address(int third, int fourth) { return fmt::format("10.200.{}.{}", third, fourth); }

}  // namespace

int main() {
  if (const std::string why = zqtest::lab_unavailable_reason(); !why.empty()) {
    fmt::print("bench_discovery skipped: {}\n", why);
    return 0;
  }
  fmt::print("discovery in the lab, time_limit {} s, {} rounds each (target: overhead <= 0.6 s, none lost)\n",
             kTimeLimit, kRounds);
  bool ok = true;
  try {
    // N local addresses in one /24 with 4 devices: every device answers every listener.
    constexpr int kDevices = 4;
    for (int listeners : {1, 5, 16, 64}) {
      zqtest::Lab lab;
      std::vector<std::string> host, devices;
      for (int i = 2; i <= listeners; ++i) host.push_back(address(1, i) + "/24");
      for (int d = 0; d < kDevices; ++d) devices.push_back(address(1, 200 + d) + "/24");
      if (!host.empty()) lab.add_host_addresses(host);
      lab.add_device_addresses(devices);
      auto zqsim = lab.start_zqsim({"--device", fmt::format("ip={},name=Dev,count={}", address(1, 200), kDevices)});
      ok &= report(fmt::format("{} local address{}", listeners, listeners > 1 ? "es" : ""),
                   static_cast<long>(listeners) * kDevices, measure(lab, static_cast<long>(listeners) * kDevices));
    }

    // 500 devices in one /23 answering a single listener at once.
    constexpr int kBurst = 500;
    zqtest::Lab lab({.host_cidr = "10.200.1.250/23", .gateway = "10.200.1.251"});
    std::vector<std::string> devices;
    for (int k = 0; k < kBurst; ++k) devices.push_back(address(k < 255 ? 0 : 1, k < 255 ? k + 1 : k - 255) + "/23");
    lab.add_device_addresses(devices);
    auto zqsim = lab.start_zqsim({"--device", fmt::format("ip=10.200.0.1,prefix=23,name=Burst,count={}", kBurst)});
    ok &= report("500 devices at once", kBurst, measure(lab, kBurst));
  } catch (const std::exception& error) {
    fmt::print("bench_discovery failed: {}\n", error.what());
    return 1;
  }
  return ok ? 0 : 2;
}
