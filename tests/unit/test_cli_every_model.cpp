// The README's table of the 13 models that zqsim plays: every example device
// line starts a device that `zqtools probe` names as that model and that
// `zqtools status` reads.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "zqsim.hpp"

namespace {

struct Row {
  std::string model;
  std::string device;  // zqsim's --device text, its ip replaced by one of this test
};

// The rows of the README section "### The 13 models".
std::vector<Row> readme_models() {
  std::ifstream in(std::string(ZQ_SOURCE_DIR) + "/README.md");
  std::string line;
  while (std::getline(in, line) && line != "### The 13 models") {
  }
  std::vector<Row> rows;
  const std::regex row(R"(^\| ([^|]+?) \| `--device ip=[0-9.]+,([^`]+)`)");
  int n = 100;
  while (std::getline(in, line) && !line.starts_with("#")) {
    std::smatch match;
    if (std::regex_search(line, match, row))
      rows.push_back({match[1], "ip=" + zqtest::sim_address(++n) + "," + match[2].str()});
  }
  return rows;
}

std::vector<std::string> access_options(const std::string& device) {
  std::vector<std::string> options;
  if (device.find("https=443") != std::string::npos) options = {"-s", "https", "-P", "443"};
  if (device.find("user=admin,password=vorpa") != std::string::npos)
    options.insert(options.end(), {"-u", "admin", "-p", "vorpa"});
  return options;
}

TEST(EveryModel, TheReadmeDevicesAreTheirModelsAndAnswerStatus) {
  zqtest::bypass_proxy_for_all_loopback();
  const auto rows = readme_models();
  ASSERT_EQ(rows.size(), 13u);
  std::vector<std::string> devices;
  for (const auto& row : rows) devices.push_back(row.device);
  zqtest::Zqsim sim(devices);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.model + ": " + row.device);
    const std::string host = row.device.substr(3, row.device.find(',') - 3);
    auto run = [&](std::vector<std::string> args) {
      const auto options = access_options(row.device);
      args.insert(args.end(), options.begin(), options.end());
      return zqtest::run_zqtools(std::move(args));
    };
    const auto probe = run({"probe", host, "--json"});
    ASSERT_EQ(probe.exit_code, 0) << probe.describe();
    EXPECT_EQ(nlohmann::json::parse(probe.out)["model"], row.model);

    const auto status = run({"status", host, "--json"});
    ASSERT_EQ(status.exit_code, 0) << status.describe();
    const auto document = nlohmann::ordered_json::parse(status.out);
    EXPECT_TRUE(document.is_object() && document.size() >= 5) << status.out;
    EXPECT_EQ(status.err, "");
  }
}

}  // namespace
