// zqsim's bootloader side against our own clients: the status document and
// the commands that start the bootloader, the UDP datagram, the TFTP server
// that takes one firmware file, the fourth generation's upload and save, and
// their fault switches.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "quorixlib/constants.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/tftp.hpp"
#include "firmware_file.hpp"
#include "zqsim.hpp"

namespace {

namespace fs = std::filesystem;
namespace rq = quorixlib::requests;
using zqtest::sim_address;

using Firmware = zqtest::FirmwareFile;

void send_bootloader_datagram(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(quorixlib::ZQ_UDP_PORT);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  ::sendto(fd, quorixlib::ZQ_UDP_BOOTLOADER_MSG.data(), quorixlib::ZQ_UDP_BOOTLOADER_MSG.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// Short waits, so that a silent server costs a fraction of a second.
quorixlib::TftpClient quick_client(const std::string& ip) {
  return quorixlib::TftpClient(ip, quorixlib::TFTP_DEFAULT_PORT,
                               {.timeout = std::chrono::milliseconds(200), .resends = 1});
}

// The only element of `events`, or a failure naming how many there were.
nlohmann::json only(const std::vector<nlohmann::json>& events) {
  EXPECT_EQ(events.size(), 1u) << nlohmann::json(events).dump();
  return events.empty() ? nlohmann::json() : events.front();
}

TEST(ZqsimBootloader, HttpCommandsStartTheBootloaderOnlyOnceUpgradesAreEnabled) {
  const std::string ip = sim_address(1);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.26,upgr=0,auth=k3y,userpass=ab12"});
  auto status = [&] { return *rq::get(ip, "/xml/st.xml")->parsed; };
  EXPECT_EQ(status(), (nlohmann::ordered_json{{"upgr", "0"}, {"auth", "k3y"}, {"userpass", "ab12"}}));

  // Disabled upgrades: the start command is taken but does nothing.
  rq::get(ip, "/stm.cgi?upgrade=mijflsn7");
  EXPECT_EQ(only(sim.events(ip, "bootloader-refused"))["reason"], "upgrades disabled");
  EXPECT_THROW(quick_client(ip).upload(Firmware(100).path(), "fw.bin"), quorixlib::TftpServerError);

  rq::get(ip, "/stm.cgi?auth=k3y0ab12");  // not auth + "1" + userpass
  EXPECT_EQ(status()["upgr"], "0");
  rq::get(ip, "/stm.cgi?auth=k3y1ab12");
  EXPECT_EQ(status()["upgr"], "1");
  rq::get(ip, "/stm.cgi?upgrade=wrong");
  EXPECT_TRUE(sim.events(ip, "bootloader").empty());
  rq::get(ip, "/stm.cgi?upgrade=mijflsn7");
  EXPECT_EQ(only(sim.events(ip, "bootloader"))["via"], "http");

  // A multiple of 512 bytes ends with an empty block. The request refused
  // above left nothing behind that holds the bootloader up.
  const Firmware firmware(1024);
  const auto started = std::chrono::steady_clock::now();
  const auto result = quorixlib::TftpClient(ip).upload(firmware.path(), "zq35.bin");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
  EXPECT_EQ(result.blocks, 3u);
  const auto received = only(sim.events(ip, "firmware"));
  EXPECT_EQ(received["file"], "zq35.bin");
  EXPECT_EQ(received["size"], 1024);
  EXPECT_EQ(received["blocks"], 3);
  EXPECT_EQ(received["sha256"], firmware.sha256());
}

TEST(ZqsimBootloader, UdpDatagramStartsTheBootloaderAndTftpTakesOneFile) {
  const std::string ip = sim_address(1), other = sim_address(2);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=2.0,sw=3.18,upgr=0", "ip=" + other + ",hw=2.0,sw=3.18"});

  // Outside bootloader mode the TFTP server refuses with an error packet.
  const Firmware firmware(70000);
  try {
    quick_client(ip).upload(firmware.path(), "fw.bin");
    ADD_FAILURE() << "upload outside bootloader mode was taken";
  } catch (const quorixlib::TftpServerError& error) {
    EXPECT_EQ(error.code(), static_cast<std::uint16_t>(quorixlib::TftpErrorCode::AccessViolation));
    EXPECT_EQ(error.server_message(), "Not in bootloader mode");
  }

  // The datagram works whatever upgr says, and only on the device it is sent
  // to. The transfer follows at once, as the flasher's does: zqsim takes the
  // datagram before a write request that arrives after it.
  send_bootloader_datagram(ip);
  const auto result = quorixlib::TftpClient(ip).upload(firmware.path(), "fw.bin");
  EXPECT_EQ(only(sim.events(ip, "bootloader"))["via"], "udp");
  EXPECT_TRUE(sim.events(other, "bootloader").empty());
  EXPECT_EQ(result.size, 70000u);
  const auto received = only(sim.events(ip, "firmware"));
  EXPECT_EQ(received["size"], 70000);
  EXPECT_EQ(received["blocks"], 137);
  EXPECT_EQ(received["sha256"], firmware.sha256());

  // The device restarted into its new firmware: a second file is refused.
  EXPECT_THROW(quick_client(ip).upload(firmware.path(), "fw.bin"), quorixlib::TftpServerError);
}

// A bootloader that writes each block to flash before acknowledging it makes
// a transfer last at least blocks × block_ms.
TEST(ZqsimBootloader, BlockWriteTimeHoldsEachAcknowledgementBack) {
  const std::string ip = sim_address(3);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=2.0,sw=3.18,block_ms=40"});
  const Firmware firmware(10 * 512);  // ten full blocks and an empty last one
  send_bootloader_datagram(ip);
  const auto start = std::chrono::steady_clock::now();
  quorixlib::TftpClient(ip).upload(firmware.path(), "fw.bin");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(11 * 40));
  EXPECT_EQ(only(sim.events(ip, "firmware"))["sha256"], firmware.sha256());
}

TEST(ZqsimBootloader, FaultSwitches) {
  const std::string silent = sim_address(1), failing = sim_address(2), no_stm = sim_address(3),
                    drop_stm = sim_address(4), locked = sim_address(5);
  zqtest::Zqsim sim({"ip=" + silent + ",hw=3.5,sw=1.26,fault=tftp-silent",
                     "ip=" + failing + ",hw=3.5,sw=1.26,fault=tftp-error",
                     "ip=" + no_stm + ",hw=2.5,sw=3.02,upgr=1,fault=stm-404",
                     "ip=" + drop_stm + ",hw=2.5,sw=3.02,upgr=1,fault=stm-drop",
                     "ip=" + locked + ",hw=2.0,sw=3.18,upgr=1,user=admin,password=secret"});
  const Firmware firmware(600);
  send_bootloader_datagram(silent);
  send_bootloader_datagram(failing);
  for (int i = 0; i < 200 && sim.events(failing, "bootloader").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sim.events(silent, "bootloader").size(), 1u);

  EXPECT_THROW(quick_client(silent).upload(firmware.path(), "fw.bin"), quorixlib::TftpTimeout);
  try {
    quick_client(failing).upload(firmware.path(), "fw.bin");
    ADD_FAILURE() << "the failing bootloader took the file";
  } catch (const quorixlib::TftpServerError& error) {
    EXPECT_EQ(error.server_message(), "Flash write failed");
  }
  EXPECT_TRUE(sim.events(silent, "firmware").empty());
  EXPECT_TRUE(sim.events(failing, "firmware").empty());

  // The HTTP start command fails; the status document still answers.
  EXPECT_EQ((*rq::get(no_stm, "/xml/st.xml")->parsed)["upgr"], "1");
  EXPECT_THROW(rq::get(no_stm, "/stm.cgi?upgrade=mijflsn7"), quorixlib::QuorixRequestNotFound);
  EXPECT_THROW(rq::get(drop_stm, "/stm.cgi?upgrade=mijflsn7"), quorixlib::QuorixRequestConnectionError);
  EXPECT_TRUE(sim.events(no_stm, "bootloader").empty());
  EXPECT_TRUE(sim.events(drop_stm, "bootloader").empty());

  // Credentials guard the bootloader's pages too.
  EXPECT_THROW(rq::get(locked, "/stm.cgi?upgrade=mijflsn7"), quorixlib::QuorixRequestUnauthenticated);
  EXPECT_TRUE(sim.events(locked, "bootloader").empty());
  rq::get(locked, "/stm.cgi?upgrade=mijflsn7", {.username = "admin", .password = "secret"});
  EXPECT_EQ(sim.events(locked, "bootloader").size(), 1u);
}

TEST(ZqsimBootloader, FourthGenerationTakesAnHttpUploadAndSaves) {
  const std::string ip = sim_address(1), dropping = sim_address(2), tls_only = sim_address(3);
  // The first device restarts into its new firmware at once (reboot_s=0), so it answers again below.
  zqtest::Zqsim sim({"ip=" + ip + ",hw=4.0,sw=1.2,reboot_s=0", "ip=" + dropping + ",hw=1.0,sw=1.3ovPDU,fault=save-drop",
                     "ip=" + tls_only + ",hw=1.0,sw=1.5EM,http=0,https=443,user=admin,password=secret"});
  // Far above the 8 KiB that a form body may otherwise have.
  const Firmware firmware(300000);
  for (const auto& [host, options] : std::vector<std::pair<std::string, rq::RequestOptions>>{
           {ip, {}}, {dropping, {}}, {tls_only, {.schema = "https", .port = 443, .username = "admin", .password = "secret"}}}) {
    SCOPED_TRACE(host);
    rq::FileBody body(firmware.path());
    rq::RequestOptions upload = options;
    upload.data = &body;
    const auto answer = rq::post(host, "/api/v1/upload_firmware/new_firmware", upload);
    EXPECT_EQ(answer._response.status_code, 200);
    const auto received = only(sim.events(host, "upload"));
    EXPECT_EQ(received["size"], firmware.size());
    EXPECT_EQ(received["sha256"], firmware.sha256());
    EXPECT_EQ(received["content_type"], "application/x-www-form-urlencoded; charset=UTF-8");

    if (host == dropping) {
      // The device restarts before it answers the save request.
      EXPECT_THROW(rq::get(host, "/api/v1/save/?restart=1", options), quorixlib::QuorixRequestConnectionError);
    } else {
      EXPECT_EQ(rq::get(host, "/api/v1/save/?restart=1", options)->_response.status_code, 200);
    }
    const auto saved = only(sim.events(host, "save"));
    EXPECT_EQ(saved["restart"], true);
    EXPECT_EQ(saved["answered"], host != dropping);
  }
  // The second and third generation's bootloader pages are not there.
  EXPECT_THROW(rq::get(ip, "/xml/st.xml"), quorixlib::QuorixRequestInternalServerError);

  // Nor is a bootloader: the datagram is ignored and no TFTP server listens.
  send_bootloader_datagram(ip);
  for (int i = 0; i < 200 && sim.events(ip, "bootloader-refused").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(only(sim.events(ip, "bootloader-refused"))["reason"], "no bootloader");
  EXPECT_TRUE(sim.events(ip, "bootloader").empty());
  EXPECT_THROW(quick_client(ip).upload(firmware.path(), "fw.bin"), quorixlib::TftpError);
  EXPECT_TRUE(sim.events(ip, "firmware").empty());
}

// A client that gave up on a transfer tries again from a new port; the
// bootloader drops the old transfer for it instead of waiting it out.
TEST(ZqsimBootloader, TheNewestWriteRequestTakesOver) {
  const std::string ip = sim_address(1);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.26"});
  send_bootloader_datagram(ip);
  for (int i = 0; i < 200 && sim.events(ip, "bootloader").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sim.events(ip, "bootloader").size(), 1u);

  // A first client sends its request and one block, then goes quiet.
  const int old_client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(quorixlib::TFTP_DEFAULT_PORT);
  ::inet_pton(AF_INET, ip.c_str(), &server.sin_addr);
  const std::string request = std::string("\0\2fw.bin\0octet\0", 15);
  ::sendto(old_client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  char answer[600];
  sockaddr_in tid{};
  socklen_t length = sizeof tid;
  timeval wait{2, 0};
  ::setsockopt(old_client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ASSERT_EQ(::recvfrom(old_client, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&tid), &length), 4);
  std::string block(4 + 512, 'x');
  block[0] = 0, block[1] = 3, block[2] = 0, block[3] = 1;
  // The block twice, as after a lost acknowledgement: acknowledged twice.
  for (int sending = 0; sending < 2; ++sending) {
    ::sendto(old_client, block.data(), block.size(), 0, reinterpret_cast<const sockaddr*>(&tid), sizeof tid);
    ASSERT_EQ(::recv(old_client, answer, sizeof answer, 0), 4);
    EXPECT_EQ(std::string(answer, 4), std::string("\0\4\0\1", 4));
  }

  // The client's next attempt, from a new port, is served at once.
  const Firmware firmware(5000);
  const auto started = std::chrono::steady_clock::now();
  const auto result = quick_client(ip).upload(firmware.path(), "fw.bin");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.0);
  ::close(old_client);
  EXPECT_EQ(result.size, 5000u);
  EXPECT_EQ(only(sim.events(ip, "firmware"))["sha256"], firmware.sha256());
  for (int i = 0; i < 200 && sim.events(ip, "tftp-aborted").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto aborted = only(sim.events(ip, "tftp-aborted"));
  EXPECT_EQ(aborted["reason"], "a newer write request took over");
  EXPECT_EQ(aborted["received"], 512);
  EXPECT_EQ(aborted["repeated"], 1);
}

// A raw client that sends its request and then goes quiet.
struct QuietClient {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in tid{};
  explicit QuietClient(const std::string& ip) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(quorixlib::TFTP_DEFAULT_PORT);
    ::inet_pton(AF_INET, ip.c_str(), &server.sin_addr);
    const std::string request = std::string("\0\2fw.bin\0octet\0", 15);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  }
  ~QuietClient() { ::close(fd); }
  // The acknowledgements that arrive within `wait`, as block numbers.
  std::vector<int> acks(std::chrono::milliseconds wait) {
    std::vector<int> blocks;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return blocks;
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      unsigned char answer[600];
      socklen_t length = sizeof tid;
      const ssize_t n = ::recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&tid), &length);
      if (n == 4 && answer[1] == 4) blocks.push_back(answer[2] << 8 | answer[3]);
    }
  }
};

// The bootloader waits for a client that went quiet, re-sending its last
// acknowledgement meanwhile, and gives up only after its patience.
TEST(ZqsimBootloader, PatientWithAQuietClient) {
  const std::string patient = sim_address(1), hasty = sim_address(2);
  zqtest::Zqsim sim({"ip=" + patient + ",hw=3.5,sw=1.26", "ip=" + hasty + ",hw=3.5,sw=1.26,tftp_patience_s=0.4"});
  for (const auto& ip : {patient, hasty}) send_bootloader_datagram(ip);
  for (int i = 0; i < 200 && (sim.events(patient, "bootloader").empty() || sim.events(hasty, "bootloader").empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  QuietClient slow(patient), gone(hasty);
  // The acknowledgement of the request, then the same again about once a
  // second while the client is silent.
  const auto acks = slow.acks(std::chrono::milliseconds(2600));
  EXPECT_GE(acks.size(), 2u);
  EXPECT_LE(acks.size(), 4u);
  EXPECT_EQ(acks, std::vector<int>(acks.size(), 0));
  // The client comes back after its silence, and the transfer goes on.
  const std::string last = std::string("\0\3\0\1", 4) + "end";
  ::sendto(slow.fd, last.data(), last.size(), 0, reinterpret_cast<const sockaddr*>(&slow.tid), sizeof slow.tid);
  EXPECT_EQ(slow.acks(std::chrono::milliseconds(300)), std::vector<int>{1});
  const auto received = only(sim.events(patient, "firmware"));
  EXPECT_EQ(received["size"], 3);
  EXPECT_EQ(received["repeated"], 0);

  // The other device's patience was shorter than a second: it gave up
  // before it re-sent its acknowledgement of the request.
  EXPECT_EQ(gone.acks(std::chrono::milliseconds(100)), std::vector<int>{0});
  const auto aborted = only(sim.events(hasty, "tftp-aborted"));
  EXPECT_EQ(aborted["reason"], "the client went silent");
  EXPECT_EQ(aborted["repeated"], 0);
}

TEST(ZqsimConfig, JsonFileTakesFaultsAsAList) {
  const std::string ip = sim_address(1);
  char path[] = "/tmp/zqsim-config-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string config = fmt::format(
      R"({{"devices": [{{"ip": "{}", "hw": "2.0", "sw": "6.12a", "http": 8080, "fault": ["html", "http:503"]}}]}})",
      ip);
  ASSERT_EQ(::write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
  ::close(fd);
  zqtest::Zqsim sim({}, {"--config", path});
  ::unlink(path);
  EXPECT_THROW(rq::get(ip, "/st2.xml", {.port = 8080}), quorixlib::QuorixRequestHTTPError);
  EXPECT_EQ(sim.new_requests(ip), std::vector<std::string>{"http:8080 GET /st2.xml"});
}

TEST(ZqsimConfig, RejectsUnknownFaultsAndBadSettings) {
  for (const auto& device : {"ip=127.0.0.9,fault=explode", "ip=127.0.0.9,fault=https:redirect", "ip=127.0.0.9,gen=5",
                             "ip=127.0.0.9,http=70000", "ip=127.0.0.9,http=443,https=443", "ip=127.0.0.9,upgr=2",
                             "ip=127.0.0.9,block_ms=1001", "ip=127.0.0.9,tftp_patience_s=0"}) {
    SCOPED_TRACE(device);
    const auto result = zqtest::run_process({ZQSIM_BIN, "--device", device}, std::chrono::seconds(5));
    EXPECT_EQ(result.exit_code, 2) << result.describe();
    EXPECT_TRUE(result.err.starts_with("zqsim: ")) << result.err;
  }
}

}  // namespace
