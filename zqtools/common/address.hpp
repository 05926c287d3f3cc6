#pragma once
// Splitting a typed device address ("10.0.0.5", "10.0.0.5:8080",
// "https://device.lan:8443/ignored") into scheme, host and port, as the
// window's Host field and the commands' host options read it.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zqtools {

struct Address {
  std::string schema;               // lower case: "http", "https" or whatever was written
  std::optional<std::string> host;  // lower case, IPv6 literals without brackets; absent if none
  std::optional<int> port;          // as written, else 80 for http, 443 for https, else absent
};

// The text cannot be read as an address: a port that is not a number from 0
// to 65535, or a host that is not a host name or address. what() says which.
class AddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Text without "://" is read as "http://" + text. User information, path,
// query and fragment are ignored. Throws AddressError.
Address parse_address(std::string_view text);

}  // namespace zqtools
