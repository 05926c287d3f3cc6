#pragma once
// Finding devices on the local IPv4 networks by the UDP discovery broadcast.
#include <chrono>
#include <cstddef>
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
  // The local address on which the answer arrived (the listener's address):
  // tells which network the device is on.
  std::string local_address;

  // The thirteen fields by name, in the order above; absent ones are null.
  nlohmann::ordered_json to_json() const;
};

// Turns one answer datagram into a record, or nothing when it is not an answer
// (fewer than three lines, or the listener's own broadcast).
class DiscoveryHandler {
 public:
  static std::optional<DeviceRecord> handle(std::string_view datagram, const std::string& sender_address,
                                            const std::string& own_address);
};

// A UDP listener bound to (address, port). Creating it binds the socket and
// sends the discovery request to the address's /24 broadcast address
// (the first three parts of the address and ".255"). Creation failures throw
// std::system_error whose text names the step and the address, e.g.
// "Cannot bind 10.1.2.3:30403: Address already in use".
class DiscoveryServer {
 public:
  DiscoveryServer(std::string address, std::uint16_t port);
  virtual ~DiscoveryServer();
  DiscoveryServer(const DiscoveryServer&) = delete;
  DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // The address the request went to.
  const std::string& broadcast_address() const { return broadcast_; }
  int fileno() const { return fd_; }
  void close();

  // Reads and handles the datagrams already waiting in the socket, without
  // blocking: at most `limit` of them, and none once the clock has passed
  // `until`. Returns how many were read. A listener keeps at most
  // kMaxRecords records; answers beyond them are read and dropped.
  std::size_t handle_pending(std::size_t limit = SIZE_MAX,
                             std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  static constexpr std::size_t kMaxRecords = 4096;

  // The records of the answers, in order of arrival.
  std::vector<DeviceRecord> devices;

 protected:
  // Taken before the socket is bound.
  std::chrono::steady_clock::time_point created_at_;

 private:
  std::string address_;
  std::string broadcast_;
  std::uint16_t port_;
  int fd_ = -1;
};

// A listener that serves until its time limit, counted from its creation.
class DiscoveryServerAuto : public DiscoveryServer {
 public:
  // time_limit in seconds; fractions allowed.
  DiscoveryServerAuto(std::string address, std::uint16_t port, double time_limit = 3);

  // Serves until the time limit has passed and returns the records.
  std::vector<DeviceRecord> serve();

  std::chrono::steady_clock::time_point deadline() const {
    return started_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(time_limit));
  }

  const std::chrono::steady_clock::time_point started_at;
  const double time_limit;
};

// The local IPv4 addresses of the interfaces that have a gateway in any
// address family. Falls back to the addresses of the host's own name when an
// interface named in the gateway tables cannot be looked up.
std::set<std::string> get_ips();

// Runs one listener per address for time_limit seconds (fractions allowed) and returns every
// answer's record: per listener in arrival order, listeners in completion
// order. addresses absent means every local address of get_ips() except the
// link-local ones (169.254.*). Throws when a listener cannot be created.
std::vector<DeviceRecord> run_discovery(double time_limit = 3, std::uint16_t port = ZQ_UDP_PORT,
                                        const std::optional<std::vector<std::string>>& addresses = std::nullopt);

}  // namespace quorixlib
