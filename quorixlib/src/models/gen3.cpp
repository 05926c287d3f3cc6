/*
 * Describes the third-generation device classes. Five version rules split hardware 3.0, hardware
 * 3.5 to 4.0, and the ps and dcdc software suffixes among the classes. One shared key table,
 * narrowed for the DC/DC converter, maps the devices' keys to unified names and unpacks bit masks
 * into lists of names. ZQ_HW_30 carries the mapping, the four parsers and the command hooks;
 * ZQ_HW_35 adds set_var and its own _parse_inpd, and ZQ_HW_39, ZQ_HW_35_PS and ZQ_HW_35_DCDC sit
 * under ZQ_HW_35.
 */
#include "quorixlib/models/gen3.hpp"

#include "rules.hpp"

namespace quorixlib {
namespace {

using J = nlohmann::ordered_json;
using namespace rules;

// The software version is ignored; only hardware exactly 3.0 matches.
bool zq_hw_30_rule(const Version& hw, const Version&) { return is_one_of(hw, {"3.0"}); }
bool zq_hw_35_rule(const Version& hw, const Version& sw) {
  // Software ending in ps or dcdc is left to the two rules below. 3.9 is both the upper bound of
  // this range and the lower bound of zq_hw_39_rule, so in_range decides which of the two classes
  // it falls into.
  return in_range(hw, "3.5", "3.9") && ends_with_none(sw, {"ps", "dcdc"});
}
bool zq_hw_39_rule(const Version& hw, const Version& sw) {
  return in_range(hw, "3.9", "4.0") && ends_with_none(sw, {"ps", "dcdc"});
}
// The ps and dcdc rules both span 3.5 to 4.0, covering the ranges of ZQ_HW_35 and ZQ_HW_39, and
// differ only in the suffix.
bool zq_hw_35_ps_rule(const Version& hw, const Version& sw) { return in_range(hw, "3.5", "4.0") && ends_with(sw, "ps"); }
bool zq_hw_35_dcdc_rule(const Version& hw, const Version& sw) {
  return in_range(hw, "3.5", "4.0") && ends_with(sw, "dcdc");
}

// The key table of the whole generation: the devices' short keys, their
// unified names and conversions. Bit masks unpack into one name per bit.
const KeyTable& key_table() {
  // Built once and shared; dcdc_table starts from it. Each list entry pairs a name list with a
  // strint_to_int_list of the same length: out with 6, pwm with 4, eventVariables with 8, and ind
  // and inpdnn with 4. Board voltage and temperature scale by 100 here, where the version-2 tables
  // use 10.
  static const KeyTable table{{
      {"out0", "out0", whole_number},
      {"out1", "out1", whole_number},
      {"out2", "out2", whole_number},
      {"out3", "out3", whole_number},
      {"out4", "out4", whole_number},
      {"out5", "out5", whole_number},
      {"out", name_list("out", 6, 0), strint_to_int_list(6)},
      {"pwm", name_list("pwm", 4, 0), strint_to_int_list(4)},
      {"pwmd0", "pwmDuty0", whole_number},
      {"pwmd1", "pwmDuty1", whole_number},
      {"pwmd2", "pwmDuty2", whole_number},
      {"pwmd3", "pwmDuty3", whole_number},
      {"pwmf0", "pwmFrequency0", whole_number},
      {"pwmf1", "pwmFrequency13", whole_number},  // shared by PWM 1 to 3
      {"eventVariables", name_list("event", 8), strint_to_int_list(8)},
      {"inpp1", "iAValue1", float_div100},
      {"inpp2", "iAValue2", float_div100},
      {"inpp3", "iAValue3", float_div100},
      {"inpp4", "iAValue4", float_div100},
      {"inpp5", "iAValue5", float_div100},
      {"inpp6", "iAValue6", float_div100},
      {"ds1", "ds1", float_div10},
      {"ds2", "ds2", float_div10},
      {"ds3", "ds3", float_div10},
      {"ds4", "ds4", float_div10},
      {"ds5", "ds5", float_div10},
      {"ds6", "ds6", float_div10},
      {"ds7", "ds7", float_div10},
      {"ds8", "ds8", float_div10},
      {"dthTemp", "i2cTemp", float_div10},
      {"dthHum", "i2cHum", float_div10},
      {"bm280p", "i2cPressure", float_div100},
      {"dewPoint", "dewPoint", float_div10},
      {"pm1", "pm1.0", float_div10},
      {"pm2", "pm2.5", float_div10},
      {"pm4", "pm4.0", float_div10},
      {"pm10", "pm10.0", float_div10},
      {"co2", "co2", whole_number},
      {"ind", name_list("iDValue", 4), strint_to_int_list(4)},
      {"inpdnn", name_list("iDNegation", 4), strint_to_int_list(4)},
      {"power1", "power1", float_div1000},
      {"power2", "power2", float_div1000},
      {"power3", "power3", float_div1000},
      {"power4", "power4", float_div1000},
      {"power5", "power5", float_div1000},
      {"power6", "power6", float_div1000},
      {"energy1", "energy1", float_div1000},
      {"energy2", "energy2", float_div1000},
      {"energy3", "energy3", float_div1000},
      {"energy4", "energy4", float_div1000},
      {"energy5", "energy5", float_div1000},
      {"energy6", "energy6", float_div1000},
      {"distanceSensor", "distanceSensor", floating_number},
      {"ozon", "ozon", whole_number},
      {"hw", "hardware_version", text_value},
      {"sw", "software_version", text_value},
      {"ip4", "mac", text_value},
      {"vin", "boardVoltage", float_div100},
      {"tem", "boardTemp", float_div100},
      {"time", "time", whole_number},
      {"sname", "hostname", text_value},
      {"inpd1tim", "digital1_impulse_timer", whole_number},
      {"inpd3tim", "digital3_impulse_timer", whole_number},
      {"dsid", "ds_read_id", text_value},
      {"d0", "duralux0", float_div10},
      {"d1", "duralux1", float_div10},
      {"d2", "duralux2", float_div10},
      {"d3", "duralux3", float_div10},
      {"d4", "duralux4", float_div100},
      {"d5", "duralux5", whole_number},
      {"d6", "duralux6", whole_number},
      {"d7", "duralux7", float_div10},
      {"d8", "duralux8", whole_number},
  }};
  return table;
}

// The DC/DC converter has two outputs: its bit mask names no more, so a
// negated device does not show four outputs it lacks as on.
KeyTable dcdc_table() {
  // Only the out entry is replaced, with two names and a two-element conversion.
  return key_table().with({{"out", name_list("out", 2, 0), strint_to_int_list(2)}});
}

const std::vector<std::string>& parser_list() {
  // The same four names key parser_hooks in ZQ_HW_30. ZQ_HW_35 replaces the function behind
  // _parse_inpd without changing this list.
  static const std::vector<std::string> list{"_parse_outs", "_parse_diffs", "_parse_custom_readings", "_parse_inpd"};
  return list;
}

}  // namespace

const ModelClass& ZQ_HW_30::model_class() {
  // Of the records here, only this one and ZQ_HW_35_DCDC set a mapping. This one also sets the
  // parsers and ten hooks.
  static const ModelClass record{
      .name = "ZQ_HW_30",
      .parent = &DeviceModel::base_class(),
      .info = tagged("ZQ HW 3.0", DeviceFamily::ZQ, "nb30", "nb30", FWUpdateMethod::TFTP,
                     {{"number_of_outputs", 6}, {"number_of_digital_inputs", 4}}),
      .check_version = zq_hw_30_rule,
      .mapping = key_table(),
      .parsers = parser_list(),
      .hooks = {{Hook::set_out, true},
                {Hook::set_pwm, true},
                {Hook::set_pwm_duty, true},
                {Hook::set_pwm_freq, true},
                {Hook::set_ds, true},
                {Hook::get_all, true},
                {Hook::reset_to_defaults, true},
                {Hook::restart, true},
                {Hook::get_ds_id, true},
                {Hook::set_analog_input, true}},
      .parser_hooks = {{"_parse_outs", parser_hook(&ZQ_HW_30::_parse_outs)},
                       {"_parse_diffs", parser_hook(&ZQ_HW_30::_parse_diffs)},
                       {"_parse_custom_readings", parser_hook(&ZQ_HW_30::_parse_custom_readings)},
                       {"_parse_inpd", parser_hook(&ZQ_HW_30::_parse_inpd)}},
      .create = create_model<ZQ_HW_30>,
  };
  return record;
}

const ModelClass& ZQ_HW_35::model_class() {
  // Adds the set_var hook and binds _parse_inpd to ZQ_HW_35's own method; it sets no mapping.
  static const ModelClass record{
      .name = "ZQ_HW_35",
      .parent = &ZQ_HW_30::model_class(),
      .info = tagged("ZQ HW 3.5", DeviceFamily::ZQ, "nb35", "nb35", FWUpdateMethod::TFTP,
                     {{"number_of_outputs", 6}, {"number_of_digital_inputs", 4}}),
      .check_version = zq_hw_35_rule,
      .hooks = {{Hook::set_var, true}},
      .parser_hooks = {{"_parse_inpd", parser_hook(&ZQ_HW_35::_parse_inpd)}},
      .create = create_model<ZQ_HW_35>,
  };
  return record;
}

const ModelClass& ZQ_HW_39::model_class() {
  // Its extras give only number_of_outputs, without the number_of_digital_inputs that ZQ_HW_30 and
  // ZQ_HW_35 give.
  static const ModelClass record{
      .name = "ZQ_HW_39",
      .parent = &ZQ_HW_35::model_class(),
      // 3.9 shares the firmware notes page of 3.5.
      .info = tagged("ZQ HW 3.9", DeviceFamily::ZQ, "nb39", "nb35", FWUpdateMethod::TFTP, {{"number_of_outputs", 6}}),
      .check_version = zq_hw_39_rule,
      .create = create_model<ZQ_HW_39>,
  };
  return record;
}

const ModelClass& ZQ_HW_35_PS::model_class() {
  // The parent is ZQ_HW_35, and the extras are an empty object.
  static const ModelClass record{
      .name = "ZQ_HW_35_PS",
      .parent = &ZQ_HW_35::model_class(),
      .info = untagged("Plugrid v2 (ZQ3.5)", DeviceFamily::PS, J::object()),
      .check_version = zq_hw_35_ps_rule,
      .create = create_model<ZQ_HW_35_PS>,
  };
  return record;
}

const ModelClass& ZQ_HW_35_DCDC::model_class() {
  // The only subclass in this file with its own mapping, dcdc_table.
  static const ModelClass record{
      .name = "ZQ_HW_35_DCDC",
      .parent = &ZQ_HW_35::model_class(),
      .info = untagged("Converter DC/DC", DeviceFamily::DCDC, J::object()),
      .check_version = zq_hw_35_dcdc_rule,
      .mapping = dcdc_table(),
      .create = create_model<ZQ_HW_35_DCDC>,
  };
  return record;
}

}  // namespace quorixlib
