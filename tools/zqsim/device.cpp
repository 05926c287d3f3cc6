#include "device.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace zqsim {
namespace {

std::uint32_t parse_ipv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
    throw std::invalid_argument(fmt::format("ip: '{}' is not an IPv4 address", text));
  return ntohl(address.s_addr);
}

std::string ipv4_text(std::uint32_t host_order) {
  in_addr address{htonl(host_order)};
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string text_of(const std::string& key, const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  throw std::invalid_argument(fmt::format("{}: expected a text", key));
}

template <typename Number>
Number number_of(const std::string& key, const nlohmann::json& value) {
  if (value.is_number()) return value.get<Number>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    Number number{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size()) return number;
  }
  throw std::invalid_argument(fmt::format("{}: '{}' is not a number", key, value.dump()));
}

bool flag_of(const std::string& key, const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value == "1" || value == "true" || value == "yes") return true;
  if (value == "0" || value == "false" || value == "no") return false;
  throw std::invalid_argument(fmt::format("{}: '{}' is not a flag", key, value.dump()));
}

// MAC text with its last three octets counted up by `offset`, keeping the
// separator of the original.
std::string mac_plus(const std::string& mac, std::uint32_t offset) {
  if (offset == 0) return mac;
  unsigned octets[6];
  char separator = '-';
  if (mac.size() != 17) throw std::invalid_argument("mac: counting up needs the form 02-1A-2B-3C-4D-5E");
  separator = mac[2];
  for (int i = 0; i < 6; ++i) {
    auto [end, error] = std::from_chars(mac.data() + 3 * i, mac.data() + 3 * i + 2, octets[i], 16);
    if (error != std::errc() || end != mac.data() + 3 * i + 2)
      throw std::invalid_argument(fmt::format("mac: '{}' is not a MAC address", mac));
  }
  std::uint32_t low = (octets[3] << 16 | octets[4] << 8 | octets[5]) + offset;
  octets[3] = (low >> 16) & 0xFF, octets[4] = (low >> 8) & 0xFF, octets[5] = low & 0xFF;
  return fmt::format("{:02X}{}{:02X}{}{:02X}{}{:02X}{}{:02X}{}{:02X}", octets[0], separator, octets[1], separator,
                     octets[2], separator, octets[3], separator, octets[4], separator, octets[5]);
}

}  // namespace

const std::vector<std::string> kDeviceKeys{"ip", "prefix", "name", "mac", "sw", "hw", "form", "delay", "silent", "count"};

std::string DeviceConfig::discovery_answer() const {
  if (form == 3) {
    // The three-line form ends its version with a NUL that is not part of it.
    return name + "\r\n" + mac + "\r\n" + sw + std::string(1, '\0') + "\r\n";
  }
  return name + "\r\n" + mac + "\r\n" + sw + "\r\n" + hw + "\r\n";
}

std::uint32_t DeviceConfig::address() const { return parse_ipv4(ip); }

bool DeviceConfig::hears(std::uint32_t destination) const {
  const std::uint32_t own = address();
  const std::uint32_t host_bits = prefix >= 32 ? 0 : (0xFFFFFFFFu >> prefix);
  return destination == own || destination == 0xFFFFFFFFu || destination == (own | host_bits);
}

std::vector<DeviceConfig> devices_from_json(const nlohmann::json& description) {
  if (!description.is_object()) throw std::invalid_argument("a device is described by an object of key/value pairs");
  DeviceConfig base;
  long count = 1;
  for (const auto& [key, value] : description.items()) {
    if (key == "ip") base.ip = text_of(key, value);
    else if (key == "prefix") base.prefix = number_of<int>(key, value);
    else if (key == "name") base.name = text_of(key, value);
    else if (key == "mac") base.mac = text_of(key, value);
    else if (key == "sw") base.sw = text_of(key, value);
    else if (key == "hw") base.hw = text_of(key, value);
    else if (key == "form") base.form = number_of<int>(key, value);
    else if (key == "delay") base.delay = number_of<double>(key, value);
    else if (key == "silent") base.silent = flag_of(key, value);
    else if (key == "count") count = number_of<long>(key, value);
    else throw std::invalid_argument(fmt::format("unknown device key '{}' (known: {})", key, fmt::join(kDeviceKeys, ", ")));
  }
  if (base.ip.empty()) throw std::invalid_argument("ip: every device needs an address");
  const std::uint32_t first = parse_ipv4(base.ip);
  if (base.prefix < 0 || base.prefix > 32) throw std::invalid_argument("prefix: must lie between 0 and 32");
  if (base.form != 3 && base.form != 4) throw std::invalid_argument("form: must be 3 or 4");
  if (base.delay < 0 || base.delay > 3600) throw std::invalid_argument("delay: must lie between 0 and 3600 seconds");
  if (count < 1 || count > 65536) throw std::invalid_argument("count: must lie between 1 and 65536");

  std::vector<DeviceConfig> devices;
  devices.reserve(static_cast<std::size_t>(count));
  for (long k = 0; k < count; ++k) {
    DeviceConfig device = base;
    device.ip = ipv4_text(first + static_cast<std::uint32_t>(k));
    const std::uint32_t own = first + static_cast<std::uint32_t>(k);
    if (base.name.empty()) device.name = "zqsim-" + device.ip;
    else if (count > 1) device.name = fmt::format("{}-{}", base.name, k + 1);
    if (base.mac.empty())
      device.mac = fmt::format("02-00-{:02X}-{:02X}-{:02X}-{:02X}", own >> 24, (own >> 16) & 0xFF, (own >> 8) & 0xFF,
                               own & 0xFF);
    else
      device.mac = mac_plus(base.mac, static_cast<std::uint32_t>(k));
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<DeviceConfig> devices_from_items(const std::vector<std::string>& items) {
  nlohmann::json description = nlohmann::json::object();
  for (const auto& item : items) {
    const auto equals = item.find('=');
    if (equals == std::string::npos || equals == 0)
      throw std::invalid_argument(fmt::format("'{}' is not of the form key=value", item));
    description[item.substr(0, equals)] = item.substr(equals + 1);
  }
  return devices_from_json(description);
}

}  // namespace zqsim
