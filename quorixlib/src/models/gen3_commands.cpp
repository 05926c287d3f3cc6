// The third generation's commands: GET requests on the device's CGI
// interface, composed from the library's index and value numbering.
#include <cmath>

#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/models/gen3.hpp"

namespace quorixlib {
namespace {

// "{index}{value}" with nothing between: pwmd=175 is duty 75 on PWM 1.
constexpr std::string_view kRunTogether = "{cmd_param}={index}{value}";

// Multipliers travel in hundredths. Rounded to the nearest: 0.29 * 100 is
// 28.999... in binary, and cutting it would send 28.
Value hundredths(const Value& multiplier, const Value&) {
  const double product = to_floating_number(multiplier) * 100.0;
  // Whole hundredths a command can write; beyond them llround has no answer.
  if (!(product >= -0x1p63 && product < 0x1p63))
    throw QuorixValueError(fmt::format("the multiplier {} is out of range: it travels in hundredths, so it lies "
                                       "from -92233720368547758.08 to 92233720368547758.07",
                                       shown_value(multiplier)));
  return static_cast<std::int64_t>(std::llround(product));
}

}  // namespace

std::string ZQ_HW_30::_set_out(const Value& index, const Value& value) {
  return set_cmd_helper(*this, "/outs.cgi?", "out", index, value, _context.value("out_negation", false));
}

std::string ZQ_HW_30::_set_pwm(const Value& index, const Value& value) {
  return set_cmd_helper(*this, "/outs.cgi?", "pwm", index, value);
}

std::string ZQ_HW_30::_set_pwm_duty(const Value& index, const Value& value) {
  return set_cmd_helper(*this, "/stm.cgi?", "pwmd", index, value, false, false, kRunTogether);
}

std::string ZQ_HW_30::_set_pwm_freq(const Value& index, const Value& value) {
  return set_cmd_helper(*this, "/stm.cgi?", "pwmf", index, value, false, false, kRunTogether);
}

std::string ZQ_HW_30::_set_ds(const Value& index, const Value& value) {
  return set_cmd_helper(*this, "/stm.cgi?", "dswrite", index, value, false, false, "{cmd_param}={index}:{value}");
}

std::string ZQ_HW_30::_reset_to_defaults() { return "/stm.cgi?eeprom_reset=1"; }

std::string ZQ_HW_30::_restart() { return "/stm.cgi?zq3restart=1"; }

DsIdRead ZQ_HW_30::_get_ds_id() { return {"/stm.cgi?dswrite=0", "/json/dsi2c.json", "ds_read_id"}; }

std::string ZQ_HW_30::_set_analog_input(const Value& index, const Value& sensor, const Value& calibration,
                                        const Value& multiplier) {
  // Inputs 1 to 6 travel as 0 to 5.
  const Value input = apply_index_offset(index, -1);
  std::string command = set_cmd_helper(*this, "/inpa.cgi?", "sensor", input, sensor, false, false, kRunTogether);
  // The parts are separate query parameters, joined by "&" like the pieces
  // of one part.
  if (!calibration.is_null())
    command = set_cmd_helper(*this, command + "&", "calibration", input, calibration, false, false, kRunTogether);
  if (!multiplier.is_null())
    command = set_cmd_helper(*this, command + "&", "multiplier", input, apply_index_offset(multiplier, 100, hundredths),
                             false, false, kRunTogether);
  return command;
}

std::string ZQ_HW_35::_set_var(const Value& index, const Value& value) {
  // Variables 1 to 8 travel as vout0 to vout7.
  return set_cmd_helper(*this, "/outs.cgi?", "vout", apply_index_offset(index, -1), value, false, false);
}

}  // namespace quorixlib
