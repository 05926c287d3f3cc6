// The check after a flash against zqsim devices that restart: they drop every
// request for reboot_s seconds, then report flash_sw (or the version they had).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/verify.hpp"
#include "firmware_file.hpp"
#include "quorixlib/flash.hpp"
#include "zqsim.hpp"

namespace {

using namespace std::chrono_literals;
using zqtest::sim_address;
using zqtools::VerifyOutcome;
using Clock = std::chrono::steady_clock;

// Fractional seconds as a double, so the elapsed time can be held against bounds such as 1.0 and
// 4.0 s.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One probe every 200 ms for up to 6 s, which is long enough to outlast the 1.5 s that the devices
// below stay silent while they restart.
const zqtools::VerifySettings kQuick{.interval = 200ms, .timeout = 6s};

TEST(Verify, SeesTheDeviceComeBackWithItsNewOrItsOldVersion) {
  // Each case gives the zqsim keys that follow the device's ip and the software version expected
  // after the restart; unchanged marks a device that comes back with the version it had before.
  struct Case {
    const char* name;
    std::string device;  // zqsim keys after ip
    std::string version;
    bool unchanged;
  } cases[] = {
      {"HTTP upload, new firmware", "hw=4.0,sw=1.2,flash_sw=1.3,reboot_s=1.5", "1.3", false},
      {"TFTP, same firmware again", "hw=3.5,sw=1.49,upgr=1,reboot_s=1.5", "1.49", true},
  };
  // The counter gives each case its own simulated address (1, then 2), so the devices' events and
  // restarts are kept apart.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = sim_address(++n);
    zqtest::Zqsim sim({"ip=" + ip + "," + c.device});
    const zqtest::FirmwareFile firmware(3000);
    std::optional<quorixlib::VersionInfo> before;
    // run_flash fills `before` with the version read before flashing. Its software version is the
    // reference that verify_device compares against, so the TFTP device, which keeps sw=1.49,
    // comes back unchanged.
    ASSERT_TRUE(quorixlib::run_flash(firmware.path().string(), ip, 80, "http", "", "", {}, {}, &before));
    ASSERT_TRUE(before.has_value());

    const auto outcome = zqtools::verify_device({.host = ip}, before->software_version(), kQuick);
    EXPECT_EQ(outcome.kind, VerifyOutcome::Kind::back);
    EXPECT_EQ(outcome.software_version, c.version);
    EXPECT_EQ(outcome.unchanged, c.unchanged);
    // The first probes found the device restarting.
    EXPECT_GE(outcome.probes, 3);
    // The suffix " (unchanged)" appears only for an unchanged device, for example "Device is back
    // with software version 1.49 (unchanged)".
    EXPECT_EQ(zqtools::back_message(outcome),
              "Device is back with software version " + c.version + (c.unchanged ? " (unchanged)" : ""));
    ASSERT_EQ(sim.events(ip, "restart").size(), 1u);
  }
}

TEST(Verify, GivesUpInTimeAndStopsWhenCancelled) {
  const std::string ip = sim_address(10);
  // reboot_s=60 keeps the device silent far beyond the 1 s limit, so every probe below goes
  // unanswered.
  zqtest::Zqsim sim({"ip=" + ip + ",hw=4.0,sw=1.2,reboot_s=60"});
  const zqtest::FirmwareFile firmware(1500);
  ASSERT_TRUE(quorixlib::run_flash(firmware.path().string(), ip));

  auto start = Clock::now();
  auto outcome = zqtools::verify_device({.host = ip}, "1.2", {.interval = 300ms, .timeout = 1s});
  EXPECT_EQ(outcome.kind, VerifyOutcome::Kind::no_answer);
  EXPECT_GE(seconds_since(start), 1.0);
  EXPECT_LT(seconds_since(start), 4.0);
  EXPECT_EQ(outcome.probes, 4);  // at 0.3, 0.6, 0.9 and 1.0 s

  // Cancelled while it waits for the second probe: it ends at once.
  start = Clock::now();
  // The callback turns true 600 ms after start. The first probe goes out at 0.4 s and counts as 1;
  // cancellation is then seen before the second probe is due at 0.8 s.
  outcome = zqtools::verify_device({.host = ip}, "1.2", {.interval = 400ms, .timeout = 60s},
                                   [&] { return Clock::now() - start > 600ms; });
  EXPECT_EQ(outcome.kind, VerifyOutcome::Kind::canceled);
  EXPECT_EQ(outcome.probes, 1);
  EXPECT_LT(seconds_since(start), 3.0);
}

TEST(Verify, SettingsFromTheEnvironment) {
  struct Case {
    const char* interval;
    const char* timeout;
    // The timeout_s field is unused in the refused cases.
    long long interval_ms;  // -1: refused
    long long timeout_s;
  } cases[] = {
      {nullptr, nullptr, 2000, 90}, {"", "", 2000, 90},   {"250", "5", 250, 5}, {"0", "5", -1, 0},
      {"2s", nullptr, -1, 0},       {nullptr, "-1", -1, 0}, {nullptr, "3601", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interval ? c.interval : "(unset)") + " / " + (c.timeout ? c.timeout : "(unset)"));
    // Each variable is set or removed on every pass, so no case inherits the previous case's
    // value.
    c.interval ? ::setenv("ZQ_VERIFY_INTERVAL_MS", c.interval, 1) : ::unsetenv("ZQ_VERIFY_INTERVAL_MS");
    c.timeout ? ::setenv("ZQ_VERIFY_TIMEOUT_S", c.timeout, 1) : ::unsetenv("ZQ_VERIFY_TIMEOUT_S");
    if (c.interval_ms < 0) {
      try {
        zqtools::VerifySettings::from_environment();
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& error) {
        // The error message must name the rejected variable by its ZQ_VERIFY_ prefix.
        EXPECT_NE(std::string(error.what()).find("ZQ_VERIFY_"), std::string::npos) << error.what();
      }
      continue;
    }
    const auto settings = zqtools::VerifySettings::from_environment();
    EXPECT_EQ(settings.interval.count(), c.interval_ms);
    // The timeout is compared in whole seconds after duration_cast.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count(), c.timeout_s);
  }
  ::unsetenv("ZQ_VERIFY_INTERVAL_MS");
  ::unsetenv("ZQ_VERIFY_TIMEOUT_S");
}

}  // namespace
