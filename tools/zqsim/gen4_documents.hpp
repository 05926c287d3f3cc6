#pragma once
// The fourth generation's JSON interface (ZQ HW 4.0, ovPDU, ZQ HW 4.0 mini,
// ZQ Energy Monitor): the settings and status documents built from the
// groups a request names, and the "/api/v1/save/?" assignments that change
// the device's state. Which groups and keys a device has depends on its model.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.hpp"

namespace zqsim {

enum class Gen4Model { zq_hw_40, ovpdu, zq_hw_40_mini, zq_em };

// The model that a device's versions name; ZQ HW 4.0 for versions that fit
// no fourth-generation model (a device forced to gen=4).
Gen4Model gen4_model_of(const DeviceConfig& config);

// One fourth-generation device's settings and readings. Thread-safe: its
// plain and its TLS listener share it.
class Gen4Device {
 public:
  using Json = nlohmann::ordered_json;
  // Assignments as the request carries them, in order.
  using Assignments = std::vector<std::pair<std::string, std::string>>;

  explicit Gen4Device(const DeviceConfig& config);

  Gen4Model model() const { return model_; }
  int outputs() const;

  // The settings document ("/api/v1/read/set/?...") or the status document
  // ("/api/v1/read/status/?...") of the named groups. Groups come in the
  // device's own order whatever the order asked; groups the model lacks and
  // unknown names give nothing.
  Json read_settings(const std::vector<std::string>& groups) const;
  Json read_status(const std::vector<std::string>& groups) const;

  struct SaveResult {
    std::optional<std::string> error;  // the first bad assignment; nothing changed then
    bool restart = false;              // "restart=1" was among them
  };
  // Checks every assignment first and applies them in order only when all
  // are valid, as the device refuses a command with a bad part as a whole.
  SaveResult save(const Assignments& assignments);

 private:
  struct State {
    std::vector<int> outs;  // as the device reports them (before negation)
    bool negation = false;
    std::vector<int> pwm = std::vector<int>(3, 0);
    std::vector<int> pwm_duty = std::vector<int>(3, 50);
    long pwm_frequency = 1000;
    std::vector<int> out_duty = std::vector<int>(3, 0);  // outputs 2 to 4 of the Energy Monitor
    std::vector<long> out_frequency{1000, 1000};         // 1: outputs 2 to 4, 2: output 5
    double out_level5 = 0.0;
    std::vector<int> vars = std::vector<int>(8, 0);
    std::vector<std::string> ds_ids = std::vector<std::string>(8);
    bool ds_search = false;
    int restarts = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  };

  State initial_state() const;
  // The first attached sensor that no position holds, when a search ran.
  std::optional<std::string> ds_read_id() const;
  std::optional<std::string> check(const std::string& key, const std::string& value) const;
  void apply(const std::string& key, const std::string& value);
  bool logically_on(int output) const;  // 1-based

  const DeviceConfig config_;
  const Gen4Model model_;
  // Attached DS sensors: ID and temperature.
  std::vector<std::pair<std::string, double>> sensors_;
  double base_;  // a per-device offset, so that a fleet does not read all alike
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace zqsim
