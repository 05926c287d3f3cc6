// `zqtools discovery` for scripts, in a lab of network namespaces: the host
// namespace has two networks, one with a gateway and one without, and zqsim
// plays a device on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;  // keys in the order printed

// The host's own address on the network that has the default route. Devices found there report it
// as local_address.
constexpr const char* kGatewayNet = "10.200.1.1";  // zqh0, has the default route
constexpr const char* kOtherNet = "10.201.0.1";    // a second link, no gateway

class DiscoveryCliLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_REQUIRE_LAB();
    lab = std::make_unique<zqtest::Lab>();
    // The returned pair's second member names the link for add_device_addresses. Its first is the
    // interface name that `ip route ... dev` takes in the other lab test.
    const auto link = lab->add_link_without_gateway(std::string(kOtherNet) + "/24");
    // With no link argument, the address goes on the network with the gateway.
    lab->add_device_addresses({"10.200.1.10/24"});
    lab->add_device_addresses({"10.201.0.10/24"}, link.second);
  }
  // zqsim is checked and released before the lab, the reverse of the order in which they were
  // made.
  void TearDown() override {
    if (zqsim) {
      const auto result = zqsim->stop();
      EXPECT_EQ(result.err, "") << "zqsim reported problems";
    }
    zqsim.reset();
    lab.reset();
  }
  // Starts one device on each network. Extra options such as --port are appended after the device
  // list.
  void start_devices(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--device", "ip=10.200.1.10,name=Main-ZQ,mac=02-1A-2B-3C-4D-5E,sw=1.26,hw=3.5",
                                  "--device", "ip=10.201.0.10,name=Lab-Plug,mac=02-1A-2B-3C-4D-5F,sw=6.12a,form=3"};
    args.insert(args.end(), extra.begin(), extra.end());
    zqsim = lab->start_zqsim(args);
  }
  // Runs zqtools in the host namespace, where both networks are visible, and returns its exit code
  // and output.
  zqtest::ProcessResult discovery(const std::vector<std::string>& options) {
    std::vector<std::string> argv{ZQTOOLS_BIN, "discovery"};
    argv.insert(argv.end(), options.begin(), options.end());
    return lab->exec(lab->host_ns(), argv);
  }
  // (name, local_address) of every object of the --json output.
  static std::vector<std::pair<std::string, std::string>> found(const zqtest::ProcessResult& result) {
    std::vector<std::pair<std::string, std::string>> devices;
    // json::parse throws on output that is not JSON, so a non-JSON output fails the calling test.
    const json list = json::parse(result.out);
    EXPECT_TRUE(list.is_array());
    for (const auto& device : list) devices.emplace_back(device["name"], device["local_address"]);
    return devices;
  }

  std::unique_ptr<zqtest::Lab> lab;
  std::unique_ptr<zqtest::BackgroundProcess> zqsim;
};

TEST_F(DiscoveryCliLab, JsonListsEveryFieldWithTheLocalAddress) {
  start_devices();
  const auto result = discovery({"--json", "--timeout", "0.5"});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  const json list = json::parse(result.out);
  // Both devices are answering, so a single entry proves the gateway-less network is skipped.
  ASSERT_EQ(list.size(), 1u) << result.out;  // only the network with a gateway by default
  // The comparison is of arrays, and ordered_json keeps the printed order, so the key order is
  // checked as well as the set of keys.
  const json expected_keys = {"ip_address", "name",   "mac_address", "software_version", "hardware_version",
                              "model",      "family", "fw_tag",      "fw_url",           "fw_changelog",
                              "fw_update_method", "extras", "local_address"};
  json keys = json::array();
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(list[0]["ip_address"], "10.200.1.10");
  // The simulator's dashed MAC address is printed with colons.
  EXPECT_EQ(list[0]["mac_address"], "02:1A:2B:3C:4D:5E");
  // The model is derived from hw=3.5.
  EXPECT_EQ(list[0]["model"], "ZQ HW 3.5");
  EXPECT_EQ(list[0]["local_address"], kGatewayNet);
}

TEST_F(DiscoveryCliLab, AddressChoosesTheNetworksSearched) {
  start_devices();
  using Found = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> addresses;
    Found expected;
  } cases[] = {
      {{"--address", kOtherNet}, {{"Lab-Plug", kOtherNet}}},
      {{"--address", kGatewayNet}, {{"Main-ZQ", kGatewayNet}}},
  };
  // Each single --address must find only the device on that address's network, with that address
  // as local_address.
  for (const auto& c : cases) {
    auto options = c.addresses;
    options.insert(options.end(), {"--json", "--timeout", "0.5"});
    const auto result = discovery(options);
    ASSERT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(found(result), c.expected) << result.out;
  }
  const auto both = discovery({"--address", kGatewayNet, "--address", kOtherNet, "--json", "--timeout", "0.5"});
  ASSERT_EQ(both.exit_code, 0) << both.describe();
  auto devices = found(both);
  // Answers from two networks can arrive in either order, so the pairs are sorted by name first.
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (Found{{"Lab-Plug", kOtherNet}, {"Main-ZQ", kGatewayNet}}));
}

TEST_F(DiscoveryCliLab, TimeoutBoundsTheListeningAndLateAnswersMissIt) {
  // The gateway network's device answers after 0.8 s.
  zqsim = lab->start_zqsim({"--device", "ip=10.200.1.10,name=Slow-ZQ,delay=0.8"});
  auto started = Clock::now();
  // There is no --json here, so the check is only that the name is absent from the table.
  const auto quick = discovery({"--timeout", "0.3"});
  const double quick_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(quick.exit_code, 0) << quick.describe();
  EXPECT_EQ(quick.out.find("Slow-ZQ"), std::string::npos) << quick.out;
  EXPECT_EQ(quick.err, "No devices found.\n");
  EXPECT_LT(quick_seconds, 1.5);  // 0.3 s of listening plus start-up, not the default 3 s

  // 1.5 s is longer than the 0.8 s delay, so the device's answer is heard.
  const auto patient = discovery({"--timeout", "1.5"});
  EXPECT_NE(patient.out.find("Slow-ZQ"), std::string::npos) << patient.describe();
  EXPECT_EQ(patient.err, "");
}

TEST_F(DiscoveryCliLab, PortIsTheDiscoveryPort) {
  start_devices({"--port", "31000"});
  // Only Main-ZQ answers, because by default only the gateway network is searched.
  const auto on_port = discovery({"--port", "31000", "--json", "--timeout", "0.5"});
  ASSERT_EQ(on_port.exit_code, 0) << on_port.describe();
  EXPECT_EQ(found(on_port), (std::vector<std::pair<std::string, std::string>>{{"Main-ZQ", kGatewayNet}}));
  // On the default port nobody answers: the bare table, and the reason on stderr.
  const auto elsewhere = discovery({"--timeout", "0.5"});
  ASSERT_EQ(elsewhere.exit_code, 0) << elsewhere.describe();
  // Each line is 111 characters plus a newline: column widths 15+20+20+5+15+10+20 = 105, plus six
  // separators.
  EXPECT_EQ(elsewhere.out.size(), 2u * 112u) << "header and rule line only";
  EXPECT_EQ(elsewhere.err, "No devices found.\n");
}

TEST_F(DiscoveryCliLab, NoNetworkWithAGatewaySuggestsAddress) {
  // Removes the host namespace's default route, so no network has a gateway. The run must still
  // exit 0.
  const auto route = lab->exec(lab->host_ns(), {"ip", "route", "del", "default"});
  ASSERT_EQ(route.exit_code, 0) << route.describe();
  const auto result = discovery({"--timeout", "0.2"});
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_NE(result.err.find("No local network to search"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("--address"), std::string::npos) << result.err;
}

}  // namespace
