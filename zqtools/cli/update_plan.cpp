/*
 * Builds the list of devices for a run. named_hosts reads HOST arguments and then the lines of a
 * hosts file or of standard input, resolving each through resolve_host with the shared username
 * and password. merge_duplicates fills in IPv4 addresses through the given resolver and drops
 * later entries that reach a device already listed, reporting the dropped text against the kept
 * one. add_discovered appends found addresses that are not yet on the list. Each of these changes
 * the PlannedHost vector in place.
 */
#include "cli/update_plan.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "quorixlib/text.hpp"

namespace zqtools {

std::vector<HostLine> read_hosts_lines(std::istream& in) {
  std::vector<HostLine> lines;
  int number = 0;
  // Every line is counted, blank and comment lines included, so the reported numbers match the
  // file.
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is no part of the host.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const std::string_view host = quorixlib::text::trim(line, " \t\r");
    if (host.empty()) continue;
    lines.push_back({std::string(host), number});
  }
  // The check uses bad(), not fail(), because getline sets failbit at a normal end of file.
  if (in.bad()) throw std::runtime_error("read error");
  return lines;
}

// HOST arguments come first and in order, then the file's lines. Each is labelled with its source,
// "HOST" or "--hosts-file line N", for resolve_host.
std::vector<PlannedHost> named_hosts(const HostSources& sources, std::istream& standard_input) {
  std::vector<PlannedHost> hosts;
  auto add = [&](const std::string& text, const std::string& where) {
    PlannedHost h;
    h.text = text;
    h.access.username = sources.username;
    h.access.password = sources.password;
    h.host = resolve_host(text, where, h.access);
    hosts.push_back(std::move(h));
  };
  for (const auto& text : sources.hosts) add(text, "HOST");
  if (sources.hosts_file.empty()) return hosts;

  const std::string cannot_read = fmt::format("cannot read the hosts file {}", sources.hosts_file);
  std::ifstream file;
  std::istream* in = &standard_input;
  // "-" means standard input.
  if (sources.hosts_file != "-") {
    file.open(sources.hosts_file);
    if (!file) throw std::runtime_error(cannot_read);
    in = &file;
  }
  std::vector<HostLine> lines;
  try {
    lines = read_hosts_lines(*in);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(cannot_read);
  }
  for (const auto& line : lines) add(line.text, fmt::format("--hosts-file line {}", line.number));
  return hosts;
}

std::optional<std::string> resolve_ipv4(const std::string& host) {
  in_addr literal{};
  // An IPv4 literal is returned as given, with no lookup. Otherwise only the first IPv4 result of
  // getaddrinfo is used, and a failed lookup gives nullopt.
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  // The guard frees the result list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

namespace {

// The web port as a device tells it apart: 80 and 443 are one.
int port_class(int port) { return port == 80 || port == 443 ? 0 : port; }

}  // namespace

bool same_device(const PlannedHost& a, const PlannedHost& b) {
  const std::string& where_a = a.ipv4 ? *a.ipv4 : a.host;
  const std::string& where_b = b.ipv4 ? *b.ipv4 : b.host;
  return where_a == where_b && a.ipv4.has_value() == b.ipv4.has_value() &&
         port_class(a.access.port) == port_class(b.access.port);
}

// Hosts that already have an IPv4 keep it. The first of each set of matching hosts is kept, in
// input order. Duplicates with identical text are dropped silently; the others are reported as a
// pair of the dropped text and the kept text.
std::vector<MergedHost> merge_duplicates(std::vector<PlannedHost>& hosts, const Resolver& resolve) {
  for (auto& h : hosts)
    if (!h.ipv4) h.ipv4 = resolve(h.host);
  std::vector<MergedHost> merged;
  std::vector<PlannedHost> kept;
  for (auto& h : hosts) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const PlannedHost& k) { return same_device(k, h); });
    if (same != kept.end()) {
      if (same->text != h.text) merged.push_back({h.text, same->text});
      continue;
    }
    kept.push_back(std::move(h));
  }
  hosts = std::move(kept);
  return merged;
}

void add_discovered(std::vector<PlannedHost>& hosts, const std::vector<std::string>& addresses,
                    const std::string& username, const std::string& password) {
  // An address is skipped when any host already has it as its IPv4 or its host. Hosts added here
  // count too, so an address repeated in the list is added once, with the address as text, host
  // and ipv4.
  for (const auto& address : addresses) {
    const bool known = std::any_of(hosts.begin(), hosts.end(), [&](const PlannedHost& h) {
      return (h.ipv4 && *h.ipv4 == address) || h.host == address;
    });
    if (known) continue;
    PlannedHost h;
    h.text = address;
    h.host = address;
    h.ipv4 = address;
    h.access.username = username;
    h.access.password = password;
    hosts.push_back(std::move(h));
  }
}

}  // namespace zqtools
