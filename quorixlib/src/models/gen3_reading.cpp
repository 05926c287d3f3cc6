// Reading the third generation: the parser hooks that finish each document
// after the key table, and the documents that get_all reads.
#include <set>

#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/models/gen3.hpp"
#include "quorixlib/text.hpp"

namespace quorixlib {
namespace {

// How many of out0.. and iDValue1.. the steps handle when a descriptor does
// not say: as many as the key table names.
constexpr int kTableOutputs = 6;
constexpr int kTableDigitalInputs = 4;
constexpr int kMappedReadings = 30;

// Versions compare as texts, character by character (1.5 > 1.49, 1.22b > 1.22).
bool at_least(const std::string& version, std::string_view than) { return std::string_view(version) >= than; }
bool below(const std::string& version, std::string_view than) { return std::string_view(version) < than; }


// The pieces of a "*"-separated text: "1*0*1" gives 1, 0 and 1.
std::vector<std::string> star_pieces(const Value& value) {
  const Value text = text_value(value);
  if (!text.is_string()) return {};
  const std::string& s = text.get_ref<const std::string&>();
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const auto star = s.find('*', start);
    pieces.push_back(s.substr(start, star == std::string::npos ? std::string::npos : star - start));
    if (star == std::string::npos) break;
    start = star + 1;
  }
  return pieces;
}

// Scaling of the early sdm list by the Modbus sensor type.
Value scaled_sdm(std::int64_t type, std::size_t i, std::int64_t raw) {
  static const std::set<std::size_t> type5_tenths{6, 8, 15, 17, 19};
  static const std::set<std::size_t> type5_hundredths{7, 9, 10, 11, 12, 13, 14, 16, 18, 20, 25};
  bool tenths = false, hundredths = false;
  if (type == 5) {
    tenths = type5_tenths.contains(i);
    hundredths = type5_hundredths.contains(i);
  } else if (type == 4) {
    hundredths = i <= 8 || (i >= 13 && i <= 28);
  } else {
    hundredths = i <= 28;
  }
  if (tenths) return static_cast<double>(raw) / 10.0;
  if (hundredths) return static_cast<double>(raw) / 100.0;
  return raw;
}

}  // namespace

void ZQ_HW_30::_parse_outs(Document& data, const std::string& path) {
  if (auto flag = data.find("outnn"); flag != data.end())
    _context["out_negation"] = read_key(path, "outnn", whole_number, *flag) != 0;
  if (!data.contains("out0")) return;
  const bool negated = _context.value("out_negation", false);
  // The Plugrid v2 and the DC/DC converter give no count: the step takes the
  // outputs the document holds, which their key tables name (six for the
  // Plugrid, two for the converter), so that reading agrees with _set_out,
  // which negates for every model.
  const int outputs = class_info().extras.value("number_of_outputs", kTableOutputs);
  read_outputs(data, path, 0, outputs, negated);
}

double ZQ_HW_30::_parse_diff(double value, std::int64_t source, const std::vector<std::int64_t>& diffsel, int depth) {
  if (depth <= 0) return 0;
  if (source < 6 || source == 24) return value / 100.0;
  if (source < 14 || source == 22 || source == 23) return value / 10.0;
  if (source >= 25 && source <= 27) {
    const auto referenced = static_cast<std::size_t>(source - 25);
    if (referenced >= diffsel.size())
      throw QuorixDocumentError(fmt::format("diffsel has no selector for diff {}", referenced + 1));
    return _parse_diff(value, diffsel[referenced], diffsel, depth - 1);
  }
  return value / 1000.0;
}

void ZQ_HW_30::_parse_diffs(Document& data, const std::string& path) {
  if (!data.contains("diff1")) return;
  if (hardware_version != "3.0" && at_least(software_version, "1.49")) {
    for (int i = 1; i <= 6; ++i) {
      const std::string name = fmt::format("diff{}", i);
      auto found = data.find(name);
      if (found != data.end()) *found = read_key(path, name, float_div1000, *found);
    }
    return;
  }
  auto selection = data.find("diffsel");
  if (selection == data.end()) return;
  std::vector<std::int64_t> diffsel;
  for (const auto& piece : star_pieces(*selection))
    diffsel.push_back(read_key(path, "diffsel", whole_number, Value(piece)).get<std::int64_t>());
  if (diffsel.size() < 3)
    unreadable(path, "diffsel", fmt::format("it holds {} selectors where 3 are needed", diffsel.size()));
  // A diff that names itself as its source leaves all three as sent.
  if (diffsel[0] == 25 || diffsel[1] == 26 || diffsel[2] == 27) return;
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("diff{}", i + 1);
    auto found = data.find(name);
    if (found != data.end())
      *found = _parse_diff(read_key(path, name, floating_number, *found).get<double>(), diffsel[i], diffsel, 3);
  }
}

void ZQ_HW_30::_parse_custom_readings(Document& data, const std::string& path) {
  if (hardware_version.empty() || software_version.empty()) return;
  auto set_reading = [&data](int n, Value value) { data[fmt::format("mValue{}", n)] = std::move(value); };

  // Hardware 3.0 and early software: sdm1 to sdm14 in hundredths.
  if (hardware_version == "3.0" || std::string_view(software_version) <= "1.31") {
    if (!data.contains("sdm1")) return;
    for (int i = 1; i <= 14; ++i) {
      const std::string name = fmt::format("sdm{}", i);
      auto found = data.find(name);
      if (found != data.end()) set_reading(i, read_key(path, name, float_div100, *found));
    }
    for (int i = 15; i <= kMappedReadings; ++i) set_reading(i, 0);
    return;
  }

  // One Modbus sensor whose registers come in the list sdm.
  if (below(software_version, "1.33")) {
    if (!data.contains("modbusSensor") || !data.contains("sdm1")) return;
    const std::int64_t type = read_key(path, "modbusSensor", whole_number, data["modbusSensor"]).get<std::int64_t>();
    auto list = data.find("sdm");
    if (list == data.end() || !list->is_array()) unreadable(path, "sdm", "the list is missing");
    if (list->size() < 29)
      unreadable(path, "sdm", fmt::format("the list holds {} values where 29 are needed", list->size()));
    std::vector<std::int64_t> raw;
    for (const auto& entry : *list) raw.push_back(read_key(path, "sdm", whole_number, entry).get<std::int64_t>());
    raw.push_back(0);
    for (int i = 0; i < kMappedReadings; ++i)
      set_reading(i + 1, scaled_sdm(type, static_cast<std::size_t>(i), raw[static_cast<std::size_t>(i)]));
    return;
  }

  // Readings mapped from the registers of several Modbus devices: each
  // piece of modbusMapping is a device digit and a register number.
  if (below(software_version, "1.50")) {
    auto mapping = data.find("modbusMapping");
    auto readings = data.find("modbusReadings");
    if (mapping == data.end() || readings == data.end()) return;
    const auto pieces = star_pieces(*mapping);
    if (pieces.size() < kMappedReadings)
      unreadable(path, "modbusMapping",
                 fmt::format("it holds {} pieces where {} are needed", pieces.size(), kMappedReadings));
    if (!readings->is_array()) unreadable(path, "modbusReadings", "it is not a list of register lists");
    std::vector<Value> values;
    for (int n = 0; n < kMappedReadings; ++n) {
      const std::string& piece = pieces[static_cast<std::size_t>(n)];
      const std::string shown_piece = text::escaped(piece);
      if (piece.size() < 2)
        unreadable(path, "modbusMapping", fmt::format("the piece '{}' names no register", shown_piece));
      const std::int64_t device = read_key(path, "modbusMapping", whole_number, Value(piece.substr(0, 1))).get<std::int64_t>();
      const std::int64_t reg = read_key(path, "modbusMapping", whole_number, Value(piece.substr(1))).get<std::int64_t>();
      if (device == 0) {
        values.emplace_back(0);
        continue;
      }
      if (device < 1 || static_cast<std::size_t>(device) > readings->size() || !(*readings)[device - 1].is_array())
        unreadable(path, "modbusMapping",
                   fmt::format("the piece '{}' names a device beyond modbusReadings", shown_piece));
      const Value& registers = (*readings)[device - 1];
      if (reg < 0 || static_cast<std::size_t>(reg) >= registers.size())
        unreadable(path, "modbusMapping",
                   fmt::format("the piece '{}' names a register beyond modbusReadings", shown_piece));
      values.emplace_back(read_key(path, "modbusReadings", floating_number, registers[static_cast<std::size_t>(reg)]));
    }
    for (int n = 0; n < kMappedReadings; ++n) set_reading(n + 1, std::move(values[static_cast<std::size_t>(n)]));
    return;
  }

  // Software 1.50 and later: the mapped readings in order.
  auto custom = data.find("customReadings");
  if (custom == data.end()) return;
  if (!custom->is_array()) unreadable(path, "customReadings", "it is not a list");
  std::vector<double> values;
  for (const auto& entry : *custom) values.push_back(read_key(path, "customReadings", floating_number, entry).get<double>());
  for (std::size_t i = 0; i < values.size(); ++i) set_reading(static_cast<int>(i) + 1, values[i]);
}

void ZQ_HW_30::_parse_inpd(Document& data, const std::string& path) {
  const int inputs = class_info().extras.value("number_of_digital_inputs", kTableDigitalInputs);
  if (data.contains("iDNegation1")) {
    for (int i = 1; i <= inputs; ++i) {
      const std::string name = fmt::format("iDNegation{}", i);
      if (auto found = data.find(name); found != data.end()) _context[name] = read_key(path, name, whole_number, *found);
    }
  }
  if (!data.contains("iDValue1") || !_context.contains("iDNegation1")) return;
  for (int i = 1; i <= inputs; ++i) {
    const std::string negation_name = fmt::format("iDNegation{}", i);
    auto negation = _context.find(negation_name);
    // Stored above as a whole number already.
    if (negation == _context.end() || *negation == 0) continue;
    const std::string name = fmt::format("iDValue{}", i);
    auto found = data.find(name);
    if (found != data.end()) *found = read_key(path, name, int_inverted, *found);
  }
}

void ZQ_HW_35::_parse_inpd(Document& data, const std::string& path) {
  // From software 1.49 on the devices report their inputs already negated.
  if (ZQ_HW_35::check_version(hardware_version, software_version) && below(software_version, "1.49"))
    ZQ_HW_30::_parse_inpd(data, path);
}

std::vector<std::string> ZQ_HW_30::_get_all() {
  std::vector<std::string> paths;
  // Hardware 3.0 keeps its outputs and inputs in documents of their own.
  if (ZQ_HW_30::check_version(hardware_version, software_version))
    paths.insert(paths.end(), {"/json/outputs.json", "/json/inputs.json"});
  paths.insert(paths.end(), {"/json/all.json", "/json/pwmpid.json"});
  return paths;
}

std::vector<std::string> ZQ_HW_35::_get_all() {
  auto paths = ZQ_HW_30::_get_all();
  // Between 1.22b and 1.50 the event variables have a document of their own.
  if (ZQ_HW_35::check_version(hardware_version, software_version) && at_least(software_version, "1.22b") &&
      below(software_version, "1.50"))
    paths.emplace_back("/json/events_per.json");
  return paths;
}

}  // namespace quorixlib
