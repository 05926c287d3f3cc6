#include "serve/mqtt_client.hpp"

#include <errno.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

namespace zqtools::serve {

std::string BrokerAddress::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", tls ? "mqtts" : "mqtt", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

std::optional<BrokerAddress> parse_broker_url(const std::string& url, std::string& problem) {
  // A login in the URL would end up in `ps` and in the log: it is refused without being repeated.
  if (url.find('@') != std::string::npos) {
    problem = "--mqtt takes no login in the URL (it would show in ps and in logs): set ZQ_MQTT_USERNAME and "
              "ZQ_MQTT_PASSWORD, or give --mqtt-password-file";
    return std::nullopt;
  }
  static const std::regex form(R"(^(mqtts?)://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)(?::([0-9]{1,5}))?/?$)");
  std::smatch match;
  if (!std::regex_match(url, match, form)) {
    problem = fmt::format("--mqtt: \"{}\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]", url);
    return std::nullopt;
  }
  BrokerAddress address;
  address.tls = match[1] == "mqtts";
  address.host = match[2].str();
  if (address.host.front() == '[') address.host = address.host.substr(1, address.host.size() - 2);
  address.port = address.tls ? 8883 : 1883;
  if (match[3].matched) {
    address.port = std::stoi(match[3].str());
    if (address.port < 1 || address.port > 65535) {
      problem = fmt::format("--mqtt: the port of \"{}\" is not from 1 to 65535", url);
      return std::nullopt;
    }
  }
  return address;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(30);
constexpr int kKeepAlive = 30;  // seconds
// A broker that takes the connection but gives no welcome within this is taken as down.
constexpr auto kWelcomeWait = std::chrono::seconds(10);

std::string error_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// Why the socket of an attempt still waiting for the broker's welcome is dead, or empty while it
// may still come. libmosquitto 2.0 takes a TLS handshake that fails on a refused or reset
// connection for one still under way: mosquitto_loop keeps returning success and writes the
// handshake again to the dead socket at once, every time, until its keep-alive runs out.
std::string dead_attempt(mosquitto* mosq) {
  const int fd = mosquitto_socket(mosq);
  if (fd < 0) return {};
  pollfd watch{fd, POLLRDHUP, 0};
  if (::poll(&watch, 1, 0) != 1) return {};
  // Closed with nothing left to read: whatever the broker said has been taken in already.
  int unread = 0;
  const bool closed = (watch.revents & (POLLHUP | POLLERR)) != 0 ||
                      ((watch.revents & POLLRDHUP) != 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0);
  if (!closed) return {};
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) return std::strerror(error);
  return "refused or closed before the broker answered";
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

struct MqttClient::Impl {
  MqttOptions options;
  MqttHandlers handlers;
  mosquitto* mosq = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::string final_topic, final_payload;
  std::atomic<bool> connected{false};
  std::string last_failure;  // network thread only: the first failure since the last success

  void failed(const std::string& why) {
    connected = false;
    if (!last_failure.empty()) return;  // one line per outage, not one per try
    last_failure = why;
    if (handlers.connection_failed) handlers.connection_failed(why);
  }

  static void on_connect(mosquitto*, void* self, int rc) {
    auto& impl = *static_cast<Impl*>(self);
    if (rc != 0) {
      impl.failed(fmt::format("the broker refused the connection: {}",
                              rc >= 128 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
      return;
    }
    impl.connected = true;
    impl.last_failure.clear();
    if (impl.handlers.connected) impl.handlers.connected();
  }

  static void on_disconnect(mosquitto*, void* self, int rc) {
    auto& impl = *static_cast<Impl*>(self);
    // A connection that never got the broker's welcome is told by the network thread as one
    // that could not be made.
    const bool was_connected = impl.connected.exchange(false);
    if (rc != 0 && was_connected && !impl.stopping_now())
      impl.failed(fmt::format("the connection to {} was lost", impl.options.broker.text()));
  }

  static void on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto& impl = *static_cast<Impl*>(self);
    if (!impl.handlers.message || message == nullptr || message->topic == nullptr) return;
    // A payload past this is refused by the sink; only its size matters then.
    constexpr int kKeep = 4096;
    const int length = std::min(message->payloadlen, kKeep + 1);
    std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(std::max(0, length)));
    impl.handlers.message(message->topic, payload, message->retain);
  }

  bool stopping_now() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // The network thread: connects, runs the protocol, and after a failure waits (1 s, doubling up
  // to 30 s) before trying again, until stop().
  void run() {
    bool first = true;
    auto delay = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
    bool open = false;
    bool was_connected = false;  // this connection got as far as the broker's welcome
    auto attempt_start = Clock::now();
    while (!stopping_now()) {
      if (!open) {
        const int rc = first ? mosquitto_connect_async(mosq, options.broker.host.c_str(), options.broker.port, kKeepAlive)
                             : mosquitto_reconnect_async(mosq);
        first = false;
        attempt_start = Clock::now();
        if (rc == MOSQ_ERR_SUCCESS) {
          open = true;
        } else {
          failed(fmt::format("cannot connect to {}: {}", options.broker.text(), error_text(rc)));
          std::unique_lock lock(mutex);
          wake.wait_for(lock, delay, [&] { return stopping; });
          delay = std::min<Clock::duration>(delay * 2, kLongestRetry);
          continue;
        }
      }
      const int rc = mosquitto_loop(mosq, 250, 1);
      if (connected) {
        delay = kFirstRetry;
        was_connected = true;
      }
      std::string dead;
      if (rc == MOSQ_ERR_SUCCESS && !was_connected) {
        dead = dead_attempt(mosq);
        if (dead.empty() && Clock::now() - attempt_start > kWelcomeWait) dead = "the broker did not answer";
        // The socket stays libmosquitto's (closed on the next try); the broker is told it is over.
        if (!dead.empty()) ::shutdown(mosquitto_socket(mosq), SHUT_RDWR);
      }
      if (rc != MOSQ_ERR_SUCCESS || !dead.empty()) {
        open = false;
        const std::string why = dead.empty() ? error_text(rc) : dead;
        if (!stopping_now())
          failed(was_connected ? fmt::format("the connection to {} was lost ({})", options.broker.text(), why)
                               : fmt::format("cannot connect to {}: {}", options.broker.text(), why));
        was_connected = false;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, delay, [&] { return stopping; });
        delay = std::min<Clock::duration>(delay * 2, kLongestRetry);
      }
    }
    // A clean stop: the last word, then DISCONNECT, both written before the socket closes.
    if (open && connected) {
      mosquitto_publish(mosq, nullptr, final_topic.c_str(), static_cast<int>(final_payload.size()),
                        final_payload.data(), 1, true);
      mosquitto_disconnect(mosq);
      const auto until = Clock::now() + std::chrono::milliseconds(800);
      while (Clock::now() < until && mosquitto_loop(mosq, 50, 1) == MOSQ_ERR_SUCCESS) {
      }
    }
    connected = false;
  }
};

MqttClient::MqttClient(MqttOptions options, MqttHandlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handlers = std::move(handlers);
}

MqttClient::~MqttClient() {
  if (impl_->thread.joinable()) stop(impl_->options.will_topic, impl_->options.will_payload);
  if (impl_->mosq != nullptr) mosquitto_destroy(impl_->mosq);
}

std::string MqttClient::start() {
  library_init();
  auto& impl = *impl_;
  const auto& options = impl.options;
  impl.mosq = mosquitto_new(options.client_id.c_str(), true, &impl);
  if (impl.mosq == nullptr) return fmt::format("cannot make an MQTT client: {}", std::strerror(errno));
  // Version 5 lets the service see whether a command was published retained.
  mosquitto_int_option(impl.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(impl.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  // Publishing goes through the network thread, which is ours.
  mosquitto_threaded_set(impl.mosq, true);
  if (!options.username.empty()) {
    const int rc = mosquitto_username_pw_set(impl.mosq, options.username.c_str(),
                                             options.password.empty() ? nullptr : options.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fmt::format("cannot use the broker login: {}", error_text(rc));
  }
  if (!options.will_topic.empty()) {
    const int rc = mosquitto_will_set(impl.mosq, options.will_topic.c_str(), static_cast<int>(options.will_payload.size()),
                                      options.will_payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) return fmt::format("cannot set the last will: {}", error_text(rc));
  }
  if (options.broker.tls) {
    int rc = MOSQ_ERR_SUCCESS;
    if (!options.ca_file.empty()) {
      rc = mosquitto_tls_set(impl.mosq, options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    } else {
      rc = mosquitto_int_option(impl.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
    if (rc != MOSQ_ERR_SUCCESS) return fmt::format("cannot set up TLS for the broker: {}", error_text(rc));
    // The broker's certificate and its name are checked: never insecure.
    mosquitto_tls_insecure_set(impl.mosq, false);
  }
  mosquitto_connect_callback_set(impl.mosq, &Impl::on_connect);
  mosquitto_disconnect_callback_set(impl.mosq, &Impl::on_disconnect);
  mosquitto_message_callback_set(impl.mosq, &Impl::on_message);
  impl.thread = std::thread([&impl] { impl.run(); });
  return {};
}

void MqttClient::publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
  if (!impl_->connected || impl_->mosq == nullptr) return;
  mosquitto_publish(impl_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
}

void MqttClient::subscribe(const std::string& pattern, int qos) {
  if (impl_->mosq == nullptr) return;
  // No-local: the service's own clearing of a retained command does not come back to it.
  mosquitto_subscribe_v5(impl_->mosq, nullptr, pattern.c_str(), qos,
                         MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_NO_LOCAL, nullptr);
}

void MqttClient::stop(const std::string& topic, const std::string& payload) {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    impl.final_topic = topic;
    impl.final_payload = payload;
  }
  impl.wake.notify_all();
  if (impl.thread.joinable()) impl.thread.join();
}

}  // namespace zqtools::serve
