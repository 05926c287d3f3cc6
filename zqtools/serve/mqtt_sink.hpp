#pragma once
// The MQTT sink: publishes every device's state and availability under
// <prefix>/<id>/, announces its entities to Home Assistant, and carries
// commands from the broker to the device (through the same checks as `set`),
// then has the device read again so that its own answer is published.
//
// Everything that touches device state runs on the core's loop thread: what
// the broker sends arrives on the client's network thread and is posted to the
// loop.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "serve/core.hpp"
#include "serve/ha_discovery.hpp"
#include "serve/mqtt_client.hpp"

namespace zqtools::serve {

struct MqttSinkOptions {
  MqttOptions client;  // broker, login, TLS; the will is set by the sink
  MqttTopics topics;
  std::chrono::milliseconds interval{15000};
};

// Commands larger than this are refused unread.
constexpr std::size_t kMaxCommandPayload = 256;

class MqttSink : public Sink, public std::enable_shared_from_this<MqttSink> {
 public:
  MqttSink(asio::io_context& io, Core& core, MqttSinkOptions options);
  ~MqttSink() override;

  // Connects in the background; returns why it cannot start, else empty.
  std::string start();
  // Says `offline` for the service, disconnects; call after the loop has stopped.
  void stop();

  void device_read(const DeviceState& state, ReadResult result) override;
  void device_down(const DeviceState& state, const std::string& why) override;
  void device_up(const DeviceState& state) override;
  void device_removed(const std::string& host) override;

 private:
  struct Device {
    DeviceState state;  // the last that was heard (identity and reading)
    bool read_once = false;
    std::string id;
    std::string signature;                  // what the entities were made from
    std::string inputs;                     // all that they could be made from, as last read
    std::vector<Entity> entities;
    bool configs_dirty = false;             // entities changed since their configs were published
    std::set<std::string> config_topics;    // published and not cleared
    std::string availability;               // "online", "offline" or not yet said
    std::string last_state;
    std::chrono::steady_clock::time_point state_time{};
    bool force_state = false;
  };

  // Loop thread only.
  void on_connected();
  void on_message(const std::string& topic, const std::string& payload, bool retained);
  void publish_all(Device& device);
  void republish_some();
  void refresh_entities(Device& device);
  void publish_configs(Device& device, bool always);
  void publish_state(Device& device, bool always);
  void publish_availability(Device& device, const std::string& value, bool always);
  void clear(Device& device);
  // Logs a command that was refused (or, with `failed`, that the device did not
  // carry out) and publishes why on the device's error topic.
  void refuse(const Device& device, const std::string& why, bool failed = false);
  Device* by_id(const std::string& id);

  asio::io_context& io_;
  Core& core_;
  MqttSinkOptions options_;
  std::unique_ptr<MqttClient> client_;
  bool connected_ = false;
  std::map<std::string, Device> devices_;  // by host
  std::set<std::string> retained_logged_;   // command topics whose retained message was logged
  std::set<std::string> pending_clears_;    // retained topics to empty at the next connection
  std::deque<std::string> republish_;       // hosts still to publish again after a (re)connection
  asio::steady_timer republish_timer_;
};

}  // namespace zqtools::serve
