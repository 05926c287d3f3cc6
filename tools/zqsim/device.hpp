#pragma once
// One simulated device and how it is described on the command line or in a
// JSON file. Features of the simulator add their settings here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zqsim {

// Which of a device's HTTP listeners a fault applies to.
enum class Listener { any, http, https };

// One fault switch: "drop", "http:silent", "503", "tftp-error", ...
struct Fault {
  std::string name;
  Listener scope = Listener::any;
};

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

  // HTTP interface.
  int gen = 0;             // 2, 3 or 4; 0: from hw and sw through the catalogue
  int http_port = 80;      // 0: no plain listener (connections are refused)
  int https_port = 0;      // 0: no TLS listener
  std::string user;        // empty: no authentication asked
  std::string password;
  std::vector<Fault> faults;
  double slow = 2.0;       // seconds that the "slow" fault holds every answer back
  bool negation = false;   // the device inverts its outputs (its own setting)

  // Bootloader and firmware.
  int tftp_port = 69;      // the bootloader's TFTP server; 0: none
  // Milliseconds the bootloader takes to write one block before it
  // acknowledges it, as a real one writing to flash does.
  int block_ms = 0;
  // Seconds without a packet from the client after which a transfer is
  // given up: longer than the flasher's whole silence budget (20 s by
  // default), so that the client, not the device, decides when to stop.
  double tftp_patience_s = 30.0;
  std::string upgr = "0";  // "1": upgrades enabled, so the HTTP bootloader command works
  std::string auth = "5a51";
  std::string userpass = "admin";
  // After a received file (TFTP) or an upload saved with restart (HTTP) it
  // restarts: its web interface drops every request for reboot_s seconds and
  // then reports flash_sw as its software version (empty: the version it had).
  double reboot_s = 3.0;
  std::string flash_sw;

  // Third-generation settings: digital-input negation (inpdnn, one bit per
  // input) and the ID of a DS sensor on the bus that no position holds yet
  // (found by the scan command). Output negation is `negation`.
  int inpdnn = 0;
  std::string dsid = "28FF9D2E61160411";


  // The device's answer datagram to a discovery request.
  std::string discovery_answer() const;
  // True when a datagram sent to `destination` reaches this device: its own
  // address, its network's broadcast address or 255.255.255.255.
  bool hears(std::uint32_t destination_host_order) const;
  std::uint32_t address() const;  // ip in host byte order

  // The HTTP generation: gen, else the catalogue's model class for hw and sw
  // (ZQ_HW_2x: 2, ZQ_HW_3x: 3, the others: 4), else the first digit of hw
  // when it is 2, 3 or 4, else 4.
  int generation() const;
  // Whether the fault is switched on for this listener.
  bool has_fault(std::string_view name, Listener listener = Listener::any) const;
  // The status that every request on this listener is answered with, if any.
  std::optional<int> status_fault(Listener listener) const;
};

// The keys of a device description, in the order of --help.
extern const std::vector<std::string> kDeviceKeys;
// The fault names that a device takes.
extern const std::vector<std::string> kFaultNames;

// Builds the devices of one description: a JSON object whose keys are those
// of DeviceConfig plus "count" (that many devices on consecutive addresses,
// names suffixed -1, -2, ..., MACs counting up). Numbers may be given as JSON
// numbers or as text; "fault" as a list or as names joined by "+".
// Throws std::invalid_argument naming the bad key.
std::vector<DeviceConfig> devices_from_json(const nlohmann::json& description);

// The same from "key=value" items of a --device option.
std::vector<DeviceConfig> devices_from_items(const std::vector<std::string>& items);

}  // namespace zqsim
