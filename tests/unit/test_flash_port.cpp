// A flash or a latest-firmware lookup without a port, as the window's Host
// field gives for a scheme other than http and https.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "firmware_file.hpp"
#include "quorixlib/firmware.hpp"
#include "quorixlib/flash.hpp"
#include "zqsim.hpp"

namespace {

using zqtest::sim_address;

TEST(FlashWithoutPort, OtherSchemesReachOnlyTheBootloaderAndHttpsTakesItsOwnPort) {
  const std::string tftp_device = sim_address(1), tls_device = sim_address(2);
  zqtest::Zqsim sim({"ip=" + tftp_device + ",hw=3.5,sw=1.49,upgr=1", "ip=" + tls_device + ",hw=4.0,sw=1.2,http=0,https=443"});
  const zqtest::FirmwareFile firmware(1800);

  // The web interface is out of reach: no request is made to it; the
  // datagram starts the bootloader and TFTP takes the file.
  EXPECT_TRUE(quorixlib::run_flash(firmware.path().string(), tftp_device, std::nullopt, "ftp"));
  EXPECT_TRUE(sim.new_requests(tftp_device).empty());
  auto started = sim.events(tftp_device, "bootloader");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["via"], "udp");
  EXPECT_EQ(sim.events(tftp_device, "firmware").at(0)["sha256"], firmware.sha256());

  const auto latest = quorixlib::get_latest_firmware(tftp_device, std::nullopt, "ftp", "", "", "/nonexistent");
  EXPECT_FALSE(latest.ok);
  EXPECT_EQ(latest.message, "Cannot get information about latest firmware");

  // "https" without a port is 443.
  EXPECT_TRUE(quorixlib::run_flash(firmware.path().string(), tls_device, std::nullopt, "https"));
  EXPECT_EQ(sim.events(tls_device, "upload").at(0)["sha256"], firmware.sha256());
  for (const auto& request : sim.new_requests(tls_device)) EXPECT_TRUE(request.starts_with("https:443 ")) << request;
}

}  // namespace
