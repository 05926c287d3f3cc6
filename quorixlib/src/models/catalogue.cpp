/*
 * Builds the model table from class records. Each listed ModelClass gives its name, its
 * descriptor, and the version rule of the nearest class in its parent chain that has one.
 * DEVICE_MODELS builds that list on first use and keeps it. get_device_info returns the info of
 * the first entry whose rule accepts both versions, or falls back to one shared "?" record.
 * DeviceInfo's construction and JSON form are defined here too, along with detect_version, which
 * maps a leading version number to "2.0" or "2.5".
 */
#include "quorixlib/models.hpp"

#include <array>
#include <charconv>

namespace quorixlib {
namespace {

using J = nlohmann::ordered_json;

// Built on first use, so the settings the descriptors read are ready
// whatever the load order.
std::vector<ModelEntry> build_catalogue() {
  // The order of this list is the order in which get_device_info tries the rules, so overlapping
  // rules resolve to the earlier class.
  const ModelClass* classes[] = {
      &ZQ_EM::model_class(),       &ZQ_HW_40_mini::model_class(), &OVPDU::model_class(),
      &ZQ_HW_40::model_class(),    &ZQ_HW_39::model_class(),      &ZQ_HW_35::model_class(),
      &ZQ_HW_35_PS::model_class(), &ZQ_HW_35_DCDC::model_class(), &ZQ_HW_30::model_class(),
      &ZQ_HW_25::model_class(),    &ZQ_HW_25_PS::model_class(),   &ZQ_HW_20::model_class(),
      &ZQ_HW_20_PS::model_class(),
  };
  std::vector<ModelEntry> entries;
  for (const ModelClass* c : classes) {
    const ModelClass* with_rule = c;
    while (with_rule->check_version == nullptr) with_rule = with_rule->parent;
    // descriptor() also searches up the chain, so a class without its own info takes its nearest
    // ancestor's. The entry also keeps the class record, which get_device uses to create the
    // device.
    entries.push_back({c->name, *c->descriptor(), with_rule->check_version, *c});
  }
  return entries;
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

DeviceInfo DeviceInfo::unknown() {
  DeviceInfo info;
  info.model = "?";
  info.family = "?";
  info.extras = nlohmann::ordered_json::object();
  return info;
}

nlohmann::ordered_json DeviceInfo::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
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

const std::vector<ModelEntry>& DEVICE_MODELS() {
  // Built on the first call and kept; C++ runs this initialisation once, even when the first calls
  // race.
  static const std::vector<ModelEntry> models = build_catalogue();
  return models;
}

const DeviceInfo& get_device_info(const Version& hardware_version, const Version& software_version) {
  for (const auto& entry : DEVICE_MODELS())
    if (entry.check_version(hardware_version, software_version)) return entry.info;
  // Shared by every failed lookup, so the returned reference stays valid for as long as the
  // program runs.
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
  if (text.size() < 3 || !is_digit(text[0]) || text[1] != '.' || !is_digit(text[2])) return "";
  std::size_t end = 3;
  while (end < text.size() && is_digit(text[end])) ++end;
  auto rest = text.substr(end);
  auto newline = rest.find('\n');
  // Only a single line break that ends the text is allowed: "2.03\n" passes, while "2.03\nx"
  // returns "".
  if (newline != std::string_view::npos && newline + 1 != rest.size()) return "";

  double number = 0;
  auto digits = text.substr(0, end);
  // "3.10" and "3.1" both parse to 3.1, so trailing zeros do not change which table matches.
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  static constexpr std::array<double, 14> hw20{2.0, 2.03, 2.07, 2.09, 3.03, 3.06, 3.1,
                                                3.13, 3.15, 3.18, 6.0, 6.09, 6.1, 6.12};
  static constexpr std::array<double, 4> hw25{6.15, 2.01, 3.01, 3.02};
  for (double v : hw20)
    if (number == v) return "2.0";
  for (double v : hw25)
    if (number == v) return "2.5";
  return "";
}

}  // namespace quorixlib
