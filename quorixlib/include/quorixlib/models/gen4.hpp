#pragma once
// The fourth generation (ZQ HW 4.0, ovPDU, ZQ HW 4.0 mini, ZQ Energy
// Monitor): the JSON interface under "/api/v1/".
#include "quorixlib/models/device_model.hpp"

namespace quorixlib {

class ZQ_HW_40 : public DeviceModel {
  QUORIX_MODEL_CLASS(ZQ_HW_40, DeviceModel)
};

class OVPDU : public ZQ_HW_40 {
  QUORIX_MODEL_CLASS(OVPDU, ZQ_HW_40)
};

class ZQ_HW_40_mini : public ZQ_HW_40 {
  QUORIX_MODEL_CLASS(ZQ_HW_40_mini, ZQ_HW_40)
};

class ZQ_EM : public ZQ_HW_40 {
  QUORIX_MODEL_CLASS(ZQ_EM, ZQ_HW_40)
};

}  // namespace quorixlib
