// Flashing through a network that loses UDP datagrams: nftables rules in
// both lab namespaces drop a share of them at random, each way (Lab::lose_udp).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "firmware_file.hpp"
#include "lab.hpp"
#include "tftpd.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDevice = "10.200.1.10";  // zqsim: a ZQ 3.5 that restarts at once
const std::string kTftpd = "10.200.1.11";   // in.tftpd
const std::string kSlow = "10.200.1.12";    // zqsim: a bootloader that takes 50 ms per block
const std::string kSilent = "10.200.1.13";  // zqsim: a second-generation board whose bootloader never answers

struct Flash {
  zqtest::ProcessResult result;
  double seconds = 0;
};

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
    lab->add_device_addresses({kDevice + "/24", kTftpd + "/24", kSlow + "/24", kSilent + "/24"});
    // Devices are flashed more than once in a row: no pause for their restart.
    zqsim = lab->start_zqsim({"--device", "ip=" + kDevice + ",hw=3.5,sw=1.49,upgr=1,reboot_s=0",
                              "--device", "ip=" + kSlow + ",hw=3.5,sw=1.49,upgr=1,reboot_s=0,block_ms=50",
                              "--device", "ip=" + kSilent + ",hw=2.0,sw=3.18,upgr=1,fault=tftp-silent"});
  }
  void TearDown() override {
    if (tftpd) tftpd->stop();
    tftpd.reset();
    if (zqsim) zqsim->stop();
    zqsim.reset();
    lab.reset();
  }

  void lose(int percent) { ASSERT_NO_THROW(lab->lose_udp(percent)); }

  // in.tftpd on port 69 of kTftpd, inside the device namespace.
  void start_tftpd() {
    tftpd = lab->in_namespace(lab->dev_ns(), [] {
      return std::make_unique<zqtest::TftpServer>(zqtest::TftpServer::Options{.address = kTftpd, .port = 69});
    });
  }

  // `zqtools -v flash` from the host namespace; `settings` are environment assignments.
  Flash flash(const zqtest::FirmwareFile& firmware, const std::string& host,
              const std::vector<std::string>& settings = {}) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.insert(argv.end(), {ZQTOOLS_BIN, "-v", "flash", "-f", firmware.path().string(), "-h", host});
    const auto started = Clock::now();
    Flash run{lab->exec(lab->host_ns(), argv, std::chrono::seconds(120))};
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return run;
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

  // The flasher's per-attempt lines on stderr.
  static std::vector<std::smatch> attempts(const std::string& err) {
    static const std::regex line(
        R"(info: Attempt (\d+) of (\d+)( failed)?: (\d+) packets? sent, (\d+) sent again, ([^\n]*))");
    std::vector<std::smatch> found;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) found.push_back(*it);
    return found;
  }

  std::unique_ptr<zqtest::Lab> lab;
  std::unique_ptr<zqtest::BackgroundProcess> zqsim;
  std::unique_ptr<zqtest::TftpServer> tftpd;
};

// With default settings, 256 KiB through 10 % loss each way arrive whole at
// the simulated bootloader and at in.tftpd, in seconds: a lost datagram
// costs a round trip, not the 5 s wait.
TEST_F(LossyLab, TenPercentLossEachWayFlashesByteExactInSeconds) {
  lose(10);
  start_tftpd();
  const zqtest::FirmwareFile firmware(256 * 1024);
  for (const auto& host : {kDevice, kTftpd}) {
    SCOPED_TRACE(host);
    const auto run = flash(firmware, host);
    const auto& result = run.result;
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_TRUE(result.out.ends_with("Flashing successful: True\n")) << result.describe();
    EXPECT_LT(run.seconds, 30.0) << result.describe();
    if (host == kDevice) {
      const auto received = events("firmware");
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received.back()["sha256"], firmware.sha256());
      EXPECT_EQ(received.back()["size"], firmware.size());
    } else {
      const std::string got = tftpd->read_file(firmware.path().filename().string());
      EXPECT_EQ(got.size(), firmware.size());
      EXPECT_TRUE(got == zqtest::read_file(firmware.path())) << "content differs";
    }
    // -v reports each attempt; the last one worked, after many re-sends,
    // which the closing lines tell without -v too.
    const auto lines = attempts(result.err);
    ASSERT_FALSE(lines.empty()) << result.err;
    EXPECT_FALSE(lines.back()[3].matched) << lines.back()[0];
    EXPECT_GT(std::stoi(lines.back()[5]), 0);
    EXPECT_TRUE(lines.back()[6].str().starts_with("round trip ")) << lines.back()[0];
    const std::regex summary(R"(warning: (\d+) of 513 packets sent again \(lost or answered late\)\n)");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(result.err, said, summary)) << result.err;
    EXPECT_EQ(said[1], lines.back()[5]);
  }
}

// A device that never answers is given the whole budget,
// ZQ_TFTP_TIMEOUT_MS × (ZQ_TFTP_RESENDS + 1), and not less: a
// second-generation board gets one attempt of 3 s here.
TEST_F(LossyLab, SilentDeviceEndsTheAttemptAfterTheWholeBudget) {
  const zqtest::FirmwareFile firmware(10 * 1024);
  const auto run = flash(firmware, kSilent, {"ZQ_TFTP_TIMEOUT_MS=1000", "ZQ_TFTP_RESENDS=2"});
  EXPECT_EQ(run.result.exit_code, 1) << run.result.describe();
  EXPECT_NE(run.result.err.find("warning: Unable to connect with device. Try again."), std::string::npos)
      << run.result.err;
  EXPECT_GE(run.seconds, 3.0);
  EXPECT_LT(run.seconds, 6.0);
  const auto lines = attempts(run.result.err);
  ASSERT_EQ(lines.size(), 1u) << run.result.err;
  EXPECT_EQ(lines[0][2], "1");
  EXPECT_TRUE(lines[0][3].matched);
  // Before a round trip is known, waits of 1 s: the request at 0, 1 and 2 s.
  EXPECT_EQ(lines[0][4], "3");
  EXPECT_EQ(lines[0][5], "2");
  EXPECT_TRUE(lines[0][6].str().starts_with("no round trip measured (TFTP timeout: no answer from " + kSilent +
                                            ":69 to the write request within 3."))
      << lines[0][0];
}

// A bootloader that takes 50 ms to write each block is not hurried: the
// round trip that the client learns follows it, and a whole file needs
// no more than a handful of re-sends.
TEST_F(LossyLab, SlowSteadyBootloaderIsNotFlooded) {
  const zqtest::FirmwareFile firmware(64 * 1024);
  const auto run = flash(firmware, kSlow);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.describe();
  const auto received = events("firmware");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["sha256"], firmware.sha256());
  EXPECT_LE(received[0]["repeated"].get<int>(), 5);
  const auto lines = attempts(run.result.err);
  ASSERT_EQ(lines.size(), 1u) << run.result.err;
  EXPECT_LE(std::stoi(lines[0][5]), 5) << lines[0][0];
  // The round trip learned is the bootloader's 50 ms per block.
  const std::regex round_trip(R"(round trip ([0-9.]+) ms)");
  std::smatch learned;
  const std::string figures = lines[0][6];
  ASSERT_TRUE(std::regex_search(figures, learned, round_trip)) << lines[0][0];
  EXPECT_GE(std::stod(learned[1]), 40.0) << lines[0][0];
  EXPECT_EQ(std::stoi(lines[0][4]), 1 + 129 + std::stoi(lines[0][5])) << lines[0][0];
  EXPECT_EQ(run.result.err.find("sent again (lost"), std::string::npos) << run.result.err;
}

// in.tftpd acknowledges a repeated last block only once and then ends its
// transfer. With every acknowledgement of the last block lost, the re-sent
// block is refused: every block was delivered, so the file is not sent
// again, and since in.tftpd's host names no software version, the run says
// that the flash could not be confirmed.
TEST_F(LossyLab, LostLastAcknowledgementFromInTftpdIsNotASecondUpload) {
  start_tftpd();
  const zqtest::FirmwareFile firmware(5 * 512 + 100);  // blocks 1 to 6
  // The acknowledgement of block 6 (opcode 4, block 6) never reaches the workstation.
  const std::string rules =
      "table inet zqlastack {\n"
      "  chain in {\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    ip saddr " + kTftpd + " meta l4proto udp @th,64,32 0x00040006 drop\n"
      "  }\n"
      "}\n";
  const auto added = lab->exec(lab->host_ns(), {"nft", "-f", "-"}, std::chrono::seconds(10), rules);
  ASSERT_EQ(added.exit_code, 0) << added.describe();
  const auto run = flash(firmware, kTftpd);
  const auto& result = run.result;
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_TRUE(result.out.ends_with("Flashing successful: False\n")) << result.describe();
  EXPECT_NE(result.err.find("every block was sent, but the device ended the transfer before its acknowledgement of "
                            "the last one arrived (Connection refused); whether the device took the firmware is "
                            "unknown"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("Attempt 2 of"), std::string::npos) << "the file was sent again\n" << result.err;
  EXPECT_LT(run.seconds, 15.0) << result.describe();
  EXPECT_TRUE(tftpd->read_file(firmware.path().filename().string()) == zqtest::read_file(firmware.path()))
      << "in.tftpd does not hold the whole file";
}

// With a budget of one short wait, a lost datagram ends an attempt; the
// patient bootloader must take each next attempt, which comes from a new
// port, instead of waiting out the one that was given up.
TEST_F(LossyLab, LaterAttemptsReachTheBootloader) {
  lose(10);
  const zqtest::FirmwareFile firmware(200 * 1024);
  const auto run = flash(firmware, kDevice, {"ZQ_TFTP_TIMEOUT_MS=30", "ZQ_TFTP_RESENDS=0"});
  const auto& result = run.result;
  EXPECT_TRUE(result.out.ends_with(result.exit_code == 0 ? "Flashing successful: True\n"
                                                         : "Flashing successful: False\n"))
      << result.describe();
  // A transfer that was taken over says so at its next look at the device,
  // which may come after the client has ended.
  int taken_over = 0;
  for (int look = 0; look < 60 && taken_over == 0; ++look) {
    for (const auto& aborted : events("tftp-aborted"))
      if (aborted["reason"] == "a newer write request took over") ++taken_over;
    if (taken_over == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(taken_over, 1) << zqsim->out() << result.describe();
  EXPECT_GE(attempts(result.err).size(), 2u) << result.err;
  if (result.exit_code == 0) {
    EXPECT_EQ(events("firmware").back()["sha256"], firmware.sha256());
  }
}

}  // namespace

