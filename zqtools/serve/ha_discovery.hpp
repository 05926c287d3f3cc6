#pragma once
// What the MQTT side offers of a device: its entities (a switch per output, a
// number per PWM duty channel, a restart button, a sensor per numeric
// reading) and their Home Assistant discovery configs. Pure functions of the
// device's state, so that they can be built again whenever needed.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/core.hpp"

namespace zqtools::serve {

struct MqttTopics {
  std::string prefix = "zqtools";       // <prefix>/<id>/...
  std::string ha_prefix = "homeassistant";
  bool ha_discovery = true;

  std::string bridge_availability() const { return prefix + "/bridge/availability"; }
  std::string device(const std::string& id, const std::string& leaf) const { return prefix + "/" + id + "/" + leaf; }
  std::string command(const std::string& id, const std::string& object) const {
    return prefix + "/" + id + "/" + object + "/set";
  }
  std::string config(const std::string& component, const std::string& id, const std::string& object) const {
    return ha_prefix + "/" + component + "/" + id + "/" + object + "/config";
  }
};

// A prefix as --mqtt-prefix and --ha-prefix take it: topic levels of letters,
// digits, "_" and "-" joined by "/"; else why not.
std::optional<std::string> prefix_problem(const std::string& prefix);

// The device's stable name in topics: its MAC address without separators (in
// lower case), or its address when the MAC is unknown.
std::string device_id(const DeviceState& state);

enum class EntityKind { output, pwm_duty, restart, sensor };

struct Entity {
  EntityKind kind;
  std::string key;     // the reading it shows (empty for the button)
  int index = 0;       // output or channel number
  std::string object;  // its name in topics
  std::string component;  // switch, number, button, sensor
};

// The entities of a device, from its model's commands and its last reading.
std::vector<Entity> device_entities(const DeviceState& state);

// The Home Assistant device that every entity of the device names.
nlohmann::ordered_json device_block(const DeviceState& state, const std::string& id);

// The discovery config of one entity, with its device's block.
nlohmann::ordered_json discovery_config(const DeviceState& state, const std::string& id, const Entity& entity,
                                        const MqttTopics& topics, const nlohmann::ordered_json& device);

// The reading as `state` carries it: the unified names, without "_" entries
// and secrets.
nlohmann::ordered_json state_document(const DeviceState& state);

}  // namespace zqtools::serve
