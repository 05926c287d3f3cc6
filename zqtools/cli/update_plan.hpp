#pragma once
// Which devices a fleet command works on: the hosts named on the command line,
// in a hosts file and found by discovery, each device once. Shared by the
// commands that take a fleet (`update`), and testable without any device.
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "cli/device_access.hpp"

namespace zqtools {

// One device of a fleet, as the user named it.
struct PlannedHost {
  std::string text;                 // as given (the reports' "host")
  std::string host;                 // the bare host: a name or an address
  DeviceAccess access;              // scheme and port from the text, login from the options
  std::optional<std::string> ipv4;  // the address the host resolved to; absent when it did not
};

// A line of a hosts file that names a host.
struct HostLine {
  std::string text;
  int number = 0;  // from 1
};

// The hosts of a hosts file: one per line; blank lines, "#" comments and a
// UTF-8 byte-order mark at the start are skipped, blanks around a host too.
// Throws std::runtime_error when the stream breaks down while being read.
std::vector<HostLine> read_hosts_lines(std::istream& in);

struct HostSources {
  std::vector<std::string> hosts;  // named on the command line
  std::string hosts_file;          // a path, "-" for standard input, empty for none
  std::string username, password;  // the login for every device
};

// The named hosts in the order given: the command line's, then the file's.
// Throws CLI::ValidationError for a host that cannot be read (naming "HOST"
// or "--hosts-file line N"), std::runtime_error for a hosts file that cannot
// be read. `standard_input` is read for "-". The hosts are not resolved yet.
std::vector<PlannedHost> named_hosts(const HostSources& sources, std::istream& standard_input);

// A host's IPv4 address (dotted), or absent when it has none.
using Resolver = std::function<std::optional<std::string>(const std::string& host)>;
// The system's resolver, IPv4 only; an address is taken as it is.
std::optional<std::string> resolve_ipv4(const std::string& host);

// True when the two reach one device: the same IPv4 address (the same name
// when either does not resolve) and the same web port, where a device's
// standard ports, 80 and 443, count as one: the devices answer on either, and
// their bootloader and TFTP go by the address alone.
bool same_device(const PlannedHost& a, const PlannedHost& b);

// A host left out because an earlier one names the same device.
struct MergedHost {
  std::string text;   // the one left out
  std::string kept;   // the one that stays, whose scheme and port are used
};

// Resolves every host (`ipv4`) and keeps the first of each device, in order.
std::vector<MergedHost> merge_duplicates(std::vector<PlannedHost>& hosts, const Resolver& resolve = resolve_ipv4);

// Adds the devices that discovery found at `addresses` (dotted IPv4), in
// order, unless a host already in the list is at that address: a device named
// by the user keeps the scheme and port it was named with. Each address once.
void add_discovered(std::vector<PlannedHost>& hosts, const std::vector<std::string>& addresses,
                    const std::string& username, const std::string& password);

}  // namespace zqtools
