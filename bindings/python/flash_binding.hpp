#pragma once
// run_flash for Python: the flash runs on the calling thread with the GIL
// released, and takes the GIL back for each callback, so callbacks run on the
// caller's own thread. Ctrl-C before the transfer cancels the flash.
#include <pybind11/pybind11.h>

namespace quorixpy {

void add_flash(pybind11::module_& m);

}  // namespace quorixpy
