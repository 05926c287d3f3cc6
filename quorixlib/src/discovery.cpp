#include "quorixlib/discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quorixlib/logging.hpp"
#include "quorixlib/text.hpp"

namespace quorixlib {
namespace {

using Clock = std::chrono::steady_clock;

// Room for a burst of several hundred answers arriving at once: the kernel
// charges each small datagram about 1-2 KiB of buffer, and the default
// receive buffer (about 200 KiB) would drop most of a 500-answer burst.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
// The longest single wait of a listener, so that it looks at the clock often.
constexpr auto kWaitSlice = std::chrono::milliseconds(500);
// The pool never has more workers than this.
constexpr std::size_t kMaxWorkers = 5;
// Datagrams read from one socket before the others of the same worker get a turn.
constexpr std::size_t kReadBatch = 256;
// Datagrams read between two looks at the clock.
constexpr std::size_t kClockEvery = 32;

// Splits valid UTF-8 text at every line break: LF, CR, CR LF, VT, FF, the
// separators 0x1C-0x1E, NEL, U+2028 and U+2029. A break at the very end
// does not start another line; empty lines between breaks are kept.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    std::size_t width = 0;
    const unsigned char c = byte(i);
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
      width = 1;
    } else if (c == '\r') {
      width = (i + 1 < n && byte(i + 1) == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && byte(i + 1) == 0x85) {
      width = 2;
    } else if (c == 0xE2 && i + 2 < n && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      width = 3;
    }
    if (width) {
      lines.emplace_back(text.substr(start, i - start));
      i += width;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) lines.emplace_back(text.substr(start));
  return lines;
}

// Removes the last character (not byte) of valid UTF-8 text.
std::string without_last_character(std::string text) {
  if (text.empty()) return text;
  std::size_t k = text.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  text.resize(k);
  return text;
}

std::string endpoint(const std::string& address, std::uint16_t port) { return fmt::format("{}:{}", address, port); }

// Closes a descriptor unless released; keeps a half-made listener from leaking.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void enlarge_receive_buffer(int fd) {
  const int size = kReceiveBufferBytes;
  // SO_RCVBUFFORCE passes the system's cap but needs CAP_NET_ADMIN; without
  // it the kernel gives the largest size it allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Serves every listener of `group` until its own deadline, waiting on all
// their sockets at once. `done` is called once per listener, with the error
// that ended its serving or nullptr.
void serve_group(const std::vector<DiscoveryServerAuto*>& group,
                 const std::function<void(std::size_t, std::exception_ptr)>& done) {
  std::vector<bool> active(group.size(), true);
  std::size_t left = group.size();
  auto finish = [&](std::size_t i, std::exception_ptr error) {
    active[i] = false;
    --left;
    done(i, std::move(error));
  };
  std::vector<pollfd> fds;
  std::vector<std::size_t> owners;
  while (left) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!active[i] || now < group[i]->deadline()) continue;
      // Answers that arrived in time are still read after the deadline, but
      // for no longer than one more wait slice.
      std::exception_ptr error;
      try {
        group[i]->handle_pending(SIZE_MAX, group[i]->deadline() + kWaitSlice);
      } catch (...) {
        error = std::current_exception();
      }
      finish(i, error);
    }
    if (!left) break;

    fds.clear();
    owners.clear();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!active[i]) continue;
      fds.push_back({group[i]->fileno(), POLLIN, 0});
      owners.push_back(i);
      // Round up so that the wait never ends just before a deadline.
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(group[i]->deadline() - now);
      wait = std::min(wait, remaining);
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const auto error = std::make_exception_ptr(
          std::system_error(errno, std::generic_category(), "Cannot wait for answers"));
      for (std::size_t i = 0; i < group.size(); ++i)
        if (active[i]) finish(i, error);
      break;
    }
    for (std::size_t k = 0; k < fds.size() && ready > 0; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLERR))) continue;
      const std::size_t i = owners[k];
      try {
        group[i]->handle_pending(kReadBatch, group[i]->deadline() + kWaitSlice);
      } catch (...) {
        finish(i, std::current_exception());
      }
    }
  }
}

// The interfaces that have a gateway route, IPv4 and IPv6. The tables are read
// through /proc/thread-self so that a thread that joined another network
// namespace sees that namespace's routes.
std::set<std::string> gateway_interfaces() {
  auto open_table = [](const char* name) {
    std::ifstream in(std::string("/proc/thread-self/net/") + name);
    if (!in) in = std::ifstream(std::string("/proc/net/") + name);
    return in;
  };
  std::set<std::string> names;

  std::ifstream ipv4 = open_table("route");
  if (!ipv4) throw std::runtime_error("Cannot read the IPv4 routing table (/proc/net/route)");
  std::string line;
  std::getline(ipv4, line);  // column titles
  while (std::getline(ipv4, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags_hex;
    if (!(fields >> iface >> destination >> gateway >> flags_hex)) continue;
    const unsigned long flags = std::stoul(flags_hex, nullptr, 16);
    if ((flags & RTF_GATEWAY) || gateway.find_first_not_of('0') != std::string::npos) names.insert(iface);
  }

  // Missing when IPv6 is disabled: then no interface has an IPv6 gateway.
  std::ifstream ipv6 = open_table("ipv6_route");
  while (std::getline(ipv6, line)) {
    std::istringstream fields(line);
    std::string destination, destination_length, source, source_length, next_hop, metric, refs, use, flags, iface;
    if (!(fields >> destination >> destination_length >> source >> source_length >> next_hop >> metric >> refs >>
          use >> flags >> iface))
      continue;
    if (next_hop.find_first_not_of('0') != std::string::npos) names.insert(iface);
  }
  return names;
}

// The IPv4 addresses of the named interfaces. Throws std::invalid_argument
// for a name that no interface has (one that vanished since the routes were read).
std::set<std::string> interface_ipv4_addresses(const std::set<std::string>& names) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw_errno(errno, "Cannot list the network interfaces");
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::set<std::string> known, addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    // Labelled addresses show as "eth0:1"; they belong to eth0.
    std::string name = entry->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    known.insert(name);
    if (!names.count(name) || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.insert(text);
  }
  for (const auto& name : names)
    if (!known.count(name)) throw std::invalid_argument("unknown network interface " + name);
  return addresses;
}

std::set<std::string> host_name_addresses() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) throw_errno(errno, "Cannot read the host name");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host, nullptr, &hints, &found); rc != 0)
    throw std::runtime_error(fmt::format("Cannot resolve the host name {}: {}", host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::set<std::string> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.insert(text);
  }
  return addresses;
}

}  // namespace

nlohmann::ordered_json DeviceRecord::to_json() const {
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["ip_address"] = ip_address;
  json["name"] = name;
  json["mac_address"] = mac_address;
  json["software_version"] = software_version;
  json["hardware_version"] = hardware_version;
  json["model"] = model;
  json["family"] = family;
  json["fw_tag"] = optional_text(fw_tag);
  json["fw_url"] = optional_text(fw_url);
  json["fw_changelog"] = optional_text(fw_changelog);
  json["fw_update_method"] = optional_text(fw_update_method);
  json["extras"] = extras;
  json["local_address"] = local_address;
  return json;
}

std::optional<DeviceRecord> DiscoveryHandler::handle(std::string_view datagram, const std::string& sender_address,
                                                     const std::string& own_address) {
  const std::string_view data = text::trim(datagram);
  if (sender_address == own_address) return std::nullopt;  // our own broadcast
  const std::vector<std::string> lines = split_lines(text::valid_utf8(data, text::InvalidUtf8::drop));
  if (lines.size() < 3) return std::nullopt;

  DeviceRecord record;
  record.ip_address = sender_address;
  record.local_address = own_address;
  record.name = lines[0];
  record.mac_address = lines[1];
  std::replace(record.mac_address.begin(), record.mac_address.end(), '-', ':');
  if (lines.size() == 4) {
    record.software_version = lines[2];
    record.hardware_version = lines[3];
  } else {
    // Three-line answers end their version with one character that is not part of it.
    record.software_version = without_last_character(lines[2]);
    record.hardware_version = detect_version(record.software_version);
  }
  const DeviceInfo& info = get_device_info(record.hardware_version, record.software_version);
  record.model = info.model;
  record.family = info.family;
  record.fw_tag = info.fw_tag;
  record.fw_url = info.fw_url;
  record.fw_changelog = info.fw_changelog;
  if (info.fw_update_method) record.fw_update_method = std::string(to_string(*info.fw_update_method));
  record.extras = info.extras;
  return record;
}

DiscoveryServer::DiscoveryServer(std::string address, std::uint16_t port)
    : created_at_(Clock::now()), address_(std::move(address)), port_(port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port_);
  if (::inet_pton(AF_INET, address_.c_str(), &local.sin_addr) != 1)
    throw std::invalid_argument(fmt::format("Cannot bind {}: not an IPv4 address", endpoint(address_, port_)));

  FdGuard guard{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (guard.fd < 0) throw_errno(errno, "Cannot open a UDP socket for " + endpoint(address_, port_));
  enlarge_receive_buffer(guard.fd);
  // No address reuse: a port already bound on this address must fail here.
  if (::bind(guard.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    throw_errno(errno, "Cannot bind " + endpoint(address_, port_));
  const int on = 1;
  if (::setsockopt(guard.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    throw_errno(errno, "Cannot enable broadcast on " + endpoint(address_, port_));

  // The /24 broadcast address, whatever the interface's real mask.
  broadcast_ = address_.substr(0, address_.rfind('.')) + ".255";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port_);
  ::inet_pton(AF_INET, broadcast_.c_str(), &target.sin_addr);
  if (::sendto(guard.fd, ZQ_UDP_DISCOVERY_MSG.data(), ZQ_UDP_DISCOVERY_MSG.size(), 0,
               reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
    throw_errno(errno, fmt::format("Cannot send the discovery request from {} to {}", endpoint(address_, port_),
                                   endpoint(broadcast_, port_)));
  fd_ = guard.release();
}

DiscoveryServer::~DiscoveryServer() { close(); }

void DiscoveryServer::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::size_t DiscoveryServer::handle_pending(std::size_t limit, Clock::time_point until) {
  if (fd_ < 0) return 0;
  static thread_local std::vector<char> buffer(65536);
  std::size_t read = 0;
  while (read < limit) {
    // A flood of answers must not hold the listener past its time.
    if (read % kClockEvery == 0 && Clock::now() >= until) break;
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ++read;  // a failed read skips that datagram (and clears the socket's error)
      continue;
    }
    ++read;
    if (devices.size() >= kMaxRecords) continue;
    char sender_text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, sender_text, sizeof sender_text);
    try {
      if (auto record = DiscoveryHandler::handle(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                                 sender_text, address_))
        devices.push_back(std::move(*record));
    } catch (const std::exception& error) {
      // One bad answer costs only itself.
      logger(LogComponent::discovery).debug("discovery: answer from {} dropped: {}", sender_text, error.what());
    }
  }
  return read;
}

DiscoveryServerAuto::DiscoveryServerAuto(std::string address, std::uint16_t port, double time_limit_)
    : DiscoveryServer(std::move(address), port), started_at(created_at_), time_limit(time_limit_) {}

std::vector<DeviceRecord> DiscoveryServerAuto::serve() {
  std::exception_ptr failure;
  serve_group({this}, [&](std::size_t, std::exception_ptr error) { failure = std::move(error); });
  if (failure) std::rethrow_exception(failure);
  return devices;
}

std::set<std::string> get_ips() {
  const std::set<std::string> names = gateway_interfaces();
  try {
    return interface_ipv4_addresses(names);
  } catch (const std::invalid_argument&) {
    return host_name_addresses();
  }
}

std::vector<DeviceRecord> run_discovery(double time_limit, std::uint16_t port,
                                        const std::optional<std::vector<std::string>>& addresses) {
  std::vector<std::string> targets;
  if (addresses) {
    targets = *addresses;
  } else {
    for (const auto& ip : get_ips())
      if (!ip.starts_with("169.254")) targets.push_back(ip);
  }
  if (targets.empty()) return {};

  // Every listener is created, and its request sent, before any is served.
  // A failure here unwinds and closes the listeners made so far.
  std::vector<std::unique_ptr<DiscoveryServerAuto>> listeners;
  listeners.reserve(targets.size());
  for (const auto& address : targets) listeners.push_back(std::make_unique<DiscoveryServerAuto>(address, port, time_limit));

  // At most five workers, each serving its share of the listeners at the same
  // time (poll() over their sockets). So every listener, also beyond the fifth,
  // listens for its full time limit from its creation instead of waiting for
  // a free worker with its time already spent.
  std::mutex mutex;
  std::condition_variable completed;
  std::deque<std::pair<std::size_t, std::exception_ptr>> finished;
  std::vector<DeviceRecord> result;
  {
    const std::size_t workers = std::min(kMaxWorkers, listeners.size());
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      std::vector<std::size_t> indices;
      std::vector<DiscoveryServerAuto*> group;
      for (std::size_t i = w; i < listeners.size(); i += workers) {
        indices.push_back(i);
        group.push_back(listeners[i].get());
      }
      pool.emplace_back([&mutex, &completed, &finished, indices = std::move(indices), group = std::move(group)] {
        serve_group(group, [&](std::size_t k, std::exception_ptr error) {
          std::lock_guard lock(mutex);
          finished.emplace_back(indices[k], std::move(error));
          completed.notify_one();
        });
      });
    }
    // Results in the order in which the listeners complete.
    for (std::size_t collected = 0; collected < listeners.size(); ++collected) {
      std::unique_lock lock(mutex);
      completed.wait(lock, [&] { return !finished.empty(); });
      auto [index, error] = std::move(finished.front());
      finished.pop_front();
      lock.unlock();
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          logger(LogComponent::discovery).warn("discovery error: {}", e.what());
        } catch (...) {
          logger(LogComponent::discovery).warn("discovery error: {}", "unknown error");
        }
        continue;
      }
      auto& devices = listeners[index]->devices;
      result.insert(result.end(), std::make_move_iterator(devices.begin()), std::make_move_iterator(devices.end()));
      devices.clear();
    }
  }  // the pool joins here
  for (auto& listener : listeners) listener->close();
  return result;
}

}  // namespace quorixlib
