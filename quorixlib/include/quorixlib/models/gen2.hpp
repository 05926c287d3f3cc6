#pragma once
// The second generation (hardware 2.0 and 2.5): flat XML status documents
// ("/st0.xml", "/board.xml", "/st2.xml") and commands on "/outs.cgi" and
// "/ind.cgi". Output levels are learned and sent through the model's
// inversion and the device's own negation ("out_negation" in _context).
#include <string>

#include "quorixlib/models/device_model.hpp"

namespace quorixlib {

// Plugrid v1 (ZQ2.0); the base of the generation.
class ZQ_HW_20_PS : public DeviceModel {
  QUORIX_MODEL_CLASS(ZQ_HW_20_PS, DeviceModel)
 public:
  // The five-socket Plugrid v1: exactly this class, software "6.12a".
  bool is_5_socket_ps() const;

  Document& _get(Document& data, const std::string& path, const KeySet& skip_keys,
                 bool remove_mapped_keys) override;
  void _parse_outs(Document& data, const std::string& path);

 protected:
  std::string _set_out(const Value& index, const Value& value) override;
  std::vector<std::string> _get_all() override;
};

// ZQ HW 2.0: the board with PWM, analog inputs and DS sensors.
class ZQ_HW_20 : public ZQ_HW_20_PS {
  QUORIX_MODEL_CLASS(ZQ_HW_20, ZQ_HW_20_PS)

 protected:
  std::string _set_pwm(const Value& index, const Value& value) override;
  std::string _set_pwm_duty(const Value& index, const Value& value) override;
  std::string _set_pwm_freq(const Value& index, const Value& value) override;
  std::string _set_ds(const Value& index, const Value& value) override;
  DsIdRead _get_ds_id() override;
};

// ZQ HW 2.5: behaves as ZQ HW 2.0 (the device has four PWM channels).
class ZQ_HW_25 : public ZQ_HW_20 {
  QUORIX_MODEL_CLASS(ZQ_HW_25, ZQ_HW_20)
};

// Plugrid v2 (ZQ2.5): outputs not inverted.
class ZQ_HW_25_PS : public ZQ_HW_20_PS {
  QUORIX_MODEL_CLASS(ZQ_HW_25_PS, ZQ_HW_20_PS)
};

}  // namespace quorixlib
