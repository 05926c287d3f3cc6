#pragma once
// Helpers of the generation units: the tests that identification rules are
// made of, and the two shapes of descriptor.
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorixlib/constants.hpp"
#include "quorixlib/models/catalogue.hpp"

namespace quorixlib::rules {

// Versions are compared as texts. An absent version fails every test,
// including the negated suffix test.
inline bool is_one_of(const Version& v, std::initializer_list<std::string_view> values) {
  if (!v) return false;
  for (auto value : values)
    if (*v == value) return true;
  return false;
}

inline bool ends_with(const Version& v, std::string_view suffix) { return v && v->ends_with(suffix); }

inline bool ends_with_none(const Version& v, std::initializer_list<std::string_view> suffixes) {
  if (!v) return false;
  for (auto suffix : suffixes)
    if (v->ends_with(suffix)) return false;
  return true;
}

// low <= v < high in code-point order; a prefix sorts before the longer text.
inline bool in_range(const Version& v, std::string_view low, std::string_view high) {
  return v && std::string_view(*v) >= low && std::string_view(*v) < high;
}

inline std::string page(std::string_view slug) { return maker_website() + "/firmware/" + std::string(slug); }

// A model with a firmware tag and a firmware notes page (named by its slug).
inline DeviceInfo tagged(std::string model, DeviceFamily family, std::string tag, std::string_view page_slug,
                         FWUpdateMethod method, nlohmann::ordered_json extras) {
  return DeviceInfo(std::move(model), family,
                    {.fw_tag = std::move(tag),
                     .fw_changelog = page(page_slug),
                     .fw_update_method = method,
                     .extras = std::move(extras)});
}

// A model without a tag: flashed by TFTP, no firmware server record.
inline DeviceInfo untagged(std::string model, DeviceFamily family, nlohmann::ordered_json extras) {
  return DeviceInfo(std::move(model), family, {.fw_update_method = FWUpdateMethod::TFTP, .extras = std::move(extras)});
}

}  // namespace quorixlib::rules
