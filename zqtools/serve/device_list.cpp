#include "serve/device_list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "cli/update_plan.hpp"
#include "quorixlib/text.hpp"

namespace zqtools::serve {
namespace {

// A host is the name of its device in every metric, page and log line, so a
// login written into it (http://user:secret@host) would show its password
// there: refused, without repeating the text.
void refuse_login_in_host(const std::string& text, const std::string& where) {
  const auto scheme = text.find("://");
  const auto start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto authority = std::string_view(text).substr(start, text.find('/', start) - start);
  if (authority.find('@') != std::string_view::npos)
    throw std::runtime_error(fmt::format(
        "{}: a host takes no login in its address (give it with -u and ZQ_DEFAULT_PASSWORD, or write "
        "user=NAME and password=SECRET after the host in the hosts file)",
        where));
}

// The host and the optional login fields of one hosts-file line.
void add_line(std::vector<GivenDevice>& devices, const std::string& line, const std::string& where,
              const std::string& username, const std::string& password) {
  std::istringstream words(line);
  std::string host_text;
  words >> host_text;
  GivenDevice device;
  device.text = host_text;
  device.access.username = username;
  device.access.password = password;
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    const std::string key = word.substr(0, equals);
    if (equals == std::string::npos || (key != "user" && key != "password"))
      throw std::runtime_error(
          fmt::format("{}: \"{}\" is not a login field (write user=NAME and password=SECRET after the host)", where,
                      key));
    (key == "user" ? device.access.username : device.access.password) = word.substr(equals + 1);
  }
  refuse_login_in_host(host_text, where);
  try {
    device.host = resolve_host(host_text, where, device.access);
  } catch (const CLI::Error& error) {
    throw std::runtime_error(error.what());
  }
  devices.push_back(std::move(device));
}

}  // namespace

std::string device_key(const GivenDevice& device) {
  return fmt::format("{}://{}:{}", device.access.schema, device.host, device.access.port);
}

std::vector<GivenDevice> given_devices(const std::vector<std::string>& hosts, const std::string& hosts_file,
                                       const std::string& username, const std::string& password) {
  std::vector<GivenDevice> devices;
  for (const auto& text : hosts) {
    GivenDevice device;
    device.text = text;
    device.access.username = username;
    device.access.password = password;
    refuse_login_in_host(text, "HOST");
    try {
      device.host = resolve_host(text, "HOST", device.access);
    } catch (const CLI::Error& error) {
      throw std::runtime_error(error.what());
    }
    devices.push_back(std::move(device));
  }
  if (!hosts_file.empty()) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (hosts_file != "-") {
      file.open(hosts_file);
      if (!file)
        throw std::runtime_error(fmt::format("cannot read the hosts file {}: {}", hosts_file, std::strerror(errno)));
      in = &file;
    }
    int number = 0;
    for (std::string line; std::getline(*in, line);) {
      ++number;
      // Editors on some systems start a UTF-8 file with a byte-order mark; it is no part of the host.
      if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
      // A comment starts with a # that begins a word, so a password may hold one.
      for (std::size_t hash = line.find('#'); hash != std::string::npos; hash = line.find('#', hash + 1))
        if (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t') {
          line.erase(hash);
          break;
        }
      const std::string_view text = quorixlib::text::trim(line, " \t\r");
      if (text.empty()) continue;
      add_line(devices, std::string(text), fmt::format("--hosts-file line {}", number), username, password);
    }
    if (in->bad()) throw std::runtime_error(fmt::format("cannot read the hosts file {}", hosts_file));
  }
  // One device, one reader: hosts are merged by the address they reach, as `update` merges its fleet.
  std::vector<PlannedHost> planned;
  planned.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i)
    planned.push_back({std::to_string(i), devices[i].host, devices[i].access, std::nullopt});
  merge_duplicates(planned);
  std::vector<GivenDevice> kept;
  kept.reserve(planned.size());
  for (const auto& host : planned) {
    auto device = std::move(devices[std::stoul(host.text)]);
    device.ipv4 = host.ipv4;
    kept.push_back(std::move(device));
  }
  return kept;
}

std::vector<GivenDevice> with_discovered(const std::vector<GivenDevice>& named,
                                         const std::vector<GivenDevice>& discovered) {
  std::vector<GivenDevice> list = named;
  for (const auto& device : discovered) {
    const bool known = std::any_of(list.begin(), list.end(), [&](const GivenDevice& given) {
      return given.host == device.host || (given.ipv4 && *given.ipv4 == device.host);
    });
    if (!known) list.push_back(device);
  }
  return list;
}

}  // namespace zqtools::serve
