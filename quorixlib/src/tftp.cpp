#include "quorixlib/tftp.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quorixlib/logging.hpp"
#include "quorixlib/text.hpp"

namespace quorixlib {

namespace {

using Clock = std::chrono::steady_clock;

template <typename... Args>
void log(spdlog::level::level_enum level, fmt::format_string<Args...> text, Args&&... args) {
  logger(LogComponent::tftp).log(level, text, std::forward<Args>(args)...);
}

class GaiCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads the file in large chunks and hands it out block by block, so a big
// firmware is never held in memory whole.
class BlockReader {
 public:
  explicit BlockReader(const std::filesystem::path& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(kChunk) {
    if (fd_.get() < 0) fail("cannot open file for upload");
  }

  // Fills `out` with up to 512 bytes; fewer only at the end of the file.
  std::size_t next(std::byte* out) {
    std::size_t filled = 0;
    while (filled < TFTP_BLOCK_SIZE) {
      if (pos_ == end_) {
        if (eof_ || !refill()) break;
      }
      const std::size_t n = std::min(TFTP_BLOCK_SIZE - filled, end_ - pos_);
      std::memcpy(out + filled, buffer_.data() + pos_, n);
      pos_ += n;
      filled += n;
    }
    total_ += filled;
    return filled;
  }

  std::uint64_t total() const noexcept { return total_; }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  bool refill() {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read file for upload");
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      if (n == 0) eof_ = true;
      return n > 0;
    }
  }

  [[noreturn]] void fail(const char* what) {
    throw std::filesystem::filesystem_error(what, path_, std::error_code(errno, std::system_category()));
  }

  std::filesystem::path path_;
  Fd fd_;
  std::vector<std::byte> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::uint64_t total_ = 0;
};

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  const sockaddr* sa() const noexcept { return reinterpret_cast<const sockaddr*>(&addr); }
  int family() const noexcept { return addr.ss_family; }

  bool same_host(const Endpoint& other) const noexcept {
    if (family() != other.family()) return false;
    if (family() == AF_INET) {
      return reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in&>(other.addr).sin_addr.s_addr;
    }
    if (family() == AF_INET6) {
      return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr,
                         &reinterpret_cast<const sockaddr_in6&>(other.addr).sin6_addr,
                         sizeof(in6_addr)) == 0;
    }
    return false;
  }

  std::uint16_t port() const noexcept {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return 0;
  }

  bool operator==(const Endpoint& other) const noexcept {
    return same_host(other) && port() == other.port();
  }
};

// The first address of the host, IPv4 preferred: the devices speak IPv4 only,
// and "localhost" must not turn into ::1 where the server listens on 127.0.0.1.
Endpoint resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw TftpNameResolutionError(std::error_code(errno, std::system_category()));
    throw TftpNameResolutionError(std::error_code(rc, getaddrinfo_category()));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) throw TftpNameResolutionError(std::error_code(EAI_FAMILY, getaddrinfo_category()));
  Endpoint ep;
  std::memcpy(&ep.addr, pick->ai_addr, pick->ai_addrlen);
  ep.len = pick->ai_addrlen;
  return ep;
}

void put16(std::byte* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::byte>(v >> 8);
  p[1] = static_cast<std::byte>(v & 0xff);
}

std::uint16_t get16(const std::byte* p) noexcept {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

std::vector<std::byte> write_request(std::string_view name) {
  static constexpr std::string_view kMode = "octet";
  std::vector<std::byte> packet(2 + name.size() + 1 + kMode.size() + 1);
  put16(packet.data(), static_cast<std::uint16_t>(TftpOpcode::WRQ));
  std::memcpy(packet.data() + 2, name.data(), name.size());
  std::memcpy(packet.data() + 2 + name.size() + 1, kMode.data(), kMode.size());
  return packet;  // the two terminating zeros come from the value-initialised vector
}

// The server's message: up to its NUL, bytes that are no UTF-8 replaced.
std::string text_of(std::span<const std::byte> bytes) {
  std::string message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const auto nul = message.find('\0'); nul != std::string::npos) message.resize(nul);
  return text::valid_utf8(message, text::InvalidUtf8::replace);
}

std::string describe(const Endpoint& ep) {
  char host[NI_MAXHOST] = "?";
  ::getnameinfo(ep.sa(), ep.len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return ep.family() == AF_INET6 ? fmt::format("[{}]:{}", host, ep.port()) : fmt::format("{}:{}", host, ep.port());
}

// The round trip of one transfer, estimated as TCP does (RFC 6298): a smoothed
// round trip and its variation, from packets acknowledged on their first
// sending only (Karn's rule: the answer to a re-sent packet may belong to
// either sending). A lost packet then costs about one round trip, not the
// whole configured wait (RFC 1123, 4.2.3.2).
class RoundTrip {
 public:
  explicit RoundTrip(Clock::duration longest) : longest_(longest) {}

  // A packet answered on its first sending. The write request's answer also
  // holds the server's start of a transfer (a new process, a bootloader
  // getting ready): it gives a first estimate, which the first data block's
  // round trip replaces instead of being smoothed with it.
  void sample(Clock::duration measured, bool provisional) {
    const double rtt = std::chrono::duration<double, std::micro>(measured).count();
    if (!known_ || provisional_) {
      srtt_ = rtt;
      rttvar_ = rtt / 2;
      known_ = true;
    } else {
      rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(srtt_ - rtt);
      srtt_ = 0.875 * srtt_ + 0.125 * rtt;
    }
    provisional_ = provisional;
    backoff_ = 1;
  }

  // A re-sent packet answered `since_resend` after its last sending. No
  // sample (Karn's rule); but an answer within about one round trip of the
  // re-send answers the re-send: the first sending or its answer was lost,
  // the estimate holds, and the back-off ends. A later answer may belong to
  // an earlier sending of a device slower than the estimate: the back-off
  // stays until a packet gives a clean sample (Karn's algorithm; see
  // tftp_clean_sample), or until two packets in a row are answered late
  // alike, which tells a device that has become slower.
  void answered_resend(Clock::duration since_resend) {
    const double us = std::chrono::duration<double, std::micro>(since_resend).count();
    if (known_ && !provisional_ && us <= std::max(2 * srtt_, 1000.0)) backoff_ = 1;
  }

  // After a time-out: the next wait doubles, and stays doubled for the
  // packets that follow until the back-off ends.
  void back_off() noexcept {
    if (backoff_ < kMaxBackoff) backoff_ *= 2;
  }

  // How long to wait for the answer to a packet before sending it again.
  Clock::duration wait() const { return wait_with(backoff_); }
  // The same without the back-off: what the estimate alone asks for.
  Clock::duration wait_without_backoff() const { return wait_with(1); }
  bool backed_off() const noexcept { return backoff_ > 1; }

  std::optional<double> seconds() const {
    if (!known_) return std::nullopt;
    return srtt_ / 1e6;
  }

 private:
  Clock::duration wait_with(int backoff) const {
    double us = known_ ? srtt_ + std::max(4 * rttvar_, srtt_ / 2) : kInitialWait.count() * 1000.0;
    us = std::max(us, static_cast<double>(kShortestWait.count()) * 1000.0) * backoff;
    const double longest = std::chrono::duration<double, std::micro>(longest_).count();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(std::min(us, longest)));
  }

  // Before the first sample: a wait that covers any local network and the
  // moment a bootloader or a TFTP server takes to start a transfer. It is
  // longer than the second after which servers such as tftpd-hpa send their
  // first acknowledgement again, so that a lost one is made good by the
  // server's re-send rather than by a second write request, which such a
  // server takes for a second transfer of the same file.
  static constexpr std::chrono::milliseconds kInitialWait{1500};
  // Never less: below this a busy computer's scheduling alone would look like
  // loss. The share of the round trip (srtt / 2) keeps a device that takes
  // long over each block (writing it to flash) from being hurried by its
  // own small jitter.
  static constexpr std::chrono::milliseconds kShortestWait{20};
  static constexpr int kMaxBackoff = 1 << 16;

  Clock::duration longest_;
  bool known_ = false;
  bool provisional_ = false;  // the estimate comes from the write request alone
  double srtt_ = 0;           // microseconds
  double rttvar_ = 0;         // microseconds
  int backoff_ = 1;
};

// One upload: the socket, the peer and the lock-step exchange.
class Transfer {
 public:
  Transfer(const Endpoint& server, const TftpSettings& settings, const std::string& label)
      : server_(server), peer_(server), settings_(settings), label_(label),
        sock_(::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0)), round_trip_(settings.timeout) {
    if (sock_.get() < 0) throw TftpConnectionError(std::error_code(errno, std::system_category()));
    // Unconnected, since the server answers from a port of its own; with
    // RECVERR the kernel still reports ICMP refusals, with the destination
    // they concern, so a refusal of our server is told from a stray one.
    const int on = 1;
    if (server.family() == AF_INET6) {
      ::setsockopt(sock_.get(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
      ::setsockopt(sock_.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
  }

  TftpResult run(BlockReader& reader, std::string_view remote_name, const TftpPacketHook& hook) {
    started_ = Clock::now();

    // Write request, re-sent until the server's first answer fixes its port.
    packet_ = write_request(remote_name);
    TftpPacket info{.opcode = TftpOpcode::WRQ};
    std::uint16_t block = 0;  // the block whose acknowledgement is awaited
    std::uint64_t index = 0;
    bool last = false;
    send_current(info, hook);

    for (;;) {
      await_ack(block, info, hook);
      if (last) break;
      // Next block; once a block is short (the empty one included) it is the last.
      block = static_cast<std::uint16_t>(block + 1);
      ++index;
      packet_.resize(4 + TFTP_BLOCK_SIZE);
      put16(packet_.data(), static_cast<std::uint16_t>(TftpOpcode::DATA));
      put16(packet_.data() + 2, block);
      const std::size_t n = reader.next(packet_.data() + 4);
      packet_.resize(4 + n);
      last = n < TFTP_BLOCK_SIZE;
      info = TftpPacket{.opcode = TftpOpcode::DATA, .block = block, .index = index};
      ++result_.blocks;
      last_block_sent_ = last;
      send_current(info, hook);
    }

    result_.size = reader.total();
    return figures();
  }

  // The figures so far; for an upload that failed, up to its failure.
  TftpResult figures() const {
    TftpResult result = result_;
    result.round_trip = round_trip_.seconds();
    result.duration = std::chrono::duration<double>(Clock::now() - started_).count();
    result.kbps = result.duration > 0 ? static_cast<double>(result.size) / 1024.0 * 8.0 / result.duration : 0.0;
    return result;
  }

 private:
  // Calls the hook, then sends the packet being worked on; arms its wait.
  // A packet's first sending starts the silence budget, since the server
  // answered the one before.
  void send_current(TftpPacket& info, const TftpPacketHook& hook) {
    const std::span<const std::byte> raw(packet_);
    info.raw = raw;
    info.data = info.opcode == TftpOpcode::DATA ? raw.subspan(4) : std::span<const std::byte>{};
    if (hook) hook(info);
    ++result_.packets;
    if (info.resend) ++result_.resends;
    send_to(peer_, raw);
    const auto now = Clock::now();
    last_sent_ = now;
    if (!info.resend) {
      first_sent_ = now;
      give_up_ = now + settings_.silence_budget();
      resends_of_current_ = 0;
      first_backed_off_ = round_trip_.backed_off();
      first_wait_without_backoff_ = round_trip_.wait_without_backoff();
    }
    deadline_ = now + round_trip_.wait();
  }

  void send_to(const Endpoint& to, std::span<const std::byte> bytes) {
    for (;;) {
      if (::sendto(sock_.get(), bytes.data(), bytes.size(), 0, to.sa(), to.len) >= 0) return;
      if (errno == EINTR) continue;
      throw TftpConnectionError(std::error_code(errno, std::system_category()));
    }
  }

  // Waits for the acknowledgement of `block` until the deadline; re-sends
  // the current packet when it passes, and gives up after the re-send count.
  void await_ack(std::uint16_t block, TftpPacket& info, const TftpPacketHook& hook) {
    std::array<std::byte, 4 + TFTP_BLOCK_SIZE + 64> buf;
    for (;;) {
      Endpoint from;
      const ssize_t n = receive(buf, from);
      if (n == kTimedOut) {
        const auto now = Clock::now();
        if (now >= give_up_) {
          const double silent = std::chrono::duration<double>(now - first_sent_).count();
          throw TftpTimeout(info.opcode == TftpOpcode::WRQ
                                ? fmt::format("TFTP timeout: no answer from {} to the write request within {:.1f} s "
                                              "({} re-send{})",
                                              label_, silent, resends_of_current_, resends_of_current_ == 1 ? "" : "s")
                                : fmt::format("TFTP timeout: no acknowledgement from {} of block {} within {:.1f} s "
                                              "({} re-send{})",
                                              label_, info.block, silent, resends_of_current_,
                                              resends_of_current_ == 1 ? "" : "s"));
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(round_trip_.wait());
        round_trip_.back_off();
        late_answer_.reset();
        ++resends_of_current_;
        info.resend = true;
        log(spdlog::level::debug, "TFTP: no answer from {} within {} ms, sending {} {} again ({})", label_,
            waited.count(), info.opcode == TftpOpcode::WRQ ? "write request" : "block", info.block,
            resends_of_current_);
        send_current(info, hook);
        continue;
      }
      if (n < 0) continue;  // nothing usable yet (an ICMP report for someone else)

      // Before the server's port is known, its first answer may come from any
      // port of its host; afterwards only from that port.
      const bool from_server = tid_known_ ? from == peer_ : from.same_host(server_);
      const std::span<const std::byte> packet(buf.data(), static_cast<std::size_t>(n));
      const TftpReply reply = read_tftp_reply(packet, block);
      if (!from_server) {
        answer_stranger(from, reply.opcode);
        continue;
      }
      switch (reply.kind) {
        case TftpReply::Kind::error:
          throw TftpServerError(reply.error_code, reply.message);
        case TftpReply::Kind::awaited_ack:
          if (!tid_known_) {
            peer_ = from;
            tid_known_ = true;
          }
          if (info.resend) {
            round_trip_.answered_resend(Clock::now() - last_sent_);
          } else {
            const auto measured = Clock::now() - first_sent_;
            if (tftp_clean_sample(false, first_backed_off_,
                                  std::chrono::duration_cast<std::chrono::microseconds>(measured),
                                  std::chrono::duration_cast<std::chrono::microseconds>(first_wait_without_backoff_))) {
              round_trip_.sample(measured, info.opcode == TftpOpcode::WRQ);
              late_answer_.reset();
            } else if (late_answer_ && measured <= 2 * *late_answer_ && 2 * measured >= *late_answer_) {
              // Two packets in a row answered late alike: the device has
              // become slower (a bootloader writing each block), not one
              // acknowledgement lost and sent again by the server. The
              // estimate learns the slower round trip, and the back-off ends.
              round_trip_.sample(std::min(measured, *late_answer_), false);
              late_answer_.reset();
            } else {
              late_answer_ = measured;
              log(spdlog::level::debug, "TFTP: block {} answered after {} ms of a backed-off wait: no round-trip sample",
                  info.block, std::chrono::duration_cast<std::chrono::milliseconds>(measured).count());
            }
          }
          return;
        case TftpReply::Kind::other_ack:
          // An older acknowledgement is a duplicate: answering it with a
          // re-send would double every later packet (RFC 1123, 4.2.3.1), so
          // it is ignored and the wait goes on to its original deadline.
          log(spdlog::level::debug, "TFTP: ignoring acknowledgement of block {} while waiting for {}", reply.block,
              block);
          continue;
        case TftpReply::Kind::other:
          log(spdlog::level::debug, "TFTP: ignoring unexpected packet (opcode {}, {} bytes) from {}", reply.opcode, n,
              describe(from));
          continue;
      }
    }
  }

  // A packet from some other port: tell its sender, carry on. Error packets
  // get no answer, so two confused peers cannot keep each other busy.
  void answer_stranger(const Endpoint& from, std::uint16_t opcode) {
    log(spdlog::level::debug, "TFTP: packet from unknown transfer id {} ignored", describe(from));
    if (opcode == static_cast<std::uint16_t>(TftpOpcode::ERROR)) return;
    static constexpr std::string_view kText = "Unknown transfer ID";
    std::array<std::byte, 4 + kText.size() + 1> err{};
    put16(err.data(), static_cast<std::uint16_t>(TftpOpcode::ERROR));
    put16(err.data() + 2, static_cast<std::uint16_t>(TftpErrorCode::UnknownTransferId));
    std::memcpy(err.data() + 4, kText.data(), kText.size());
    ::sendto(sock_.get(), err.data(), err.size(), MSG_DONTWAIT, from.sa(), from.len);
  }

  static constexpr ssize_t kTimedOut = -2;

  // One datagram before the deadline: its length, kTimedOut, or -1 when the
  // wait was cut short by something to be ignored. Throws on a refusal of
  // the current peer.
  ssize_t receive(std::span<std::byte> buf, Endpoint& from) {
    const auto wake = std::min(deadline_, give_up_);
    const auto left = wake - Clock::now();
    if (left <= Clock::duration::zero()) return kTimedOut;
    set_receive_timeout(std::chrono::duration_cast<std::chrono::microseconds>(left));
    from.len = sizeof from.addr;
    const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from.addr), &from.len);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Clock::now() >= wake ? kTimedOut : -1;
    if (errno == EINTR) return -1;
    // Any other error is a report from the error queue (ICMP).
    check_error_queue();
    return -1;
  }

  // Blocking receive with the socket's own time-out keeps the lock-step at
  // one system call per answer; the option is only touched when the wait
  // must be shorter than the one already set.
  void set_receive_timeout(std::chrono::microseconds left) {
    const auto slack = std::chrono::milliseconds(1);
    if (left <= receive_timeout_ && left + slack >= receive_timeout_) return;
    if (left < std::chrono::microseconds(1)) left = std::chrono::microseconds(1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    ::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    receive_timeout_ = left;
  }

  void check_error_queue() {
    for (;;) {
      std::array<std::byte, 512> control;
      std::byte dummy[1];
      iovec iov{dummy, sizeof dummy};
      Endpoint dest;
      msghdr msg{};
      msg.msg_name = &dest.addr;
      msg.msg_namelen = sizeof dest.addr;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      if (::recvmsg(sock_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
      dest.len = msg.msg_namelen;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6) continue;
        sock_extended_err err;
        std::memcpy(&err, CMSG_DATA(c), sizeof err);
        const bool icmp = err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6;
        // msg_name holds the destination of the packet that was refused.
        if (icmp && dest == peer_) {
          int pending = 0;
          socklen_t len = sizeof pending;
          ::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
          const std::error_code code(static_cast<int>(err.ee_errno), std::system_category());
          // The last block went out, and its re-sending found the server's
          // transfer port closed: the server had taken the block and ended
          // its transfer (tftpd-hpa acknowledges a repeated last block only
          // once). A refusal of the last block's first sending is not that:
          // the server had gone before it arrived.
          if (last_block_sent_ && resends_of_current_ > 0) throw TftpLastAckLost(code);
          throw TftpConnectionError(code);
        }
        log(spdlog::level::debug, "TFTP: ignoring ICMP report ({}) about {}", std::strerror(err.ee_errno),
            describe(dest));
      }
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    ::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
  }

  Endpoint server_;
  Endpoint peer_;
  bool tid_known_ = false;
  TftpSettings settings_;
  std::string label_;
  Fd sock_;
  std::vector<std::byte> packet_;
  RoundTrip round_trip_;
  TftpResult result_;
  Clock::time_point started_{};
  Clock::time_point first_sent_{};  // the current packet's first sending
  Clock::time_point last_sent_{};   // and its latest
  Clock::time_point deadline_{};    // its next re-send
  Clock::time_point give_up_{};     // the end of the silence budget
  int resends_of_current_ = 0;
  // The current packet's first sending: whether its wait was backed off, and
  // the wait that the estimate alone asked for then.
  bool first_backed_off_ = false;
  Clock::duration first_wait_without_backoff_{};
  // The round trip of the last backed-off first sending answered later than
  // the estimate allows, while no packet since has been sent again or timed
  // the round trip.
  std::optional<Clock::duration> late_answer_;
  // The last block has been sent: a refusal now ends a transfer whose
  // acknowledgement of it was lost.
  bool last_block_sent_ = false;
  std::chrono::microseconds receive_timeout_{-1};
};

}  // namespace

TftpServerError::TftpServerError(std::uint16_t code, std::string server_message)
    : TftpError(fmt::format("TFTP error {}: {}", code, server_message)), code_(code),
      server_message_(std::move(server_message)) {}

TftpConnectionError::TftpConnectionError(std::error_code code) : TftpError(code.message()), code_(code) {}

const std::error_category& getaddrinfo_category() noexcept {
  static const GaiCategory category;
  return category;
}

bool tftp_clean_sample(bool resent, bool backed_off, std::chrono::microseconds answered_after,
                       std::chrono::microseconds wait_without_backoff) noexcept {
  if (resent) return false;
  return !backed_off || answered_after <= wait_without_backoff;
}

TftpReply read_tftp_reply(std::span<const std::byte> packet, std::uint16_t awaited_block) {
  TftpReply reply;
  if (packet.size() >= 2) reply.opcode = get16(packet.data());
  if (packet.size() < 4) return reply;
  if (reply.opcode == static_cast<std::uint16_t>(TftpOpcode::ERROR)) {
    reply.kind = TftpReply::Kind::error;
    reply.error_code = get16(packet.data() + 2);
    reply.message = text_of(packet.subspan(4));
  } else if (reply.opcode == static_cast<std::uint16_t>(TftpOpcode::ACK)) {
    reply.block = get16(packet.data() + 2);
    reply.kind = reply.block == awaited_block ? TftpReply::Kind::awaited_ack : TftpReply::Kind::other_ack;
  }
  return reply;
}

TftpClient::TftpClient(std::string host, std::uint16_t port, TftpSettings settings)
    : host_(std::move(host)), port_(port), settings_(settings) {
  if (settings_.timeout <= std::chrono::milliseconds::zero()) throw std::invalid_argument("TFTP wait time-out must be positive");
  if (settings_.resends < 0) throw std::invalid_argument("TFTP re-send count must not be negative");
}

TftpResult TftpClient::upload(const std::filesystem::path& file, std::string_view remote_name,
                              const TftpPacketHook& hook) {
  if (remote_name.empty() || remote_name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("TFTP remote file name must be a non-empty text without NUL");
  }
  attempt_ = {};
  BlockReader reader(file);
  const Endpoint server = resolve(host_, port_);
  const std::string label = describe(server);
  log(spdlog::level::debug, "TFTP: writing {} to {} as {}", file.string(), label, remote_name);
  Transfer transfer(server, settings_, label);
  TftpResult result;
  try {
    result = transfer.run(reader, remote_name, hook);
  } catch (...) {
    attempt_ = transfer.figures();
    attempt_.size = reader.total();
    throw;
  }
  attempt_ = result;
  last_ = result;
  log(spdlog::level::info, "TFTP: sent {} bytes in {} blocks to {} in {:.3f}s, avg {:.0f} kbit/s", result.size,
      result.blocks, label, result.duration, result.kbps);
  return result;
}

}  // namespace quorixlib
