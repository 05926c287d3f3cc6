#include "cli/flash.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "cli/device_access.hpp"
#include "cli/progress.hpp"
#include "common/verify.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/flash.hpp"

namespace zqtools {

namespace {

struct FlashArgs {
  std::string firmware;
  std::string ip_address;  // as typed
  std::string host;        // the host alone, from ip_address
  DeviceAccess access;
  bool verify = false;
};

std::atomic<int> interrupts{0};
// Set by the first progress report: from then on data is on its way to the
// device and the run is no longer cancelled.
std::atomic<bool> transferring{false};
std::atomic<bool> checking{false};

// The first Ctrl-C cancels a run whose transfer has not started yet; during
// the transfer it only says what a second one would do. The second ends the
// process at once.
void on_interrupt(int) {
  if (interrupts.fetch_add(1) >= 1) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  const auto& before = CANCEL_BEFORE_TRANSFER_NOTE;
  const auto& during = TRANSFER_GOES_ON_NOTE;
  static const char check_note[] = "\nStopping the check (Ctrl-C again to quit at once)\n";
  [[maybe_unused]] auto written = checking.load()       ? write(STDERR_FILENO, check_note, sizeof check_note - 1)
                                  : transferring.load() ? write(STDERR_FILENO, during, sizeof during - 1)
                                                        : write(STDERR_FILENO, before, sizeof before - 1);
}

}  // namespace

std::string firmware_file_problem(const std::string& path) {
  if (path.empty()) return "no path given";
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return "no such file";
  if (error) return error.message();
  if (std::filesystem::is_directory(status)) return "is a directory";
  if (!std::filesystem::is_regular_file(status)) return "is not a regular file";
  const auto size = std::filesystem::file_size(path, error);
  if (error) return error.message();
  if (size == 0) return "is empty";
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
  } else {
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  return {};
}

namespace {

// After a successful flash: waits for the device to come back and prints its
// software version. 0 when it came back, 1 otherwise.
int check_device(const FlashArgs& args, const zqtools::VerifySettings& settings,
                 const std::optional<quorixlib::VersionInfo>& before) {
  std::optional<std::string> previous;
  if (before) previous = before->software_version();
  if (isatty(STDERR_FILENO))
    std::cerr << "Waiting for the device to restart (up to " << settings.timeout.count() / 1000 << " s)..."
              << std::endl;
  checking = true;
  const int interrupts_before = interrupts.load();
  const auto outcome = verify_device(
      {args.host, args.access.port, args.access.schema, args.access.username, args.access.password}, previous,
      settings, [interrupts_before] { return interrupts.load() > interrupts_before; });
  checking = false;
  switch (outcome.kind) {
    case VerifyOutcome::Kind::back:
      std::cout << "Device software version: " << outcome.software_version << (outcome.unchanged ? " (unchanged)" : "")
                << std::endl;
      return 0;
    case VerifyOutcome::Kind::canceled:
      std::cerr << "Canceled the check after the flash" << std::endl;
      return 1;
    case VerifyOutcome::Kind::no_answer:
      break;
  }
  std::cerr << NO_ANSWER_MESSAGE << std::endl;
  return 1;
}

int flash(const FlashArgs& args) {
  // Settings are checked before anything is sent.
  VerifySettings verify_settings;
  if (args.verify) {
    try {
      verify_settings = VerifySettings::from_environment();
    } catch (const std::invalid_argument& error) {
      std::cerr << "zqtools: " << error.what() << std::endl;
      return 2;
    }
  }
  std::cout << "Will flash with params:\n"
            << "firmware=" << args.firmware << "\n"
            << "ip_address=" << args.ip_address << "\n"
            << "port=" << args.access.port << "\n"
            << "schema=" << args.access.schema << "\n"
            << "username=" << args.access.username << "\n"
            << "password=" << (args.access.password.empty() ? "" : "********") << std::endl;

  interrupts = 0;
  transferring = false;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);
  struct Restore {
    struct sigaction saved;
    ~Restore() { sigaction(SIGINT, &saved, nullptr); }
  } restore{previous};

  // The bar only on a terminal: in a log file it would be noise.
  std::unique_ptr<ProgressBar> bar;
  if (isatty(STDERR_FILENO)) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(args.firmware, ignored);
    bar = std::make_unique<ProgressBar>(
        [](std::string_view text) {
          std::fwrite(text.data(), 1, text.size(), stderr);
          std::fflush(stderr);
        },
        ignored ? 0 : size);
  }
  bool cancelled = false;
  // The flasher asks the cancel callback only on its TFTP way; the HTTP way
  // reports its first progress before it sends anything, and refusing that
  // report stops it there.
  auto progress = [&](std::uint64_t done, std::uint64_t total, double percent, const std::string& unit) {
    if (!transferring.load()) {
      if (interrupts.load() > 0) {
        cancelled = true;
        throw quorixlib::QuorixFlashError("Flash canceled by user");
      }
      transferring = true;
    }
    if (bar) bar->update(done, total, percent, unit);
  };
  auto cancel = [&] {
    if (!transferring.load() && interrupts.load() > 0) cancelled = true;
    return cancelled;
  };
  bool flashed = false;
  std::optional<quorixlib::VersionInfo> before;
  try {
    flashed = quorixlib::run_flash(args.firmware, args.host, args.access.port, args.access.schema,
                                   args.access.username, args.access.password, progress, cancel, &before);
  } catch (const std::exception& error) {
    // An error instead of a result still ends in the result line.
    bar.reset();
    std::cerr << "error: " << error.what() << std::endl;
  }
  bar.reset();
  if (!flashed && cancelled) std::cerr << "Canceled flashing" << std::endl;
  if (!flashed && !cancelled) {
    // The library only says "Invalid file for flashing."; name the file and the reason.
    if (const auto problem = firmware_file_problem(args.firmware); !problem.empty())
      std::cerr << "error: firmware file " << args.firmware << ": " << problem << std::endl;
  }
  std::cout << "Flashing successful: " << (flashed ? "True" : "False") << std::endl;
  if (flashed && args.verify) return check_device(args, verify_settings, before);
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
  cmd->add_flag("--verify", args->verify,
                "After a successful flash, wait for the device to restart and print its software version "
                "(exit status 1 if it does not answer; ZQ_VERIFY_TIMEOUT_S, ZQ_VERIFY_INTERVAL_MS)");
  cmd->callback([args, &status] {
    args->host = resolve_host(args->ip_address, "--host", args->access);
    status = flash(*args);
  });
}

}  // namespace zqtools
