#pragma once
// The device models: the catalogue, the model base and the model classes of
// the three generations.
#include "quorixlib/models/catalogue.hpp"
#include "quorixlib/models/device_model.hpp"
#include "quorixlib/models/gen2.hpp"
#include "quorixlib/models/gen3.hpp"
#include "quorixlib/models/gen4.hpp"
