#include "common/address.hpp"

#include <algorithm>
#include <cctype>

namespace zqtools {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int port_number(const std::string& text) {
  const bool digits =
      !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  const int value = digits ? std::stoi(text) : -1;
  if (value < 0 || value > 65535)
    throw AddressError("the port \"" + text + "\" is not a number from 0 to 65535");
  return value;
}

}  // namespace

Address parse_address(std::string_view typed) {
  std::string text(typed);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto separator = text.find("://");
  Address address;
  address.schema = lower(text.substr(0, separator));
  // The authority: after "://", up to the path, query or fragment, without user information.
  std::string authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  std::string host = authority;
  std::optional<std::string> port;
  if (authority.starts_with('[')) {
    // An IPv6 literal: the port, if any, follows the closing bracket.
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!host.empty()) address.host = lower(host);
  if (port && !port->empty()) {
    address.port = port_number(*port);
  } else if (address.schema == "http") {
    address.port = 80;
  } else if (address.schema == "https") {
    address.port = 443;
  }
  return address;
}

}  // namespace zqtools
