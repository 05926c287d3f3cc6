// The service at fleet size: `zqtools serve` reading 1000 simulated devices of
// several models (a tenth of them over HTTPS with a login) every 15 s for two
// minutes. Prints whether every device was read in every interval, the
// service's CPU (percent of one core; target <= 5 %), its peak memory (target
// <= 64 MiB) and the median time of GET /metrics over 20 requests (target <=
// 100 ms).
//   bench_serve [SECONDS]   (default 120)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "serve_fleet.hpp"
#include "zqsim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace serve_bench;

constexpr int kInterval = 15;

std::string get(int port, const char* path, double* ms = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10);
  const auto start = Clock::now();
  auto result = client.Get(path);
  if (ms != nullptr) *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return result ? result->body : std::string();
}

// Sums of the samples of one metric on the page, by their label text.
std::map<std::string, double> samples(const std::string& page, const std::string& name) {
  std::map<std::string, double> values;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + "{") && !line.starts_with(name + " ")) continue;
    const auto space = line.rfind(' ');
    values[line.substr(name.size(), space - name.size())] = std::stod(line.substr(space + 1));
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  zqtest::bypass_proxy_for_all_loopback();
  const auto [devices, hosts] = fleet();
  std::printf("starting zqsim with %d devices...\n", kGroups * kPerGroup);
  std::fflush(stdout);
  zqtest::Zqsim sim(devices, {"--http-threads", "256"});

  const std::string folder = hosts_folder("bench-serve", hosts);
  const int port = zqtest::free_loopback_port();
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  const pid_t pid = start_serve(folder + "/hosts", kInterval, listen);
  const auto start = Clock::now();
  while (get(port, "/healthz").empty() && Clock::now() - start < 10s) std::this_thread::sleep_for(50ms);
  // The first interval identifies every device (a probe of one or two requests each); the
  // figures after it are the service's steady state.
  const double cpu_start = cpu_seconds(pid);
  const double system_start = user_system_seconds(pid).second;
  const auto measured_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kInterval + 1));
  const double cpu_first = cpu_seconds(pid) - cpu_start;
  const double wall_first = std::chrono::duration<double>(Clock::now() - measured_from).count();
  std::this_thread::sleep_for(std::chrono::seconds(std::max(1, seconds - kInterval - 1)));
  const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
  const double cpu = cpu_seconds(pid) - cpu_start;
  const double system = user_system_seconds(pid).second - system_start;

  const std::string page = get(port, "/metrics");
  const auto up = samples(page, "zq_up");
  const auto reads = samples(page, "zq_serve_reads_total");
  const auto last = samples(page, "zq_last_read_timestamp_seconds");
  int up_count = 0;
  for (const auto& [labels, value] : up) up_count += value == 1 ? 1 : 0;
  // Read within the last interval (and a little): no device fell behind.
  const double now_unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  int stale = 0;
  for (const auto& [labels, value] : last) stale += now_unix - value > kInterval + 2 ? 1 : 0;
  stale += static_cast<int>(hosts.size() - last.size());
  auto read_count = [&](const char* result) {
    auto it = reads.find(fmt::format("{{result=\"{}\"}}", result));
    return it == reads.end() ? 0.0 : it->second;
  };
  // Each device is due once per interval from its slot on; the run began at the first slot.
  const double run = std::chrono::duration<double>(Clock::now() - start).count();
  double due = 0;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const double phase = kInterval * static_cast<double>(i) / static_cast<double>(hosts.size());
    if (run > phase) due += std::floor((run - phase) / kInterval) + 1;
  }

  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    double ms = 0;
    get(port, "/metrics", &ms);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  const double peak = peak_mib(pid);
  ::kill(pid, SIGTERM);
  const auto term = Clock::now();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - term).count();
  std::filesystem::remove_all(folder);

  std::printf("devices %zu, interval %d s, measured %.0f s\n", hosts.size(), kInterval, wall);
  std::printf("zq_up 1: %d of %zu; devices not read in the last interval: %d\n", up_count, hosts.size(), stale);
  std::printf("reads ok %.0f (due about %.0f), error %.0f, timeout %.0f, skipped %.0f\n", read_count("ok"), due,
              read_count("error"), read_count("timeout"), read_count("skipped"));
  std::printf("CPU %.2f %% of one core over the whole run (target <= 5 %%): %.2f %% in the first interval "
              "(identification), %.2f %% after it\n",
              100.0 * cpu / wall, 100.0 * cpu_first / wall_first, 100.0 * (cpu - cpu_first) / (wall - wall_first));
  std::printf("of which in the kernel (system time): %.2f %%\n", 100.0 * system / wall);
  std::printf("peak memory %.1f MiB (target <= 64 MiB)\n", peak);
  std::printf("GET /metrics: median %.1f ms, worst %.1f ms, %zu bytes (target <= 100 ms)\n", times[times.size() / 2],
              times.back(), page.size());
  std::printf("SIGTERM to exit: %.0f ms, status %d\n", stop_ms, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
