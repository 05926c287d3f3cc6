// What the command line answers when something is wrong: the real zqtools
// binary against zqsim devices and zqsim's firmware server on loopback
// addresses of this test process. Each case gives the exit status and the
// words that must stand on stderr (and stdout, where it matters).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "firmware_file.hpp"
#include "process.hpp"
#include "zqsim.hpp"

namespace fs = std::filesystem;
using zqtest::sim_address;

namespace {

constexpr int kErrorsServerPort = 8443;

struct CliCase {
  std::string name;
  std::vector<std::string> args;  // after the program name
  int exit_code;
  std::vector<std::string> err;  // words expected on stderr, in this order
  std::vector<std::string> out = {};
  std::vector<std::string> env = {};
};

zqtest::ProcessResult zqtools(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{"env", "ZQ_FIRMWARE_SERVER=" + zqtest::firmware_server_setting(kErrorsServerPort),
                                "ZQ_CA_BUNDLE=" + zqtest::test_ca_file(), "ZQ_TFTP_TIMEOUT_MS=150",
                                "ZQ_TFTP_RESENDS=1"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(ZQTOOLS_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return zqtest::run_process(argv, std::chrono::seconds(60));
}

// Words in order: each is searched after the end of the one before.
void expect_words(const std::string& text, const std::vector<std::string>& words, const char* stream) {
  std::size_t from = 0;
  for (const auto& word : words) {
    const auto at = text.find(word, from);
    EXPECT_NE(at, std::string::npos) << stream << " lacks \"" << word << "\":\n" << text;
    if (at != std::string::npos) from = at + word.size();
  }
}

void run_cases(const std::vector<CliCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = zqtools(c.args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.describe();
    expect_words(result.err, c.err, "stderr");
    expect_words(result.out, c.out, "stdout");
    // Never a crash or a raw exception text.
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("filesystem error"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Invalid URL"), std::string::npos) << result.err;
  }
}

class ErrorsFolder {
 public:
  ErrorsFolder() {
    char pattern[] = "/tmp/zqcli-errors-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ErrorsFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class CliErrors : public ::testing::Test {
 protected:
  void SetUp() override { zqtest::bypass_proxy_for_all_loopback(); }
};

// Usage errors end with status 2 before anything is echoed or sent, and name the option.
TEST_F(CliErrors, BadPortsHostsAndOptionValuesAreUsageErrors) {
  const std::string ip = sim_address(1);  // nothing listens: none of these may get that far
  run_cases({
      {"port 0", {"flash", "-f", "fw.bin", "-h", ip, "-P", "0"}, 2, {"--port", "\"0\" is not a port number (1 to 65535)"}},
      {"port too big", {"probe", ip, "--port", "65536"}, 2, {"--port", "\"65536\""}},
      {"port not a number", {"latest", ip, "-P", "eighty"}, 2, {"--port", "\"eighty\""}},
      {"port in the host text", {"probe", ip + ":99999"}, 2, {"HOST", "\"99999\" is not a number from 0 to 65535"}},
      {"port 0 in a URL", {"flash", "-f", "fw.bin", "-h", "http://" + ip + ":0"}, 2, {"--host", "port 0"}},
      {"host and --port disagree", {"probe", "https://" + ip + ":8443", "-P", "80"}, 2,
       {"HOST", "means port 8443, but --port says 80"}},
      {"scheme and --schema disagree", {"probe", "https://" + ip, "-s", "http"}, 2, {"means scheme https"}},
      {"unknown scheme", {"probe", "ftp://" + ip}, 2, {"HOST", "the scheme \"ftp\" is not supported"}},
      {"no host", {"flash", "-f", "fw.bin", "-h", "http://"}, 2, {"--host", "names no host"}},
      {"IPv6 literal", {"latest", "[::1]:80"}, 2, {"HOST", "::1 is an IPv6 address", "IPv4"}},
      {"bare IPv6 literal", {"flash", "-f", "fw.bin", "-h", "fe80::1"}, 2, {"--host", "IPv6"}},
      {"discovery port", {"discovery", "--port", "0"}, 2, {"--port", "not a port number"}},
      {"discovery time too short", {"discovery", "--timeout", "0.05"}, 2, {"--timeout", "from 0.1 to 60"}},
      {"discovery time too long", {"discovery", "--timeout", "61"}, 2, {"--timeout", "from 0.1 to 60"}},
      {"discovery time not a number", {"discovery", "--timeout", "soon"}, 2, {"--timeout", "\"soon\""}},
      {"discovery address", {"discovery", "--address", "10.1.2"}, 2, {"--address", "\"10.1.2\" is not an IPv4 address"}},
  });
}

// Host forms as the window's Host field takes them; the flash echo shows
// what was typed and the port and scheme that were used.
TEST_F(CliErrors, HostFormsReachTheDevice) {
  const std::string alt_port = sim_address(10), https_only = sim_address(11);
  zqtest::Zqsim sim({"ip=" + alt_port + ",hw=3.5,sw=1.49,upgr=1,http=8080",
                     "ip=" + https_only + ",hw=4.0,sw=1.2,http=0,https=443"});
  run_cases({
      {"host:port", {"probe", alt_port + ":8080"}, 0, {}, {"ZQ HW 3.5", "http://" + alt_port + ":8080"}},
      {"URL with a path", {"probe", "HTTP://" + alt_port + ":8080/index.html"}, 0, {}, {"http://" + alt_port + ":8080"}},
      {"https URL", {"probe", "https://" + https_only}, 0, {}, {"ZQ HW 4.0", "https://" + https_only + ":443"}},
  });
  const zqtest::FirmwareFile firmware(3000);
  const auto flashed = zqtools({"flash", "-f", firmware.path().string(), "-h", "http://" + alt_port + ":8080"});
  EXPECT_EQ(flashed.exit_code, 0) << flashed.describe();
  expect_words(flashed.out, {"ip_address=http://" + alt_port + ":8080\nport=8080\nschema=http\n", "Flashing successful: True"},
               "stdout");
  const auto received = sim.events(alt_port, "firmware");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["sha256"], firmware.sha256());
}

TEST_F(CliErrors, FilesAndDevicesThatFailAreNamed) {
  ErrorsFolder folder;
  const fs::path empty = folder.path() / "empty.bin";
  std::ofstream(empty).close();
  const std::string nobody = sim_address(20), locked = sim_address(21), silent = sim_address(22),
                    locked_gen4 = sim_address(23);
  zqtest::Zqsim sim({"ip=" + locked + ",hw=2.5,sw=3.02,user=admin,password=vorpa",
                     "ip=" + silent + ",hw=3.5,sw=1.49,fault=silent",
                     "ip=" + locked_gen4 + ",hw=4.0,sw=1.2,user=admin,password=vorpa"});
  run_cases({
      {"missing firmware file", {"flash", "-f", "/nonexistent/zq-fw.bin", "-h", nobody}, 1,
       {"Invalid file for flashing.", "error: firmware file /nonexistent/zq-fw.bin: no such file"},
       {"Flashing successful: False"}},
      {"firmware path is a directory", {"flash", "-f", folder.path().string(), "-h", nobody}, 1,
       {"Invalid file for flashing.", "firmware file " + folder.path().string() + ": is a directory"}},
      {"empty firmware file", {"flash", "-f", empty.string(), "-h", nobody}, 1,
       {"Invalid file for flashing.", "firmware file " + empty.string() + ": is empty"}},
      {"unreachable device: both attempts named", {"probe", nobody}, 1,
       {"error: cannot identify the device at " + nobody + ": tried http port 80 /st2.xml: Connection error",
        "; then https port 443 /api/v1/read/set/?generalConfig: Connection error"}},
      {"wrong password", {"probe", locked, "-p", "wrong"}, 1,
       {"error: cannot identify the device at " + locked + ": Authentication error"}},
      {"wrong password, latest", {"latest", locked, "-p", "wrong"}, 1,
       {"error: cannot identify the device at " + locked + ": Authentication error"}, {}, {"ZQ_CA_BUNDLE="}},
      {"wrong password after the probe's second path", {"probe", locked_gen4, "-p", "wrong"}, 1,
       {"error: cannot identify the device at " + locked_gen4 + ": tried http port 80 /st2.xml: Server error",
        "; then http port 80 /api/v1/read/set/?generalConfig: Authentication error"}},
      {"device that never answers", {"probe", silent}, 1,
       {"cannot identify the device at " + silent + ": Unexpected request error", "no data for 3 s: the read timed out"}},
  });
}

TEST_F(CliErrors, LatestTellsItsCasesApart) {
  ErrorsFolder folder;
  const fs::path served = folder.path() / "served", firmwares = folder.path() / "firmwares";
  fs::create_directories(served);
  std::ofstream(served / "nb35_1.60.bin", std::ios::binary) << std::string(5000, 'z');
  const fs::path not_a_folder = folder.path() / "file";
  std::ofstream(not_a_folder) << "x";
  const std::string same = sim_address(30), newer = sim_address(31), older = sim_address(32);
  const std::vector<std::string> devices{"ip=" + same + ",hw=3.5,sw=1.60", "ip=" + newer + ",hw=3.5,sw=1.70",
                                         "ip=" + older + ",hw=3.5,sw=1.49"};
  const std::string dir = firmwares.string(), file = (firmwares / "nb35_1.60.bin").string();
  {
    zqtest::Zqsim sim(devices, zqtest::firmware_server_args({.directory = served.string(), .port = kErrorsServerPort}));
    run_cases({
        {"same version: no download", {"latest", same, "--dir", dir}, 0, {},
         {"Latest version:   1.60", "already runs the latest firmware;", "--force downloads it anyway"}},
        {"newer version: no downgrade", {"latest", newer, "--dir", dir}, 0, {}, {"latest firmware or a newer one"}},
        {"folder that cannot be made", {"latest", older, "--dir", (not_a_folder / "firmwares").string()}, 1,
         {"error: cannot create the firmware folder " + (not_a_folder / "firmwares").string() + ": Not a directory"}},
    });
    EXPECT_FALSE(fs::exists(firmwares)) << "nothing may be downloaded without --force";
    run_cases({
        {"--force downloads the same version", {"latest", same, "--dir", dir, "--force"}, 0, {},
         {"New version:      1.60", "Firmware file:    " + file}},
        {"a second run reuses the file", {"latest", older, "--dir", dir}, 0,
         {"already downloaded; it is used as it is"}, {"Firmware file:    " + file}},
        {"CA bundle that is not there", {"latest", older, "--dir", dir}, 1,
         {"error: ZQ_CA_BUNDLE names no file: /nonexistent/ca.pem"}, {}, {"ZQ_CA_BUNDLE=/nonexistent/ca.pem"}},
    });
  }
  {
    zqtest::Zqsim sim(devices, zqtest::firmware_server_args(
                                   {.directory = served.string(), .faults = {"404"}, .port = kErrorsServerPort}));
    run_cases({{"server failure is not the device's", {"latest", older, "--dir", dir}, 1,
                {"error: the firmware server failed: Not found"}}});
  }
  // The lookup's own words, then the reason.
  const std::string fresh = (folder.path() / "fresh").string();
  for (const auto& [fault, reason] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"dir-url", {"error: Failed to download file: the download address names no file: https://", "/files/\n"}},
           {"cut", {"error: Failed to download file: the download of https://", "/files/nb35_1.60.bin failed"}}}) {
    zqtest::Zqsim sim(devices, zqtest::firmware_server_args(
                                   {.directory = served.string(), .faults = {fault}, .port = kErrorsServerPort}));
    run_cases({{"download fault " + fault, {"latest", older, "--dir", fresh}, 1, reason}});
  }
  {
    zqtest::Zqsim sim(devices, zqtest::firmware_server_args(
                                   {.directory = served.string(), .port = kErrorsServerPort, .trusted_ca = false}));
    run_cases({{"untrusted server names the CA file", {"latest", older, "--dir", dir}, 1,
                {"error: the firmware server failed: SSL error",
                 "checked against ZQ_CA_BUNDLE=" + zqtest::test_ca_file()}}});
  }
}

}  // namespace
