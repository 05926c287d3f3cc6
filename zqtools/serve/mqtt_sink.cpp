/*
 * Bridges the service's devices to an MQTT broker: Home Assistant discovery configs, an
 * availability topic and a state document for each device, and commands taken on
 * prefix/<id>/<object>/set. The MqttClient handlers run on its network thread and only post to the
 * io_context with a weak pointer, so every Device is touched on the loop alone. A read goes
 * device_read, refresh_entities, then publish_configs, publish_availability and publish_state; on
 * each connection everything is sent again in batches. start needs the sink owned by a shared_ptr,
 * else weak_from_this is empty and no handler ever reaches it.
 */
#include "serve/mqtt_sink.hpp"

// GCC 12 mistakes the matched operator new/delete of asio::awaitable frames for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <cmath>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/text.hpp"
#include "serve/log_sink.hpp"

namespace zqtools::serve {
namespace {

using J = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Bounds the set of topics already logged: past the cap, retained commands are still cleared, just
// not logged, so many distinct topics cannot grow the set without end.
constexpr std::size_t kMaxRetainedLogged = 1000;
// With an interval of 5 s, an unchanged state document is still sent once 50 s have passed since
// the last one.
constexpr int kStateEvery = 10;  // intervals: state is published at least this often

// A payload as a log line or an error shows it: escaped and short.
std::string shown(const std::string& payload) {
  // The cut comes before escaping, so 40 raw bytes are kept; a 50-byte payload shows those,
  // escaped, then "...".
  std::string text = quorixlib::text::escaped(payload.substr(0, 40));
  if (payload.size() > 40) text += "...";
  return "\"" + text + "\"";
}

// The commands, each a coroutine of its own so that its arguments live in its frame.
asio::awaitable<Document> switch_output(quorixlib::DeviceModel& model, int index, int value) {
  co_return co_await model.async_set_out(index, value);
}
asio::awaitable<Document> set_duty(quorixlib::DeviceModel& model, int index, double value) {
  // A whole percentage travels as a whole number, as `set duty` sends it.
  Document duty = std::floor(value) == value ? Document(static_cast<std::int64_t>(value)) : Document(value);
  co_return co_await model.async_set_pwm_duty(index, duty);
}
asio::awaitable<Document> restart(quorixlib::DeviceModel& model) { co_return co_await model.async_restart(); }

// Only a whole fixed-notation number is taken: "12.5" and "-3" pass, while "1e2", " 5", "5x" and
// an empty text are refused, and isfinite refuses any infinity or NaN.
std::optional<double> number_of(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Compared in refresh_entities: discovery configs are marked for sending again only when this text
// changes.
std::string signature_of(const DeviceState& state, const std::vector<Entity>& entities) {
  std::string text = fmt::format("{}|{}|{}|{}|{}|{}|", state.model, state.hardware_version, state.software_version,
                                 state.name, state.mac, state.schema + state.address + std::to_string(state.port));
  for (const auto& entity : entities) {
    text += entity.component;
    text += ':';
    text += entity.object;
    if (entity.kind == EntityKind::output) {
      // The output's own name is part of its config.
      for (const char* suffix : {"_name", "Name"})
        if (auto it = state.reading.find(entity.key + suffix); it != state.reading.end() && it->is_string())
          text += "=" + it->get<std::string>();
    }
    text += ';';
  }
  return text;
}

// Everything that a device's entities and their signature are made from,
// written into `out`: identity, what the model offers, and each member of
// the reading with its kind (and a text's value: an output's name). Each
// field carries its length, so that no two states give the same text.
void write_entity_inputs(std::string& out, const DeviceState& state) {
  // The buffer is reused from read to read, so it must start empty.
  out.clear();
  for (const std::string* field : {&state.model, &state.hardware_version, &state.software_version, &state.name,
                                   &state.mac, &state.schema, &state.address})
    append_with_length(out, *field);
  append_with_length(out, std::to_string(state.port));
  out += state.can_switch_outputs ? 'o' : '-';
  out += state.can_set_pwm_duty ? 'p' : '-';
  out += state.can_restart ? 'r' : '-';
  // For a reading that is not an object, only identity and capabilities count.
  if (!state.reading.is_object()) return;
  for (const auto& [key, value] : state.reading.get_ref<const Document::object_t&>()) {
    append_with_length(out, key);
    // A number counts only as a kind, so a read with new values gives the same text and
    // refresh_entities stops early.
    if (value.is_number()) {
      out += 'n';
    } else if (value.is_string()) {
      out += 's';
      append_with_length(out, value.get_ref<const std::string&>());
    } else {
      out += value.is_boolean() ? 'b' : 'x';
    }
  }
}

}  // namespace

MqttSink::MqttSink(asio::io_context& io, Core& core, MqttSinkOptions options)
    : io_(io), core_(core), options_(std::move(options)), republish_timer_(io) {}

MqttSink::~MqttSink() { stop(); }

std::string MqttSink::start() {
  // The broker publishes this retained "offline" if the connection is lost without a clean stop;
  // stop sends the same value itself.
  options_.client.will_topic = options_.topics.bridge_availability();
  options_.client.will_payload = "offline";
  std::weak_ptr<MqttSink> weak = weak_from_this();
  auto& io = io_;
  MqttHandlers handlers{
      .connected =
          [weak, &io] {
            asio::post(io, [weak] {
              if (auto self = weak.lock()) self->on_connected();
            });
          },
      .connection_failed =
          [weak, &io](const std::string& why) {
            asio::post(io, [weak, why] {
              auto self = weak.lock();
              if (!self) return;
              // Clearing connected_ on the loop makes every publish path and republish_some stand
              // still until on_connected.
              self->connected_ = false;
              log_line(fmt::format("mqtt: {}; trying again (at most 30 s apart)", why));
            });
          },
      .message =
          [weak, &io](const std::string& topic, const std::string& payload, bool retained) {
            asio::post(io, [weak, topic, payload, retained] {
              if (auto self = weak.lock()) self->on_message(topic, payload, retained);
            });
          },
  };
  // The client gets a copy of the options, which now include the will.
  client_ = std::make_unique<MqttClient>(options_.client, std::move(handlers));
  return client_->start();
}

void MqttSink::stop() {
  // Can run twice (the destructor calls it): the client is gone after the first. client_->stop
  // joins the network thread, so no new handler can be posted after it.
  if (!client_) return;
  client_->stop(options_.topics.bridge_availability(), "offline");
  client_.reset();
  connected_ = false;
  // The waiting timer callback then gets an error and does not go on.
  republish_timer_.cancel();
}

void MqttSink::on_connected() {
  // A connection posted before stop arrives with client_ already reset and is ignored.
  if (!client_) return;
  connected_ = true;
  log_line(fmt::format("mqtt: connected to {}", options_.client.broker.text()));
  // A new session every time: nothing queued for the service while it was away is replayed.
  client_->subscribe(options_.topics.prefix + "/+/+/set", 1);
  client_->publish(options_.topics.bridge_availability(), "online", true);
  // Topics cleared while disconnected are sent now: an empty retained payload removes the retained
  // message.
  for (const auto& topic : pending_clears_) client_->publish(topic, "", true);
  pending_clears_.clear();
  // The queue is built afresh, so a reconnection in the middle of a republish does not send a
  // device twice.
  republish_.clear();
  for (const auto& [host, device] : devices_)
    if (!device.id.empty()) republish_.push_back(host);
  republish_some();
}

void MqttSink::republish_some() {
  // A few devices a turn, with a pause between turns: the loop goes on reading and taking
  // commands meanwhile, and what waits to be sent stays short.
  constexpr std::size_t kPerTurn = 20;
  // With 45 devices: 20, 20, then 5, in three turns 10 ms apart; a lost connection stops it, and
  // the next on_connected starts over.
  for (std::size_t n = 0; n < kPerTurn && connected_ && !republish_.empty(); ++n) {
    const auto it = devices_.find(republish_.front());
    republish_.pop_front();
    // A host may have been removed, or its id cleared, since it was queued.
    if (it != devices_.end() && !it->second.id.empty()) publish_all(it->second);
  }
  if (!connected_ || republish_.empty()) return;
  republish_timer_.expires_after(std::chrono::milliseconds(10));
  republish_timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
    if (auto self = weak.lock(); self && !error) self->republish_some();
  });
}

void MqttSink::publish_all(Device& device) {
  // Configs and state wait for the first good read; availability can already come from
  // device_down.
  if (device.read_once) publish_configs(device, true);
  if (!device.availability.empty()) publish_availability(device, device.availability, true);
  if (device.read_once) publish_state(device, true);
}

void MqttSink::refresh_entities(Device& device) {
  // A read mostly brings new values only: when nothing that the entities are
  // made from changed, neither did they.
  thread_local std::string inputs;  // kept for its room: written for every read
  write_entity_inputs(inputs, device.state);
  // The inputs are the cheap test; entities and signature are built only when they change.
  if (inputs == device.inputs) return;
  device.inputs = inputs;
  auto entities = device_entities(device.state);
  auto signature = signature_of(device.state, entities);
  // The inputs can change without the signature (a text that is not an output's name); then the
  // entities are kept.
  if (signature == device.signature) return;
  device.signature = std::move(signature);
  device.entities = std::move(entities);
  device.configs_dirty = true;
}

void MqttSink::publish_configs(Device& device, bool always) {
  if (!connected_ || !options_.topics.ha_discovery) return;
  // always comes from publish_all after a connection, when every config must go again.
  if (!device.configs_dirty && !always) return;
  std::set<std::string> now;
  const J block = device_block(device.state, device.id);
  for (const auto& entity : device.entities) {
    const std::string topic = options_.topics.config(entity.component, device.id, entity.object);
    const J config = discovery_config(device.state, device.id, entity, options_.topics, block);
    // Invalid UTF-8 in a text is replaced instead of throwing.
    client_->publish(topic, config.dump(-1, ' ', false, J::error_handler_t::replace), true);
    now.insert(topic);
  }
  // Entities that the device no longer has (it came back as another model) go away.
  for (const auto& topic : device.config_topics)
    if (!now.contains(topic)) client_->publish(topic, "", true);
  device.config_topics = std::move(now);
  device.configs_dirty = false;
}

void MqttSink::publish_state(Device& device, bool always) {
  if (!connected_) return;
  std::string payload = state_document(device.state).dump(-1, ' ', false, J::error_handler_t::replace);
  const auto now = Clock::now();
  if (!always && payload == device.last_state && now - device.state_time < options_.interval * kStateEvery) return;
  client_->publish(options_.topics.device(device.id, "state"), payload, true);
  device.last_state = std::move(payload);
  device.state_time = now;
}

void MqttSink::publish_availability(Device& device, const std::string& value, bool always) {
  // Kept even while disconnected, so publish_all sends the right value after the next connection.
  const bool changed = device.availability != value;
  device.availability = value;
  if (connected_ && (changed || always))
    client_->publish(options_.topics.device(device.id, "availability"), value, true);
}

void MqttSink::clear(Device& device) {
  if (device.id.empty()) return;
  // Configs, availability and state all go; while disconnected they wait in pending_clears_ for
  // on_connected.
  std::vector<std::string> topics(device.config_topics.begin(), device.config_topics.end());
  topics.push_back(options_.topics.device(device.id, "availability"));
  topics.push_back(options_.topics.device(device.id, "state"));
  for (const auto& topic : topics) {
    if (connected_) client_->publish(topic, "", true);
    else pending_clears_.insert(topic);
  }
  device.config_topics.clear();
}

void MqttSink::device_read(const DeviceState& state, ReadResult result) {
  // operator[] makes an entry even for a failed read.
  auto& device = devices_[state.host];
  if (result != ReadResult::ok) return;  // device_down says offline
  assign_in_place(device.state, state);
  device.read_once = true;
  // The old topics are cleared under the old id first; the caches are emptied so the signature,
  // state and availability all count as changed and are sent under the new id.
  if (const std::string id = device_id(state); id != device.id) {
    // The device told its MAC address (or another one): its topics move.
    clear(device);
    device.id = id;
    device.signature.clear();
    device.inputs.clear();
    device.last_state.clear();
    device.availability.clear();
  }
  refresh_entities(device);
  publish_configs(device, false);
  publish_availability(device, "online", false);
  // force_state is set after a command succeeds, so its answer is sent even when unchanged.
  publish_state(device, device.force_state);
  device.force_state = false;
}

void MqttSink::device_up(const DeviceState&) {}

void MqttSink::device_down(const DeviceState& state, const std::string&) {
  auto& device = devices_[state.host];
  // A device down before any good read still gets an id, so "offline" can go out; read_once stays
  // false, so neither configs nor state are sent.
  if (device.id.empty()) {
    device.state = state;
    device.id = device_id(state);
  }
  publish_availability(device, "offline", false);
}

void MqttSink::device_removed(const std::string& host) {
  auto it = devices_.find(host);
  if (it == devices_.end()) return;
  // Cleared before erasing, so the device's retained topics leave the broker.
  clear(it->second);
  devices_.erase(it);
}

MqttSink::Device* MqttSink::by_id(const std::string& id) {
  for (auto& [host, device] : devices_)
    if (device.id == id) return &device;
  return nullptr;
}

void MqttSink::refuse(const Device& device, const std::string& why, bool failed) {
  log_line(fmt::format("{}: MQTT command {}: {}", device.state.host, failed ? "failed" : "refused", why));
  // Not retained: the error goes only to those listening now.
  if (connected_) client_->publish(options_.topics.device(device.id, "error"), why, false);
}

void MqttSink::on_message(const std::string& topic, const std::string& payload, bool retained) {
  if (!client_) return;
  const std::string head = options_.topics.prefix + "/";
  // The size check keeps the substr below in range; "zq//set" passes and then fails for want of a
  // slash.
  if (!topic.starts_with(head) || !topic.ends_with("/set") || topic.size() < head.size() + 4) return;
  const std::string rest = topic.substr(head.size(), topic.size() - head.size() - 4);
  const auto slash = rest.find('/');
  // Exactly one slash: zq/abc/out3/set gives id "abc" and object "out3".
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return;
  const std::string id = rest.substr(0, slash), object = rest.substr(slash + 1);

  if (retained) {
    // It would be carried out again at every reconnect and restart: never at all, and it goes.
    if (payload.empty()) return;
    if (retained_logged_.size() < kMaxRetainedLogged && retained_logged_.insert(topic).second)
      log_line(fmt::format("mqtt: {}: a retained command is never carried out; cleared it",
                           quorixlib::text::escaped(topic)));
    // The empty retained payload removes the command from the broker.
    client_->publish(topic, "", true);
    return;
  }
  if (payload.empty()) return;  // a retained command being cleared by someone
  Device* device = by_id(id);
  // The refusal reaches the device's error topic only when the id names a known device.
  if (payload.size() > kMaxCommandPayload) {
    log_line(fmt::format("mqtt: {}: a command of {} bytes or more is refused unread", quorixlib::text::escaped(topic),
                         payload.size()));
    if (device) refuse(*device, fmt::format("{}: the command is longer than {} bytes", object, kMaxCommandPayload));
    return;
  }
  if (!device) {
    log_line(fmt::format("mqtt: {}: no device {} here; nothing sent", quorixlib::text::escaped(topic),
                         quorixlib::text::escaped(id)));
    return;
  }
  const Entity* entity = nullptr;
  // Sensors cannot be commanded; when several entities match, the last one wins.
  for (const auto& candidate : device->entities)
    if (candidate.object == object && candidate.kind != EntityKind::sensor) entity = &candidate;
  if (!entity) {
    refuse(*device, fmt::format("{}: no such entity to command; nothing sent", quorixlib::text::escaped(object)));
    return;
  }

  DeviceWork work;
  switch (entity->kind) {
    case EntityKind::output: {
      if (payload != "ON" && payload != "OFF") {
        refuse(*device, fmt::format("{}: {} is neither ON nor OFF; nothing sent", object, shown(payload)));
        return;
      }
      const int index = entity->index, value = payload == "ON" ? 1 : 0;
      work = [index, value](quorixlib::DeviceModel& model) { return switch_output(model, index, value); };
      break;
    }
    case EntityKind::pwm_duty: {
      const auto value = number_of(payload);
      if (!value) {
        refuse(*device, fmt::format("{}: {} is not a number; nothing sent", object, shown(payload)));
        return;
      }
      try {
        // Only QuorixValueError is caught: an out-of-range duty is refused before anything is
        // sent.
        quorixlib::check_pwm_duty(Document(*value));
      } catch (const quorixlib::QuorixValueError& error) {
        refuse(*device, fmt::format("{}: {}; nothing sent", object, error.what()));
        return;
      }
      const int index = entity->index;
      const double duty = *value;
      work = [index, duty](quorixlib::DeviceModel& model) { return set_duty(model, index, duty); };
      break;
    }
    case EntityKind::restart:
      if (payload != "PRESS") {
        refuse(*device, fmt::format("{}: {} is not PRESS; nothing sent", object, shown(payload)));
        return;
      }
      work = [](quorixlib::DeviceModel& model) { return restart(model); };
      break;
    // Already excluded above; here only so every kind is handled.
    case EntityKind::sensor:
      return;
  }

  // Copied: the callback runs later, when `device` may no longer exist.
  const std::string host = device->state.host;
  const std::string what = fmt::format("{} {}", object, shown(payload));
  std::weak_ptr<MqttSink> weak = weak_from_this();
  // The device is looked up again by host, since it may have been removed while the work ran.
  core_.run_on_device(host, std::move(work), [weak, host, what](WorkResult result) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->devices_.find(host);
    if (!result.ok) {
      if (it != self->devices_.end()) self->refuse(it->second, fmt::format("{}: {}", what, result.error), true);
      return;
    }
    log_line(fmt::format("{}: {} (MQTT)", host, what));
    // The device's own answer is what Home Assistant shows: read it at once and publish it.
    if (it != self->devices_.end()) it->second.force_state = true;
    self->core_.read_now(host);
  });
}

}  // namespace zqtools::serve
