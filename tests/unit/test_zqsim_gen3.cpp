// zqsim's third-generation devices: which documents and keys each model and
// software range serves, the negation flags, and the CGI commands that change
// the state, read back over HTTP.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/requests.hpp"
#include "zqsim.hpp"

namespace {

namespace rq = quorixlib::requests;
using J = nlohmann::ordered_json;
using zqtest::sim_address;

J fetch(const std::string& host, const std::string& path, const rq::RequestOptions& options = {}) {
  auto answer = rq::get(host, path, options);
  if (!answer || !answer->parsed) throw std::runtime_error("no document at " + path);
  return *answer->parsed;
}

struct Shape {
  std::string hw, sw;
  std::vector<std::string> present;  // keys of /json/all.json
  std::vector<std::string> absent;
  bool events_document;
};

TEST(ZqsimThirdGeneration, DocumentsCarryTheKeysOfEachModelAndSoftwareRange) {
  const std::vector<Shape> shapes{
      // Hardware 3.0 keeps outputs and inputs in documents of their own and
      // the Modbus readings in sdm1..sdm14 whatever its software.
      {"3.0", "1.60", {"sdm1", "sdm14", "diffsel", "ds8"}, {"out", "ind", "sdm", "customReadings"}, true},
      {"3.5", "1.26", {"sdm1", "out", "ind", "inpp6"}, {"sdm", "modbusSensor", "co2"}, true},
      {"3.5", "1.32", {"modbusSensor", "sdm", "sdm1"}, {"modbusMapping"}, true},
      {"3.5", "1.40", {"modbusMapping", "modbusReadings", "co2", "pm10"}, {"sdm1", "customReadings", "eventVariables"}, true},
      {"3.5", "1.22", {"sdm1"}, {}, false},  // 1.22 sorts below 1.22b
      {"3.5", "1.50", {"customReadings", "eventVariables"}, {"modbusMapping"}, true},
      {"3.9", "1.60", {"customReadings", "ozon", "distanceSensor", "d0", "d8"}, {}, true},
      {"3.5", "1.60ps", {"out", "power6", "energy1"}, {"diff1", "customReadings", "ind"}, true},
      {"3.5", "1.50dcdc", {"out", "inpp2", "power2"}, {"diff1", "inpp3"}, true},
  };
  std::vector<std::string> devices;
  for (std::size_t k = 0; k < shapes.size(); ++k)
    devices.push_back("ip=" + sim_address(static_cast<int>(k) + 1) + ",hw=" + shapes[k].hw + ",sw=" + shapes[k].sw);
  zqtest::Zqsim sim(devices);

  for (std::size_t k = 0; k < shapes.size(); ++k) {
    const auto& shape = shapes[k];
    SCOPED_TRACE(shape.hw + "/" + shape.sw);
    const std::string host = sim_address(static_cast<int>(k) + 1);
    const J all = fetch(host, "/json/all.json");
    EXPECT_EQ(all["hw"], shape.hw);
    EXPECT_EQ(all["sw"], shape.sw);
    for (const auto& key : shape.present) EXPECT_TRUE(all.contains(key)) << key;
    for (const auto& key : shape.absent) EXPECT_FALSE(all.contains(key)) << key;
    // Every model serves the documents that the library reads.
    for (const char* path : {"/json/pwmpid.json", "/json/outputs.json", "/json/inputs.json", "/json/dsi2c.json"})
      EXPECT_TRUE(fetch(host, path).is_object()) << path;
    if (shape.events_document)
      EXPECT_TRUE(fetch(host, "/json/events_per.json").contains("eventVariables"));
    else
      EXPECT_THROW(fetch(host, "/json/events_per.json"), quorixlib::QuorixRequestNotFound);
  }

  // The list shapes that the library's readers rely on.
  const J sdm = fetch(sim_address(3), "/json/all.json");
  EXPECT_EQ(sdm["sdm"].size(), 29u);
  const J mapping = fetch(sim_address(4), "/json/all.json");
  const std::string pieces = mapping["modbusMapping"];
  EXPECT_EQ(std::count(pieces.begin(), pieces.end(), '*'), 29);
  EXPECT_TRUE(mapping["modbusReadings"][0].is_array());
  // Diffs: in the source sensor's unit before 1.49 and on hardware 3.0, in
  // thousandths after.
  EXPECT_EQ(fetch(sim_address(1), "/json/all.json")["diff1"], 25);
  EXPECT_EQ(mapping["diff1"], 25);
  EXPECT_EQ(fetch(sim_address(6), "/json/all.json")["diff1"], 2500);
  // The DC/DC converter has two outputs (of the usual outputs 0 and 2, only 0).
  EXPECT_FALSE(fetch(sim_address(9), "/json/outputs.json").contains("out2"));
  EXPECT_EQ(fetch(sim_address(9), "/json/all.json")["out"], 0b01);
}

TEST(ZqsimThirdGeneration, NegationFlagsAndWhoAppliesInputNegation) {
  // Input 1 is active on every device; inpdnn=1 negates it.
  struct Case {
    std::string hw, sw;
    int ind;  // as reported: raw 1, or 0 once the device applies the negation
  };
  const std::vector<Case> cases{{"3.0", "1.60", 1}, {"3.5", "1.40", 1}, {"3.5", "1.49", 0}, {"3.9", "1.40", 0}};
  std::vector<std::string> devices;
  for (std::size_t k = 0; k < cases.size(); ++k)
    devices.push_back("ip=" + sim_address(static_cast<int>(k) + 1) + ",hw=" + cases[k].hw + ",sw=" + cases[k].sw +
                      ",inpdnn=1,negation=1");
  devices.push_back("ip=" + sim_address(10) + ",hw=3.5,sw=1.50");
  zqtest::Zqsim sim(devices);

  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].hw + "/" + cases[k].sw);
    const J inputs = fetch(sim_address(static_cast<int>(k) + 1), "/json/inputs.json");
    EXPECT_EQ(inputs["inpdnn"], 1);
    EXPECT_EQ(inputs["ind"], cases[k].ind);
  }
  // Outputs 0 and 2 are on: a negated device reports them as 0, the others as 1.
  const J negated = fetch(sim_address(1), "/json/outputs.json");
  EXPECT_EQ(negated, (J{{"out0", 0}, {"out1", 1}, {"out2", 0}, {"out3", 1}, {"out4", 1}, {"out5", 1}, {"outnn", 1}}));
  const J plain = fetch(sim_address(10), "/json/all.json");
  EXPECT_EQ(plain["out"], 0b000101);
  EXPECT_EQ(plain["outnn"], 0);
}

TEST(ZqsimThirdGeneration, CommandsChangeTheState) {
  const std::string host = sim_address(1), locked = sim_address(2), none = sim_address(3);
  zqtest::Zqsim sim({"ip=" + host + ",hw=3.5,sw=1.40", "ip=" + locked + ",hw=3.9,sw=1.60,user=admin,password=pw",
                     "ip=" + none + ",hw=3.5,sw=1.50,dsid="});

  // Outputs: set, toggle and event variables, answered with the new state.
  J answer = fetch(host, "/outs.cgi?out1=1&out0=0&out=out4&pwm=pwm1&vout7=1");
  EXPECT_EQ(answer["out"], 0b010110);
  EXPECT_EQ(answer["pwm"], 0b0011);
  EXPECT_EQ(answer["eventVariables"], 0b10000010);
  EXPECT_EQ(fetch(host, "/json/all.json")["out"], 0b010110);
  EXPECT_EQ(fetch(host, "/json/events_per.json")["eventVariables"], 0b10000010);

  // PWM duty and frequency: index and value run together.
  fetch(host, "/stm.cgi?pwmd=175&pwmd=3100&pwmf=125000");
  const J pwm = fetch(host, "/json/pwmpid.json");
  EXPECT_EQ(pwm["pwmd1"], 75);
  EXPECT_EQ(pwm["pwmd3"], 100);
  EXPECT_EQ(pwm["pwmf1"], 25000);
  EXPECT_EQ(pwm["pwmf0"], 1000);

  // Analog input 2: sensor, calibration (negative) and multiplier in
  // hundredths change its reading (455 * 1.5 - 100). Parts run together
  // without "&" are one unreadable parameter and change nothing.
  answer = fetch(host, "/inpa.cgi?sensor=15&calibration=1-100&multiplier=1150");
  EXPECT_EQ(answer["inpaSensor"][1], 5);
  EXPECT_EQ(answer["inpp2"], 583);
  fetch(host, "/inpa.cgi?sensor=27calibration=2-5");
  EXPECT_EQ(fetch(host, "/json/inputs.json")["inpaSensor"][2], 0);

  // DS sensors: a scan finds the new sensor, assigning it clears the find.
  EXPECT_FALSE(fetch(host, "/json/dsi2c.json").contains("dsid"));
  fetch(host, "/stm.cgi?dswrite=0");
  const std::string found = fetch(host, "/json/dsi2c.json")["dsid"];
  EXPECT_EQ(found.size(), 16u);
  fetch(host, "/stm.cgi?dswrite=3:" + found);
  const J ds = fetch(host, "/json/dsi2c.json");
  EXPECT_FALSE(ds.contains("dsid"));
  EXPECT_EQ(ds["dsids"][2], found);
  EXPECT_NE(ds["ds3"], 0);
  fetch(none, "/stm.cgi?dswrite=0");
  EXPECT_FALSE(fetch(none, "/json/dsi2c.json").contains("dsid"));

  // Restart keeps the settings; reset to defaults clears them.
  fetch(host, "/stm.cgi?zq3restart=1");
  EXPECT_EQ(fetch(host, "/json/pwmpid.json")["pwmd1"], 75);
  fetch(host, "/stm.cgi?eeprom_reset=1");
  EXPECT_EQ(fetch(host, "/json/pwmpid.json")["pwmd1"], 0);
  EXPECT_EQ(fetch(host, "/json/all.json")["out"], 0);
  EXPECT_EQ(sim.events(host, "restart").size(), 1u);
  EXPECT_EQ(sim.events(host, "reset-defaults").size(), 1u);

  // Documents and commands ask for the device's login.
  EXPECT_THROW(fetch(locked, "/json/all.json"), quorixlib::QuorixRequestUnauthenticated);
  EXPECT_THROW(fetch(locked, "/outs.cgi?out0=1"), quorixlib::QuorixRequestUnauthenticated);
  EXPECT_EQ(fetch(locked, "/outs.cgi?out0=0", {.username = "admin", .password = "pw"})["out"], 0b000100);
}

}  // namespace
