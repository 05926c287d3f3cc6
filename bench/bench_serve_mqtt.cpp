// The service's MQTT side against Debian's mosquitto on loopback:
//  1. round trip of a command: published on a switch's command topic -> the
//     device commanded -> its new state received; median and p90 over 50
//     switches (target: median <= 300 ms);
//  2. 1000 simulated devices at --interval 15 for SECONDS (default 120): the
//     discovery configs and the state of every device reach the broker; the
//     service's CPU (target <= 10 % of one core on average) and peak memory.
//   bench_serve_mqtt [SECONDS]
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "serve_fleet.hpp"
#include "zqsim.hpp"

namespace {

using namespace std::chrono_literals;
using namespace serve_bench;
using Clock = std::chrono::steady_clock;

// An observer on the broker, as Home Assistant is one: it keeps the last payload of each topic
// with its arrival time, and counts what it got.
class Observer {
 public:
  // Callbacks get `this` as their user data, so the captureless lambdas below cast it back to
  // reach the Observer.
  Observer(int port, const std::vector<std::string>& patterns) {
    mosquitto_lib_init();
    // Passing no client id lets the library pick one; the `true` asks for a clean session, so the
    // broker keeps no subscriptions for this client between connections.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
      static_cast<Observer*>(self)->received(message);
    });
    // Subscribing happens in the connect callback, which runs on the loop thread once the broker
    // has accepted the connection, and again on each later connection.
    mosquitto_connect_callback_set(mosq_, [](mosquitto* mosq, void* self, int) {
      for (const auto& pattern : static_cast<Observer*>(self)->patterns_)
        mosquitto_subscribe(mosq, nullptr, pattern.c_str(), 0);
    });
    // Assigned before connecting and starting the loop thread, since that thread reads it in the
    // connect callback.
    patterns_ = patterns;
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    // From here the callbacks run on the library's own thread, which is why every field they write
    // is guarded by mutex_.
    mosquitto_loop_start(mosq_);
  }
  ~Observer() {
    mosquitto_disconnect(mosq_);
    // With `false`, loop_stop waits for the loop thread to end after the disconnect, rather than
    // cancelling it, before the client is destroyed.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  void publish(const std::string& topic, const std::string& payload) {
    // Sent at QoS 1 and not retained, so only subscribers already connected get it.
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  // Waits until `done` holds over the topics seen (under the lock), or the time is up.
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked with mutex_ held, at the start and after each notify from
    // received(), so `done` may read last and the id sets directly; false means time ran out with
    // `done` still false.
    return changed_.wait_for(lock, limit, [&] { return done(); });
  }

  struct Seen {
    std::string payload;
    Clock::time_point when;
  };
  // Keyed by topic; sensor discovery configs are left out (see received()).
  std::map<std::string, Seen> last;  // under mutex_
  // Device ids parsed from the topics: with a non-empty discovery config, with a state message,
  // and with an "online" availability message.
  std::set<std::string> config_ids, state_ids, online_ids;
  std::size_t messages = 0, bytes = 0;
  // Public so that callers reading the fields from another thread can lock it, as fleet_run does.
  std::mutex mutex_;

 private:
  void received(const mosquitto_message* message) {
    const std::string topic = message->topic;
    std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    {
      std::lock_guard lock(mutex_);
      ++messages;
      bytes += payload.size();
      // homeassistant/<component>/<id>/<object>/config, zqtools/<id>/state
      if (topic.starts_with("homeassistant/")) {
        // 14 is the length of "homeassistant/": for "homeassistant/switch/abc/out1/config", a is
        // 20 and b is 24, so the id is the 3 characters "abc".
        const auto a = topic.find('/', 14), b = topic.find('/', a + 1);
        // An empty payload does not count as a config.
        if (!payload.empty()) config_ids.insert(topic.substr(a + 1, b - a - 1));
      } else if (topic.ends_with("/state")) {
        // 8 is the length of "zqtools/" and 6 of "/state": "zqtools/abc/state" gives "abc".
        state_ids.insert(topic.substr(8, topic.size() - 8 - 6));
      } else if (topic.ends_with("/availability") && payload == "online") {
        // 13 is the length of "/availability".
        online_ids.insert(topic.substr(8, topic.size() - 8 - 13));
      }
      // Only the latest payload and its arrival time are kept per topic; round_trip measures
      // latency from that time stamp.
      if (!topic.starts_with("homeassistant/sensor/")) last[topic] = {std::move(payload), Clock::now()};
    }
    // Notified after the lock is released, so a woken waiter can take mutex_ at once.
    changed_.notify_all();
  }

  mosquitto* mosq_ = nullptr;
  std::vector<std::string> patterns_;
  std::condition_variable changed_;
};

struct Broker {
  // The port is chosen before mosquitto starts and written into its config.
  explicit Broker(const std::string& folder) : port(zqtest::free_loopback_port()) {
    config = folder + "/mosquitto.conf";
    // The observer takes every message of the fleet; the broker holds back none of them.
    std::ofstream(config) << fmt::format(
        "listener {} 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\nmax_queued_messages 0\n"
        "log_dest none\n",
        port);
    start();
  }
  void start() {
    process = std::make_unique<zqtest::BackgroundProcess>(std::vector<std::string>{"mosquitto", "-c", config});
    // A fixed pause for mosquitto to start listening; nothing here checks that it has.
    std::this_thread::sleep_for(500ms);
  }
  // Stopped and started again: it forgets every retained message and every session.
  void restart() {
    process->stop();
    start();
  }
  std::string config;
  int port;
  std::unique_ptr<zqtest::BackgroundProcess> process;
};

// In the child, argv is the binary path, "serve", then `args`; if execv returns, the child exits
// with 127 without running the parent's cleanup.
pid_t start_serve(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(serve_bench::zqtools_binary()), const_cast<char*>("serve")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(serve_bench::zqtools_binary(), argv.data());
    _exit(127);
  }
  return pid;
}

// Returns the exit code, or -1 when the process ended by a signal, e.g. one it did not handle.
int stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Index floor(p × n) clamped to n − 1: with 50 values, p 0.5 picks index 25, 0.9 picks 45 and
  // 1.0 picks 49, the largest; round_trip calls it only on a non-empty vector.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void round_trip(const std::string& folder) {
  const std::string device = zqtest::sim_address(201);
  zqtest::Zqsim sim({"ip=" + device + ",hw=3.5,sw=1.49"});
  Broker broker(folder);
  Observer observer(broker.port, {"zqtools/+/state", "homeassistant/switch/+/out1/config"});
  // A single device, so only one switch config and one state topic are expected.
  const pid_t pid = start_serve({device, "--interval", "15", "--mqtt", fmt::format("mqtt://127.0.0.1:{}", broker.port)});

  std::string command, state_topic;
  // Each time a message arrives, every switch config seen so far is parsed for its topics, and the
  // wait ends once the state topic it names has also been seen.
  observer.wait(
      [&] {
        for (const auto& [topic, seen] : observer.last)
          if (topic.starts_with("homeassistant/switch/")) {
            const auto config = nlohmann::json::parse(seen.payload);
            command = config["command_topic"];
            state_topic = config["state_topic"];
          }
        return !command.empty() && observer.last.contains(state_topic);
      },
      30s);
  if (command.empty()) {
    std::printf("round trip: no discovery config within 30 s\n");
    stop(pid);
    return;
  }
  std::vector<double> times;
  int lost = 0;
  for (int i = 0; i < 50; ++i) {
    // Alternating ON and OFF, so every command changes out1 and must bring a state with a
    // different value.
    const int want = i % 2 == 0 ? 1 : 0;
    // Taken before publishing, so the time includes the broker's relay both ways.
    const auto sent = Clock::now();
    observer.publish(command, want ? "ON" : "OFF");
    const bool arrived = observer.wait(
        [&] {
          const auto& seen = observer.last[state_topic];
          // A state counts only if it arrived after this send and shows the wanted out1; a state
          // from before, or one that does not yet reflect the command, is waited past.
          return seen.when > sent && nlohmann::json::parse(seen.payload).value("out1", -1) == want;
        },
        5s);
    if (arrived) {
      // Measured to the arrival time recorded in received(), not to when wait returned.
      times.push_back(std::chrono::duration<double, std::milli>(observer.last[state_topic].when - sent).count());
    } else {
      ++lost;
    }
  }
  const int status = stop(pid);
  if (times.empty()) {
    std::printf("round trip: no answer at all\n");
    return;
  }
  // The count printed is answered commands, which with lost adds up to 50.
  std::printf("round trip over %zu switches (published -> device commanded -> new state received): median %.1f ms, "
              "p90 %.1f ms, worst %.1f ms, lost %d (target: median <= 300 ms); serve exit status %d\n",
              times.size(), percentile(times, 0.5), percentile(times, 0.9), percentile(times, 1.0), lost, status);
}

struct FleetFigures {
  // Percentages of one core: over the whole run, over the first interval + 1 s, and over the rest;
  // peak is in MiB as peak_mib reports it.
  double cpu_percent = 0, cpu_first = 0, cpu_steady = 0, peak = 0;
  int status = 0;
};

// `serve` over the fleet for `seconds` with `args`; its CPU and peak memory.
FleetFigures run_fleet_serve(const std::vector<std::string>& args, int seconds, int interval,
                             const std::function<void()>& each_half_second = {},
                             const std::function<void(pid_t)>& before_stop = {}) {
  const pid_t pid = start_serve(args);
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds(pid);
  // For interval 15 this first phase is 16 s, in which the service identifies devices and
  // publishes discovery.
  std::this_thread::sleep_for(std::chrono::seconds(interval + 1));
  FleetFigures figures;
  const double cpu_first = cpu_seconds(pid) - cpu_start;
  const double wall_first = std::chrono::duration<double>(Clock::now() - start).count();
  // main passes at least 20 s, which is more than 16, so the steady phase is never empty and its
  // wall time is above zero.
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    if (each_half_second) each_half_second();
    std::this_thread::sleep_for(500ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken before before_stop runs, so a broker restart's CPU is left out of these figures, while
  // its memory still counts in the peak.
  const double cpu = cpu_seconds(pid) - cpu_start;
  if (before_stop) before_stop(pid);
  figures.peak = peak_mib(pid);
  figures.status = stop(pid);
  // For example, 12 s of CPU over 120 s of wall time gives 10 %.
  figures.cpu_percent = 100.0 * cpu / wall;
  figures.cpu_first = 100.0 * cpu_first / wall_first;
  figures.cpu_steady = 100.0 * (cpu - cpu_first) / (wall - wall_first);
  return figures;
}

void fleet_run(const std::string& folder, int seconds) {
  constexpr int kInterval = 15;
  const auto [devices, hosts] = fleet();
  const std::size_t count = hosts.size();
  std::printf("starting zqsim with %zu devices...\n", count);
  std::fflush(stdout);
  // The simulator is given 256 HTTP threads.
  zqtest::Zqsim sim(devices, {"--http-threads", "256"});
  {
    std::ofstream file(folder + "/hosts");
    // One host per line, as --hosts-file reads them.
    for (const auto& host : hosts) file << host << "\n";
  }
  Broker broker(folder);
  Observer observer(broker.port, {"homeassistant/#", "zqtools/#"});
  const auto start = Clock::now();
  // Stays −1, and is printed so, if the counts never both reach the fleet size.
  double all_there = -1;
  const auto mqtt = run_fleet_serve({"--hosts-file", folder + "/hosts", "--interval", std::to_string(kInterval),
                                     "--mqtt", fmt::format("mqtt://127.0.0.1:{}", broker.port)},
                                    seconds, kInterval, [&] {
                                      // This runs on the main thread while the observer's loop
                                      // thread fills the sets.
                                      std::lock_guard lock(observer.mutex_);
                                      if (all_there < 0 && observer.config_ids.size() >= count &&
                                          observer.state_ids.size() >= count)
                                        all_there = std::chrono::duration<double>(Clock::now() - start).count();
                                    },
                                    [&](pid_t pid) {
                                      // The broker restarts and forgets everything: how long until
                                      // every device's discovery and state are there again.
                                      broker.restart();
                                      const auto restarted = Clock::now();
                                      const double cpu_before = cpu_seconds(pid);
                                      // Since the restarted broker holds no retained messages,
                                      // what this new observer counts is what the service
                                      // publishes anew.
                                      Observer again(broker.port, {"homeassistant/#", "zqtools/#"});
                                      const bool complete = again.wait(
                                          [&] {
                                            return again.config_ids.size() >= count &&
                                                   again.state_ids.size() >= count;
                                          },
                                          60s);
                                      const double took =
                                          std::chrono::duration<double>(Clock::now() - restarted).count();
                                      std::printf("broker restarted: discovery and state of %s devices there again "
                                                  "after %.1f s (service CPU meanwhile %.1f s)\n",
                                                  complete ? "all" : "NOT all", took, cpu_seconds(pid) - cpu_before);
                                    });
  {
    // The loop thread may still be receiving while the totals are read.
    std::lock_guard lock(observer.mutex_);
    std::printf("devices %zu, interval %d s, measured %d s\n", count, kInterval, seconds);
    std::printf("devices with discovery configs %zu, with state %zu, online %zu (all there after %.1f s)\n",
                observer.config_ids.size(), observer.state_ids.size(), observer.online_ids.size(), all_there);
    // 1048576 bytes are one MiB.
    std::printf("messages received %zu, %.1f MiB\n", observer.messages, observer.bytes / 1048576.0);
  }
  std::printf("serve --mqtt (MQTT alone): CPU %.2f %% of one core over the whole run (target <= 10 %%): %.2f %% in "
              "the first interval (identification, discovery), %.2f %% after it; peak memory %.1f MiB; exit status "
              "%d\n",
              mqtt.cpu_percent, mqtt.cpu_first, mqtt.cpu_steady, mqtt.peak, mqtt.status);
  // The same fleet read for the metrics alone, on the same machine at the same time: what the
  // MQTT side adds is the difference.
  const auto metrics = run_fleet_serve({"--hosts-file", folder + "/hosts", "--interval", std::to_string(kInterval),
                                        "--listen", fmt::format("127.0.0.1:{}", zqtest::free_loopback_port())},
                                       seconds, kInterval);
  std::printf("serve --listen (metrics alone, for comparison): CPU %.2f %% of one core over the whole run: %.2f %% "
              "in the first interval, %.2f %% after it; peak memory %.1f MiB\n",
              metrics.cpu_percent, metrics.cpu_first, metrics.cpu_steady, metrics.peak);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from atoi, which main then raises to 20 s.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  zqtest::bypass_proxy_for_all_loopback();
  // One folder per process id, holding the broker config and the hosts file.
  const std::string folder = std::filesystem::temp_directory_path() / fmt::format("bench-serve-mqtt-{}", getpid());
  std::filesystem::create_directories(folder);
  // The round trip runs first, with its own broker, simulator and service, all gone before the
  // fleet starts.
  round_trip(folder);
  fleet_run(folder, std::max(20, seconds));
  std::filesystem::remove_all(folder);
  return 0;
}
