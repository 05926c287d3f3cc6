#pragma once
// The /devices page: per device its host, identity, whether it is up, the time
// of its last good read, its last error and its last reading as `status --json`
// prints it (secrets masked).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/core.hpp"

namespace zqtools::serve {

// Names of readings whose values are secrets (passwords, SNMP communities):
// never shown, never a label.
bool is_secret_name(std::string_view name);

// One device's entry of the page.
nlohmann::ordered_json device_entry(const DeviceState& state);

// What a device's entry shows, kept from its state.
struct PageEntry {
  std::string host, model, family, hardware_version, software_version;
  bool up = false;
  std::optional<SystemTime> last_good_read;
  std::string last_error;
  Document reading = Document::object();
};

class DevicesPageSink : public Sink {
 public:
  void device_added(const DeviceState& state) override { update(state); }
  void device_identified(const DeviceState& state) override { update(state); }
  void device_read(const DeviceState& state, ReadResult) override { update(state); }
  void device_removed(const std::string& host) override;

  // The page for GET /devices: one JSON array; safe from any thread.
  std::string page() const;

 private:
  void update(const DeviceState& state);

  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  // host -> what its entry shows. Written out when the page is asked for:
  // keeping it costs a read a fraction of writing the entry, and the page is
  // asked for far less often than a fleet is read.
  std::map<std::string, PageEntry> states_;
};

}  // namespace zqtools::serve
