// Flashing through a lossy link (lab, root): nftables in the lab's two
// namespaces drop a share of the UDP datagrams each way. 1 MiB to in.tftpd
// at 0, 1, 5 and 10 % loss, `zqtools flash` (default settings) beside
// tftp-hpa's `tftp` client on the same link, each run capped at 120 s; then
// ten flashes at 10 % against zqsim's bootloader and against in.tftpd.
// Everything runs on CPU 0 (lock-step timing is bimodal otherwise).
// Usage: bench_tftp_loss [flashes per device (10)] [size in KiB (1024)]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_file.hpp"
#include "lab.hpp"
#include "process.hpp"
#include "tftpd.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCap = std::chrono::seconds(120);
const std::string kZqsimDevice = "10.200.1.10";
const std::string kTftpdDevice = "10.200.1.11";

struct Run {
  double seconds = 0;
  bool finished = false;  // the client said it succeeded within the cap
  bool exact = false;     // and the device holds the file byte for byte
  bool capped = false;
  std::string resends = "?";
  std::string detail;     // the client's output when it failed
};

std::string seconds_text(const Run& run) {
  if (run.capped) return ">120 s";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", run.seconds);
  return text + std::string(run.exact ? "" : run.finished ? " (differs)" : " (failed)");
}

class Bench {
 public:
  Bench(const zqtest::FirmwareFile& firmware) : firmware_(firmware) {
    lab_.add_device_addresses({kZqsimDevice + "/24", kTftpdDevice + "/24"});
    // Flashed again and again: no pause for the restart after each file.
    zqsim_ = lab_.start_zqsim({"--device", "ip=" + kZqsimDevice + ",hw=3.5,sw=1.49,upgr=1,reboot_s=0"});
    tftpd_ = lab_.in_namespace(lab_.dev_ns(), [] {
      return std::make_unique<zqtest::TftpServer>(zqtest::TftpServer::Options{.address = kTftpdDevice, .port = 69});
    });
  }
  ~Bench() {
    tftpd_->stop();
    zqsim_->stop();
  }

  void lose(int percent) { lab_.lose_udp(percent); }

  // `zqtools flash` with default settings.
  Run ours(const std::string& host) {
    const std::size_t received_before = firmware_events().size();
    clear_tftpd();
    Run run;
    const auto result = timed({ZQTOOLS_BIN, "-v", "flash", "-f", firmware_.path().string(), "-h", host}, run);
    run.finished = !run.capped && result.exit_code == 0 && result.out.ends_with("Flashing successful: True\n");
    std::smatch attempt;
    static const std::regex last_attempt(R"(Attempt \d+ of \d+: \d+ packets sent, (\d+) sent again)");
    if (std::regex_search(result.err, attempt, last_attempt)) run.resends = attempt[1];
    if (run.finished) {
      if (host == kZqsimDevice) {
        const auto received = firmware_events();
        run.exact = received.size() == received_before + 1 && received.back()["sha256"] == firmware_.sha256();
      } else {
        run.exact = tftpd_file_exact(firmware_.path().filename().string());
      }
    }
    if (!run.exact) run.detail = result.describe();
    return run;
  }

  // tftp-hpa's client to in.tftpd, in octet mode.
  Run theirs() {
    clear_tftpd();
    Run run;
    const auto result = timed(
        {"tftp", "-m", "octet", kTftpdDevice, "-c", "put", firmware_.path().string(), "peer.bin"}, run);
    // It reports failures on its output but may still end with status 0.
    run.finished = !run.capped && result.exit_code == 0 && result.out.find("Transfer timed out") == std::string::npos &&
                   result.err.find("Transfer timed out") == std::string::npos;
    run.exact = run.finished && tftpd_file_exact("peer.bin");
    if (!run.exact && !run.capped) run.detail = result.describe();
    return run;
  }

 private:
  zqtest::ProcessResult timed(const std::vector<std::string>& argv, Run& run) {
    const auto started = Clock::now();
    auto result = lab_.exec(lab_.host_ns(), argv, kCap);
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.capped = result.timed_out;
    return result;
  }

  void clear_tftpd() {
    tftpd_->wait_idle();
    for (const auto& entry : std::filesystem::directory_iterator(tftpd_->dir())) std::filesystem::remove(entry.path());
  }

  bool tftpd_file_exact(const std::string& name) {
    try {
      return tftpd_->read_file(name) == firmware_.bytes();
    } catch (const std::exception&) {
      return false;
    }
  }

  std::vector<nlohmann::json> firmware_events() {
    std::vector<nlohmann::json> found;
    std::istringstream lines(zqsim_->out());
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.is_object() && event.value("event", "") == "firmware") found.push_back(event);
    }
    return found;
  }

  const zqtest::FirmwareFile& firmware_;
  zqtest::Lab lab_;
  std::unique_ptr<zqtest::BackgroundProcess> zqsim_;
  std::unique_ptr<zqtest::TftpServer> tftpd_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int flashes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::size_t kib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024;
  if (const auto why = zqtest::lab_unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench_tftp_loss needs the network lab: %s\n", why.c_str());
    return 2;
  }
  // Pinned before anything starts, so that every process of the lab inherits CPU 0.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("sched_setaffinity");

  const zqtest::FirmwareFile firmware(kib * 1024);
  Bench bench(firmware);
  bool ok = true;

  std::printf("%zu KiB to in.tftpd through a lossy link (UDP dropped at random each way), one run each, cap 120 s\n",
              kib);
  std::printf("%-5s %18s %9s %18s %10s\n", "loss", "zqtools flash", "re-sent", "tftp-hpa tftp", "ours/theirs");
  for (const int percent : {0, 1, 5, 10}) {
    bench.lose(percent);
    const Run ours = bench.ours(kTftpdDevice);
    const Run theirs = bench.theirs();
    char ratio[32] = "-";
    if (ours.exact && theirs.capped)
      std::snprintf(ratio, sizeof ratio, "< %.3f", ours.seconds / 120.0);
    else if (ours.exact && theirs.exact)
      std::snprintf(ratio, sizeof ratio, "%.3f", ours.seconds / theirs.seconds);
    std::printf("%3d %% %18s %9s %18s %10s\n", percent, seconds_text(ours).c_str(), ours.resends.c_str(),
                seconds_text(theirs).c_str(), ratio);
    std::fflush(stdout);
    if (!ours.exact) {
      ok = false;
      std::printf("  ours failed: %s\n", ours.detail.c_str());
    }
    if (percent == 1 && (ours.seconds > 5.0 || (!theirs.capped && ours.seconds > 0.05 * theirs.seconds)))
      std::printf("  target missed at 1 %%: <= 5 s and <= 0.05 x tftp-hpa\n");
  }

  std::printf("\n%d flashes of %zu KiB at 10 %% loss each way, default settings (target: all byte-exact, each <= 60 s)\n",
              flashes, kib);
  bench.lose(10);
  for (const auto& [name, host] : {std::pair{"zqsim bootloader", kZqsimDevice}, std::pair{"in.tftpd", kTftpdDevice}}) {
    std::vector<double> times;
    int exact = 0;
    std::string each;
    for (int i = 0; i < flashes; ++i) {
      const Run run = bench.ours(host);
      times.push_back(run.seconds);
      if (run.exact) ++exact;
      each += (each.empty() ? "" : " ") + seconds_text(run);
      if (!run.exact) std::printf("  %s flash %d failed: %s\n", name, i + 1, run.detail.c_str());
    }
    std::printf("%-17s %d/%d byte-exact, median %.1f s, max %.1f s\n  each: %s\n", name, exact, flashes, median(times),
                *std::max_element(times.begin(), times.end()), each.c_str());
    std::fflush(stdout);
    if (exact != flashes || *std::max_element(times.begin(), times.end()) > 60.0) ok = false;
  }
  bench.lose(0);
  return ok ? 0 : 1;
}
