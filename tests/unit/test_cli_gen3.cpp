// `zqtools status` and `zqtools set` against a simulated ZQ HW 3.5 whose
// outputs are negated.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "zqsim.hpp"

namespace {

using zqtest::sim_address;
using J = nlohmann::ordered_json;

using zqtest::run_zqtools;

J json_of(const zqtest::ProcessResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  return J::parse(result.out);
}

TEST(CliThirdGeneration, StatusAndSetOnANegatedZqHw35) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string host = sim_address(41), old = sim_address(42);
  zqtest::Zqsim sim({"ip=" + host + ",hw=3.5,sw=1.50,negation=1", "ip=" + old + ",hw=3.0,sw=1.40"});

  // Outputs 0 and 2 are on; the device reports them inverted.
  J state = json_of(run_zqtools({"status", host, "--json"}));
  EXPECT_EQ(state["out0"], 1);
  EXPECT_EQ(state["out1"], 0);
  EXPECT_EQ(state["out2"], 1);
  EXPECT_EQ(state["boardTemp"], 25.34);
  EXPECT_FALSE(state.contains("tem"));
  EXPECT_TRUE(json_of(run_zqtools({"status", host, "--json", "--keep-device-keys"})).contains("tem"));

  // Switching output 1 on sends the device's inverted level after a read.
  sim.new_requests(host);
  J answer = json_of(run_zqtools({"set", host, "out", "1", "1", "--json"}));
  EXPECT_EQ(answer["out1"], 1);
  auto sent = sim.new_requests(host);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), "http:80 GET /outs.cgi?out1=0");
  EXPECT_EQ(sent[sent.size() - 2], "http:80 GET /json/pwmpid.json");
  state = json_of(run_zqtools({"status", host, "--json"}));
  EXPECT_EQ(state["out1"], 1);
  EXPECT_EQ(state["out0"], 1);

  // The analog input with calibration and multiplier; a negative
  // calibration is an argument, not an option.
  answer = json_of(run_zqtools({"set", host, "analog", "2", "5", "-100", "1.5", "--json"}));
  EXPECT_EQ(sim.new_requests(host).back(), "http:80 GET /inpa.cgi?sensor=15&calibration=1-100&multiplier=1150");
  EXPECT_EQ(answer["iAValue2"], 5.83);  // 4.55 * 1.5 - 1.00
  json_of(run_zqtools({"set", host, "analog", "1,2", "3", "--json"}));
  EXPECT_EQ(sim.new_requests(host).back(), "http:80 GET /inpa.cgi?sensor=03&sensor=13");
  json_of(run_zqtools({"set", host, "analog", "3", "1", "0", "0.29", "--json"}));
  EXPECT_EQ(sim.new_requests(host).back(), "http:80 GET /inpa.cgi?sensor=21&calibration=20&multiplier=229");

  // The other operations, each one request.
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const std::vector<Case> cases{
      {{"pwm", "1"}, "/outs.cgi?pwm=pwm1"},
      {{"duty", "0,2", "50"}, "/stm.cgi?pwmd=050&pwmd=250"},
      {{"freq", "1", "25000"}, "/stm.cgi?pwmf=125000"},
      {{"var", "1,8", "1"}, "/outs.cgi?vout0=1&vout7=1"},
      {{"ds", "3", "28FF4C6A711603B2"}, "/stm.cgi?dswrite=3:28FF4C6A711603B2"},
      {{"restart"}, "/stm.cgi?zq3restart=1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"set", host};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = run_zqtools(args);
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(sim.new_requests(host).back(), "http:80 GET " + c.path) << c.args[0];
  }
  EXPECT_EQ(json_of(run_zqtools({"status", host, "--json"}))["pwmDuty2"], 50);

  // The DS sensor read prints the ID alone.
  auto id = run_zqtools({"set", host, "ds-id"});
  EXPECT_EQ(id.exit_code, 0) << id.describe();
  EXPECT_EQ(id.out, "28FF9D2E61160411\n");

  // Variables are not on hardware 3.0: refused, nothing sent.
  sim.new_requests(old);
  auto refused = run_zqtools({"set", old, "var", "1", "1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("ZQ_HW_30 does not support controlling VARs"), std::string::npos) << refused.err;
  for (const auto& request : sim.new_requests(old)) EXPECT_EQ(request.find("/outs.cgi"), std::string::npos);
}

}  // namespace
