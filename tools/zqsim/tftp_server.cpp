#include "tftp_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "digest.hpp"
#include "events.hpp"
#include "quorixlib/text.hpp"
#include "quorixlib/tftp.hpp"

namespace zqsim {
namespace {

using quorixlib::TftpErrorCode;
using quorixlib::TftpOpcode;
using Clock = std::chrono::steady_clock;

// How long a transfer waits for the next data packet before it sends its
// last acknowledgement again; it gives up after the device's patience
// (tftp_patience_s) without a packet from the client.
constexpr auto kWait = std::chrono::milliseconds(1000);
// After the last block: how long the transfer stays to acknowledge it again
// should the client send it again (its acknowledgement was lost), counted
// from the client's last packet.
constexpr auto kLinger = std::chrono::milliseconds(3000);
// The tftp-drop fault: blocks taken before the bootloader drops the transfer.
constexpr std::uint64_t kBlocksBeforeDrop = 4;
// How long a write request that comes before bootloader mode waits for it.
constexpr auto kBootloaderGrace = std::chrono::milliseconds(250);

std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string endpoint(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void send_to(int fd, const std::string& packet, const sockaddr_in& to) {
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::string ack(std::uint16_t block) {
  return {0, static_cast<char>(TftpOpcode::ACK), static_cast<char>(block >> 8), static_cast<char>(block & 0xFF)};
}

std::string error_packet(TftpErrorCode code, std::string_view message) {
  std::string packet{0, static_cast<char>(TftpOpcode::ERROR), 0, static_cast<char>(code)};
  packet.append(message);
  packet.push_back('\0');
  return packet;
}

// The texts of a request packet: file name and mode, each ended by a NUL.
bool request_texts(const unsigned char* data, std::size_t size, std::string& file, std::string& mode) {
  const char* begin = reinterpret_cast<const char*>(data) + 2;
  const char* end = reinterpret_cast<const char*>(data) + size;
  const char* nul = std::find(begin, end, '\0');
  if (nul == end) return false;
  file.assign(begin, nul);
  const char* mode_end = std::find(nul + 1, end, '\0');
  if (mode_end == end) return false;
  mode = quorixlib::text::to_lower(std::string_view(nul + 1, mode_end));
  return true;
}

void refuse(int fd, const Device& device, const sockaddr_in& peer, TftpErrorCode code, std::string_view message) {
  send_to(fd, error_packet(code, message), peer);
  auto e = event("tftp-refused", device.ip());
  e["peer"] = endpoint(peer);
  e["reason"] = message;
  emit(e);
}

}  // namespace

TftpServer::TftpServer(const std::vector<Device*>& devices) {
  for (Device* device : devices) {
    const int port = device->config().tftp_port;
    if (port == 0 || !device->has_bootloader()) continue;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(fmt::format("Cannot open a UDP socket: {}", std::strerror(errno)));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, device->ip().c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int error = errno;
      ::close(fd);
      for (int open : sockets_) ::close(open);
      throw std::runtime_error(fmt::format("Cannot bind {}:{} (TFTP): {}", device->ip(), port, std::strerror(error)));
    }
    devices_.push_back(device);
    sockets_.push_back(fd);
  }
}

TftpServer::~TftpServer() {
  stop();
  for (int fd : sockets_) ::close(fd);
}

void TftpServer::stop() {
  stopping_ = true;
  std::lock_guard lock(threads_mutex_);
  for (auto& t : transfers_)
    if (t.thread.joinable()) t.thread.join();
  transfers_.clear();
}

void TftpServer::on_readable(std::size_t k) {
  Device& device = *devices_[k];
  const DeviceConfig& config = device.config();
  const int fd = sockets_[k];
  for (int budget = 64; budget > 0; --budget) {
    unsigned char data[1024];
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t n = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // all read
    }
    // A silent bootloader hears nothing at all.
    if (config.has_fault("tftp-silent")) continue;
    if (n < 4) continue;
    const auto opcode = static_cast<TftpOpcode>(read16(data));
    std::string file, mode;
    if (opcode != TftpOpcode::WRQ) {
      if (opcode == TftpOpcode::RRQ)
        refuse(fd, device, peer, TftpErrorCode::IllegalOperation, "The bootloader only takes files");
      continue;  // stray packets of an ended transfer get no answer
    }
    if (!request_texts(data, static_cast<std::size_t>(n), file, mode)) {
      refuse(fd, device, peer, TftpErrorCode::IllegalOperation, "Malformed request");
      continue;
    }
    if (config.has_fault("tftp-error")) {
      refuse(fd, device, peer, TftpErrorCode::DiskFull, "Flash write failed");
      continue;
    }
    if (mode != "octet") {
      refuse(fd, device, peer, TftpErrorCode::IllegalOperation, "Only octet mode is taken");
      continue;
    }
    // A bootloader datagram sent just before this request may still be on
    // its way (loopback does not keep the order of datagrams to different
    // sockets under load), so an early request gets a moment's grace.
    if (!device.in_bootloader()) {
      std::lock_guard lock(waiting_mutex_);
      if (!waiting_.emplace(&device, endpoint(peer)).second) continue;
    }
    start_thread([this, &device, fd, peer, file] {
      const bool ready = device.wait_for_bootloader(kBootloaderGrace);
      {
        std::lock_guard lock(waiting_mutex_);
        waiting_.erase({&device, endpoint(peer)});
      }
      if (!ready) {
        refuse(fd, device, peer, TftpErrorCode::AccessViolation, "Not in bootloader mode");
        return;
      }
      // A write request sent again while its transfer runs is that
      // transfer's business: it answers with its own acknowledgements. One
      // from a new peer replaces the transfer under way.
      if (const auto number = device.claim_transfer(endpoint(peer))) transfer(device, number, peer, file);
    });
  }
}

void TftpServer::start_thread(std::function<void()> job) {
  std::lock_guard lock(threads_mutex_);
  // Threads that have ended are collected here, so that the list stays short.
  transfers_.remove_if([](Transfer& t) {
    if (!t.done) return false;
    t.thread.join();
    return true;
  });
  Transfer& t = transfers_.emplace_back();
  t.thread = std::thread([job = std::move(job), &t] {
    job();
    t.done = true;
  });
}

void TftpServer::transfer(Device& device, std::uint64_t number, sockaddr_in peer, std::string file) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, device.ip().c_str(), &local.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (fd >= 0) ::close(fd);
    device.finish_transfer(number, false);
    return;
  }
  Sha256 digest;
  std::uint64_t size = 0, blocks = 0;
  std::uint16_t last = 0;  // the block acknowledged last
  std::string last_ack = ack(0);
  send_to(fd, last_ack, peer);
  bool received = false;
  std::uint64_t repeated = 0;  // data packets that came again (lost acknowledgements, client re-sends)
  std::string failure;
  const auto patience = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(device.config().tftp_patience_s));
  auto heard = Clock::now();  // the client's last packet
  auto deadline = heard + kWait;
  while (!stopping_ && !received) {
    if (!device.transfer_current(number)) {
      failure = "a newer write request took over";
      break;
    }
    const auto now = Clock::now();
    if (now - heard >= patience) {
      failure = "the client went silent";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) {
      send_to(fd, last_ack, peer);
      deadline = now + kWait;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // Short slices, so that stop() is not kept waiting.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
    unsigned char data[4 + quorixlib::TFTP_BLOCK_SIZE + 64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 4) continue;
    if (!same_peer(from, peer)) {
      send_to(fd, error_packet(TftpErrorCode::UnknownTransferId, "Unknown transfer ID"), from);
      continue;
    }
    const auto opcode = static_cast<TftpOpcode>(read16(data));
    if (opcode == TftpOpcode::ERROR) {
      failure = "the client sent an error packet";
      break;
    }
    heard = Clock::now();
    deadline = heard + kWait;
    if (opcode != TftpOpcode::DATA) continue;
    const std::uint16_t block = read16(data + 2);
    const std::size_t payload = static_cast<std::size_t>(n) - 4;
    if (block == static_cast<std::uint16_t>(last + 1)) {
      if (payload > quorixlib::TFTP_BLOCK_SIZE) {
        send_to(fd, error_packet(TftpErrorCode::IllegalOperation, "Block too long"), peer);
        failure = "a block was longer than 512 bytes";
        break;
      }
      // A bootloader that drops the transfer takes a few blocks and then closes its port:
      // the client's next block is refused.
      if (device.config().has_fault("tftp-drop") && blocks >= kBlocksBeforeDrop) {
        failure = "the bootloader dropped the transfer (tftp-drop)";
        break;
      }
      digest.update(data + 4, payload);
      size += payload;
      ++blocks;
      last = block;
      last_ack = ack(block);
      if (device.config().block_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(device.config().block_ms));
      if (payload < quorixlib::TFTP_BLOCK_SIZE) {
        received = true;
        // Reported before the last acknowledgement: once the client is
        // done, the report is already out.
        auto e = event("firmware", device.ip());
        e["file"] = file;
        e["size"] = size;
        e["blocks"] = blocks;
        e["sha256"] = digest.hex();
        e["peer"] = endpoint(peer);
        e["repeated"] = repeated;
        emit(e);
      }
      // The tftp-last-ack-drop fault: the acknowledgement of the last block
      // is lost, and the bootloader ends the transfer at once (it restarts),
      // so a block sent again finds its port closed.
      if (received && device.config().has_fault("tftp-last-ack-drop")) break;
      send_to(fd, last_ack, peer);
    } else if (block == last) {
      // Our acknowledgement was lost, or the client did not wait for it:
      // acknowledge again, as a patient device does.
      ++repeated;
      send_to(fd, last_ack, peer);
    }
  }
  if (!received) {
    auto e = event("tftp-aborted", device.ip());
    e["file"] = file;
    e["received"] = size;
    e["repeated"] = repeated;
    e["reason"] = stopping_ ? "zqsim stopped" : failure;
    emit(e);
  }
  device.finish_transfer(number, received);
  // Linger: if the last acknowledgement was lost, the client sends its last
  // block again and must hear the acknowledgement once more, however often
  // the network loses one of the two.
  const auto linger_limit = Clock::now() + std::max<Clock::duration>(patience, kLinger);
  auto linger_end = Clock::now() + kLinger;
  const bool linger = !device.config().has_fault("tftp-last-ack-drop");
  while (received && linger && !stopping_ && Clock::now() < linger_end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    unsigned char data[4 + quorixlib::TFTP_BLOCK_SIZE + 64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 4 && same_peer(from, peer) && read16(data) == static_cast<std::uint16_t>(TftpOpcode::DATA) &&
        read16(data + 2) == last) {
      send_to(fd, last_ack, peer);
      linger_end = std::min(Clock::now() + kLinger, linger_limit);
    }
  }
  ::close(fd);
}

}  // namespace zqsim
