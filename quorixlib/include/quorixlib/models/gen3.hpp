#pragma once
// The third generation (hardware 3.0 to 3.9, Plugrid v2 (ZQ3.5), the DC/DC
// converter): JSON documents under "/json/" and CGI commands on "/outs.cgi",
// "/stm.cgi" and "/inpa.cgi". Output and input negation are learned from the
// documents ("out_negation", "iDNegation1".. in _context).
#include <cstdint>
#include <string>
#include <vector>

#include "quorixlib/models/device_model.hpp"

namespace quorixlib {

// ZQ HW 3.0; the base of the generation.
class ZQ_HW_30 : public DeviceModel {
  QUORIX_MODEL_CLASS(ZQ_HW_30, DeviceModel)
 public:
  // Parser hooks, run in this order on every processed document.
  void _parse_outs(Document& data, const std::string& path);
  void _parse_diffs(Document& data, const std::string& path);
  void _parse_custom_readings(Document& data, const std::string& path);
  void _parse_inpd(Document& data, const std::string& path);

  // One diff reading scaled like the sensor it is computed from; a diff
  // that takes another diff as its source takes that one's scale, followed
  // at most `depth` deep (0 beyond).
  static double _parse_diff(double value, std::int64_t source, const std::vector<std::int64_t>& diffsel,
                            int depth = 3);

 protected:
  std::string _set_out(const Value& index, const Value& value) override;
  std::string _set_pwm(const Value& index, const Value& value) override;
  std::string _set_pwm_duty(const Value& index, const Value& value) override;
  std::string _set_pwm_freq(const Value& index, const Value& value) override;
  std::string _set_ds(const Value& index, const Value& value) override;
  std::vector<std::string> _get_all() override;
  std::string _reset_to_defaults() override;
  std::string _restart() override;
  DsIdRead _get_ds_id() override;
  // Inputs 1 to 6; the calibration and multiplier parts only when given.
  std::string _set_analog_input(const Value& index, const Value& sensor, const Value& calibration,
                                const Value& multiplier) override;
};

// ZQ HW 3.5: event variables; input negation applied by the library only
// below software 1.49 (later software reports the inputs already negated).
class ZQ_HW_35 : public ZQ_HW_30 {
  QUORIX_MODEL_CLASS(ZQ_HW_35, ZQ_HW_30)
 public:
  void _parse_inpd(Document& data, const std::string& path);

 protected:
  std::string _set_var(const Value& index, const Value& value) override;
  std::vector<std::string> _get_all() override;
};

class ZQ_HW_39 : public ZQ_HW_35 {
  QUORIX_MODEL_CLASS(ZQ_HW_39, ZQ_HW_35)
};

class ZQ_HW_35_PS : public ZQ_HW_35 {
  QUORIX_MODEL_CLASS(ZQ_HW_35_PS, ZQ_HW_35)
};

class ZQ_HW_35_DCDC : public ZQ_HW_35 {
  QUORIX_MODEL_CLASS(ZQ_HW_35_DCDC, ZQ_HW_35)
};

}  // namespace quorixlib
