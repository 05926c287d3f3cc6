// `zqtools status` and `zqtools set` against zqsim's fourth-generation
// devices, which serve HTTPS on 443 behind a login.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "zqsim.hpp"

namespace {

using zqtest::sim_address;
using J = nlohmann::ordered_json;

// The credentials the suite's simulated devices are started with (user=admin, password=s3cret in
// `common` below).
const std::vector<std::string> kLogin{"-u", "admin", "-p", "s3cret"};

// Appends the login options after the command's own arguments unless `login` is false, which lets
// a caller pass different credentials, as the wrong-password check does.
zqtest::ProcessResult gen4_cli(std::vector<std::string> args, bool login = true) {
  if (login) args.insert(args.end(), kLogin.begin(), kLogin.end());
  return zqtest::run_zqtools(std::move(args));
}

// One Zqsim serves the whole suite: it starts once in SetUpTestSuite and is reset after the last
// test, so device state and request logs carry over from one test to the next.
class CliGen4 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zqtest::bypass_proxy_for_all_loopback();
    // Every device gets http=0, tftp=0 and https=443 plus the login, which is why each logged
    // request reads "https:443 ...".
    const std::string common = ",http=0,https=443,tftp=0,user=admin,password=s3cret";
    sim = std::make_unique<zqtest::Zqsim>(std::vector<std::string>{
        "ip=" + sim_address(51) + ",hw=1.1,sw=1.5ovPDU,negation=1" + common,
        "ip=" + sim_address(52) + ",hw=1.0,sw=1.5EM" + common,
        "ip=" + sim_address(53) + ",hw=4.0,sw=1.2mini" + common,
        "ip=" + sim_address(54) + ",hw=4.0,sw=1.2" + common,
    });
  }
  static void TearDownTestSuite() { sim.reset(); }
  // Returns the requests the device at sim_address(n) received since the previous call; a call
  // whose result is dropped only marks where the next one starts.
  static std::vector<std::string> requests(int n) { return sim->new_requests(sim_address(n)); }
  static std::unique_ptr<zqtest::Zqsim> sim;
};
// Definition of the static member that SetUpTestSuite fills.
std::unique_ptr<zqtest::Zqsim> CliGen4::sim;

TEST_F(CliGen4, OvpduStatusAndSetOverHttpsWithALogin) {
  const std::string pdu = sim_address(51);
  auto status = gen4_cli({"status", pdu, "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.describe();
  const J before = J::parse(status.out);
  // The device stores its sockets inverted; the negation comes with the settings.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(before[fmt::format("out{}", i)], 1) << i;
  // The JSON reports the device's negation setting alongside the outputs it has already turned
  // back.
  EXPECT_EQ(before["outNegation"], 1);
  EXPECT_TRUE(before["mac"].get<std::string>().starts_with("02-00-")) << before["mac"];
  EXPECT_FALSE(before.contains("netMac")) << "mapped device keys are removed";
  EXPECT_TRUE(before["powerVoltage"].is_number_float());
  auto sent = requests(51);
  ASSERT_GE(sent.size(), 2u);
  // A status read fetches the settings first, then the status values, so these two are the last
  // two requests, in that order.
  EXPECT_EQ(sent[sent.size() - 2], "https:443 GET /api/v1/read/set/?generalConfig&outConfig&powerConfig&networkConfig");
  EXPECT_EQ(sent.back(), "https:443 GET /api/v1/read/status/?boardValues&statusValues&timeValues&outValues"
                         "&dsValues&i2cValues&diffValues&iDValues&powerValues&varValues");

  // The read before the command teaches the negation: "off" goes out as 1.
  auto set = gen4_cli({"set", pdu, "out", "1,7", "0,1", "--json"});
  ASSERT_EQ(set.exit_code, 0) << set.describe();
  EXPECT_EQ(J::parse(set.out)["status"], "ok");
  sent = requests(51);
  ASSERT_FALSE(sent.empty());
  // With the negation of 1, out1 asked off goes out as 1 and out7 asked on goes out as 0.
  EXPECT_EQ(sent.back(), "https:443 GET /api/v1/save/?out1=1&out7=0");
  EXPECT_TRUE(sent[sent.size() - 2].starts_with("https:443 GET /api/v1/read/status/?")) << sent[sent.size() - 2];

  // With no level, the command sends out=out3; output 3 read 1 before and reads 0 after.
  ASSERT_EQ(gen4_cli({"set", pdu, "out", "3"}).exit_code, 0);
  EXPECT_EQ(requests(51).back(), "https:443 GET /api/v1/save/?out=out3");
  const J after = J::parse(gen4_cli({"status", pdu, "--json"}).out);
  // out1 and out7 show the levels asked for; out2 was not touched and keeps its 1.
  EXPECT_EQ(after["out1"], 0);
  EXPECT_EQ(after["out2"], 1);
  EXPECT_EQ(after["out3"], 0);
  EXPECT_EQ(after["out7"], 1);
  EXPECT_EQ(after["out1Current"], 0.0);

  // The plain listing: one aligned line per entry.
  auto listing = gen4_cli({"status", pdu, "--keep-device-keys"});
  ASSERT_EQ(listing.exit_code, 0) << listing.describe();
  // Without --json each entry is printed as its key, then padding and its value;
  // --keep-device-keys keeps netMac, which the JSON output drops.
  EXPECT_NE(listing.out.find("\nnetMac "), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("\nout7Current "), std::string::npos);
}

TEST_F(CliGen4, RefusalsAndLoginErrorsSendNoCommand) {
  struct Row {
    int n;
    std::vector<std::string> args;
    std::string err;
    int exit_code = 1;  // 2 (a usage error) where err is empty
  };
  const Row rows[] = {
      {51, {"pwm", "1", "1"}, "error: OVPDU does not support controlling PWMs\n"},
      {51, {"duty", "1", "50"}, "error: OVPDU does not support controlling PWM duty\n"},
      {51, {"level", "5"}, "error: OVPDU does not support setting the output level\n"},
      {53, {"out", "1", "1"}, "error: ZQ_HW_40_mini does not support controlling OUTs\n"},
      {52, {"pwm", "2"}, "error: ZQ_EM does not support controlling PWMs\n"},
      {54, {"duty", "2"}, ""},  // a usage error: duty needs a value
      // A duty is a percentage: a usage error naming the range, the device not even asked.
      {54, {"duty", "1", "99999999999999999999"},
       "error: the duty 1e+20 is out of range: a duty is a percentage from 0 to 100\n", 2},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"set", sim_address(row.n)};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // Discards earlier requests so that `sent` holds only this row's.
    requests(row.n);
    auto result = gen4_cli(args);
    // A row with an empty `err` always expects 2, whatever its `exit_code` says.
    EXPECT_EQ(result.exit_code, row.err.empty() ? 2 : row.exit_code) << result.describe();
    EXPECT_EQ(result.out, "");
    if (!row.err.empty()) {
      EXPECT_EQ(result.err, row.err);
    }
    const auto sent = requests(row.n);
    // A refused command may still read the device, but no row may reach the save endpoint.
    for (const auto& request : sent) EXPECT_EQ(request.find("/api/v1/save/"), std::string::npos) << request;
    // Only rows that set exit_code to 2 also demand that nothing at all was sent; the row with an
    // empty err keeps the default 1 here.
    if (row.exit_code == 2) {
      EXPECT_EQ(sent, std::vector<std::string>{});
    }
  }
  // login=false so that only the wrong password is on the command line.
  auto wrong = gen4_cli({"status", sim_address(51), "-u", "admin", "-p", "wrong"}, false);
  EXPECT_EQ(wrong.exit_code, 1) << wrong.describe();
  EXPECT_EQ(wrong.out, "");
  EXPECT_FALSE(wrong.err.empty());
}

TEST_F(CliGen4, EnergyMonitorLevelAndMiniDsId) {
  const std::string em = sim_address(52);
  auto level = gen4_cli({"set", em, "level", "7.46"});
  ASSERT_EQ(level.exit_code, 0) << level.describe();
  // The level 7.46 is sent to one decimal place, as 7.5, under the key outLevel5.
  EXPECT_EQ(requests(52).back(), "https:443 GET /api/v1/save/?outLevel5=7.5");
  ASSERT_EQ(gen4_cli({"set", em, "duty", "2", "30"}).exit_code, 0);
  EXPECT_EQ(requests(52).back(), "https:443 GET /api/v1/save/?outDuty2=30");
  ASSERT_EQ(gen4_cli({"set", em, "freq", "2", "100"}).exit_code, 0);
  EXPECT_EQ(requests(52).back(), "https:443 GET /api/v1/save/?outFrequency2=100");
  const J state = J::parse(gen4_cli({"status", em, "--json"}).out);
  EXPECT_EQ(state["outLevel5"], 7.5);
  EXPECT_EQ(state["outDuty2"], 30);
  EXPECT_EQ(state["outFrequency2"], 100);
  EXPECT_TRUE(state["meterEnergyTotal"].is_number_float());

  const std::string mini = sim_address(53);
  auto id = gen4_cli({"set", mini, "ds-id"});
  ASSERT_EQ(id.exit_code, 0) << id.describe();
  // 17 characters: the 16-character sensor ID and a newline.
  ASSERT_EQ(id.out.size(), 17u) << id.out;
  const std::string sensor = id.out.substr(0, 16);
  ASSERT_EQ(gen4_cli({"set", mini, "ds", "3", sensor}).exit_code, 0);
  EXPECT_EQ(requests(53).back(), "https:443 GET /api/v1/save/?dsID3=" + sensor);
  // Once the found ID is stored in slot 3, ds-id finds no new sensor and fails with status 1.
  auto none = gen4_cli({"set", mini, "ds-id"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: no new DS sensor found\n");
  const J read = J::parse(gen4_cli({"status", mini, "--json"}).out);
  EXPECT_EQ(read["dsID3"], sensor);
  // operator[] takes "pm2.5" as a literal key, dot included.
  EXPECT_TRUE(read["pm2.5"].is_number_float());
}

}  // namespace
