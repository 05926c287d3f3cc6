// Discovery against zqsim on loopback addresses: 127.0.0.x listeners
// broadcast to 127.0.0.255, where zqsim takes the requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "process.hpp"
#include "quorixlib/discovery.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quorixlib::DeviceRecord;

// A UDP socket bound to address:port (port 0: any free one); -1 on failure.
int bound_socket(const std::string& address, std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of child processes such as zqsim.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  // When bind fails the socket is closed and -1 is returned; callers assert on a non-negative
  // result.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 lets the kernel pick a port, which getsockname then reads back before the
// socket is closed.
std::uint16_t free_port() {
  const int fd = bound_socket("127.0.0.1", 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(fd);
  return ntohs(local.sin_port);
}

// A device that answers several listeners is listed once per listener, so the counts show how many
// listeners heard it.
std::map<std::string, int> count_by_ip(const std::vector<DeviceRecord>& records) {
  std::map<std::string, int> counts;
  for (const auto& r : records) ++counts[r.ip_address];
  return counts;
}

// Each test gets its own port when the fixture is built, and zqsim and the listeners share that
// port.
class DiscoveryLoopback : public ::testing::Test {
 protected:
  void start_zqsim(const std::vector<std::string>& devices) {
    std::vector<std::string> argv{ZQSIM_BIN, "--port", std::to_string(port), "--listen", "127.0.0.255"};
    for (const auto& d : devices) argv.insert(argv.end(), {"--device", d});
    zqsim = std::make_unique<zqtest::BackgroundProcess>(argv);
    ASSERT_TRUE(zqsim->wait_for_output("zqsim: ready", std::chrono::seconds(10))) << zqsim->stop().describe();
  }
  std::uint16_t port = free_port();
  std::unique_ptr<zqtest::BackgroundProcess> zqsim;
};

TEST_F(DiscoveryLoopback, RequestLeavesFromTheListenerToItsSlash24Broadcast) {
  // 127.0.0.2 lies in 127.0.0.0/8; the request still goes to 127.0.0.255.
  const int device = bound_socket("127.0.0.255", port);
  ASSERT_GE(device, 0);
  // Building the server sends the request; nothing else is called before recvfrom.
  quorixlib::DiscoveryServer listener("127.0.0.2", port);
  EXPECT_EQ(listener.broadcast_address(), "127.0.0.255");
  char data[256];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // A 2 s receive timeout turns a missing request into a failure instead of a hang.
  timeval wait{2, 0};
  ::setsockopt(device, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const ssize_t n = ::recvfrom(device, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
  ::close(device);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(data, static_cast<std::size_t>(n)), "Discovery: Who is out there?");
  char sender[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
  // The request leaves from the listener's address and port, so answers come back to the bound
  // listener.
  EXPECT_EQ(std::string(sender), "127.0.0.2");
  EXPECT_EQ(ntohs(from.sin_port), port);
}

TEST_F(DiscoveryLoopback, BothAnswerFormsFromEveryListenerOfTheSameNetwork) {
  start_zqsim({"ip=127.0.0.10,name=Office-1,mac=02-1A-2B-3C-4D-5E,sw=1.26,hw=3.5",
               "ip=127.0.0.11,name=Plug-2,mac=02-1A-2B-3C-4D-5F,sw=6.12a,form=3,delay=0.2"});
  const auto started = Clock::now();
  // With 1 as the first argument, the bounds below show the run takes at least 1 s but less than
  // 1.6 s.
  const auto records = quorixlib::run_discovery(1, port, std::vector<std::string>{"127.0.0.2", "127.0.0.3"});
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 1.6);

  // Each device answers both listeners and is listed twice.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(count_by_ip(records), (std::map<std::string, int>{{"127.0.0.10", 2}, {"127.0.0.11", 2}}));
  for (const auto& r : records) {
    if (r.ip_address == "127.0.0.10") {
      EXPECT_EQ(r.name, "Office-1");
      EXPECT_EQ(r.mac_address, "02:1A:2B:3C:4D:5E");
      EXPECT_EQ(r.software_version, "1.26");
      EXPECT_EQ(r.hardware_version, "3.5");
      EXPECT_EQ(r.model, "ZQ HW 3.5");
    } else {
      EXPECT_EQ(r.name, "Plug-2");
      EXPECT_EQ(r.software_version, "6.12a");
      EXPECT_EQ(r.hardware_version, "2.0");
      EXPECT_EQ(r.model, "Plugrid v1 (ZQ2.0)");
      EXPECT_EQ(r.family, "PS");
    }
  }
  // Per listener in arrival order: the late three-line device follows.
  EXPECT_EQ(records[0].ip_address, "127.0.0.10");
  EXPECT_EQ(records[1].ip_address, "127.0.0.11");
}

TEST_F(DiscoveryLoopback, SevenListenersEachListenTheirFullTime) {
  // Two late answers per listener: a listener that waited for a free worker
  // with its time spent would take at most one of them.
  start_zqsim({"ip=127.0.0.20,name=Late-A,delay=0.6", "ip=127.0.0.21,name=Late-B,delay=0.85"});
  std::vector<std::string> addresses;
  for (int i = 2; i <= 8; ++i) addresses.push_back("127.0.0." + std::to_string(i));
  const auto started = Clock::now();
  const auto records = quorixlib::run_discovery(1, port, addresses);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Seven listeners times two devices gives 14 records. Finishing under 1.6 s shows the listeners
  // run side by side, not one after another.
  EXPECT_EQ(count_by_ip(records), (std::map<std::string, int>{{"127.0.0.20", 7}, {"127.0.0.21", 7}}));
  EXPECT_LT(seconds, 1.6);
}

TEST_F(DiscoveryLoopback, ZqsimTakesItsDevicesFromAJsonFile) {
  char path[] = "/tmp/zqsim-devices-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // "count": 3 expands into three devices, with the IP, the name suffix and the MAC all stepped by
  // one. For example, MAC 02-00-00-00-00-FF goes to 02:00:00:00:01:00 and then 02:00:00:00:01:01.
  // The 5 in the ready line counts those three, .50, and the silent .51.
  const std::string config = R"({"listen": ["127.0.0.255"], "port": )" + std::to_string(port) + R"(, "devices": [
      {"ip": "127.0.0.40", "name": "Rack", "mac": "02-00-00-00-00-FF", "sw": "1.2", "hw": "4.0", "count": 3},
      {"ip": "127.0.0.50", "sw": "3.18", "form": 3, "silent": false},
      {"ip": "127.0.0.51", "name": "Quiet", "silent": true}]})";
  ASSERT_EQ(::write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
  ::close(fd);
  zqsim = std::make_unique<zqtest::BackgroundProcess>(std::vector<std::string>{ZQSIM_BIN, "--config", path});
  const bool ready = zqsim->wait_for_output("zqsim: ready: 5 devices", std::chrono::seconds(10));
  ::unlink(path);
  ASSERT_TRUE(ready) << zqsim->stop().describe();

  std::vector<std::string> seen;
  for (const auto& r : quorixlib::run_discovery(1, port, std::vector<std::string>{"127.0.0.2"}))
    seen.push_back(r.ip_address + " " + r.name + " " + r.mac_address + " " + r.software_version + " " +
                   r.hardware_version + " " + r.model);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "127.0.0.40 Rack-1 02:00:00:00:00:FF 1.2 4.0 ZQ HW 4.0",
                      "127.0.0.41 Rack-2 02:00:00:00:01:00 1.2 4.0 ZQ HW 4.0",
                      "127.0.0.42 Rack-3 02:00:00:00:01:01 1.2 4.0 ZQ HW 4.0",
                      "127.0.0.50 zqsim-127.0.0.50 02:00:7F:00:00:32 3.18 2.0 ZQ HW 2.0",
                  }));
}

TEST(Zqsim, RejectsAnUnknownDeviceKey) {
  const auto result = zqtest::run_process({ZQSIM_BIN, "--device", "ip=127.0.0.9,colour=red"}, std::chrono::seconds(5));
  // An unknown key in a device spec makes zqsim exit with code 2 and name the key on stderr.
  EXPECT_EQ(result.exit_code, 2) << result.describe();
  EXPECT_NE(result.err.find("unknown device key 'colour'"), std::string::npos) << result.err;
}

TEST_F(DiscoveryLoopback, PortInUseEndsTheRunAndClosesTheListenersMadeSoFar) {
  // Taking the port on the second address makes the second bind fail after the first listener is
  // already bound.
  const int taken = bound_socket("127.0.0.5", port);
  ASSERT_GE(taken, 0);
  const auto started = Clock::now();
  try {
    quorixlib::run_discovery(1, port, std::vector<std::string>{"127.0.0.4", "127.0.0.5", "127.0.0.6"});
    ADD_FAILURE() << "run_discovery returned despite the bound port";
  } catch (const std::system_error& error) {
    // The message names the address and port and appends the system error text; the code is
    // EADDRINUSE.
    EXPECT_EQ(std::string(error.what()), "Cannot bind 127.0.0.5:" + std::to_string(port) + ": Address already in use");
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
  // A run this short shows the error stops the run before any listening period.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 0.5) << "nothing is served";
  ::close(taken);
  // The listener of 127.0.0.4 was closed: its address and port are free again.
  const int again = bound_socket("127.0.0.4", port);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
}

TEST_F(DiscoveryLoopback, NoAddressNoWait) {
  const auto started = Clock::now();
  // An empty address list returns an empty result at once, without the 1 s wait.
  EXPECT_TRUE(quorixlib::run_discovery(1, port, std::vector<std::string>{}).empty());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 0.1);
}

TEST_F(DiscoveryLoopback, SingleListenerServesUntilItsLimit) {
  start_zqsim({"ip=127.0.0.30,name=Late,delay=0.9"});
  // A single listener with a 1 s limit; serve returns once the limit passes, so the answer sent
  // after 0.9 s is still collected.
  quorixlib::DiscoveryServerAuto listener("127.0.0.2", port, 1);
  const auto records = listener.serve();
  const double seconds = std::chrono::duration<double>(Clock::now() - listener.started_at).count();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "Late");
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 1.5);
}

}  // namespace
