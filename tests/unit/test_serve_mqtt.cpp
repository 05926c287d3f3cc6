// `zqtools serve --mqtt` against Debian's mosquitto (with a password file, and
// once over TLS with a certificate made here) and zqsim devices: subscribed as
// Home Assistant would, a switch is found through its discovery config and
// switched; refused, malformed, unknown and retained commands send nothing; the
// broker restarts; a device goes silent and comes back; a device removed from
// the hosts file loses its discovery configs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "serve/core.hpp"
#include "serve/mqtt_sink.hpp"
#include "serve_helpers.hpp"
#include "zqsim.hpp"

namespace serve_tests {
namespace {

using namespace std::chrono_literals;
using zqtest::sim_address;
using J = nlohmann::json;

constexpr const char* kUser = "zq-bridge";
constexpr const char* kPassword = "Mq77-Br0ker-Secret";

// Debian's mosquitto on a free loopback port with a password file; over TLS when given a
// certificate and its key. Started and stopped by its PID; no persistence, so a restart forgets
// every retained message.
class Broker {
 public:
  explicit Broker(const TempDir& folder, const std::string& certificate = "", const std::string& key = "")
      : port(free_loopback_port()) {
    const std::string passwords = folder.path + "/passwd";
    const auto made = zqtest::run_process({"mosquitto_passwd", "-c", "-b", passwords, kUser, kPassword}, 10s);
    if (made.exit_code != 0) throw std::runtime_error("mosquitto_passwd failed: " + made.describe());
    std::string text = fmt::format("listener {} 127.0.0.1\nallow_anonymous false\npassword_file {}\n"
                                   "persistence false\nuser root\nlog_dest stderr\n",
                                   port, passwords);
    if (!certificate.empty()) text += fmt::format("certfile {}\nkeyfile {}\n", certificate, key);
    config = folder.file("mosquitto.conf", text);
    start();
  }
  void start() {
    process = std::make_unique<zqtest::BackgroundProcess>(std::vector<std::string>{"mosquitto", "-c", config});
    if (!eventually([&] { return process->err().find("running") != std::string::npos; }, 10s))
      throw std::runtime_error("mosquitto did not start: " + process->stop().describe());
  }
  void stop() { process->stop(); }

  int port;
  std::string config;
  std::unique_ptr<zqtest::BackgroundProcess> process;
};

// Options of mosquitto_sub and mosquitto_pub for the broker.
std::vector<std::string> client_args(const Broker& broker, const std::string& tls_ca = "") {
  std::vector<std::string> args{"-p", std::to_string(broker.port), "-u", kUser, "-P", kPassword, "-V", "5"};
  if (tls_ca.empty()) {
    args.insert(args.end(), {"-h", "127.0.0.1"});
  } else {
    args.insert(args.end(), {"-h", "localhost", "--cafile", tls_ca});
  }
  return args;
}

// A subscriber as Home Assistant is one: everything under both prefixes, one "topic payload"
// line per message.
class Subscriber {
 public:
  explicit Subscriber(const Broker& broker, const std::string& tls_ca = "") {
    std::vector<std::string> argv{"mosquitto_sub", "-v", "-t", "homeassistant/#", "-t", "zqtools/#"};
    const auto common = client_args(broker, tls_ca);
    argv.insert(argv.end(), common.begin(), common.end());
    process = std::make_unique<zqtest::BackgroundProcess>(argv);
  }
  // Payloads of one topic, in order ("(null)" is an empty one).
  std::vector<std::string> messages(const std::string& topic) const {
    std::vector<std::string> found;
    std::istringstream lines(process->out());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(topic + " ")) found.push_back(line.substr(topic.size() + 1));
    return found;
  }
  std::string last(const std::string& topic) const {
    const auto all = messages(topic);
    return all.empty() ? std::string() : all.back();
  }
  // The topics of discovery configs whose device's web interface is `url`.
  std::vector<std::pair<std::string, J>> configs_of(const std::string& url) const {
    std::vector<std::pair<std::string, J>> found;
    std::istringstream lines(process->out());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("homeassistant/")) continue;
      const auto space = line.find(' ');
      const J config = J::parse(line.substr(space + 1), nullptr, false);
      if (config.is_object() && config["device"].value("configuration_url", "") == url)
        found.emplace_back(line.substr(0, space), config);
    }
    return found;
  }
  std::unique_ptr<zqtest::BackgroundProcess> process;
};

void publish(const Broker& broker, const std::string& topic, const std::string& payload, bool retain = false) {
  std::vector<std::string> argv{"mosquitto_pub", "-q", "1", "-t", topic, "-m", payload};
  if (retain) argv.push_back("-r");
  const auto common = client_args(broker);
  argv.insert(argv.end(), common.begin(), common.end());
  const auto result = zqtest::run_process(argv, 10s);
  ASSERT_EQ(result.exit_code, 0) << result.describe();
}

// The retained message of a topic, as a subscriber that comes later gets it ("" when none).
std::string retained(const Broker& broker, const std::string& topic) {
  std::vector<std::string> argv{"mosquitto_sub", "-t", topic, "-C", "1", "-W", "2"};
  const auto common = client_args(broker);
  argv.insert(argv.end(), common.begin(), common.end());
  const auto result = zqtest::run_process(argv, 10s);
  return result.exit_code == 0 ? result.out : std::string();
}

// The commands that reached a device (its CGI and API changes), not its reads.
std::vector<std::string> commands(zqtest::Zqsim& sim, const std::string& device) {
  std::vector<std::string> found;
  for (const auto& request : sim.new_requests(device))
    if (request.find(".cgi?") != std::string::npos || request.find("/api/v1/save/") != std::string::npos)
      found.push_back(request);
  return found;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::unique_ptr<zqtest::BackgroundProcess> start_serve(std::vector<std::string> args) {
  std::vector<std::string> argv{ZQTOOLS_BIN, "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<zqtest::BackgroundProcess>(argv);
}

// The last state of a device (an empty object before the first).
J state_of(const Subscriber& subscriber, const std::string& id) {
  J state = J::parse(subscriber.last("zqtools/" + id + "/state"), nullptr, false);
  return state.is_object() ? state : J::object();
}

// A CA of this test and the broker's certificate for localhost, signed by it.
struct Certificates {
  std::string ca, cert, key;
};
Certificates make_certificates(const TempDir& folder) {
  Certificates made{folder.path + "/ca.pem", folder.path + "/server.pem", folder.path + "/server.key"};
  const std::string ca_key = folder.path + "/ca.key", request = folder.path + "/server.csr";
  const std::string extensions = folder.file("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", made.ca, "-days", "2", "-subj", "/CN=zqtools test CA"},
           {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            made.key, "-out", request, "-subj", "/CN=localhost"},
           {"openssl", "x509", "-req", "-in", request, "-CA", made.ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
            made.cert, "-days", "2", "-extfile", extensions}}) {
    const auto result = zqtest::run_process(argv, 30s);
    if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.describe());
  }
  return made;
}

// CPU time (user and system) that a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // past "pid (name) "
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(ServeMqtt, HomeAssistantFindsAndSwitchesDevicesThroughTheBrokerAndFaultsSendNothing) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string gen3 = sim_address(61), gen4 = sim_address(62);
  zqtest::Zqsim sim({"ip=" + gen3 + ",hw=3.5,sw=1.49", "ip=" + gen4 + ",hw=4.0,sw=1.2"});
  TempDir folder;
  const std::string hosts = folder.file("hosts", gen3 + "\n" + gen4 + "\n");
  const std::string password_file = folder.file("mqtt-password", std::string(kPassword) + "\n");
  Broker broker(folder);
  broker.stop();  // down when the service starts

  ::setenv("ZQ_MQTT_USERNAME", kUser, 1);
  auto serve = start_serve({"--hosts-file", hosts, "--interval", "2", "--mqtt",
                            fmt::format("mqtt://127.0.0.1:{}", broker.port), "--mqtt-password-file", password_file});
  ::unsetenv("ZQ_MQTT_USERNAME");
  std::this_thread::sleep_for(1500ms);
  broker.start();
  Subscriber ha(broker);
  ASSERT_TRUE(eventually([&] { return count(serve->err(), "mqtt: connected") == 1; }, 15s)) << serve->err();
  EXPECT_EQ(count(serve->err(), "mqtt: cannot connect"), 1) << serve->err();

  // Found through discovery: the switch of output 1 and its topics.
  std::string id, command, payload_on;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [topic, config] : ha.configs_of("http://" + gen3 + "/"))
          if (topic.starts_with("homeassistant/switch/") && topic.ends_with("/out1/config")) {
            id = config["device"]["identifiers"][0];
            command = config["command_topic"];
            payload_on = config["payload_on"];
          }
        return !command.empty();
      },
      15s))
      << ha.process->out();
  // The button comes last of a device's configs.
  std::map<std::string, J> configs;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& [topic, config] : ha.configs_of("http://" + gen3 + "/")) configs[topic] = config;
        return configs.contains("homeassistant/button/" + id + "/restart/config");
      },
      10s));
  const J& out1 = configs["homeassistant/switch/" + id + "/out1/config"];
  EXPECT_EQ(out1["device"]["manufacturer"], "solvane");
  EXPECT_EQ(out1["device"]["model"], "ZQ HW 3.5");
  EXPECT_EQ(out1["device"]["sw_version"], "1.49");
  EXPECT_EQ(id.size(), 12u) << "the MAC address without separators: " << id;
  EXPECT_EQ(out1["state_topic"], "zqtools/" + id + "/state");
  EXPECT_EQ(out1["availability"][0]["topic"], "zqtools/bridge/availability");
  EXPECT_EQ(out1["availability"][1]["topic"], "zqtools/" + id + "/availability");
  const J& temperature = configs["homeassistant/sensor/" + id + "/boardTemp/config"];
  EXPECT_EQ(temperature["device_class"], "temperature");
  EXPECT_EQ(temperature["unit_of_measurement"], "°C");
  EXPECT_EQ(temperature["state_class"], "measurement");
  EXPECT_EQ(configs["homeassistant/number/" + id + "/pwmDuty0/config"]["max"], 100);
  // The fourth generation names its outputs.
  bool named = false;
  for (const auto& [topic, config] : ha.configs_of("http://" + gen4 + "/"))
    if (topic.ends_with("/out1/config")) named = config["name"] == "Output 1";
  EXPECT_TRUE(named);
  ASSERT_TRUE(eventually([&] { return state_of(ha, id).value("out1", -1) == 0; }, 10s));
  EXPECT_EQ(ha.last("zqtools/" + id + "/availability"), "online");
  EXPECT_EQ(ha.last("zqtools/bridge/availability"), "online");

  // Switched: exactly that output's command reaches the device, and its answer comes back.
  commands(sim, gen3);
  publish(broker, command, payload_on);
  ASSERT_TRUE(eventually([&] { return state_of(ha, id).value("out1", -1) == 1; }, 5s));
  EXPECT_EQ(commands(sim, gen3), std::vector<std::string>{"http:80 GET /outs.cgi?out1=1"});

  // Refused, malformed, unknown, oversized, retained: logged, nothing sent.
  const std::string error_topic = "zqtools/" + id + "/error";
  publish(broker, "zqtools/" + id + "/pwmDuty0/set", "150");
  EXPECT_TRUE(eventually([&] { return ha.last(error_topic).find("0 to 100") != std::string::npos; }, 5s))
      << ha.last(error_topic);
  publish(broker, command, "maybe");
  EXPECT_TRUE(eventually([&] { return ha.last(error_topic).find("neither ON nor OFF") != std::string::npos; }, 5s));
  publish(broker, "zqtools/" + id + "/out99/set", "ON");
  EXPECT_TRUE(eventually([&] { return ha.last(error_topic).find("no such entity") != std::string::npos; }, 5s));
  publish(broker, "zqtools/0123456789ab/out1/set", "ON");
  publish(broker, "zqtools/" + id + "/out2/set", std::string(5000, 'O'));
  const std::string out2 = "zqtools/" + id + "/out2/set";
  const int out2_before = state_of(ha, id).value("out2", -1);
  publish(broker, out2, "ON", true);
  EXPECT_TRUE(eventually([&] { return count(serve->err(), "a retained command is never carried out") == 1; }, 5s))
      << serve->err();
  EXPECT_TRUE(eventually([&] { return retained(broker, out2).empty(); }, 5s));
  EXPECT_EQ(count(serve->err(), "no device 0123456789ab"), 1) << serve->err();
  EXPECT_EQ(count(serve->err(), "refused unread"), 1) << serve->err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(commands(sim, gen3), std::vector<std::string>{});
  EXPECT_EQ(state_of(ha, id).value("out2", -1), out2_before);

  // The broker restarts and forgets everything: the service connects again and publishes it all
  // again; no command is carried out a second time.
  broker.stop();
  broker.start();
  Subscriber again(broker);
  EXPECT_TRUE(eventually([&] { return count(serve->err(), "mqtt: connected") == 2; }, 20s)) << serve->err();
  EXPECT_TRUE(eventually([&] { return again.last("zqtools/bridge/availability") == "online"; }, 10s));
  EXPECT_TRUE(eventually([&] { return !retained(broker, "homeassistant/switch/" + id + "/out1/config").empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return state_of(again, id).value("out1", -1) == 1; }, 10s));
  EXPECT_EQ(commands(sim, gen3), std::vector<std::string>{});
  EXPECT_EQ(count(serve->err(), "out1 \"ON\" (MQTT)"), 1) << serve->err();

  // Silent: offline within two intervals; back: online.
  ASSERT_EQ(::kill(sim.process().pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const bool offline = eventually([&] { return again.last("zqtools/" + id + "/availability") == "offline"; }, 10s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  ::kill(sim.process().pid(), SIGCONT);
  EXPECT_TRUE(offline);
  EXPECT_LE(seconds, 2 * 2 + 0.5);
  EXPECT_TRUE(eventually([&] { return again.last("zqtools/" + id + "/availability") == "online"; }, 10s));

  // Removed from the hosts file: its discovery configs are cleared.
  std::vector<std::string> gen4_topics;
  std::string gen4_id;
  for (const auto& [topic, config] : again.configs_of("http://" + gen4 + "/")) {
    gen4_topics.push_back(topic);
    gen4_id = config["device"]["identifiers"][0];
  }
  ASSERT_FALSE(gen4_topics.empty());
  folder.file("hosts", gen3 + "\n");
  ::kill(serve->pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return again.last(gen4_topics.front()) == "(null)"; }, 10s));
  EXPECT_EQ(retained(broker, "homeassistant/+/" + gen4_id + "/+/config"), "");
  EXPECT_NE(retained(broker, "homeassistant/switch/" + id + "/out1/config"), "");

  // A clean stop says offline for the service.
  const auto result = serve->stop(3s);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_TRUE(eventually([&] { return again.last("zqtools/bridge/availability") == "offline"; }, 5s));
  EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.err;
}

// The sink alone, fed reads in this process: a read that brings new values
// only publishes no discovery config again; one that changes what an entity is
// made from (an output's own name, a new output) publishes its config again.
TEST(ServeMqttSink, DiscoveryConfigsFollowWhatTheEntitiesAreMadeFrom) {
  TempDir folder;
  Broker broker(folder);
  Subscriber ha(broker);
  asio::io_context io;
  auto busy = asio::make_work_guard(io);  // the loop waits for the client's calls
  zqtools::serve::Core core(io, {});
  zqtools::serve::MqttSinkOptions options;
  options.client.broker = {"127.0.0.1", broker.port};
  options.client.client_id = "zq-sink-test";
  options.client.username = kUser;
  options.client.password = kPassword;
  auto sink = std::make_shared<zqtools::serve::MqttSink>(io, core, options);
  ASSERT_EQ(sink->start(), "");
  const auto run_until = [&](const std::function<bool()>& done) {
    return eventually([&] { return io.run_for(20ms), done(); }, 10s);
  };
  zqtools::serve::DeviceState state;
  state.host = state.address = "127.0.0.9";
  state.identified = true;
  state.model = "ZQ HW 3.5";
  state.mac = "00:11:22:33:44:55";
  state.can_switch_outputs = true;
  state.up = true;
  state.reading = zqtools::serve::Document{{"out1", 0}, {"out1_name", "Pump"}, {"boardTemp", 25.0}};
  const std::string out1 = "homeassistant/switch/001122334455/out1/config";
  const std::string out2 = "homeassistant/switch/001122334455/out2/config";
  const auto name_of = [&](const std::string& topic) {
    return J::parse(ha.last(topic), nullptr, false).value("name", "");
  };
  ASSERT_TRUE(run_until([&] { return ha.last("zqtools/bridge/availability") == "online"; }));
  sink->device_read(state, zqtools::serve::ReadResult::ok);
  ASSERT_TRUE(run_until([&] { return name_of(out1) == "Pump"; })) << ha.process->out();

  state.reading["out1"] = 1;  // new values only
  state.reading["boardTemp"] = 26.5;
  sink->device_read(state, zqtools::serve::ReadResult::ok);
  ASSERT_TRUE(run_until([&] { return ha.last("zqtools/001122334455/state").find("26.5") != std::string::npos; }));
  EXPECT_EQ(ha.messages(out1).size(), 1u);

  state.reading["out1_name"] = "Heater";  // the output's own name
  sink->device_read(state, zqtools::serve::ReadResult::ok);
  EXPECT_TRUE(run_until([&] { return name_of(out1) == "Heater"; })) << ha.process->out();
  state.reading["out2"] = 0;  // an output more
  sink->device_read(state, zqtools::serve::ReadResult::ok);
  EXPECT_TRUE(run_until([&] { return !ha.last(out2).empty(); })) << ha.process->out();
  EXPECT_EQ(ha.messages(out1).size(), 3u);  // the new name, then with the device's other entities
  sink->stop();
}

TEST(ServeMqtt, TlsBrokerIsCheckedAgainstTheCaBundle) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string device = sim_address(71);
  zqtest::Zqsim sim({"ip=" + device + ",hw=2.5,sw=3.02"});
  TempDir folder;
  const auto [ca, cert, key] = make_certificates(folder);
  Broker broker(folder, cert, key);
  Subscriber ha(broker, ca);

  ::setenv("ZQ_MQTT_USERNAME", kUser, 1);
  ::setenv("ZQ_MQTT_PASSWORD", kPassword, 1);
  // Not trusted: the system's CAs do not know this broker.
  ::unsetenv("ZQ_CA_BUNDLE");
  const std::string url = fmt::format("mqtts://localhost:{}", broker.port);
  auto untrusted = start_serve({device, "--interval", "1", "--mqtt", url});
  ::setenv("ZQ_CA_BUNDLE", ca.c_str(), 1);
  auto serve = start_serve({device, "--interval", "1", "--mqtt", url});
  ::unsetenv("ZQ_CA_BUNDLE");
  ::unsetenv("ZQ_MQTT_USERNAME");
  ::unsetenv("ZQ_MQTT_PASSWORD");

  ASSERT_TRUE(eventually([&] { return count(serve->err(), "mqtt: connected") == 1; }, 15s)) << serve->err();
  EXPECT_TRUE(eventually([&] { return !ha.configs_of("http://" + device + "/").empty(); }, 10s))
      << ha.process->out();
  EXPECT_TRUE(eventually([&] { return count(untrusted->err(), "mqtt: ") >= 1; }, 10s)) << untrusted->err();
  const auto refused = untrusted->stop(3s);
  EXPECT_EQ(count(refused.err, "mqtt: connected"), 0) << refused.err;
  EXPECT_EQ(count(refused.err, "mqtt: "), 1) << "one line per outage: " << refused.err;
  const auto result = serve->stop(3s);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.err.find(kPassword), std::string::npos);
}

// The TLS broker is down when the service starts and comes up a few seconds later: each try
// fails at once and is waited out rather than retried on the dead socket, the outage is told
// once, and the bridge is online again on the back-off schedule.
TEST(ServeMqtt, TlsBrokerDownAtStartIsTriedAgainWithBackOffWithoutSpinning) {
  zqtest::bypass_proxy_for_all_loopback();
  TempDir folder;
  const auto [ca, cert, key] = make_certificates(folder);
  Broker broker(folder, cert, key);
  broker.stop();

  ::setenv("ZQ_MQTT_USERNAME", kUser, 1);
  ::setenv("ZQ_MQTT_PASSWORD", kPassword, 1);
  ::setenv("ZQ_CA_BUNDLE", ca.c_str(), 1);
  auto serve = start_serve({sim_address(73), "--interval", "60", "--mqtt", fmt::format("mqtts://localhost:{}", broker.port)});
  ::unsetenv("ZQ_CA_BUNDLE");
  ::unsetenv("ZQ_MQTT_USERNAME");
  ::unsetenv("ZQ_MQTT_PASSWORD");

  ASSERT_TRUE(eventually([&] { return count(serve->err(), "mqtt: cannot connect") == 1; }, 5s)) << serve->err();
  const double before = cpu_seconds(serve->pid());
  std::this_thread::sleep_for(3s);
  EXPECT_LT(cpu_seconds(serve->pid()) - before, 0.5) << "CPU seconds over 3 s of the outage";

  // Tries at about 1, 3, 7 s after the start: the one after the broker is up connects.
  broker.start();
  Subscriber ha(broker, ca);
  EXPECT_TRUE(eventually([&] { return ha.last("zqtools/bridge/availability") == "online"; }, 8s)) << serve->err();
  const auto result = serve->stop(3s);
  EXPECT_EQ(count(result.err, "mqtt: connected"), 1) << result.err;
  EXPECT_EQ(count(result.err, "mqtt: cannot connect"), 1) << "one line per outage: " << result.err;
}

}  // namespace serve_tests
