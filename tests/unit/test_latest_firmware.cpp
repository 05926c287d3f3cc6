// The latest-firmware lookup against zqsim devices and zqsim's firmware
// server over real HTTPS (a certificate from this process's test CA), and
// the record checks against a local HTTP server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_file.hpp"
#include "http_server.hpp"
#include "log_capture.hpp"
#include "quorixlib/constants.hpp"
#include "quorixlib/firmware.hpp"
#include "zqsim.hpp"

namespace fs = std::filesystem;
using quorixlib::get_latest_firmware;
using zqtest::sim_address;

namespace {

// The lab's firmware server and website, set before the library's first use in the process
// (its settings are read once). Only this suite's tests set them: the unit test program holds
// every other suite too, and CTest runs each test in a process of its own.
void use_lab_settings() {
  zqtest::use_firmware_lab();
  ::setenv("ZQ_WEBSITE", "https://maker.example", 1);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kDevice = "hw=3.5,sw=1.49";  // ZQ HW 3.5, tag nb35
const std::string kRecordTarget = "https:443 GET /firmware/nb35/latest/";

class LatestFirmware : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_lab_settings(); }

  // zqsim with the device at `ip` and the firmware server serving the folder.
  std::unique_ptr<zqtest::Zqsim> lab(const std::string& device, zqtest::FirmwareServerOptions options = {}) {
    options.directory = folder.served().string();
    return std::make_unique<zqtest::Zqsim>(std::vector<std::string>{"ip=" + ip + "," + device},
                                           zqtest::firmware_server_args(options));
  }
  quorixlib::LatestFirmware latest(const fs::path& directory, quorixlib::FirmwareOptions options = {}) {
    return get_latest_firmware(ip, 80, "http", "", "", directory, options);
  }

  zqtest::ServedFolder folder;
  const std::string ip = sim_address(5);
  const std::string server = zqtest::firmware_server_address();
};

TEST_F(LatestFirmware, DownloadsIntoNewDirectoryThenReusesTheFile) {
  folder.serve("nb35_1.50.bin", 70000);
  const std::string bytes = folder.serve("nb35_1.60.bin", 150000);
  auto sim = lab(kDevice);
  const fs::path directory = folder.path() / "home" / "user" / "firmwares";  // none of it exists

  auto first = latest(directory);
  ASSERT_TRUE(first.ok) << first.message;
  const fs::path file = directory / "nb35_1.60.bin";
  const auto& data = first.value.data;
  EXPECT_EQ(data["path"], file.string());
  EXPECT_EQ(data["new_sw"], "1.60");
  EXPECT_EQ(data["software_version"], "1.49");
  EXPECT_EQ(data["model"], "ZQ HW 3.5");
  // The probe's record, completed at its end.
  std::vector<std::string> keys;
  for (const auto& item : data.items()) keys.push_back(item.key());
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"path", "new_sw"}));
  EXPECT_TRUE(zqtest::read_file(file) == bytes) << "the file differs from the served one";
  EXPECT_EQ(names_in(directory), std::vector<std::string>{"nb35_1.60.bin"});  // no temporary left behind
  EXPECT_EQ(sim->new_requests(server),
            (std::vector<std::string>{kRecordTarget, "https:443 GET /files/nb35_1.60.bin"}));

  // A file of that name is taken as it is: no download, no comparison.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "kept";
  auto second = latest(directory);
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(second.value.data["path"], file.string());
  EXPECT_EQ(second.value.data["new_sw"], "1.60");
  EXPECT_EQ(zqtest::read_file(file), "kept");
  EXPECT_EQ(sim->new_requests(server), std::vector<std::string>{kRecordTarget});
}

TEST_F(LatestFirmware, ModelWithoutTagGetsTheWebsiteWithoutAskingTheServer) {
  const std::string message =
      "Cannot get firmware files for this device directly. You can look for it at https://maker.example.";
  folder.serve("nb35_1.60.bin", 1000);
  for (const std::string device : {"hw=3.5,sw=1.50ps", "hw=3.5,sw=1.50dcdc", "hw=7.0,sw=1.0"}) {
    SCOPED_TRACE(device);
    auto sim = lab(device);
    auto result = latest(folder.path() / "firmwares");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, message);
    EXPECT_TRUE(sim->new_requests(server).empty());
  }
  auto direct = quorixlib::check_for_latest_firmware(std::nullopt);
  EXPECT_FALSE(direct.ok);
  EXPECT_EQ(direct.message, message);
}

TEST_F(LatestFirmware, DeviceThatDoesNotAnswer) {
  auto result = get_latest_firmware(sim_address(6), 80, "http", "", "", folder.path());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "Cannot get information about latest firmware");
}

// Each fault of the server: the message, what the server saw, and that the
// firmware directory holds no file under the firmware's name.
TEST_F(LatestFirmware, ServerFaultsGiveMessagesAndWriteNothing) {
  folder.serve("nb35_1.60.bin", 200000);
  struct Case {
    std::string fault;
    std::string message;
    std::vector<std::string> requests;
    quorixlib::FirmwareOptions options{};
  } cases[] = {
      {"404", "Not found", {kRecordTarget}},
      {"dir-url", "Failed to download file", {kRecordTarget}},
      {"not-json", "Invalid answer from the firmware server: not a JSON object (content type: text/plain)",
       {kRecordTarget}},
      // The connection closes halfway through the file.
      {"cut", "Failed to download file", {kRecordTarget, "https:443 GET /files/nb35_1.60.bin"}},
      // No answer within the time-out, twice: the client tries once more.
      {"slow", "Unexpected request error", {kRecordTarget, kRecordTarget}, {.timeout = 0.3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto sim = lab(kDevice, {.faults = {c.fault}, .slow = 1.0});
    const fs::path directory = folder.path() / ("firmwares-" + c.fault);
    auto result = latest(directory, c.options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(sim->new_requests(server), c.requests);
    EXPECT_EQ(names_in(directory), std::vector<std::string>{});
  }
}

TEST_F(LatestFirmware, UnreachableServerOrUnknownAuthority) {
  folder.serve("nb35_1.60.bin", 1000);
  {
    // The device alone: nothing listens at the firmware server's address.
    zqtest::Zqsim sim({"ip=" + ip + "," + kDevice});
    auto result = latest(folder.path() / "firmwares");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with("Connection error (")) << result.message;
  }
  {
    // A certificate from a CA that this process does not trust.
    auto sim = lab(kDevice, {.trusted_ca = false});
    auto result = latest(folder.path() / "firmwares");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "SSL error");
    EXPECT_TRUE(sim->new_requests(server).empty());  // refused before any request
  }
  EXPECT_FALSE(fs::exists(folder.path() / "firmwares"));
}

// The record as the lookup needs it, from a plain local server.
TEST(LatestFirmwareRecord, NeedsAJsonObjectWithUrlAndName) {
  zqtest::bypass_proxy_for_loopback();
  zqtest::HttpServer http;
  const std::string good = R"({"name":"1.60","description":{"en":"E","pl":"P"},"url":"https://h/fw_1.60.bin","date":"d"})";
  struct Case {
    std::string content_type, body, message;  // message empty: the record is taken
  } cases[] = {
      {"application/json", good, ""},
      {"application/json", "{}", R"(Invalid answer from the firmware server: no text "url" and "name")"},
      {"application/json", R"({"url":"https://h/fw.bin"})", R"(Invalid answer from the firmware server: no text "name")"},
      {"application/json", R"({"name":"1.6","url":7})", R"(Invalid answer from the firmware server: no text "url")"},
      {"application/json", R"(["https://h/fw.bin"])",
       "Invalid answer from the firmware server: not a JSON object (content type: application/json)"},
      // The blocking client parses JSON only under the bare media type.
      {"application/json; charset=utf-8", good,
       "Invalid answer from the firmware server: not a JSON object (content type: application/json; charset=utf-8)"},
      {"text/html", "<html><body>Maintenance</body></html>",
       R"(Invalid answer from the firmware server: no text "url" and "name")"},
      {"application/json", "{not json", "Cannot parse response"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) http.respond("/r" + std::to_string(i), 200, cases[i].content_type, cases[i].body);
  http.start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    auto result = quorixlib::check_for_latest_firmware(http.url("/r" + std::to_string(i)));
    EXPECT_EQ(result.ok, cases[i].message.empty());
    EXPECT_EQ(result.message, cases[i].message);
    if (result.ok) {
      EXPECT_EQ(result.value, nlohmann::ordered_json::parse(good));
    }
  }
}

TEST(LatestFirmwareRecord, FileNameIsThePlainLastSegment) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  } cases[] = {
      {"https://h/files/fw_1.50.bin", "fw_1.50.bin"},
      {"https://h/files/fw.bin?x=1", "fw.bin?x=1"},
      {"https://h/files/", std::nullopt},
      {"https://h/files/.", std::nullopt},
      {"https://h/files/..", std::nullopt},
      {"https://h/files/..\\..\\fw.bin", std::nullopt},
      {std::string("https://h/files/fw\0.bin", 23), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quorixlib::firmware_file_name(c.url), c.name) << c.url;
}

TEST(DownloadFirmware, ReplacesAFileAndFailsCleanly) {
  zqtest::bypass_proxy_for_loopback();
  zqtest::HttpServer http;
  http.respond("/fw.bin", 200, "application/octet-stream", "new bytes");
  http.respond("/gone.bin", 404);
  http.start();
  zqtest::ServedFolder folder;
  const fs::path target = folder.path() / "fw.bin";
  std::ofstream(target) << "old";
  EXPECT_TRUE(quorixlib::download_firmware(http.url("/fw.bin"), target));
  EXPECT_EQ(zqtest::read_file(target), "new bytes");

  EXPECT_FALSE(quorixlib::download_firmware(http.url("/gone.bin"), folder.path() / "new" / "gone.bin"));
  EXPECT_FALSE(fs::exists(folder.path() / "new"));  // a failed request creates nothing

  // A directory that cannot be made is the caller's problem, as an error.
  std::ofstream(folder.path() / "plain-file") << "x";
  EXPECT_THROW(quorixlib::download_firmware(http.url("/fw.bin"), folder.path() / "plain-file" / "fw.bin"),
               fs::filesystem_error);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"fw.bin", "plain-file", "served"}));
}

// Firmware-server addresses may carry keys; the lookup's log shows them the
// way the HTTP client does, without user information or query.
TEST(LatestFirmwareLog, UrlsAppearWithoutCredentialsOrQuery) {
  zqtest::bypass_proxy_for_loopback();
  zqtest::HttpServer http;
  http.respond("/gone", 404);
  http.start();
  const std::string plain = http.url("/gone");
  const std::string secret = "http://user:s3cret@" + plain.substr(std::string("http://").size()) + "?key=k3y";
  zqtest::ServedFolder folder;
  zqtest::LogCapture log;
  EXPECT_FALSE(quorixlib::check_for_latest_firmware(secret).ok);
  EXPECT_FALSE(quorixlib::download_firmware(secret, folder.path() / "fw.bin"));
  int shown = 0;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("k3y"), std::string::npos) << r.message;
    if (r.logger == "quorixlib.firmware" && r.message.find(plain + "?...") != std::string::npos) ++shown;
  }
  EXPECT_EQ(shown, 3);  // lookup failure, download start, download failure
}

}  // namespace
