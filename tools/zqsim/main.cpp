// zqsim: plays ZQ devices on the network so that ZQTools can be tried and
// tested without hardware. Each device answers the discovery request from its
// own address, serves the web interface of its generation, starts its
// bootloader on command and takes a firmware file by TFTP or HTTP. The
// devices are given on the command line or in a JSON file. It can also play
// the maker's firmware server (latest-firmware records and files over HTTPS,
// with a certificate from a test CA that clients trust).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device.hpp"
#include "discovery_responder.hpp"
#include "events.hpp"
#include "firmware_server.hpp"
#include "http_device.hpp"
#include "quorixlib/constants.hpp"
#include "sim_device.hpp"
#include "tftp_server.hpp"
#include "tls.hpp"

namespace {

// The command line's port and listen values win; the config file fills only what the command line
// left out.
struct Settings {
  std::uint16_t port = quorixlib::ZQ_UDP_PORT;
  std::vector<std::string> listen;
  std::vector<zqsim::DeviceConfig> devices;
};

// Reads {"port": 30403, "listen": ["0.0.0.0"], "devices": [{"ip": ..., ...}, ...]}.
void load_config(const std::string& path, Settings& settings, bool port_given, bool listen_given) {
  // Any failure to read or parse, or an unknown key, throws a runtime_error naming the file.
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
      // A port given on the command line wins over the file's.
      if (!port_given) settings.port = value.get<std::uint16_t>();
    } else if (key == "listen") {
      if (!listen_given) settings.listen = value.get<std::vector<std::string>>();
    } else if (key == "devices") {
      // Counts descriptions so that an error names the device by its place in the array, starting
      // at 0.
      std::size_t index = 0;
      for (const auto& description : value) {
        try {
          // One description can give several devices, for example with a count; all are appended
          // in order.
          for (auto& device : zqsim::devices_from_json(description)) settings.devices.push_back(std::move(device));
        } catch (const std::exception& error) {
          throw std::runtime_error(fmt::format("{}: device {}: {}", path, index, error.what()));
        }
        ++index;
      }
    } else {
      // Unknown keys are errors, so a misspelled key is not silently ignored.
      throw std::runtime_error(fmt::format("{}: unknown key '{}' (known: port, listen, devices)", path, key));
    }
  }
}

// Every device listens on several sockets; many devices need more than the
// usual soft limit of descriptors.
void raise_descriptor_limit() {
  rlimit limit{};
  // Raises the soft limit to the hard limit; if either call fails, the old limit stays in force.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zqsim: simulated ZQ devices for ZQTools: discovery, web interface, bootloader and firmware upload; "
               "optionally the maker's firmware server.",
               "zqsim"};
  Settings settings;
  // One inner list per --device option, already split at its commas by the delimiter.
  std::vector<std::vector<std::string>> device_options;
  std::string config_path;
  double duration = 0;
  bool verbose = false;
  bool log_requests = false;
  std::string cert_file, key_file, save_cert_file;
  int http_threads = 0;
  std::string firmware_listen, ca_cert_file, ca_key_file, save_ca_file;
  zqsim::FirmwareServerConfig firmware;
  // Kept so that its count tells load_config whether the port came from the command line.
  auto* port_option = app.add_option("--port", settings.port, "UDP port of the discovery request")
                          ->capture_default_str();
  auto* listen_option =
      app.add_option("--listen", settings.listen,
                     "Address to take requests on; repeatable (default 0.0.0.0, which hears broadcasts; on loopback "
                     "use a broadcast address such as 127.0.0.255 so that listeners can bind the same port)");
  app.add_option("--device", device_options,
                 "One device as key=value pairs separated by commas; repeatable. Keys: ip (required), prefix (24), "
                 "name, mac, sw (1.26), hw (3.5), form (4 or 3), delay (seconds), silent (0/1: no discovery answer), "
                 "count (that many devices on consecutive addresses); gen (2, 3 or 4; default from hw and sw), "
                 "http (port, 80; 0: none), https (port, 0: none), user and password (Basic authentication), "
                 "fault (names joined by +, each optionally http: or https:; silent, drop, slow, redirect, html, "
                 "charset, no-type, an HTTP status such as 401 or 503, stm-404, stm-drop, save-drop, tftp-silent, "
                 "tftp-error, tftp-drop: takes 4 blocks, then closes its port, so the next block is refused, tftp-last-ack-drop: "
                 "the acknowledgement of the last block is lost and the bootloader ends the transfer at once, "
                 "udp-start-drop: the first bootloader datagram is lost), slow (seconds, 2), tftp (port, 69; 0: none), block_ms (milliseconds the bootloader takes to "
                 "write one block, 0), tftp_patience_s (seconds of silence from the TFTP client before the bootloader "
                 "gives the transfer up, 30), upgr (0/1), auth, userpass, negation (0/1: the "
                 "device inverts its outputs); reboot_s (seconds that the web interface is down after a flash, 3), "
                 "flash_sw (software version after a flash; default: the one it had); "
                 "third generation: inpdnn (0-15: digital inputs negated, one bit each), dsid (second and third generation: a new DS sensor's ID; empty: none)")
      ->delimiter(',');
  app.add_option("--config", config_path, "JSON file: {\"port\": N, \"listen\": [...], \"devices\": [{...}]}")
      ->check(CLI::ExistingFile);
  app.add_option("--duration", duration, "Stop after this many seconds (default: run until SIGINT or SIGTERM)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("-v,--verbose", verbose, "Report every discovery request on stderr");
  app.add_flag("--log-requests", log_requests,
               "Print a JSON line for every HTTP request and every connection to a silent listener");
  auto* cert_option =
      app.add_option("--cert", cert_file, "PEM certificate of the HTTPS listeners (default: a self-signed one made at start)")
          ->check(CLI::ExistingFile);
  // Together with the next line, --cert and --key must be given together.
  app.add_option("--key", key_file, "PEM private key of --cert")->check(CLI::ExistingFile)->needs(cert_option);
  cert_option->needs("--key");
  app.add_option("--save-cert", save_cert_file, "Write the HTTPS certificate in use to this file (PEM)");
  // When 0 (not given), the count is worked out from the number of listeners below.
  app.add_option("--http-threads", http_threads,
                 "Requests served at once over all devices (default: two per HTTP listener, 32 to 256); an idle "
                 "kept-alive connection holds one for up to 2 s")
      ->check(CLI::Range(1, 1024));
  auto* firmware_option = app.add_option(
      "--firmware-server", firmware_listen,
      "Serve the maker's firmware server over HTTPS on ADDRESS[:PORT] (port 443 if left out): the latest-firmware "
      "record of each tag at /firmware/<tag>/latest/ and the files at /files/<file>");
  app.add_option("--firmware-dir", firmware.directory,
                 "Folder of the firmware server's files, named <tag>_<version>.<extension> (nb35_1.60.bin); the latest "
                 "of a tag is the highest version (default: the working folder)")
      ->needs(firmware_option)
      ->check(CLI::ExistingDirectory);
  app.add_option("--firmware-fault", firmware.faults,
                 "Fault of the firmware server; repeatable: 404 (every record), slow (every answer held back), dir-url "
                 "(the record's url ends in /), not-json (the record is a text page), cut (downloads stop halfway), "
                 "one-name (every tag's file is offered as <tag>/firmware.<extension>: two tags' files, one name)")
      ->needs(firmware_option)
      ->check(CLI::IsMember(zqsim::kFirmwareFaultNames));
  app.add_option("--firmware-slow", firmware.slow, "Seconds that the firmware server's slow fault holds answers back")
      ->needs(firmware_option)
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // Together with --ca-key, which it needs in turn, and both only with --firmware-server.
  auto* ca_cert_option = app.add_option(
      "--ca-cert", ca_cert_file,
      "PEM certificate of the test CA that signs the firmware server's certificate: read if it exists, else made and "
      "written with --ca-key, so that clients trust it once (default: a new CA each run)")
                            ->needs(firmware_option);
  app.add_option("--ca-key", ca_key_file, "PEM private key of --ca-cert (read, or written when made)")
      ->needs(ca_cert_option);
  ca_cert_option->needs("--ca-key");
  app.add_option("--save-ca", save_ca_file, "Write the test CA's certificate to this file (PEM), for clients to trust")
      ->needs(firmware_option);
  app.footer(
      "Events (bootloader started, firmware received, upload, save, ...) are printed on stdout as JSON lines; "
      "SIGUSR1 prints {\"event\":\"sync\",\"n\":N} after everything reported before it.");
  // Returns from main on --help or on a parse error.
  CLI11_PARSE(app, argc, argv);

  try {
    // The file's devices come first, then the command line's --device entries are appended after
    // them.
    if (!config_path.empty()) load_config(config_path, settings, port_option->count() > 0, listen_option->count() > 0);
    for (const auto& items : device_options)
      for (auto& device : zqsim::devices_from_items(items)) settings.devices.push_back(std::move(device));
  } catch (const std::exception& error) {
    std::cerr << "zqsim: " << error.what() << "\n";
    // Exit status 2 for a bad device description or config file.
    return 2;
  }
  if (settings.listen.empty()) settings.listen.push_back("0.0.0.0");
  zqsim::set_trace_requests(log_requests);

  // SIGINT and SIGTERM are taken by sigtimedwait below, never by a handler;
  // so is SIGUSR1, which asks for a sync line. Blocked before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Threads created later inherit this mask, so none of them is interrupted by these three
  // signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-answer must not end the simulator.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  std::vector<std::unique_ptr<zqsim::Device>> devices;
  std::vector<zqsim::Device*> device_pointers;
  std::vector<std::string> https_addresses;
  for (const auto& config : settings.devices) {
    devices.push_back(std::make_unique<zqsim::Device>(config));
    device_pointers.push_back(devices.back().get());
    // These addresses are named in the self-signed certificate, if one has to be made.
    if (config.https_port != 0) https_addresses.push_back(config.ip);
  }

  std::optional<zqsim::DiscoveryResponder> responder;
  std::optional<zqsim::TftpServer> tftp;
  std::optional<zqsim::HttpDevices> http;
  std::optional<zqsim::TlsIdentity> identity;
  std::optional<zqsim::FirmwareServer> firmware_server;
  try {
    // A given certificate wins; otherwise a self-signed one is made when any device has an HTTPS
    // port or --save-cert asks for one.
    if (!cert_file.empty()) {
      identity = zqsim::load_identity(cert_file, key_file);
    } else if (!https_addresses.empty() || !save_cert_file.empty()) {
      identity = zqsim::make_self_signed(https_addresses);
    }
    if (identity && !save_cert_file.empty()) zqsim::save_certificate(*identity, save_cert_file);
    responder.emplace(settings.devices, settings.listen, settings.port, verbose);
    // The index follows settings.devices, the same order in which devices was filled, so
    // devices[index] is the matching device.
    responder->bind_device_sockets(quorixlib::ZQ_UDP_PORT, [&devices](std::size_t index) {
      zqsim::Device& device = *devices[index];
      if (device.has_bootloader()) {
        device.start_bootloader("udp");
      } else {
        // The fourth generation has no bootloader: the datagram means nothing to it.
        auto e = zqsim::event("bootloader-refused", device.ip());
        e["via"] = "udp";
        e["reason"] = "no bootloader";
        zqsim::emit(e);
      }
    });
    tftp.emplace(device_pointers);
    // Each TFTP socket is registered with the responder, with a callback that passes the socket's
    // index k.
    for (std::size_t k = 0; k < tftp->sockets().size(); ++k)
      responder->add_reader(tftp->sockets()[k], [&tftp, k] { tftp->on_readable(k); });
    if (http_threads == 0) {
      int listeners = 0;
      for (const auto& config : settings.devices) listeners += (config.http_port != 0) + (config.https_port != 0);
      // With 10 devices that each have both ports, 20 listeners give 40 threads; 3 listeners give
      // 6, raised to 32.
      http_threads = std::clamp(2 * listeners, 32, 256);
    }
    // The identity is passed as a pointer, or as null when no HTTPS certificate was made.
    http.emplace(device_pointers, identity ? &*identity : nullptr, http_threads);
    http->start();
    if (!firmware_listen.empty()) {
      const zqsim::TlsIdentity ca =
          ca_cert_file.empty() ? zqsim::make_test_ca() : zqsim::load_or_make_ca(ca_cert_file, ca_key_file);
      if (!save_ca_file.empty()) zqsim::save_certificate(ca, save_ca_file);
      zqsim::parse_listen_address(firmware_listen, firmware);
      if (firmware.directory.empty()) firmware.directory = ".";
      // The server's certificate is issued by the CA for the firmware server's listen address.
      firmware_server.emplace(firmware, zqsim::issue_server_certificate(ca, {firmware.address}));
      firmware_server->start();
      zqsim::print_line(fmt::format("zqsim: firmware server at {}, files from {}", firmware_server->base_url(),
                                    firmware.directory));
    }
  } catch (const std::exception& error) {
    std::cerr << "zqsim: " << error.what() << "\n";
    std::fflush(stdout);
    // _Exit skips destructors, so servers already started are not stopped one by one; stdout is
    // flushed first because _Exit does not flush it.
    std::_Exit(1);
  }
  // Discovery starts only after the web and firmware servers are up, and the ready line follows
  // it.
  responder->start();
  zqsim::print_line(fmt::format("zqsim: ready: {} devices, discovery on {} port {}", settings.devices.size(),
                                fmt::join(settings.listen, ", "), settings.port));

  const auto started = std::chrono::steady_clock::now();
  long syncs = 0;
  for (;;) {
    int signal_number = -1;
    if (duration > 0) {
      const double left = duration - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (left <= 0) break;
      // Splits the time left into seconds and nanoseconds; 2.5 s left gives {2, 500000000}.
      timespec limit{static_cast<time_t>(left), static_cast<long>(std::fmod(left, 1.0) * 1e9)};
      signal_number = sigtimedwait(&signals, nullptr, &limit);
      if (signal_number < 0) {
        if (errno == EINTR) continue;
        // Any other failure, normally EAGAIN on timeout, also ends the loop.
        break;  // time is up
      }
    } else if (sigwait(&signals, &signal_number) != 0) {
      // A failed sigwait simply waits again.
      continue;
    }
    // SIGINT and SIGTERM end the loop; SIGUSR1 prints a sync line and goes on waiting.
    if (signal_number != SIGUSR1) break;
    // n counts sync requests from 1 upward.
    nlohmann::ordered_json sync = {{"event", "sync"}, {"n", ++syncs}};
    zqsim::emit(sync);
  }
  // Only discovery is stopped before the exit; the other servers are left to end with the process.
  responder->stop();
  // Idle keep-alive connections and transfers under way would hold the exit
  // back for seconds; nothing is left to write, so leave at once.
  std::fflush(stdout);
  std::_Exit(0);
}
