// zqsim: plays ZQ devices on the network so that ZQTools can be tried and
// tested without hardware. Each device answers the discovery request from its
// own address; the devices are given on the command line or in a JSON file.
#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device.hpp"
#include "discovery_responder.hpp"
#include "quorixlib/constants.hpp"

namespace {

struct Settings {
  std::uint16_t port = quorixlib::ZQ_UDP_PORT;
  std::vector<std::string> listen;
  std::vector<zqsim::DeviceConfig> devices;
};

// Reads {"port": 30403, "listen": ["0.0.0.0"], "devices": [{"ip": ..., ...}, ...]}.
void load_config(const std::string& path, Settings& settings, bool port_given, bool listen_given) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot read " + path);
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(fmt::format("{}: {}", path, error.what()));
  }
  if (!config.is_object()) throw std::runtime_error(path + ": expected an object");
  for (const auto& [key, value] : config.items()) {
    if (key == "port") {
      if (!port_given) settings.port = value.get<std::uint16_t>();
    } else if (key == "listen") {
      if (!listen_given) settings.listen = value.get<std::vector<std::string>>();
    } else if (key == "devices") {
      std::size_t index = 0;
      for (const auto& description : value) {
        try {
          for (auto& device : zqsim::devices_from_json(description)) settings.devices.push_back(std::move(device));
        } catch (const std::exception& error) {
          throw std::runtime_error(fmt::format("{}: device {}: {}", path, index, error.what()));
        }
        ++index;
      }
    } else {
      throw std::runtime_error(fmt::format("{}: unknown key '{}' (known: port, listen, devices)", path, key));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zqsim: simulated ZQ devices that answer ZQTools' discovery.", "zqsim"};
  Settings settings;
  std::vector<std::vector<std::string>> device_options;
  std::string config_path;
  double duration = 0;
  bool verbose = false;
  auto* port_option = app.add_option("--port", settings.port, "UDP port of the discovery request")
                          ->capture_default_str();
  auto* listen_option =
      app.add_option("--listen", settings.listen,
                     "Address to take requests on; repeatable (default 0.0.0.0, which hears broadcasts; on loopback "
                     "use a broadcast address such as 127.0.0.255 so that listeners can bind the same port)");
  app.add_option("--device", device_options,
                 "One device as key=value pairs separated by commas; repeatable. Keys: ip (required), prefix (24), "
                 "name, mac, sw (1.26), hw (3.5), form (4 or 3), delay (seconds), silent (0/1), count (that many "
                 "devices on consecutive addresses)")
      ->delimiter(',');
  app.add_option("--config", config_path, "JSON file: {\"port\": N, \"listen\": [...], \"devices\": [{...}]}")
      ->check(CLI::ExistingFile);
  app.add_option("--duration", duration, "Stop after this many seconds (default: run until SIGINT or SIGTERM)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("-v,--verbose", verbose, "Report every request on stderr");
  CLI11_PARSE(app, argc, argv);

  try {
    if (!config_path.empty()) load_config(config_path, settings, port_option->count() > 0, listen_option->count() > 0);
    for (const auto& items : device_options)
      for (auto& device : zqsim::devices_from_items(items)) settings.devices.push_back(std::move(device));
  } catch (const std::exception& error) {
    std::cerr << "zqsim: " << error.what() << "\n";
    return 2;
  }
  if (settings.listen.empty()) settings.listen.push_back("0.0.0.0");

  // SIGINT and SIGTERM are taken by sigtimedwait below, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<zqsim::DiscoveryResponder> responder;
  try {
    responder.emplace(settings.devices, settings.listen, settings.port, verbose);
  } catch (const std::exception& error) {
    std::cerr << "zqsim: " << error.what() << "\n";
    return 1;
  }
  responder->start();
  std::cout << fmt::format("zqsim: ready: {} devices, discovery on {} port {}", settings.devices.size(),
                           fmt::join(settings.listen, ", "), settings.port)
            << std::endl;

  if (duration > 0) {
    timespec limit{static_cast<time_t>(duration), static_cast<long>(std::fmod(duration, 1.0) * 1e9)};
    while (sigtimedwait(&stop_signals, nullptr, &limit) < 0 && errno == EINTR) {
    }
  } else {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
  }
  responder->stop();
  return 0;
}
