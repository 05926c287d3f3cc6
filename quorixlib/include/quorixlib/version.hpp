#pragma once
#include <string_view>

namespace quorixlib {
// The device library's own version; unrelated to the application's.
inline constexpr std::string_view VERSION = "0.7.2";
}  // namespace quorixlib
