#include "quorixlib/flash.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/settings.hpp"

namespace quorixlib {
namespace {

namespace fs = std::filesystem;

// From this many re-sends on (and at least one in a hundred packets) a
// successful flash says how many packets went again. It does not blame the
// network: a device that pauses (erasing its flash) is answered late just the
// same, and the client cannot tell the two apart.
constexpr std::uint64_t kManyResends = 3;

// Every byte but the unreserved characters of a URL as %XX.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Readable and not empty: an empty file would divide every progress figure by zero.
bool is_flashable_file(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

// The HTTP client reads the firmware through this wrapper, which turns each
// read into a progress report, so the file is never held in memory.
class ProgressBody final : public requests::BodySource {
 public:
  ProgressBody(const fs::path& path, Flasher& flasher) : file_(path), flasher_(flasher) {}

  std::uint64_t size() const override { return file_.size(); }

  std::size_t read(char* buffer, std::size_t n) override {
    std::size_t got = file_.read(buffer, n);
    position_ += got;
    report(n);
    // The client stops asking once it has the whole body; the end-of-file read
    // that a stream reader makes counts like the others, so the last report
    // comes twice, as receivers expect.
    if (position_ >= file_.size() && !end_reported_) {
      end_reported_ = true;
      report(n);
    }
    return got;
  }

  void seek(std::uint64_t offset) override {
    file_.seek(offset);
    position_ = offset;
    end_reported_ = false;
    // A retry sends the file again: progress starts over with it.
    flasher_.context["uploaded"] = offset;
  }

 private:
  void report(std::size_t n) {
    auto& uploaded = flasher_.context["uploaded"];
    const auto total = flasher_.context["size"];
    uploaded = std::min<std::uint64_t>(uploaded + n, total);
    double percent = 100.0 * static_cast<double>(uploaded) / static_cast<double>(total);
    logger(LogComponent::flash).debug("Uploaded {:.0f}/{:.0f} kB ({:.1f} %)", uploaded / 1024.0, total / 1024.0, percent);
    if (flasher_.callback_progress) flasher_.callback_progress(uploaded, total, percent, "B");
  }

  requests::FileBody file_;
  Flasher& flasher_;
  std::uint64_t position_ = 0;
  bool end_reported_ = false;
};

void send_bootloader_datagram(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    throw std::system_error(rc, getaddrinfo_category(), "Cannot resolve " + host);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open a UDP socket");
  ssize_t sent = ::sendto(fd, ZQ_UDP_BOOTLOADER_MSG.data(), ZQ_UDP_BOOTLOADER_MSG.size(), 0, found->ai_addr,
                          found->ai_addrlen);
  int error = errno;
  ::close(fd);
  if (sent < 0) throw std::system_error(error, std::generic_category(), "Cannot send the bootloader datagram");
}

// One TFTP attempt's figures at INFO, a user-facing line (-v, the window's
// task details): packets sent, re-sent, round trip, and why a failed one failed.
void report_attempt(int attempt, int attempts_limit, const TftpResult& figures, std::string_view failure,
                    std::string_view ended = " failed") {
  std::string round_trip = "no round trip measured";
  if (figures.round_trip) {
    const double ms = *figures.round_trip * 1000;
    round_trip = fmt::format("round trip {:.{}f} ms", ms, ms < 1 ? 3 : 1);  // a local network's is well below 1 ms
  }
  const std::string line = fmt::format("Attempt {} of {}{}: {} {} sent, {} sent again, {}", attempt, attempts_limit,
                                       failure.empty() ? "" : ended, figures.packets,
                                       figures.packets == 1 ? "packet" : "packets", figures.resends, round_trip);
  if (failure.empty())
    logger(LogComponent::flash).info("{}", line);
  else
    logger(LogComponent::flash).info("{} ({})", line, failure);
}

}  // namespace

namespace {

// A whole number from the environment within [low, high], else the fallback.
long environment_number(const char* name, long fallback, long low, long high) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < low || number > high) return fallback;
  return number;
}

}  // namespace

std::chrono::milliseconds FlashSettings::default_check_interval() {
  return std::chrono::milliseconds(environment_number("ZQ_VERIFY_INTERVAL_MS", 2000, 1, 3'600'000));
}

std::chrono::milliseconds FlashSettings::default_check_timeout() {
  return std::chrono::seconds(environment_number("ZQ_VERIFY_TIMEOUT_S", 90, 0, 3600));
}

TftpSettings FlashSettings::default_tftp_settings() {
  TftpSettings tftp;
  tftp.timeout = std::chrono::milliseconds(settings::number("ZQ_TFTP_TIMEOUT_MS"));
  tftp.resends = static_cast<int>(settings::number("ZQ_TFTP_RESENDS"));
  return tftp;
}

Flasher::Flasher(FlashSettings settings) : settings_(settings) {}

int Flasher::get_optimal_number_of_attempts(const std::optional<VersionInfo>& version_info) {
  logger(LogComponent::flash).debug("Getting optimal number of flash attempts (less for ZQ2.X)");
  if (!version_info || !version_info->contains("model")) return 4;
  const auto& model = (*version_info)["model"];
  for (const auto& entry : DEVICE_MODELS()) {
    bool second_generation = entry.class_name == "ZQ_HW_20_PS" || entry.class_name == "ZQ_HW_20" ||
                             entry.class_name == "ZQ_HW_25" || entry.class_name == "ZQ_HW_25_PS";
    if (second_generation && model == entry.info.model) return 1;
  }
  return 4;
}

bool Flasher::run(const std::string& firmware_path, const std::string& host, std::optional<int> port,
                  const std::string& schema,
                  const std::string& username, const std::string& password, ProgressCallback progress,
                  CancelCallback cancel) {
  callback_progress = std::move(progress);
  callback_cancel = std::move(cancel);
  context.clear();
  version_info.reset();
  check_target_.reset();
  bootloader_by_udp_ = false;
  if (!is_flashable_file(firmware_path)) {
    logger(LogComponent::flash).warn("Invalid file for flashing.");
    return false;
  }
  // The session lives for this run only, however it ends.
  struct CloseSession {
    requests::Session& session;
    ~CloseSession() { session.close(); }
  } close_session{_session};

  const int request_port = requests::port_or_default(port, schema);
  auto& version = version_info;
  version = get_version(host, {.port = request_port, .schema = schema, .username = username, .password = password});
  std::string answered_schema = schema;
  int answered_port = request_port;
  if (version && version->contains("network_info")) {
    answered_schema = version->schema();
    answered_port = version->port();
  }
  check_target_ = CheckTarget{answered_schema, answered_port, username, password};
  struct ForgetTarget {
    std::optional<CheckTarget>& target;
    ~ForgetTarget() { target.reset(); }
  } forget_target{check_target_};
  if (version && version->contains("fw_update_method") && (*version)["fw_update_method"] == "HTTP")
    return update_firmware_via_http(firmware_path, host, username, password, answered_schema, answered_port);

  int attempts = get_optimal_number_of_attempts(version);
  logger(LogComponent::flash).info("Preparing device for flashing...");
  start_bootloader(host, username, password, answered_schema, answered_port);
  return flash_firmware_via_tftp(host, firmware_path, attempts);
}

bool Flasher::start_bootloader(const std::string& host, const std::string& username, const std::string& password,
                               const std::string& schema, int port) {
  const requests::RequestOptions options{
      .schema = schema, .port = port, .username = username, .password = password, .session = &_session};
  try {
    auto status = requests::get(host, "/xml/st.xml", options);
    if (!status || !status->parsed || !status->parsed->is_object())
      throw QuorixRequestError("the status answer holds no status document");
    const auto& map = *status->parsed;
    if (map.contains("upgr") && map["upgr"] == "0") {
      logger(LogComponent::flash).info("Upgrade is disabled on device - trying to enable it.");
      for (const char* key : {"auth", "userpass"})
        if (!map.contains(key) || !map[key].is_string())
          throw QuorixRequestError(fmt::format("the status has no '{}'", key));
      // The device's own values, escaped: a "&", "#" or blank in them would change the command.
      requests::get(host,
                    "/stm.cgi?auth=" + percent_encoded(map["auth"].get<std::string>()) + "1" +
                        percent_encoded(map["userpass"].get<std::string>()),
                    options);
    }
    logger(LogComponent::flash).info("Starting bootloader mode via HTTP...");
    requests::get(host, "/stm.cgi?upgrade=mijflsn7", options);
  } catch (const QuorixRequestError& error) {
    logger(LogComponent::flash).error("Failed to enable bootloader via HTTP: {}", error.what());
    bootloader_by_udp_ = true;
    send_bootloader_start(host);
  }
  return true;
}

void Flasher::send_bootloader_start(const std::string& host) {
  logger(LogComponent::flash).info("Starting bootloader mode via UDP...");
  send_bootloader_datagram(host, settings_.bootloader_port);
}

bool Flasher::check_after_flash(const std::string& host, const std::string& what_happened) {
  auto& log = logger(LogComponent::flash);
  const Version before = version_info ? version_info->software_version() : Version{};
  if (!check_target_ || !before) {
    log.warn("Error occurred: {}; whether the device took the firmware is unknown: it named no software version "
             "before the flash, so it cannot be checked. Try again.",
             what_happened);
    return false;
  }
  const auto timeout = settings_.check_timeout;
  log.warn("{}; checking whether the device restarts with new software (up to {} s)...", what_happened,
           std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  const VersionOptions options{.port = check_target_->port,
                               .schema = check_target_->schema,
                               .username = check_target_->username,
                               .password = check_target_->password,
                               .with_info = false};
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const auto interval = std::max<Clock::duration>(settings_.check_interval, std::chrono::milliseconds(1));
  // A device may answer from its old software for a moment before it
  // restarts: the same version counts only once the device has been silent
  // (it restarted), or when the time is up.
  bool went_silent = false;
  std::optional<std::string> still_runs;
  for (Clock::rep k = 1;; ++k) {
    const auto next = std::min<Clock::time_point>(start + k * interval, deadline);
    std::this_thread::sleep_until(next);
    if (auto info = get_version(host, options)) {
      const std::string now_runs = info->software_version().value_or("unknown");
      if (now_runs != *before) {
        log.warn("The device restarted with software version {} (it had {} before the flash)", now_runs, *before);
        return true;
      }
      still_runs = now_runs;
      if (went_silent) break;
    } else {
      went_silent = true;
    }
    if (next >= deadline) break;
  }
  if (still_runs)
    log.warn("Error occurred: the device runs software version {}, the one it had before the flash, so the new "
             "firmware is not confirmed. Try again.",
             *still_runs);
  else
    log.warn("Error occurred: the device did not answer within {} s after the flash. Try again.",
             std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  return false;
}

bool Flasher::flash_firmware_via_tftp(const std::string& host, const std::string& firmware_path, int attempts_limit) {
  const auto remote_name = fs::path(firmware_path).filename().string();
  const auto size = fs::file_size(firmware_path);
  context["size"] = size;
  context["packets"] = (size + TFTP_BLOCK_SIZE - 1) / TFTP_BLOCK_SIZE;
  logger(LogComponent::flash).info("Uploading firmware {} with size of {}B in {} packets", remote_name, size, context["packets"]);

  TftpClient client(host, settings_.tftp_port, settings_.tftp);
  bool flashed = false;
  bool cancelled = false;
  // The device refused the last write request: it is not in its bootloader.
  bool refused = false;
  std::string refusal;  // its error, when the last attempt ended so
  for (int attempt = 0; attempt < attempts_limit && !flashed;) {
    if (callback_cancel && callback_cancel()) {
      cancelled = true;
      break;
    }
    // A lost bootloader datagram would otherwise cost every attempt: it goes
    // again before each later one, and after a refusal even when the start
    // went by HTTP.
    if (attempt > 0 && (bootloader_by_udp_ || refused)) send_bootloader_start(host);
    refused = false;
    refusal.clear();
    try {
      client.upload(firmware_path, remote_name, [this](const TftpPacket& packet) { flash_hook(packet); });
      flashed = true;
      report_attempt(attempt + 1, attempts_limit, client.last_attempt(), {});
    } catch (const TftpTimeout& error) {
      ++attempt;
      report_attempt(attempt, attempts_limit, client.last_attempt(), error.what());
    } catch (const TftpLastAckLost& error) {
      // Every block went out and the device ended the transfer: sending the
      // whole file again would be blind. The device itself tells.
      report_attempt(attempt + 1, attempts_limit, client.last_attempt(), error.what(), " ended unconfirmed");
      return check_after_flash(
          host, fmt::format("every block was sent, but the device ended the transfer before its acknowledgement "
                            "of the last one arrived ({})",
                            error.what()));
    } catch (const TftpServerError& error) {
      // An error packet in answer to the write request is a refusal (a
      // device not in its bootloader says "Not in bootloader mode"): a
      // failed attempt. One during the transfer ends the flash.
      if (client.last_attempt().blocks != 0) throw;
      ++attempt;
      refused = true;
      refusal = error.what();
      report_attempt(attempt, attempts_limit, client.last_attempt(), error.what());
      if (attempt < attempts_limit) std::this_thread::sleep_for(client.settings().timeout);
    } catch (const TftpConnectionError& error) {
      ++attempt;
      report_attempt(attempt, attempts_limit, client.last_attempt(), error.what());
      std::this_thread::sleep_for(client.settings().timeout);
    } catch (const QuorixFlashError&) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    logger(LogComponent::flash).info("Canceled flashing");
    return false;
  }
  if (!flashed) {
    if (!refusal.empty()) logger(LogComponent::flash).warn("The device refused the upload ({})", refusal);
    logger(LogComponent::flash).warn("Unable to connect with device. Try again.");
    return false;
  }
  // Worth a word even without -v: a flash that needed many re-sends says why
  // it took longer.
  const TftpResult& figures = client.last_attempt();
  if (figures.resends >= kManyResends && figures.resends * 100 >= figures.blocks)
    logger(LogComponent::flash).warn("{} of {} packets sent again (lost or answered late)", figures.resends,
                                     figures.blocks);
  logger(LogComponent::flash).info("Uploaded firmware in {:.1f}s with avg speed of {:.0f} kbps.", client.duration(), client.kbps());
  return true;
}

void Flasher::flash_hook(const TftpPacket& packet) {
  if (packet.opcode == TftpOpcode::WRQ) {
    if (callback_cancel && callback_cancel()) throw QuorixFlashError("Flash canceled by user");
  } else if (packet.opcode == TftpOpcode::DATA) {
    // The position in the file, not the wire's block number, which wraps past 32 MiB.
    const auto packets = context["packets"];
    logger(LogComponent::flash).debug("Packet {}/{}", packet.index, packets);
    if (callback_progress)
      callback_progress(packet.index, packets, 100.0 * static_cast<double>(packet.index) / static_cast<double>(packets),
                        "packet");
  }
}

bool Flasher::update_firmware_via_http(const std::string& firmware_path, const std::string& host,
                                       const std::string& username, const std::string& password,
                                       const std::string& schema, int port) {
  double elapsed = 1;
  std::uint64_t size = 0;
  bool uploaded_whole = false;
  try {
    ProgressBody body(firmware_path, *this);
    size = body.size();
    context["size"] = size;
    context["uploaded"] = 0;
    if (callback_progress) callback_progress(0, size, 0.0, "B");
    const requests::RequestOptions options{
        .schema = schema, .port = port, .username = username, .password = password, .session = &_session};
    auto upload_options = options;
    upload_options.data = static_cast<requests::BodySource*>(&body);
    auto uploaded = requests::post(host, "/api/v1/upload_firmware/new_firmware", upload_options);
    elapsed = uploaded.elapsed.value_or(1.0);
    uploaded_whole = true;
    requests::get(host, "/api/v1/save/?restart=1", options);
  } catch (const QuorixRequestError& error) {
    // A save whose answer was lost (the device restarts before it answers)
    // may well have worked: the device itself tells. A device that answered
    // with an error did not save.
    const bool answer_lost = dynamic_cast<const QuorixRequestConnectionError*>(&error) != nullptr ||
                             dynamic_cast<const QuorixRequestTimeout*>(&error) != nullptr;
    if (!uploaded_whole || !answer_lost) {
      logger(LogComponent::flash).warn("Error occurred: {}. Try again.", error.what());
      return false;
    }
    if (!check_after_flash(host, fmt::format("the firmware was uploaded, but the answer to the save command was "
                                             "lost ({})",
                                             error.what())))
      return false;
  } catch (const std::exception& error) {
    logger(LogComponent::flash).warn("Error occurred: {}. Try again.", error.what());
    return false;
  }
  logger(LogComponent::flash).info("Uploaded firmware in {:.1f}s with avg speed of {:.0f} kbps.", elapsed,
                static_cast<double>(size) / 1024.0 * 8.0 / elapsed);
  return true;
}

bool run_flash(const std::string& firmware_path, const std::string& host, std::optional<int> port,
               const std::string& schema, const std::string& username, const std::string& password,
               ProgressCallback callback_progress, CancelCallback callback_cancel,
               std::optional<VersionInfo>* probed) {
  Flasher flasher;
  // Handed over however the run ends, so that a caller sees what the probe found.
  struct HandOver {
    Flasher& flasher;
    std::optional<VersionInfo>* probed;
    ~HandOver() {
      if (probed) *probed = std::move(flasher.version_info);
    }
  } hand_over{flasher, probed};
  return flasher.run(firmware_path, host, port, schema, username, password, std::move(callback_progress),
                     std::move(callback_cancel));
}

}  // namespace quorixlib
