/*
 * Keeps one simulated device's settings and the mutable state that its HTTP handlers, its
 * bootloader datagram and its TFTP transfer threads share. Every state read or write takes mutex_,
 * and events are emitted only after the lock is released. A firmware update by TFTP runs
 * enable_upgrades, then start_bootloader, which wakes wait_for_bootloader, then claim_transfer,
 * with transfer_current polled during the transfer, then finish_transfer, which calls restart. An
 * HTTP upload runs firmware_uploaded and then restart_if_uploaded.
 */
#include "sim_device.hpp"

#include <utility>

#include "events.hpp"

namespace zqsim {

Device::Device(DeviceConfig config)
    : config_(std::move(config)), upgr_(config_.upgr), software_version_(config_.sw) {}

std::string Device::upgr() const {
  std::lock_guard lock(mutex_);
  return upgr_;
}

bool Device::enable_upgrades(std::string_view key) {
  // config_ is const, so the key is compared without the lock.
  const bool match = key == config_.auth + "1" + config_.userpass;
  {
    std::lock_guard lock(mutex_);
    if (match) upgr_ = "1";
  }
  auto e = event(match ? "upgrade-enabled" : "upgrade-refused", ip());
  if (!match) e["reason"] = "wrong key";
  emit(e);
  return match;
}

void Device::start_bootloader(std::string_view via) {
  bool lost = false;
  {
    std::lock_guard lock(mutex_);
    // The udp-start-drop fault: the first bootloader datagram is lost on its way.
    lost = via == "udp" && config_.has_fault("udp-start-drop") && !udp_start_lost_;
    // Only the first UDP start is lost: udp_start_lost_ latches, so a repeated datagram gets
    // through, and HTTP starts are never dropped.
    if (lost)
      udp_start_lost_ = true;
    else
      bootloader_ = true;
  }
  if (lost) {
    emit(event("bootloader-lost", ip()));
    return;
  }
  // Wakes wait_for_bootloader, whose predicate rereads bootloader_ under the mutex.
  changed_.notify_all();
  auto e = event("bootloader", ip());
  e["via"] = via;
  emit(e);
}

bool Device::in_bootloader() const {
  std::lock_guard lock(mutex_);
  return bootloader_;
}

bool Device::wait_for_bootloader(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return bootloader_; });
}

std::uint64_t Device::claim_transfer(const std::string& peer) {
  std::lock_guard lock(mutex_);
  // Numbers start at 1, so 0 never names a transfer. For example, peer A gets 1, A again gets 0,
  // then peer B gets 2 and A's transfer_current(1) turns false.
  if (!bootloader_ || (transfer_ && transfer_peer_ == peer)) return 0;
  transfer_ = true;
  transfer_peer_ = peer;
  return ++transfer_number_;
}

bool Device::transfer_current(std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  return transfer_ && transfer_number_ == number;
}

void Device::finish_transfer(std::uint64_t number, bool received) {
  {
    std::lock_guard lock(mutex_);
    if (!transfer_ || transfer_number_ != number) return;  // a newer transfer took over
    transfer_ = false;
    transfer_peer_.clear();
    if (received) bootloader_ = false;
  }
  // Called after the lock is released, because restart locks the non-recursive mutex itself.
  if (received) restart();
}

std::string Device::software_version() const {
  std::lock_guard lock(mutex_);
  return software_version_;
}

void Device::firmware_uploaded() {
  std::lock_guard lock(mutex_);
  firmware_pending_ = true;
}

void Device::restart_if_uploaded() {
  bool uploaded = false;
  {
    std::lock_guard lock(mutex_);
    // Clears the flag, so a second call does not restart again.
    uploaded = std::exchange(firmware_pending_, false);
  }
  if (uploaded) restart();
}

void Device::restart() {
  std::string version;
  {
    std::lock_guard lock(mutex_);
    if (!config_.flash_sw.empty()) software_version_ = config_.flash_sw;
    firmware_pending_ = false;
    version = software_version_;
    // A reboot_s of 2.5 keeps restarting() true until 2.5 seconds from now.
    down_until_ = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(config_.reboot_s));
  }
  auto e = event("restart", ip());
  e["reboot_s"] = config_.reboot_s;
  e["sw"] = version;
  emit(e);
}

bool Device::restarting() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() < down_until_;
}

}  // namespace zqsim
