#pragma once
// zqsim for tests: starts it with devices on loopback addresses of this test
// process, waits until every device serves, and reads what the devices
// reported (HTTP requests, bootloader starts, received firmware, ...).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace zqtest {

// The n-th loopback address of this test process (n from 1 to 254): 127.A.B.n
// with A.B drawn once per process, so that test processes running at the
// same time never share the devices' ports 80, 443, 69 and 30403.
std::string sim_address(int n);

// Keeps requests to any loopback address away from proxies named in the
// environment, in this process and in the programs it starts.
void bypass_proxy_for_all_loopback();

// The lab's firmware server (zqsim --firmware-server). The library reads its
// firmware-server and CA-bundle settings once per process, so every zqsim
// run of a test process serves at the same address and port with the same
// test CA; faults and files change from run to run.
struct FirmwareServerOptions {
  std::string directory;            // files named <tag>_<version>.<extension>
  std::vector<std::string> faults;  // 404, slow, dir-url, not-json, cut, one-name
  double slow = 2.0;                // seconds, for the slow fault
  int port = 443;
  // false: a CA of its own, made for this run, that no client trusts.
  bool trusted_ca = true;
};

// The firmware server's address: sim_address(250).
std::string firmware_server_address();
// The value of ZQ_FIRMWARE_SERVER for a server on `port`: the address, with
// ":port" unless it is 443.
std::string firmware_server_setting(int port = 443);
// The PEM file of this process's test CA (zqsim makes it on its first run
// with the firmware server; it is removed when the process ends).
const std::string& test_ca_file();
// The zqsim arguments that add the firmware server.
std::vector<std::string> firmware_server_args(const FirmwareServerOptions& options);
// Points this process's library at the lab: ZQ_FIRMWARE_SERVER and
// ZQ_CA_BUNDLE. Call it before the library's first use of either.
void use_firmware_lab(int port = 443);

class Zqsim {
 public:
  // devices: one "key=value,..." text per device, as for --device (ip
  // included). Throws std::runtime_error when zqsim does not get ready.
  explicit Zqsim(const std::vector<std::string>& devices, const std::vector<std::string>& extra_args = {});
  ~Zqsim();
  Zqsim(const Zqsim&) = delete;
  Zqsim& operator=(const Zqsim&) = delete;

  // The PEM certificate of the HTTPS listeners, for clients that trust it.
  const std::string& certificate_file() const { return certificate_file_; }

  // Every event reported so far. Waits until zqsim confirms that all that it
  // reported before this call is out.
  std::vector<nlohmann::json> events();
  // The events of one device, optionally of one kind ("firmware", "save", ...).
  std::vector<nlohmann::json> events(const std::string& device, const std::string& kind = "");
  // What reached a device's HTTP listeners since the last call for that
  // device: "http:80 GET /st2.xml" per request, "http:80 connection" per
  // connection to a silent listener.
  std::vector<std::string> new_requests(const std::string& device);

  BackgroundProcess& process() { return *process_; }
  ProcessResult stop();

 private:
  std::string folder_;
  std::string certificate_file_;
  std::unique_ptr<BackgroundProcess> process_;
  long syncs_ = 0;
  std::vector<std::pair<std::string, std::size_t>> seen_requests_;  // device, requests already returned
};

}  // namespace zqtest
