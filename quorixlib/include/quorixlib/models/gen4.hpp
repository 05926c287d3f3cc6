#pragma once
// The fourth generation (ZQ HW 4.0, ovPDU, ZQ HW 4.0 mini, ZQ Energy
// Monitor): flat JSON documents under "/api/v1/". Settings are read from
// "/api/v1/read/set/?GROUPS", readings from "/api/v1/read/status/?GROUPS",
// and every change is a GET of "/api/v1/save/?" with assignments. Indices
// travel as given, counted from 1. The devices' own keys pass through almost
// unchanged; the output step reads the outputs through the device's own
// negation ("out_negation" in _context, learned from outNegation).
#include <string>
#include <vector>

#include "quorixlib/models/device_model.hpp"

namespace quorixlib {

// ZQ HW 4.0: the board with outputs, PWM channels and inputs; the base of the
// generation.
class ZQ_HW_40 : public DeviceModel {
  QUORIX_MODEL_CLASS(ZQ_HW_40, DeviceModel)
 public:
  // Learns the negation from outNegation, then reads out1 ... through it.
  void _parse_outs(Document& data, const std::string& path);

 protected:
  std::string _set_out(const Value& index, const Value& value) override;
  std::string _set_pwm(const Value& index, const Value& value) override;
  std::string _set_pwm_duty(const Value& index, const Value& value) override;
  std::string _set_pwm_freq(const Value& index, const Value& value) override;
  std::string _set_var(const Value& index, const Value& value) override;
  std::string _set_ds(const Value& index, const Value& value) override;
  std::vector<std::string> _get_all() override;
  std::string _reset_to_defaults() override;
  std::string _restart() override;
  DsIdRead _get_ds_id() override;
};

// ovPDU: seven switched sockets, no PWM channels.
class OVPDU : public ZQ_HW_40 {
  QUORIX_MODEL_CLASS(OVPDU, ZQ_HW_40)

 protected:
  std::vector<std::string> _get_all() override;
};

// ZQ HW 4.0 mini: sensors only, no outputs.
class ZQ_HW_40_mini : public ZQ_HW_40 {
  QUORIX_MODEL_CLASS(ZQ_HW_40_mini, ZQ_HW_40)

 protected:
  std::vector<std::string> _get_all() override;
};

// ZQ Energy Monitor: a three-phase meter with five outputs; outputs 2 to 4
// run in PWM mode, output 5 as a 0 to 10 V output. No output negation.
class ZQ_EM : public ZQ_HW_40 {
  QUORIX_MODEL_CLASS(ZQ_EM, ZQ_HW_40)

 protected:
  std::string _set_pwm_duty(const Value& index, const Value& value) override;
  std::string _set_pwm_freq(const Value& index, const Value& value) override;
  std::vector<std::string> _get_all() override;
  std::string _set_out_level(const Value& value) override;
};

}  // namespace quorixlib
