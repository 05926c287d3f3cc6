// `zqtools serve` against zqsim devices and Debian's Prometheus: devices read
// and scraped, a device that stops and comes back, faults, SIGHUP, SIGTERM,
// logins kept out of sight, and the options' errors. And the core's sink
// interface, in-process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "serve_helpers.hpp"
#include "serve/core.hpp"
#include "serve/device_list.hpp"
#include "zqsim.hpp"

namespace serve_tests {

using namespace std::chrono_literals;
using zqtest::sim_address;
using J = nlohmann::json;
using SteadyTime = std::chrono::steady_clock;

std::string http_get(int port, const std::string& path, int* status = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto result = client.Get(path.c_str());
  if (status != nullptr) *status = result ? result->status : 0;
  return result ? result->body : std::string();
}

// One `zqtools serve` beside the test, on a free loopback port.
class Serve {
 public:
  explicit Serve(std::vector<std::string> args) : port(free_loopback_port()) {
    std::vector<std::string> argv{ZQTOOLS_BIN, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--listen", fmt::format("127.0.0.1:{}", port)});
    process = std::make_unique<zqtest::BackgroundProcess>(argv);
    int status = 0;
    const bool ready = eventually([&] { return http_get(port, "/healthz", &status), status == 200; }, 10s);
    if (!ready) throw std::runtime_error("serve did not start: " + process->stop().describe());
  }
  std::string metrics() const { return http_get(port, "/metrics"); }
  J devices() const {
    const std::string text = http_get(port, "/devices");
    return text.empty() ? J::array() : J::parse(text);
  }
  // The value of one sample on /metrics ("" when absent).
  std::string sample(const std::string& series) const {
    const std::string page = metrics();
    const auto at = page.find("\n" + series + " ");
    if (at == std::string::npos) return {};
    const auto start = at + series.size() + 2;
    return page.substr(start, page.find('\n', start) - start);
  }
  int count_in_log(const std::string& text) {
    const std::string log = process->err();
    int count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  int port;
  std::unique_ptr<zqtest::BackgroundProcess> process;
};

// Debian's Prometheus on a free loopback port, its storage in a folder of its own,
// scraping one target every second.
class Prometheus {
 public:
  explicit Prometheus(int target_port) : port(free_loopback_port()) {
    const std::string config = folder.file("prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: zqtools
    static_configs:
      - targets: ['127.0.0.1:{}']
)",
                                                                          target_port));
    process = std::make_unique<zqtest::BackgroundProcess>(std::vector<std::string>{
        "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + folder.path + "/data",
        fmt::format("--web.listen-address=127.0.0.1:{}", port), "--log.level=warn"});
    int status = 0;
    if (!eventually([&] { return http_get(port, "/-/ready", &status), status == 200; }, 30s))
      throw std::runtime_error("prometheus did not get ready: " + process->stop().describe());
  }
  // The result of an instant query: value by device label.
  std::map<std::string, std::string> query(const std::string& expression) const {
    httplib::Client client("127.0.0.1", port);
    auto result = client.Get("/api/v1/query", httplib::Params{{"query", expression}}, httplib::Headers{});
    std::map<std::string, std::string> values;
    if (!result || result->status != 200) return values;
    const J answer = J::parse(result->body);
    for (const auto& item : answer["data"]["result"])
      values[item["metric"].value("device", "")] = item["value"][1].get<std::string>();
    return values;
  }

  TempDir folder;
  int port;
  std::unique_ptr<zqtest::BackgroundProcess> process;
};

constexpr const char* kSecret = "S3cret-Pa55-9731";

TEST(ServeEndToEnd, PrometheusSeesDevicesOfThreeGenerationsGoDownAndComeBack) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string gen3 = sim_address(11), gen2 = sim_address(12), gen4 = sim_address(13);
  // The device that will be stopped runs in a zqsim of its own.
  zqtest::Zqsim stopped({"ip=" + gen3 + ",hw=3.5,sw=1.49"});
  zqtest::Zqsim others({"ip=" + gen2 + ",hw=2.5,sw=3.02",
                        "ip=" + gen4 + ",hw=4.0,sw=1.2,http=0,https=443,user=admin,password=" + kSecret},
                       {"--port", "30499"});
  TempDir folder;
  const std::string hosts = folder.file("hosts", fmt::format("# the lab\n{}\n{}  # second generation\n"
                                                             "https://{}  user=admin password={}\n",
                                                             gen3, gen2, gen4, kSecret));
  Serve serve({"--hosts-file", hosts, "--interval", "2", "-j", "4"});
  Prometheus prometheus(serve.port);

  auto all_up = [&](const std::map<std::string, std::string>& up) {
    const std::string https = "https://" + gen4;  // the device's name is the host as given
    return up.size() == 3 && up.count(gen3) && up.at(gen3) == "1" && up.count(gen2) && up.at(gen2) == "1" &&
           up.count(https) && up.at(https) == "1";
  };
  ASSERT_TRUE(eventually([&] { return all_up(prometheus.query("zq_up")); }, 40s)) << serve.metrics();
  EXPECT_EQ(prometheus.query("zq_board_temp_celsius")[gen3], "25.34");
  const auto info = prometheus.query("zq_device_info");
  EXPECT_EQ(info.size(), 3u);
  // Each generation's own key for the device's name (deviceName on the fourth) names it there.
  const std::string page = serve.metrics();
  for (const auto& [device, address] : {std::pair{gen3, gen3}, {gen2, gen2}, {"https://" + gen4, gen4}})
    EXPECT_NE(page.find(fmt::format("zq_device_info{{device=\"{}\",name=\"zqsim-{}\"", device, address)),
              std::string::npos)
        << device;
  EXPECT_EQ(page.find("zq_device_name_info"), std::string::npos);
  EXPECT_EQ(prometheus.query("zq_serve_devices")[""], "3");

  const J devices = serve.devices();
  ASSERT_EQ(devices.size(), 3u) << devices.dump(2);
  EXPECT_EQ(devices[0]["host"], gen3);
  EXPECT_EQ(devices[0]["model"], "ZQ HW 3.5");
  EXPECT_EQ(devices[0]["up"], true);
  EXPECT_TRUE(devices[0]["last_good_read"].is_string());
  EXPECT_TRUE(devices[0]["last_error"].is_null());
  EXPECT_EQ(devices[0]["reading"]["boardTemp"], 25.34);
  EXPECT_EQ(devices[2]["host"], "https://" + gen4);
  EXPECT_EQ(devices[2]["up"], true);

  // Stopped: down within two intervals, one log line with why.
  ASSERT_EQ(::kill(stopped.process().pid(), SIGSTOP), 0);
  const auto stop_time = SteadyTime::now();
  const std::string up_gen3 = fmt::format("zq_up{{device=\"{}\"}}", gen3);
  ASSERT_TRUE(eventually([&] { return serve.sample(up_gen3) == "0"; }, 10s));
  const double seconds_to_down = std::chrono::duration<double>(SteadyTime::now() - stop_time).count();
  ::kill(stopped.process().pid(), SIGCONT);
  EXPECT_LE(seconds_to_down, 2 * 2 + 0.5);
  EXPECT_EQ(serve.sample(fmt::format("zq_up{{device=\"{}\"}}", gen2)), "1");
  // ... and Prometheus saw it.
  ASSERT_TRUE(eventually([&] { return prometheus.query("zq_up")[gen3] == "0"; }, 10s) ||
              prometheus.query("min_over_time(zq_up[30s])")[gen3] == "0");
  ASSERT_TRUE(eventually([&] { return all_up(prometheus.query("zq_up")); }, 20s));
  EXPECT_EQ(serve.count_in_log(gen3 + ": down: "), 1) << serve.process->err();
  EXPECT_EQ(serve.count_in_log(gen3 + ": up again"), 1) << serve.process->err();
  EXPECT_EQ(serve.count_in_log(": down: "), 1) << serve.process->err();
  EXPECT_NE(serve.sample("zq_serve_reads_total{result=\"ok\"}"), "0");

  // The login of the hosts file is nowhere to be seen.
  EXPECT_EQ(serve.metrics().find(kSecret), std::string::npos);
  EXPECT_EQ(http_get(serve.port, "/devices").find(kSecret), std::string::npos);

  // SIGTERM: ends within a second, status 0.
  const auto term = SteadyTime::now();
  const auto result = serve.process->stop(3s);
  EXPECT_LT(std::chrono::duration<double>(SteadyTime::now() - term).count(), 1.0);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.err.find(kSecret), std::string::npos) << result.err;
}

TEST(ServeEndToEnd, FaultyDevicesAreDownWithTheirReason) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string good = sim_address(21), locked = sim_address(22), garbage = sim_address(23),
                    silent = sim_address(24), refused = sim_address(25);
  zqtest::Zqsim sim({"ip=" + good + ",hw=3.0,sw=1.26", "ip=" + locked + ",hw=3.5,sw=1.49,user=admin,password=other",
                     "ip=" + garbage + ",hw=3.5,sw=1.49,fault=html", "ip=" + silent + ",hw=3.5,sw=1.49,fault=silent"});
  ::setenv("ZQ_DEFAULT_PASSWORD", kSecret, 1);
  Serve serve({good, locked, garbage, silent, refused, "--interval", "1"});
  ::unsetenv("ZQ_DEFAULT_PASSWORD");
  ASSERT_TRUE(eventually(
      [&] {
        const J devices = serve.devices();
        if (devices.size() != 5) return false;
        for (const auto& device : devices)
          if (device["host"] != good && device["last_error"].is_null()) return false;
        return devices[0]["up"] == true;
      },
      20s))
      << serve.devices().dump(2);
  std::map<std::string, std::string> errors;
  for (const auto& device : serve.devices())
    if (device["host"] != good) errors[device["host"]] = device["last_error"];
  EXPECT_NE(errors[locked].find("uthenticat"), std::string::npos) << errors[locked];
  EXPECT_FALSE(errors[garbage].empty());
  EXPECT_FALSE(errors[silent].empty());
  EXPECT_FALSE(errors[refused].empty());
  for (const auto& host : {locked, garbage, silent, refused}) {
    EXPECT_EQ(serve.sample(fmt::format("zq_up{{device=\"{}\"}}", host)), "0") << host;
  }
  // A few more intervals: still one line per device that is down.
  std::this_thread::sleep_for(3s);
  for (const auto& host : {locked, garbage, silent, refused})
    EXPECT_EQ(serve.count_in_log(host + ": down: "), 1) << serve.process->err();
  EXPECT_EQ(serve.count_in_log(good + ":"), 0) << serve.process->err();
  EXPECT_NE(serve.sample("zq_serve_reads_total{result=\"error\"}"), "0");
  const std::string page = serve.metrics();
  const auto checked = zqtest::run_process({"promtool", "check", "metrics"}, 30s, page);
  EXPECT_EQ(checked.exit_code, 0) << checked.describe();
  EXPECT_EQ(checked.err, "");
  // The default password of the settings is not shown either.
  EXPECT_EQ(page.find(kSecret), std::string::npos);
  EXPECT_EQ(http_get(serve.port, "/devices").find(kSecret), std::string::npos);
  const auto result = serve.process->stop(3s);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.err.find(kSecret), std::string::npos);
}

TEST(ServeEndToEnd, SighupReadsTheHostsFileAgainAndKeepsTheListWhenItIsGone) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string first = sim_address(31), second = sim_address(32);
  zqtest::Zqsim sim({"ip=" + first + ",hw=3.0,sw=1.26", "ip=" + second + ",hw=2.5,sw=3.02"});
  TempDir folder;
  const std::string hosts = folder.file("hosts", first + "\n");
  Serve serve({"--hosts-file", hosts, "--interval", "1"});
  auto hosts_up = [&] {
    std::vector<std::string> list;
    for (const auto& device : serve.devices())
      if (device["up"] == true) list.push_back(device["host"]);
    return list;
  };
  ASSERT_TRUE(eventually([&] { return hosts_up() == std::vector<std::string>{first}; }, 10s));

  folder.file("hosts", first + "\n" + second + "\n");
  ::kill(serve.process->pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return hosts_up() == std::vector<std::string>{first, second}; }, 10s))
      << serve.devices().dump(2);

  std::filesystem::remove(hosts);
  ::kill(serve.process->pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return serve.count_in_log("cannot read the hosts file") == 1; }, 5s))
      << serve.process->err();
  EXPECT_EQ(serve.devices().size(), 2u);
  EXPECT_EQ(serve.sample("zq_serve_devices"), "2");

  folder.file("hosts", second + "\n");
  ::kill(serve.process->pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return serve.devices().size() == 1; }, 5s));
  EXPECT_EQ(serve.metrics().find("device=\"" + first + "\""), std::string::npos);
  EXPECT_EQ(serve.devices()[0]["host"], second);
  const auto result = serve.process->stop(3s);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
}

TEST(ServeEndToEnd, DiscoveredDevicesAreAddedAndKeptWhenTheyVanish) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string first = sim_address(51), second = sim_address(52);
  auto sim = std::make_unique<zqtest::Zqsim>(
      std::vector<std::string>{"ip=" + first + ",hw=3.0,sw=1.26", "ip=" + second + ",hw=2.5,sw=3.02"});
  // The request goes out from a loopback address of the devices' block to its broadcast address.
  Serve serve({"--discover", "--address", sim_address(50), "--timeout", "0.5", "--interval", "1"});
  auto up = [&](const std::string& host) {
    for (const auto& device : serve.devices())
      if (device["host"] == host) return device["up"] == true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return up(first) && up(second); }, 15s)) << serve.devices().dump(2);
  EXPECT_EQ(serve.count_in_log("discovery found 2 new devices"), 1) << serve.process->err();

  sim.reset();
  EXPECT_TRUE(eventually([&] { return serve.sample(fmt::format("zq_up{{device=\"{}\"}}", first)) == "0"; }, 10s));
  EXPECT_EQ(serve.devices().size(), 2u);
  const auto result = serve.process->stop(3s);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
}

// A scraper keeps its connection open between scrapes (Prometheus does); the
// service still stops within a second of SIGTERM, and a client that connects
// and says nothing holds it up no longer than its one-second idle limit.
TEST(ServeEndToEnd, StopsOnTimeWhileClientsHoldConnections) {
  zqtest::bypass_proxy_for_all_loopback();
  for (const bool silent_client : {false, true}) {
    SCOPED_TRACE(silent_client ? "a silent client" : "a scraper between scrapes");
    Serve serve({sim_address(30), "--interval", "1"});
    httplib::Client scraper("127.0.0.1", serve.port);
    scraper.set_keep_alive(true);
    auto page = scraper.Get("/metrics");
    ASSERT_TRUE(page && page->status == 200);
    int silent = -1;
    if (silent_client) {
      silent = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(serve.port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    std::this_thread::sleep_for(200ms);
    const auto term = SteadyTime::now();
    const auto result = serve.process->stop(8s);
    const double seconds = std::chrono::duration<double>(SteadyTime::now() - term).count();
    EXPECT_LT(seconds, silent_client ? 1.5 : 1.0);
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    if (silent >= 0) ::close(silent);
  }
}

// A device that comes back as another model is identified again: its metrics and page say
// what it is now.
TEST(ServeEndToEnd, ADeviceThatComesBackAsAnotherModelIsIdentifiedAgain) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string host = sim_address(56);
  auto sim = std::make_unique<zqtest::Zqsim>(std::vector<std::string>{"ip=" + host + ",hw=3.5,sw=1.49"});
  Serve serve({host, "--interval", "1"});
  auto model = [&] {
    const auto devices = serve.devices();
    return devices.size() == 1 && devices[0]["up"] == true ? devices[0]["model"].get<std::string>() : std::string();
  };
  ASSERT_TRUE(eventually([&] { return model() == "ZQ HW 3.5"; }, 10s));
  sim.reset();
  ASSERT_TRUE(eventually([&] { return serve.sample(fmt::format("zq_up{{device=\"{}\"}}", host)) == "0"; }, 10s));
  sim = std::make_unique<zqtest::Zqsim>(std::vector<std::string>{"ip=" + host + ",hw=2.5,sw=3.02"});
  EXPECT_TRUE(eventually([&] { return model() == "ZQ HW 2.5"; }, 10s)) << serve.devices().dump(2);
  EXPECT_NE(serve.metrics().find("model=\"ZQ HW 2.5\""), std::string::npos);
  EXPECT_EQ(serve.metrics().find("model=\"ZQ HW 3.5\""), std::string::npos);
  EXPECT_EQ(serve.count_in_log(host + ": up again (ZQ HW 2.5 3.02)"), 1) << serve.process->err();
}

// One device, one reader: hosts that reach one address and web port are one device, whatever
// their form or source; a byte-order mark is no part of the first host; discovery adds only
// devices that no named host reaches.
TEST(ServeDeviceList, EachDeviceIsWatchedOnce) {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("zq-serve-list-{}", ::getpid());
  std::filesystem::create_directories(folder);
  const auto file = folder / "hosts";
  std::ofstream(file) << "\xEF\xBB\xBF" "127.0.0.2 user=operator password=s3cret\n"
                         "http://127.0.0.2:80\n"
                         "127.0.0.1:8080\n";
  const auto named = zqtools::serve::given_devices({"127.0.0.1", "https://127.0.0.1", "localhost"}, file.string(),
                                                   "admin", "vorpa");
  std::filesystem::remove_all(folder);
  std::vector<std::string> texts;
  for (const auto& device : named) texts.push_back(device.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1:8080"}));
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[1].access.username, "operator");

  auto found = [](const std::string& address) {
    zqtools::serve::GivenDevice device;
    device.text = device.host = address;
    return device;
  };
  const auto all = zqtools::serve::with_discovered(named, {found("127.0.0.2"), found("127.0.0.3")});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].access.username, "operator");  // the named device keeps its own login
  EXPECT_EQ(all[3].text, "127.0.0.3");
}


TEST(ServeCommandLine, BadOptionsAreRefusedClearly) {
  TempDir folder;
  const std::string odd_line = folder.file("odd", "10.0.0.5 colour=red\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "no device to watch"},
      {{"127.0.0.1", "--interval", "0"}, "--interval"},
      {{"127.0.0.1", "--interval", "3601"}, "--interval"},
      {{"127.0.0.1", "--interval", "soon"}, "--interval"},
      {{"127.0.0.1", "--interval", "nan"}, "\"nan\" is not a number of seconds from 1 to 3600"},
      {{"127.0.0.1", "-j", "0"}, "--jobs"},
      {{"127.0.0.1", "-j", "257"}, "--jobs"},
      {{"127.0.0.1", "--listen", "9797"}, "is not ADDR:PORT"},
      {{"127.0.0.1", "--listen", "127.0.0.1:70000"}, "is not ADDR:PORT"},
      {{"127.0.0.1", "--listen", "::1:80"}, "is not ADDR:PORT"},
      {{"127.0.0.1", "-p", "hunter2"}, "no password on its command line"},
      {{"127.0.0.1", "--timeout", "2"}, "--discover"},
      {{"--hosts-file", folder.path + "/missing"}, "cannot read the hosts file " + folder.path + "/missing: No such file"},
      {{"--hosts-file", odd_line}, "--hosts-file line 1: \"colour\" is not a login field"},
      {{"http://"}, "HOST"},
      {{"http://admin:hunter2@127.0.0.1/"}, "HOST: a host takes no login in its address"},
      {{"--hosts-file", folder.file("url-login", "admin:hunter2@127.0.0.2\n")},
       "--hosts-file line 1: a host takes no login in its address"},
      {{"127.0.0.1", "--mqtt", "http://broker"}, "is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
      {{"127.0.0.1", "--mqtt", "mqtt://broker:0"}, "port"},
      {{"127.0.0.1", "--mqtt", "mqtt://bridge:hunter2@broker"}, "takes no login in the URL"},
      {{"127.0.0.1", "--mqtt", "mqtt://broker", "--mqtt-prefix", "zq/#"}, "--mqtt-prefix"},
      {{"127.0.0.1", "--mqtt", "mqtt://broker", "--ha-prefix", "/ha"}, "--ha-prefix"},
      {{"127.0.0.1", "--mqtt", "mqtt://broker", "--no-ha-discovery", "--ha-prefix", "ha"}, "excludes"},
      {{"127.0.0.1", "--mqtt-prefix", "zq"}, "requires --mqtt"},
      {{"127.0.0.1", "--mqtt", "mqtt://broker", "--mqtt-password-file", folder.path + "/none"},
       "cannot read the broker's password file"},
      {{"127.0.0.1", "--mqtt", "mqtt://broker", "--mqtt-password-file", folder.file("mqtt-password", "hunter2\n")},
       "ZQ_MQTT_USERNAME is empty"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = zqtest::run_zqtools(args, 10s);
    EXPECT_EQ(result.exit_code, 2) << result.describe();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.describe();
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos);
  }

  // A port that is taken: status 1 and why. The holder allows others on the
  // port with SO_REUSEPORT, as a service of its own kind might.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string listen = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
  const auto result = zqtest::run_zqtools({"serve", "127.0.0.1", "--listen", listen}, 10s);
  ::close(fd);
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_NE(result.err.find("cannot listen on " + listen + ": Address already in use"), std::string::npos)
      << result.describe();
}

// The core as a sink sees it: added, identified, read, up; and a command run on one
// device between its reads.
TEST(ServeCore, SinksHearOfDevicesAndWorkRunsOnOneDevice) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string host = sim_address(41);
  zqtest::Zqsim sim({"ip=" + host + ",hw=3.5,sw=1.49"});

  struct Recorder : zqtools::serve::Sink {
    std::mutex mutex;
    std::vector<std::string> events;
    void note(std::string event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    void device_added(const zqtools::serve::DeviceState& s) override { note("added " + s.host); }
    void device_identified(const zqtools::serve::DeviceState& s) override { note("identified " + s.model); }
    void device_read(const zqtools::serve::DeviceState& s, zqtools::serve::ReadResult r) override {
      note(fmt::format("read {} {}", s.host, zqtools::serve::result_name(r)));
    }
    void device_up(const zqtools::serve::DeviceState& s) override { note("up " + s.host); }
    std::vector<std::string> copy() {
      std::lock_guard lock(mutex);
      return events;
    }
  };
  auto recorder = std::make_shared<Recorder>();
  asio::io_context io;
  {
    zqtools::serve::Core core(io, {.interval = 1s, .jobs = 2});
    core.add_sink(recorder);
    core.set_devices(zqtools::serve::given_devices({host}, "", "admin", "vorpa"), true);
    core.start();
    std::thread loop([&] { io.run(); });
    EXPECT_TRUE(eventually([&] { return recorder->copy().size() >= 4; }, 10s));
    const auto events = recorder->copy();
    ASSERT_GE(events.size(), 4u);
    const std::vector<std::string> first(events.begin(), events.begin() + 4);
    EXPECT_EQ(first, (std::vector<std::string>{"added " + host, "identified ZQ HW 3.5", "read " + host + " ok",
                                               "up " + host}));

    std::promise<zqtools::serve::WorkResult> answered, refused;
    core.run_on_device(
        host,
        [](quorixlib::DeviceModel& model) -> asio::awaitable<zqtools::serve::Document> {
          co_return co_await model.async_set_out(1, 1);
        },
        [&](zqtools::serve::WorkResult r) { answered.set_value(std::move(r)); });
    core.run_on_device(
        "10.9.9.9", [](quorixlib::DeviceModel&) -> asio::awaitable<zqtools::serve::Document> { co_return nullptr; },
        [&](zqtools::serve::WorkResult r) { refused.set_value(std::move(r)); });
    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto work = result.get();
    EXPECT_TRUE(work.ok) << work.error;
    EXPECT_EQ(work.answer["out1"], 1);
    const auto no_device = refused.get_future().get();
    EXPECT_FALSE(no_device.ok);
    EXPECT_NE(no_device.error.find("no device 10.9.9.9"), std::string::npos);
    EXPECT_GE(core.reads(zqtools::serve::ReadResult::ok), 1u);
    asio::post(io, [&] {
      core.stop();
      io.stop();
    });
    loop.join();
  }
}

// A read asked for after a command starts between two turns; the turn that
// comes while it runs must not take it for the last turn's read and give it up,
// or a device that answers well would be reported down after a command.
TEST(ServeCore, AReadOutOfTurnIsNotGivenUpByTheTurnThatComesWhileItRuns) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string host = sim_address(42);
  // Each answer takes 0.3 s, so a read lasts most of a second of the 2 s interval.
  zqtest::Zqsim sim({"ip=" + host + ",hw=3.5,sw=1.49,fault=slow,slow=0.3"});

  struct Downs : zqtools::serve::Sink {
    std::atomic<int> down{0};
    void device_down(const zqtools::serve::DeviceState&, const std::string&) override { ++down; }
  };
  auto downs = std::make_shared<Downs>();
  asio::io_context io;
  zqtools::serve::Core core(io, {.interval = 2s, .jobs = 2});
  core.add_sink(downs);
  core.set_devices(zqtools::serve::given_devices({host}, "", "admin", "vorpa"), true);
  core.start();
  std::thread loop([&] { io.run(); });
  EXPECT_TRUE(eventually([&] { return core.reads(zqtools::serve::ReadResult::ok) >= 1; }, 15s));
  // Reads out of turn at steps that do not divide the interval, so that turns
  // fall in the middle of some of them.
  for (int i = 0; i < 12; ++i) {
    core.read_now(host);
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_EQ(core.reads(zqtools::serve::ReadResult::timeout), 0u);
  EXPECT_EQ(downs->down.load(), 0);
  EXPECT_GE(core.reads(zqtools::serve::ReadResult::ok), 6u);
  asio::post(io, [&] {
    core.stop();
    io.stop();
  });
  loop.join();
}

}  // namespace serve_tests
