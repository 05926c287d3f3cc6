// The `flash` command as users run it: the real zqtools binary against zqsim
// devices on loopback addresses of this test process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <csignal>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "firmware_file.hpp"
#include "process.hpp"
#include "zqsim.hpp"

namespace fs = std::filesystem;
using zqtest::run_process;
using zqtest::sim_address;

namespace {

using Firmware = zqtest::FirmwareFile;

zqtest::ProcessResult flash_cli(std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv{"env"};
  // Short TFTP waits, so that a silent device costs a fraction of a second.
  argv.insert(argv.end(), {"ZQ_TFTP_TIMEOUT_MS=150", "ZQ_TFTP_RESENDS=1"});
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(ZQTOOLS_BIN);
  argv.push_back("flash");
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, std::chrono::seconds(60));
}

std::string echo(const std::string& firmware, const std::string& host, const std::string& port = "80",
                 const std::string& schema = "http", const std::string& username = "admin",
                 const std::string& masked = "********") {
  return "Will flash with params:\nfirmware=" + firmware + "\nip_address=" + host + "\nport=" + port +
         "\nschema=" + schema + "\nusername=" + username + "\npassword=" + masked + "\n";
}

class CliFlash : public ::testing::Test {
 protected:
  void SetUp() override { zqtest::bypass_proxy_for_all_loopback(); }
};

TEST_F(CliFlash, UsageErrorsEchoNothing) {
  const std::vector<std::string> cases[] = {
      {"-f", "fw.bin", "-h", "127.0.0.1", "-s", "ftp"},
      {"-f", "fw.bin"},
      {"-h", "127.0.0.1"},
      {"-f", "fw.bin", "-h", "127.0.0.1", "-P", "eighty"},
      {"-f", "fw.bin", "-h", "127.0.0.1", "--bogus"},
  };
  for (const auto& args : cases) {
    auto result = flash_cli(args);
    EXPECT_EQ(result.exit_code, 2) << result.describe();
    EXPECT_EQ(result.out, "") << result.describe();
    EXPECT_NE(result.err, "") << result.describe();
  }
}

TEST_F(CliFlash, EchoDefaultsHostAliasesAndMissingFile) {
  const std::string missing = "/nonexistent/zq-fw.bin";
  const std::string host = sim_address(200);  // nothing there: the file check comes first
  struct Case {
    std::vector<std::string> args;
    std::string echo;
  } cases[] = {
      {{"-f", missing, "-h", host}, echo(missing, host)},
      {{"--firmware", missing, "--host", host}, echo(missing, host)},
      {{"-f", missing, "-i", host}, echo(missing, host)},
      {{"-f", missing, "--ip_address", host, "-P", "8080", "-s", "https", "-u", "root", "-p", "x"},
       echo(missing, host, "8080", "https", "root")},
      {{"-f", missing, "-h", host, "--password", ""}, echo(missing, host, "80", "http", "admin", "")},
  };
  for (const auto& c : cases) {
    auto result = flash_cli(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.out, c.echo + "Flashing successful: False\n");
    EXPECT_EQ(result.err, "warning: Invalid file for flashing.\nerror: firmware file " + missing + ": no such file\n");
  }
  // The default login is a setting that can be changed without rebuilding.
  auto result = flash_cli({"-f", missing, "-h", host}, {"ZQ_DEFAULT_USERNAME=service"});
  EXPECT_EQ(result.out, echo(missing, host, "80", "http", "service") + "Flashing successful: False\n");
}

TEST_F(CliFlash, FlashesEveryGenerationEndToEnd) {
  struct Case {
    std::string name;
    std::string device;  // zqsim keys after ip
    std::string expect_event;  // "firmware" (TFTP) or "upload" (HTTP)
    std::string bootloader_via;  // "http", "udp" or "" (HTTP way)
  } cases[] = {
      {"second generation, HTTP bootloader", "hw=2.5,sw=3.02,upgr=1", "firmware", "http"},
      {"third generation, upgrades enabled first", "hw=3.5,sw=1.49,upgr=0,user=admin,password=vorpa", "firmware",
       "http"},
      {"third generation, UDP fallback", "hw=3.0,sw=1.10,fault=stm-404", "firmware", "udp"},
      {"fourth generation, HTTP upload", "hw=4.0,sw=1.2,user=admin,password=vorpa", "upload", ""},
      {"fourth generation, HTTPS only", "hw=4.0,sw=1.2mini,http=0,https=443", "upload", ""},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = sim_address(++n);
    zqtest::Zqsim sim({"ip=" + ip + "," + c.device});
    const Firmware firmware(1000 + static_cast<std::size_t>(n) * 517);
    auto result = flash_cli({"-f", firmware.path().string(), "-h", ip});
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.out, echo(firmware.path().string(), ip) + "Flashing successful: True\n");
    auto received = sim.events(ip, c.expect_event);
    ASSERT_EQ(received.size(), 1u) << result.describe();
    EXPECT_EQ(received[0]["sha256"], firmware.sha256());
    EXPECT_EQ(received[0]["size"], firmware.size());
    if (c.bootloader_via.empty()) {
      EXPECT_TRUE(sim.events(ip, "bootloader").empty());
      EXPECT_EQ(sim.events(ip, "save").size(), 1u);
    } else {
      auto started = sim.events(ip, "bootloader");
      ASSERT_FALSE(started.empty());
      EXPECT_EQ(started.back()["via"], c.bootloader_via);
    }
  }
}

// A fourth-generation device has no bootloader: a wrong password fails the
// probe and the HTTP bootloader start, and the UDP fallback reaches nothing.
TEST_F(CliFlash, FourthGenerationWithAWrongPasswordFails) {
  const std::string ip = sim_address(33);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=4.0,sw=1.2,user=admin,password=vorpa"});
  const Firmware firmware(3000);
  auto result = flash_cli({"-f", firmware.path().string(), "-h", ip, "-p", "wrong"});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_TRUE(result.out.ends_with("Flashing successful: False\n")) << result.out;
  EXPECT_NE(result.err.find("warning: Unable to connect with device. Try again."), std::string::npos) << result.err;
  EXPECT_TRUE(sim.events(ip, "firmware").empty());
  EXPECT_TRUE(sim.events(ip, "upload").empty());
  EXPECT_TRUE(sim.events(ip, "bootloader").empty());
}

// Whatever ends a run, the last line on stdout is the result and the exit
// status matches it; the reason appears once on stderr.
TEST_F(CliFlash, EveryRunEndsWithItsResultLine) {
  const Firmware firmware(3000);
  for (const auto& [host, port] : {std::pair<std::string, std::string>{"no-such-host.invalid", "80"},
                                   {"http://127.0.0.1:1/", "1"}}) {
    SCOPED_TRACE(host);
    auto result = flash_cli({"-f", firmware.path().string(), "-h", host});
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.out, echo(firmware.path().string(), host, port) + "Flashing successful: False\n");
    EXPECT_NE(result.err, "");
    // No line of stderr twice.
    std::vector<std::string> lines;
    std::istringstream in(result.err);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 0) << result.err;
      lines.push_back(line);
    }
  }
}

TEST_F(CliFlash, SilentOrFailingDevicesFailCleanly) {
  const std::string second_gen = sim_address(30), third_gen = sim_address(31), refusing = sim_address(32);
  zqtest::Zqsim sim({"ip=" + second_gen + ",hw=2.0,sw=3.18,upgr=1,fault=tftp-silent",
                     "ip=" + third_gen + ",hw=3.5,sw=1.49,upgr=1,fault=tftp-silent",
                     "ip=" + refusing + ",hw=3.5,sw=1.49,upgr=1,fault=tftp-error"});
  const Firmware firmware(2048);
  struct Case {
    std::string ip;
    std::string warning;
    double at_least, at_most;  // seconds: one attempt or four of 2 x 150 ms
  } cases[] = {
      {second_gen, "warning: Unable to connect with device. Try again.\n", 0.3, 1.2},
      {third_gen, "warning: Unable to connect with device. Try again.\n", 1.2, 3.0},
      // Each refused write request is a failed attempt, followed by a pause of one wait.
      {refusing,
       "warning: The device refused the upload (TFTP error 3: Flash write failed)\n"
       "warning: Unable to connect with device. Try again.\n",
       0.45, 1.5},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto result = flash_cli({"-f", firmware.path().string(), "-h", c.ip});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.out, echo(firmware.path().string(), c.ip) + "Flashing successful: False\n");
    EXPECT_EQ(result.err, c.warning);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most + 1.5);  // plus start-up and probing
  }
  // Every attempt asks again; on a loaded machine an attempt can end on its
  // own time limit before the device has answered its write request, so not
  // every one of the four is seen refused.
  const auto refused = sim.events(refusing, "tftp-refused").size();
  EXPECT_GE(refused, 2u);
  EXPECT_LE(refused, 4u);
}

// The answer to the save command is lost (the device restarts before it
// answers): the device itself tells whether it took the firmware, by the
// software it comes back with.
TEST_F(CliFlash, LostAnswerToTheSaveIsDecidedByTheDevice) {
  const std::string updated = sim_address(33), unchanged = sim_address(34);
  zqtest::Zqsim sim({"ip=" + updated + ",hw=4.0,sw=1.2,flash_sw=1.3,reboot_s=1,fault=save-drop",
                     "ip=" + unchanged + ",hw=4.0,sw=1.2,reboot_s=1,fault=save-drop"});
  const Firmware firmware(4096);
  const std::vector<std::string> quick{"ZQ_VERIFY_INTERVAL_MS=200", "ZQ_VERIFY_TIMEOUT_S=10"};
  const std::string lost = "warning: the firmware was uploaded, but the answer to the save command was lost (";

  auto result = flash_cli({"-f", firmware.path().string(), "-h", updated}, quick);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.out, echo(firmware.path().string(), updated) + "Flashing successful: True\n");
  EXPECT_TRUE(result.err.starts_with(lost)) << result.err;
  EXPECT_TRUE(result.err.ends_with("warning: The device restarted with software version 1.3 (it had 1.2 before the "
                                   "flash)\n"))
      << result.err;
  EXPECT_EQ(sim.events(updated, "upload").size(), 1u);

  result = flash_cli({"-f", firmware.path().string(), "-h", unchanged}, quick);
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_TRUE(result.out.ends_with("Flashing successful: False\n"));
  EXPECT_TRUE(result.err.starts_with(lost)) << result.err;
  EXPECT_TRUE(result.err.ends_with("warning: Error occurred: the device runs software version 1.2, the one it had "
                                   "before the flash, so the new firmware is not confirmed. Try again.\n"))
      << result.err;
  EXPECT_EQ(sim.events(unchanged, "upload").size(), 1u);
}

// The first bootloader datagram is lost, so the device refuses the first
// write request ("Not in bootloader mode"): one failed attempt. The datagram
// goes again before the next one, which flashes.
TEST_F(CliFlash, LostBootloaderDatagramCostsOneAttempt) {
  const std::string ip = sim_address(35);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.0,sw=1.10,reboot_s=0,fault=stm-404+udp-start-drop"});
  const Firmware firmware(3000);
  auto result = flash_cli({"-f", firmware.path().string(), "-h", ip});
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.out, echo(firmware.path().string(), ip) + "Flashing successful: True\n");
  EXPECT_EQ(sim.events(ip, "bootloader-lost").size(), 1u);
  const auto refused = sim.events(ip, "tftp-refused");
  ASSERT_EQ(refused.size(), 1u) << result.describe();
  EXPECT_EQ(refused[0]["reason"], "Not in bootloader mode");
  const auto started = sim.events(ip, "bootloader");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["via"], "udp");
  const auto received = sim.events(ip, "firmware");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["sha256"], firmware.sha256());
}

// The bootloader takes the last block, its acknowledgement is lost and it
// ends the transfer at once, so the re-sent last block is refused. That is
// no reason to send the whole file again: a device that named its software
// before the flash is asked what it runs now; one that did not cannot be
// checked, and the run says so.
TEST_F(CliFlash, LostLastAcknowledgementIsNotASecondUpload) {
  const std::string checked = sim_address(36), unchecked = sim_address(37);
  zqtest::Zqsim sim({"ip=" + checked + ",hw=3.5,sw=1.49,upgr=1,flash_sw=1.50,reboot_s=1,fault=tftp-last-ack-drop",
                     "ip=" + unchecked + ",hw=3.5,sw=1.49,http=0,flash_sw=1.50,reboot_s=1,fault=tftp-last-ack-drop"});
  const Firmware firmware(3000);
  const std::vector<std::string> quick{"ZQ_VERIFY_INTERVAL_MS=200", "ZQ_VERIFY_TIMEOUT_S=10"};
  const std::string ended =
      "every block was sent, but the device ended the transfer before its acknowledgement of the last one arrived "
      "(Connection refused)";
  struct Case {
    std::string ip;
    int exit_code;
    std::string last_warning;
  } cases[] = {
      {checked, 0, "warning: The device restarted with software version 1.50 (it had 1.49 before the flash)\n"},
      {unchecked, 1,
       "warning: Error occurred: " + ended +
           "; whether the device took the firmware is unknown: it named no software version before the flash, so it "
           "cannot be checked. Try again.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto result = flash_cli({"-f", firmware.path().string(), "-h", c.ip}, quick);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.describe();
    EXPECT_TRUE(result.out.ends_with(c.exit_code == 0 ? "Flashing successful: True\n" : "Flashing successful: False\n"));
    EXPECT_NE(result.err.find(ended), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with(c.last_warning)) << result.err;
    const auto received = sim.events(c.ip, "firmware");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["sha256"], firmware.sha256());
    EXPECT_TRUE(sim.events(c.ip, "tftp-refused").empty()) << "the file was sent again";
    EXPECT_EQ(sim.events(c.ip, "bootloader").size(), 1u);
  }
}

}  // namespace

namespace {

TEST_F(CliFlash, CtrlCBeforeTheTransferCancelsCleanly) {
  const std::string ip = sim_address(40);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.49,upgr=1,fault=tftp-silent"});
  const Firmware firmware(3000);
  zqtest::BackgroundProcess flash({"env", "ZQ_TFTP_TIMEOUT_MS=700", "ZQ_TFTP_RESENDS=1", ZQTOOLS_BIN, "flash", "-f",
                                   firmware.path().string(), "-h", ip});
  ASSERT_TRUE(flash.wait_for_output("Will flash with params:", std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // inside the first, unanswered attempt
  kill(flash.pid(), SIGINT);
  ASSERT_TRUE(flash.wait_for_output("Flashing successful:", std::chrono::seconds(10)));
  // Let it end by itself: stop() would otherwise terminate it.
  for (int i = 0; i < 100 && flash.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto result = flash.stop();
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_TRUE(result.out.ends_with("Flashing successful: False\n")) << result.out;
  EXPECT_NE(result.err.find("Canceled flashing"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Unable to connect"), std::string::npos) << result.err;
  EXPECT_TRUE(sim.events(ip, "firmware").empty());
}

}  // namespace

namespace {

// Ctrl-C tells the truth about the phase: before the transfer it cancels (the
// HTTP way too); during the transfer it says the transfer goes on, and it does.
TEST_F(CliFlash, CtrlCSaysWhatItDoesInEachPhase) {
  const std::string before = sim_address(41), during = sim_address(42);
  // Every answer held back a second: the probe takes two, and the upload
  // waits a second with the body on its way.
  zqtest::Zqsim sim({"ip=" + before + ",hw=4.0,sw=1.2,fault=slow,slow=1",
                     "ip=" + during + ",hw=4.0,sw=1.2,fault=slow,slow=1"});
  const Firmware firmware(8 * 1024 * 1024);
  auto run = [&](const std::string& ip, const std::function<bool()>& interrupt_when) {
    zqtest::BackgroundProcess flash({ZQTOOLS_BIN, "flash", "-f", firmware.path().string(), "-h", ip});
    EXPECT_TRUE(flash.wait_for_output("Will flash with params:", std::chrono::seconds(10)));
    for (int i = 0; i < 400 && !interrupt_when(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    kill(flash.pid(), SIGINT);
    EXPECT_TRUE(flash.wait_for_output("Flashing successful:", std::chrono::seconds(20)));
    for (int i = 0; i < 100 && flash.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return flash.stop();
  };
  auto posted = [&](const std::string& ip) {
    for (const auto& e : sim.events(ip, "request"))
      if (e["method"] == "POST") return true;
    return false;
  };

  // While the device is being identified.
  auto cancelled = run(before, [&] { return !sim.events(before, "request").empty(); });
  EXPECT_EQ(cancelled.exit_code, 1) << cancelled.describe();
  EXPECT_TRUE(cancelled.out.ends_with("Flashing successful: False\n")) << cancelled.out;
  EXPECT_NE(cancelled.err.find("Cancelling before the transfer starts (Ctrl-C again to quit at once)"),
            std::string::npos)
      << cancelled.err;
  EXPECT_NE(cancelled.err.find("Canceled flashing"), std::string::npos) << cancelled.err;
  EXPECT_FALSE(posted(before));
  EXPECT_TRUE(sim.events(before, "upload").empty());

  // While the firmware is on its way.
  auto finished = run(during, [&] { return posted(during); });
  EXPECT_EQ(finished.exit_code, 0) << finished.describe();
  EXPECT_TRUE(finished.out.ends_with("Flashing successful: True\n")) << finished.out;
  EXPECT_NE(finished.err.find("The transfer is running and goes on: interrupting it may leave the device unusable "
                              "(Ctrl-C again to quit at once)"),
            std::string::npos)
      << finished.err;
  EXPECT_EQ(finished.err.find("Cancelling"), std::string::npos) << finished.err;
  const auto uploaded = sim.events(during, "upload");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0]["sha256"], firmware.sha256());
}

// --verify waits for the restarting device: new version, same version, no answer.
TEST_F(CliFlash, VerifyReportsTheVersionTheDeviceCameBackWith) {
  struct Case {
    const char* name;
    std::string device;  // zqsim keys after ip
    int exit_code;
    std::string last_line;  // after the result line; "" for none
    std::string err;
  } cases[] = {
      {"TFTP, new version", "hw=3.5,sw=1.49,upgr=1,flash_sw=1.50,reboot_s=1", 0, "Device software version: 1.50\n", ""},
      {"HTTP upload, same version", "hw=4.0,sw=1.2,reboot_s=1", 0, "Device software version: 1.2 (unchanged)\n", ""},
      {"no answer", "hw=2.5,sw=3.02,upgr=1,reboot_s=60", 1, "", "Device did not answer after the flash\n"},
  };
  int n = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = sim_address(++n);
    zqtest::Zqsim sim({"ip=" + ip + "," + c.device});
    const Firmware firmware(2500);
    auto result = flash_cli({"-f", firmware.path().string(), "-h", ip, "--verify"},
                          {"ZQ_VERIFY_INTERVAL_MS=200", "ZQ_VERIFY_TIMEOUT_S=2"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.describe();
    EXPECT_EQ(result.out, echo(firmware.path().string(), ip) + "Flashing successful: True\n" + c.last_line);
    EXPECT_EQ(result.err, c.err);
  }
  // A failed flash is not checked; a bad setting stops the command before it sends anything.
  auto result = flash_cli({"-f", "/nonexistent/fw.bin", "-h", sim_address(60), "--verify"});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_TRUE(result.out.ends_with("Flashing successful: False\n")) << result.out;
  result = flash_cli({"-f", "/nonexistent/fw.bin", "-h", sim_address(60), "--verify"}, {"ZQ_VERIFY_TIMEOUT_S=soon"});
  EXPECT_EQ(result.exit_code, 2) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("ZQ_VERIFY_TIMEOUT_S"), std::string::npos) << result.err;
}

}  // namespace

namespace {

// -v shows what the flash is doing; -q keeps errors only; the two exclude each other.
TEST_F(CliFlash, VerboseAndQuietSetHowMuchStderrShows) {
  // Two devices: a flashed one restarts and is away for a while.
  const std::string ip = sim_address(62), other = sim_address(63);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.49,upgr=1", "ip=" + other + ",hw=3.5,sw=1.49,upgr=1"});
  const Firmware firmware(2500);
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "ZQ_TFTP_TIMEOUT_MS=150", "ZQ_TFTP_RESENDS=1", ZQTOOLS_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, std::chrono::seconds(60));
  };
  auto verbose = run({"-v", "flash", "-f", firmware.path().string(), "-h", ip});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.describe();
  EXPECT_NE(verbose.err.find("info: Preparing device for flashing..."), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("info: Uploaded firmware in "), std::string::npos) << verbose.err;

  auto normal = run({"flash", "-f", firmware.path().string(), "-h", other});
  EXPECT_EQ(normal.exit_code, 0) << normal.describe();
  EXPECT_EQ(normal.err, "");

  const std::string missing = "/nonexistent/fw.bin";
  auto quiet = run({"--quiet", "flash", "-f", missing, "-h", ip});
  EXPECT_EQ(quiet.exit_code, 1) << quiet.describe();
  EXPECT_EQ(quiet.err, "error: firmware file " + missing + ": no such file\n");

  auto both = run({"-v", "-q", "flash", "-f", missing, "-h", ip});
  EXPECT_EQ(both.exit_code, 2) << both.describe();
  EXPECT_EQ(both.out, "");
}

}  // namespace
