#pragma once
// Our TFTP client: writes one file to a host (RFC 1350 write request, octet
// mode, no options), 512-byte blocks in lock-step, with a hook that sees every
// packet it sends. It re-sends after a wait that follows the measured round
// trip (RFC 1123's adaptive time-out), so a lost datagram costs little.
// Firmware uploads to the devices' bootloaders go through it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/common.h>

namespace quorixlib {

inline constexpr std::uint16_t TFTP_DEFAULT_PORT = 69;
inline constexpr std::size_t TFTP_BLOCK_SIZE = 512;

enum class TftpOpcode : std::uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5 };

// Error codes of an error packet.
enum class TftpErrorCode : std::uint16_t {
  NotDefined = 0,
  FileNotFound = 1,
  AccessViolation = 2,
  DiskFull = 3,
  IllegalOperation = 4,
  UnknownTransferId = 5,
  FileExists = 6,
  NoSuchUser = 7,
};

// One packet as the client is about to send it.
struct TftpPacket {
  TftpOpcode opcode;
  // The block number on the wire (DATA); 0 for the write request. It wraps
  // from 65535 to 0 on files beyond 32 MiB.
  std::uint16_t block = 0;
  // The block's position in the file counted from 1, without wrapping (DATA);
  // 0 for the write request. Progress reports want this one.
  std::uint64_t index = 0;
  // True when this packet was sent before and is sent again after a time-out.
  bool resend = false;
  // DATA: the block's payload (0 to 512 bytes); empty for the write request.
  std::span<const std::byte> data;
  // The whole packet as it goes on the wire.
  std::span<const std::byte> raw;
};

// What a packet from the server means to a client that waits for the
// acknowledgement of `awaited_block` (0: of the write request).
struct TftpReply {
  enum class Kind { awaited_ack, other_ack, error, other };
  Kind kind = Kind::other;
  std::uint16_t opcode = 0;      // 0 when the packet is shorter than an opcode
  std::uint16_t block = 0;       // of an acknowledgement
  std::uint16_t error_code = 0;  // of an error packet
  std::string message;           // of an error packet: up to its NUL, as UTF-8
};
TftpReply read_tftp_reply(std::span<const std::byte> packet, std::uint16_t awaited_block);

// Called with each write request (every time it is sent) and each data packet
// (re-sends included) before it goes out. An exception thrown here ends the
// upload and reaches the caller unchanged.
using TftpPacketHook = std::function<void(const TftpPacket&)>;

struct TftpSettings {
  // The longest wait for the answer to one packet: re-sends start sooner, after
  // the round trip measured so far, and back off up to this wait.
  std::chrono::milliseconds timeout{5000};
  // With the wait, sets how long the server may stay silent before the upload
  // gives up: timeout × (resends + 1), however many re-sends that takes.
  int resends = 3;

  std::chrono::milliseconds silence_budget() const noexcept { return timeout * (resends + 1); }
};

struct TftpResult {
  std::uint64_t size = 0;     // bytes of the file (so far, for an upload that failed)
  std::uint64_t blocks = 0;   // data packets, the empty closing one included
  std::uint64_t packets = 0;  // every packet sent: write requests and data, re-sends included
  std::uint64_t resends = 0;  // packets sent again after a time-out
  // The smoothed round trip in seconds, from packets answered on their first
  // sending; absent when none was.
  std::optional<double> round_trip;
  double duration = 0.0;      // seconds from the write request to the last acknowledgement
  double kbps = 0.0;          // average speed, kbit/s (1 kbit = 1024 bit)
};

// Whether the answer to a packet is a clean sample of the round trip. Only an
// answer to a packet sent once, within a wait that was not backed off, is:
// the answer to a re-sent packet may belong to either sending (Karn's rule),
// and a first sending that waits longer than the estimate may be answered by
// the server's own re-send of its acknowledgement (tftpd-hpa and the devices
// send it again after a second), which would make a 2 ms link look like 1 s.
// A backed-off first sending answered within the wait it would have had
// without the back-off is clean: no re-send of the server's is that quick.
// (The client still learns a device that has become slower: two packets in a
// row answered late alike give a sample, which one lost acknowledgement
// cannot fake.)
bool tftp_clean_sample(bool resent, bool backed_off, std::chrono::microseconds answered_after,
                       std::chrono::microseconds wait_without_backoff) noexcept;

// Every failure of the client's own making derives from TftpError.
class TftpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server stayed silent for the whole silence budget.
class TftpTimeout : public TftpError {
 public:
  using TftpError::TftpError;
};

// The server answered with an error packet.
class TftpServerError : public TftpError {
 public:
  TftpServerError(std::uint16_t code, std::string server_message);
  std::uint16_t code() const noexcept { return code_; }
  const std::string& server_message() const noexcept { return server_message_; }

 private:
  std::uint16_t code_;
  std::string server_message_;
};

// The system refused the exchange: ICMP port or host unreachable, a send that
// failed. what() is the system's text ("Connection refused"); code() its errno.
class TftpConnectionError : public TftpError {
 public:
  explicit TftpConnectionError(std::error_code code);
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// Every block was sent, but the server ended its transfer (its port refused a
// re-sent last block) before its acknowledgement of the last block arrived:
// that acknowledgement was most likely lost, and the server most likely has
// the whole file. Sending the file again blind would start a new transfer.
class TftpLastAckLost : public TftpConnectionError {
 public:
  using TftpConnectionError::TftpConnectionError;
};

// The host name does not resolve. what() is the resolver's text; code() holds
// the resolver's error (category "getaddrinfo"). A connection that cannot even
// be addressed is caught by the same handler as a refused one.
class TftpNameResolutionError : public TftpConnectionError {
 public:
  using TftpConnectionError::TftpConnectionError;
};

// The error category of getaddrinfo's codes (EAI_*).
const std::error_category& getaddrinfo_category() noexcept;

class TftpClient {
 public:
  explicit TftpClient(std::string host, std::uint16_t port = TFTP_DEFAULT_PORT,
                      TftpSettings settings = {});

  // Writes `file` to the server under `remote_name`. Returns once the server
  // has acknowledged the last block; throws TftpTimeout, TftpServerError,
  // TftpConnectionError (TftpLastAckLost when the server ended its transfer
  // after the last block), TftpNameResolutionError, whatever the hook throws, or
  // std::filesystem::filesystem_error when the file cannot be read.
  TftpResult upload(const std::filesystem::path& file, std::string_view remote_name,
                    const TftpPacketHook& hook = {});

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  const TftpSettings& settings() const noexcept { return settings_; }
  // The last successful upload's figures.
  double duration() const noexcept { return last_.duration; }
  double kbps() const noexcept { return last_.kbps; }
  // The figures of the last upload, whether it succeeded or not (all zero
  // when it failed before sending anything): what a caller reports per attempt.
  const TftpResult& last_attempt() const noexcept { return attempt_; }

 private:
  std::string host_;
  std::uint16_t port_;
  TftpSettings settings_;
  TftpResult last_;
  TftpResult attempt_;
};

}  // namespace quorixlib
