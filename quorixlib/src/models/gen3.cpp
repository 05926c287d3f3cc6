#include "quorixlib/models/gen3.hpp"

#include "rules.hpp"

namespace quorixlib {
namespace {

using J = nlohmann::ordered_json;
using namespace rules;

bool zq_hw_30_rule(const Version& hw, const Version&) { return is_one_of(hw, {"3.0"}); }
bool zq_hw_35_rule(const Version& hw, const Version& sw) {
  return in_range(hw, "3.5", "3.9") && ends_with_none(sw, {"ps", "dcdc"});
}
bool zq_hw_39_rule(const Version& hw, const Version& sw) {
  return in_range(hw, "3.9", "4.0") && ends_with_none(sw, {"ps", "dcdc"});
}
bool zq_hw_35_ps_rule(const Version& hw, const Version& sw) { return in_range(hw, "3.5", "4.0") && ends_with(sw, "ps"); }
bool zq_hw_35_dcdc_rule(const Version& hw, const Version& sw) {
  return in_range(hw, "3.5", "4.0") && ends_with(sw, "dcdc");
}

}  // namespace

const ModelClass& ZQ_HW_30::model_class() {
  static const ModelClass record{
      .name = "ZQ_HW_30",
      .parent = &DeviceModel::base_class(),
      .info = tagged("ZQ HW 3.0", DeviceFamily::ZQ, "nb30", "nb30", FWUpdateMethod::TFTP,
                     {{"number_of_outputs", 6}, {"number_of_digital_inputs", 4}}),
      .check_version = zq_hw_30_rule,
      .create = create_model<ZQ_HW_30>,
  };
  return record;
}

const ModelClass& ZQ_HW_35::model_class() {
  static const ModelClass record{
      .name = "ZQ_HW_35",
      .parent = &ZQ_HW_30::model_class(),
      .info = tagged("ZQ HW 3.5", DeviceFamily::ZQ, "nb35", "nb35", FWUpdateMethod::TFTP,
                     {{"number_of_outputs", 6}, {"number_of_digital_inputs", 4}}),
      .check_version = zq_hw_35_rule,
      .create = create_model<ZQ_HW_35>,
  };
  return record;
}

const ModelClass& ZQ_HW_39::model_class() {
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
  static const ModelClass record{
      .name = "ZQ_HW_35_DCDC",
      .parent = &ZQ_HW_35::model_class(),
      .info = untagged("Converter DC/DC", DeviceFamily::DCDC, J::object()),
      .check_version = zq_hw_35_dcdc_rule,
      .create = create_model<ZQ_HW_35_DCDC>,
  };
  return record;
}

}  // namespace quorixlib
