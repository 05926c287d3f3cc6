// A program that links quorixlib reaches its public operations through one
// header; each is called here the way such a program would, on inputs that
// need no device.
#include <gtest/gtest.h>

#include <filesystem>

#include "http_server.hpp"
#include "quorixlib/quorixlib.hpp"

TEST(PublicSurface, TopLevelHeaderOffersTheOperationsAndVersion) {
  zqtest::bypass_proxy_for_loopback();
  EXPECT_EQ(quorixlib::VERSION, "0.7.2");
  EXPECT_TRUE(quorixlib::run_discovery(1, quorixlib::ZQ_UDP_PORT, std::vector<std::string>{}).empty());
  const std::string nobody = "127.0.0.1";
  EXPECT_FALSE(quorixlib::get_version(nobody, {.port = zqtest::unused_port()}).has_value());
  EXPECT_FALSE(quorixlib::run_flash("/nonexistent/firmware.bin", nobody));
  auto check = quorixlib::check_for_latest_firmware(std::nullopt);
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.message.find(quorixlib::maker_website()), std::string::npos) << check.message;
  try {
    throw quorixlib::QuorixRequestSSLError("SSL error");
  } catch (const quorixlib::QuorixRequestConnectionError& error) {
    EXPECT_STREQ(error.what(), "SSL error");
  }
}
