// The flasher's HTTP way against a simulated fourth-generation device:
// upload of a 64 MiB firmware file, our streamed upload versus
// `curl --data-binary @file` to the same zqsim endpoint, and the peak memory
// growth of this process during our upload.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "process.hpp"
#include "quorixlib/flash.hpp"
#include "quorixlib/logging.hpp"
#include "zqsim.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Finds the first line that begins with field and reads the number after it with atol, which skips
// the spaces and stops at the " kB" unit; returns -1 if no such line exists.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Takes its own copy to sort, so the caller's order is kept; for an even count it picks the upper
// of the two middle values, and an empty vector is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the size in MiB, turned into bytes by the shift: the default 64 << 20 is
  // 67108864 bytes; a non-numeric argument gives 0 and an empty file.
  const std::size_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64) << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  zqtest::bypass_proxy_for_all_loopback();
  const std::string ip = zqtest::sim_address(1);
  // Each save restarts the device; it must answer again at once for the next round.
  zqtest::Zqsim sim({"ip=" + ip + ",hw=4.0,sw=1.2,reboot_s=0"});

  // The process id in the name keeps benchmarks running at the same time from sharing one file.
  const fs::path file = fs::temp_directory_path() / ("zq-bench-fw-" + std::to_string(getpid()) + ".bin");
  {
    std::ofstream out(file, std::ios::binary);
    // The fixed seed gives the same file content on every run.
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 16);
    // Each pass writes one whole block of 65536 words, 512 KiB, so 64 MiB takes 128 passes and a
    // size that is not a multiple of 512 KiB is rounded up.
    for (std::size_t written = 0; written < size; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  std::vector<double> ours, theirs;
  long peak_growth_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
      const long before = status_kib("VmHWM:");
      // The flasher lives only in this scope, so its memory is gone before curl runs.
      quorixlib::Flasher flasher;
      const auto start = Clock::now();
      if (!flasher.update_firmware_via_http(file.string(), ip, "", "", "http", 80)) {
        std::fprintf(stderr, "upload failed\n");
        return 1;
      }
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      // Keeps the largest growth over all rounds, not the last one.
      peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM:") - before);
    }
    // -w prints curl's own total time to stdout, while -o sends the reply body to /dev/null, so
    // stdout holds only that number.
    auto curl = zqtest::run_process({"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "--data-binary",
                                     "@" + file.string(), "http://" + ip + ":80/api/v1/upload_firmware/new_firmware"},
                                    std::chrono::seconds(120));
    if (curl.exit_code != 0) {
      std::fprintf(stderr, "curl failed: %s\n", curl.describe().c_str());
      return 1;
    }
    theirs.push_back(std::atof(curl.out.c_str()));
  }
  fs::remove(file);

  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("HTTP way upload of %.0f MiB to zqsim, %d rounds (medians)\n", mib, rounds);
  std::printf("  ours: %.3f s (%.0f MiB/s)   curl --data-binary: %.3f s (%.0f MiB/s)\n", median(ours),
              mib / median(ours), median(theirs), mib / median(theirs));
  // The ratio is curl's time over ours, so above 1 means ours is faster: curl 2.0 s against ours
  // 2.2 s gives 0.91.
  std::printf("  throughput ratio ours/curl: %.2f (target >= 0.9)\n", median(theirs) / median(ours));
  std::printf("  peak memory growth during our upload: %.1f MiB\n", peak_growth_kib / 1024.0);
  return 0;
}
