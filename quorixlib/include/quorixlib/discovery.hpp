#pragma once
// Finding devices on the local IPv4 networks by the UDP discovery broadcast.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorixlib/constants.hpp"
#include "quorixlib/models.hpp"

namespace quorixlib {

// One device that answered the discovery request.
struct DeviceRecord {
  std::string ip_address;
  std::string name;
  std::string mac_address;
  std::string software_version;
  std::string hardware_version;
  // The descriptor fields of the device's model ("?" model and family when unknown).
  std::string model;
  std::string family;
  std::optional<std::string> fw_tag;
  std::optional<std::string> fw_url;
  std::optional<std::string> fw_changelog;
  std::optional<std::string> fw_update_method;
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();

  nlohmann::ordered_json to_json() const;
};

// Turns one answer datagram into a record, or nothing when it is not an answer.
class DiscoveryHandler {
 public:
  static std::optional<DeviceRecord> handle(std::string_view datagram, const std::string& sender_address,
                                            const std::string& own_address);
};

// A UDP listener bound to (address, port). Creating it binds the socket and
// sends the discovery request to the address's /24 broadcast address.
class DiscoveryServer {
 public:
  DiscoveryServer(std::string address, std::uint16_t port);
  virtual ~DiscoveryServer();
  DiscoveryServer(const DiscoveryServer&) = delete;
  DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  void close();

  std::vector<DeviceRecord> devices;

 protected:
  // Waits up to `wait` for one datagram and handles it; false when none came.
  bool handle_one(std::chrono::milliseconds wait);
  int fd_ = -1;

 private:
  std::string address_;
  std::uint16_t port_;
};

// A listener that serves until its time limit, counted from its creation.
class DiscoveryServerAuto : public DiscoveryServer {
 public:
  DiscoveryServerAuto(std::string address, std::uint16_t port, int time_limit = 3);
  std::vector<DeviceRecord> serve();

  std::chrono::steady_clock::time_point started_at;
  int time_limit;
};

// The set of local IPv4 addresses of interfaces that have a gateway.
std::set<std::string> get_ips();

// Runs one listener per address for time_limit seconds and returns every
// answer's record. addresses absent means every usable local address.
std::vector<DeviceRecord> run_discovery(int time_limit = 3, std::uint16_t port = ZQ_UDP_PORT,
                                        const std::optional<std::vector<std::string>>& addresses = std::nullopt);

}  // namespace quorixlib
