#pragma once
// What the service's benchmarks share: the simulated fleet (1000 devices of ten
// kinds on 127.A.k.n), and a process's CPU time and peak
// memory from /proc.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ports.hpp"
#include "zqsim.hpp"

namespace serve_bench {

constexpr int kGroups = 10;
constexpr int kPerGroup = 100;

struct Kind {
  const char* hardware;
  const char* software;
  bool https;
};
// Nine plain models and one fourth-generation model over HTTPS with a login.
constexpr Kind kKinds[kGroups] = {
    {"3.5", "1.49", false},  {"3.9", "1.60", false}, {"3.0", "1.26", false}, {"2.5", "3.02", false},
    {"2.0", "3.18", false},  {"3.5", "1.60ps", false}, {"2.5", "6.15", false}, {"3.5", "1.50dcdc", false},
    {"2.0", "6.12a", false}, {"4.0", "1.2", true},
};

// zqsim's --device texts and the hosts as the service is given them.
struct Fleet {
  std::vector<std::string> devices, hosts;
};
inline Fleet fleet() {
  // 127.A.k.1 to 127.A.k.100, one block per model, A from this process's loopback block.
  const std::string block = zqtest::sim_address(1);
  const std::string a = block.substr(4, block.find('.', 4) - 4);
  Fleet result;
  for (int k = 0; k < kGroups; ++k) {
    const Kind& kind = kKinds[k];
    result.devices.push_back(fmt::format("ip=127.{}.{}.1,hw={},sw={},count={}{}", a, k, kind.hardware, kind.software,
                                         kPerGroup,
                                         kind.https ? ",http=0,https=443,user=admin,password=vorpa,tftp=0" : ""));
    for (int n = 1; n <= kPerGroup; ++n)
      result.hosts.push_back(fmt::format("{}127.{}.{}.{}", kind.https ? "https://" : "", a, k, n));
  }
  return result;
}

// The program under measurement: this build's, or ZQ_BENCH_ZQTOOLS to set
// another build beside it.
inline const char* zqtools_binary() {
  const char* other = std::getenv("ZQ_BENCH_ZQTOOLS");
  return other != nullptr && *other != '\0' ? other : ZQTOOLS_BIN;
}

// A folder of its own (name-PID in the temporary folder) holding the fleet's
// hosts file, one host per line; returns the folder.
inline std::string hosts_folder(const std::string& name, const std::vector<std::string>& hosts) {
  const std::string folder = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, getpid());
  std::filesystem::create_directories(folder);
  std::ofstream file(folder + "/hosts");
  for (const auto& host : hosts) file << host << "\n";
  return folder;
}

// Starts `zqtools serve` over a hosts file with metrics on `listen`, its
// standard output dropped; returns its PID.
inline pid_t start_serve(const std::string& hosts_file, int interval, const std::string& listen) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    execl(zqtools_binary(), zqtools_binary(), "serve", "--hosts-file", hosts_file.c_str(), "--interval",
          std::to_string(interval).c_str(), "--listen", listen.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// User and system seconds of a process, from /proc.
inline std::pair<double, double> user_system_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // After the name: state is field 3, utime 14, stime 15 (1-based over the whole line).
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(std::stoll(f[11])) / tick, static_cast<double>(std::stoll(f[12])) / tick};
}

inline double cpu_seconds(pid_t pid) {
  const auto [user, system] = user_system_seconds(pid);
  return user + system;
}

inline double peak_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace serve_bench
