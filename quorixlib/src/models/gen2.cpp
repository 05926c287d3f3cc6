/*
 * Describes the second-generation device classes. Version rules pick a class from the hardware and
 * software versions, and key tables turn the devices' short page keys into unified names and
 * values. Each class record ties a rule, a table, parser names and command hooks together, and the
 * records chain through parent pointers: ZQ_HW_20 and ZQ_HW_25_PS under ZQ_HW_20_PS, and ZQ_HW_25
 * under ZQ_HW_20. Reading goes through _get, which adjusts the skipped keys for each page before
 * the base reader runs, and then _parse_outs, which keeps out_negation in _context so later output
 * reads and _set_out can use it. Commands are built as /outs.cgi and /ind.cgi query strings.
 */
#include "quorixlib/models/gen2.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/text.hpp"
#include "rules.hpp"

namespace quorixlib {
namespace {

using J = nlohmann::ordered_json;
using namespace rules;

// Matches both hardware 2.0 and 2.5 when the software is 6.15. zq_hw_25_rule excludes exactly this
// case, so hardware 2.5 with software 6.15 goes to this rule, and 2.5 with any other software goes
// to zq_hw_25_rule.
bool zq_hw_25_ps_rule(const Version& hw, const Version& sw) {
  return is_one_of(hw, {"2.0", "2.5"}) && is_one_of(sw, {"6.15"});
}
bool zq_hw_25_rule(const Version& hw, const Version& sw) { return is_one_of(hw, {"2.5"}) && !zq_hw_25_ps_rule(hw, sw); }
bool zq_hw_20_ps_rule(const Version& hw, const Version& sw) {
  return is_one_of(hw, {"2.0"}) && is_one_of(sw, {"6.00", "6.09", "6.10", "6.12a", "6.12"});
}
bool zq_hw_20_rule(const Version& hw, const Version& sw) { return is_one_of(hw, {"2.0"}) && !zq_hw_20_ps_rule(hw, sw); }

// The devices report only the digit after "2.".
Value hardware_text(const Value& value) {
  // Null is refused instead of becoming a bare "2.". Any other value goes through text_value, so a
  // reported 5 becomes "2.5", which is the form the version rules compare against.
  if (value.is_null()) throw ConversionError("not a hardware version: null");
  return "2." + text_value(value).get<std::string>();
}

const KeyTable& base_table() {
  // Built once on first call and returned by reference; the derived tables below start from it.
  // Some unified names are fed by two device keys: sec4 and t both give time, and na and b7 both
  // give hostname. Outputs use int_inverted here.
  static const KeyTable table{{
      {"out0", "out0", int_inverted},
      {"out1", "out1", int_inverted},
      {"out2", "out2", int_inverted},
      {"out3", "out3", int_inverted},
      {"out4", "out4", int_inverted},
      {"out5", "out5", int_inverted},
      {"out6", "out_negation", int_inverted},
      {"di0", "iDValue1", up_to_int},
      {"di1", "iDValue2", up_to_int},
      {"ia0", "boardTemp", float_div10},
      {"ia1", "ds1", float_div10},
      {"ia2", "ds2", float_div10},
      {"ia3", "ds3", float_div10},
      {"ia4", "ds4", float_div10},
      {"ia5", "iAValue1", float_div100},
      {"ia6", "boardVoltage", float_div10},
      {"sec0", "uptimeSeconds", whole_number},
      {"sec1", "uptimeMinutes", whole_number},
      {"sec2", "uptimeHours", whole_number},
      {"sec3", "uptimeDays", whole_number},
      {"sec4", "time", whole_number},
      {"t", "time", whole_number},
      {"ver", "software_version", text_value},
      {"hw", "hardware_version", hardware_text},
      {"na", "hostname", text_value},
      {"r0", "out0_reset_time", whole_number},
      {"r1", "out1_reset_time", whole_number},
      {"r2", "out2_reset_time", whole_number},
      {"r3", "out3_reset_time", whole_number},
      {"r4", "out4_reset_time", whole_number},
      {"r5", "out5_reset_time", whole_number},
      {"r6", "out0_name", text_value},
      {"r7", "out1_name", text_value},
      {"r8", "out2_name", text_value},
      {"r9", "out3_name", text_value},
      {"r10", "out4_name", text_value},
      {"r11", "out5_name", text_value},
      {"a", "autoswitch_times", text_value},
      {"as", "autoswitch_active", text_value},
      {"d", "dsName1-4_iAName1_iDName1-2", text_value},
      {"b0", "email_host", text_value},
      {"b1", "email_port", whole_number},
      {"b2", "email_username", text_value},
      {"b3", "email_password", text_value},
      {"b4", "email_to", text_value},
      {"b5", "email_sender", text_value},
      {"b26", "email_subject", text_value},
      {"b6", "mac", text_value},
      {"b7", "hostname", text_value},
      {"b27", "dhcp", flag_value},
      {"b8", "ip_address", text_value},
      {"b9", "gateway", text_value},
      {"b10", "netmask", text_value},
      {"b11", "dns_primary", text_value},
      {"b12", "dns_secondary", text_value},
      {"b13", "http_port", whole_number},
      {"b14", "admin_username", text_value},
      {"b15", "admin_password", text_value},
      {"b29", "basic_auth", flag_value},
      {"b30", "user_username", text_value},
      {"b31", "user_password", text_value},
      {"b16", "ntp_host", text_value},
      {"b17", "ntp_port", whole_number},
      {"b18", "ntp_interval", whole_number},
      {"b19", "ntp_timezone", whole_number},
      {"b20", "snmp_public_community", text_value},
      {"b21", "snmp_public_community2", text_value},
      {"b22", "snmp_private_community", text_value},
      {"b23", "snmp_private_community2", text_value},
      {"b24", "snmp_trap_ip", text_value},
      {"b25", "snmp_trap_community", text_value},
      {"b28", "snmp_trap_active", flag_value},
  }};
  return table;
}

// ZQ HW 2.0 and 2.5: more inputs, PWM, DS sensors and calibration.
KeyTable board_table() {
  // Several entries reuse keys of the base table, such as ia1 to ia6 and d, with other names or
  // scales. For example, ia1 is given the name boardVoltage where the base table has ds1. A new
  // KeyTable is returned on each call.
  return base_table().with({
      {"di2", "iDValue3", up_to_int},
      {"di3", "iDValue4", up_to_int},
      {"ia1", "boardVoltage", float_div10},
      {"ia2", "iAValue1", float_div100},
      {"ia3", "iAValue2", float_div100},
      {"ia4", "iAValue3", float_div10},
      {"ia5", "iAValue4", float_div100},
      {"ia6", "iAValue5", float_div10},
      {"ia7", "ds1", float_div10},
      {"ia8", "ds2", float_div10},
      {"ia9", "ds3", float_div10},
      {"ia10", "ds4", float_div10},
      {"ia11", "ds5", float_div10},
      {"ia12", "ds6", float_div10},
      {"ia13", "dth22 temp", float_div10},
      {"ia14", "dth22 hum", float_div10},
      {"ia15", "power1", float_div1000},
      {"ia16", "energy1", float_div1000},
      {"ia17", "power2", float_div1000},
      {"ia18", "inp4d_ia18", float_div1000},
      {"ia19", "diff1", float_div10},
      {"freq", "pwmFrequency0", whole_number},
      {"duty", "pwmDuty0", float_div10},
      {"pwm", "pwm0", whole_number},
      {"k0", "cal_board_temp", float_div10},
      {"k1", "cal_board_voltage", float_div10},
      {"k2", "cal_iA1", float_div100},
      {"k3", "cal_iA2", float_div100},
      {"k4", "cal_iA3", float_div10},
      {"k5", "cal_iA4", float_div100},
      {"k6", "cal_iA5", float_div10},
      {"k7", "cal_iA1_sensor", float_div10},
      {"k8", "cal_iA4_sensor", float_div10},
      {"k9", "cal_iA5_sensor", float_div10},
      {"k10", "diff1_part1", whole_number},
      {"k11", "diff1_part2", whole_number},
      {"d", "dsName1-6_iDName1-4", text_value},
      {"dz", "power2_iD4_divisor", whole_number},
      {"mm", "power2_iD4_unit", text_value},
      {"mh", "power2_iD4_divisor2", whole_number},
      {"db", "iD_negation", text_value},
      {"ds", "ds_read_id", text_value},
  });
}

// Plugrid v2 (ZQ2.5): outputs as plain numbers, six DS sensors.
KeyTable plugrid_v2_table() {
  // Outputs use whole_number instead of the base table's int_inverted. ia5 to ia8 get names other
  // than the base table's, and d names six DS sensors.
  return base_table().with({
      {"out0", "out0", whole_number},
      {"out1", "out1", whole_number},
      {"out2", "out2", whole_number},
      {"out3", "out3", whole_number},
      {"out4", "out4", whole_number},
      {"out5", "out5", whole_number},
      {"ia5", "ds5", float_div10},
      {"ia6", "ds6", float_div10},
      {"ia7", "iAValue1", float_div100},
      {"ia8", "boardVoltage", float_div10},
      {"d", "dsName1-6_iAName1_iDName1-2", text_value},
  });
}

const std::string kSt2 = "/st2.xml";
const std::string kBoard = "/board.xml";

// The value, or each value of a list, times ten (duty in tenths of a percent).
// The tenths must stay whole numbers a command can write.
Value tenfold(const Value& value) {
  // Integers stay integers and floating values stay floating. Either way, a result that would not
  // fit a signed 64-bit integer is refused.
  auto times_ten = [](const Value& v) -> Value {
    auto refuse = [&v] {
      // The message shows the 64-bit limits divided by ten, which are the largest inputs whose
      // tenths still fit.
      throw QuorixValueError(fmt::format("the duty {} is out of range: it travels in tenths, so it lies from {} to {}",
                                         shown_value(v), std::numeric_limits<std::int64_t>::min() / 10,
                                         std::numeric_limits<std::int64_t>::max() / 10));
    };
    if (v.is_number_integer()) {
      std::int64_t tenths = 0;
      // An unsigned number above the signed 64-bit maximum would wrap when read as int64_t, so it
      // is refused before the multiplication.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        refuse();
      // The builtin reports overflow instead of wrapping: 50 gives 500, while a value just above
      // the int64 maximum divided by ten is refused.
      if (__builtin_mul_overflow(v.get<std::int64_t>(), std::int64_t{10}, &tenths)) refuse();
      return tenths;
    }
    const double tenths = to_floating_number(v) * 10;
    // 0x1p63 is 2 to the 63rd, so this keeps the tenths inside the int64 range. Because the range
    // test is negated, it also refuses NaN, for which both comparisons are false, as well as
    // infinities. For example, 12.5 gives 125.0.
    if (!(tenths >= -0x1p63 && tenths < 0x1p63)) refuse();
    return tenths;
  };
  // Null passes through untouched, so a toggle reaches set_cmd_helper still as null.
  if (value.is_null()) return value;
  if (!value.is_array()) return times_ten(value);
  Value out = Value::array();
  // A list is scaled element by element, so [12.5, 40] gives [125.0, 400]; one refused element
  // refuses the whole list.
  for (const auto& element : value) out.push_back(times_ten(element));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class records

const ModelClass& ZQ_HW_20_PS::model_class() {
  // Built once on first call. Of the records in this file, only this one lists parsers and
  // parser_hooks: _parse_outs is registered by name, and the set_out and get_all hooks are
  // enabled.
  static const ModelClass record{
      .name = "ZQ_HW_20_PS",
      .parent = &DeviceModel::base_class(),
      .info = untagged("Plugrid v1 (ZQ2.0)", DeviceFamily::PS, {{"number_of_outputs", 6}, {"outputs_inverted", true}}),
      .check_version = zq_hw_20_ps_rule,
      .mapping = base_table(),
      .parsers = std::vector<std::string>{"_parse_outs"},
      .hooks = {{Hook::set_out, true}, {Hook::get_all, true}},
      .parser_hooks = {{"_parse_outs", parser_hook(&ZQ_HW_20_PS::_parse_outs)}},
      .create = create_model<ZQ_HW_20_PS>,
  };
  return record;
}

const ModelClass& ZQ_HW_20::model_class() {
  // Sits under ZQ_HW_20_PS and adds board_table and the PWM and DS hooks that ZQ_HW_20 implements
  // below.
  static const ModelClass record{
      .name = "ZQ_HW_20",
      .parent = &ZQ_HW_20_PS::model_class(),
      .info = tagged("ZQ HW 2.0", DeviceFamily::ZQ, "nb20", "nb20", FWUpdateMethod::TFTP,
                     {{"number_of_outputs", 6}, {"outputs_inverted", true}}),
      .check_version = zq_hw_20_rule,
      .mapping = board_table(),
      .hooks = {{Hook::set_pwm, true},
                {Hook::set_pwm_duty, true},
                {Hook::set_pwm_freq, true},
                {Hook::set_ds, true},
                {Hook::get_ds_id, true}},
      .create = create_model<ZQ_HW_20>,
  };
  return record;
}

const ModelClass& ZQ_HW_25::model_class() {
  // Sets only its info, version rule and factory. It names ZQ_HW_20 as parent and lists no table,
  // parsers or hooks of its own.
  static const ModelClass record{
      .name = "ZQ_HW_25",
      .parent = &ZQ_HW_20::model_class(),
      .info = tagged("ZQ HW 2.5", DeviceFamily::ZQ, "nb25", "nb25", FWUpdateMethod::TFTP,
                     {{"number_of_outputs", 6}, {"outputs_inverted", true}}),
      .check_version = zq_hw_25_rule,
      .create = create_model<ZQ_HW_25>,
  };
  return record;
}

const ModelClass& ZQ_HW_25_PS::model_class() {
  // The parent is ZQ_HW_20_PS, not ZQ_HW_25, so this record lists no PWM or DS hooks. Its
  // outputs_inverted is false, which changes the negation computed in _set_out.
  static const ModelClass record{
      .name = "ZQ_HW_25_PS",
      .parent = &ZQ_HW_20_PS::model_class(),
      .info = untagged("Plugrid v2 (ZQ2.5)", DeviceFamily::PS, {{"number_of_outputs", 6}, {"outputs_inverted", false}}),
      .check_version = zq_hw_25_ps_rule,
      .mapping = plugrid_v2_table(),
      .create = create_model<ZQ_HW_25_PS>,
  };
  return record;
}

// ---------------------------------------------------------------------------
// Reading

bool ZQ_HW_20_PS::is_5_socket_ps() const {
  // Compares class records by address, so only an exact ZQ_HW_20_PS running software 6.12a counts.
  // A derived class such as ZQ_HW_25_PS never does.
  return &get_class() == &ZQ_HW_20_PS::model_class() && software_version == "6.12a";
}

Document& ZQ_HW_20_PS::_get(Document& data, const std::string& path, const KeySet& skip_keys,
                            bool remove_mapped_keys) {
  // The five-socket Plugrid v1 keeps its socket names in r5 to r9 of
  // "/st2.xml"; "/board.xml" uses r0 to r4 for something else.
  const bool five_socket_names = is_5_socket_ps() && path == kSt2;
  // The caller's skip set is copied, so the extra keys stay out of it.
  KeySet skip = skip_keys;
  if (five_socket_names) {
    // These keys are kept away from the base mapping, which would read r6 to r11 as out0_name to
    // out5_name and r5 as out5_reset_time.
    skip.insert({"r5", "r6", "r7", "r8", "r9", "r10", "r11"});
  } else if (path == kBoard) {
    // On the board page, the base table's reset-time mapping of r0 to r4 is not applied.
    skip.insert({"r0", "r1", "r2", "r3", "r4"});
  }
  DeviceModel::_get(data, path, skip, remove_mapped_keys);
  if (five_socket_names) {
    // Renames by hand after the base read: r5 becomes out0_name and r9 becomes out4_name. A key
    // that is missing is passed over.
    for (int i = 0; i < 5; ++i) {
      const std::string key = fmt::format("r{}", i + 5);
      auto found = data.find(key);
      if (found == data.end()) continue;
      data[fmt::format("out{}_name", i)] = text_value(*found);
      if (remove_mapped_keys) data.erase(key);
    }
  }
  return data;
}

void ZQ_HW_20_PS::_parse_outs(Document& data, const std::string& path) {
  // out_negation is kept in _context, so a page without it still uses the last value read.
  // _set_out compares this same value with outputs_inverted.
  if (auto negation = data.find("out_negation"); negation != data.end())
    _context["out_negation"] = read_key(path, "out_negation", whole_number, *negation) != 0;
  // Without out0 the page carries no output states, and nothing more is done.
  if (!data.contains("out0")) return;
  const bool negated = _context.value("out_negation", false);
  // Five outputs on the five-socket model; otherwise number_of_outputs from the class info, which
  // is 6 in every record of this file, or 0 if the extra is absent.
  const int outputs = is_5_socket_ps() ? 5 : class_info().extras.value("number_of_outputs", 0);
  read_outputs(data, path, 0, outputs, negated);
}

// ---------------------------------------------------------------------------
// Commands

std::vector<std::string> ZQ_HW_20_PS::_get_all() { return {"/st0.xml", kBoard, kSt2}; }

std::string ZQ_HW_20_PS::_set_out(const Value& index, const Value& value) {
  if (value.is_null()) {
    // A toggle names the outputs by their digits run together: out=025.
    std::string command = "/outs.cgi?out=";
    // For example, index [0, 2, 5] gives /outs.cgi?out=025, and a single index gives just its
    // command text.
    if (index.is_array()) {
      for (const auto& i : index) command += command_text(i);
    } else {
      command += command_text(index);
    }
    return command;
  }
  // The negation is the XOR of the device's out_negation and the class's outputs_inverted, so true
  // and true give false. A negating ZQ_HW_20_PS therefore sends plain values, while ZQ_HW_25_PS,
  // whose outputs_inverted is false, follows out_negation directly.
  const bool negation = _context.value("out_negation", false) != class_info().extras.value("outputs_inverted", false);
  std::string command = set_cmd_helper(*this, "/outs.cgi?", "out", index, value, negation, false);
  // The Plugrid v1 takes its sixth socket the other way round.
  if (&get_class() == &ZQ_HW_20_PS::model_class()) {
    // The test for out5=0 picks the direction: out5=0 becomes out5=1, and otherwise out5=1 becomes
    // out5=0. A command without out5 is left unchanged. Testing first matters, because two plain
    // replacements in a row would undo each other.
    if (command.find("out5=0") != std::string::npos) {
      text::replace_all(command, "out5=0", "out5=1");
    } else {
      text::replace_all(command, "out5=1", "out5=0");
    }
  }
  return command;
}

std::string ZQ_HW_20::_set_pwm(const Value& index, const Value& value) {
  // The helper's key for channel 0, pwm0, is rewritten to plain pwm in the query.
  std::string command = set_cmd_helper(*this, "/ind.cgi?", "pwm", index, value, false, false);
  text::replace_all(command, "pwm0", "pwm");
  return command;
}

std::string ZQ_HW_20::_set_pwm_duty(const Value& index, const Value& value) {
  // The duty is scaled by tenfold before the helper sees it, so 12.5 percent travels as 125
  // tenths. pwmd0 is then shortened to pwmd, as pwm0 is in _set_pwm.
  std::string command = set_cmd_helper(*this, "/ind.cgi?", "pwmd", index, tenfold(value), false, false);
  text::replace_all(command, "pwmd0", "pwmd");
  return command;
}

std::string ZQ_HW_20::_set_pwm_freq(const Value&, const Value& value) {
  // One frequency serves every channel, so the index is not sent.
  if (value.is_null())
    throw QuorixUnsupported(fmt::format("{} does not support toggle for command pwmf", class_name()));
  // For example, a frequency of 1000 gives /ind.cgi?pwmf=1000.
  return "/ind.cgi?pwmf=" + command_text(value);
}

// Only the index is sent and the value is ignored, so index 2 gives /ind.cgi?ds=2.
std::string ZQ_HW_20::_set_ds(const Value& index, const Value&) { return "/ind.cgi?ds=" + command_text(index); }

// Returns the command /ind.cgi?ds=0, the board page and ds_read_id, which is the unified name
// board_table gives the device key ds.
DsIdRead ZQ_HW_20::_get_ds_id() { return {"/ind.cgi?ds=0", kBoard, "ds_read_id"}; }

}  // namespace quorixlib
