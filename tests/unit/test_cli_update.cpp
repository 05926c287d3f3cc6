// The `update` command as users run it: the real zqtools binary against a
// fleet of zqsim devices of several models and zqsim's firmware server, all on
// loopback addresses of this test process (TFTP on port 69: run as root).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "firmware_file.hpp"
#include "process.hpp"
#include "zqsim.hpp"

namespace fs = std::filesystem;
using zqtest::sim_address;

namespace {

constexpr int kUpdateServerPort = 8443;
// Limits under which zqtools starts but finds room for only a thread or two
// besides its own: every thread's stack takes 1 GiB of a 2.5 GB address space.
constexpr char kThreadStarvedLimits[] = "ulimit -s 1048576 && ulimit -v 2500000";
// A model without a firmware tag: the firmware server is not asked.
const std::string kNoDownloadForPlugrid =
    "skipped: Plugrid v2 (ZQ3.5) has no firmware download; look for it at https://maker.example";

// The lab's settings: its firmware server, short TFTP waits and a quick check after a flash.
std::vector<std::string> update_env(const zqtest::ServedFolder& folder) {
  return {"env",
          "ZQ_FIRMWARE_SERVER=" + zqtest::firmware_server_setting(kUpdateServerPort),
          "ZQ_CA_BUNDLE=" + zqtest::test_ca_file(),
          "ZQTOOLS_HOME=" + (folder.path() / "home").string(),
          "ZQ_TFTP_TIMEOUT_MS=150",
          "ZQ_TFTP_RESENDS=1",
          "ZQ_VERIFY_INTERVAL_MS=200",
          "ZQ_VERIFY_TIMEOUT_S=10",
          "ZQ_WEBSITE=https://maker.example"};
}

zqtest::ProcessResult update_cli(const zqtest::ServedFolder& folder, const std::vector<std::string>& args,
                                 const std::string& input = {}) {
  auto argv = update_env(folder);
  argv.push_back(ZQTOOLS_BIN);
  argv.push_back("update");
  argv.insert(argv.end(), args.begin(), args.end());
  return zqtest::run_process(argv, std::chrono::seconds(90), input);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A table row's cells without their padding.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream in(line);
  for (std::string cell; std::getline(in, cell, '|');) {
    cell.erase(cell.find_last_not_of(' ') + 1);
    cells.push_back(cell);
  }
  return cells;
}

// Checks the table's frame (header, rule, aligned columns, the count line) and returns its rows.
std::vector<std::vector<std::string>> table_rows(const std::string& out, const std::string& counts) {
  const auto lines = lines_of(out);
  EXPECT_GE(lines.size(), 3u) << out;
  if (lines.size() < 3) return {};
  EXPECT_EQ(cells_of(lines[0]), (std::vector<std::string>{"HOST", "MODEL", "FROM", "TO", "RESULT"})) << out;
  EXPECT_EQ(lines.back(), counts) << out;
  std::vector<std::vector<std::string>> rows;
  for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
    // Every column starts at the same place on every line.
    for (std::size_t at = 0; at < lines[0].size(); ++at) {
      if (lines[0][at] == '|') {
        EXPECT_LT(at, lines[k].size()) << out;
        if (at < lines[k].size()) {
          EXPECT_EQ(lines[k][at], '|') << out;
        }
      }
    }
    if (k >= 2) rows.push_back(cells_of(lines[k]));
  }
  return rows;
}

// The dry run's table without its "N would flash" line, which must be there.
std::string without_line(std::string out, const std::string& line) {
  const auto at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) out.erase(at, line.size());
  return out;
}

std::size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

class CliUpdate : public ::testing::Test {
 protected:
  void SetUp() override { zqtest::bypass_proxy_for_all_loopback(); }

  std::vector<std::string> server_args() const {
    return zqtest::firmware_server_args({.directory = folder.served().string(), .port = kUpdateServerPort});
  }

  zqtest::ServedFolder folder;
  const std::string server = zqtest::firmware_server_address();
};

// The mixed fleet: each device gets its own model's latest firmware, by TFTP
// or HTTP; one is current, one has no firmware on the server, one drops the
// transfer. The report keeps the order of the hosts.
TEST_F(CliUpdate, MixedFleetToTheLatestFirmware) {
  const std::string nb35 = folder.serve("nb35_1.60.bin", 30000);
  const std::string nb40 = folder.serve("nb40_1.3.bin", 40000);
  const std::string tftp = sim_address(101), http = sim_address(102), current = sim_address(103),
                    plugrid = sim_address(104), dropping = sim_address(105);
  zqtest::Zqsim sim({"ip=" + tftp + ",hw=3.5,sw=1.49,upgr=1,flash_sw=1.60,reboot_s=0.5",
                     "ip=" + http + ",hw=4.0,sw=1.2,user=admin,password=vorpa,flash_sw=1.3,reboot_s=0.5",
                     "ip=" + current + ",hw=4.0,sw=1.3", "ip=" + plugrid + ",hw=3.5,sw=1.60ps",
                     "ip=" + dropping + ",hw=3.5,sw=1.49,upgr=1,fault=tftp-drop"},
                    server_args());
  sim.new_requests(server);

  auto result = update_cli(folder, {tftp, http, current, plugrid, dropping, "--latest", "-j", "3"});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  const auto rows = table_rows(result.out, "2 flashed, 1 up to date, 1 skipped, 1 failed");
  ASSERT_EQ(rows.size(), 5u) << result.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{tftp, "ZQ HW 3.5", "1.49", "1.60", "flashed"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{http, "ZQ HW 4.0", "1.2", "1.3", "flashed"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{current, "ZQ HW 4.0", "1.3", "1.3", "up to date"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{plugrid, "Plugrid v2 (ZQ3.5)", "1.60ps", "-", kNoDownloadForPlugrid}));
  EXPECT_EQ(rows[4], (std::vector<std::string>{dropping, "ZQ HW 3.5", "1.49", "1.60",
                                               "failed: Unable to connect with device. Try again."}));

  // What the devices received: the served files, byte for byte, and nothing else.
  auto firmware = sim.events(tftp, "firmware");
  ASSERT_EQ(firmware.size(), 1u);
  EXPECT_EQ(firmware[0]["sha256"], zqtest::sha256_hex(nb35));
  auto upload = sim.events(http, "upload");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0]["sha256"], zqtest::sha256_hex(nb40));
  for (const auto& untouched : {current, plugrid}) {
    EXPECT_TRUE(sim.events(untouched, "upload").empty()) << untouched;
    EXPECT_TRUE(sim.events(untouched, "bootloader").empty()) << untouched;
  }
  EXPECT_TRUE(sim.events(dropping, "firmware").empty());
  EXPECT_FALSE(sim.events(dropping, "tftp-aborted").empty());
  // One lookup and one download per model, though two ZQ 3.5 devices took part.
  const auto asked = sim.new_requests(server);
  EXPECT_EQ(count_of(asked, "https:8443 GET /firmware/nb35/latest/"), 1u) << fmt::format("{}", fmt::join(asked, "\n"));
  EXPECT_EQ(count_of(asked, "https:8443 GET /files/nb35_1.60.bin"), 1u);
  EXPECT_EQ(count_of(asked, "https:8443 GET /files/nb40_1.3.bin"), 1u);
  EXPECT_EQ(zqtest::sha256_hex(zqtest::read_file(folder.path() / "home" / "firmwares" / "nb35_1.60.bin")),
            zqtest::sha256_hex(nb35));

  // Not on a terminal: one line per device and phase, then its result.
  for (const auto& line : {tftp + ": probing", tftp + ": flashing", tftp + ": checking", tftp + ": flashed",
                           plugrid + ": " + kNoDownloadForPlugrid})
    EXPECT_NE(result.err.find(line + "\n"), std::string::npos) << line << "\n" << result.err;
}

// A dry run probes and looks up, reports in JSON, and sends nothing to any device.
TEST_F(CliUpdate, DryRunReportsInJsonAndSendsNothing) {
  folder.serve("nb35_1.60.bin", 3000);
  folder.serve("nb40_1.3.bin", 3000);
  const std::string old35 = sim_address(111), current = sim_address(112), plugrid = sim_address(113),
                    nobody = sim_address(114);
  zqtest::Zqsim sim({"ip=" + old35 + ",hw=3.5,sw=1.49,upgr=1", "ip=" + current + ",hw=4.0,sw=1.3",
                     "ip=" + plugrid + ",hw=3.5,sw=1.60ps"},
                    server_args());
  sim.new_requests(server);

  auto result = update_cli(folder, {old35, current, plugrid, nobody, "--latest", "--dry-run", "--json"});
  EXPECT_EQ(result.exit_code, 1) << result.describe();  // the host where nobody answers failed
  const auto report = nlohmann::ordered_json::parse(result.out);  // stdout holds the JSON alone
  ASSERT_TRUE(report.is_array());
  ASSERT_EQ(report.size(), 4u);
  const std::vector<std::string> keys{"host", "model", "from", "to", "result", "reason", "seconds"};
  for (const auto& item : report) {
    std::vector<std::string> item_keys;
    for (const auto& [key, value] : item.items()) item_keys.push_back(key);
    EXPECT_EQ(item_keys, keys) << item.dump();
    EXPECT_TRUE(item["seconds"].is_number()) << item.dump();
    EXPECT_GE(item["seconds"].get<double>(), 0.0);
  }
  struct Expect {
    std::string host;
    nlohmann::ordered_json model, from, to;
    std::string result;
    bool has_reason;
  } expected[] = {
      {old35, "ZQ HW 3.5", "1.49", "1.60", "would-flash", false},
      {current, "ZQ HW 4.0", "1.3", "1.3", "up-to-date", false},
      {plugrid, "Plugrid v2 (ZQ3.5)", "1.60ps", nullptr, "skipped", true},
      {nobody, nullptr, nullptr, nullptr, "failed", true},
  };
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    const auto& e = expected[k];
    const auto& item = report[k];
    SCOPED_TRACE(e.host);
    EXPECT_EQ(item["host"], e.host);
    EXPECT_EQ(item["model"], e.model);
    EXPECT_EQ(item["from"], e.from);
    EXPECT_EQ(item["to"], e.to);
    EXPECT_EQ(item["result"], e.result);
    EXPECT_EQ(item["reason"].is_string(), e.has_reason) << item.dump();
  }
  EXPECT_TRUE(report[3]["reason"].get<std::string>().starts_with("cannot identify the device: "));

  // Only the probes reached the devices; the server was asked, not downloaded from.
  for (const auto& ip : {old35, current, plugrid}) {
    for (const auto& request : sim.new_requests(ip))
      EXPECT_TRUE(request.find(" GET /st2.xml") != std::string::npos ||
                  request.find(" GET /xml/stat.xml") != std::string::npos ||
                  request.find(" GET /api/v1/read/set/?generalConfig") != std::string::npos)
          << ip << ": " << request;
    EXPECT_TRUE(sim.events(ip, "bootloader").empty()) << ip;
    EXPECT_TRUE(sim.events(ip, "upload").empty()) << ip;
  }
  for (const auto& request : sim.new_requests(server)) EXPECT_EQ(request.find("/files/"), std::string::npos) << request;
  EXPECT_FALSE(fs::exists(folder.path() / "home" / "firmwares"));
}

// One file for all: devices of different models are refused as a whole;
// devices of one model all get it, and a host named twice gets it once.
TEST_F(CliUpdate, OneFileForDevicesOfOneModelOnly) {
  const std::string a35 = sim_address(121), b40 = sim_address(122), c35 = sim_address(123);
  zqtest::Zqsim sim({"ip=" + a35 + ",hw=3.5,sw=1.49,upgr=1,reboot_s=0.3", "ip=" + b40 + ",hw=4.0,sw=1.2",
                     "ip=" + c35 + ",hw=3.5,sw=1.49,upgr=1,reboot_s=0.3"});
  const zqtest::FirmwareFile firmware(5000);

  auto refused = update_cli(folder, {a35, b40, c35, "-f", firmware.path().string()});
  EXPECT_EQ(refused.exit_code, 2) << refused.describe();
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("nothing was flashed"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("  ZQ HW 3.5: " + a35 + ", " + c35 + "\n"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("  ZQ HW 4.0: " + b40 + "\n"), std::string::npos) << refused.err;
  for (const auto& ip : {a35, b40, c35}) {
    EXPECT_TRUE(sim.events(ip, "bootloader").empty()) << ip;
    EXPECT_TRUE(sim.events(ip, "upload").empty()) << ip;
  }

  // The same device as "host", "host:80" and "http://host" in a hosts file on stdin.
  const std::string hosts = "# the 3.5 boards\n" + a35 + "\n\n  " + c35 + "   # second\nhttp://" + a35 + ":80/\n";
  auto flashed = update_cli(folder, {a35 + ":80", "--hosts-file", "-", "-f", firmware.path().string(), "--no-verify"},
                            hosts);
  EXPECT_EQ(flashed.exit_code, 0) << flashed.describe();
  const auto rows = table_rows(flashed.out, "2 flashed, 0 up to date, 0 skipped, 0 failed");
  ASSERT_EQ(rows.size(), 2u) << flashed.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{a35 + ":80", "ZQ HW 3.5", "1.49", "-", "flashed"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{c35, "ZQ HW 3.5", "1.49", "-", "flashed"}));
  for (const auto& ip : {a35, c35}) {
    const auto received = sim.events(ip, "firmware");
    ASSERT_EQ(received.size(), 1u) << ip;
    EXPECT_EQ(received[0]["sha256"], firmware.sha256());
  }

  // With the check after the flash: the device came back with the version it
  // had, as `flash --verify` says "(unchanged)".
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // back from the restart of the flash above
  auto checked = update_cli(folder, {c35, "-f", firmware.path().string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.describe();
  const auto checked_rows = table_rows(checked.out, "1 flashed, 0 up to date, 0 skipped, 0 failed");
  ASSERT_EQ(checked_rows.size(), 1u) << checked.out;
  EXPECT_EQ(checked_rows[0], (std::vector<std::string>{c35, "ZQ HW 3.5", "1.49", "1.49", "flashed (unchanged)"}));
}

// --discover adds what discovery finds on the networks of --address (here
// the loopback block of this test process) to the hosts named. A device named
// twice (by its address and by an https URL, the latter in a hosts file that
// starts with a byte-order mark) and found again by discovery is one device:
// one row, one worker, under the first name it was given.
TEST_F(CliUpdate, DiscoverAddsTheDevicesFound) {
  const std::string named = sim_address(171), found = sim_address(172);
  zqtest::Zqsim sim({"ip=" + named + ",hw=3.5,sw=1.49,https=443", "ip=" + found + ",hw=3.5,sw=1.49"});
  const zqtest::FirmwareFile firmware(1000);
  auto result = update_cli(folder,
                           {"https://" + named, "--hosts-file", "-", "--discover", "--address", sim_address(1),
                            "--timeout", "0.5", "-f", firmware.path().string(), "--dry-run", "--json"},
                           "\xEF\xBB\xBF" + named + "\n");
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  const auto report = nlohmann::ordered_json::parse(result.out);
  ASSERT_EQ(report.size(), 2u) << result.out;
  EXPECT_EQ(report[0]["host"], "https://" + named);
  EXPECT_EQ(report[1]["host"], found);
  for (const auto& item : report) EXPECT_EQ(item["result"], "would-flash") << item.dump();
  EXPECT_NE(result.err.find(named + " is the same device as https://" + named), std::string::npos) << result.err;
  // The named device was probed over the scheme it was named with, and only once.
  const auto asked = sim.new_requests(named);
  EXPECT_EQ(count_of(asked, "https:443 GET /st2.xml"), 1u) << fmt::format("{}", fmt::join(asked, "\n"));
  EXPECT_EQ(count_of(asked, "http:80 GET /st2.xml"), 0u) << fmt::format("{}", fmt::join(asked, "\n"));
}

// Usage errors end with status 2 before anything is sent, and say why.
TEST_F(CliUpdate, UsageErrorsSendNothing) {
  const zqtest::FirmwareFile firmware(1000);
  const std::string fw = firmware.path().string();
  const std::string host = sim_address(130);  // nothing answers there; nothing may be asked either
  const fs::path hosts_file = folder.path() / "hosts.txt";
  {
    std::ofstream out(hosts_file);
    out << host << "\nhttp://" << host << ":99999\n";
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a part of stderr
  } cases[] = {
      {{"--latest"}, "no host to update"},
      {{host}, "exactly one of --latest and -f FILE"},
      {{host, "--latest", "-f", fw}, "excludes"},
      {{host, "-f", "/nonexistent/fw.bin"}, "firmware file /nonexistent/fw.bin: no such file"},
      {{host, "--latest", "-j", "0"}, "-j"},
      {{host, "--latest", "-j", "65"}, "-j"},
      {{host, "--latest", "--address", "127.0.0.1"}, "--discover"},
      {{"--hosts-file", hosts_file.string(), "--latest"}, "--hosts-file line 2"},
      {{"--hosts-file", (folder.path() / "none.txt").string(), "--latest"}, "cannot read the hosts file"},
      {{"ftp://" + host, "--latest"}, "scheme"},
  };
  for (const auto& c : cases) {
    auto result = update_cli(folder, c.args);
    EXPECT_EQ(result.exit_code, 2) << result.describe();
    EXPECT_EQ(result.out, "") << result.describe();
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.describe();
  }
  // An empty list from the retry pipe is still no host at all.
  auto result = update_cli(folder, {"--hosts-file", "-", "--latest"}, "");
  EXPECT_EQ(result.exit_code, 2) << result.describe();
}

// -j bounds the devices in flight: the device side sees at most that many
// transfers at once, and more than one.
TEST_F(CliUpdate, JobsBoundTheDevicesInFlight) {
  std::vector<std::string> devices, hosts;
  for (int n = 141; n <= 146; ++n) {
    hosts.push_back(sim_address(n));
    devices.push_back("ip=" + sim_address(n) + ",hw=3.5,sw=1.49,upgr=1,block_ms=3");
  }
  zqtest::Zqsim sim(devices);
  const zqtest::FirmwareFile firmware(100 * 512 - 100);  // 100 blocks of 3 ms at the device
  auto args = hosts;
  args.insert(args.end(), {"-f", firmware.path().string(), "--no-verify", "-j", "2", "-q"});
  auto result = update_cli(folder, args);
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.err, "");  // -q: no progress lines
  int in_flight = 0, most = 0, received = 0;
  for (const auto& e : sim.events()) {
    if (e["event"] == "bootloader") most = std::max(most, ++in_flight);
    if (e["event"] == "firmware") {
      --in_flight;
      ++received;
    }
  }
  EXPECT_EQ(received, 6);
  EXPECT_EQ(most, 2);
}

// zqtools -q (the library's warnings off) leaves out the progress, not the
// reasons: a failed row still says why the flash failed, in the library's words.
TEST_F(CliUpdate, QuietRunStillSaysWhyAFlashFailed) {
  const std::string dropping = sim_address(147);
  zqtest::Zqsim sim({"ip=" + dropping + ",hw=3.5,sw=1.49,upgr=1,fault=tftp-drop"});
  const zqtest::FirmwareFile firmware(10 * 512);  // more blocks than the device takes
  auto argv = update_env(folder);
  argv.insert(argv.end(), {ZQTOOLS_BIN, "-q", "update", dropping, "-f", firmware.path().string(), "--no-verify"});
  const auto result = zqtest::run_process(argv, std::chrono::seconds(90));
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.err, "");
  const auto rows = table_rows(result.out, "0 flashed, 0 up to date, 0 skipped, 1 failed");
  ASSERT_EQ(rows.size(), 1u) << result.out;
  EXPECT_EQ(rows[0].back(), "failed: Unable to connect with device. Try again.");
}

// Ctrl-C: the transfer under way runs to its end, no further device starts,
// and the report still comes, with status 130.
TEST_F(CliUpdate, CtrlCFinishesTheRunningTransferAndSkipsTheRest) {
  const std::string first = sim_address(151), second = sim_address(152), third = sim_address(153);
  zqtest::Zqsim sim({"ip=" + first + ",hw=3.5,sw=1.49,upgr=1,block_ms=10",
                     "ip=" + second + ",hw=3.5,sw=1.49,upgr=1,block_ms=10",
                     "ip=" + third + ",hw=3.5,sw=1.49,upgr=1,block_ms=10"});
  const zqtest::FirmwareFile firmware(200 * 512);  // about 2 s at the device
  auto argv = update_env(folder);
  argv.insert(argv.end(), {ZQTOOLS_BIN, "update", first, second, third, "-f", firmware.path().string(),
                           "--no-verify", "-j", "1"});
  zqtest::BackgroundProcess update(argv);
  bool started = false;
  for (int i = 0; i < 400 && !started; ++i) {
    started = !sim.events(first, "bootloader").empty();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // data on its way
  kill(update.pid(), SIGINT);
  for (int i = 0; i < 400 && update.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto result = update.stop();
  EXPECT_EQ(result.exit_code, 130) << result.describe();
  const auto rows = table_rows(result.out, "1 flashed, 0 up to date, 2 skipped, 0 failed");
  ASSERT_EQ(rows.size(), 3u) << result.out;
  EXPECT_EQ(rows[0].back(), "flashed");
  EXPECT_EQ(rows[1].back(), "skipped: interrupted");
  EXPECT_EQ(rows[2].back(), "skipped: interrupted");
  EXPECT_NE(result.err.find("The transfer is running and goes on: interrupting it may leave the device unusable "
                            "(Ctrl-C again to quit at once)"),
            std::string::npos)
      << result.err;
  ASSERT_EQ(sim.events(first, "firmware").size(), 1u);
  EXPECT_EQ(sim.events(first, "firmware")[0]["sha256"], firmware.sha256());
  EXPECT_TRUE(sim.events(second, "bootloader").empty());
  EXPECT_TRUE(sim.events(third, "bootloader").empty());
}

// The README's retry pipe: the failed hosts of a JSON report, through jq, are
// updated again, and only they.
TEST_F(CliUpdate, RetryPipeUpdatesOnlyTheFailedHosts) {
  folder.serve("nb35_1.60.bin", 6000);
  const std::string good = sim_address(161), flaky = sim_address(162);
  const fs::path report_file = folder.path() / "report.json";
  {
    zqtest::Zqsim sim({"ip=" + good + ",hw=3.5,sw=1.49,upgr=1,flash_sw=1.60,reboot_s=0.3",
                       "ip=" + flaky + ",hw=3.5,sw=1.49,upgr=1,fault=tftp-silent"},
                      server_args());
    auto first = update_cli(folder, {good, flaky, "--latest", "--json"});
    EXPECT_EQ(first.exit_code, 1) << first.describe();
    std::ofstream(report_file) << first.out;
  }
  auto failed = zqtest::run_process(
      {"jq", "-r", ".[] | select(.result == \"failed\") | .host", report_file.string()}, std::chrono::seconds(10));
  ASSERT_EQ(failed.exit_code, 0) << failed.describe();
  EXPECT_EQ(failed.out, flaky + "\n");

  // The device works now.
  zqtest::Zqsim sim({"ip=" + good + ",hw=3.5,sw=1.60", "ip=" + flaky + ",hw=3.5,sw=1.49,upgr=1,flash_sw=1.60,reboot_s=0.3"},
                    server_args());
  auto retry = update_cli(folder, {"--hosts-file", "-", "--latest"}, failed.out);
  EXPECT_EQ(retry.exit_code, 0) << retry.describe();
  const auto rows = table_rows(retry.out, "1 flashed, 0 up to date, 0 skipped, 0 failed");
  ASSERT_EQ(rows.size(), 1u) << retry.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{flaky, "ZQ HW 3.5", "1.49", "1.60", "flashed"}));
  EXPECT_TRUE(sim.events(good, "bootloader").empty());
}

// Two models whose files the server names alike (…/nb35/firmware.bin and
// …/nb40/firmware.bin), and a stale file already in the firmware folder under
// that name: each device gets its own model's file, fetched afresh.
TEST_F(CliUpdate, EachModelGetsTheFileItsLookupNamed) {
  const std::string nb35 = folder.serve("nb35_1.60.bin", 30000);
  const std::string nb40 = folder.serve("nb40_1.3.bin", 40000);
  const std::string a35 = sim_address(181), b40 = sim_address(182);
  zqtest::Zqsim sim({"ip=" + a35 + ",hw=3.5,sw=1.49,upgr=1", "ip=" + b40 + ",hw=4.0,sw=1.2"},
                    zqtest::firmware_server_args(
                        {.directory = folder.served().string(), .faults = {"one-name"}, .port = kUpdateServerPort}));
  const fs::path firmwares = folder.path() / "home" / "firmwares";
  fs::create_directories(firmwares);
  std::ofstream(firmwares / "firmware.bin") << "not a firmware\n";  // 15 bytes left from somewhere

  auto result = update_cli(folder, {a35, b40, "--latest", "--no-verify", "-j", "1"});
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  const auto rows = table_rows(result.out, "2 flashed, 0 up to date, 0 skipped, 0 failed");
  ASSERT_EQ(rows.size(), 2u) << result.out;
  const auto tftp = sim.events(a35, "firmware");
  ASSERT_EQ(tftp.size(), 1u);
  EXPECT_EQ(tftp[0]["sha256"], zqtest::sha256_hex(nb35));
  const auto upload = sim.events(b40, "upload");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0]["sha256"], zqtest::sha256_hex(nb40));
  // Both files stay in the firmware folder, under names of their own.
  EXPECT_EQ(zqtest::sha256_hex(zqtest::read_file(firmwares / "firmware.bin")), zqtest::sha256_hex(nb35));
  EXPECT_EQ(zqtest::sha256_hex(zqtest::read_file(firmwares / "firmware-2.bin")), zqtest::sha256_hex(nb40));
}

// What the lookup says decides: a model the server has nothing for (404) is
// skipped, not failed, so a mixed fleet ends with status 0; versions that
// read differently as decimals and as dotted numbers are neither up to date
// nor flashed, and the reason names both.
TEST_F(CliUpdate, LookupVerdictsOfADryRun) {
  folder.serve("nb35_1.10.bin", 3000);
  folder.serve("nb40_1.3.bin", 3000);
  const std::string on_1_1 = sim_address(191), on_1_9 = sim_address(192), on_1_10 = sim_address(193),
                    old40 = sim_address(194), zq30 = sim_address(195);
  zqtest::Zqsim sim({"ip=" + on_1_1 + ",hw=3.5,sw=1.1", "ip=" + on_1_9 + ",hw=3.5,sw=1.9",
                     "ip=" + on_1_10 + ",hw=3.5,sw=1.10", "ip=" + old40 + ",hw=4.0,sw=1.2",
                     "ip=" + zq30 + ",hw=3.0,sw=1.26"},
                    server_args());
  auto result = update_cli(folder, {on_1_1, on_1_9, on_1_10, old40, zq30, "--latest", "--dry-run"});
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  const auto rows = table_rows(without_line(result.out, "1 would flash\n"), "0 flashed, 1 up to date, 3 skipped, 0 failed");
  ASSERT_EQ(rows.size(), 5u) << result.out;
  for (const auto& [row, from] : {std::pair{rows[0], "1.1"}, std::pair{rows[1], "1.9"}}) {
    EXPECT_EQ(row[2], from);
    EXPECT_TRUE(row[4].starts_with(fmt::format("skipped: cannot tell whether version {} is older than 1.10", from)))
        << row[4];
    EXPECT_TRUE(row[4].ends_with("(--force flashes)")) << row[4];
  }
  EXPECT_EQ(rows[2].back(), "up to date");
  EXPECT_EQ(rows[3].back(), "would flash");
  EXPECT_EQ(rows[4], (std::vector<std::string>{zq30, "ZQ HW 3.0", "1.26", "-",
                                               "skipped: no firmware for ZQ HW 3.0 on the firmware server"}));

  // --force takes the unclear ones too.
  auto forced = update_cli(folder, {on_1_1, on_1_9, "--latest", "--dry-run", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.describe();
  const auto forced_rows =
      table_rows(without_line(forced.out, "2 would flash\n"), "0 flashed, 0 up to date, 0 skipped, 0 failed");
  ASSERT_EQ(forced_rows.size(), 2u) << forced.out;
  for (const auto& row : forced_rows) EXPECT_EQ(row.back(), "would flash");
}

// The firmware server's failures, each told once and in plain words: a
// download that breaks off names its URL once; a lookup that gets no answer
// in time says so.
TEST_F(CliUpdate, FirmwareServerFailuresAreToldPlainly) {
  folder.serve("nb35_1.60.bin", 300000);
  const std::string device = sim_address(201);
  const std::string url = fmt::format("https://{}:{}/files/nb35_1.60.bin", server, kUpdateServerPort);
  {
    zqtest::Zqsim sim({"ip=" + device + ",hw=3.5,sw=1.49"},
                      zqtest::firmware_server_args(
                          {.directory = folder.served().string(), .faults = {"cut"}, .port = kUpdateServerPort}));
    auto cut = update_cli(folder, {device, "--latest", "--json"});
    EXPECT_EQ(cut.exit_code, 1) << cut.describe();
    const auto report = nlohmann::ordered_json::parse(cut.out);
    ASSERT_EQ(report.size(), 1u);
    const std::string reason = report[0]["reason"];
    EXPECT_TRUE(reason.starts_with("Failed to download file: " + url + ": ")) << reason;
    EXPECT_EQ(reason.find(url), reason.rfind(url)) << reason;
    EXPECT_TRUE(sim.events(device, "bootloader").empty());
  }
  zqtest::Zqsim sim({"ip=" + device + ",hw=3.5,sw=1.49"},
                    zqtest::firmware_server_args({.directory = folder.served().string(),
                                                  .faults = {"slow"},
                                                  .slow = 6,
                                                  .port = kUpdateServerPort}));
  auto slow = update_cli(folder, {device, "--latest", "--json"});
  EXPECT_EQ(slow.exit_code, 1) << slow.describe();
  const auto report = nlohmann::ordered_json::parse(slow.out);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["reason"], "the firmware server failed: Timed out (no answer within 5 s)");
}

// A Ctrl-C after a device's bootloader was started, before any data went:
// the flash runs to its end (here: the device stays silent, so every attempt
// is made and it fails), never "skipped" with the device left in its bootloader.
TEST_F(CliUpdate, CtrlCAfterTheBootloaderStartLetsTheFlashRunOn) {
  const std::string silent = sim_address(211), next = sim_address(212);
  zqtest::Zqsim sim({"ip=" + silent + ",hw=3.5,sw=1.49,upgr=1,fault=tftp-silent", "ip=" + next + ",hw=3.5,sw=1.49"});
  const zqtest::FirmwareFile firmware(5000);
  auto argv = update_env(folder);
  argv.push_back("ZQ_TFTP_TIMEOUT_MS=400");  // each attempt waits 0.8 s for the silent device
  argv.insert(argv.end(), {ZQTOOLS_BIN, "update", silent, next, "-f", firmware.path().string(), "--no-verify", "-j", "1"});
  zqtest::BackgroundProcess update(argv);
  bool started = false;
  for (int i = 0; i < 400 && !started; ++i) {
    started = !sim.events(silent, "bootloader").empty();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);
  kill(update.pid(), SIGINT);
  for (int i = 0; i < 800 && update.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto result = update.stop();
  EXPECT_EQ(result.exit_code, 130) << result.describe();
  const auto rows = table_rows(result.out, "0 flashed, 0 up to date, 1 skipped, 1 failed");
  ASSERT_EQ(rows.size(), 2u) << result.out;
  EXPECT_EQ(rows[0].back(), "failed: Unable to connect with device. Try again.");
  EXPECT_EQ(rows[1].back(), "skipped: interrupted");
  EXPECT_NE(result.err.find("The transfer is running and goes on"), std::string::npos) << result.err;
  EXPECT_TRUE(sim.events(next, "bootloader").empty());
}

// SIGTERM and SIGHUP (a closed SSH session) stop the run as Ctrl-C does: the
// transfer under way ends, the rest is skipped, the report comes, and the
// status tells which signal it was.
TEST_F(CliUpdate, TermAndHangUpStopTheRunLikeCtrlC) {
  const zqtest::FirmwareFile firmware(100 * 512);  // about 1 s at the device
  int n = 220;
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const std::string first = sim_address(++n), second = sim_address(++n);
    zqtest::Zqsim sim({"ip=" + first + ",hw=3.5,sw=1.49,upgr=1,block_ms=10",
                       "ip=" + second + ",hw=3.5,sw=1.49,upgr=1,block_ms=10"});
    auto argv = update_env(folder);
    argv.insert(argv.end(),
                {ZQTOOLS_BIN, "update", first, second, "-f", firmware.path().string(), "--no-verify", "-j", "1"});
    zqtest::BackgroundProcess update(argv);
    bool started = false;
    for (int i = 0; i < 400 && !started; ++i) {
      started = !sim.events(first, "bootloader").empty();
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(update.pid(), signal_number);
    for (int i = 0; i < 400 && update.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto result = update.stop();
    EXPECT_EQ(result.exit_code, 128 + signal_number) << result.describe();
    const auto rows = table_rows(result.out, "1 flashed, 0 up to date, 1 skipped, 0 failed");
    ASSERT_EQ(rows.size(), 2u) << result.out;
    EXPECT_EQ(rows[0].back(), "flashed");
    EXPECT_EQ(rows[1].back(), "skipped: interrupted");
    EXPECT_NE(result.err.find("no further device is started"), std::string::npos) << result.err;
    ASSERT_EQ(sim.events(first, "firmware").size(), 1u);
    EXPECT_EQ(sim.events(first, "firmware")[0]["sha256"], firmware.sha256());
    EXPECT_TRUE(sim.events(second, "bootloader").empty());
  }
}

// A system that gives fewer threads than -j asks for: the run goes on with
// those it got and reports every device.
TEST_F(CliUpdate, FewerThreadsThanJobsStillReportEveryDevice) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit the address-space limit that starves the threads";
#endif
  const zqtest::FirmwareFile firmware(1000);
  std::vector<std::string> argv = {"sh", "-c", std::string(kThreadStarvedLimits) + " && exec \"$@\"", "sh"};
  const auto env = update_env(folder);
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {ZQTOOLS_BIN, "update", "-f", firmware.path().string(), "--dry-run", "--json", "-j", "64"});
  for (int n = 1; n <= 64; ++n) argv.push_back(sim_address(n) + ":1");  // nothing listens there
  auto result = zqtest::run_process(argv, std::chrono::seconds(90));
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  const auto report = nlohmann::ordered_json::parse(result.out);
  ASSERT_EQ(report.size(), 64u);
  for (const auto& item : report) EXPECT_EQ(item["result"], "failed") << item.dump();
  EXPECT_NE(result.err.find("no further thread can be started"), std::string::npos) << result.err;
}

}  // namespace
