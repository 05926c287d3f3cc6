#pragma once
// The device catalogue: every model the library knows, its descriptor and the
// rule that tells it from its hardware and software versions. The descriptors
// and rules belong to the model classes (models/gen2.hpp, gen3.hpp, gen4.hpp);
// this unit lists the classes in order and walks them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorixlib/constants.hpp"

namespace quorixlib {

using Version = std::optional<std::string>;

// The optional fields of a descriptor, given at its creation.
struct DeviceInfoOptions {
  std::optional<std::string> fw_tag;
  std::optional<std::string> fw_changelog;
  std::optional<FWUpdateMethod> fw_update_method;
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();
};

// Descriptor of one device model. fw_url is derived from fw_tag at creation.
struct DeviceInfo {
  DeviceInfo(std::string model, DeviceFamily family, DeviceInfoOptions options = {});
  // The "?" descriptor of a device that fits no model.
  static DeviceInfo unknown();

  std::string model;
  std::string family;  // the DeviceFamily's text, or "?" for an unknown device
  std::optional<std::string> fw_tag;
  std::optional<std::string> fw_url;
  std::optional<std::string> fw_changelog;
  std::optional<FWUpdateMethod> fw_update_method;
  nlohmann::ordered_json extras;

  // The seven keys, in order; absent fields are null, enums their text.
  // Always a fresh copy.
  nlohmann::ordered_json to_json() const;

 private:
  DeviceInfo() = default;
};

class DeviceModel;
struct ModelClass;

// One entry of the catalogue: a view of a model class's name, descriptor and
// rule, and the class itself (which also creates objects of it).
struct ModelEntry {
  std::string_view class_name;
  const DeviceInfo& info;
  bool (*check_version)(const Version& hardware_version, const Version& software_version);
  const ModelClass& model_class;
};

// The thirteen models in identification order: the first rule that holds wins.
const std::vector<ModelEntry>& DEVICE_MODELS();

// The descriptor of the first model whose rule holds, else the "?" descriptor.
const DeviceInfo& get_device_info(const Version& hardware_version, const Version& software_version);
// The same as its map form (a fresh copy).
nlohmann::ordered_json get_device_info_dict(const Version& hardware_version,
                                            const Version& software_version);

// Hardware version ("2.0" or "2.5") of a second-generation software version,
// or the empty text when the version is not in the table.
std::string detect_version(std::string_view version_text);

}  // namespace quorixlib
