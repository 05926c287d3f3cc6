/*
 * Describes the fourth-generation models and the commands and reads they use. Each model has a
 * record, built once on first call, that names its parent, version rule, key table, device info
 * and hook flags; the three models below point at the ZQ_HW_40 record and change some of its
 * flags. Reading starts from _get_all, which lists a settings path and a status path. _parse_outs
 * stores the outNegation flag in _context["out_negation"], where _set_out reads it back, so output
 * commands are negated only after a document with that flag has been parsed. Commands are texts
 * built on kSave.
 */
#include "quorixlib/models/gen4.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "rules.hpp"

namespace quorixlib {
namespace {

using namespace rules;

// A "4.0" device is split by its software suffix: a version ending in "mini" fails this rule and
// matches zq_hw_40_mini_rule instead. An absent software version fails both, because
// ends_with_none returns false on it.
bool zq_hw_40_rule(const Version& hw, const Version& sw) { return is_one_of(hw, {"4.0"}) && ends_with_none(sw, {"mini"}); }
bool ovpdu_rule(const Version& hw, const Version& sw) { return is_one_of(hw, {"1.0", "1.1"}) && ends_with(sw, "ovPDU"); }
bool zq_hw_40_mini_rule(const Version& hw, const Version& sw) {
  return is_one_of(hw, {"4.0", "4.1"}) && ends_with(sw, "mini");
}
bool zq_em_rule(const Version& hw, const Version& sw) { return is_one_of(hw, {"1.0"}) && ends_with(sw, "EM"); }

// The devices keep their own keys; only identity and the particle readings
// get the unified names that the third generation uses too.
const KeyTable& gen4_table() {
  // Keys absent from this table keep their device names. The static table is built once and shared
  // by every call.
  static const KeyTable table{{
      {"netMac", "mac", text_value},
      {"softwareVersion", "software_version", text_value},
      {"hardwareVersion", "hardware_version", text_value},
      {"pm1", "pm1.0", floating_number},
      {"pm2", "pm2.5", floating_number},
      {"pm4", "pm4.0", floating_number},
      {"pm10", "pm10.0", floating_number},
  }};
  return table;
}

// Ends in "?" so each command only appends "name=value", as in kSave + "restart=1".
const std::string kSave = "/api/v1/save/?";
// Asks for four configuration groups in one read; ZQ_HW_40, OVPDU and ZQ_EM all put it first in
// their _get_all lists.
const std::string kSettings = "/api/v1/read/set/?generalConfig&outConfig&powerConfig&networkConfig";

// The truth of a JSON value as the devices' settings mean it: 0, false,
// null and empty texts, lists and objects are false.
bool truth(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Any non-empty text is true, so "0" counts as true here, while flag_value in parsers.cpp treats
  // a trimmed "0" as false.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // lists and objects
}

}  // namespace

// ---------------------------------------------------------------------------
// Class records

const ModelClass& ZQ_HW_40::model_class() {
  // The hooks map turns each command and read on with true. The parsers list names "_parse_outs",
  // and parser_hooks binds that name to the member function that runs it. The extras give 6
  // outputs for _parse_outs to read.
  static const ModelClass record{
      .name = "ZQ_HW_40",
      .parent = &DeviceModel::base_class(),
      .info = tagged("ZQ HW 4.0", DeviceFamily::ZQ, "nb40", "nb40", FWUpdateMethod::HTTP, {{"number_of_outputs", 6}}),
      .check_version = zq_hw_40_rule,
      .mapping = gen4_table(),
      .parsers = std::vector<std::string>{"_parse_outs"},
      .hooks = {{Hook::set_out, true},
                {Hook::set_pwm, true},
                {Hook::set_pwm_duty, true},
                {Hook::set_pwm_freq, true},
                {Hook::set_var, true},
                {Hook::set_ds, true},
                {Hook::get_all, true},
                {Hook::reset_to_defaults, true},
                {Hook::restart, true},
                {Hook::get_ds_id, true}},
      .parser_hooks = {{"_parse_outs", parser_hook(&ZQ_HW_40::_parse_outs)}},
      .create = create_model<ZQ_HW_40>,
  };
  return record;
}

const ModelClass& OVPDU::model_class() {
  // Sets the three PWM hooks to false and the output count to 7; the fields it leaves out are not
  // set in this record.
  static const ModelClass record{
      .name = "OVPDU",
      .parent = &ZQ_HW_40::model_class(),
      .info = tagged("ovPDU", DeviceFamily::OVPDU, "ovpdu", "ovpdu", FWUpdateMethod::HTTP, {{"number_of_outputs", 7}}),
      .check_version = ovpdu_rule,
      .hooks = {{Hook::set_pwm, false}, {Hook::set_pwm_duty, false}, {Hook::set_pwm_freq, false}},
      .create = create_model<OVPDU>,
  };
  return record;
}

const ModelClass& ZQ_HW_40_mini::model_class() {
  // The record gives 0 outputs and an explicitly empty parsers list, and it sets the output and
  // PWM hooks to false.
  static const ModelClass record{
      .name = "ZQ_HW_40_mini",
      .parent = &ZQ_HW_40::model_class(),
      .info = tagged("ZQ HW 4.0 mini", DeviceFamily::ZQ, "nb40mini", "nb40mini", FWUpdateMethod::HTTP,
                     {{"number_of_outputs", 0}}),
      .check_version = zq_hw_40_mini_rule,
      .parsers = std::vector<std::string>{},
      .hooks = {{Hook::set_out, false}, {Hook::set_pwm, false}, {Hook::set_pwm_duty, false}, {Hook::set_pwm_freq, false}},
      .create = create_model<ZQ_HW_40_mini>,
  };
  return record;
}

const ModelClass& ZQ_EM::model_class() {
  // Keeps duty and frequency on while plain PWM is off; its own _set_pwm_duty and _set_pwm_freq
  // send outDuty and outFrequency per output. It adds set_out_level for _set_out_level.
  static const ModelClass record{
      .name = "ZQ_EM",
      .parent = &ZQ_HW_40::model_class(),
      .info = tagged("ZQ Energy Monitor", DeviceFamily::EM, "zqem", "zqem", FWUpdateMethod::HTTP,
                     {{"number_of_outputs", 5}}),
      .check_version = zq_em_rule,
      .parsers = std::vector<std::string>{},
      .hooks = {{Hook::set_pwm, false},
                {Hook::set_pwm_duty, true},
                {Hook::set_pwm_freq, true},
                {Hook::set_out_level, true}},
      .create = create_model<ZQ_EM>,
  };
  return record;
}

// ---------------------------------------------------------------------------
// Reading

void ZQ_HW_40::_parse_outs(Document& data, const std::string& path) {
  // The flag is stored even when the document holds no out1, so a settings document can set
  // negation for the status document read after it and for later _set_out calls.
  if (auto negation = data.find("outNegation"); negation != data.end()) _context["out_negation"] = truth(*negation);
  if (!data.contains("out1")) return;
  const bool negated = _context.value("out_negation", false);
  // Outputs count from 1 here. The default of 0 means nothing is read when the extras give no
  // count, which is also the case for the mini's 0.
  const int outputs = class_info().extras.value("number_of_outputs", 0);
  read_outputs(data, path, 1, outputs, negated);
}

std::vector<std::string> ZQ_HW_40::_get_all() {
  return {kSettings,
          "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&pwmValues&iAValues&dsValues&i2cValues"
          "&otherSensorsValues&diffValues&iDValues&powerValues&mrValues&varValues"};
}

// Same status read as ZQ_HW_40 without pwmValues, iAValues, otherSensorsValues and mrValues.
std::vector<std::string> OVPDU::_get_all() {
  return {kSettings,
          "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&dsValues&i2cValues&diffValues"
          "&iDValues&powerValues&varValues"};
}

std::vector<std::string> ZQ_HW_40_mini::_get_all() {
  // Reads only the general and network settings, and no output, PWM or power values.
  return {"/api/v1/read/set/?generalConfig&networkConfig",
          "/api/v1/read/status/?boardValues&statusValues&timeValues&dsValues&i2cValues&otherSensorsValues"
          "&diffValues&mrValues&varValues"};
}

std::vector<std::string> ZQ_EM::_get_all() {
  // Adds meterValues to the status read and leaves out pwmValues, iAValues and iDValues.
  return {kSettings,
          "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&dsValues&i2cValues"
          "&otherSensorsValues&diffValues&powerValues&mrValues&varValues&meterValues"};
}

// The save command that starts an ID read, the status path whose dsValues hold the result, and the
// key dsReadID.
DsIdRead ZQ_HW_40::_get_ds_id() { return {kSave + "dsReadID=0", "/api/v1/read/status/?dsValues", "dsReadID"}; }

// ---------------------------------------------------------------------------
// Commands

std::string ZQ_HW_40::_set_out(const Value& index, const Value& value) {
  // With no outNegation parsed yet, the default false sends the value unnegated.
  return set_cmd_helper(*this, kSave, "out", index, value, _context.value("out_negation", false));
}

std::string ZQ_HW_40::_set_pwm(const Value& index, const Value& value) {
  return set_cmd_helper(*this, kSave, "pwm", index, value);
}

std::string ZQ_HW_40::_set_pwm_duty(const Value& index, const Value& value) {
  return set_cmd_helper(*this, kSave, "pwmDuty", index, value, false, false);
}

std::string ZQ_HW_40::_set_pwm_freq(const Value&, const Value& value) {
  // One frequency serves every PWM channel, so the index is not sent.
  if (value.is_null())
    throw QuorixUnsupported(fmt::format("{} does not support toggle for command pwmFrequency", class_name()));
  // With value 1000 the command is kSave + "pwmFrequency=1000".
  return kSave + "pwmFrequency=" + command_text(value);
}

std::string ZQ_HW_40::_set_var(const Value& index, const Value& value) {
  return set_cmd_helper(*this, kSave, "var", index, value, false, false);
}

std::string ZQ_HW_40::_set_ds(const Value& index, const Value& value) {
  return set_cmd_helper(*this, kSave, "dsID", index, value, false, false);
}

std::string ZQ_HW_40::_reset_to_defaults() { return kSave + "eeprom_reset=1"; }

std::string ZQ_HW_40::_restart() { return kSave + "restart=1"; }

std::string ZQ_EM::_set_pwm_duty(const Value& index, const Value& value) {
  return set_cmd_helper(*this, kSave, "outDuty", index, value, false, false);
}

std::string ZQ_EM::_set_pwm_freq(const Value& index, const Value& value) {
  return set_cmd_helper(*this, kSave, "outFrequency", index, value, false, false);
}

// Only the fifth output's level is set, so no index is taken.
std::string ZQ_EM::_set_out_level(const Value& value) {
  if (value.is_null())
    throw QuorixUnsupported(fmt::format("{} does not support toggle for command outLevel5", class_name()));
  // Steps of 0.1 V: the nearest tenth, always with its one decimal.
  std::optional<double> level;
  // A conversion failure is swallowed so that it is reported below with the same message as a
  // non-finite number.
  try {
    level = to_floating_number(value);
  } catch (const ConversionError&) {
  }
  if (!level || !std::isfinite(*level))
    throw QuorixValueError(fmt::format("the level {} is not one finite number", shown_value(value)));
  // 12.34 becomes "outLevel5=12.3" and 5 becomes "outLevel5=5.0".
  return kSave + fmt::format("outLevel5={:.1f}", *level);
}

}  // namespace quorixlib
