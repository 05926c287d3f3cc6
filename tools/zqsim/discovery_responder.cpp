/*
 * Simulates the UDP side of a set of devices on one background thread. Discovery requests on the
 * listening sockets or the per-device sockets are answered after each hearing device's delay, from
 * that device's own address. A bootloader datagram sent to one device's address hands that
 * device's index to a callback. The constructor binds the listening sockets and prepares every
 * answer text; bind_device_sockets and add_reader must come before start, because run builds its
 * poll set only once. All socket work and every callback run on the thread that start creates;
 * stop wakes it through an eventfd and joins it.
 */
#include "discovery_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "quorixlib/constants.hpp"

namespace zqsim {
namespace {

using Clock = std::chrono::steady_clock;

// Answers waiting for their delay; more than this many are refused so that a
// flood of requests cannot make the simulator grow without bound.
constexpr std::size_t kMaxPending = 1'000'000;

// Takes network byte order, unlike the host-order helpers of device.cpp.
std::string address_text(std::uint32_t network_order) {
  in_addr address{network_order};
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(std::vector<DeviceConfig> devices, const std::vector<std::string>& listen,
                                       std::uint16_t port, bool verbose)
    : devices_(std::move(devices)), port_(port), verbose_(verbose) {
  // device_addresses_ and answers_ are indexed like devices_, so a pending answer needs only the
  // device's index.
  for (const auto& device : devices_) {
    device_addresses_.push_back(device.address());
    answers_.push_back(device.discovery_answer());
  }
  // A throwing constructor runs no destructor, so fail itself closes the sockets opened so far
  // before throwing.
  auto fail = [this](int error, const std::string& what) {
    for (int fd : sockets_) ::close(fd);
    sockets_.clear();
    throw std::system_error(error, std::generic_category(), what);
  };
  for (const auto& address : listen) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
      fail(EINVAL, fmt::format("Cannot listen on {}: not an IPv4 address", address));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(errno, "Cannot open a UDP socket");
    sockets_.push_back(fd);
    // roles_ runs parallel to sockets_: entry k says which kinds of datagram socket k takes, and
    // run looks it up by the same index.
    roles_.push_back({true, port == quorixlib::ZQ_UDP_PORT});
    const int on = 1;
    // The devices' own sockets bind the same port on their addresses.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int buffer = 4 * 1024 * 1024;  // many listeners may ask at once
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // On Linux, SO_RCVBUFFORCE may go past the system limit but needs privilege; when it is
    // refused, SO_RCVBUF asks for the same size within that limit.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The destination of each request tells which devices hear it.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) fail(errno, "Cannot enable IP_PKTINFO");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      fail(errno, fmt::format("Cannot bind {}:{}", address, port));
  }
  // Created last, so a failure here still closes every listening socket through fail.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) fail(errno, "Cannot create an eventfd");
}

DiscoveryResponder::~DiscoveryResponder() {
  stop();
  for (int fd : sockets_) ::close(fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// A failure throws at once; sockets already opened stay in sockets_, and the destructor closes
// them. on_bootloader_ is kept for the thread, which calls it with a device index.
void DiscoveryResponder::bind_device_sockets(std::uint16_t port, std::function<void(std::size_t)> on_bootloader) {
  on_bootloader_ = std::move(on_bootloader);
  for (const auto& device : devices_) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open a UDP socket");
    sockets_.push_back(fd);
    roles_.push_back({port == port_, true});
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot enable IP_PKTINFO");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(device.address());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      throw std::system_error(errno, std::generic_category(), fmt::format("Cannot bind {}:{}", device.ip, port));
  }
}

// Call before start; on_readable runs on the responder thread each time fd is readable.
void DiscoveryResponder::add_reader(int fd, std::function<void()> on_readable) {
  readers_.emplace_back(fd, std::move(on_readable));
}

// The thread uses this object until stop joins it, so stop (or the destructor) must run before the
// object goes away.
void DiscoveryResponder::start() { thread_ = std::thread([this] { run(); }); }

// With no thread started there is nothing to wake. Writing to the eventfd makes its poll entry
// readable, and run returns at its next check, dropping any answers still pending.
void DiscoveryResponder::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

void DiscoveryResponder::run() {
  // Answers by due time; answers due at the same time keep the devices' order.
  std::multimap<Clock::time_point, Pending> pending;
  // The poll set holds sockets_, then readers_, then the wake eventfd last; the indexes in the
  // loop below depend on that order.
  std::vector<pollfd> fds;
  for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  for (const auto& reader : readers_) fds.push_back({reader.first, POLLIN, 0});
  fds.push_back({wake_fd_, POLLIN, 0});

  auto receive_into = [&](int socket, Role role) {
    // Read everything waiting; each request schedules the answers of the devices that hear it.
    for (int budget = 1024; budget > 0; --budget) {
      char data[2048];
      char control[CMSG_SPACE(sizeof(in_pktinfo))];
      sockaddr_in from{};
      iovec io{data, sizeof data};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(socket, &message, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: all read
      }
      // The header's destination from IP_PKTINFO, in network byte order; it tells a unicast
      // request from a broadcast one, and it stays 0 when the control data lacks it.
      std::uint32_t destination = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          destination = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr;
      const std::string_view payload(data, static_cast<std::size_t>(n));
      // A bootloader datagram sent to a broadcast address equals no device address and is dropped.
      if (payload == quorixlib::ZQ_UDP_BOOTLOADER_MSG && role.bootloader) {
        // Only the device that the datagram was addressed to restarts.
        for (std::size_t i = 0; i < devices_.size(); ++i) {
          if (device_addresses_[i] != ntohl(destination)) continue;
          if (on_bootloader_) on_bootloader_(i);
          break;
        }
        continue;
      }
      // Everything else is ignored, including datagrams longer than the buffer, which recvmsg
      // truncates.
      if (payload != quorixlib::ZQ_UDP_DISCOVERY_MSG || !role.discovery) {
        if (verbose_)
          std::cerr << fmt::format("zqsim: ignored {} bytes from {}:{}\n", n, address_text(from.sin_addr.s_addr),
                                   ntohs(from.sin_port));
        continue;
      }
      const auto now = Clock::now();
      std::size_t scheduled = 0;
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].silent || !devices_[i].hears(ntohl(destination))) continue;
        if (pending.size() >= kMaxPending) break;
        const auto due = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(devices_[i].delay));
        // The answer goes back to the sender through the socket that received the request.
        pending.emplace(due, Pending{i, socket, from.sin_addr.s_addr, from.sin_port});
        ++scheduled;
      }
      if (verbose_)
        std::cerr << fmt::format("zqsim: request from {}:{} to {}: {} answers\n", address_text(from.sin_addr.s_addr),
                                 ntohs(from.sin_port), address_text(destination), scheduled);
    }
  };

  for (;;) {
    const auto now = Clock::now();
    // Due answers are sent before polling, so an answer that is already due never waits on poll.
    while (!pending.empty() && pending.begin()->first <= now) {
      send_answer(pending.begin()->second);
      pending.erase(pending.begin());
    }
    // -1 lets poll wait without end while nothing is pending; ceil rounds the wait up so that poll
    // never returns before the earliest answer is due.
    int timeout = -1;
    if (!pending.empty())
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(pending.begin()->first - Clock::now()).count());
    // A due time that has already passed gives a negative count; counts below -1 become 0, so poll
    // does not block on them.
    if (timeout < -1) timeout = 0;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::cerr << "zqsim: poll failed: " << std::strerror(errno) << "\n";
      return;
    }
    // Checked before the sockets, so after stop no further request is read.
    if (fds.back().revents & POLLIN) return;  // stop()
    for (std::size_t k = 0; k < sockets_.size(); ++k)
      if (fds[k].revents & POLLIN) receive_into(fds[k].fd, roles_[k]);
    for (std::size_t k = 0; k < readers_.size(); ++k)
      if (fds[sockets_.size() + k].revents & POLLIN) readers_[k].second();
  }
}

void DiscoveryResponder::send_answer(const Pending& pending) {
  const std::string& answer = answers_[pending.device];
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = pending.to_address;
  to.sin_port = pending.to_port;
  iovec io{const_cast<char*>(answer.data()), answer.size()};
  // The answer leaves from the device's own address, whatever the socket is bound to.
  char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The control buffer is sized for exactly one in_pktinfo, so CMSG_FIRSTHDR returns that single
  // header; on Linux ipi_spec_dst picks the source address.
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(device_addresses_[pending.device]);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  // Up to 100 attempts: EINTR retries at once, and a full buffer waits up to 10 ms for POLLOUT, so
  // one answer can hold the loop for about a second at most; any other error ends the attempts.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::sendmsg(pending.socket, &message, 0) >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      // Send buffer full during a burst: let it drain briefly (bounded).
      pollfd out{pending.socket, POLLOUT, 0};
      ::poll(&out, 1, 10);
      continue;
    }
    break;
  }
  // Reached only when every attempt failed; errno holds the last failure.
  std::cerr << fmt::format("zqsim: {} cannot answer {}:{}: {}\n", devices_[pending.device].ip,
                           address_text(pending.to_address), ntohs(pending.to_port), std::strerror(errno));
}

}  // namespace zqsim
