#pragma once
// Settings from the environment, read in one place with one rule: a variable
// that is unset or empty means its default; a number setting must hold a
// whole number in its range, else reading it throws SettingError naming the
// variable. The README's settings table lists the same variables.
#include <span>
#include <string>
#include <string_view>

#include "quorixlib/exceptions.hpp"

namespace quorixlib {

// A setting whose value cannot be used; the message names the variable.
class SettingError : public QuorixError {
 public:
  using QuorixError::QuorixError;
};

namespace settings {

struct Setting {
  std::string_view name;
  std::string_view fallback;  // the default; empty: the system's or the program's own choice
  bool number = false;        // a whole number within [min, max]
  long min = 0, max = 0;
};

// Every setting that the library and the program read.
std::span<const Setting> all();

// The value of a setting: the environment's text, or the default when the
// variable is unset or empty. Throws SettingError for a name not in all().
std::string text(std::string_view name);
// A number setting (blanks around the digits are allowed).
long number(std::string_view name);
// Reads every number setting, so that a program can stop at its start
// with a clear message rather than in the middle of its work.
void check();

}  // namespace settings
}  // namespace quorixlib
