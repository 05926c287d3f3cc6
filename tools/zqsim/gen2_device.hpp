#pragma once
// The second generation's web interface state: output levels kept as the
// device reports them (inverted where the model inverts, and once more while
// the device's own negation is on), PWM channels, DS sensors, and the three
// XML status documents built from that state.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device.hpp"

namespace zqsim {

class SecondGenDevice {
 public:
  explicit SecondGenDevice(const DeviceConfig& config);

  // The elements of "/st0.xml", "/board.xml" or "/st2.xml", in order;
  // absent for other paths.
  using Items = std::vector<std::pair<std::string, std::string>>;
  std::optional<Items> document(std::string_view path) const;
  // "/outs.cgi": out=DIGITS toggles, outN=LEVEL sets a level as sent.
  void outs(const std::vector<std::pair<std::string, std::string>>& params);
  // "/ind.cgi": pwm/pwmN, pwmd/pwmdN (tenths), pwmf, ds (0: look for a new sensor).
  void ind(const std::vector<std::pair<std::string, std::string>>& params);

  // The model class this device plays (ZQ_HW_20_PS, ZQ_HW_20, ZQ_HW_25, ZQ_HW_25_PS).
  const std::string& model() const { return model_; }

 private:
  Items st0() const;
  Items board() const;
  Items st2() const;
  bool five_socket() const { return model_ == "ZQ_HW_20_PS" && config_.sw == "6.12a"; }
  bool board_model() const { return model_ == "ZQ_HW_20" || model_ == "ZQ_HW_25"; }
  int outputs() const { return five_socket() ? 5 : 6; }

  const DeviceConfig config_;
  std::string model_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  int wire_[6] = {};   // the levels as the device reports them
  bool negation_;      // the device's own negation (out6 reads 0)
  int pwm_[4] = {};
  std::string duty_[4] = {"500", "0", "0", "0"};  // tenths of a percent, as sent
  std::string freq_ = "2600";
  std::string detected_;  // ID found by the last sensor search
  std::string assigned_[6];
};

}  // namespace zqsim
