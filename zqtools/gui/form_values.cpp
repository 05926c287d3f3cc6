// The header's signals need a compiled home for moc.
#include "gui/form_values.hpp"

#include "moc_form_values.cpp"
