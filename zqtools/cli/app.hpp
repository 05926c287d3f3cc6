#pragma once
#include <string_view>

namespace zqtools {
inline constexpr std::string_view APPNAME = "ZQTools";
// The application's version; the device library has its own.
inline constexpr std::string_view APP_VERSION = "2.6.1";
}  // namespace zqtools

#include <string>

namespace zqtools {
// The devices' factory login, offered as the flash command's defaults. Kept as
// settings (ZQ_DEFAULT_USERNAME, ZQ_DEFAULT_PASSWORD) rather than in the code.
std::string default_device_username();
std::string default_device_password();
}  // namespace zqtools
