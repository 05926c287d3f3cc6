#pragma once
#include <string_view>

namespace zqtools {
inline constexpr std::string_view APPNAME = "ZQTools";
// The application's version; the device library has its own.
inline constexpr std::string_view APP_VERSION = "2.6.1";
}  // namespace zqtools

