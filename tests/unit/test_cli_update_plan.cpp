// The parts of `update` that need no device: which hosts make the fleet (each
// device once), how versions are ordered, and the report's table.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/update_plan.hpp"
#include "cli/update_report.hpp"
#include "cli/version_order.hpp"

namespace {

using zqtools::PlannedHost;
using zqtools::VersionOrder;

std::vector<std::string> texts_of(const std::vector<PlannedHost>& hosts) {
  std::vector<std::string> texts;
  for (const auto& h : hosts) texts.push_back(h.text);
  return texts;
}

std::vector<PlannedHost> plan_of(const std::vector<std::string>& named) {
  std::istringstream no_input;
  return zqtools::named_hosts({named, "", "admin", "secret"}, no_input);
}

// A resolver with fixed answers, so that names need no DNS.
std::optional<std::string> fixed_resolver(const std::string& host) {
  static const std::map<std::string, std::string> known{{"board.lan", "10.0.0.5"}, {"other.lan", "10.0.0.6"}};
  if (auto it = known.find(host); it != known.end()) return it->second;
  if (host.find_first_not_of("0123456789.") == std::string::npos) return host;
  return std::nullopt;
}

// Hosts that reach one device are updated once, as the first of them; the
// standard web ports 80 and 443 are one device, other ports are not.
TEST(UpdatePlan, DuplicatesAreMergedByAddressAndPort) {
  auto hosts = plan_of({"10.0.0.5", "https://10.0.0.5", "10.0.0.5:80", "http://10.0.0.5:443/", "board.lan",
                        "HTTP://BOARD.LAN", "10.0.0.5:8080", "board.lan:8080", "10.0.0.6:8080", "other.lan:8080",
                        "nowhere.invalid", "nowhere.invalid:80", "nowhere2.invalid"});
  const auto merged = zqtools::merge_duplicates(hosts, fixed_resolver);
  EXPECT_EQ(texts_of(hosts), (std::vector<std::string>{"10.0.0.5", "10.0.0.5:8080", "10.0.0.6:8080", "nowhere.invalid",
                                                       "nowhere2.invalid"}));
  ASSERT_EQ(merged.size(), 8u);
  EXPECT_EQ(merged[0].text, "https://10.0.0.5");
  EXPECT_EQ(merged[0].kept, "10.0.0.5");
  EXPECT_EQ(merged[5].text, "board.lan:8080");
  EXPECT_EQ(merged[5].kept, "10.0.0.5:8080");
  // The kept host keeps its own scheme, port and the login of the options.
  EXPECT_EQ(hosts[1].access.port, 8080);
  EXPECT_EQ(hosts[0].access.username, "admin");
  EXPECT_EQ(hosts[0].ipv4, "10.0.0.5");
  EXPECT_FALSE(hosts[3].ipv4.has_value());
}

// The system's resolver: "localhost" is 127.0.0.1, the address discovery reports.
TEST(UpdatePlan, LocalhostAndItsAddressAreOneDevice) {
  auto hosts = plan_of({"localhost", "127.0.0.1:80"});
  zqtools::merge_duplicates(hosts);
  EXPECT_EQ(texts_of(hosts), std::vector<std::string>{"localhost"});
  zqtools::add_discovered(hosts, {"127.0.0.1", "127.0.0.9", "127.0.0.9"}, "admin", "secret");
  EXPECT_EQ(texts_of(hosts), (std::vector<std::string>{"localhost", "127.0.0.9"}));
}

// Discovery adds only the devices not named already; a named device keeps the
// scheme and port it was named with.
TEST(UpdatePlan, DiscoveryAddsOnlyDevicesNotNamed) {
  auto hosts = plan_of({"https://10.0.0.5", "10.0.0.7:8080"});
  zqtools::merge_duplicates(hosts, fixed_resolver);
  zqtools::add_discovered(hosts, {"10.0.0.5", "10.0.0.6", "10.0.0.7"}, "u", "p");
  EXPECT_EQ(texts_of(hosts), (std::vector<std::string>{"https://10.0.0.5", "10.0.0.7:8080", "10.0.0.6"}));
  EXPECT_EQ(hosts[0].access.schema, "https");
  EXPECT_EQ(hosts[0].access.port, 443);
  EXPECT_EQ(hosts[2].access.schema, "http");
  EXPECT_EQ(hosts[2].access.port, 80);
  EXPECT_EQ(hosts[2].access.username, "u");
}

// A hosts file: blank lines, comments, blanks and CRLF endings go; so does a
// UTF-8 byte-order mark at its start, which is no part of the first host.
TEST(UpdatePlan, HostsFileLines) {
  std::istringstream in("\xEF\xBB\xBF"
                        "10.0.0.5\r\n\n  # a comment\n\t10.0.0.6:8080  # second\r\n");
  const auto lines = zqtools::read_hosts_lines(in);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "10.0.0.5");
  EXPECT_EQ(lines[0].number, 1);
  EXPECT_EQ(lines[1].text, "10.0.0.6:8080");
  EXPECT_EQ(lines[1].number, 4);
}

TEST(VersionOrder, ReadingsMustAgree) {
  struct Case {
    const char* device;
    const char* offered;
    VersionOrder order;
  } cases[] = {
      {"1.3", "1.3", VersionOrder::same},
      {"1.49", "1.60", VersionOrder::older},
      {"1.60", "1.59", VersionOrder::newer},
      {"1.2", "1.3", VersionOrder::older},
      {"3.02", "3.18", VersionOrder::older},
      {"1.1", "1.10", VersionOrder::unclear},   // 1.1 = 1.10 as decimals, 1 < 10 as dotted numbers
      {"1.9", "1.10", VersionOrder::unclear},   // 1.9 > 1.10 as decimals, 9 < 10 as dotted numbers
      {"1.10", "1.9", VersionOrder::unclear},
      {"1.49", "1.5", VersionOrder::unclear},
      {"1.60", "1.6", VersionOrder::unclear},
      {"2", "1.99", VersionOrder::newer},
      {"1.2.3", "1.2.10", VersionOrder::older},  // only the dotted reading fits
      {"1.60ps", "1.61", VersionOrder::older},   // a suffix after the number is not read
      {"6.12a", "6.12", VersionOrder::equal},
      {"1.5EM", "1.5EM", VersionOrder::same},
      {"beta", "1.60", VersionOrder::unclear},
      {"1.", "1.60", VersionOrder::unclear},
      {"", "1.60", VersionOrder::unclear},
      {"99999999999999999999.1", "99999999999999999999.2", VersionOrder::older},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zqtools::order_versions(c.device, c.offered), c.order) << c.device << " against " << c.offered;
  EXPECT_TRUE(zqtools::up_to_date(VersionOrder::same));
  EXPECT_TRUE(zqtools::up_to_date(VersionOrder::newer));
  EXPECT_FALSE(zqtools::up_to_date(VersionOrder::equal));
  EXPECT_FALSE(zqtools::up_to_date(VersionOrder::unclear));
  const std::string reason = zqtools::unclear_versions_reason("1.9", "1.10");
  EXPECT_NE(reason.find("1.9"), std::string::npos) << reason;
  EXPECT_NE(reason.find("1.10"), std::string::npos) << reason;
}

// The report's rows end where their text ends: one long reason does not pad
// every other row; a device flashed with the version it had says so.
TEST(UpdateReport, TableRowsAreNotPaddedToTheLongestReason) {
  std::vector<zqtools::UpdateDevice> devices(3);
  devices[0].target.text = "10.0.0.5";
  devices[0].result = zqtools::UpdateResult::flashed;
  devices[0].unchanged = true;
  devices[1].target.text = "10.0.0.6";
  devices[1].result = zqtools::UpdateResult::failed;
  devices[1].reason = std::string(60, 'x');
  devices[2].target.text = "10.0.0.7";  // never started: interrupted
  const std::string table = zqtools::report_table(devices, false);
  std::istringstream in(table);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << table;
  for (const auto& line : lines) EXPECT_NE(line.back(), ' ') << '"' << line << '"';
  EXPECT_TRUE(lines[2].ends_with("|flashed (unchanged)")) << lines[2];
  EXPECT_TRUE(lines[4].ends_with("|skipped: interrupted")) << lines[4];
  EXPECT_EQ(lines[5], "1 flashed, 0 up to date, 1 skipped, 1 failed");
}

}  // namespace
