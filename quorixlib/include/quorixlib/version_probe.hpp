#pragma once
// Identifying one device over its HTTP interface with at most two requests.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quorixlib/models.hpp"
#include "quorixlib/requests.hpp"

namespace quorixlib {

// The versions of a probed device and how it answered. Callers read and
// extend it by key; keys that are not present are left out of the map.
struct VersionInfo {
  // "hardware_version", "software_version", "network_info", then (with_info)
  // the seven descriptor keys; the firmware lookup adds "path" and "new_sw".
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  // Filled when a model object was asked for (null when no model fits).
  std::optional<std::shared_ptr<DeviceModel>> device_model;

  // Throws QuorixDocumentError when the key is missing.
  const nlohmann::ordered_json& operator[](std::string_view key) const;
  bool contains(std::string_view key) const { return data.contains(key); }
  // Hardware and software version as texts (absent when missing or not a text).
  Version hardware_version() const;
  Version software_version() const;
  // Of network_info; QuorixDocumentError when it holds no such text or port number.
  std::string schema() const;
  int port() const;
};

// One request of a probe: where it went and, when it failed, why.
struct ProbeAttempt {
  std::string schema;
  int port = 0;
  std::string path;
  std::optional<std::string> error;  // the request error's message; absent when it answered
  std::optional<std::string> detail;  // the lower-level failure behind the error, when known
};

struct VersionOptions {
  int port = 80;
  std::string schema = "http";
  std::string username;
  std::string password;
  bool with_info = true;
  // Adds the model object of the identified device (get_device), created
  // with the scheme and port that answered; in the asynchronous form it
  // keeps the session.
  bool with_device = false;
  bool silent = true;
  // When set, every request of the probe is appended here, so that a caller
  // can say what was tried when the device could not be identified.
  std::vector<ProbeAttempt>* attempts = nullptr;
};

// Blocking probe: "/st2.xml" first, then the one path that the first failure
// points to. Absent when no document was obtained (with silent).
std::optional<VersionInfo> get_version(std::string_view host, const VersionOptions& options = {});

// The same on the session's loop; both requests go through `session`.
asio::awaitable<std::optional<VersionInfo>> async_get_version(std::string host, VersionOptions options = {},
                                                              requests::AsyncSession* session = nullptr);

}  // namespace quorixlib
