#pragma once
// Writing a firmware file onto one device: by HTTP upload and save-and-restart
// for the devices that take it, else by TFTP after starting the bootloader.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quorixlib/requests.hpp"
#include "quorixlib/tftp.hpp"
#include "quorixlib/version_probe.hpp"

namespace quorixlib {

// (done, total, percent, unit): unit "packet" for TFTP blocks, "B" for bytes.
// The unit is a string, so that a report posted to another thread owns it.
using ProgressCallback =
    std::function<void(std::uint64_t done, std::uint64_t total, double percent, const std::string& unit)>;
// True when the user wants the flash stopped; asked before each TFTP attempt.
using CancelCallback = std::function<bool()>;

// Where the flasher reaches a device's bootloader, and how patient its TFTP
// client is. The environment variables ZQ_TFTP_TIMEOUT_MS and ZQ_TFTP_RESENDS
// change the defaults (a lab with silent devices wants short waits).
struct FlashSettings {
  TftpSettings tftp = default_tftp_settings();
  std::uint16_t tftp_port = TFTP_DEFAULT_PORT;
  std::uint16_t bootloader_port = ZQ_UDP_PORT;
  // The check after a flash whose end the device did not confirm (the answer
  // to the save command lost, the last TFTP acknowledgement lost): a probe
  // every check_interval until check_timeout has passed. ZQ_VERIFY_INTERVAL_MS
  // and ZQ_VERIFY_TIMEOUT_S change the defaults, 2 s and 90 s, as for the
  // program's own check; a value that is no such number leaves the default.
  std::chrono::milliseconds check_interval = default_check_interval();
  std::chrono::milliseconds check_timeout = default_check_timeout();

  static TftpSettings default_tftp_settings();
  static std::chrono::milliseconds default_check_interval();
  static std::chrono::milliseconds default_check_timeout();
};

class Flasher {
 public:
  explicit Flasher(FlashSettings settings = {});

  // An absent port stands for a scheme that names no port of its own (one that
  // the HTTP client cannot speak): the device's web interface is then out of
  // reach, and only the bootloader datagram and TFTP can reach the device.
  bool run(const std::string& firmware_path, const std::string& host, std::optional<int> port = 80,
           const std::string& schema = "http", const std::string& username = "", const std::string& password = "",
           ProgressCallback callback_progress = {}, CancelCallback callback_cancel = {});

  // 1 for the second-generation models, 4 for every other model or no answer.
  static int get_optimal_number_of_attempts(const std::optional<VersionInfo>& version_info);

  bool start_bootloader(const std::string& host, const std::string& username, const std::string& password,
                        const std::string& schema, int port);
  bool flash_firmware_via_tftp(const std::string& host, const std::string& firmware_path, int attempts_limit);
  bool update_firmware_via_http(const std::string& firmware_path, const std::string& host,
                                const std::string& username, const std::string& password, const std::string& schema,
                                int port);
  void flash_hook(const TftpPacket& packet);

  ProgressCallback callback_progress;
  CancelCallback callback_cancel;
  // "size" and "packets" (TFTP way) or "size" and "uploaded" (HTTP way).
  std::map<std::string, std::uint64_t> context;
  // What the probe of the last run found: absent when the device did not
  // answer (or the run ended before the probe). Tells a caller which software
  // the device ran before its flash.
  std::optional<VersionInfo> version_info;

 private:
  // Where and as whom `run` reached the device: what the check after a flash
  // asks. Absent outside `run`.
  struct CheckTarget {
    std::string schema;
    int port = 80;
    std::string username;
    std::string password;
  };
  // The device did not confirm the end of its flash (`what_happened` says
  // how): asks it for its versions until it answers with other software than
  // before its flash, and decides by that. True when it did.
  bool check_after_flash(const std::string& host, const std::string& what_happened);
  void send_bootloader_start(const std::string& host);

  FlashSettings settings_;
  requests::Session _session;
  std::optional<CheckTarget> check_target_;
  // The bootloader was started by the datagram, which may be lost: each
  // later TFTP attempt sends it again.
  bool bootloader_by_udp_ = false;
};

// Flashes one device; true when the firmware was sent (and, where the device
// did not confirm the end of its flash, when it came back with other software
// than before: see FlashSettings' check). When `probed` is
// given, it receives what the device probe found (Flasher::version_info).
bool run_flash(const std::string& firmware_path, const std::string& host, std::optional<int> port = 80,
               const std::string& schema = "http", const std::string& username = "", const std::string& password = "",
               ProgressCallback callback_progress = {}, CancelCallback callback_cancel = {},
               std::optional<VersionInfo>* probed = nullptr);

}  // namespace quorixlib
