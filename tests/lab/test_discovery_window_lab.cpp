// The real program under Xvfb in the lab's host namespace, with zqsim devices
// in the device namespace: the discovery button lists them, and a listed
// device's address goes into the flasher's Host field (kept at close).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab.hpp"

TEST(DiscoveryWindowLab, RealProgramListsTheDevicesAndLoadsAnAddress) {
#ifndef ZQ_SCREENSHOTS
  GTEST_SKIP() << "built without the window";
#else
  ZQ_REQUIRE_LAB();
  zqtest::Lab lab;
  lab.add_device_addresses({"10.200.1.10/24", "10.200.1.11/24", "10.200.1.9/24", "10.200.1.100/24"});
  auto zqsim = lab.start_zqsim({
      "--device", "ip=10.200.1.10,name=Office-1,mac=02-1A-2B-3C-4D-5E,sw=1.26,hw=3.5",
      "--device", "ip=10.200.1.11,name=Plug-2,mac=02-1A-2B-3C-4D-5F,sw=6.12a,form=3",
      "--device", "ip=10.200.1.9,name=Energy-Monitor,mac=02:1a:2b:3c:4d:60,sw=1.5EM,hw=1.0",
      "--device", "ip=10.200.1.100,name=Workshop-ZQ4,mac=02-1A-2B-3C-4D-61,sw=1.2,hw=4.0",
  });
  const auto result = lab.exec(lab.host_ns(),
                               {"bash", ZQ_SOURCE_DIR "/tests/gui/discovery_end_to_end.sh", ZQTOOLS_BIN,
                                ZQ_SCREENSHOTS, "10.200.1.9"},
                               std::chrono::seconds(90));
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  const auto stopped = zqsim->stop();
  EXPECT_EQ(stopped.err, "");
#endif
}
