// zqsim's fourth-generation devices: the settings and status documents of
// each model, and the save assignments that change a device's state, over
// HTTPS with a login as the devices serve them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/requests.hpp"
#include "zqsim.hpp"

namespace {

namespace rq = quorixlib::requests;
using Json = nlohmann::ordered_json;
using zqtest::sim_address;

// Settings and status are read separately and merged in the first test, so a key counts as present
// whichever of the two documents carries it.
const std::string kAllSettings = "/api/v1/read/set/?generalConfig&outConfig&powerConfig&networkConfig";
const std::string kAllStatus =
    "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&pwmValues&iAValues&dsValues&i2cValues"
    "&otherSensorsValues&diffValues&iDValues&powerValues&mrValues&varValues&meterValues";

// Every simulated device here is started with https=443 and the login admin/vorpa, so these
// options reach any of them; the 401 checks build their own options without the login.
rq::RequestOptions login() { return {.schema = "https", .port = 443, .username = "admin", .password = "vorpa"}; }

// A status other than 200 is recorded as a test failure without stopping the test, and a body that
// did not parse comes back as a null Json.
Json read(const std::string& ip, const std::string& path) {
  auto answer = rq::get(ip, path, login());
  EXPECT_EQ(answer->_response.status_code, 200) << path;
  return answer->parsed.value_or(Json());
}

// Json is ordered_json, so the keys come back in the order the device sent them, which the
// ordering test compares against.
std::vector<std::string> keys_of(const Json& document) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  return keys;
}

// Each model serves the groups it has and leaves out those it lacks, with
// the keys of its own hardware.
TEST(ZqsimGen4, EachModelServesItsOwnGroupsAndKeys) {
  struct Case {
    std::string device;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases{
      {"hw=4.0,sw=1.2",
       {"outNegation", "out6", "pwm3", "pwmDuty1", "pwmFrequency", "iA1", "iD4", "pm10", "mr1", "powerVoltage",
        "dsID8", "var8", "netMac", "softwareVersion"},
       {"out7", "meterEnergyTotal", "outLevel5", "powerPhases"}},
      {"hw=1.1,sw=1.5ovPDU",
       {"outNegation", "out7", "out7Current", "iD2", "powerCurrent", "powerEnergy", "outSwitchDelay"},
       {"out8", "pwm1", "pwmFrequency", "iA1", "pm1", "co2", "mr1", "iD3", "meterEnergy1"}},
      {"hw=4.0,sw=1.2mini",
       {"boardTemp", "pm1", "pm2", "pm4", "pm10", "co2", "mr4", "dsID1", "var1", "netMac"},
       {"outNegation", "out1", "pwm1", "iA1", "iD1", "powerVoltage", "powerNominalVoltage", "meterEnergy1"}},
      {"hw=1.0,sw=1.5EM",
       {"out5", "outDuty2", "outDuty4", "outLevel5", "outFrequency1", "outFrequency2", "powerVoltage3",
        "powerFactor1", "meterEnergyTotal", "meterEnergyExport", "pm2", "mr1", "powerPhases"},
       {"outNegation", "out6", "pwm1", "pwmDuty1", "iA1", "iD1", "powerVoltage"}},
  };
  std::vector<std::string> devices;
  // Device k answers at sim_address(k + 1), with plain HTTP and TFTP turned off.
  for (std::size_t k = 0; k < cases.size(); ++k)
    devices.push_back("ip=" + sim_address(static_cast<int>(k) + 1) + "," + cases[k].device +
                      ",http=0,https=443,tftp=0,user=admin,password=vorpa");
  zqtest::Zqsim sim(devices);

  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].device);
    const std::string ip = sim_address(static_cast<int>(k) + 1);
    // update lets a status key overwrite a settings key of the same name; only presence is
    // checked, so an overwrite does not matter.
    Json merged = read(ip, kAllSettings);
    merged.update(read(ip, kAllStatus));
    for (const auto& key : cases[k].present) EXPECT_TRUE(merged.contains(key)) << key;
    for (const auto& key : cases[k].absent) EXPECT_FALSE(merged.contains(key)) << key;
  }
}

TEST(ZqsimGen4, DocumentsHoldOnlyTheGroupsAskedInTheDevicesOwnOrder) {
  const std::string ip = sim_address(1);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=4.0,sw=1.2,http=0,https=443,tftp=0,user=admin,password=vorpa"});

  const Json network = read(ip, "/api/v1/read/set/?networkConfig");
  EXPECT_EQ(keys_of(network), (std::vector<std::string>{"netMac", "netIp", "netMask", "netGateway", "netDns",
                                                        "netDhcp", "httpPort", "httpsPort"}));
  EXPECT_EQ(network["netIp"], ip);
  EXPECT_EQ(network["httpsPort"], 443);

  // The query names varValues before pwmValues, but pwm1 comes first and var8 last, so the device
  // keeps its own group order; 7 PWM keys plus 8 variables gives 15.
  const Json vars_first = read(ip, "/api/v1/read/status/?varValues&pwmValues");
  EXPECT_EQ(keys_of(vars_first).front(), "pwm1");
  EXPECT_EQ(keys_of(vars_first).back(), "var8");
  EXPECT_EQ(vars_first.size(), 7u + 8u);
  // An unknown group gives an empty document, not an error status.
  EXPECT_TRUE(read(ip, "/api/v1/read/status/?noSuchValues").empty());
  // Without the login the device answers nothing but 401.
  EXPECT_THROW(rq::get(ip, "/api/v1/read/status/?outValues", {.schema = "https", .port = 443}),
               quorixlib::QuorixRequestUnauthenticated);
}

// Outputs, PWM channels and variables keep what a save sets; a toggle flips
// the value; a bad part refuses the whole command and changes nothing.
TEST(ZqsimGen4, SaveAssignmentsChangeTheState) {
  const std::string zq = sim_address(1), pdu = sim_address(2), em = sim_address(3);
  const std::string common = ",http=0,https=443,tftp=0,user=admin,password=vorpa";
  zqtest::Zqsim sim({"ip=" + zq + ",hw=4.0,sw=1.2" + common, "ip=" + pdu + ",hw=1.1,sw=1.5ovPDU,negation=1" + common,
                     "ip=" + em + ",hw=1.0,sw=1.5EM" + common});

  // One save mixes direct sets (out2=1, pwmDuty3, pwmFrequency, var1) with toggles: out=out5 flips
  // output 5 from 0 to 1, and pwm=pwm3 flips channel 3 on.
  read(zq, "/api/v1/save/?out2=1&out=out5&pwm=pwm3&pwmDuty3=40&pwmFrequency=5000&var1=1");
  const Json status = read(zq, "/api/v1/read/status/?outValues&pwmValues&varValues");
  EXPECT_EQ(status["out2"], 1);
  EXPECT_EQ(status["out5"], 1);
  EXPECT_EQ(status["out1"], 0);
  EXPECT_EQ(status["pwm3"], 1);
  EXPECT_EQ(status["pwmDuty3"], 40);
  EXPECT_EQ(status["pwmFrequency"], 5000);
  EXPECT_EQ(status["var1"], 1);
  // Three toggles starting from 1 go 1→0→1→0, so out5 ends at 0.
  read(zq, "/api/v1/save/?out=out5&out=out5&out=out5");
  EXPECT_EQ(read(zq, "/api/v1/read/status/?outValues")["out5"], 0);

  // Each bad part follows a valid out1=1; because the whole command is refused, out1 must still
  // read 0 afterwards. out7 and outLevel5 are keys this model lacks in the first test, 2 is not a
  // valid output state, and a duty of 101 is above 100.
  for (const std::string bad : {"out7=1", "out1=2", "pwmDuty1=101", "outLevel5=5.0", "frobnicate=1", "out=out0"}) {
    SCOPED_TRACE(bad);
    auto options = login();
    EXPECT_THROW(rq::get(zq, "/api/v1/save/?out1=1&" + bad, options), quorixlib::QuorixRequestError);
    EXPECT_EQ(read(zq, "/api/v1/read/status/?outValues")["out1"], 0);
  }

  // The ovPDU reports its outputs as stored, with its negation in its
  // settings; the load follows the outputs that are really on.
  EXPECT_EQ(read(pdu, "/api/v1/read/set/?outConfig")["outNegation"], 1);
  // With negation on, out3 is reported as stored (1) but draws no current, while out2, stored as
  // 0, is really on and carries load.
  read(pdu, "/api/v1/save/?out3=1");
  const Json power = read(pdu, "/api/v1/read/status/?outValues&powerValues");
  EXPECT_EQ(power["out3"], 1);
  EXPECT_EQ(power["out3Current"], 0.0);
  EXPECT_GT(power["out2Current"].get<double>(), 0.0);
  read(pdu, "/api/v1/save/?outNegation=0");
  EXPECT_EQ(read(pdu, "/api/v1/read/set/?outConfig")["outNegation"], 0);
  // The ovPDU has no PWM keys (pwm1 is absent in the first test), so this save is refused.
  EXPECT_THROW(rq::get(pdu, "/api/v1/save/?pwm1=1", login()), quorixlib::QuorixRequestError);

  // outDuty2, outLevel5 and out1 are read back from the status document, but outFrequency2 from
  // the settings document.
  read(em, "/api/v1/save/?outDuty2=30&outFrequency2=100&outLevel5=7.5&out1=1");
  const Json em_status = read(em, "/api/v1/read/status/?outValues");
  EXPECT_EQ(em_status["outDuty2"], 30);
  EXPECT_EQ(em_status["outLevel5"], 7.5);
  EXPECT_EQ(em_status["out1"], 1);
  EXPECT_EQ(read(em, "/api/v1/read/set/?outConfig")["outFrequency2"], 100);
}

// A DS search reports the attached sensor that holds no position; once it
// is given one, the next search finds none.
TEST(ZqsimGen4, DsSearchFindsTheFreeSensorUntilItIsPlaced) {
  const std::string ip = sim_address(1);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=4.0,sw=1.2mini,http=0,https=443,tftp=0,user=admin,password=vorpa"});

  // Before any search, the status document holds no dsReadID key.
  EXPECT_FALSE(read(ip, "/api/v1/read/status/?dsValues").contains("dsReadID"));
  read(ip, "/api/v1/save/?dsReadID=0");
  const Json found = read(ip, "/api/v1/read/status/?dsValues");
  ASSERT_TRUE(found.contains("dsReadID"));
  const std::string id = found["dsReadID"];
  EXPECT_EQ(id.size(), 16u);
  // Position 3 holds no sensor, so its reading is null, and the free sensor's ID differs from the
  // one already at position 1.
  EXPECT_TRUE(found["ds3"].is_null());
  EXPECT_NE(id, found["dsID1"]);

  // Once the found ID is stored at position 3, a second search finds no free sensor, and ds3
  // starts reporting a number.
  read(ip, "/api/v1/save/?dsID3=" + id);
  read(ip, "/api/v1/save/?dsReadID=0");
  const Json placed = read(ip, "/api/v1/read/status/?dsValues");
  EXPECT_EQ(placed["dsID3"], id);
  EXPECT_TRUE(placed["ds3"].is_number());
  EXPECT_FALSE(placed.contains("dsReadID"));

  // Defaults put the sensors back where they were; a restart is counted.
  read(ip, "/api/v1/save/?eeprom_reset=1");
  // Resetting to defaults empties position 3 again.
  EXPECT_EQ(read(ip, "/api/v1/read/status/?dsValues")["dsID3"], "");
  read(ip, "/api/v1/save/?restart=1");
  EXPECT_EQ(read(ip, "/api/v1/read/status/?statusValues")["restartCount"], 1);
  // The simulator logs each save with its parameters, so the last save carries restart=true;
  // restartCount reads 1 after this single restart.
  EXPECT_EQ(sim.events(ip, "save").back()["restart"], true);
}

}  // namespace
