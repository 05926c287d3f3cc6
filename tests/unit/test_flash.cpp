// The flasher against real peers on loopback: a scripted HTTP device
// (cpp-httplib), in.tftpd as the bootloader's TFTP server, and plain UDP
// sockets for the bootloader datagram and for a TFTP server that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "firmware_file.hpp"
#include "http_server.hpp"
#include "log_capture.hpp"
#include "quorixlib/flash.hpp"
#include "tftpd.hpp"

namespace fs = std::filesystem;
using quorixlib::FlashSettings;
using quorixlib::Flasher;

namespace {

using Report = std::tuple<std::uint64_t, std::uint64_t, double, std::string>;

// Gives each instance its own directory, named after the process id and a running counter, so that
// test processes and several fixtures in one process do not share files. The destructor removes
// the directory with everything in it.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("zqflash-" + std::to_string(getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, std::size_t size) const {
    std::string bytes(size, '\0');
    // Seeded with the size, so the same size always yields the same bytes and runs can be
    // repeated. A size of zero writes an empty file.
    std::mt19937 random(static_cast<unsigned>(size));
    for (auto& b : bytes) b = static_cast<char>(random());
    auto path = path_ / name;
    // The temporary ofstream closes at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A UDP socket on 127.0.0.1 that only listens: the bootloader port, or a TFTP
// server that never answers.
class UdpSink {
 public:
  // Binding to port 0 lets the kernel choose a free port; getsockname reads back which one was
  // chosen.
  UdpSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { close(fd_); }
  std::uint16_t port() const { return port_; }
  // Every datagram waiting now.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buffer[2048];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      auto n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A device's HTTP interface as the flasher meets it.
struct Device {
  zqtest::HttpServer http;
  // Filled by the upload handler of a generation-4 device. It is cleared on each upload, so it
  // holds the last body received.
  std::string uploaded;
  // Atomic because the save handler runs on the server's thread while the test reads the count.
  std::atomic<int> saves{0};

  // generation 2: /st2.xml; 3: 404 there and /xml/stat.xml; 4: 500 there and the JSON document.
  Device(int generation, const std::string& hw, const std::string& sw) {
    // Each generation answers the earlier probe paths with 404 or 500, so the flasher moves on to
    // the next form.
    if (generation == 2) {
      http.respond("/st2.xml", 200, "text/xml", "<response><ver>" + sw + "</ver><hw>" + hw + "</hw></response>");
    } else if (generation == 3) {
      http.respond("/st2.xml", 404);
      http.respond("/xml/stat.xml", 200, "text/xml", "<response><sw>" + sw + "</sw><hw>" + hw + "</hw></response>");
    } else {
      http.respond("/st2.xml", 500);
      http.respond("/api/v1/read/set/", 200, "application/json",
                   R"({"hardwareVersion":")" + hw + R"(","softwareVersion":")" + sw + R"("})");
      // The handler streams the body through the content reader; returning true asks for more
      // chunks until the body ends.
      http.server().Post("/api/v1/upload_firmware/new_firmware",
                         [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                           uploaded.clear();
                           reader([this](const char* data, std::size_t n) {
                             uploaded.append(data, n);
                             return true;
                           });
                           res.set_content("{}", "application/json");
                         });
    }
  }
  // Serves the status document with the upgr flag and the device keys auth and userpass, and
  // answers the command path with "ok". The escaping test shows that both keys end up escaped in
  // the command's query.
  void bootloader(const std::string& upgr) {
    http.respond("/xml/st.xml", 200, "text/xml",
                 "<response><upgr>" + upgr + "</upgr><auth>a1b2</auth><userpass>c3d4</userpass></response>");
    http.respond("/stm.cgi", 200, "text/html", "ok");
  }
  void save(bool works) {
    // Counts every GET of the save path and answers it with 200 when works is set and with 503
    // otherwise.
    http.server().Get("/api/v1/save/", [this, works](const httplib::Request&, httplib::Response& res) {
      ++saves;
      res.status = works ? 200 : 503;
    });
  }
  // In every test, all routes are registered before this call.
  void start() { http.start(); }
};

struct FlashRun {
  bool result = false;
  std::vector<Report> reports;
};

// Flashes against loopback with the http scheme and fixed credentials. Every progress callback is
// recorded in order as done, total, percent and unit. An empty cancel callback is passed on
// unchanged.
FlashRun flash(Flasher& flasher, const fs::path& file, int port, quorixlib::CancelCallback cancel = {}) {
  FlashRun run;
  run.result = flasher.run(file.string(), "127.0.0.1", port, "http", "admin", "secret",
                           [&](std::uint64_t done, std::uint64_t total, double percent, std::string_view unit) {
                             run.reports.emplace_back(done, total, percent, std::string(unit));
                           },
                           std::move(cancel));
  return run;
}

// A timeout of 100 ms with one re-send keeps the silent-server tests short. A silent TFTP server
// then receives the write request twice per attempt, and the timeout message reports a wait that
// the regex below accepts from 0.2 to 0.9 s.
FlashSettings fast_settings(std::uint16_t tftp_port, std::uint16_t bootloader_port) {
  FlashSettings settings;
  settings.tftp.timeout = std::chrono::milliseconds(100);
  settings.tftp.resends = 1;
  settings.tftp_port = tftp_port;
  settings.bootloader_port = bootloader_port;
  return settings;
}

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override { zqtest::bypass_proxy_for_loopback(); }
  // Fresh for every test: a new temporary directory and a new log capture.
  TempDir dir;
  zqtest::LogCapture log;
};

TEST_F(FlashTest, InvalidFilesAreRefusedBeforeAnyTraffic) {
  Device device(3, "3.5", "1.49");
  device.start();
  UdpSink bootloader;
  // Four invalid inputs: an empty path, a directory, a path that does not exist and a zero-byte
  // file.
  const std::string files[] = {"", dir.path().string(), (dir.path() / "missing.bin").string(),
                               dir.file("empty.bin", 0).string()};
  for (const auto& file : files) {
    // Both ports point at the sink, so a stray TFTP or bootloader datagram would be seen. A new
    // flasher for each file means that no state carries over between runs.
    Flasher flasher(fast_settings(bootloader.port(), bootloader.port()));
    EXPECT_FALSE(flasher.run(file, "127.0.0.1", device.http.port())) << file;
  }
  EXPECT_EQ(log.messages("WARNING"), std::vector<std::string>(4, "Invalid file for flashing."));
  // No probe request reached the device, so the file is refused before any network traffic.
  EXPECT_EQ(device.http.hits("/st2.xml"), 0);
  EXPECT_TRUE(bootloader.drain().empty());
}

// The device's own keys go into the enable command escaped, so that a "&",
// "#" or blank in them cannot change the command.
TEST_F(FlashTest, DeviceKeysAreEscapedInTheEnableCommand) {
  Device device(3, "3.5", "1.49");
  // In XML, &amp; is a single "&". So the auth key holds "&" and a blank, and the userpass holds
  // "#", "/" and "%".
  device.http.respond("/xml/st.xml", 200, "text/xml",
                      "<response><upgr>0</upgr><auth>a&amp;b c</auth><userpass>#x/y%</userpass></response>");
  // The handler runs on the server's thread and the test reads the targets afterwards, so both
  // sides lock.
  std::mutex mutex;
  std::vector<std::string> targets;
  device.http.server().Get("/stm.cgi", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard guard(mutex);
    targets.push_back(request.target);
    response.set_content("ok", "text/html");
  });
  device.start();
  zqtest::TftpServer tftpd;
  UdpSink bootloader;
  auto firmware = dir.file("nb35.bin", 1000);
  Flasher flasher(fast_settings(tftpd.port(), bootloader.port()));
  EXPECT_TRUE(flash(flasher, firmware, device.http.port()).result);
  std::lock_guard guard(mutex);
  // Two commands in order: the enable command carrying the escaped keys, then the start command.
  // Each "&", blank, "#", "/" and "%" appears as its percent code.
  EXPECT_EQ(targets, (std::vector<std::string>{"/stm.cgi?auth=a%26b%20c1%23x%2Fy%25", "/stm.cgi?upgrade=mijflsn7"}));
}

TEST_F(FlashTest, TftpWayAfterHttpBootloaderStart) {
  // Each pass builds its own log capture, device, TFTP server and sink, so counts and messages
  // start from zero.
  for (const std::string upgr : {"1", "0"}) {
    SCOPED_TRACE("upgr=" + upgr);
    zqtest::LogCapture run_log;
    Device device(3, "3.5", "1.49");
    device.bootloader(upgr);
    device.start();
    zqtest::TftpServer tftpd;
    UdpSink bootloader;
    // With 512-byte TFTP blocks, 1000 bytes is one full block and one block of 488 bytes, which
    // gives the two packet reports at 50 and 100 percent.
    auto firmware = dir.file("nb35.bin", 1000);
    Flasher flasher(fast_settings(tftpd.port(), bootloader.port()));

    auto run = flash(flasher, firmware, device.http.port());
    EXPECT_TRUE(run.result);
    EXPECT_EQ(tftpd.read_file("nb35.bin"), zqtest::read_file(firmware));
    EXPECT_EQ(run.reports, (std::vector<Report>{{1, 2, 50.0, "packet"}, {2, 2, 100.0, "packet"}}));
    // The enable step only when upgrades are off; the start command always.
    EXPECT_EQ(device.http.hits("/stm.cgi"), upgr == "0" ? 2 : 1);
    // The HTTP start worked, so no bootloader datagram was sent.
    EXPECT_TRUE(bootloader.drain().empty());
    auto info = run_log.messages("INFO");
    std::vector<std::string> expected{"Preparing device for flashing..."};
    if (upgr == "0") expected.push_back("Upgrade is disabled on device - trying to enable it.");
    expected.push_back("Starting bootloader mode via HTTP...");
    expected.push_back("Uploading firmware nb35.bin with size of 1000B in 2 packets");
    // There must be at least one message after the expected ones, because the last one is the
    // upload summary checked below.
    ASSERT_GE(info.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_TRUE(info.back().starts_with("Uploaded firmware in ")) << info.back();
    // Before it: the attempt's figures, from the flasher's own logger so that a window's task shows them.
    std::vector<std::string> attempts;
    for (const auto& record : run_log.records())
      if (record.message.starts_with("Attempt ")) {
        attempts.push_back(record.message);
        EXPECT_EQ(record.logger, "quorixlib.flash");
      }
    // A successful first attempt logs exactly one attempt line.
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_THAT(attempts[0], ::testing::MatchesRegex(
                                 "Attempt 1 of 4: [0-9]+ packets sent, [0-9]+ sent again, round trip [0-9]+\\.[0-9]+ ms"));
    EXPECT_TRUE(run_log.messages("WARNING").empty());
    EXPECT_TRUE(run_log.has("DEBUG", "Packet 2/2"));
    // The enable command carries the device's keys: they stay out of the log.
    for (const auto& record : run_log.records()) EXPECT_EQ(record.message.find("c3d4"), std::string::npos) << record.message;
  }
}

// 1024 bytes is exactly two full 512-byte blocks. TFTP ends a transfer with a block shorter than
// 512 bytes, so a third, empty block follows, and the progress reports run to 3 of 2 at 150
// percent.
TEST_F(FlashTest, UdpFallbackWhenHttpBootloaderFailsAndExtraBlockForFullBlocks) {
  Device device(2, "5", "3.02");  // ZQ HW 2.5: no /xml/st.xml, so the HTTP start fails
  device.start();
  zqtest::TftpServer tftpd;
  UdpSink bootloader;
  auto firmware = dir.file("nb25.bin", 1024);
  Flasher flasher(fast_settings(tftpd.port(), bootloader.port()));

  auto run = flash(flasher, firmware, device.http.port());
  EXPECT_TRUE(run.result);
  EXPECT_EQ(tftpd.read_file("nb25.bin"), zqtest::read_file(firmware));
  // The UDP way sends exactly one datagram to the bootloader port; its content is compared
  // verbatim.
  EXPECT_EQ(bootloader.drain(), std::vector<std::string>{"ZQB"});
  EXPECT_EQ(run.reports,
            (std::vector<Report>{{1, 2, 50.0, "packet"}, {2, 2, 100.0, "packet"}, {3, 2, 150.0, "packet"}}));
  EXPECT_TRUE(log.has("ERROR", "Failed to enable bootloader via HTTP: Not found"));
  EXPECT_TRUE(log.has("INFO", "Starting bootloader mode via UDP..."));
  // The start command over HTTP was never sent.
  EXPECT_EQ(device.http.hits("/stm.cgi"), 0);
}

TEST_F(FlashTest, CancelBeforeFirstAttemptSendsNothing) {
  Device device(3, "3.5", "1.49");
  device.bootloader("1");
  device.start();
  UdpSink silent_tftp;
  Flasher flasher(fast_settings(silent_tftp.port(), silent_tftp.port()));
  // The cancel callback answers true at once, so the run fails with no progress report and no
  // datagram reaching the silent sink, which stands on both ports.
  auto run = flash(flasher, dir.file("fw.bin", 700), device.http.port(), [] { return true; });
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.reports.empty());
  EXPECT_TRUE(silent_tftp.drain().empty());
  EXPECT_EQ(log.messages("INFO").back(), "Canceled flashing");
}

TEST_F(FlashTest, AttemptsFollowTheGeneration) {
  struct Case {
    int generation;
    std::string hw, sw;
    int attempts;
  } cases[] = {{2, "0", "6.12a", 1}, {2, "5", "3.02", 1}, {3, "3.5", "1.49", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sw);
    zqtest::LogCapture run_log;
    Device device(c.generation, c.hw, c.sw);
    device.bootloader("1");
    device.start();
    UdpSink silent_tftp;
    // Bootloader datagrams go to another port, so the sink counts only TFTP write requests.
    Flasher flasher(fast_settings(silent_tftp.port(), zqtest::free_udp_port()));
    auto run = flash(flasher, dir.file("fw.bin", 100), device.http.port());
    EXPECT_FALSE(run.result);
    // Each attempt sends the write request once and re-sends it once, and says so.
    EXPECT_EQ(silent_tftp.drain().size(), static_cast<std::size_t>(c.attempts * 2));
    EXPECT_EQ(run_log.messages("WARNING"), std::vector<std::string>{"Unable to connect with device. Try again."});
    std::vector<std::string> attempts;
    for (const auto& message : run_log.messages("INFO"))
      if (message.starts_with("Attempt ")) attempts.push_back(message);
    ASSERT_EQ(attempts.size(), static_cast<std::size_t>(c.attempts));
    // {0} fills both attempt counts and {1} the sink's port. The dots and parentheses are escaped
    // so that they match literally.
    EXPECT_THAT(attempts.back(),
                ::testing::MatchesRegex(fmt::format(
                    "Attempt {0} of {0} failed: 2 packets sent, 1 sent again, no round trip measured \\(TFTP "
                    "timeout: no answer from 127\\.0\\.0\\.1:{1} to the write request within 0\\.[2-9] s "
                    "\\(1 re-send\\)\\)",
                    c.attempts, silent_tftp.port())));
  }
}

TEST_F(FlashTest, HttpWayUploadsAndSaves) {
  Device device(4, "4.0", "1.2");
  device.save(true);
  device.start();
  UdpSink bootloader;
  // 307207 bytes is not a whole number of kilobytes and is large enough for several byte reports
  // between the first and the last.
  const std::size_t size = 300 * 1024 + 7;
  auto firmware = dir.file("nb40.bin", size);
  Flasher flasher(fast_settings(bootloader.port(), bootloader.port()));

  auto run = flash(flasher, firmware, device.http.port());
  EXPECT_TRUE(run.result);
  EXPECT_EQ(device.uploaded, zqtest::read_file(firmware));
  EXPECT_EQ(device.saves.load(), 1);
  // The status document of the TFTP way is never read on this generation.
  EXPECT_EQ(device.http.hits("/xml/st.xml"), 0);
  EXPECT_TRUE(bootloader.drain().empty());
  ASSERT_GE(run.reports.size(), 3u);
  EXPECT_EQ(run.reports.front(), (Report{0, size, 0.0, "B"}));
  EXPECT_EQ(run.reports.back(), (Report{size, size, 100.0, "B"}));
  // The complete report appears twice at the end: the last two entries are equal.
  EXPECT_EQ(run.reports[run.reports.size() - 2], run.reports.back());
  // Done never decreases from one report to the next.
  for (std::size_t i = 1; i < run.reports.size(); ++i)
    EXPECT_GE(std::get<0>(run.reports[i]), std::get<0>(run.reports[i - 1]));
  EXPECT_TRUE(log.messages("INFO").back().starts_with("Uploaded firmware in ")) << log.messages("INFO").back();
}

TEST_F(FlashTest, HttpWayFailsWhenSaveFailsAfterUpload) {
  Device device(4, "4.0", "1.2mini");
  device.save(false);
  device.start();
  auto firmware = dir.file("mini.bin", 5000);
  // Default settings, since nothing on this way uses TFTP or the bootloader port. The upload
  // itself succeeds, and only the 503 from the save makes the run fail.
  Flasher flasher;
  auto run = flash(flasher, firmware, device.http.port());
  EXPECT_FALSE(run.result);
  EXPECT_EQ(device.uploaded, zqtest::read_file(firmware));
  EXPECT_EQ(log.messages("WARNING"), std::vector<std::string>{"Error occurred: HTTP 503 error. Try again."});
}

}  // namespace
