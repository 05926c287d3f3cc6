/*
 * Registers and runs the `serve` command: command-line options fill a ServeArgs, and the CLI
 * callback hands it to serve(), which checks it, builds the broker options, reads the named hosts,
 * sets up the HTTP server and the MQTT sink, and then runs a single-threaded asio loop until a
 * stop signal. The Core reads devices on that loop and feeds its sinks (metrics, devices page, log
 * and, with --mqtt, MQTT). Discovery runs on detached threads that share a DiscoveryRuns record
 * with the loop under its mutex, and HTTP threads read the atomics `last_beat` and `schedule_runs`
 * to answer /healthz. Named devices and discovered ones are kept apart and merged each time the
 * core's list is replaced.
 */
#include "serve/serve.hpp"

// GCC 12 mistakes the matched operator new/delete of asio::awaitable frames for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/device_access.hpp"
#include "quorixlib/constants.hpp"
#include "quorixlib/discovery.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/settings.hpp"
#include "serve/core.hpp"
#include "serve/devices_page.hpp"
#include "serve/http_server.hpp"
#include "serve/log_sink.hpp"
#include "serve/metrics.hpp"
#include "serve/mqtt_sink.hpp"

namespace zqtools {
namespace serve {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kDefaultInterval = 15;
constexpr int kDefaultJobs = 32;
constexpr int kMaxJobs = 256;
// Rediscovery waits this many intervals: with a 15 s interval, discovery runs again every 150 s.
constexpr int kDiscoveryEvery = 10;  // intervals

// Filled by CLI11 from the options below; `listen_given` is set only in the command's callback.
struct ServeArgs {
  std::vector<std::string> hosts;
  std::string hosts_file;
  bool discover = false;
  std::vector<std::string> addresses;
  double timeout = 3;
  double interval = kDefaultInterval;
  std::string listen = "127.0.0.1:9797";
  // Tells an explicit --listen apart from the default, since with --mqtt the HTTP side runs only
  // when --listen was given.
  bool listen_given = false;
  std::string mqtt;  // empty: no MQTT side
  std::string mqtt_prefix = "zqtools";
  std::string ha_prefix = "homeassistant";
  bool no_ha_discovery = false;
  std::string mqtt_password_file;
  int jobs = kDefaultJobs;
  std::string username = default_device_username();
  std::string password_given;  // only to refuse it
};

// Usage errors exit with 2; failures while starting (bind, broker start) return 1 instead, so
// callers can tell them apart.
int usage_error(const std::string& message) {
  std::cerr << "error: " << message << std::endl;
  return 2;
}

// Discovery blocks for its whole listening time, so it runs on a thread of its own; what it
// finds is posted to the loop, unless the service has stopped by then.
struct DiscoveryRuns {
  std::mutex mutex;
  // Set once at shutdown under `mutex`; a discovery thread that finishes later posts nothing.
  bool stopped = false;
  // Keeps runs from overlapping: a new request while one is still listening is dropped.
  bool running = false;
};

// Returns at once if a run is going or the service has stopped. The thread copies the timeout,
// addresses and username, holds `runs` through a shared_ptr, and touches `io` only through a post.
void discover(const std::shared_ptr<DiscoveryRuns>& runs, asio::io_context& io, const ServeArgs& args,
              std::function<void(std::vector<GivenDevice>)> found) {
  {
    std::lock_guard lock(runs->mutex);
    if (runs->stopped || runs->running) return;
    runs->running = true;
  }
  std::optional<std::vector<std::string>> addresses;
  // No --address given means std::nullopt, not an empty list.
  if (!args.addresses.empty()) addresses = args.addresses;
  std::thread([runs, &io, timeout = args.timeout, addresses, username = args.username, found = std::move(found)] {
    std::vector<GivenDevice> devices;
    std::string problem;
    try {
      for (const auto& record : quorixlib::run_discovery(timeout, quorixlib::ZQ_UDP_PORT, addresses)) {
        GivenDevice device;
        device.text = record.ip_address;
        device.host = record.ip_address;
        device.access.username = username;
        // Every discovered device gets the --username login and the default device password.
        device.access.password = default_device_password();
        devices.push_back(std::move(device));
      }
    } catch (const std::exception& error) {
      problem = error.what();
    }
    // Clearing `running` and checking `stopped` happen under the lock the signal handler takes to
    // set `stopped`, so a result is either posted before shutdown or dropped.
    std::lock_guard lock(runs->mutex);
    runs->running = false;
    if (runs->stopped) return;
    if (!problem.empty()) log_line("discovery failed: " + problem);
    // Posted even after a failure, with whatever was collected; an empty list adds nothing in
    // on_found.
    asio::post(io, [found, devices = std::move(devices)] { found(devices); });
  }).detach();
}

// The broker password: a file named on the command line, the service's systemd credential
// "mqtt-password", or the setting; never the command line itself. Empty `problem`: found or none.
std::string broker_password(const ServeArgs& args, std::string& problem) {
  // Reads only the first line and drops a trailing '\r' so files saved with CRLF endings still
  // work; an unreadable file sets `problem` and yields an empty password.
  auto first_line = [&](const std::string& file) {
    std::ifstream in(file);
    if (!in) {
      problem = fmt::format("cannot read the broker's password file {}", file);
      return std::string();
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  if (!args.mqtt_password_file.empty()) return first_line(args.mqtt_password_file);
  // With no such credential file the search falls through to the setting.
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials && *credentials) {
    const std::string file = std::string(credentials) + "/mqtt-password";
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored)) return first_line(file);
  }
  return quorixlib::settings::text("ZQ_MQTT_PASSWORD");
}

// Builds a client-id-safe name: anything but letters, digits and '-' becomes '_', so "box.lan"
// gives "box_lan"; failure or an empty result gives "host".
std::string host_name() {
  char name[256] = {};
  // One byte is held back so the zero-filled buffer stays terminated even if the name is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0) return "host";
  std::string text;
  for (const char* c = name; *c; ++c)
    text += (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-') ? *c : '_';
  return text.empty() ? "host" : text;
}

// Returns the process status: 2 for bad usage, 1 when the HTTP or MQTT side cannot start, 0 after
// a signal stopped it.
int serve(const ServeArgs& args) {
  if (!args.password_given.empty())
    return usage_error(
        "serve takes no password on its command line, where every user sees it (ps): set ZQ_DEFAULT_PASSWORD, or "
        "give the device's login in the hosts file (HOST user=NAME password=SECRET)");
  if (args.hosts.empty() && args.hosts_file.empty() && !args.discover)
    return usage_error("no device to watch: name hosts, give --hosts-file FILE, or --discover");
  // The HTTP side runs unless the MQTT side was asked for alone.
  const bool http = args.mqtt.empty() || args.listen_given;
  std::string address;
  int port = 0;
  if (http && !parse_listen(args.listen, address, port))
    return usage_error(fmt::format("--listen: \"{}\" is not ADDR:PORT (such as 127.0.0.1:9797 or [::1]:9797)",
                                   args.listen));

  std::optional<MqttSinkOptions> mqtt;
  if (!args.mqtt.empty()) {
    std::string problem;
    const auto broker = parse_broker_url(args.mqtt, problem);
    if (!broker) return usage_error(problem);
    MqttSinkOptions options;
    options.client.broker = *broker;
    options.topics.prefix = args.mqtt_prefix;
    options.topics.ha_prefix = args.ha_prefix;
    options.topics.ha_discovery = !args.no_ha_discovery;
    // Seconds to milliseconds: --interval 2.5 gives 2500 ms.
    options.interval = std::chrono::milliseconds(static_cast<long>(args.interval * 1000));
    for (const auto& [name, prefix] : {std::pair{"--mqtt-prefix", args.mqtt_prefix}, {"--ha-prefix", args.ha_prefix}})
      if (auto why = prefix_problem(prefix)) return usage_error(fmt::format("{} \"{}\": {}", name, prefix, *why));
    options.client.username = quorixlib::settings::text("ZQ_MQTT_USERNAME");
    options.client.password = broker_password(args, problem);
    if (!problem.empty()) return usage_error(problem);
    // A password without a user name would be dropped without a word: say so instead.
    if (options.client.username.empty() && !options.client.password.empty())
      return usage_error("the broker's password is given, but ZQ_MQTT_USERNAME is empty");
    // The CA bundle is looked at only for mqtts; left empty it is not checked.
    if (broker->tls) {
      options.client.ca_file = quorixlib::settings::text("ZQ_CA_BUNDLE");
      std::error_code ignored;
      if (!options.client.ca_file.empty() && !std::filesystem::is_regular_file(options.client.ca_file, ignored))
        return usage_error(fmt::format("ZQ_CA_BUNDLE names no file: {}", options.client.ca_file));
    }
    // Host name plus process id, so two services on one machine, or on two machines, do not share
    // a client id.
    options.client.client_id = fmt::format("zqtools-{}-{}", host_name(), ::getpid());
    mqtt = std::move(options);
  }

  // Read once and reused when SIGHUP reads the hosts file again.
  const std::string password = default_device_password();
  std::vector<GivenDevice> named;
  try {
    // A bad host or unreadable hosts file throws, which becomes a usage error before anything
    // starts.
    named = given_devices(args.hosts, args.hosts_file, args.username, password);
  } catch (const std::exception& error) {
    return usage_error(error.what());
  }

  // The library's own warnings would come once per read; the service says what matters once.
  if (quorixlib::log_level(quorixlib::LogComponent::general) > spdlog::level::info)
    quorixlib::set_log_level(spdlog::level::off);

  // The loop and the HTTP threads each would get a malloc arena of their own, and keep what a
  // page of a big fleet once took; two arenas serve them all.
  mallopt(M_ARENA_MAX, 2);

  // The concurrency hint of 1 matches the single thread that calls io.run() below.
  asio::io_context io{1};
  const auto interval = std::chrono::milliseconds(static_cast<long>(args.interval * 1000));
  Core core(io, CoreOptions{.interval = interval, .jobs = args.jobs});
  // The closure reads the core's counters each time the metrics page is built, not once.
  auto metrics = std::make_shared<MetricsSink>([&core] {
    return ServiceFigures{.reads_ok = core.reads(ReadResult::ok),
                          .reads_error = core.reads(ReadResult::error),
                          .reads_timeout = core.reads(ReadResult::timeout),
                          .reads_skipped = core.reads(ReadResult::skipped),
                          .devices = core.device_count()};
  });
  auto page = std::make_shared<DevicesPageSink>();
  // Without the HTTP side nobody reads the pages: they are not kept.
  if (http) {
    core.add_sink(metrics);
    core.add_sink(page);
  }
  // The log sink is kept whether or not HTTP or MQTT run.
  core.add_sink(std::make_shared<LogSink>());

  // The loop beats once a second; /healthz is good while it does and the schedule runs.
  std::atomic<long long> last_beat{SteadyClock::now().time_since_epoch().count()};
  std::atomic<bool> schedule_runs{false};
  const auto beat_limit = std::chrono::seconds(5);
  HttpServer server(Pages{
      .metrics = [metrics] { return metrics->page(); },
      .devices = [page] { return page->page(); },
      .healthy =
          [&] {
            const auto beat = SteadyClock::time_point(SteadyClock::duration(last_beat.load()));
            // With the last beat at 10 s, a check at 14 s is healthy and one at 16 s is not; a
            // stopped schedule is never healthy.
            return schedule_runs.load() && SteadyClock::now() - beat < beat_limit;
          },
  });
  // Binding happens before MQTT starts and before the loop runs, so a taken port ends the service
  // with 1 before anything connects.
  if (const auto problem = http ? server.bind(address, port) : std::string(); !problem.empty()) {
    std::cerr << "error: cannot listen on " << args.listen << ": " << problem << std::endl;
    return 1;
  }

  std::shared_ptr<MqttSink> mqtt_sink;
  if (mqtt) {
    mqtt_sink = std::make_shared<MqttSink>(io, core, *mqtt);
    core.add_sink(mqtt_sink);
    if (const auto problem = mqtt_sink->start(); !problem.empty()) {
      std::cerr << "error: " << problem << std::endl;
      return 1;
    }
  }

  core.set_devices(named, true);
  std::vector<GivenDevice> discovered;
  // Merges the two lists each call, so a SIGHUP keeps discovered devices and a discovery keeps the
  // named ones.
  auto all_devices = [&] { return with_discovered(named, discovered); };
  auto runs = std::make_shared<DiscoveryRuns>();
  // Runs on the loop via the post in discover(); devices are matched on `text`, and the core's
  // list is replaced only when something new came.
  auto on_found = [&](std::vector<GivenDevice> found) {
    std::size_t added = 0;
    for (auto& device : found) {
      const bool known = std::any_of(discovered.begin(), discovered.end(),
                                     [&](const GivenDevice& d) { return d.text == device.text; });
      if (!known) {
        discovered.push_back(std::move(device));
        ++added;
      }
    }
    if (added > 0) {
      core.set_devices(all_devices(), true);
      log_line(fmt::format("discovery found {} new device{}", added, added == 1 ? "" : "s"));
    }
  };

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  asio::steady_timer beat(io);
  bool stopping = false;
  // Re-arms itself only after SIGHUP; after SIGINT or SIGTERM no further signal is awaited.
  std::function<void()> wait_signal = [&] {
    signals.async_wait([&](const asio::error_code& error, int number) {
      if (error || stopping) return;
      if (number == SIGHUP) {
        // With no file, or "-" as the file, there is nothing to read again.
        if (args.hosts_file.empty() || args.hosts_file == "-") {
          log_line("SIGHUP: no hosts file to read again");
        } else {
          try {
            // If this throws, `named` keeps its old list and the core is not touched.
            named = given_devices(args.hosts, args.hosts_file, args.username, password);
            core.set_devices(all_devices(), true);
            log_line(fmt::format("read the hosts file again: {} device{}", core.device_count(),
                                 core.device_count() == 1 ? "" : "s"));
          } catch (const std::exception& problem) {
            const bool one = core.device_count() == 1;
            log_line(fmt::format("SIGHUP: {}; the {} device{} in use stay{}", problem.what(), core.device_count(),
                                 one ? "" : "s", one ? "s" : ""));
          }
        }
        wait_signal();
        return;
      }
      // Order of shutdown: `stopping` stops the timers from re-arming, /healthz turns bad, late
      // discovery results are dropped, the core and beat stop, and io.stop() ends run().
      stopping = true;
      schedule_runs = false;
      {
        std::lock_guard lock(runs->mutex);
        runs->stopped = true;
      }
      core.stop();
      beat.cancel();
      io.stop();
    });
  };
  wait_signal();

  // Updates the beat and re-arms every second; a loop blocked for five seconds or more makes
  // /healthz fail.
  std::function<void()> on_beat = [&] {
    last_beat = SteadyClock::now().time_since_epoch().count();
    beat.expires_after(std::chrono::seconds(1));
    beat.async_wait([&](const asio::error_code& error) {
      if (!error && !stopping) on_beat();
    });
  };
  on_beat();

  // Discovery at start, then every few intervals; a device found once stays.
  asio::steady_timer rediscover_timer(io);
  // Waits `interval * kDiscoveryEvery`, runs discovery and re-arms; a run still listening makes
  // discover() skip the new one.
  std::function<void()> rediscover = [&] {
    rediscover_timer.expires_after(interval * kDiscoveryEvery);
    rediscover_timer.async_wait([&](const asio::error_code& error) {
      if (error || stopping) return;
      discover(runs, io, args, on_found);
      rediscover();
    });
  };
  if (args.discover) {
    discover(runs, io, args, on_found);
    rediscover();
  }
  core.start();
  // Set only after core.start(), so /healthz stays bad until the schedule is running.
  schedule_runs = true;
  if (http) server.start();
  std::string outputs;
  if (http) outputs = fmt::format("metrics on http://{}/metrics", args.listen);
  if (mqtt) outputs += fmt::format("{}MQTT to {} under {}/", http ? "; " : "", mqtt->client.broker.text(),
                                   mqtt->topics.prefix);
  // The count is of named devices only; discovered ones come later.
  log_line(fmt::format("reading {} device{}{} every {} s; {}", named.size(), named.size() == 1 ? "" : "s",
                       args.discover ? " and the ones discovery finds" : "", args.interval, outputs));
  // Blocks until the stop signal calls io.stop().
  io.run();
  // The broker hears "offline" for the service before it goes.
  if (mqtt_sink) mqtt_sink->stop();
  // Stopped after the MQTT sink, so the HTTP side keeps answering while the broker hears
  // `offline`.
  if (http) server.stop();
  log_line("stopped");
  return 0;
}

}  // namespace
}  // namespace serve

void add_serve_command(CLI::App& app, int& status) {
  using serve::ServeArgs;
  // Held by shared_ptr because the callback runs after this function has returned.
  auto args = std::make_shared<ServeArgs>();
  auto* cmd = app.add_subcommand(
      "serve",
      "Read every device on a schedule and offer the readings to Prometheus (GET /metrics) and, with --mqtt, to an "
      "MQTT broker and Home Assistant, until stopped.");
  cmd->add_option("host", args->hosts,
                  "Host of a device to watch (IP, domain, host:port or URL, as update takes them); repeatable")
      ->type_name("HOST");
  cmd->add_option("--hosts-file", args->hosts_file,
                  "File with one host per line (blank lines and # comments skipped; a line may add user=NAME "
                  "password=SECRET, the device's own login); read again on SIGHUP")
      ->type_name("FILE");
  auto* discover = cmd->add_flag("--discover", args->discover,
                                 "Also watch every device that discovery finds (at start and every 10 intervals)");
  const auto [timeout, address] = add_discovery_scope_options(*cmd, args->timeout, args->addresses);
  // The discovery scope options are accepted only together with --discover.
  timeout->needs(discover);
  address->needs(discover);
  cmd->add_option("--interval", args->interval, "Seconds between two reads of a device (1 to 3600)")
      ->type_name("S")
      ->check(seconds_between(1, 3600, "FLOAT in [1 - 3600]"))
      ->capture_default_str();
  auto* listen = cmd->add_option("--listen", args->listen,
                                 "Address and port of the HTTP server (/metrics, /devices, /healthz); with --mqtt "
                                 "and without --listen there is none")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            std::string address;
            int port = 0;
            // Uses the same parse as serve(), so a bad --listen is refused while the command line
            // is parsed.
            if (serve::parse_listen(value, address, port)) return {};
            return "\"" + value + "\" is not ADDR:PORT (such as 127.0.0.1:9797 or [::1]:9797)";
          },
          "ADDR:PORT"))
      ->capture_default_str();
  auto* mqtt = cmd->add_option("--mqtt", args->mqtt,
                                "Publish to this MQTT broker (mqtt://HOST[:1883] or mqtts://HOST[:8883]) and take "
                                "commands from it; login from ZQ_MQTT_USERNAME and ZQ_MQTT_PASSWORD")
                   ->type_name("URL");
  cmd->add_option("--mqtt-prefix", args->mqtt_prefix, "First topic levels of everything published (<prefix>/<id>/state)")
      ->type_name("PREFIX")
      ->needs(mqtt)
      ->capture_default_str();
  auto* ha_prefix = cmd->add_option("--ha-prefix", args->ha_prefix, "Home Assistant's discovery prefix")
                        ->type_name("PREFIX")
                        ->needs(mqtt)
                        ->capture_default_str();
  // Refused together with --ha-prefix, which would have no effect without discovery.
  cmd->add_flag("--no-ha-discovery", args->no_ha_discovery, "Announce no entities to Home Assistant")
      ->needs(mqtt)
      ->excludes(ha_prefix);
  cmd->add_option("--mqtt-password-file", args->mqtt_password_file,
                  "File whose first line is the broker's password (in place of ZQ_MQTT_PASSWORD)")
      ->type_name("FILE")
      ->needs(mqtt);
  cmd->add_option("-j,--jobs", args->jobs, "Reads at once (1 to 256)")
      ->type_name("N")
      ->check(CLI::Range(1, serve::kMaxJobs))
      ->capture_default_str();
  cmd->add_option("-u,--username", args->username,
                  "Username to access the devices' pages (the password comes from ZQ_DEFAULT_PASSWORD or the hosts "
                  "file)")
      ->type_name("USER")
      ->capture_default_str();
  // Taken only to be refused with a clear message: a service's command line is public.
  cmd->add_option("-p,--password", args->password_given, "")->group("");
  cmd->callback([args, listen, &status] {
    // count() tells an explicit --listen apart from the default value, which would otherwise look
    // the same.
    args->listen_given = listen->count() > 0;
    status = serve::serve(*args);
  });
}

}  // namespace zqtools
