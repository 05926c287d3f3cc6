#include "cli/flash.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/device_access.hpp"
#include "quorixlib/flash.hpp"

namespace zqtools {

namespace {

struct FlashArgs {
  std::string firmware;
  std::string ip_address;
  DeviceAccess access;
};

std::atomic<int> interrupts{0};

// The first Ctrl-C asks the flasher to stop before the transfer starts; the
// second ends the process at once.
void on_interrupt(int) {
  if (interrupts.fetch_add(1) >= 1) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  static const char note[] = "\nCancelling before the transfer starts (Ctrl-C again to quit at once)\n";
  [[maybe_unused]] auto written = write(STDERR_FILENO, note, sizeof note - 1);
}

// A one-line bar on stderr, redrawn in place; only while stderr is a terminal.
class ProgressBar {
 public:
  void update(std::uint64_t done, std::uint64_t total, double percent, std::string_view unit) {
    if (done > total) return;  // the empty closing TFTP block
    constexpr int width = 30;
    int filled = static_cast<int>(percent / 100.0 * width + 0.5);
    std::string counts = unit == "B" ? fmt::format("{:.0f}/{:.0f} kB", done / 1024.0, total / 1024.0)
                                     : fmt::format("{}/{} packets", done, total);
    std::fprintf(stderr, "\r[%s%s] %5.1f %% %s ", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), percent, counts.c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  ~ProgressBar() {
    if (shown_) std::fputc('\n', stderr);
  }

 private:
  bool shown_ = false;
};

int flash(const FlashArgs& args) {
  std::cout << "Will flash with params:\n"
            << "firmware=" << args.firmware << "\n"
            << "ip_address=" << args.ip_address << "\n"
            << "port=" << args.access.port << "\n"
            << "schema=" << args.access.schema << "\n"
            << "username=" << args.access.username << "\n"
            << "password=" << (args.access.password.empty() ? "" : "********") << std::endl;

  interrupts = 0;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);
  struct Restore {
    struct sigaction saved;
    ~Restore() { sigaction(SIGINT, &saved, nullptr); }
  } restore{previous};

  std::unique_ptr<ProgressBar> bar;
  quorixlib::ProgressCallback progress;
  if (isatty(STDERR_FILENO)) {
    bar = std::make_unique<ProgressBar>();
    progress = [&bar](std::uint64_t done, std::uint64_t total, double percent, std::string_view unit) {
      bar->update(done, total, percent, unit);
    };
  }
  bool flashed = false;
  try {
    flashed = quorixlib::run_flash(args.firmware, args.ip_address, args.access.port, args.access.schema,
                                   args.access.username, args.access.password, progress, [] { return interrupts.load() > 0; });
  } catch (const std::exception& error) {
    bar.reset();
    std::cerr << error.what() << std::endl;
    return 1;
  }
  bar.reset();
  if (!flashed && interrupts.load() > 0) std::cerr << "Canceled flashing" << std::endl;
  std::cout << "Flashing successful: " << (flashed ? "True" : "False") << std::endl;
  return flashed ? 0 : 1;
}

}  // namespace

void add_flash_command(CLI::App& app, int& status) {
  auto args = std::make_shared<FlashArgs>();
  auto* cmd = app.add_subcommand("flash", "Flash firmware on the Netbrick.");
  // -h names the host here; help is reached through --help only.
  cmd->set_help_flag("--help", "Show this message and exit.");
  cmd->add_option("-f,--firmware", args->firmware, "Firmware file to flash on the device")->required();
  cmd->add_option("-i,-h,--ip_address,--host", args->ip_address, "Host (IP, domain, or URL) of device to flash")
      ->required();
  add_device_access_options(*cmd, args->access);
  cmd->callback([args, &status] { status = flash(*args); });
}

}  // namespace zqtools
