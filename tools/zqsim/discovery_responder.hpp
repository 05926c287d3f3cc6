#pragma once
// Answers the discovery request on behalf of every simulated device.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "device.hpp"

namespace zqsim {

class DiscoveryResponder {
 public:
  // Binds one UDP socket per listen address (0.0.0.0 hears broadcasts on every
  // interface; a broadcast address such as 127.0.0.255 hears only that).
  // Throws std::system_error when a socket cannot be set up.
  DiscoveryResponder(std::vector<DeviceConfig> devices, const std::vector<std::string>& listen, std::uint16_t port,
                     bool verbose);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  struct Pending {
    std::size_t device;
    int socket;
    std::uint32_t to_address;  // network byte order
    std::uint16_t to_port;     // network byte order
  };

  void run();
  void send_answer(const Pending& pending);

  std::vector<DeviceConfig> devices_;
  std::vector<std::uint32_t> device_addresses_;  // host byte order
  std::vector<std::string> answers_;
  std::vector<int> sockets_;
  int wake_fd_ = -1;
  bool verbose_;
  std::thread thread_;
};

}  // namespace zqsim
