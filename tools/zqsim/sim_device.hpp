#pragma once
// A running simulated device: its settings and the state that its HTTP
// interface, its bootloader datagram and its TFTP server share.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "device.hpp"

namespace zqsim {

class Device {
 public:
  explicit Device(DeviceConfig config);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceConfig& config() const { return config_; }
  const std::string& ip() const { return config_.ip; }

  // "1" when upgrades are enabled, else "0".
  std::string upgr() const;
  // Enables upgrades when `key` is the device's auth text, "1" and its
  // userpass text run together; returns whether it matched.
  bool enable_upgrades(std::string_view key);
  // Switches to bootloader mode and reports it; `via` is "http" or "udp".
  void start_bootloader(std::string_view via);
  bool in_bootloader() const;
  // Waits at most `limit` for bootloader mode; true when the device is in it.
  bool wait_for_bootloader(std::chrono::milliseconds limit) const;

  // Second and third generation devices have a bootloader with a TFTP
  // server; the fourth generation updates only by HTTP upload.
  bool has_bootloader() const { return config_.generation() != 4; }

  // The bootloader serves the newest write request: a request from a new
  // peer (a client that gave up and tried again from a new port) abandons the
  // transfer under way. Returns the new transfer's number, or 0 when the
  // device is not in bootloader mode or `peer` already has the transfer.
  std::uint64_t claim_transfer(const std::string& peer);
  // Whether transfer `number` is still the one the bootloader serves.
  bool transfer_current(std::uint64_t number) const;
  // Ends transfer `number` unless a newer one took over. A received file ends
  // bootloader mode (the device restarts into its new firmware); a broken one
  // leaves the bootloader waiting.
  void finish_transfer(std::uint64_t number, bool received);

  // The software version that the web interface reports now.
  std::string software_version() const;
  // A firmware file has arrived by HTTP upload; a save with restart runs it.
  void firmware_uploaded();
  void restart_if_uploaded();
  // Restarts into new firmware: the web interface is down for reboot_s
  // seconds, and afterwards the device reports flash_sw (if given).
  void restart();
  // True while a restart keeps the web interface down.
  bool restarting() const;

 private:
  const DeviceConfig config_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string upgr_;
  bool bootloader_ = false;
  bool udp_start_lost_ = false;  // the udp-start-drop fault has taken its datagram
  bool transfer_ = false;
  std::string transfer_peer_;
  std::uint64_t transfer_number_ = 0;
  std::string software_version_;
  bool firmware_pending_ = false;
  std::chrono::steady_clock::time_point down_until_{};
};

}  // namespace zqsim
