#pragma once
// The third generation (hardware 3.0 to 3.9, Plugrid v2 (ZQ3.5), the DC/DC
// converter): JSON documents under "/json/" and CGI commands.
#include "quorixlib/models/device_model.hpp"

namespace quorixlib {

class ZQ_HW_30 : public DeviceModel {
  QUORIX_MODEL_CLASS(ZQ_HW_30, DeviceModel)
};

class ZQ_HW_35 : public ZQ_HW_30 {
  QUORIX_MODEL_CLASS(ZQ_HW_35, ZQ_HW_30)
};

class ZQ_HW_39 : public ZQ_HW_35 {
  QUORIX_MODEL_CLASS(ZQ_HW_39, ZQ_HW_35)
};

class ZQ_HW_35_PS : public ZQ_HW_35 {
  QUORIX_MODEL_CLASS(ZQ_HW_35_PS, ZQ_HW_35)
};

class ZQ_HW_35_DCDC : public ZQ_HW_35 {
  QUORIX_MODEL_CLASS(ZQ_HW_35_DCDC, ZQ_HW_35)
};

}  // namespace quorixlib
