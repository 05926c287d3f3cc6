#pragma once
// Answers the discovery request on behalf of every simulated device, and
// takes the bootloader datagram that each device hears on its own address.
#include <chrono>
#include <cstdint>
#include <functional>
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

  // Also binds each device's own address on `port` (the bootloader's port),
  // where the bootloader datagram arrives; on the discovery port it answers
  // requests sent straight to the device too. on_bootloader gets the index
  // of the device that the datagram was sent to. Call before start().
  void bind_device_sockets(std::uint16_t port, std::function<void(std::size_t device)> on_bootloader);

  // Watches one more socket on the responder's thread; on_readable runs
  // there. Sockets are served in the order added, after the responder's own,
  // so that a bootloader datagram is seen before a transfer that follows it.
  // Call before start().
  void add_reader(int fd, std::function<void()> on_readable);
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
  struct Role {
    bool discovery;   // answers discovery requests
    bool bootloader;  // takes the bootloader datagram
  };
  std::vector<int> sockets_;
  std::vector<Role> roles_;  // parallel to sockets_
  std::uint16_t port_;
  std::function<void(std::size_t)> on_bootloader_;
  std::vector<std::pair<int, std::function<void()>>> readers_;
  int wake_fd_ = -1;
  bool verbose_;
  std::thread thread_;
};

}  // namespace zqsim
