/*
 * Turns a device description (a JSON object, or key=value items first gathered into one) into
 * checked DeviceConfig values, and implements the DeviceConfig queries that the simulator's
 * listeners use. devices_from_json converts each key through the text, number, flag, port and
 * fault helpers. Once all keys are read it checks the ranges and fills in the hardware version
 * that a three-line form implies. It then copies the result once per "count" onto consecutive
 * addresses with derived names and MACs. Faults are parsed here into a name and a listener scope,
 * and has_fault and status_fault later match them against the listener that asks.
 */
#include "device.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorixlib/models.hpp"

namespace zqsim {
namespace {

// Returns the address in host byte order, so that callers can add to it and compare it with masks;
// any text that inet_pton rejects, an empty one included, throws.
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

// A JSON number or boolean is taken as its JSON text, so "sw": 6 and "sw": "6" give the same;
// null, arrays and objects throw.
std::string text_of(const std::string& key, const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  throw std::invalid_argument(fmt::format("{}: expected a text", key));
}

// Items from the command line arrive as strings, so text is parsed too, but only when from_chars
// consumes all of it: "12" gives 12, while "12x", " 12" and "" throw.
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

// Only JSON booleans and the exact texts listed are flags; a JSON number such as 1 compares
// unequal to "1" and throws.
bool flag_of(const std::string& key, const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value == "1" || value == "true" || value == "yes") return true;
  if (value == "0" || value == "false" || value == "no") return false;
  throw std::invalid_argument(fmt::format("{}: '{}' is not a flag", key, value.dump()));
}

// MAC text with its last three octets counted up by `offset`, keeping the
// separator of the original.
std::string mac_plus(const std::string& mac, std::uint32_t offset) {
  // An offset of 0 returns the text as given, unchecked, so a single device may carry any MAC
  // text.
  if (offset == 0) return mac;
  unsigned octets[6];
  char separator = '-';
  if (mac.size() != 17) throw std::invalid_argument("mac: counting up needs the form 02-1A-2B-3C-4D-5E");
  // The separator is taken from the third character, and each octet is read as the two hex digits
  // at every third position.
  separator = mac[2];
  for (int i = 0; i < 6; ++i) {
    auto [end, error] = std::from_chars(mac.data() + 3 * i, mac.data() + 3 * i + 2, octets[i], 16);
    if (error != std::errc() || end != mac.data() + 3 * i + 2)
      throw std::invalid_argument(fmt::format("mac: '{}' is not a MAC address", mac));
  }
  // The last three octets are counted up as one 24-bit number so that carries move left: 3C-4D-FF
  // plus 1 gives 3C-4E-00; a carry past FF-FF-FF is masked away, and the first three octets never
  // change.
  std::uint32_t low = (octets[3] << 16 | octets[4] << 8 | octets[5]) + offset;
  octets[3] = (low >> 16) & 0xFF, octets[4] = (low >> 8) & 0xFF, octets[5] = low & 0xFF;
  // The output is upper-case hex whatever case the input used.
  return fmt::format("{:02X}{}{:02X}{}{:02X}{}{:02X}{}{:02X}{}{:02X}", octets[0], separator, octets[1], separator,
                     octets[2], separator, octets[3], separator, octets[4], separator, octets[5]);
}

// True only when the whole name is a decimal number from 400 to 599: "503" is one, while "5030",
// "503a" and "399" are not.
bool is_status_fault(std::string_view name) {
  int status = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), status);
  return error == std::errc() && end == name.data() + name.size() && status >= 400 && status <= 599;
}

// Faults that concern the HTTP listeners and may name one of them.
bool is_listener_fault(std::string_view name) {
  return name == "silent" || name == "drop" || name == "slow" || name == "html" || name == "charset" ||
         name == "no-type" || is_status_fault(name);
}

// Starts unscoped; a "http:" or "https:" prefix is stripped and sets the scope, so "https:silent"
// gives {"silent", https}. "http:tftp-error" throws because a TFTP fault has no HTTP listener.
// "https:" does not start with "http:", so at most one prefix matches.
Fault fault_of(const std::string& item) {
  Fault fault{item, Listener::any};
  for (auto [prefix, scope] : {std::pair{"http:", Listener::http}, std::pair{"https:", Listener::https}}) {
    if (item.starts_with(prefix)) {
      fault = {item.substr(std::string_view(prefix).size()), scope};
      if (!is_listener_fault(fault.name))
        throw std::invalid_argument(fmt::format("fault: '{}' does not belong to one listener", item));
    }
  }
  // After stripping, the name must be a known fault or a status: "http:503" passes, and
  // "frobnicate" throws with the list of known names.
  if (!is_status_fault(fault.name) && std::find(kFaultNames.begin(), kFaultNames.end(), fault.name) == kFaultNames.end())
    throw std::invalid_argument(fmt::format("fault: unknown fault '{}' (known: {}, or an HTTP status 400-599)", item,
                                            fmt::join(kFaultNames, ", ")));
  return fault;
}

// A list gives one item per element, and text is split at every '+', so "drop+http:503" gives two
// faults. Empty items (from "", "a++b" or a trailing '+') and "none" are skipped, so "none" or ""
// leaves no faults.
std::vector<Fault> faults_of(const nlohmann::json& value) {
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const auto& item : value) items.push_back(text_of("fault", item));
  } else {
    const std::string text = text_of("fault", value);
    // `start <= text.size()` makes the loop also take the piece after the last '+', even an empty
    // one.
    for (std::size_t start = 0; start <= text.size();) {
      const auto plus = std::min(text.find('+', start), text.size());
      items.push_back(text.substr(start, plus - start));
      start = plus + 1;
    }
  }
  std::vector<Fault> faults;
  for (const auto& item : items)
    if (!item.empty() && item != "none") faults.push_back(fault_of(item));
  return faults;
}

// 0 is accepted here and means that the listener is off.
int port_of(const std::string& key, const nlohmann::json& value) {
  const int port = number_of<int>(key, value);
  if (port < 0 || port > 65535) throw std::invalid_argument(fmt::format("{}: {} is not a port (0 for none)", key, port));
  return port;
}

}  // namespace

const std::vector<std::string> kDeviceKeys{"ip",    "prefix", "name",     "mac",   "sw",    "hw",       "form",
                                           "delay", "silent", "count",    "gen",   "http",  "https",    "user",
                                           "password", "fault", "slow",   "tftp",  "upgr",  "auth",     "userpass",
                                           "reboot_s", "flash_sw", "block_ms", "tftp_patience_s", "negation", "inpdnn", "dsid"};

const std::vector<std::string> kFaultNames{"silent",     "drop",       "slow",    "redirect", "html",
                                           "charset",    "no-type",    "stm-404", "stm-drop", "save-drop",
                                           "tftp-silent", "tftp-error", "tftp-drop", "tftp-last-ack-drop", "udp-start-drop"};

int DeviceConfig::generation() const {
  if (gen != 0) return gen;
  const quorixlib::Version h = hw, s = sw;
  for (const auto& entry : quorixlib::DEVICE_MODELS()) {
    if (!entry.check_version(h, s)) continue;
    if (entry.class_name.starts_with("ZQ_HW_2")) return 2;
    if (entry.class_name.starts_with("ZQ_HW_3")) return 3;
    return 4;
  }
  // Reached when no catalogue entry matches: hw "3.5" gives 3, while "5.0" or an empty hw falls
  // through to 4.
  if (!hw.empty() && hw[0] >= '2' && hw[0] <= '4') return hw[0] - '0';
  return 4;
}

// Listener::any on either side matches: a fault "https:silent" is found by has_fault("silent",
// Listener::https) and by has_fault("silent"), but not by has_fault("silent", Listener::http).
bool DeviceConfig::has_fault(std::string_view fault_name, Listener listener) const {
  return std::any_of(faults.begin(), faults.end(), [&](const Fault& f) {
    return f.name == fault_name && (f.scope == Listener::any || listener == Listener::any || f.scope == listener);
  });
}

// The first status fault listed for this listener wins, and an unscoped one applies to both
// listeners; std::stoi cannot fail because is_status_fault has already checked the text. Asked
// with Listener::any, only unscoped statuses match.
std::optional<int> DeviceConfig::status_fault(Listener listener) const {
  for (const auto& f : faults)
    if (is_status_fault(f.name) && (f.scope == Listener::any || f.scope == listener)) return std::stoi(f.name);
  return std::nullopt;
}

std::string DeviceConfig::discovery_answer() const {
  if (form == 3) {
    // The three-line form ends its version with a NUL that is not part of it.
    return name + "\r\n" + mac + "\r\n" + sw + std::string(1, '\0') + "\r\n";
  }
  // The four-line form ends every line with CRLF, the hardware version's included.
  return name + "\r\n" + mac + "\r\n" + sw + "\r\n" + hw + "\r\n";
}

std::uint32_t DeviceConfig::address() const { return parse_ipv4(ip); }

bool DeviceConfig::hears(std::uint32_t destination) const {
  const std::uint32_t own = address();
  const std::uint32_t host_bits = prefix >= 32 ? 0 : (0xFFFFFFFFu >> prefix);
  return destination == own || destination == 0xFFFFFFFFu || destination == (own | host_bits);
}

// A JSON object holds each key once, so no setting is given twice. All ranges are checked after
// the loop, so no key depends on another being read first.
std::vector<DeviceConfig> devices_from_json(const nlohmann::json& description) {
  if (!description.is_object()) throw std::invalid_argument("a device is described by an object of key/value pairs");
  DeviceConfig base;
  long count = 1;
  // Tells an explicit "hw" apart from the default, so that the three-line inference below never
  // replaces a given one.
  bool hw_given = false;
  for (const auto& [key, value] : description.items()) {
    if (key == "ip") base.ip = text_of(key, value);
    else if (key == "prefix") base.prefix = number_of<int>(key, value);
    else if (key == "name") base.name = text_of(key, value);
    else if (key == "mac") base.mac = text_of(key, value);
    else if (key == "sw") base.sw = text_of(key, value);
    else if (key == "hw") base.hw = text_of(key, value), hw_given = true;
    else if (key == "form") base.form = number_of<int>(key, value);
    else if (key == "delay") base.delay = number_of<double>(key, value);
    else if (key == "silent") base.silent = flag_of(key, value);
    else if (key == "count") count = number_of<long>(key, value);
    else if (key == "gen") base.gen = number_of<int>(key, value);
    else if (key == "http") base.http_port = port_of(key, value);
    else if (key == "https") base.https_port = port_of(key, value);
    else if (key == "user") base.user = text_of(key, value);
    else if (key == "password") base.password = text_of(key, value);
    else if (key == "fault") base.faults = faults_of(value);
    else if (key == "slow") base.slow = number_of<double>(key, value);
    else if (key == "tftp") base.tftp_port = port_of(key, value);
    else if (key == "block_ms") base.block_ms = number_of<int>(key, value);
    else if (key == "tftp_patience_s") base.tftp_patience_s = number_of<double>(key, value);
    else if (key == "upgr") base.upgr = text_of(key, value);
    else if (key == "auth") base.auth = text_of(key, value);
    else if (key == "userpass") base.userpass = text_of(key, value);
    else if (key == "reboot_s") base.reboot_s = number_of<double>(key, value);
    else if (key == "flash_sw") base.flash_sw = text_of(key, value);
    else if (key == "negation") base.negation = flag_of(key, value);
    else if (key == "inpdnn") base.inpdnn = number_of<int>(key, value);
    else if (key == "dsid") base.dsid = text_of(key, value);
    else throw std::invalid_argument(fmt::format("unknown device key '{}' (known: {})", key, fmt::join(kDeviceKeys, ", ")));
  }
  if (base.ip.empty()) throw std::invalid_argument("ip: every device needs an address");
  // Parsed once here; each device's address is this first one plus its index.
  const std::uint32_t first = parse_ipv4(base.ip);
  if (base.prefix < 0 || base.prefix > 32) throw std::invalid_argument("prefix: must lie between 0 and 32");
  if (base.form != 3 && base.form != 4) throw std::invalid_argument("form: must be 3 or 4");
  if (base.delay < 0 || base.delay > 3600) throw std::invalid_argument("delay: must lie between 0 and 3600 seconds");
  if (count < 1 || count > 65536) throw std::invalid_argument("count: must lie between 1 and 65536");
  if (base.gen != 0 && (base.gen < 2 || base.gen > 4)) throw std::invalid_argument("gen: must be 2, 3 or 4");
  // Both ports may be 0; what is refused is one nonzero port used for both listeners.
  if (base.http_port != 0 && base.http_port == base.https_port)
    throw std::invalid_argument("http, https: one port cannot serve both");
  if (base.slow < 0 || base.slow > 3600) throw std::invalid_argument("slow: must lie between 0 and 3600 seconds");
  if (base.upgr != "0" && base.upgr != "1") throw std::invalid_argument("upgr: must be 0 or 1");
  if (base.block_ms < 0 || base.block_ms > 1000) throw std::invalid_argument("block_ms: must lie between 0 and 1000");
  // Written as a negated range so that NaN is rejected as well.
  if (!(base.tftp_patience_s >= 0.1 && base.tftp_patience_s <= 3600))
    throw std::invalid_argument("tftp_patience_s: must lie between 0.1 and 3600 seconds");
  if (base.reboot_s < 0 || base.reboot_s > 3600) throw std::invalid_argument("reboot_s: must lie between 0 and 3600 seconds");
  if (base.inpdnn < 0 || base.inpdnn > 15) throw std::invalid_argument("inpdnn: must lie between 0 and 15");
  // The three-line form carries no hardware version; the HTTP documents
  // then report the one that the software version implies.
  if (base.form == 3 && !hw_given) {
    // An empty result leaves the default hw in place.
    const std::string implied = quorixlib::detect_version(base.sw);
    if (!implied.empty()) base.hw = implied;
  }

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

// Splits each item at its first '=', so a value may itself contain '=' ("password=a=b"). An empty
// key throws, and a repeated key keeps its last value. Every value stays a JSON string, which is
// why the converters above also parse text.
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
