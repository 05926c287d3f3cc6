#pragma once
// One simulated device and how it is described on the command line or in a
// JSON file. Features of the simulator add their settings here.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zqsim {

struct DeviceConfig {
  std::string ip;          // the device's IPv4 address; must be local where zqsim runs
  int prefix = 24;         // its network prefix length: which broadcast address it hears
  std::string name;        // empty: "zqsim-<ip>"
  std::string mac;         // empty: 02-00-<the four octets of ip>
  std::string sw = "1.26";
  std::string hw = "3.5";  // not sent in the three-line form
  int form = 4;            // 4: name, MAC, software, hardware; 3: name, MAC, software + one character
  double delay = 0.0;      // seconds between a request and the device's answer
  bool silent = false;     // hears requests but never answers

  // The device's answer datagram to a discovery request.
  std::string discovery_answer() const;
  // True when a datagram sent to `destination` reaches this device: its own
  // address, its network's broadcast address or 255.255.255.255.
  bool hears(std::uint32_t destination_host_order) const;
  std::uint32_t address() const;  // ip in host byte order
};

// The keys of a device description, in the order of --help.
extern const std::vector<std::string> kDeviceKeys;

// Builds the devices of one description: a JSON object whose keys are those
// of DeviceConfig plus "count" (that many devices on consecutive addresses,
// names suffixed -1, -2, ..., MACs counting up). Numbers may be given as JSON
// numbers or as text. Throws std::invalid_argument naming the bad key.
std::vector<DeviceConfig> devices_from_json(const nlohmann::json& description);

// The same from "key=value" items of a --device option.
std::vector<DeviceConfig> devices_from_items(const std::vector<std::string>& items);

}  // namespace zqsim
