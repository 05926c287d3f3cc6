// Flashing through a network that loses UDP datagrams: nftables rules in
// both lab namespaces drop a share of them at random, each way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "firmware_file.hpp"
#include "lab.hpp"

namespace {

const std::string kDevice = "10.200.1.10";

class LossyLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_REQUIRE_LAB();
    const auto nft = zqtest::run_process({"nft", "--version"}, std::chrono::seconds(5));
    if (nft.exit_code != 0) {
      if (zqtest::lab_required()) FAIL() << "CI=true needs nftables (scripts/bootstrap installs it)";
      GTEST_SKIP() << "nftables (nft) is not installed";
    }
    lab = std::make_unique<zqtest::Lab>();
    lab->add_device_addresses({kDevice + "/24"});
    // The test flashes one device twice in a row: no pause for its restart.
    zqsim = lab->start_zqsim({"--device", "ip=" + kDevice + ",hw=3.5,sw=1.49,upgr=1,reboot_s=0"});
  }
  void TearDown() override {
    if (zqsim) zqsim->stop();
    zqsim.reset();
    lab.reset();
  }

  // Drops `percent` of the UDP datagrams that arrive in each namespace (a drop on
  // the way out would tell the sender, which a lossy network does not).
  void lose(int percent) {
    const std::string rules = fmt::format(
        "table inet zqloss {{\n"
        "  chain out {{\n"
        "    type filter hook input priority 0; policy accept;\n"
        "    meta l4proto udp numgen random mod 100 < {} drop\n"
        "  }}\n"
        "}}\n",
        percent);
    for (const auto& ns : {lab->host_ns(), lab->dev_ns()}) {
      lab->exec(ns, {"nft", "delete", "table", "inet", "zqloss"});  // from an earlier call, if any
      const auto result = lab->exec(ns, {"nft", "-f", "-"}, std::chrono::seconds(10), rules);
      ASSERT_EQ(result.exit_code, 0) << result.describe();
    }
  }

  zqtest::ProcessResult flash(const zqtest::FirmwareFile& firmware, const std::vector<std::string>& settings) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.insert(argv.end(), {ZQTOOLS_BIN, "flash", "-f", firmware.path().string(), "-h", kDevice});
    return lab->exec(lab->host_ns(), argv, std::chrono::seconds(120));
  }

  // zqsim's events of one kind so far.
  std::vector<nlohmann::json> events(const std::string& kind) {
    std::vector<nlohmann::json> found;
    std::istringstream lines(zqsim->out());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.value("event", "") == kind) found.push_back(event);
    }
    return found;
  }

  std::unique_ptr<zqtest::Lab> lab;
  std::unique_ptr<zqtest::BackgroundProcess> zqsim;
};

TEST_F(LossyLab, FivePercentLossEachWayStillFlashesByteExact) {
  lose(5);
  const zqtest::FirmwareFile firmware(200 * 1024);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    const auto result = flash(firmware, {"ZQ_TFTP_TIMEOUT_MS=300"});
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_TRUE(result.out.ends_with("Flashing successful: True\n")) << result.describe();
    const auto received = events("firmware");
    ASSERT_EQ(received.size(), static_cast<std::size_t>(run));
    EXPECT_EQ(received.back()["sha256"], firmware.sha256());
    EXPECT_EQ(received.back()["size"], firmware.size());
  }
}

// Without re-sends every lost datagram ends an attempt; the bootloader must
// take each next attempt, which comes from a new port, instead of waiting
// out the one that was given up.
TEST_F(LossyLab, LaterAttemptsReachTheBootloader) {
  lose(10);
  const zqtest::FirmwareFile firmware(200 * 1024);
  const auto result = flash(firmware, {"ZQ_TFTP_TIMEOUT_MS=300", "ZQ_TFTP_RESENDS=0"});
  EXPECT_TRUE(result.out.ends_with(result.exit_code == 0 ? "Flashing successful: True\n"
                                                         : "Flashing successful: False\n"))
      << result.describe();
  int taken_over = 0;
  for (const auto& aborted : events("tftp-aborted"))
    if (aborted["reason"] == "a newer write request took over") ++taken_over;
  EXPECT_GE(taken_over, 1) << zqsim->out();
  if (result.exit_code == 0) {
    EXPECT_EQ(events("firmware").back()["sha256"], firmware.sha256());
  }
}

}  // namespace
