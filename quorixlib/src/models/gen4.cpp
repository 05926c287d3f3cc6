#include "quorixlib/models/gen4.hpp"

#include "rules.hpp"

namespace quorixlib {
namespace {

using namespace rules;

bool zq_hw_40_rule(const Version& hw, const Version& sw) { return is_one_of(hw, {"4.0"}) && ends_with_none(sw, {"mini"}); }
bool ovpdu_rule(const Version& hw, const Version& sw) { return is_one_of(hw, {"1.0", "1.1"}) && ends_with(sw, "ovPDU"); }
bool zq_hw_40_mini_rule(const Version& hw, const Version& sw) {
  return is_one_of(hw, {"4.0", "4.1"}) && ends_with(sw, "mini");
}
bool zq_em_rule(const Version& hw, const Version& sw) { return is_one_of(hw, {"1.0"}) && ends_with(sw, "EM"); }

}  // namespace

const ModelClass& ZQ_HW_40::model_class() {
  static const ModelClass record{
      .name = "ZQ_HW_40",
      .parent = &DeviceModel::base_class(),
      .info = tagged("ZQ HW 4.0", DeviceFamily::ZQ, "nb40", "nb40", FWUpdateMethod::HTTP, {{"number_of_outputs", 6}}),
      .check_version = zq_hw_40_rule,
      .create = create_model<ZQ_HW_40>,
  };
  return record;
}

const ModelClass& OVPDU::model_class() {
  static const ModelClass record{
      .name = "OVPDU",
      .parent = &ZQ_HW_40::model_class(),
      .info = tagged("ovPDU", DeviceFamily::OVPDU, "ovpdu", "ovpdu", FWUpdateMethod::HTTP, {{"number_of_outputs", 7}}),
      .check_version = ovpdu_rule,
      .create = create_model<OVPDU>,
  };
  return record;
}

const ModelClass& ZQ_HW_40_mini::model_class() {
  static const ModelClass record{
      .name = "ZQ_HW_40_mini",
      .parent = &ZQ_HW_40::model_class(),
      .info = tagged("ZQ HW 4.0 mini", DeviceFamily::ZQ, "nb40mini", "nb40mini", FWUpdateMethod::HTTP,
                     {{"number_of_outputs", 0}}),
      .check_version = zq_hw_40_mini_rule,
      .create = create_model<ZQ_HW_40_mini>,
  };
  return record;
}

const ModelClass& ZQ_EM::model_class() {
  static const ModelClass record{
      .name = "ZQ_EM",
      .parent = &ZQ_HW_40::model_class(),
      .info = tagged("ZQ Energy Monitor", DeviceFamily::EM, "zqem", "zqem", FWUpdateMethod::HTTP,
                     {{"number_of_outputs", 5}}),
      .check_version = zq_em_rule,
      .create = create_model<ZQ_EM>,
  };
  return record;
}

}  // namespace quorixlib
