/*
 * Picks a device's model from its hardware and software version texts and describes that model as
 * JSON. Catalogue pairs each version rule with a DeviceInfo by position. get_device_info walks
 * DEVICE_MODELS in order and returns the info of the first rule that accepts both versions, or one
 * shared "?" record when none does. Because the first match wins, the table order settles
 * overlaps: hardware "2.0" with software "6.15" passes both zq_hw_25_ps and zq_hw_20, and is
 * reported as the ZQ2.5 Plugrid. detect_version maps a leading version number in a text to the
 * hardware version "2.0" or "2.5".
 */
#include "quorixlib/models.hpp"

#include <array>
#include <charconv>
#include <initializer_list>

namespace quorixlib {
namespace {

// Identification rules compare versions as texts. An absent version fails
// every test, including the negated suffix tests.
bool is_one_of(const Version& v, std::initializer_list<std::string_view> values) {
  if (!v) return false;
  for (auto value : values)
    if (*v == value) return true;
  return false;
}

// An absent version fails; a present one must end with the suffix exactly, case included.
bool ends_with(const Version& v, std::string_view suffix) { return v && v->ends_with(suffix); }

// Example: with suffixes {"ps", "dcdc"}, "1.2" passes, while "1.2ps" and "1.2dcdc" fail.
bool ends_with_none(const Version& v, std::initializer_list<std::string_view> suffixes) {
  if (!v) return false;
  for (auto suffix : suffixes)
    if (v->ends_with(suffix)) return false;
  return true;
}

// low <= v < high in code-point order; a prefix sorts before the longer text.
bool in_range(const Version& v, std::string_view low, std::string_view high) {
  // Example: "3.55" lies in ["3.5", "3.9") because it is >= "3.5" and sorts before "3.9"; "4.0"
  // lies in no range that ends at "4.0".
  return v && std::string_view(*v) >= low && std::string_view(*v) < high;
}

bool zq_em(const Version& hw, const Version& sw) { return is_one_of(hw, {"1.0"}) && ends_with(sw, "EM"); }
bool zq_hw_40_mini(const Version& hw, const Version& sw) {
  return is_one_of(hw, {"4.0", "4.1"}) && ends_with(sw, "mini");
}
bool ovpdu(const Version& hw, const Version& sw) { return is_one_of(hw, {"1.0", "1.1"}) && ends_with(sw, "ovPDU"); }
// Excluding "mini" keeps this rule apart from zq_hw_40_mini, so hardware "4.0" gets one of the two
// whatever their order.
bool zq_hw_40(const Version& hw, const Version& sw) {
  return is_one_of(hw, {"4.0"}) && ends_with_none(sw, {"mini"});
}
bool zq_hw_39(const Version& hw, const Version& sw) {
  // The 3.9 and 3.5 rules split [3.5, 4.0) at "3.9" and leave "ps" and "dcdc" software to
  // zq_hw_35_ps and zq_hw_35_dcdc, which cover that whole range.
  return in_range(hw, "3.9", "4.0") && ends_with_none(sw, {"ps", "dcdc"});
}
bool zq_hw_35(const Version& hw, const Version& sw) {
  return in_range(hw, "3.5", "3.9") && ends_with_none(sw, {"ps", "dcdc"});
}
bool zq_hw_35_ps(const Version& hw, const Version& sw) { return in_range(hw, "3.5", "4.0") && ends_with(sw, "ps"); }
bool zq_hw_35_dcdc(const Version& hw, const Version& sw) {
  return in_range(hw, "3.5", "4.0") && ends_with(sw, "dcdc");
}
// Accepts any software version, an absent one included.
bool zq_hw_30(const Version& hw, const Version&) { return is_one_of(hw, {"3.0"}); }
bool zq_hw_25_ps(const Version& hw, const Version& sw) {
  // Also matches hardware "2.0", which zq_hw_20 would otherwise take; this entry comes earlier in
  // the catalogue, so it wins.
  return is_one_of(hw, {"2.0", "2.5"}) && is_one_of(sw, {"6.15"});
}
// Hardware "2.5" with software "6.15" is left to zq_hw_25_ps.
bool zq_hw_25(const Version& hw, const Version& sw) { return is_one_of(hw, {"2.5"}) && !zq_hw_25_ps(hw, sw); }
bool zq_hw_20_ps(const Version& hw, const Version& sw) {
  // Software versions are compared as exact texts, so "6.1" does not match "6.10" here.
  return is_one_of(hw, {"2.0"}) && is_one_of(sw, {"6.00", "6.09", "6.10", "6.12a", "6.12"});
}
bool zq_hw_20(const Version& hw, const Version& sw) { return is_one_of(hw, {"2.0"}) && !zq_hw_20_ps(hw, sw); }

// The changelog address is the maker_website() text followed by "/firmware/" and the slug; slug
// "nb35" gives an address ending in "/firmware/nb35".
std::string page(std::string_view slug) { return maker_website() + "/firmware/" + std::string(slug); }

// The tag lets the DeviceInfo constructor derive fw_url, and the slug names the changelog page.
DeviceInfo tagged(std::string model, DeviceFamily family, std::string tag, std::string_view page_slug,
                  FWUpdateMethod method, nlohmann::ordered_json extras) {
  return DeviceInfo(std::move(model), family,
                    {.fw_tag = std::move(tag),
                     .fw_changelog = page(page_slug),
                     .fw_update_method = method,
                     .extras = std::move(extras)});
}

// Tag, fw_url and changelog stay unset, so to_json writes them as null; the update method is
// always TFTP.
DeviceInfo untagged(std::string model, DeviceFamily family, nlohmann::ordered_json extras) {
  return DeviceInfo(std::move(model), family,
                    {.fw_update_method = FWUpdateMethod::TFTP, .extras = std::move(extras)});
}

using J = nlohmann::ordered_json;
using enum DeviceFamily;
constexpr auto TFTP = FWUpdateMethod::TFTP;
constexpr auto HTTP = FWUpdateMethod::HTTP;

// infos and models are paired by position, with entry i of models taking infos[i]. An info that is
// added or moved must change both lists, and the order of models is the order in which rules are
// tried.
struct Catalogue {
  std::array<DeviceInfo, 13> infos{
      tagged("ZQ Energy Monitor", EM, "zqem", "zqem", HTTP, {{"number_of_outputs", 5}}),
      tagged("ZQ HW 4.0 mini", ZQ, "nb40mini", "nb40mini", HTTP, {{"number_of_outputs", 0}}),
      tagged("ovPDU", OVPDU, "ovpdu", "ovpdu", HTTP, {{"number_of_outputs", 7}}),
      tagged("ZQ HW 4.0", ZQ, "nb40", "nb40", HTTP, {{"number_of_outputs", 6}}),
      // 3.9 shares the firmware notes page of 3.5.
      tagged("ZQ HW 3.9", ZQ, "nb39", "nb35", TFTP, {{"number_of_outputs", 6}}),
      tagged("ZQ HW 3.5", ZQ, "nb35", "nb35", TFTP, {{"number_of_outputs", 6}, {"number_of_digital_inputs", 4}}),
      untagged("Plugrid v2 (ZQ3.5)", PS, J::object()),
      untagged("Converter DC/DC", DCDC, J::object()),
      tagged("ZQ HW 3.0", ZQ, "nb30", "nb30", TFTP, {{"number_of_outputs", 6}, {"number_of_digital_inputs", 4}}),
      tagged("ZQ HW 2.5", ZQ, "nb25", "nb25", TFTP, {{"number_of_outputs", 6}, {"outputs_inverted", true}}),
      untagged("Plugrid v2 (ZQ2.5)", PS, {{"number_of_outputs", 6}, {"outputs_inverted", false}}),
      tagged("ZQ HW 2.0", ZQ, "nb20", "nb20", TFTP, {{"number_of_outputs", 6}, {"outputs_inverted", true}}),
      untagged("Plugrid v1 (ZQ2.0)", PS, {{"number_of_outputs", 6}, {"outputs_inverted", true}}),
  };
  std::vector<ModelEntry> models{
      {"ZQ_EM", infos[0], zq_em},
      {"ZQ_HW_40_mini", infos[1], zq_hw_40_mini},
      {"OVPDU", infos[2], ovpdu},
      {"ZQ_HW_40", infos[3], zq_hw_40},
      {"ZQ_HW_39", infos[4], zq_hw_39},
      {"ZQ_HW_35", infos[5], zq_hw_35},
      {"ZQ_HW_35_PS", infos[6], zq_hw_35_ps},
      {"ZQ_HW_35_DCDC", infos[7], zq_hw_35_dcdc},
      {"ZQ_HW_30", infos[8], zq_hw_30},
      {"ZQ_HW_25", infos[9], zq_hw_25},
      {"ZQ_HW_25_PS", infos[10], zq_hw_25_ps},
      {"ZQ_HW_20", infos[11], zq_hw_20},
      {"ZQ_HW_20_PS", infos[12], zq_hw_20_ps},
  };
};

// Built on first use, so the settings it reads are ready whatever the load order.
const Catalogue& catalogue() {
  // C++ runs the initialisation of a function-local static once, even when the first calls race.
  static const Catalogue instance;
  return instance;
}

}  // namespace

DeviceInfo::DeviceInfo(std::string model_, DeviceFamily family_, DeviceInfoOptions options)
    : model(std::move(model_)),
      family(to_string(family_)),
      fw_tag(std::move(options.fw_tag)),
      fw_changelog(std::move(options.fw_changelog)),
      fw_update_method(options.fw_update_method),
      extras(std::move(options.extras)) {
  // An empty or absent tag leaves fw_url unset.
  if (fw_tag && !fw_tag->empty()) fw_url = fw_url_for_tag(*fw_tag);
}

// Model and family become "?" and extras an empty object; the other fields keep their defaults.
DeviceInfo DeviceInfo::unknown() {
  DeviceInfo info;
  info.model = "?";
  info.family = "?";
  info.extras = nlohmann::ordered_json::object();
  return info;
}

nlohmann::ordered_json DeviceInfo::to_json() const {
  // Absent optionals become JSON null, so every key below is always present.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  // An ordered object keeps the keys in the order they are written below.
  J map = J::object();
  map["model"] = model;
  map["family"] = family;
  map["fw_tag"] = text_or_null(fw_tag);
  map["fw_url"] = text_or_null(fw_url);
  map["fw_changelog"] = text_or_null(fw_changelog);
  map["fw_update_method"] = fw_update_method ? J(std::string(to_string(*fw_update_method))) : J(nullptr);
  map["extras"] = extras;
  return map;
}

const std::vector<ModelEntry>& DEVICE_MODELS() { return catalogue().models; }

// Every rule tests the hardware version first, so an absent hardware version always yields the
// unknown record.
const DeviceInfo& get_device_info(const Version& hardware_version, const Version& software_version) {
  for (const auto& entry : DEVICE_MODELS())
    if (entry.check_version(hardware_version, software_version)) return entry.info;
  // Built once and shared, so the returned reference stays valid for as long as the program runs,
  // like the catalogue entries.
  static const DeviceInfo unknown = DeviceInfo::unknown();
  return unknown;
}

nlohmann::ordered_json get_device_info_dict(const Version& hardware_version, const Version& software_version) {
  return get_device_info(hardware_version, software_version).to_json();
}

std::string detect_version(std::string_view text) {
  // "^(\d\.\d+)(.*)$": digit, point, digits; the rest may not hold a line
  // break, except one that ends the text.
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Example: "6.15" and "6.15\n" pass, while "6.15\nx" and "v6.15" return "".
  if (text.size() < 3 || !is_digit(text[0]) || text[1] != '.' || !is_digit(text[2])) return "";
  std::size_t end = 3;
  while (end < text.size() && is_digit(text[end])) ++end;
  auto rest = text.substr(end);
  auto newline = rest.find('\n');
  if (newline != std::string_view::npos && newline + 1 != rest.size()) return "";

  double number = 0;
  auto digits = text.substr(0, end);
  // The digits were checked above, so the whole prefix parses; "3.10" and "3.1" both give the
  // double 3.1.
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  static constexpr std::array<double, 14> hw20{2.0, 2.03, 2.07, 2.09, 3.03, 3.06, 3.1,
                                                3.13, 3.15, 3.18, 6.0, 6.09, 6.1, 6.12};
  static constexpr std::array<double, 4> hw25{6.15, 2.01, 3.01, 3.02};
  // Exact comparison of doubles works because both sides are the nearest double to the same
  // decimal. "6.10" gives 6.1 and maps to "2.0", "2.010" maps to "2.5", and "6.15" maps to "2.5".
  for (double v : hw20)
    if (number == v) return "2.0";
  for (double v : hw25)
    if (number == v) return "2.5";
  return "";
}

}  // namespace quorixlib
