#include "cli/update.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "cli/cli.hpp"
#include "cli/device_access.hpp"
#include "cli/flash.hpp"
#include "cli/latest.hpp"
#include "cli/progress.hpp"
#include "cli/table.hpp"
#include "common/paths.hpp"
#include "common/verify.hpp"
#include "quorixlib/constants.hpp"
#include "quorixlib/discovery.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/firmware.hpp"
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

enum class Result { pending, flashed, up_to_date, would_flash, skipped, failed };

// One device of the run and what became of it.
struct Device {
  std::string text;     // the host as given: the report's "host"
  std::string host;     // the bare host
  DeviceAccess access;  // scheme and port from the text, login from -u/-p
  std::optional<quorixlib::VersionInfo> info;
  std::optional<std::string> model, from, to;
  Result result = Result::pending;
  std::string reason;
  double seconds = 0;
};

// Ctrl-C: the handler only counts; the run's watcher says what happens.
std::atomic<int> interrupt_count{0};
std::atomic<int> transfers_running{0};

void on_update_interrupt(int) {
  if (interrupt_count.fetch_add(1) >= 1) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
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
  DeviceLogSink(std::vector<spdlog::sink_ptr> others, FleetProgress& progress, bool verbose)
      : others_(std::move(others)), progress_(progress), verbose_(verbose) {}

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
};

std::string optional_text(const nlohmann::ordered_json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The latest firmware of one model: looked up once, downloaded once, whatever
// the number of its devices.
struct ModelFirmware {
  std::mutex mutex;
  bool looked_up = false;
  std::string lookup_problem;
  std::string version, url;
  bool fetched = false;
  std::string fetch_problem;
  fs::path path;
};

class Fleet {
 public:
  Fleet(const UpdateArgs& args, std::vector<Device>& devices, FleetProgress& progress, VerifySettings verify)
      : args_(args), devices_(devices), progress_(progress), verify_(verify), firmware_dir_(FIRMWARES_DIR()) {}

  // Runs the update; false when -f met devices of more than one model (then
  // nothing was flashed and `refusal` says which).
  bool run(std::string& refusal) {
    if (args_.latest) {
      for_each_device([this](Device& d, std::size_t i) { update_to_latest(d, i); });
    } else {
      // One file for all: every device is identified before any is flashed.
      for_each_device([this](Device& d, std::size_t i) {
        if (probe(d, i)) progress_.done(i, d.text, "identified: " + *d.model);
      });
      if (!interrupted()) {
        std::map<std::string, std::vector<std::string>> by_model;
        for (const auto& d : devices_)
          if (d.result == Result::pending) by_model[*d.model].push_back(d.text);
        if (by_model.size() > 1) {
          refusal = "the devices are not all of one model, so one firmware file cannot suit them; nothing was "
                    "flashed:";
          for (const auto& [model, hosts] : by_model)
            refusal += fmt::format("\n  {}: {}", model, fmt::join(hosts, ", "));
          return false;
        }
        for_each_device([this](Device& d, std::size_t i) {
          if (args_.dry_run) {
            settle(d, i, Result::would_flash);
            return;
          }
          flash_and_check(d, i, args_.firmware, std::nullopt);
        });
      }
    }
    // Whatever the interrupt kept from starting (or stopped before its transfer).
    for (std::size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i].result == Result::pending) {
        devices_[i].result = Result::skipped;
        devices_[i].reason = "interrupted";
      }
    return true;
  }

 private:
  // At most -j devices at once, started in host order; none starts after Ctrl-C.
  void for_each_device(const std::function<void(Device&, std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (;;) {
        if (interrupted()) return;
        const std::size_t i = next.fetch_add(1);
        if (i >= devices_.size()) return;
        Device& d = devices_[i];
        if (d.result != Result::pending) continue;  // settled in an earlier round
        DeviceLog log{d.text, {}};
        current_device_log = &log;
        const auto started = Clock::now();
        try {
          work(d, i);
        } catch (const std::exception& error) {
          // One device's surprise (an odd answer of the firmware server, ...) is that device's failure.
          settle(d, i, Result::failed, error.what());
        }
        d.seconds += std::chrono::duration<double>(Clock::now() - started).count();
        current_device_log = nullptr;
        if (d.result != Result::pending) progress_.done(i, d.text, result_text(d));
      }
    };
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(args_.jobs), devices_.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
  }

  void settle(Device& d, std::size_t, Result result, std::string reason = {}) {
    d.result = result;
    d.reason = std::move(reason);
  }

  bool probe(Device& d, std::size_t i) {
    progress_.phase(i, d.text, "probing");
    std::string problem;
    d.info = identify_device(d.host, d.access, problem);
    if (!d.info) {
      // The table names the host already.
      const std::string prefix = fmt::format("cannot identify the device at {}: ", d.host);
      if (problem.starts_with(prefix)) problem = "cannot identify the device: " + problem.substr(prefix.size());
      settle(d, i, Result::failed, problem);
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
    if (*d.model == "?") return settle(d, i, Result::skipped, "the device fits no known model");
    if (fw_url.empty()) return settle(d, i, Result::skipped, "no firmware for this model on the firmware server");

    ModelFirmware& firmware = model_firmware(fw_url);
    {
      // Devices of one model wait here for the one lookup of their model.
      progress_.phase(i, d.text, "looking up");
      std::lock_guard lock(firmware.mutex);
      if (!firmware.looked_up) {
        firmware.looked_up = true;
        const auto record = quorixlib::check_for_latest_firmware(fw_url);
        if (!record) {
          firmware.lookup_problem = "the firmware server failed: " + record.message;
        } else {
          firmware.version = record.value["name"].get<std::string>();
          firmware.url = record.value["url"].get<std::string>();
        }
      }
    }
    if (!firmware.lookup_problem.empty()) return settle(d, i, Result::failed, firmware.lookup_problem);
    d.to = firmware.version;
    if (d.from && !args_.force) {
      if (const auto order = compare_versions(*d.from, firmware.version); order && *order >= 0)
        return settle(d, i, Result::up_to_date);
    }
    if (args_.dry_run) return settle(d, i, Result::would_flash);
    if (interrupted()) return;  // skipped: interrupted

    {
      progress_.phase(i, d.text, "downloading");
      std::lock_guard lock(firmware.mutex);
      if (!firmware.fetched && firmware.fetch_problem.empty()) {
        std::string problem;
        if (auto path = fetch_firmware_file(firmware.url, firmware_dir_, problem)) {
          firmware.path = *path;
          firmware.fetched = true;
        } else {
          // The library's warning says why; it was kept, not shown.
          const std::string see_above = " (see the warning above)";
          if (auto at = problem.find(see_above); at != std::string::npos && current_device_log &&
                                                 !current_device_log->last_problem.empty())
            problem.replace(at, see_above.size(), ": " + current_device_log->last_problem);
          firmware.fetch_problem = problem;
        }
      }
    }
    if (!firmware.fetched) return settle(d, i, Result::failed, firmware.fetch_problem);
    flash_and_check(d, i, firmware.path.string(), firmware.version);
  }

  // The flash, and unless --no-verify the check that the device came back.
  // `expected`: the version that the file holds, when known.
  void flash_and_check(Device& d, std::size_t i, const std::string& file, const std::optional<std::string>& expected) {
    if (interrupted()) return;
    progress_.phase(i, d.text, "flashing");
    bool transferring = false, cancelled = false;
    // Until the first progress report nothing has reached the device, and
    // Ctrl-C still cancels; once data flows the transfer runs to its end.
    auto on_progress = [&](std::uint64_t done, std::uint64_t total, double percent, const std::string&) {
      if (!transferring) {
        if (interrupted()) {
          cancelled = true;
          throw quorixlib::QuorixFlashError("Flash canceled by user");
        }
        transferring = true;
        ++transfers_running;
      }
      if (total > 0 && done <= total) progress_.percent(i, percent);
    };
    auto cancel = [&] {
      if (!transferring && interrupted()) cancelled = true;
      return cancelled;
    };
    if (current_device_log) current_device_log->last_problem.clear();
    bool flashed = false;
    std::string error;
    try {
      flashed = quorixlib::run_flash(file, d.host, d.access.port, d.access.schema, d.access.username,
                                     d.access.password, on_progress, cancel);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (transferring) --transfers_running;
    if (!flashed) {
      if (cancelled) return;  // skipped: interrupted
      if (error.empty() && current_device_log) error = current_device_log->last_problem;
      return settle(d, i, Result::failed, error.empty() ? "the flash failed" : error);
    }
    if (args_.no_verify || interrupted()) return settle(d, i, Result::flashed);

    progress_.phase(i, d.text, "checking");
    // Where the device answered its probe (a fallback may have found it on HTTPS).
    VerifyTarget target{d.host, d.access.port, d.access.schema, d.access.username, d.access.password};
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
        return settle(d, i, Result::flashed);  // sent; Ctrl-C stopped only the check
      case VerifyOutcome::Kind::no_answer:
        return settle(d, i, Result::failed, NO_ANSWER_MESSAGE);
      case VerifyOutcome::Kind::back:
        break;
    }
    const std::string now_runs = outcome.software_version;
    if (expected && now_runs != *expected && compare_versions(now_runs, *expected).value_or(1) != 0)
      return settle(d, i, Result::failed,
                    fmt::format("the device came back with software version {}, not {}", now_runs, *expected));
    d.to = now_runs;
    settle(d, i, Result::flashed);
  }

 public:
  static std::string result_text(const Device& d) {
    switch (d.result) {
      case Result::flashed: return "flashed";
      case Result::up_to_date: return "up to date";
      case Result::would_flash: return "would flash";
      case Result::skipped: return "skipped: " + d.reason;
      case Result::failed: return "failed: " + d.reason;
      case Result::pending: break;
    }
    return "skipped: interrupted";
  }

 private:
  const UpdateArgs& args_;
  std::vector<Device>& devices_;
  FleetProgress& progress_;
  VerifySettings verify_;
  fs::path firmware_dir_;
  std::mutex models_mutex_;
  std::map<std::string, std::unique_ptr<ModelFirmware>> models_;
};

const char* json_result(Result result) {
  switch (result) {
    case Result::flashed: return "flashed";
    case Result::up_to_date: return "up-to-date";
    case Result::would_flash: return "would-flash";
    case Result::failed: return "failed";
    default: return "skipped";
  }
}

std::string report_json(const std::vector<Device>& devices) {
  auto list = nlohmann::ordered_json::array();
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  for (const auto& d : devices) {
    nlohmann::ordered_json item;
    item["host"] = d.text;
    item["model"] = text_or_null(d.model);
    item["from"] = text_or_null(d.from);
    item["to"] = text_or_null(d.to);
    item["result"] = json_result(d.result);
    const bool has_reason = d.result == Result::skipped || d.result == Result::failed;
    item["reason"] = has_reason ? nlohmann::ordered_json(d.reason) : nlohmann::ordered_json(nullptr);
    item["seconds"] = std::round(d.seconds * 1000) / 1000;
    list.push_back(item);
  }
  return list.dump(2) + "\n";
}

std::string report_table(const std::vector<Device>& devices, bool dry_run) {
  std::vector<std::vector<std::string>> rows;
  std::map<Result, int> counts;
  for (const auto& d : devices) {
    rows.push_back({d.text, d.model.value_or("?"), d.from.value_or("-"), d.to.value_or("-"), Fleet::result_text(d)});
    ++counts[d.result];
  }
  std::string text = fitted_table({"HOST", "MODEL", "FROM", "TO", "RESULT"}, rows);
  if (dry_run) text += fmt::format("{} would flash\n", counts[Result::would_flash]);
  text += fmt::format("{} flashed, {} up to date, {} skipped, {} failed\n", counts[Result::flashed],
                      counts[Result::up_to_date], counts[Result::skipped], counts[Result::failed]);
  return text;
}

// The devices named on the command line and in the hosts file, in that
// order. Throws CLI::ValidationError for a host that cannot be read, and
// std::runtime_error for a hosts file that cannot be read.
std::vector<Device> given_devices(const UpdateArgs& args) {
  std::vector<Device> devices;
  auto add = [&](const std::string& text, const std::string& where) {
    Device d;
    d.text = text;
    d.access.username = args.username;
    d.access.password = args.password;
    d.host = resolve_host(text, where, d.access);
    devices.push_back(std::move(d));
  };
  for (const auto& text : args.hosts) add(text, "HOST");
  if (!args.hosts_file.empty()) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (args.hosts_file != "-") {
      file.open(args.hosts_file);
      if (!file) throw std::runtime_error(fmt::format("cannot read the hosts file {}", args.hosts_file));
      in = &file;
    }
    int number = 0;
    for (std::string line; std::getline(*in, line);) {
      ++number;
      if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      const std::string_view host = quorixlib::text::trim(line, " \t\r");
      if (host.empty()) continue;
      add(std::string(host), fmt::format("--hosts-file line {}", number));
    }
    if (in->bad()) throw std::runtime_error(fmt::format("cannot read the hosts file {}", args.hosts_file));
  }
  return devices;
}

// The first of each device named more than once (same scheme, host and port).
void drop_repeats(std::vector<Device>& devices) {
  std::set<std::string> seen;
  std::vector<Device> kept;
  for (auto& d : devices)
    if (seen.insert(fmt::format("{}://{}:{}", d.access.schema, d.host, d.access.port)).second)
      kept.push_back(std::move(d));
  devices = std::move(kept);
}

int usage_error(const std::string& message) {
  std::cerr << "error: " << message << std::endl;
  return 2;
}

std::size_t terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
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

  std::vector<Device> devices;
  try {
    devices = given_devices(args);
  } catch (const std::runtime_error& error) {
    return usage_error(error.what());
  }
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
    for (const auto& record : records) {
      Device d;
      d.text = record.ip_address;
      d.host = record.ip_address;
      d.access.username = args.username;
      d.access.password = args.password;
      devices.push_back(std::move(d));
    }
  }
  drop_repeats(devices);
  if (devices.empty())
    return usage_error(args.discover ? "no host to update: discovery found no device" : "no host to update");

  const bool quiet = args.quiet || quorixlib::log_level(quorixlib::LogComponent::flash) >= spdlog::level::err;
  const bool verbose = quorixlib::log_level(quorixlib::LogComponent::flash) <= spdlog::level::info;
  const bool terminal = isatty(STDERR_FILENO) == 1;
  FleetProgress progress(
      [quiet](std::string_view text) {
        if (quiet) return;
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      },
      terminal, terminal ? terminal_columns() : 0);

  const auto previous_sinks = quorixlib::log_sinks();
  quorixlib::set_log_sinks({std::make_shared<DeviceLogSink>(previous_sinks, progress, verbose)});

  interrupt_count = 0;
  transfers_running = 0;
  struct sigaction action {};
  action.sa_handler = on_update_interrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction previous_action {};
  sigaction(SIGINT, &action, &previous_action);

  // The watcher: says what a Ctrl-C does, and redraws the terminal's lines.
  std::mutex watch_mutex;
  std::condition_variable watch_wake;
  bool finished = false;
  std::thread watcher([&] {
    int noted = 0;
    std::unique_lock lock(watch_mutex);
    while (!watch_wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; })) {
      if (interrupt_count.load() > noted) {
        noted = interrupt_count.load();
        const std::string_view note = transfers_running.load() > 0 ? TRANSFER_GOES_ON_NOTE : CANCEL_BEFORE_TRANSFER_NOTE;
        const std::string text = "Interrupted: no further device is started.\n" + std::string(note.substr(1));
        if (quiet) {
          std::fwrite(text.data(), 1, text.size(), stderr);
        } else {
          progress.message(text.substr(0, text.size() - 1));
        }
      }
      progress.redraw();
    }
  });

  // However the run ends (a worker thread that cannot start throws), the watcher stops and
  // the log sinks and the Ctrl-C handler are put back.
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
      watcher.join();
      progress.clear();
      quorixlib::set_log_sinks(previous_sinks);
      sigaction(SIGINT, &previous_action, nullptr);
    }};
    ran = Fleet(args, devices, progress, verify_settings).run(refusal);
  }

  if (!ran) return usage_error(refusal);
  std::cout << (args.json ? report_json(devices) : report_table(devices, args.dry_run)) << std::flush;
  if (interrupted()) return 130;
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
