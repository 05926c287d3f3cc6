#include "cli/update.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "cli/cli.hpp"
#include "cli/device_access.hpp"
#include "cli/flash.hpp"
#include "cli/update_firmware.hpp"
#include "cli/update_plan.hpp"
#include "cli/update_progress.hpp"
#include "cli/update_report.hpp"
#include "cli/version_order.hpp"
#include "common/paths.hpp"
#include "common/verify.hpp"
#include "quorixlib/constants.hpp"
#include "quorixlib/discovery.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/flash.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/text.hpp"

namespace zqtools {
namespace fleet_update {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultJobs = 4;
constexpr int kMaxJobs = 64;

struct UpdateArgs {
  std::vector<std::string> hosts;
  std::string hosts_file;
  bool discover = false;
  std::vector<std::string> addresses;
  double timeout = 3;
  bool latest = false;
  std::string firmware;
  bool force = false;
  bool dry_run = false;
  bool no_verify = false;
  int jobs = kDefaultJobs;
  std::string username = default_device_username();
  std::string password = default_device_password();
  bool json = false;
  bool quiet = false;
};

using Result = UpdateResult;
using Device = UpdateDevice;

// Ctrl-C, SIGTERM and SIGHUP (a closed SSH session) all stop the run the
// same way: the first starts no further device and lets the flashes under
// way end; a second quits at once. The handler only counts; the run's watcher
// says what happens.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> interrupt_count{0};
std::atomic<int> first_signal{0};
std::atomic<int> flashes_running{0};

void on_update_interrupt(int signal_number) {
  int none = 0;
  first_signal.compare_exchange_strong(none, signal_number);
  if (interrupt_count.fetch_add(1) >= 1) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
}

bool interrupted() { return interrupt_count.load() > 0; }

// Library records logged on a device's thread belong to that device: the last
// warning or error is why its flash failed. They reach the screen only with
// -v, tagged with the host; records of other threads go where they went.
struct DeviceLog {
  std::string host;
  std::string last_problem;
};
thread_local DeviceLog* current_device_log = nullptr;

class DeviceLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `shown`: the level from which each logger's records reached the user before the run (the
  // run lowers quieter loggers to warnings, so that a device's row can still say why it failed).
  DeviceLogSink(std::vector<spdlog::sink_ptr> others, FleetProgress& progress, bool verbose,
                std::map<std::string, spdlog::level::level_enum, std::less<>> shown)
      : others_(std::move(others)), progress_(progress), verbose_(verbose), shown_(std::move(shown)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (DeviceLog* log = current_device_log) {
      const std::string text(msg.payload.data(), msg.payload.size());
      if (msg.level >= spdlog::level::warn) log->last_problem = text;
      if (verbose_) {
        const std::string level = quorixlib::text::to_lower(quorixlib::level_name(msg.level));
        progress_.message(fmt::format("{}: {}: {}", log->host, level, text));
      }
      return;
    }
    if (const auto level = shown_.find(msg.logger_name); level != shown_.end() && msg.level < level->second) return;
    for (auto& sink : others_)
      if (sink->should_log(msg.level)) sink->log(msg);
  }
  void flush_() override {
    for (auto& sink : others_) sink->flush();
  }

 private:
  std::vector<spdlog::sink_ptr> others_;
  FleetProgress& progress_;
  bool verbose_;
  std::map<std::string, spdlog::level::level_enum, std::less<>> shown_;
};

constexpr quorixlib::LogComponent kLogComponents[] = {
    quorixlib::LogComponent::general,   quorixlib::LogComponent::http,     quorixlib::LogComponent::tftp,
    quorixlib::LogComponent::flash,     quorixlib::LogComponent::discovery, quorixlib::LogComponent::firmware,
    quorixlib::LogComponent::models};

std::string optional_text(const nlohmann::ordered_json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The latest firmware of one model: looked up once, downloaded once, whatever
// the number of its devices.
struct ModelFirmware {
  std::mutex mutex;
  bool looked_up = false;
  OfferedFirmware offered;
  bool fetched = false;
  std::string fetch_problem;
  fs::path path;
};

class Fleet {
 public:
  Fleet(const UpdateArgs& args, std::vector<Device>& devices, FleetProgress& progress, VerifySettings verify)
      : args_(args), devices_(devices), progress_(progress), verify_(verify), downloads_(FIRMWARES_DIR()) {}

  // Runs the update; false when -f met devices of more than one model (then
  // nothing was flashed and `refusal` says which).
  bool run(std::string& refusal) {
    if (args_.latest) {
      for_each_device([this](Device& d, std::size_t i) { update_to_latest(d, i); });
      return true;
    }
    // One file for all: every device is identified before any is flashed.
    for_each_device([this](Device& d, std::size_t i) {
      if (probe(d, i)) progress_.done(i, d.target.text, "identified: " + *d.model);
    });
    if (interrupted()) return true;
    std::map<std::string, std::vector<std::string>> by_model;
    for (const auto& d : devices_)
      if (d.result == Result::pending) by_model[*d.model].push_back(d.target.text);
    if (by_model.size() > 1) {
      refusal = "the devices are not all of one model, so one firmware file cannot suit them; nothing was flashed:";
      for (const auto& [model, hosts] : by_model) refusal += fmt::format("\n  {}: {}", model, fmt::join(hosts, ", "));
      return false;
    }
    for_each_device([this](Device& d, std::size_t i) {
      if (args_.dry_run) return settle(d, Result::would_flash);
      flash_and_check(d, i, args_.firmware, std::nullopt);
    });
    return true;
  }

 private:
  // At most -j devices at once, started in host order; none starts after an
  // interrupt. Runs with as many threads as the system gives (at least this one).
  void for_each_device(const std::function<void(Device&, std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (;;) {
        if (interrupted()) return;
        const std::size_t i = next.fetch_add(1);
        if (i >= devices_.size()) return;
        Device& d = devices_[i];
        if (d.result != Result::pending) continue;  // settled in an earlier round
        DeviceLog log{d.target.text, {}};
        current_device_log = &log;
        const auto started = Clock::now();
        try {
          work(d, i);
        } catch (const std::exception& error) {
          // One device's surprise (an odd answer of the firmware server, ...) is that device's failure.
          settle(d, Result::failed, error.what());
        }
        d.seconds += std::chrono::duration<double>(Clock::now() - started).count();
        current_device_log = nullptr;
        if (d.result != Result::pending) progress_.done(i, d.target.text, result_text(d));
      }
    };
    // The stop signals go to this thread (or the watcher), never into a
    // device's transfer, whose waits they would cut short.
    auto pooled_worker = [&] {
      sigset_t stop_signals;
      sigemptyset(&stop_signals);
      for (int signal_number : kStopSignals) sigaddset(&stop_signals, signal_number);
      pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
      worker();
    };
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(args_.jobs), devices_.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k) {
      try {
        threads.emplace_back(pooled_worker);
      } catch (const std::system_error& error) {
        // The system has no thread to spare (a process limit, memory): fewer devices at once.
        progress_.message(fmt::format("warning: {} of {} devices at once: no further thread can be started ({})",
                                      std::max<std::size_t>(threads.size(), 1), count, error.code().message()));
        break;
      }
    }
    if (threads.empty()) worker();  // not even one: this thread does the work
    for (auto& t : threads) t.join();
  }

  static void settle(Device& d, Result result, std::string reason = {}) {
    d.result = result;
    d.reason = std::move(reason);
  }

  bool probe(Device& d, std::size_t i) {
    progress_.phase(i, d.target.text, "probing");
    std::string problem;
    d.info = identify_device(d.target.host, d.target.access, problem);
    if (!d.info) {
      // The table names the host already.
      const std::string prefix = fmt::format("cannot identify the device at {}: ", d.target.host);
      if (problem.starts_with(prefix)) problem = "cannot identify the device: " + problem.substr(prefix.size());
      settle(d, Result::failed, problem);
      return false;
    }
    const auto& data = d.info->data;
    d.model = optional_text(data, "model");
    if (d.model->empty()) d.model = "?";
    if (auto sw = d.info->software_version()) d.from = *sw;
    return true;
  }

  ModelFirmware& model_firmware(const std::string& fw_url) {
    std::lock_guard lock(models_mutex_);
    auto& entry = models_[fw_url];
    if (!entry) entry = std::make_unique<ModelFirmware>();
    return *entry;
  }

  void update_to_latest(Device& d, std::size_t i) {
    if (!probe(d, i)) return;
    const std::string fw_url = optional_text(d.info->data, "fw_url");
    if (*d.model == "?") return settle(d, Result::skipped, "the device fits no known model");
    if (fw_url.empty())
      // No tag: the server is not asked, it has nothing for such a model.
      return settle(d, Result::skipped,
                    fmt::format("{} has no firmware download; look for it at {}", *d.model, quorixlib::maker_website()));

    ModelFirmware& firmware = model_firmware(fw_url);
    {
      // Devices of one model wait here for the one lookup of their model.
      progress_.phase(i, d.target.text, "looking up");
      std::lock_guard lock(firmware.mutex);
      if (!firmware.looked_up) {
        firmware.looked_up = true;
        firmware.offered = look_up_latest_firmware(fw_url);
      }
    }
    const OfferedFirmware& offered = firmware.offered;
    if (offered.kind == OfferedFirmware::Kind::none)
      return settle(d, Result::skipped, fmt::format("no firmware for {} on the firmware server", *d.model));
    if (offered.kind == OfferedFirmware::Kind::failed)
      return settle(d, Result::failed, "the firmware server failed: " + offered.problem);
    d.to = offered.version;
    if (!args_.force) {
      const VersionOrder order = d.from ? order_versions(*d.from, offered.version) : VersionOrder::unclear;
      if (up_to_date(order)) return settle(d, Result::up_to_date);
      if (order != VersionOrder::older)
        return settle(d, Result::skipped,
                      unclear_versions_reason(d.from.value_or("?"), offered.version) + " (--force flashes)");
    }
    if (args_.dry_run) return settle(d, Result::would_flash);
    if (interrupted()) return;  // skipped: interrupted

    {
      progress_.phase(i, d.target.text, "downloading");
      std::lock_guard lock(firmware.mutex);
      if (!firmware.fetched && firmware.fetch_problem.empty()) {
        std::string problem;
        if (auto path = downloads_.fetch(offered.url, problem)) {
          firmware.path = *path;
          firmware.fetched = true;
        } else {
          firmware.fetch_problem = problem;
        }
      }
    }
    if (!firmware.fetched) return settle(d, Result::failed, firmware.fetch_problem);
    flash_and_check(d, i, firmware.path.string(), offered.version);
  }

  // The flash, and unless --no-verify the check that the device came back.
  // `expected`: the version that the file holds, when known.
  void flash_and_check(Device& d, std::size_t i, const std::string& file, const std::optional<std::string>& expected) {
    if (interrupted()) return;  // skipped: interrupted
    progress_.phase(i, d.target.text, "flashing");
    // From here on the flash runs to its end whatever the user asks: the
    // flasher starts the bootloader before it first asks whether to cancel,
    // and a device left in its bootloader is worse off than one flashed.
    auto on_progress = [&](std::uint64_t done, std::uint64_t total, double percent, const std::string&) {
      if (total > 0 && done <= total) progress_.percent(i, percent);
    };
    if (current_device_log) current_device_log->last_problem.clear();
    const auto& access = d.target.access;
    bool flashed = false;
    std::string error;
    ++flashes_running;
    try {
      flashed = quorixlib::run_flash(file, d.target.host, access.port, access.schema, access.username,
                                     access.password, on_progress);
    } catch (const std::exception& e) {
      error = e.what();
    }
    --flashes_running;
    if (!flashed) {
      if (error.empty() && current_device_log) error = current_device_log->last_problem;
      return settle(d, Result::failed, error.empty() ? "the flash failed" : error);
    }
    if (args_.no_verify || interrupted()) return settle(d, Result::flashed);

    progress_.phase(i, d.target.text, "checking");
    // Where the device answered its probe (a fallback may have found it on HTTPS).
    VerifyTarget target{d.target.host, access.port, access.schema, access.username, access.password};
    try {
      std::string schema = d.info->schema();
      const int port = d.info->port();
      target.schema = std::move(schema);
      target.port = port;
    } catch (const quorixlib::QuorixDocumentError&) {
      // The probe's record names no usable address: check where the host was asked.
    }
    const auto outcome = verify_device(target, d.from, verify_, interrupted);
    switch (outcome.kind) {
      case VerifyOutcome::Kind::canceled:
        return settle(d, Result::flashed);  // sent; the interrupt stopped only the check
      case VerifyOutcome::Kind::no_answer:
        return settle(d, Result::failed, NO_ANSWER_MESSAGE);
      case VerifyOutcome::Kind::back:
        break;
    }
    const std::string now_runs = outcome.software_version;
    if (expected) {
      const VersionOrder order = order_versions(now_runs, *expected);
      if (order != VersionOrder::same && order != VersionOrder::equal)
        return settle(d, Result::failed,
                      fmt::format("the device came back with software version {}, not {}", now_runs, *expected));
    }
    d.to = now_runs;
    d.unchanged = outcome.unchanged;
    settle(d, Result::flashed);
  }

  const UpdateArgs& args_;
  std::vector<Device>& devices_;
  FleetProgress& progress_;
  VerifySettings verify_;
  RunDownloads downloads_;
  std::mutex models_mutex_;
  std::map<std::string, std::unique_ptr<ModelFirmware>> models_;
};

int usage_error(const std::string& message) {
  std::cerr << "error: " << message << std::endl;
  return 2;
}

// The terminal's size (0 when not known).
std::pair<std::size_t, std::size_t> terminal_size() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return {size.ws_col, size.ws_row};
  return {80, 0};
}

const char* stop_note(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "Terminated (SIGTERM): no further device is started.\n";
    case SIGHUP: return "Hung up (SIGHUP): no further device is started.\n";
    default: return "Interrupted: no further device is started.\n";
  }
}

int update(const UpdateArgs& args) {
  // Everything that can be refused is refused before anything is sent.
  if (args.latest == !args.firmware.empty())
    return usage_error("say which firmware: exactly one of --latest and -f FILE");
  if (!args.latest) {
    if (const auto problem = firmware_file_problem(args.firmware); !problem.empty())
      return usage_error(fmt::format("firmware file {}: {}", args.firmware, problem));
  }
  VerifySettings verify_settings;
  if (!args.no_verify && !args.dry_run) {
    try {
      verify_settings = VerifySettings::from_environment();
    } catch (const std::invalid_argument& error) {
      return usage_error(error.what());
    }
  }
  if (args.hosts.empty() && args.hosts_file.empty() && !args.discover)
    return usage_error("no host to update: name hosts, give --hosts-file FILE, or --discover");

  const bool quiet = args.quiet || quorixlib::log_level(quorixlib::LogComponent::flash) >= spdlog::level::err;
  std::vector<PlannedHost> hosts;
  try {
    hosts = named_hosts({args.hosts, args.hosts_file, args.username, args.password}, std::cin);
  } catch (const std::runtime_error& error) {
    return usage_error(error.what());
  }
  // The same device named twice is updated once: two workers on one device
  // would flash it twice at once.
  const auto merged = merge_duplicates(hosts);
  if (!quiet)
    for (const auto& m : merged)
      std::cerr << fmt::format("{} is the same device as {}: it is updated once, as {}\n", m.text, m.kept, m.kept);
  if (args.discover) {
    std::optional<std::vector<std::string>> addresses;
    if (!args.addresses.empty()) addresses = args.addresses;
    std::vector<quorixlib::DeviceRecord> records;
    try {
      records = quorixlib::run_discovery(args.timeout, quorixlib::ZQ_UDP_PORT, addresses);
    } catch (const std::exception& error) {
      std::cerr << "error: discovery failed: " << error.what() << std::endl;
      return 1;
    }
    std::vector<std::string> found;
    for (const auto& record : records) found.push_back(record.ip_address);
    add_discovered(hosts, found, args.username, args.password);
  }
  if (hosts.empty())
    return usage_error(args.discover ? "no host to update: discovery found no device" : "no host to update");
  std::vector<Device> devices;
  for (auto& h : hosts) devices.push_back(Device{.target = std::move(h)});

  const bool verbose = quorixlib::log_level(quorixlib::LogComponent::flash) <= spdlog::level::info;
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  FleetProgress progress(
      [quiet](std::string_view text) {
        if (quiet) return;
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      },
      terminal, terminal ? terminal_size().first : 0);
  if (terminal) progress.resize(terminal_size().first, terminal_size().second);

  const auto previous_sinks = quorixlib::log_sinks();
  // A quiet run (-q) still needs the library's warnings: they are the reasons in the report.
  std::map<std::string, spdlog::level::level_enum, std::less<>> shown;
  std::vector<std::pair<quorixlib::LogComponent, spdlog::level::level_enum>> previous_levels;
  for (const auto component : kLogComponents) {
    const auto level = quorixlib::log_level(component);
    shown.emplace(quorixlib::logger(component).name(), level);
    previous_levels.emplace_back(component, level);
    if (level > spdlog::level::warn) quorixlib::set_log_level(component, spdlog::level::warn);
  }
  quorixlib::set_log_sinks({std::make_shared<DeviceLogSink>(previous_sinks, progress, verbose, std::move(shown))});

  interrupt_count = 0;
  first_signal = 0;
  flashes_running = 0;
  struct sigaction action {};
  action.sa_handler = on_update_interrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction previous_actions[std::size(kStopSignals)] {};
  for (std::size_t k = 0; k < std::size(kStopSignals); ++k) sigaction(kStopSignals[k], &action, &previous_actions[k]);

  // The watcher: says what an interrupt does, follows the terminal's size and
  // redraws the terminal's lines.
  std::mutex watch_mutex;
  std::condition_variable watch_wake;
  bool finished = false;
  auto watch = [&] {
    int noted = 0;
    std::unique_lock lock(watch_mutex);
    while (!watch_wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; })) {
      if (interrupt_count.load() > noted) {
        noted = interrupt_count.load();
        const std::string_view note = flashes_running.load() > 0 ? TRANSFER_GOES_ON_NOTE : CANCEL_BEFORE_TRANSFER_NOTE;
        const std::string text = stop_note(first_signal.load()) + std::string(note.substr(1));
        if (quiet) {
          std::fwrite(text.data(), 1, text.size(), stderr);
        } else {
          progress.message(text.substr(0, text.size() - 1));
        }
      }
      if (terminal) progress.resize(terminal_size().first, terminal_size().second);
      progress.redraw();
    }
  };
  std::thread watcher;
  try {
    watcher = std::thread(watch);
  } catch (const std::system_error&) {
    // No thread to spare: the run goes on without redraws and notes.
  }

  // However the run ends, the watcher stops and the log sinks and the signal
  // handlers are put back.
  struct Finish {
    std::function<void()> finish;
    ~Finish() { finish(); }
  };
  std::string refusal;
  bool ran = false;
  {
    const Finish finish{[&] {
      {
        std::lock_guard lock(watch_mutex);
        finished = true;
      }
      watch_wake.notify_all();
      if (watcher.joinable()) watcher.join();
      progress.clear();
      quorixlib::set_log_sinks(previous_sinks);
      for (const auto& [component, level] : previous_levels) quorixlib::set_log_level(component, level);
      for (std::size_t k = 0; k < std::size(kStopSignals); ++k) sigaction(kStopSignals[k], &previous_actions[k], nullptr);
    }};
    ran = Fleet(args, devices, progress, verify_settings).run(refusal);
  }

  if (!ran) return usage_error(refusal);
  std::cout << (args.json ? report_json(devices) : report_table(devices, args.dry_run)) << std::flush;
  if (interrupted()) return 128 + first_signal.load();
  const bool any_failed =
      std::any_of(devices.begin(), devices.end(), [](const Device& d) { return d.result == Result::failed; });
  return any_failed ? 1 : 0;
}

}  // namespace fleet_update

void add_update_command(CLI::App& app, int& status) {
  using fleet_update::UpdateArgs;
  auto args = std::make_shared<UpdateArgs>();
  auto* cmd = app.add_subcommand(
      "update", "Bring many devices up to date in one run, several at once, and report what was done to each.");
  cmd->add_option("host", args->hosts,
                  "Host of a device to update (IP, domain, host:port or URL, as flash -h); repeatable")
      ->type_name("HOST");
  cmd->add_option("--hosts-file", args->hosts_file,
                  "File with one host per line (blank lines and # comments skipped); - reads standard input")
      ->type_name("FILE");
  auto* discover = cmd->add_flag("--discover", args->discover, "Also update every device that discovery finds");
  const auto [timeout, address] = add_discovery_scope_options(*cmd, args->timeout, args->addresses);
  timeout->needs(discover);
  address->needs(discover);
  auto* latest = cmd->add_flag(
      "--latest", args->latest,
      "Give each device the latest firmware of its model from the firmware server (downloaded once per model)");
  cmd->add_option("-f,--firmware", args->firmware,
                  "Firmware file for every device; all devices must be of one model, else nothing is flashed")
      ->type_name("FILE")
      ->excludes(latest);
  cmd->add_flag("--force", args->force, "With --latest: flash also the devices that already run that version");
  cmd->add_flag("--dry-run", args->dry_run, "Probe and look up only, and print what would be done; send nothing");
  cmd->add_flag("--no-verify", args->no_verify,
                "Do not wait for a flashed device to come back and report its version (ZQ_VERIFY_TIMEOUT_S, "
                "ZQ_VERIFY_INTERVAL_MS set that check)");
  cmd->add_option("-j,--jobs", args->jobs, "Devices updated at once (1 to 64)")
      ->type_name("N")
      ->check(CLI::Range(1, fleet_update::kMaxJobs))
      ->capture_default_str();
  cmd->add_option("-u,--username", args->username, "Username to access the devices' pages")
      ->type_name("USER")
      ->capture_default_str();
  cmd->add_option("-p,--password", args->password, "Password to access the devices' pages")->type_name("PASS");
  cmd->add_flag("--json", args->json,
                "Print the report as one JSON array (host, model, from, to, result, reason, seconds per device)");
  cmd->add_flag("-q,--quiet", args->quiet, "No progress lines on stderr (as zqtools -q)");
  cmd->callback([args, &status] { status = fleet_update::update(*args); });
}

}  // namespace zqtools
