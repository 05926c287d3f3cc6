// Discovery with default addresses, in a lab of network namespaces: the host
// namespace plays the workstation, zqsim in the device namespace the devices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lab.hpp"
#include "quorixlib/discovery.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quorixlib::DeviceRecord;

// A multiset keeps duplicates, so a device heard by several local addresses is counted each time.
std::multiset<std::string> names_of(const std::vector<DeviceRecord>& records) {
  std::multiset<std::string> names;
  for (const auto& r : records) names.insert(r.name);
  return names;
}

// SetUp adds no addresses; each test sets up the networks it needs.
class DiscoveryLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_REQUIRE_LAB();
    lab = std::make_unique<zqtest::Lab>();
  }
  void TearDown() override {
    if (zqsim) {
      const auto result = zqsim->stop();
      EXPECT_EQ(result.err, "") << "zqsim reported problems";
    }
    zqsim.reset();
    lab.reset();
  }
  std::unique_ptr<zqtest::Lab> lab;
  std::unique_ptr<zqtest::BackgroundProcess> zqsim;
};

TEST_F(DiscoveryLab, ZqtoolsDiscoveryListsEverySimulatedDevice) {
  lab->add_device_addresses({"10.200.1.10/24", "10.200.1.11/24", "10.200.1.12/24", "10.200.1.13/24", "10.200.1.14/24"});
  // Distinct delays fix the order in which the answers arrive.
  zqsim = lab->start_zqsim({
      "--device", "ip=10.200.1.10,name=Office-1,mac=02-1A-2B-3C-4D-5E,sw=1.26,hw=3.5",
      "--device", "ip=10.200.1.11,name=Plug-2,mac=02-1A-2B-3C-4D-5F,sw=6.12a,form=3,delay=0.1",
      "--device", "ip=10.200.1.12,name=Monitor,mac=02:1a:2b:3c:4d:60,sw=1.5EM,hw=1.0,delay=0.2",
      "--device", "ip=10.200.1.13,name=Old-ZQ,mac=02-1A-2B-3C-4D-61,sw=3.02,form=3,delay=0.3",
      "--device", "ip=10.200.1.14,name=Mystery-device-25-chars-,mac=02-1A-2B-3C-4D-62,sw=9.9,hw=7.0,delay=0.4",
  });
  // No --timeout is given, so the default listening time applies.
  const auto result = lab->exec(lab->host_ns(), {ZQTOOLS_BIN, "discovery"});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.err, "");

  // Builds one table row: left-aligned columns of 15, 20, 20, 5, 15, 10 and 20 characters,
  // separated by '|'.
  auto row = [](const char* ip, const char* name, const char* mac, const char* hw, const char* sw, const char* family,
                const char* model) {
    return fmt::format("{:<15}|{:<20}|{:<20}|{:<5}|{:<15}|{:<10}|{:<20}\n", ip, name, mac, hw, sw, family, model);
  };
  // The two form=3 devices show HW and model derived from their software versions. A MAC given
  // with colons is printed as given, in lowercase. A name longer than 20 characters is printed
  // whole and pushes the later columns right, and an unknown device shows "?".
  const std::string expected =
      "IP address     |Name                |MAC                 |HW   |SW             |Family    |Model               \n"
      "---------------|--------------------|--------------------|-----|---------------|----------|--------------------\n" +
      row("10.200.1.10", "Office-1", "02:1A:2B:3C:4D:5E", "3.5", "1.26", "ZQ", "ZQ HW 3.5") +
      row("10.200.1.11", "Plug-2", "02:1A:2B:3C:4D:5F", "2.0", "6.12a", "PS", "Plugrid v1 (ZQ2.0)") +
      row("10.200.1.12", "Monitor", "02:1a:2b:3c:4d:60", "1.0", "1.5EM", "EM", "ZQ Energy Monitor") +
      row("10.200.1.13", "Old-ZQ", "02:1A:2B:3C:4D:61", "2.5", "3.02", "ZQ", "ZQ HW 2.5") +
      "10.200.1.14    |Mystery-device-25-chars-|02:1A:2B:3C:4D:62   |7.0  |9.9            |?         |?                   \n";
  EXPECT_EQ(result.out, expected);
}

TEST_F(DiscoveryLab, PortInUseMakesZqtoolsFailWithNothingOnStdout) {
  // Binds the discovery port on the host's gateway-network address first, so zqtools cannot. The
  // lambda returns -1 when that bind fails.
  const int taken = lab->in_namespace(lab->host_ns(), [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(quorixlib::ZQ_UDP_PORT);
    ::inet_pton(AF_INET, "10.200.1.1", &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_GE(taken, 0);
  const auto result = lab->exec(lab->host_ns(), {ZQTOOLS_BIN, "discovery"});
  ::close(taken);
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Cannot bind 10.200.1.1:30403: Address already in use\n");
}

TEST_F(DiscoveryLab, LinkLocalAndGatewaylessAddressesAreSearchedOnlyWhenGiven) {
  lab->add_host_addresses({"169.254.7.1/24"});  // on the interface that has the gateway
  const auto link = lab->add_link_without_gateway("10.201.0.1/24");
  lab->add_device_addresses({"10.200.1.10/24", "169.254.7.10/24"});
  lab->add_device_addresses({"10.201.0.10/24"}, link.second);
  zqsim = lab->start_zqsim({"--device", "ip=10.200.1.10,name=Main", "--device", "ip=169.254.7.10,name=LinkLocal",
                            "--device", "ip=10.201.0.10,name=NoGateway"});

  // A gateway in IPv6 alone is enough for an interface's IPv4 addresses to count.
  const auto ipv6_link = lab->add_link_without_gateway("10.202.0.1/24");
  // Adds an IPv6 route via fe80::1 on the new link's interface, which gives that link a gateway in
  // IPv6 only.
  const auto route = lab->exec(lab->host_ns(), {"ip", "-6", "route", "add", "2001:db8:1::/64", "via", "fe80::1", "dev",
                                                ipv6_link.first});
  ASSERT_EQ(route.exit_code, 0) << route.describe();

  // get_ips and run_discovery run in this process, so they are called from inside the host
  // namespace.
  lab->in_namespace(lab->host_ns(), [] {
    EXPECT_EQ(quorixlib::get_ips(), (std::set<std::string>{"10.200.1.1", "10.202.0.1", "169.254.7.1"}));
    EXPECT_EQ(names_of(quorixlib::run_discovery(1)), (std::multiset<std::string>{"Main"}));
    const auto given = quorixlib::run_discovery(1, quorixlib::ZQ_UDP_PORT,
                                                std::vector<std::string>{"169.254.7.1", "10.201.0.1"});
    EXPECT_EQ(names_of(given), (std::multiset<std::string>{"LinkLocal", "NoGateway"}));
  });
}

TEST_F(DiscoveryLab, SevenLocalAddressesEachListenTheirFullTime) {
  lab->add_host_addresses(
      {"10.200.1.2/24", "10.200.1.3/24", "10.200.1.4/24", "10.200.1.5/24", "10.200.1.6/24", "10.200.1.7/24"});
  lab->add_device_addresses({"10.200.1.20/24", "10.200.1.21/24"});
  // Two late answers per listener: a listener left waiting for a free worker
  // until its time was spent would take at most one of them.
  zqsim = lab->start_zqsim(
      {"--device", "ip=10.200.1.20,name=Late-A,delay=0.6", "--device", "ip=10.200.1.21,name=Late-B,delay=0.85"});
  lab->in_namespace(lab->host_ns(), [] {
    ASSERT_EQ(quorixlib::get_ips().size(), 7u);
    const auto started = Clock::now();
    const auto records = quorixlib::run_discovery(1);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::map<std::string, int> per_device;
    for (const auto& r : records) ++per_device[r.name];
    // Every listener hears every device once: seven addresses × one answer each.
    EXPECT_EQ(per_device, (std::map<std::string, int>{{"Late-A", 7}, {"Late-B", 7}}));
    // Far below the 7 s that seven 1 s listeners would take one after another.
    EXPECT_LT(seconds, 1.6);
  });
}

// Four devices that never stop answering: the listener still stops at its
// limit plus one wait slice, and keeps a bounded number of records.
TEST_F(DiscoveryLab, FloodOfAnswersDoesNotHoldTheListenerPastItsTime) {
  // Four senders flood the host at once, each from its own device address.
  const std::vector<std::string> senders = {"10.200.1.30", "10.200.1.31", "10.200.1.32", "10.200.1.33"};
  lab->add_device_addresses({"10.200.1.30/24", "10.200.1.31/24", "10.200.1.32/24", "10.200.1.33/24"});
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  // Bounded: at most 6 s and a million datagrams per sender.
  std::thread flood([&] {
    // The flood runs on its own thread in the device namespace, because run_discovery blocks this
    // thread.
    lab->in_namespace(lab->dev_ns(), [&] {
      std::vector<std::thread> threads;
      for (const auto& from : senders) {
        // `from` is captured by value because the loop variable changes as the loop goes on.
        threads.emplace_back([&, from] {
          const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in local{};
          local.sin_family = AF_INET;
          ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
          // Binding to the sender address makes each datagram come from a device IP. If the bind
          // fails, that sender ends without sending anything.
          if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return;
          }
          sockaddr_in target{};
          target.sin_family = AF_INET;
          target.sin_port = htons(quorixlib::ZQ_UDP_PORT);
          ::inet_pton(AF_INET, "10.200.1.1", &target.sin_addr);
          const std::string answer = "Flood\r\n02-1A-2B-3C-4D-5E\r\n1.26\r\n3.5";
          const auto until = Clock::now() + std::chrono::seconds(6);
          for (long i = 0; i < 1000000 && !stop && Clock::now() < until; ++i) {
            // Only datagrams the kernel accepted are counted.
            if (::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) > 0)
              ++sent;
          }
          ::close(fd);
        });
      }
      for (auto& t : threads) t.join();
    });
  });
  std::size_t records = 0;
  double seconds = 0;
  lab->in_namespace(lab->host_ns(), [&] {
    const auto started = Clock::now();
    // Listens on a single address, so all four senders reach one listener.
    records = quorixlib::run_discovery(1, quorixlib::ZQ_UDP_PORT, std::vector<std::string>{"10.200.1.1"}).size();
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
  });
  // Read before the flood is stopped, so the count covers the time discovery was running.
  const long sent_during = sent;
  stop = true;
  flood.join();
  // Shows the flood really ran, so a fast, small result cannot come from silence.
  EXPECT_GT(sent_during, 10000) << "the flood did not run";
  EXPECT_GT(records, 0u);
  EXPECT_LE(records, quorixlib::DiscoveryServer::kMaxRecords);
  // The 1 s limit plus fixed allowances, well under the flood's 6 s, so the stream of answers
  // cannot keep the listener open.
  EXPECT_LT(seconds, 1.0 + 0.5 + 0.25);
}

}  // namespace
