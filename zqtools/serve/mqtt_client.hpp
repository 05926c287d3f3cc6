#pragma once
// The service's one door to an MQTT broker: libmosquitto, kept behind this
// class so that nothing else includes it. The client drives libmosquitto from
// a network thread of its own, which also reconnects with back-off; the
// handlers are called on that thread and must hand their work on (the sink
// posts it to the service's loop).
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zqtools::serve {

// A broker as --mqtt names it: mqtt://host[:1883] or mqtts://host[:8883].
struct BrokerAddress {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string text() const;  // the URL again, for log lines (it never holds a login)
};
// Reads `url`; on failure returns absent and says why in `problem` (without
// repeating a login that the URL may hold).
std::optional<BrokerAddress> parse_broker_url(const std::string& url, std::string& problem);

struct MqttOptions {
  BrokerAddress broker;
  std::string client_id;
  std::string username, password;  // empty username: no login
  std::string ca_file;             // mqtts: PEM file of the CAs trusted; empty: the system's
  // Published by the broker when the connection is lost without a clean stop.
  std::string will_topic, will_payload;
};

struct MqttHandlers {
  std::function<void()> connected;
  std::function<void(const std::string& why)> connection_failed;  // refused or lost
  std::function<void(const std::string& topic, const std::string& payload, bool retained)> message;
};

class MqttClient {
 public:
  MqttClient(MqttOptions options, MqttHandlers handlers);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts connecting in the background (a broker that is down is tried again
  // with back-off, at most 30 s apart). Returns why it cannot start (bad TLS
  // files, out of memory), else empty.
  std::string start();
  // Safe from any thread; a message published while disconnected is dropped
  // (everything is published again on the next connection).
  void publish(const std::string& topic, const std::string& payload, bool retain, int qos = 1);
  // Subscribes with the retain flag as published, so that a retained command
  // can be told from a live one.
  void subscribe(const std::string& pattern, int qos = 1);
  // Publishes `payload` on `topic` (retained), disconnects cleanly and ends the
  // network thread; waits at most about a second.
  void stop(const std::string& topic, const std::string& payload);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zqtools::serve
