#pragma once
// The device model classes, get_device, get_version and connect.
#include <pybind11/pybind11.h>

#include <memory>

#include "quorixlib/models.hpp"

namespace quorixpy {

// Registers DeviceModel, the thirteen model classes, DEVICE_MODELS and the
// functions that create model objects.
void add_models(pybind11::module_& m);

// A model object as Python holds it: one lock per object, so that two
// threads that share it take turns instead of racing on its state.
std::shared_ptr<quorixlib::DeviceModel> guarded(std::shared_ptr<quorixlib::DeviceModel> model);

}  // namespace quorixpy
