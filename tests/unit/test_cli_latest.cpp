// The `latest` command as users run it: the real zqtools binary against zqsim
// devices and zqsim's firmware server over HTTPS, then `flash` with the file.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process.hpp"
#include "firmware_file.hpp"
#include "zqsim.hpp"

namespace fs = std::filesystem;
using zqtest::run_process;
using zqtest::sim_address;

namespace {

// Port of the firmware server that zqsim runs; its requests are logged as "https:8443".
constexpr int kServerPort = 8443;

using zqtest::sha256_hex;

// zqtools with the lab's settings; the first argument is the command. With
// a file-size limit (in blocks of the shell's ulimit), writing past it ends
// the process (SIGXFSZ), as a crash or a power cut mid-write would.
zqtest::ProcessResult latest_cli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                              int file_size_limit = 0) {
  // The command line is built as: an optional shell that sets the file-size limit, env with the
  // lab settings and any extra variables, then the zqtools binary and its arguments.
  std::vector<std::string> argv;
  // The trailing "sh" becomes $0 of the script, so "$@" expands to the rest of argv; exec hands
  // the process over, so the limit and any SIGXFSZ fall on the command that follows.
  if (file_size_limit > 0)
    argv = {"sh", "-c", fmt::format("ulimit -f {} && exec \"$@\"", file_size_limit), "sh"};
  // The firmware server, the CA file its TLS certificate is checked against, the website named in
  // error messages, and a short TFTP wait with one resend.
  argv.insert(argv.end(), {"env", "ZQ_FIRMWARE_SERVER=" + zqtest::firmware_server_setting(kServerPort),
                           "ZQ_CA_BUNDLE=" + zqtest::test_ca_file(), "ZQ_WEBSITE=https://maker.example",
                           "ZQ_TFTP_TIMEOUT_MS=150", "ZQ_TFTP_RESENDS=1"});
  // Extra variables come after the lab settings; the tests use them to set ZQTOOLS_HOME.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(ZQTOOLS_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, std::chrono::seconds(60));
}

// The exact stdout of a successful `latest`: each label is padded to 18 characters, then the
// value.
std::string report(const std::string& model, const std::string& current, const std::string& next,
                   const fs::path& file) {
  return "Model:            " + model + "\nCurrent version:  " + current + "\nNew version:      " + next +
         "\nFirmware file:    " + file.string() + "\n";
}

// Every test gets a fresh ServedFolder and turns off proxies for loopback addresses before it
// runs.
class CliLatest : public ::testing::Test {
 protected:
  void SetUp() override { zqtest::bypass_proxy_for_all_loopback(); }

  // Arguments that make zqsim's firmware server serve `folder.served()` on kServerPort; `faults`
  // names misbehaviours such as "404".
  std::vector<std::string> server_args(std::vector<std::string> faults = {}) const {
    return zqtest::firmware_server_args(
        {.directory = folder.served().string(), .faults = std::move(faults), .port = kServerPort});
  }

  zqtest::ServedFolder folder;
  const std::string server = zqtest::firmware_server_address();
};

// latest, then flash with the printed path: the device receives the served file.
TEST_F(CliLatest, DownloadsAndFlashesTheLatestFirmware) {
  struct Case {
    std::string device;  // zqsim keys after ip
    std::string model, current, file, version;
    std::string received;  // zqsim's event: "firmware" (TFTP) or "upload" (HTTP)
  } cases[] = {
      {"hw=3.5,sw=1.49,upgr=1", "ZQ HW 3.5", "1.49", "nb35_1.60.bin", "1.60", "firmware"},
      {"hw=4.0,sw=1.2,user=admin,password=vorpa", "ZQ HW 4.0", "1.2", "nb40_1.3.bin", "1.3", "upload"},
  };
  // An older nb35 file is served too; the expected report names 1.60, so the lookup has to pass
  // over 1.59.
  folder.serve("nb35_1.59.bin", 4000);
  // Each case takes the next address, 61 and then 62, and serves a file of 20000 + n bytes.
  int n = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string ip = sim_address(++n);
    const std::string bytes = folder.serve(c.file, 20000 + static_cast<std::size_t>(n));
    // A fresh simulator per case, running the device and the firmware server together.
    zqtest::Zqsim sim({"ip=" + ip + "," + c.device}, server_args());
    const fs::path directory = folder.path() / "firmwares";

    auto looked_up = latest_cli({"latest", ip, "--dir", directory.string()});
    ASSERT_EQ(looked_up.exit_code, 0) << looked_up.describe();
    const fs::path file = directory / c.file;
    EXPECT_EQ(looked_up.out, report(c.model, c.current, c.version, file));
    EXPECT_EQ(looked_up.err, "");
    // The file written to the directory must hash the same as the bytes served.
    EXPECT_EQ(sha256_hex(zqtest::read_file(file)), sha256_hex(bytes));

    auto flashed = latest_cli({"flash", "-f", file.string(), "-h", ip});
    ASSERT_EQ(flashed.exit_code, 0) << flashed.describe();
    // The ZQ HW 3.5 device logs "firmware" (TFTP) and the 4.0 logs "upload" (HTTP); each must
    // receive exactly one image.
    auto received = sim.events(ip, c.received);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["sha256"], sha256_hex(bytes));
  }
}

TEST_F(CliLatest, DefaultDirectoryIsUnderTheBaseDirectory) {
  const std::string ip = sim_address(70);
  const std::string bytes = folder.serve("nb35_1.60.bin", 3000);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.49"}, server_args());
  const fs::path home = folder.path() / "home";
  // Without --dir, the file goes under $ZQTOOLS_HOME/firmwares.
  auto result = latest_cli({"latest", ip}, {"ZQTOOLS_HOME=" + home.string()});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(sha256_hex(zqtest::read_file(home / "firmwares" / "nb35_1.60.bin")), sha256_hex(bytes));
  // The second run finds the file: the server sees no download.
  sim.new_requests(server);
  result = latest_cli({"latest", ip}, {"ZQTOOLS_HOME=" + home.string()});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  // Only the lookup reaches the server; no /files/ download follows.
  EXPECT_EQ(sim.new_requests(server), std::vector<std::string>{"https:8443 GET /firmware/nb35/latest/"});
}

// A download whose writing breaks off leaves nothing under the firmware's
// name, so the next run downloads it again instead of taking a broken file.
TEST_F(CliLatest, BrokenOffWriteIsNeverTakenAsFirmware) {
  const std::string ip = sim_address(74);
  const std::string bytes = folder.serve("nb35_1.60.bin", 200000);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.49"}, server_args());
  const fs::path directory = folder.path() / "firmwares";
  // A limit of 16 blocks is far below the 200000 bytes served, so writing stops partway with
  // SIGXFSZ.
  auto broken = latest_cli({"latest", ip, "--dir", directory.string()}, {}, 16);
  EXPECT_EQ(broken.signal, SIGXFSZ) << broken.describe();
  // The directory was created, yet nothing stands under the firmware's final name.
  ASSERT_TRUE(fs::is_directory(directory));
  EXPECT_FALSE(fs::exists(directory / "nb35_1.60.bin"));

  sim.new_requests(server);
  auto result = latest_cli({"latest", ip, "--dir", directory.string()});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(sha256_hex(zqtest::read_file(directory / "nb35_1.60.bin")), sha256_hex(bytes));
  // The second run must look up and then download in full.
  EXPECT_EQ(sim.new_requests(server), (std::vector<std::string>{"https:8443 GET /firmware/nb35/latest/",
                                                                "https:8443 GET /files/nb35_1.60.bin"}));
}

TEST_F(CliLatest, FailuresGoToStderrWithStatusOne) {
  const std::string ip = sim_address(71), plugrid = sim_address(72);
  folder.serve("nb35_1.60.bin", 3000);
  // The "404" fault makes every lookup fail; the second device's version 1.50ps marks a model the
  // tool does not fetch firmware for.
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.49", "ip=" + plugrid + ",hw=3.5,sw=1.50ps"}, server_args({"404"}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"latest", ip}, "error: the firmware server failed: Not found\n"},
      {{"latest", plugrid},
       "error: Cannot get firmware files for this device directly. You can look for it at https://maker.example.\n"},
      {{"latest", sim_address(73)}, "error: cannot identify the device at " + sim_address(73) + ": tried http port 80"},
  };
  for (const auto& c : cases) {
    auto result = latest_cli(c.args, {"ZQTOOLS_HOME=" + folder.path().string()});
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    // A prefix match, because the message for the address with no device goes on after "port 80".
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
  }
  // None of the failures may create the firmware directory under ZQTOOLS_HOME.
  EXPECT_FALSE(fs::exists(folder.path() / "firmwares"));
  // An unsupported scheme given with -s is a usage error, status 2.
  auto usage = latest_cli({"latest", "-s", "ftp", ip});
  EXPECT_EQ(usage.exit_code, 2) << usage.describe();
}

// Versions that read differently as decimals and as dotted numbers (1.9
// against 1.10) are not taken as up to date, nor downloaded: the answer
// names both; --force downloads.
TEST_F(CliLatest, VersionsThatOrderTwoWaysAreNamedNotGuessed) {
  const std::string ip = sim_address(75), current = sim_address(76);
  folder.serve("nb35_1.10.bin", 3000);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.9", "ip=" + current + ",hw=3.5,sw=1.10"}, server_args());
  const fs::path directory = folder.path() / "firmwares";
  auto unclear = latest_cli({"latest", ip, "--dir", directory.string()});
  EXPECT_EQ(unclear.exit_code, 0) << unclear.describe();
  // As a decimal 1.9 is above 1.10; as dotted numbers it is below, so the tool names both versions
  // instead of choosing.
  EXPECT_NE(unclear.out.find("Latest version:   1.10\nCannot tell whether version 1.9 is older than 1.10"),
            std::string::npos)
      << unclear.out;
  EXPECT_NE(unclear.out.find("nothing was downloaded (--force downloads it anyway)."), std::string::npos) << unclear.out;
  // The unclear case downloads nothing.
  EXPECT_FALSE(fs::exists(directory / "nb35_1.10.bin"));

  // 1.10 against 1.10 is equal either way: reported as current.
  auto same = latest_cli({"latest", current, "--dir", directory.string()});
  EXPECT_EQ(same.exit_code, 0) << same.describe();
  EXPECT_NE(same.out.find("The device already runs the latest firmware; nothing"), std::string::npos) << same.out;

  auto forced = latest_cli({"latest", ip, "--dir", directory.string(), "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.describe();
  // --force downloads despite the unclear order.
  EXPECT_TRUE(fs::exists(directory / "nb35_1.10.bin"));
}

}  // namespace
