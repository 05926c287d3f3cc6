// Splitting typed addresses into scheme, host and port.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/address.hpp"

namespace {

using zqtools::Address;
using zqtools::AddressError;
using zqtools::parse_address;

struct Case {
  std::string text;
  std::string schema;
  std::optional<std::string> host;
  std::optional<int> port;
};

TEST(ParseAddress, HostFormsGiveSchemeHostAndPort) {
  const Case cases[] = {
      {"192.168.1.100", "http", "192.168.1.100", 80},
      {"https://192.168.1.100", "https", "192.168.1.100", 443},
      {"192.168.1.100:8080", "http", "192.168.1.100", 8080},
      {"HTTPS://Device.LAN", "https", "device.lan", 443},
      {"http://admin:secret@10.0.0.5:8081/path?q=1#top", "http", "10.0.0.5", 8081},
      {"ftp://files.example", "ftp", "files.example", std::nullopt},
      {"ftp://files.example:2121", "ftp", "files.example", 2121},
      {"[fe80::1]:8080", "http", "fe80::1", 8080},
      {"https://[2001:DB8::5]", "https", "2001:db8::5", 443},
      {"::1", "http", "::1", 80},
      {"device:0", "http", "device", 0},
      {"", "http", std::nullopt, 80},
      {"https://", "https", std::nullopt, 443},
      {"http://:8080", "http", std::nullopt, 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Address address = parse_address(c.text);
    EXPECT_EQ(address.schema, c.schema);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(ParseAddress, BadPortsAndHostsAreNamedInTheError) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5:65536", "\"65536\" is not a number from 0 to 65535"},
      {"10.0.0.5:http", "\"http\" is not a number from 0 to 65535"},
      {"http://:99999", "\"99999\" is not a number from 0 to 65535"},
      {"[fe80::zz]", "is not a valid IPv6 address"},
      {"my device", "\"my device\" is not a host name or address"},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_address(text);
      ADD_FAILURE() << "accepted";
    } catch (const AddressError& error) {
      EXPECT_NE(std::string(error.what()).find(words), std::string::npos) << error.what();
    }
  }
}

}  // namespace
