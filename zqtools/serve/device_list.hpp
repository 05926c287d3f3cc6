#pragma once
// The devices that `serve` watches, read as `update` reads its devices: the
// same host forms, the same hosts-file rules, each device once. A hosts-file
// line may also carry the device's own login after the host:
//   10.0.0.7  user=operator  password=s3cret
// This is the one place that knows those rules for the service.
#include <optional>
#include <string>
#include <vector>

#include "cli/device_access.hpp"

namespace zqtools::serve {

struct GivenDevice {
  std::string text;                 // the host as given: the device's name in metrics, pages and logs
  std::string host;                 // the bare host
  DeviceAccess access;              // scheme, port and login
  std::optional<std::string> ipv4;  // the address the host resolved to; absent when it did not
};

// The devices named on the command line (`hosts`) and in the hosts file (empty:
// none), in that order, with `username`/`password` unless a line gives its own
// login; a device named again (the same address and web port, as `update`
// merges its fleet) is kept once, as first named.
// Throws std::runtime_error with a message for the user: a host that cannot be
// read (naming HOST or the file's line) or a file that cannot be read.
std::vector<GivenDevice> given_devices(const std::vector<std::string>& hosts, const std::string& hosts_file,
                                       const std::string& username, const std::string& password);

// The identity of a device as given: scheme, host and port.
std::string device_key(const GivenDevice& device);

// The named devices, then every discovered one that no named device already
// reaches: a device named by the user keeps the scheme, port and login it was
// named with.
std::vector<GivenDevice> with_discovered(const std::vector<GivenDevice>& named,
                                         const std::vector<GivenDevice>& discovered);

}  // namespace zqtools::serve
