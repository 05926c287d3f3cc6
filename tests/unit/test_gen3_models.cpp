// The third-generation models: the key table and the four parser hooks on
// small documents, then get_all, every command and the DS-sensor read
// against zqsim's third-generation devices, blocking and asynchronous.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "run_async.hpp"
#include "zqsim.hpp"

namespace quorixlib {
namespace {

using J = nlohmann::ordered_json;
using zqtest::sim_address;

// A document through the model's key table and parser hooks, as a read
// of /json/all.json would process it.
template <class Model>
J read(Model& model, J document, bool remove_mapped_keys = false) {
  // The document is taken by value, so the caller's literal is left alone; _get rewrites this copy
  // in place and the rewritten copy is returned.
  model._get(document, "/json/all.json", {}, remove_mapped_keys);
  return document;
}

// Builds a model at a local address with empty credentials, so a test can choose only the hardware
// and software versions; the reading tests only pass it to _get.
template <class Model>
Model offline(const std::string& hw, const std::string& sw) {
  return Model("127.0.0.1", "http", 80, "", "", hw, sw);
}

// Collects the named keys in order, putting the string "absent" where a key is missing, so one
// array comparison checks present values and missing keys together.
J values(const J& document, const std::vector<std::string>& names) {
  J out = J::array();
  for (const auto& name : names) out.push_back(document.contains(name) ? document[name] : J("absent"));
  return out;
}

// The six output names a table row can fill; the output tests compare all six, to show which ones
// a read adds and which it leaves out.
const std::vector<std::string> kOuts{"out0", "out1", "out2", "out3", "out4", "out5"};

// Each row kind gets one key: scaled numbers, renamed strings, bit masks, a truncated value and a
// key that has no row.
TEST(Gen3Reading, KeyTableConvertsEachKindOfRow) {
  ZQ_HW_39 model("127.0.0.1", "http", 80, "", "", "3.9", "1.60");
  const J doc = read(model, {{"tem", 2534},    {"vin", "1203"},  {"sw", "1.60"},     {"hw", "3.9"},
                             {"ip4", "02-00"}, {"sname", "lab"}, {"pwmf1", 25000},   {"pwmd2", "75"},
                             {"d4", 1234},     {"d5", "3"},      {"power1", 23500},  {"bm280p", 101325},
                             {"pm2", 52},      {"co2", 612.7},   {"distanceSensor", "123.4"},
                             {"dsid", "28FF"}, {"pwm", 10},      {"eventVariables", 300},
                             {"inpp1", -5},    {"nokey", "x"}});
  // A number scaled by hundredths: 2534 / 100 = 25.34.
  EXPECT_EQ(doc["boardTemp"], 25.34);
  // Text that holds a number is converted as well: "1203" becomes 12.03.
  EXPECT_EQ(doc["boardVoltage"], 12.03);
  EXPECT_EQ(doc["software_version"], "1.60");
  EXPECT_EQ(doc["hardware_version"], "3.9");
  EXPECT_EQ(doc["mac"], "02-00");
  EXPECT_EQ(doc["hostname"], "lab");
  // Renamed from pwmf1 under the name the table gives, which is used as it stands.
  EXPECT_EQ(doc["pwmFrequency13"], 25000);
  EXPECT_EQ(doc["pwmDuty2"], 75);
  // d4 and d5 have different rows: 1234 is divided by 100, but "3" keeps its value and only
  // changes from text to a number.
  EXPECT_EQ(doc["duralux4"], 12.34);
  EXPECT_EQ(doc["duralux5"], 3);
  // Thousandths: 23500 / 1000 = 23.5, while bm280p below uses hundredths (101325 becomes 1013.25)
  // and pm2 uses tenths (52 becomes 5.2).
  EXPECT_EQ(doc["power1"], 23.5);
  EXPECT_EQ(doc["i2cPressure"], 1013.25);
  EXPECT_EQ(doc["pm2.5"], 5.2);
  EXPECT_EQ(doc["co2"], 612);  // the fraction dropped
  EXPECT_EQ(doc["distanceSensor"], 123.4);
  EXPECT_EQ(doc["ds_read_id"], "28FF");
  // Scaling keeps the sign: -5 becomes -0.05.
  EXPECT_EQ(doc["iAValue1"], -0.05);
  // The mask is read lowest bit first: 10 is binary 1010, giving pwm0 = 0, pwm1 = 1, pwm2 = 0,
  // pwm3 = 1. In the same way 300 is binary 100101100, so event1 to event8 get 0,0,1,1,0,1,0,0 and
  // the ninth bit is dropped.
  EXPECT_EQ(values(doc, {"pwm0", "pwm1", "pwm2", "pwm3"}), J({0, 1, 0, 1}));
  // 300 has nine binary digits; only eight names take them.
  EXPECT_EQ(values(doc, {"event1", "event2", "event3", "event4", "event5", "event6", "event7", "event8", "event9"}),
            J({0, 0, 1, 1, 0, 1, 0, 0, "absent"}));
  // A key with no row in the table passes through unchanged.
  EXPECT_EQ(doc["nokey"], "x");

  // Removing mapped keys keeps the bit masks, the keys mapped to
  // themselves and the keys without a row.
  const J removed = read(model, {{"tem", 2534}, {"pwm", 1}, {"co2", 600}, {"nokey", 1}}, true);
  // With remove_mapped_keys set, tem is gone once boardTemp has been written from it.
  EXPECT_FALSE(removed.contains("tem"));
  EXPECT_TRUE(removed.contains("pwm"));
  EXPECT_TRUE(removed.contains("co2"));
  EXPECT_TRUE(removed.contains("nokey"));
  // A value that cannot be read as a number fails the whole read with ConversionError.
  EXPECT_THROW(read(model, {{"tem", "warm"}}), ConversionError);
}

// Output state comes from the out mask or from single outN keys, and any outnn flag seen in a read
// is kept in the model's context for later reads.
TEST(Gen3Reading, OutputsFromBitMaskOrSingleKeysWithLearnedNegation) {
  auto model = offline<ZQ_HW_35>("3.5", "1.50");
  // 5 is binary 101, so out0 and out2 are on; the mask form sets all six names.
  EXPECT_EQ(values(read(model, {{"out", 5}}), kOuts), J({1, 0, 1, 0, 0, 0}));
  // The flag is stored even though this document holds no outputs.
  read(model, {{"outnn", "1"}});
  EXPECT_EQ(model._context["out_negation"], true);
  // Once negation is learned, every bit of "5" is inverted: 1,0,1,0,0,0 becomes 0,1,0,1,1,1.
  EXPECT_EQ(values(read(model, {{"out", "5"}}), kOuts), J({0, 1, 0, 1, 1, 1}));
  // Single keys are inverted too, and only the keys that were sent appear in the result.
  EXPECT_EQ(values(read(model, {{"out0", "1"}, {"out5", 0}}), kOuts), J({0, "absent", "absent", "absent", "absent", 1}));
  // A later document that clears the flag is learned too.
  EXPECT_EQ(values(read(model, {{"outnn", 0}, {"out", 1}}), kOuts), J({1, 0, 0, 0, 0, 0}));

  // Both forms in one document: the later key decides.
  auto fresh = offline<ZQ_HW_35>("3.5", "1.50");
  // The mask sets out0 to 1 and the later out0 key overwrites it with 0. In the next line the
  // order is swapped, so the mask has the last word.
  EXPECT_EQ(read(fresh, {{"out", 1}, {"out0", 0}})["out0"], 0);
  EXPECT_EQ(read(fresh, {{"out0", 0}, {"out", 1}})["out0"], 1);
  // Four outputs sent: four converted, none added.
  EXPECT_EQ(values(read(fresh, {{"out0", "1"}, {"out1", 0}, {"out2", 1}, {"out3", "0"}}), kOuts),
            J({1, 0, 1, 0, "absent", "absent"}));

  // The Plugrid v2 and the DC/DC converter have no output count: all six
  // names of the table follow the negation.
  auto plugrid = offline<ZQ_HW_35_PS>("3.5", "1.60ps");
  // With negation on, mask 0 sets all six names to 1, because this model limits the table to no
  // output count.
  EXPECT_EQ(values(read(plugrid, {{"outnn", 1}, {"out", 0}}), kOuts), J({1, 1, 1, 1, 1, 1}));
  auto dcdc = offline<ZQ_HW_35_DCDC>("3.5", "1.50dcdc");
  // The converter inverts single keys as well: 1 becomes 0 and 0 becomes 1.
  EXPECT_EQ(values(read(dcdc, {{"outnn", 1}, {"out0", 1}, {"out1", 0}}), {"out0", "out1"}), J({0, 1}));
}

// Temperature differences are either scaled according to the diffsel selector or, from some
// software version on, divided by 1000. The model's version decides which rule applies.
TEST(Gen3Reading, DiffsScaledBySelectorOrInThousandths) {
  struct Case {
    std::string hw, sw, diffsel;
    J expected;  // diff1, diff2, diff3, diff4
  };
  // The version cases show that software versions compare as decimal numbers, not part by part.
  // 1.5 counts as above 1.49 and 1.100 as below it, so 1.100 still uses the selectors. In selector
  // mode diff4 is never touched, and the text "150" stays text when diff 1 names itself.
  const std::vector<Case> cases{
      {"3.5", "1.48", "25*3*4", J({150, "150", 150, 150})},    // diff 1 names itself: all stay as sent
      {"3.5", "1.48", "27*8*10", J({15.0, 15.0, 15.0, 150})},  // diff 1 takes diff 3's source, 10
      {"3.5", "1.48", "26*27*25", J({0.0, 0.0, 0.0, 150})},    // a cycle of diffs
      {"3.5", "1.48", "26*27*5", J({1.5, 1.5, 1.5, 150})},     // diff 1 -> diff 2 -> diff 3's source 5
      {"3.5", "1.48", "1*24*22", J({1.5, 1.5, 15.0, 150})},
      {"3.5", "1.48", "14*21*28", J({0.15, 0.15, 0.15, 150})},
      {"3.5", "1.48", "3*5*6*9", J({1.5, 1.5, 15.0, 150})},    // extra selectors are not used
      {"3.5", "1.49", "25*3*4", J({0.15, 0.15, 0.15, 0.15})},  // thousandths, diffsel ignored
      {"3.5", "1.5", "25*3*4", J({0.15, 0.15, 0.15, 0.15})},   // 1.5 sorts above 1.49
      {"3.5", "1.100", "1*2*3", J({1.5, 1.5, 1.5, 150})},      // 1.100 sorts below 1.49
      {"3.0", "1.60", "1*2*3", J({1.5, 1.5, 1.5, 150})},       // hardware 3.0 always selects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hw + "/" + c.sw + " " + c.diffsel);
    auto model = offline<ZQ_HW_35>(c.hw, c.sw);
    // diff2 is sent as text so that each case shows whether a conversion happened.
    const J doc = read(model, {{"diffsel", c.diffsel}, {"diff1", 150}, {"diff2", "150"}, {"diff3", 150}, {"diff4", 150}});
    EXPECT_EQ(values(doc, {"diff1", "diff2", "diff3", "diff4"}), c.expected);
  }
  // Without diffsel (old software) or without diff1 nothing is converted.
  auto old = offline<ZQ_HW_30>("3.0", "1.20");
  // Software 1.20 sends no diffsel, so diff1 keeps its raw 150.
  EXPECT_EQ(read(old, {{"diff1", 150}})["diff1"], 150);
  // A selector without any diff1 does not create the key.
  EXPECT_FALSE(read(old, {{"diffsel", "1*2"}}).contains("diff1"));
  // The scaling rule on its own: references are followed three deep.
  EXPECT_EQ(ZQ_HW_30::_parse_diff(150, 25, {26, 27, 25}), 0.0);
  // With a fourth argument of 2, the chain 25 → 26 → 27 → 5, which gave 1.5 in the table, yields
  // 0.0. With a fourth argument of 0, even a direct source of 5 yields 0.0.
  EXPECT_EQ(ZQ_HW_30::_parse_diff(150, 25, {26, 27, 5}, 2), 0.0);
  EXPECT_EQ(ZQ_HW_30::_parse_diff(150, 5, {26, 27, 5}, 0), 0.0);
}

// Which source fills mValue1 to mValue30 depends on the hardware and on the software version. Each
// branch is checked here, including which competing keys it ignores.
TEST(Gen3Reading, MappedReadingsByHardwareAndSoftware) {
  // Hardware 3.0 at any software, and 1.31 and before: sdm1 to sdm14.
  for (const auto& [hw, sw] : std::vector<std::pair<std::string, std::string>>{{"3.0", "1.60"}, {"3.5", "1.31"}}) {
    SCOPED_TRACE(hw + "/" + sw);
    auto model = offline<ZQ_HW_35>(hw, sw);
    const J doc = read(model, {{"sdm1", 23012}, {"sdm2", "512"}, {"sdm14", 1}, {"customReadings", {1}}});
    EXPECT_EQ(values(doc, {"mValue1", "mValue2", "mValue3", "mValue14", "mValue15", "mValue30", "mValue31"}),
              J({230.12, 5.12, "absent", 0.01, 0, 0, "absent"}));
  }
  // Below 1.33: the sdm list scaled by sensor type.
  J sdm = J::array();
  // Twenty-nine readings, 1000 to 1028, so each mValue index shows which entry of the list it came
  // from.
  for (int i = 0; i < 29; ++i) sdm.push_back(1000 + i);
  auto early = offline<ZQ_HW_35>("3.5", "1.32");
  // Sensor type 5: mValue1 takes sdm[0] = 1000 unscaled, mValue7 takes 1006 / 10, mValue8 takes
  // 1007 / 100, and mValue29 takes 1028 unscaled. The separate sdm1 key is ignored.
  J doc = read(early, {{"modbusSensor", 5}, {"sdm1", 1}, {"sdm", sdm}});
  EXPECT_EQ(values(doc, {"mValue1", "mValue7", "mValue8", "mValue26", "mValue29", "mValue30"}),
            J({1000, 100.6, 10.07, 10.25, 1028, 0}));
  // Type 4, given as text, uses a different pattern: mValue1 is 1000 / 100, mValue10 and mValue13
  // are raw (1009, 1012), and mValue14 is 1013 / 100.
  doc = read(early, {{"modbusSensor", "4"}, {"sdm1", 1}, {"sdm", sdm}});
  EXPECT_EQ(values(doc, {"mValue1", "mValue9", "mValue10", "mValue13", "mValue14", "mValue29", "mValue30"}),
            J({10.0, 10.08, 1009, 1012, 10.13, 10.28, 0}));
  doc = read(early, {{"modbusSensor", 1}, {"sdm1", 1}, {"sdm", sdm}});
  EXPECT_EQ(values(doc, {"mValue1", "mValue29", "mValue30"}), J({10.0, 10.28, 0}));
  // Without modbusSensor the sdm list is not used, and no mValue is written.
  EXPECT_FALSE(read(early, {{"sdm", sdm}, {"sdm1", 1}}).contains("mValue1"));  // no sensor type

  // Below 1.50: pieces of device digit and register number.
  std::string mapping = "00*105*213";
  // 3 pieces plus 27 more gives the 30 pieces a mapping needs.
  for (int i = 3; i < 30; ++i) mapping += "*00";
  J registers1 = J::array(), registers2 = J::array();
  // Device 1 registers hold 0, 1.5, …, 19.5, and device 2 registers hold the text "100" to "113",
  // so each value shows which device and register it came from.
  for (int i = 0; i < 14; ++i) registers1.push_back(i * 1.5), registers2.push_back(std::to_string(100 + i));
  auto mapped = offline<ZQ_HW_39>("3.9", "1.49");
  doc = read(mapped, {{"modbusMapping", mapping}, {"modbusReadings", {registers1, registers2}}});
  // "00" gives 0. "105" reads device 1, register 5, which is 7.5. "213" reads device 2, register
  // 13, where the text "113" becomes 113.0.
  EXPECT_EQ(values(doc, {"mValue1", "mValue2", "mValue3", "mValue30", "mValue31"}), J({0, 7.5, 113.0, 0, "absent"}));
  // A mapping without readings leaves every mValue absent.
  EXPECT_FALSE(read(mapped, {{"modbusMapping", mapping}}).contains("mValue1"));

  // 1.50 and later: customReadings in order, as many as sent.
  auto late = offline<ZQ_HW_35_PS>("3.5", "1.50ps");
  // The ps suffix still reads as 1.50. The three readings become mValue1 to mValue3 as floats,
  // nothing is padded after them, and sdm1 is ignored.
  doc = read(late, {{"customReadings", {1, "2.5", -3}}, {"sdm1", 5}});
  EXPECT_EQ(values(doc, {"mValue1", "mValue2", "mValue3", "mValue4"}), J({1.0, 2.5, -3.0, "absent"}));

  // Without versions nothing is derived.
  auto unknown = offline<ZQ_HW_35>("3.5", "");
  // With an empty software version, none of the branches above applies.
  EXPECT_FALSE(read(unknown, {{"sdm1", 5}, {"customReadings", {1}}}).contains("mValue1"));
}

TEST(Gen3Reading, ShortListsFailTheReadNamingTheKey) {
  J sdm28 = J::array();
  for (int i = 0; i < 28; ++i) sdm28.push_back(i);
  // Builds a mapping string that starts with the given piece and is padded with "00" pieces up to
  // the given count.
  auto mapping_with = [](const std::string& first, int pieces) {
    std::string text = first;
    for (int i = 1; i < pieces; ++i) text += "*00";
    return text;
  };
  // Two devices are given, with three registers and two registers. This lets the mapping cases
  // point at a device that does not exist (30) or a register past the end of the list (23).
  const J readings = {{1, 2, 3}, {4, 5}};
  struct Case {
    std::string sw;
    J document;
    std::string key;
  };
  // Each case lacks one thing its branch needs. A two-piece diffsel cannot cover three diffs, the
  // sdm list is missing or holds only 28 entries, a mapping has 29 pieces or a one-digit piece,
  // modbusReadings is not a list, or customReadings is text.
  const std::vector<Case> cases{
      {"1.40", {{"diff1", 5}, {"diffsel", "1*2"}}, "diffsel"},
      {"1.32", {{"modbusSensor", 5}, {"sdm1", 1}}, "sdm"},
      {"1.32", {{"modbusSensor", 5}, {"sdm1", 1}, {"sdm", sdm28}}, "sdm"},
      {"1.40", {{"modbusMapping", mapping_with("00", 29)}, {"modbusReadings", readings}}, "modbusMapping"},
      {"1.40", {{"modbusMapping", mapping_with("1", 30)}, {"modbusReadings", readings}}, "modbusMapping"},
      {"1.40", {{"modbusMapping", mapping_with("30", 30)}, {"modbusReadings", readings}}, "modbusMapping"},
      {"1.40", {{"modbusMapping", mapping_with("23", 30)}, {"modbusReadings", readings}}, "modbusMapping"},
      {"1.40", {{"modbusMapping", mapping_with("10", 30)}, {"modbusReadings", 7}}, "modbusReadings"},
      {"1.60", {{"customReadings", "1*2"}}, "customReadings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.dump());
    auto model = offline<ZQ_HW_35>("3.5", c.sw);
    // The read must throw; an error of another type escapes the catch below and fails the test.
    try {
      read(model, c.document);
      ADD_FAILURE() << "the read went through";
    } catch (const QuorixDocumentError& error) {
      // Its own kind, naming the key and the document.
      EXPECT_TRUE(std::string(error.what()).starts_with("cannot read " + c.key + " of /json/all.json: "))
          << error.what();
    }
  }
  // A piece that is not a number fails with the conversion error.
  auto model = offline<ZQ_HW_35>("3.5", "1.40");
  // A piece that is not a number is a conversion failure, not a document-shape failure, so it
  // raises a different exception type.
  EXPECT_THROW(read(model, {{"modbusMapping", mapping_with("1x", 30)}, {"modbusReadings", readings}}),
               ConversionError);
}

// Input negation is learned from inpdnn, and whether the library applies it depends on the model
// and its software version.
TEST(Gen3Reading, InputNegationByModelAndVersion) {
  struct Case {
    std::function<std::unique_ptr<DeviceModel>()> make;
    std::string label;
    bool inverts;
  };
  // Turns a type tag into a factory, so each case constructs a new model with nothing learned yet.
  auto make = [](auto tag, std::string hw, std::string sw) {
    using Model = typename decltype(tag)::type;
    return [hw, sw] { return std::unique_ptr<DeviceModel>(new Model("127.0.0.1", "http", 80, "", "", hw, sw)); };
  };
  // Only ZQ_HW_35 below 1.49 (1.22b included) and ZQ_HW_30 invert in the library; the other models
  // leave inputs as sent.
  const std::vector<Case> cases{
      {make(std::type_identity<ZQ_HW_35>{}, "3.5", "1.40"), "3.5 at 1.40", true},
      {make(std::type_identity<ZQ_HW_35>{}, "3.5", "1.22b"), "3.5 at 1.22b", true},
      {make(std::type_identity<ZQ_HW_35>{}, "3.5", "1.49"), "3.5 at 1.49", false},
      {make(std::type_identity<ZQ_HW_35>{}, "3.5", "1.5"), "3.5 at 1.5", false},
      {make(std::type_identity<ZQ_HW_30>{}, "3.0", "1.60"), "3.0 at 1.60", true},
      {make(std::type_identity<ZQ_HW_39>{}, "3.9", "1.40"), "3.9 at 1.40", false},
      {make(std::type_identity<ZQ_HW_35_PS>{}, "3.5", "1.40ps"), "Plugrid at 1.40ps", false},
      {make(std::type_identity<ZQ_HW_35_DCDC>{}, "3.5", "1.40dcdc"), "DC/DC at 1.40dcdc", false},
  };
  const std::vector<std::string> inputs{"iDValue1", "iDValue2", "iDValue3", "iDValue4"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto model = c.make();
    // Inputs read before the flags are known stay as sent.
    Document early{{"ind", 0b0011}};
    // 0b0011 sets inputs 1 and 2 and leaves 3 and 4 clear, lowest bit first.
    model->_get(early, "/json/all.json", {}, false);
    EXPECT_EQ(values(early, inputs), J({1, 1, 0, 0}));
    // inpdnn marks input 2; the same document then reads input 2 inverted.
    Document flags{{"inpdnn", 0b0010}, {"ind", 0b0011}};
    // The flags are read before ind within this same document, so input 2 is already inverted in
    // this read.
    model->_get(flags, "/json/inputs.json", {}, false);
    EXPECT_EQ(values(flags, inputs), c.inverts ? J({1, 0, 0, 0}) : J({1, 1, 0, 0}));
    // Learned for later documents.
    Document later{{"ind", "0"}};
    // The text "0" is converted, and input 2 is still inverted because the flag was remembered.
    model->_get(later, "/json/all.json", {}, false);
    EXPECT_EQ(values(later, inputs), c.inverts ? J({0, 1, 0, 0}) : J({0, 0, 0, 0}));
  }
}

// ---------------------------------------------------------------------------
// Against zqsim

using zqtest::run_async;

// Drains the requests the simulator has seen for one device since the last call, keeping each from
// its first slash, so tests compare only path and query.
std::vector<std::string> targets(zqtest::Zqsim& sim, const std::string& device) {
  std::vector<std::string> out;
  for (const auto& request : sim.new_requests(device)) out.push_back(request.substr(request.find('/')));
  return out;
}

// Each model's get_all must fetch the listed paths in order, and the blocking and asynchronous
// forms must return equal documents.
TEST(Gen3Lab, GetAllOfEachModelInBothForms) {
  struct Device {
    std::string hw, sw, extra, model;
    std::vector<std::string> paths;
  };
  const std::vector<std::string> common{"/json/all.json", "/json/pwmpid.json"};
  const std::vector<std::string> with_events{"/json/all.json", "/json/pwmpid.json", "/json/events_per.json"};
  // Hardware 3.0 fetches its outputs and inputs documents before all.json, and 3.5 at 1.3 also
  // fetches events_per.json.
  const std::vector<Device> devices{
      {"3.0", "1.40", ",negation=1,inpdnn=1", "ZQ_HW_30",
       {"/json/outputs.json", "/json/inputs.json", "/json/all.json", "/json/pwmpid.json"}},
      {"3.5", "1.3", ",negation=1,inpdnn=1", "ZQ_HW_35", with_events},  // 1.3 lies between 1.22b and 1.50
      {"3.5", "1.22", "", "ZQ_HW_35", common},
      {"3.5", "1.50", ",inpdnn=1", "ZQ_HW_35", common},
      {"3.9", "1.40", ",inpdnn=1", "ZQ_HW_39", common},
      {"3.5", "1.60ps", ",negation=1", "ZQ_HW_35_PS", common},
      {"3.5", "1.50dcdc", "", "ZQ_HW_35_DCDC", common},
  };
  // Device k runs at sim_address(k + 1). The extra text appends simulator flags such as negation
  // and inpdnn.
  std::vector<std::string> args;
  for (std::size_t k = 0; k < devices.size(); ++k)
    args.push_back("ip=" + sim_address(static_cast<int>(k) + 1) + ",hw=" + devices[k].hw + ",sw=" + devices[k].sw +
                   devices[k].extra);
  zqtest::Zqsim sim(args);
  asio::io_context loop;
  auto session = requests::get_session(loop.get_executor());

  for (std::size_t k = 0; k < devices.size(); ++k) {
    const auto& d = devices[k];
    SCOPED_TRACE(d.model + " " + d.hw + "/" + d.sw);
    const std::string host = sim_address(static_cast<int>(k) + 1);
    auto blocking = get_device(d.hw, d.sw, host);
    auto async = get_device(d.hw, d.sw, host, "http", 80, "", "", &session);
    // ASSERT ends the test here, so a null model is never dereferenced below.
    ASSERT_TRUE(blocking && async);
    EXPECT_EQ(blocking->class_name(), d.model);
    J first = blocking->get_all();
    // Draining between the two reads lets each form be checked against the exact list of paths.
    EXPECT_EQ(targets(sim, host), d.paths);
    J second = run_async(loop, async->async_get_all());
    EXPECT_EQ(targets(sim, host), d.paths);
    // These two keys change between reads and are removed before the documents are compared.
    for (J* doc : {&first, &second}) doc->erase("_ping"), doc->erase("time");
    EXPECT_EQ(first, second);

    // Outputs 0 and 2 are on (the converter has two, and shows no third),
    // whatever the device's negation.
    EXPECT_EQ(values(first, {"out0", "out1", "out2"}),
              d.model == "ZQ_HW_35_DCDC" ? J({1, 0, "absent"}) : J({1, 0, 1}));
    EXPECT_EQ(first["boardTemp"], 25.34);
    EXPECT_EQ(first["software_version"], d.sw);
    EXPECT_EQ(first["hostname"], "zqsim-" + host);
    // These two models are not checked for the remaining readings.
    if (d.model == "ZQ_HW_35_PS" || d.model == "ZQ_HW_35_DCDC") continue;
    // Input 1 is active and negated where inpdnn says so: the library or
    // the device applies the negation, never both.
    EXPECT_EQ(first["iDValue1"], d.extra.find("inpdnn=1") != std::string::npos ? 0 : 1);
    EXPECT_EQ(first["pwmDuty0"], 50);
    EXPECT_EQ(first["pwmFrequency13"], 25000);
    // The simulator's difference is 2.5 whether the device sends hundredths with selectors or
    // thousandths.
    EXPECT_EQ(first["diff1"], 2.5);  // ds1 - ds2, in whichever unit the device used
    EXPECT_EQ(first["i2cTemp"], 23.1);
    EXPECT_TRUE(first.contains("mValue1"));
    // Events are checked only where events_per.json was fetched or the software is 1.50.
    if (d.paths.size() == 3 || d.sw == "1.50") {
      EXPECT_EQ(values(first, {"event1", "event2"}), J({0, 1}));
    }
  }

  // remove_mapped_keys drops the keys that have their unified name.
  auto model = get_device("3.5", "1.50", sim_address(4));
  const J removed = model->get_all(true);
  EXPECT_FALSE(removed.contains("tem"));
  EXPECT_TRUE(removed.contains("out"));
  EXPECT_EQ(removed["boardTemp"], 25.34);
}

// A command to run and the one request path it must produce.
struct PathCase {
  std::string label;
  std::function<void(DeviceModel&)> call;
  std::string path;
};

TEST(Gen3Lab, CommandsSendTheirPaths) {
  const std::string host = sim_address(1), negated = sim_address(2), old = sim_address(3);
  zqtest::Zqsim sim({"ip=" + host + ",hw=3.5,sw=1.50", "ip=" + negated + ",hw=3.5,sw=1.50,negation=1",
                     "ip=" + old + ",hw=3.0,sw=1.40"});
  auto model = get_device("3.5", "1.50", host);
  // Channel numbers for pwm and ds go out as sent. VAR numbers go out one lower (1 becomes vout0,
  // 8 becomes vout7), and analog inputs also go out one lower, placed in front of the value: input
  // 2 with type 5 becomes sensor=15. The multiplier goes out in hundredths (1.5 becomes 150, so
  // 1150). A nullptr skips that part, and a single value is repeated for every listed input.
  const std::vector<PathCase> cases{
      {"out", [](DeviceModel& m) { m.set_out(2, 1); }, "/outs.cgi?out2=1"},
      {"outs, one value", [](DeviceModel& m) { m.set_out(J{0, 3}, 1); }, "/outs.cgi?out0=1&out3=1"},
      {"outs, values", [](DeviceModel& m) { m.set_out(J{0, 3}, J{1, 0}); }, "/outs.cgi?out0=1&out3=0"},
      {"out toggle", [](DeviceModel& m) { m.set_out(4); }, "/outs.cgi?out=out4"},
      {"outs toggle", [](DeviceModel& m) { m.set_out(J{0, 3}); }, "/outs.cgi?out=out0&out=out3"},
      {"pwm", [](DeviceModel& m) { m.set_pwm(2, 0); }, "/outs.cgi?pwm2=0"},
      {"pwm toggle", [](DeviceModel& m) { m.set_pwm(1); }, "/outs.cgi?pwm=pwm1"},
      {"duty", [](DeviceModel& m) { m.set_pwm_duty(1, 75); }, "/stm.cgi?pwmd=175"},
      {"duties", [](DeviceModel& m) { m.set_pwm_duty(J{0, 2}, 50); }, "/stm.cgi?pwmd=050&pwmd=250"},
      {"freq", [](DeviceModel& m) { m.set_pwm_freq(1, 25000); }, "/stm.cgi?pwmf=125000"},
      {"ds", [](DeviceModel& m) { m.set_ds(3, "28FF4C6A711603B2"); }, "/stm.cgi?dswrite=3:28FF4C6A711603B2"},
      {"var", [](DeviceModel& m) { m.set_var(1, 1); }, "/outs.cgi?vout0=1"},
      {"vars", [](DeviceModel& m) { m.set_var(J{1, 8}, 0); }, "/outs.cgi?vout0=0&vout7=0"},
      {"analog", [](DeviceModel& m) { m.set_analog_input(2, 5); }, "/inpa.cgi?sensor=15"},
      {"analog, all parts", [](DeviceModel& m) { m.set_analog_input(2, 5, -100, 1.5); },
       "/inpa.cgi?sensor=15&calibration=1-100&multiplier=1150"},
      {"analog, lists", [](DeviceModel& m) { m.set_analog_input(J{1, 2}, J{3, 4}, J{10, 20}); },
       "/inpa.cgi?sensor=03&sensor=14&calibration=010&calibration=120"},
      // Products that are not exact in binary travel rounded: 28.999... is 29.
      {"analog, 0.29", [](DeviceModel& m) { m.set_analog_input(1, 2, nullptr, 0.29); },
       "/inpa.cgi?sensor=02&multiplier=029"},
      {"analog, 1.15 and 0.01", [](DeviceModel& m) { m.set_analog_input(J{1, 6}, 2, 0, J{1.15, 0.01}); },
       "/inpa.cgi?sensor=02&sensor=52&calibration=00&calibration=50&multiplier=0115&multiplier=51"},
      {"reset", [](DeviceModel& m) { m.reset_to_defaults(); }, "/stm.cgi?eeprom_reset=1"},
      {"restart", [](DeviceModel& m) { m.restart(); }, "/stm.cgi?zq3restart=1"},
  };
  // Each command must send exactly one request, since the drain returns every request made since
  // the previous call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.call(*model);
    EXPECT_EQ(targets(sim, host), std::vector<std::string>{c.path});
  }

  // Negation is applied once learned, and never to a toggle.
  auto inverted = get_device("3.5", "1.50", negated);
  // The first request goes out before outnn is known, so 1 is sent as is.
  inverted->set_out(2, 1);
  EXPECT_EQ(targets(sim, negated), std::vector<std::string>{"/outs.cgi?out2=1"});  // not learned yet
  const J answer = inverted->set_out(2, 1);  // the first answer carried outnn
  EXPECT_EQ(targets(sim, negated), std::vector<std::string>{"/outs.cgi?out2=0"});
  // The answer is read back through the negation, so it shows the state that was asked for.
  EXPECT_EQ(answer["out2"], 1);
  inverted->set_out(J{0, 1}, J{1, 0});
  inverted->set_out(4);
  // 1,0 is sent as 0,1, while the toggle carries no value and is sent unchanged.
  EXPECT_EQ(targets(sim, negated), (std::vector<std::string>{"/outs.cgi?out0=0&out1=1", "/outs.cgi?out=out4"}));
  EXPECT_EQ(values(inverted->get_all(), {"out0", "out1", "out2", "out4"}), J({1, 0, 1, 1}));
  // Drains the requests made by get_all, so they do not stay queued for this device.
  targets(sim, negated);

  // Refused before anything is sent.
  auto hw30 = get_device("3.0", "1.40", old);
  struct Refusal {
    std::function<void()> call;
    std::string message;
  };
  // Hardware 3.0 refuses VARs outright, and the other commands refuse a call that leaves out the
  // value. For the analog input, leaving out the sensor type counts as a toggle even when a
  // calibration is given.
  const std::vector<Refusal> refusals{
      {[&] { hw30->set_var(1, 1); }, "ZQ_HW_30 does not support controlling VARs"},
      {[&] { model->set_pwm_duty(0); }, "ZQ_HW_35 does not support toggle for command pwmd"},
      {[&] { model->set_pwm_freq(0); }, "ZQ_HW_35 does not support toggle for command pwmf"},
      {[&] { model->set_var(3); }, "ZQ_HW_35 does not support toggle for command vout"},
      {[&] { model->set_ds(3); }, "ZQ_HW_35 does not support toggle for command dswrite"},
      {[&] { model->set_analog_input(2, nullptr, 5); }, "ZQ_HW_35 does not support toggle for command sensor"},
  };
  for (const auto& r : refusals) {
    try {
      r.call();
      ADD_FAILURE() << "nothing raised for " << r.message;
    } catch (const QuorixUnsupported& error) {
      EXPECT_EQ(std::string(error.what()), r.message);
    }
  }
  // The refusals left no requests on either device.
  EXPECT_TRUE(targets(sim, host).empty());
  EXPECT_TRUE(targets(sim, old).empty());
}

TEST(Gen3Lab, AsynchronousTwinsAndTheDsSensorRead) {
  const std::string host = sim_address(1), none = sim_address(2);
  zqtest::Zqsim sim({"ip=" + host + ",hw=3.9,sw=1.60,negation=1", "ip=" + none + ",hw=3.5,sw=1.50,dsid="});
  asio::io_context loop;
  auto session = requests::get_session(loop.get_executor());
  auto model = get_device("3.9", "1.60", host, "http", 80, "", "", &session);
  auto blocking = get_device("3.9", "1.60", host);

  // The first read teaches the model this device's negation, and the drain then clears those
  // requests.
  run_async(loop, model->async_get_all());
  targets(sim, host);
  // With negation learned, 1 is sent as 0, and the answer is inverted back to 1.
  J answer = run_async(loop, model->async_set_out(J{1, 2}, 1));
  EXPECT_EQ(values(answer, {"out1", "out2"}), J({1, 1}));
  run_async(loop, model->async_set_pwm(3));
  run_async(loop, model->async_set_pwm_duty(2, 40));
  run_async(loop, model->async_set_pwm_freq(0, 500));
  run_async(loop, model->async_set_var(8, 1));
  run_async(loop, model->async_set_ds(2, "28AA"));
  // Inputs 1 and 2 both get type 5, calibration -100 and multiplier 0.29 (29 in hundredths). For
  // input 2 the expected value below is 31.95 read in hundredths and given to two places.
  answer = run_async(loop, model->async_set_analog_input(J{1, 2}, 5, -100, 0.29));
  run_async(loop, model->async_reset_to_defaults());
  run_async(loop, model->async_restart());
  EXPECT_EQ(targets(sim, host),
            (std::vector<std::string>{"/outs.cgi?out1=0&out2=0", "/outs.cgi?pwm=pwm3", "/stm.cgi?pwmd=240",
                                      "/stm.cgi?pwmf=0500", "/outs.cgi?vout7=1", "/stm.cgi?dswrite=2:28AA",
                                      "/inpa.cgi?sensor=05&sensor=15&calibration=0-100&calibration=1-100&"
                                      "multiplier=029&multiplier=129",
                                      "/stm.cgi?eeprom_reset=1", "/stm.cgi?zq3restart=1"}));
  // The analog answer shows the new setting: 455 * 0.29 - 100.
  EXPECT_EQ(answer["iAValue2"], 0.32);

  // The DS read: a scan, then the document; the ID as text.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    // The ID comes back as an optional string, and both forms must send the same two requests.
    auto id = async ? run_async(loop, model->async_get_ds_id()) : blocking->get_ds_id();
    EXPECT_EQ(id, std::optional<std::string>("28FF9D2E61160411"));
    EXPECT_EQ(targets(sim, host), (std::vector<std::string>{"/stm.cgi?dswrite=0", "/json/dsi2c.json"}));
    // This device was started with an empty dsid, so the scan finds nothing, yet both requests are
    // still sent.
    auto quiet = get_device("3.5", "1.50", none, "http", 80, "", "", &session);
    auto nothing = async ? run_async(loop, quiet->async_get_ds_id()) : quiet->get_ds_id();
    // No sensor found gives an empty optional, not an error.
    EXPECT_EQ(nothing, std::nullopt);
    EXPECT_EQ(targets(sim, none), (std::vector<std::string>{"/stm.cgi?dswrite=0", "/json/dsi2c.json"}));
  }
}

}  // namespace
}  // namespace quorixlib
