// TFTP upload over loopback: our client against curl's, to the same in.tftpd.
// Client and server share CPU 0 (lock-step timing is bimodal otherwise).
// Usage: bench_tftp [runs]   (default 7 runs per client and size)
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorixlib/tftp.hpp"
#include "tftpd.hpp"

// Passed to posix_spawnp so curl gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // With 7 runs this is the element at index 3; with an even count, the mean of the two middle
  // ones. runs is at least 1, so the vector is never empty.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void make_file(const std::filesystem::path& path, std::size_t size) {
  std::string content(size, '\0');
  // Seeded with the size, so a given size gives the same bytes on every run; any tail shorter than
  // 8 bytes stays zero, which never happens for the whole MiB sizes used.
  std::mt19937_64 rng(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
}

// Runs curl; returns {curl's own time_total, wall time including its start-up}.
std::pair<double, double> run_curl(const std::filesystem::path& file, std::uint16_t port, const std::string& name) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const std::string url = "tftp://127.0.0.1:" + std::to_string(port) + "/" + name;
  // `-w %{time_total}` makes curl print its own transfer time on stdout, which the pipe captures;
  // `-sS` hides the progress meter.
  std::vector<std::string> args = {"curl", "-sS", "--tftp-no-options", "-T", file.string(), url,
                                   "-w", "%{time_total}"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end and the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  // Taken before the spawn, so the wall time includes curl's start-up.
  const auto started = Clock::now();
  const int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start curl");
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed: " + text);
  // curl's own time in seconds, parsed from its output, then the wall time.
  return {std::stod(text), wall};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  // Pin before the server starts, so that it and curl inherit CPU 0.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  // A failure is only reported; the benchmark then runs unpinned.
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("sched_setaffinity");

  zqtest::TftpServer server;
  const auto dir = std::filesystem::temp_directory_path() / ("zq-bench-tftp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  std::printf("TFTP upload over loopback, client and in.tftpd on CPU 0, %d runs each, medians\n", runs);
  std::printf("%-6s %12s %12s %12s %14s %8s %8s\n", "size", "ours [s]", "curl [s]", "curl+start", "ours [kbit/s]",
              "ratio", "re-sent");
  bool ok = true;
  for (const std::size_t mib : {1u, 8u}) {
    const std::size_t size = mib * 1024 * 1024;
    const auto file = dir / ("fw" + std::to_string(mib) + ".bin");
    make_file(file, size);
    std::vector<double> ours, curl, curl_wall, speed;
    std::uint64_t resent = 0;  // by ours, over all runs: loopback loses nothing, a busy machine may delay
    // One client per size, reused for every run of it.
    quorixlib::TftpClient client("127.0.0.1", server.port());
    for (int i = 0; i < runs; ++i) {
      const std::string name = "o" + std::to_string(mib) + "-" + std::to_string(i);
      const auto started = Clock::now();
      const auto result = client.upload(file, name);
      ours.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      speed.push_back(result.kbps);
      resent += result.resends;
      // Distinct names, "o…" for ours and "c…" for curl's, so each upload can be checked
      // afterwards.
      const auto [c, w] = run_curl(file, server.port(), "c" + std::to_string(mib) + "-" + std::to_string(i));
      curl.push_back(c);
      curl_wall.push_back(w);
    }
    // Uses curl's own time_total, not curl+start, so curl's process start-up is not held against
    // it.
    const double ratio = median(curl) / median(ours);
    std::printf("%3zuMiB %12.4f %12.4f %12.4f %14.0f %8.3f %8llu\n", mib, median(ours), median(curl), median(curl_wall),
                median(speed), ratio, static_cast<unsigned long long>(resent));
    // Check that every upload arrived whole.
    server.wait_idle();
    for (int i = 0; i < runs; ++i) {
      for (const char* who : {"o", "c"}) {
        const auto got = server.dir() / (who + std::to_string(mib) + "-" + std::to_string(i));
        // Checks presence and size only; contents are not compared.
        if (!std::filesystem::exists(got) || std::filesystem::file_size(got) != size) {
          std::printf("  incomplete upload: %s\n", got.filename().c_str());
          ok = false;
        }
      }
    }
  }
  std::printf("ratio = curl's median time / ours (>= 1.0: ours at least as fast)\n");
  server.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Exit status 1 if any upload arrived short or missing.
  return ok ? 0 : 1;
}
