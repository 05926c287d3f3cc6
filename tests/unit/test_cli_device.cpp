// `zqtools status` and `zqtools set` against zqsim's second-generation devices.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/device_control.hpp"
#include "process.hpp"
#include "zqsim.hpp"

namespace {

using zqtest::sim_address;
using J = nlohmann::ordered_json;

using zqtest::run_zqtools;

class CliDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zqtest::bypass_proxy_for_all_loopback();
    sim = std::make_unique<zqtest::Zqsim>(std::vector<std::string>{
        "ip=" + sim_address(31) + ",hw=2.0,sw=3.18,negation=1",
        "ip=" + sim_address(32) + ",hw=2.0,sw=6.12",
        "ip=" + sim_address(33) + ",hw=2.5,sw=3.02,dsid=",
        "ip=" + sim_address(34) + ",hw=3.10,sw=1.0",
    });
  }
  static void TearDownTestSuite() { sim.reset(); }
  static std::vector<std::string> requests(int n) { return sim->new_requests(sim_address(n)); }
  static std::unique_ptr<zqtest::Zqsim> sim;
};
std::unique_ptr<zqtest::Zqsim> CliDevice::sim;

TEST_F(CliDevice, SetSwitchesANegatedDeviceAndStatusReadsItBack) {
  const std::string host = sim_address(31);
  auto set = run_zqtools({"set", host, "out", "0,3", "1,0", "--json"});
  ASSERT_EQ(set.exit_code, 0) << set.describe();
  EXPECT_EQ(set.err, "");
  const J answer = J::parse(set.out);
  EXPECT_EQ(answer["out0"], 1);
  EXPECT_EQ(answer["out3"], 0);
  // The read comes first, so the command knows the device's negation.
  auto sent = requests(31);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "http:80 GET /outs.cgi?out0=1&out3=0");
  EXPECT_EQ(sent[sent.size() - 2], "http:80 GET /st2.xml");

  auto status = run_zqtools({"status", host, "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.describe();
  const J state = J::parse(status.out);
  EXPECT_EQ(state["out0"], 1);
  EXPECT_EQ(state["out1"], 0);
  EXPECT_EQ(state["out_negation"], 1);
  EXPECT_TRUE(state["boardTemp"].is_number_float());
  EXPECT_TRUE(state["http_port"].is_number_integer());
  EXPECT_EQ(state["hostname"], "zqsim-" + host);
  EXPECT_FALSE(state.contains("out6")) << "mapped device keys are removed";
  EXPECT_TRUE(state.contains("r0")) << "board.xml's r0 to r4 are never mapped, so never removed";

  // Toggle without a value, then the plain listing.
  ASSERT_EQ(run_zqtools({"set", host, "out", "0"}).exit_code, 0);
  auto listing = run_zqtools({"status", host, "--keep-device-keys"});
  ASSERT_EQ(listing.exit_code, 0) << listing.describe();
  // One "name  value" line per entry, the values in one column.
  const std::string lines = "\n" + listing.out;
  auto line_of = [&](const std::string& name) {
    const auto at = lines.find("\n" + name + "  ");
    if (at == std::string::npos) return std::string();
    return lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
  };
  const std::string out0 = line_of("out0"), out6 = line_of("out6"), host_line = line_of("hostname");
  ASSERT_FALSE(out0.empty() || out6.empty() || host_line.empty()) << listing.out;
  const auto column = out0.find_first_not_of(' ', 4);
  EXPECT_EQ(out0.substr(column), "0");
  EXPECT_EQ(out6.substr(column), "0");
  EXPECT_EQ(host_line.find_first_not_of(' ', 8), column);
  EXPECT_EQ(host_line.substr(column), "zqsim-" + host);
}

TEST_F(CliDevice, PrintsAlignedNamesAndJsonValuesOfEveryKind) {
  const J doc = {{"out0", 1}, {"boardTemp", 21.5}, {"duty", 505.0}, {"hostname", "Łódź"}, {"d", nullptr}};
  EXPECT_EQ(zqtools::document_text(doc, false),
            "out0       1\nboardTemp  21.5\nduty       505.0\nhostname   Łódź\nd          null\n");
  EXPECT_EQ(J::parse(zqtools::document_text(doc, true)).dump(),
            R"({"out0":1,"boardTemp":21.5,"duty":505.0,"hostname":"Łódź","d":null})");
}

TEST_F(CliDevice, OtherOperationsAndDsId) {
  const std::string board = sim_address(33);
  struct Row {
    std::vector<std::string> args;
    std::string request;
  };
  const Row rows[] = {
      {{"pwm", "0", "1"}, "/ind.cgi?pwm=1"},
      {{"duty", "0,1", "50.5,25"}, "/ind.cgi?pwmd=505.0&pwmd1=250"},
      {{"freq", "0", "2600"}, "/ind.cgi?pwmf=2600"},
      {{"ds", "3", "28FF9D2E61160411"}, "/ind.cgi?ds=3"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"set", board};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto result = run_zqtools(args);
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    auto sent = requests(33);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "http:80 GET " + row.request);
  }
  auto none = run_zqtools({"set", board, "ds-id"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: no new DS sensor found\n");
  auto found = run_zqtools({"set", sim_address(31), "ds-id"});
  EXPECT_EQ(found.exit_code, 0) << found.describe();
  EXPECT_EQ(found.out, "28FF9D2E61160411\n");
}

TEST_F(CliDevice, RefusalsSendNoCommand) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
    bool probed;  // the device was identified (one request) before the refusal
  };
  const std::string ps = sim_address(32);
  const Row rows[] = {
      {{"set", ps, "pwm", "0", "1"}, 1, "error: ZQ_HW_20_PS does not support controlling PWMs\n", true},
      {{"set", ps, "restart"}, 1, "error: ZQ_HW_20_PS does not support restart command\n", true},
      {{"set", ps, "ds-id"}, 1, "error: ZQ_HW_20_PS does not support reading DS sensor IDs\n", true},
      {{"set", ps, "level", "7.46"}, 1, "error: ZQ_HW_20_PS does not support setting the output level\n", true},
      {{"set", ps, "analog", "1", "5", "-100", "1.5"}, 1, "error: ZQ_HW_20_PS does not support setting analog inputs\n",
       true},
      {{"set", ps, "blink", "1"}, 2, "error: unknown operation 'blink'", false},
      {{"set", ps, "out"}, 2, "error: usage: set HOST out INDEX [VALUE]\n", false},
      {{"set", ps, "out", "x", "1"}, 2, "error: INDEX must be a whole number: 'x'\n", false},
      {{"set", ps, "out", "1", "0.5"}, 2, "error: VALUE must be a whole number: '0.5'\n", false},
      {{"set", ps, "duty", "1", "abc"}, 2, "error: VALUE must be a number: 'abc'\n", false},
      {{"set", ps, "restart", "now"}, 2, "error: usage: set HOST restart\n", false},
  };
  requests(32);
  for (const auto& row : rows) {
    auto result = run_zqtools(row.args);
    EXPECT_EQ(result.exit_code, row.exit_code) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(row.err)) << result.err;
    const auto sent = requests(32);
    EXPECT_EQ(sent, row.probed ? std::vector<std::string>{"http:80 GET /st2.xml"} : std::vector<std::string>{})
        << row.args[2];
  }
}

TEST_F(CliDevice, StatusFailsWithTheReason) {
  auto unknown = run_zqtools({"status", sim_address(34)});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("fit no known model"), std::string::npos) << unknown.err;
  // Nothing listens on port 9, nor on 443 where probing turns next.
  auto refused = run_zqtools({"status", sim_address(31), "-P", "9"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  const std::string tried = "error: cannot identify the device at " + sim_address(31) +
                            ": tried http port 9 /st2.xml: Connection error (";
  EXPECT_TRUE(refused.err.starts_with(tried)) << refused.err;
  EXPECT_NE(refused.err.find("; then https port 443 "), std::string::npos) << refused.err;
  // The host may be written as in the window's Host field; its port is used.
  auto as_url = run_zqtools({"status", "http://" + sim_address(31) + ":9"});
  // The connection errors name how long each attempt took, which differs from run to run.
  const auto untimed = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"(after \d+ ms)"), "after N ms");
  };
  EXPECT_EQ(untimed(as_url.err), untimed(refused.err));
  auto conflict = run_zqtools({"status", sim_address(31) + ":9", "-P", "80"});
  EXPECT_EQ(conflict.exit_code, 2) << conflict.describe();
}

}  // namespace
