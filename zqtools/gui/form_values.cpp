// The header's signals need a compiled home for moc.
#include "gui/form_values.hpp"
