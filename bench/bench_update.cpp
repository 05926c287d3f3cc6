// Updating a fleet: `zqtools update` over 32 simulated devices that take
// their firmware by TFTP (1 MiB each, the bootloader taking 2 ms per block as
// a real one does), eight at a time against one at a time. Prints both wall
// times, their ratio (target <= 0.2) and the peak memory of each run (target
// <= 64 MiB). TFTP on port 69 of loopback addresses: run as root.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "firmware_file.hpp"
#include "zqsim.hpp"

namespace {

constexpr int kDevices = 32;
constexpr std::size_t kFirmwareSize = 1024 * 1024;

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// Runs the program and takes its wall time and its peak resident size from the kernel.
Run measure(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The report goes to /dev/null: only the time and the memory count here.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Run update_fleet(int jobs, const zqtest::FirmwareFile& firmware) {
  std::vector<std::string> devices, hosts;
  for (int n = 1; n <= kDevices; ++n) {
    hosts.push_back(zqtest::sim_address(n));
    devices.push_back(fmt::format("ip={},hw=3.5,sw=1.49,upgr=1,block_ms=2,reboot_s=0", zqtest::sim_address(n)));
  }
  zqtest::Zqsim sim(devices);
  std::vector<std::string> argv{ZQTOOLS_BIN, "-q", "update"};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  argv.insert(argv.end(), {"-f", firmware.path().string(), "--no-verify", "-j", std::to_string(jobs)});
  Run run = measure(argv);
  int received = 0;
  for (const auto& e : sim.events())
    if (e["event"] == "firmware" && e["sha256"] == firmware.sha256()) ++received;
  if (received != kDevices) {
    std::fprintf(stderr, "-j %d: only %d of %d devices received the firmware\n", jobs, received, kDevices);
    run.status = -1;
  }
  return run;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_update: the devices' TFTP port 69 needs root\n");
    return 2;
  }
  zqtest::bypass_proxy_for_all_loopback();
  const zqtest::FirmwareFile firmware(kFirmwareSize);
  const Run parallel = update_fleet(8, firmware);
  const Run serial = update_fleet(1, firmware);
  if (parallel.status != 0 || serial.status != 0) {
    std::fprintf(stderr, "bench_update: a run failed (exit status %d with -j 8, %d with -j 1)\n", parallel.status,
                 serial.status);
    return 1;
  }
  const double ratio = parallel.seconds / serial.seconds;
  std::printf("update of %d TFTP devices, %zu KiB each, block_ms=2:\n", kDevices, kFirmwareSize / 1024);
  std::printf("  -j 8: %.2f s, peak memory %.1f MiB\n", parallel.seconds, parallel.peak_mib);
  std::printf("  -j 1: %.2f s, peak memory %.1f MiB\n", serial.seconds, serial.peak_mib);
  std::printf("  wall-time ratio -j 8 / -j 1: %.3f (target <= 0.2): %s\n", ratio, ratio <= 0.2 ? "met" : "MISSED");
  const bool memory_ok = parallel.peak_mib <= 64 && serial.peak_mib <= 64;
  std::printf("  peak memory <= 64 MiB: %s\n", memory_ok ? "met" : "MISSED");
  return ratio <= 0.2 && memory_ok ? 0 : 1;
}
