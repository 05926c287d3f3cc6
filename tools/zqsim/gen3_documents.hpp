#pragma once
// The third generation's web interface: the JSON documents under "/json/"
// and the CGI commands ("/outs.cgi", "/stm.cgi", "/inpa.cgi") that change the
// device's state. Which keys a document carries depends on the model (ZQ HW
// 3.0, 3.5, 3.9, Plugrid v2, DC/DC converter) and on the software version, as
// on the real devices: the Modbus readings moved from sdm1..sdm14 to the sdm
// list, to modbusMapping/modbusReadings and at last to customReadings; the
// diff readings went from sensor-scaled with diffsel to thousandths.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.hpp"

namespace zqsim {

class Device;

class ThirdGeneration {
 public:
  // Which of the five third-generation models the device plays.
  enum class Kind { hw30, hw35, hw39, ps, dcdc };

  explicit ThirdGeneration(const DeviceConfig& config);

  Kind kind() const { return kind_; }

  // The document at `path` ("/json/all.json", ...); absent when the device
  // has no such document (the web server then answers 404).
  std::optional<nlohmann::ordered_json> document(std::string_view path) const;

  // Carries out the commands of one CGI request. Parameters that the device
  // does not know, or whose value it cannot read, are ignored like the real
  // devices do. Returns the document the device answers with (absent: the
  // plain "OK" page).
  std::optional<nlohmann::ordered_json> command(std::string_view path,
                                                const std::multimap<std::string, std::string>& params);

 private:
  struct Analog {
    int sensor = 0;
    int calibration = 0;  // added to the reading, in hundredths
    int multiplier = 100; // hundredths: 100 is 1.0
  };

  void reset_settings();
  bool software_at_least(std::string_view version) const;
  // Whether the device reports its digital inputs with their negation
  // applied (newer software) or raw.
  bool applies_input_negation() const;
  int reported_inputs() const;
  int analog_reading(int index) const;
  double ds_reading(int position) const;

  void add_identity(nlohmann::ordered_json& d) const;
  void add_outputs(nlohmann::ordered_json& d) const;
  void add_inputs(nlohmann::ordered_json& d) const;
  void add_pwm(nlohmann::ordered_json& d) const;
  void add_ds(nlohmann::ordered_json& d) const;
  void add_diffs(nlohmann::ordered_json& d) const;
  void add_mapped_readings(nlohmann::ordered_json& d) const;
  nlohmann::ordered_json all() const;
  nlohmann::ordered_json outputs_answer() const;

  const DeviceConfig config_;
  const Kind kind_;
  mutable std::mutex mutex_;

  int outputs_ = 0;  // as the device reports and takes them (inverted when outnn is set)
  int outnn_ = 0;
  int pwm_ = 0;
  int pwm_duty_[4] = {};
  int pwm_freq_[2] = {};
  int events_ = 0;
  int inputs_ = 0;  // the physical levels of the digital inputs
  int inpdnn_ = 0;
  Analog analog_[6];
  std::string ds_ids_[8];
  std::string ds_found_;  // the ID that the last scan found, if any
  int restarts_ = 0;
};

// The third-generation state of a device, made on first use and kept while
// zqsim runs (one per device, shared by its HTTP and HTTPS listeners).
ThirdGeneration& third_generation(const Device& device);

}  // namespace zqsim
