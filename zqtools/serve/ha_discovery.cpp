#include "serve/ha_discovery.hpp"

#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "serve/devices_page.hpp"

namespace zqtools::serve {
namespace {

using J = nlohmann::ordered_json;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A reading's name as a topic level and an object id: [A-Za-z0-9_-] only.
std::string object_name(std::string_view key) {
  std::string out;
  for (char c : key) out += is_name_char(c) ? c : '_';
  return out;
}

// Names a template may quote: a device cannot smuggle template code in through a key.
bool quotable(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key)
    if (!is_name_char(c) && c != '.' && c != ' ') return false;
  return true;
}

struct SensorKind {
  const char* device_class;  // empty: none
  const char* unit;          // empty: none
  const char* state_class;   // empty: none
};

// What the key table's names say a reading measures. The name is the unified name with the
// index as N (ds3 -> dsN).
const std::map<std::string, SensorKind, std::less<>>& sensor_kinds() {
  static const std::map<std::string, SensorKind, std::less<>> kinds{
      {"boardTemp", {"temperature", "°C", "measurement"}},
      {"dsN", {"temperature", "°C", "measurement"}},
      {"i2cTemp", {"temperature", "°C", "measurement"}},
      {"i2cTempN", {"temperature", "°C", "measurement"}},
      {"dewPoint", {"temperature", "°C", "measurement"}},
      {"dth22 temp", {"temperature", "°C", "measurement"}},
      {"boardVoltage", {"voltage", "V", "measurement"}},
      {"powerVoltage", {"voltage", "V", "measurement"}},
      {"powerCurrent", {"current", "A", "measurement"}},
      {"powerActive", {"power", "W", "measurement"}},
      {"powerEnergy", {"energy", "kWh", "total_increasing"}},
      {"powerFrequency", {"frequency", "Hz", "measurement"}},
      {"powerFactor", {"power_factor", "", "measurement"}},
      {"i2cHum", {"humidity", "%", "measurement"}},
      {"i2cHumN", {"humidity", "%", "measurement"}},
      {"dth22 hum", {"humidity", "%", "measurement"}},
      {"i2cPressure", {"atmospheric_pressure", "hPa", "measurement"}},
      {"i2cPressN", {"atmospheric_pressure", "hPa", "measurement"}},
      {"co2", {"carbon_dioxide", "ppm", "measurement"}},
      {"pm1.0", {"pm1", "µg/m³", "measurement"}},
      {"pm2.5", {"pm25", "µg/m³", "measurement"}},
      {"pm10.0", {"pm10", "µg/m³", "measurement"}},
      {"pwmFrequency", {"frequency", "Hz", "measurement"}},
      {"pwmFrequencyN", {"frequency", "Hz", "measurement"}},
      // A clock is no measurement: no statistics of it.
      {"time", {"", "", ""}},
  };
  return kinds;
}

// The unified name with a trailing index replaced by N, and the index.
std::pair<std::string, int> pattern_of(const std::string& key) {
  std::size_t end = key.size();
  while (end > 0 && key[end - 1] >= '0' && key[end - 1] <= '9') --end;
  if (end == key.size() || end == 0 || key.size() - end > 6) return {key, -1};
  return {key.substr(0, end) + "N", std::stoi(key.substr(end))};
}

// outN (and nothing after it).
std::optional<int> output_index(const std::string& key) {
  if (!key.starts_with("out")) return std::nullopt;
  const auto [pattern, index] = pattern_of(key);
  if (pattern != "outN") return std::nullopt;
  return index;
}

std::string text_of(const J& document, const std::string& key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

J device_block(const DeviceState& state, const std::string& id) {
  J device = J::object();
  device["identifiers"] = J::array({id});
  if (!state.mac.empty()) {
    std::string mac;
    for (char c : state.mac) {
      if (!is_name_char(c) || c == '_' || c == '-') continue;
      if (mac.size() % 3 == 2) mac += ':';
      mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    device["connections"] = J::array({J::array({"mac", mac})});
  }
  device["name"] = state.name.empty() ? fmt::format("{} {}", state.model, state.address) : state.name;
  device["manufacturer"] = "solvane";
  if (!state.model.empty()) device["model"] = state.model;
  if (!state.hardware_version.empty()) device["hw_version"] = state.hardware_version;
  if (!state.software_version.empty()) device["sw_version"] = state.software_version;
  const bool default_port = (state.schema == "https" && state.port == 443) || (state.schema == "http" && state.port == 80);
  device["configuration_url"] = fmt::format("{}://{}{}/", state.schema, url_host(state.address),
                                            default_port ? "" : fmt::format(":{}", state.port));
  return device;
}

std::optional<std::string> prefix_problem(const std::string& prefix) {
  if (prefix.empty()) return "it is empty";
  std::size_t start = 0;
  while (true) {
    const auto slash = prefix.find('/', start);
    const std::string level = prefix.substr(start, slash - start);
    if (level.empty()) return "it has an empty topic level (a leading, trailing or doubled /)";
    for (char c : level)
      if (!is_name_char(c)) return "topic levels take letters, digits, _ and - only";
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

std::string device_id(const DeviceState& state) {
  std::string id;
  for (char c : state.mac)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (id.size() == 12) return id;
  return object_name(state.address.empty() ? state.host : state.address);
}

std::vector<Entity> device_entities(const DeviceState& state) {
  std::vector<Entity> entities;
  std::set<std::string> objects;
  auto add = [&](Entity entity) {
    if (objects.insert(entity.object).second) entities.push_back(std::move(entity));
  };
  // A device key that packs what its indexed names give one each (the bit
  // mask `out` beside out0 ... out5) gets no sensor: its parts have entities.
  std::set<std::string, std::less<>> packed;
  for (const auto& [key, value] : state.reading.items())
    if (value.is_number())
      if (const auto [pattern, index] = pattern_of(key); index >= 0) packed.insert(pattern.substr(0, pattern.size() - 1));
  for (const auto& [key, value] : state.reading.items()) {
    if (key.empty() || key[0] == '_' || !quotable(key) || is_secret_name(key)) continue;
    if (!value.is_number() || packed.contains(key)) continue;
    if (const auto index = output_index(key); index && state.can_switch_outputs) {
      add({EntityKind::output, key, *index, key, "switch"});
      continue;
    }
    if (const auto [pattern, index] = pattern_of(key); pattern == "pwmDutyN" && state.can_set_pwm_duty) {
      add({EntityKind::pwm_duty, key, index, key, "number"});
      continue;
    }
    add({EntityKind::sensor, key, 0, object_name(key), "sensor"});
  }
  if (state.can_restart) add({EntityKind::restart, "", 0, "restart", "button"});
  return entities;
}

J discovery_config(const DeviceState& state, const std::string& id, const Entity& entity, const MqttTopics& topics,
                   const J& device) {
  J config = J::object();
  std::string name = entity.key;
  if (entity.kind == EntityKind::output) {
    // The output's own name, where the device gives one (out3_name, out3Name).
    for (const auto& suffix : {"_name", "Name"})
      if (auto own = text_of(state.reading, entity.key + suffix); !own.empty()) {
        name = own;
        break;
      }
  }
  if (entity.kind == EntityKind::restart) name = "Restart";
  config["name"] = name;
  config["unique_id"] = fmt::format("zqtools_{}_{}", id, entity.object);
  config["object_id"] = fmt::format("zq_{}_{}", id, entity.object);
  const std::string state_topic = topics.device(id, "state");
  const std::string value = fmt::format("{{{{ value_json['{}'] }}}}", entity.key);
  switch (entity.kind) {
    case EntityKind::output:
      config["command_topic"] = topics.command(id, entity.object);
      config["state_topic"] = state_topic;
      config["value_template"] = value;
      config["payload_on"] = "ON";
      config["payload_off"] = "OFF";
      config["state_on"] = "1";
      config["state_off"] = "0";
      break;
    case EntityKind::pwm_duty:
      config["command_topic"] = topics.command(id, entity.object);
      config["state_topic"] = state_topic;
      config["value_template"] = value;
      config["min"] = 0;
      config["max"] = 100;
      config["step"] = 1;
      config["unit_of_measurement"] = "%";
      config["mode"] = "slider";
      break;
    case EntityKind::restart:
      config["command_topic"] = topics.command(id, entity.object);
      config["payload_press"] = "PRESS";
      config["device_class"] = "restart";
      config["entity_category"] = "config";
      break;
    case EntityKind::sensor: {
      config["state_topic"] = state_topic;
      config["value_template"] = value;
      SensorKind kind{"", "", "measurement"};
      const auto& kinds = sensor_kinds();
      if (auto it = kinds.find(entity.key); it != kinds.end()) kind = it->second;
      else if (auto pattern = kinds.find(pattern_of(entity.key).first); pattern != kinds.end()) kind = pattern->second;
      if (*kind.device_class) config["device_class"] = kind.device_class;
      if (*kind.unit) config["unit_of_measurement"] = kind.unit;
      if (*kind.state_class) config["state_class"] = kind.state_class;
      break;
    }
  }
  config["availability"] = J::array({J{{"topic", topics.bridge_availability()}},
                                     J{{"topic", topics.device(id, "availability")}}});
  config["availability_mode"] = "all";
  config["device"] = device;
  return config;
}

J state_document(const DeviceState& state) {
  J document = J::object();
  if (!state.reading.is_object()) return document;
  // The reading's names are unique, so its members are taken over one by one
  // (looking each name up in the ordered object would walk it every time).
  auto& members = document.get_ref<J::object_t&>();
  members.reserve(state.reading.size());
  for (const auto& [key, value] : state.reading.get_ref<const J::object_t&>()) {
    if (key.empty() || key[0] == '_') continue;
    // A secret is shown as set or not, never as itself, as on /devices.
    if (value.is_string() && !value.get_ref<const std::string&>().empty() && is_secret_name(key)) {
      members.emplace_back(key, "********");
      continue;
    }
    members.emplace_back(key, value);
  }
  return document;
}

}  // namespace zqtools::serve
