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
