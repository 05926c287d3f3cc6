#pragma once
// The library's error family as Python exceptions with the same tree, and the
// translation of every error the library raises into its Python class.
#include <pybind11/pybind11.h>

namespace quorixpy {

// Creates the exception classes in the module and registers the translator.
void add_errors(pybind11::module_& m);

}  // namespace quorixpy
