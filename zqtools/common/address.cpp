#include "common/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace zqtools {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Only http and https have a default, so any other scheme has no port unless one is written.
std::optional<int> default_port(std::string_view schema) {
  if (schema == "http") return 80;
  if (schema == "https") return 443;
  return std::nullopt;
}

bool is_ipv6_literal(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL, or absent when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  // libcurl's string is copied and then released with curl_free. A part that cannot be had, such
  // as a port that was not written, gives absent.
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

Address parse_address(std::string_view typed) {
  std::string text(typed);
  // A bare IPv6 literal ("fe80::1") has colons that a URL would take for a port.
  if (text.find("://") == std::string::npos && is_ipv6_literal(text))
    return {"http", lower(text), 80};
  if (text.find("://") == std::string::npos) text = "http://" + text;

  const auto separator = text.find("://");
  Address address;
  address.schema = lower(text.substr(0, separator));
  // The authority: after "://", up to the path, query or fragment, without user information.
  std::string authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // rfind cuts everything up to the last "@", so user information that itself contains "@" goes as
  // well.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty() || authority.front() == ':') {
    // Nothing before the port: no host. The port, if any, must still be a port.
    address.port = default_port(address.schema);
    if (authority.size() > 1) {
      const std::string port = authority.substr(1);
      int value = -1;
      // The five-digit limit keeps stoi from overflowing. A non-digit port keeps -1, and "70000"
      // passes the digit test but fails the range check.
      if (port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        value = std::stoi(port);
      if (value < 0 || value > 65535)
        throw AddressError(fmt::format("the port \"{}\" is not a number from 0 to 65535", port));
      address.port = value;
    }
    return address;
  }

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  // CURLU_NON_SUPPORT_SCHEME lets through schemes libcurl does not handle itself, so the schema
  // stays whatever was written.
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_BAD_PORT_NUMBER) {
    const auto colon = authority.rfind(':');
    const std::string port = colon == std::string::npos ? authority : authority.substr(colon + 1);
    throw AddressError(fmt::format("the port \"{}\" is not a number from 0 to 65535", port));
  }
  if (code == CURLUE_BAD_IPV6)
    throw AddressError(fmt::format("\"{}\" is not a valid IPv6 address in brackets", authority));
  if (code != CURLUE_OK)
    throw AddressError(fmt::format("\"{}\" is not a host name or address ({})", std::string(typed),
                                   curl_url_strerror(code)));

  std::string host = lower(part(url.get(), CURLUPART_HOST).value_or(""));
  // An IPv6 host comes back in brackets. They are removed so the host matches the bare-literal
  // case above.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty()) address.host = host;
  if (auto port = part(url.get(), CURLUPART_PORT))
    address.port = std::stoi(*port);
  else
    address.port = default_port(address.schema);
  return address;
}

}  // namespace zqtools
