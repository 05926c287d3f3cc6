// The fourth-generation models: the output step and the negation it learns,
// the key table, the exact command paths of each class (sent to a recording
// server), withdrawn hooks, and reading and switching zqsim's devices over
// HTTPS with a login in both forms.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "http_server.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/version_probe.hpp"
#include "run_async.hpp"
#include "zqsim.hpp"

namespace {

using namespace quorixlib;
using J = nlohmann::ordered_json;

using zqtest::run_async;

// Finds the registry entry whose class_name matches and builds the model through its model_class,
// passing host, port and an optional session; a name with no entry throws logic_error, so a
// misspelled class fails the test instead of yielding a null pointer.
std::unique_ptr<DeviceModel> make_gen4(const std::string& cls, const std::string& host = "127.0.0.1", int port = 80,
                                  requests::AsyncSession* session = nullptr) {
  for (const auto& entry : DEVICE_MODELS())
    if (entry.class_name == cls) return entry.model_class.create({.host = host, .port = port, .session = session});
  throw std::logic_error("no class " + cls);
}

// Runs a document through the model's read path for the status outValues target with no
// parameters, so the class's parser hook and key table rewrite it in place; the document is taken
// by value, so the caller's copy stays as written, and learned state lands in the model's
// _context.
J processed(DeviceModel& model, J data, bool remove_mapped_keys = false) {
  model._get(data, "/api/v1/read/status/?outValues", {}, remove_mapped_keys);
  return data;
}

// ---------------------------------------------------------------------------
// The output step

TEST(FourthGeneration, OutNegationCountsByItsJsonTruth) {
  // Each flag is paired with its JSON truth: zero numbers, false, null, the empty string, the
  // empty array and the empty object count as false, while any non-empty string counts as true, so
  // "0" and "off" both turn the negation on.
  const std::pair<J, bool> rows[] = {
      {0, false},          {1, true},      {2, true},      {0.0, false}, {false, false},        {true, true},
      {nullptr, false},    {"", false},    {"0", true},    {"off", true}, {J::array(), false}, {J::array({0}), true},
      {J::object(), false}, {J{{"a", 0}}, true},
  };
  // A new model per row keeps a negation learned from one flag from leaking into the next row.
  for (const auto& [flag, negated] : rows) {
    SCOPED_TRACE(flag.dump());
    auto model = make_gen4("ZQ_HW_40");
    // out1 is the number 1 and out6 the string "0": with the negation both are flipped, and out6
    // comes back as the integer 1. out7 lies past this class's six outputs, so it stays the string
    // "1" either way.
    const J data = processed(*model, {{"outNegation", flag}, {"out1", 1}, {"out6", "0"}, {"out7", "1"}});
    EXPECT_EQ(model->_context["out_negation"], negated);
    EXPECT_EQ(data["out1"], negated ? 0 : 1);
    EXPECT_EQ(data["out6"], negated ? 1 : 0);
    EXPECT_EQ(data["out7"], "1") << "the ZQ HW 4.0 has six outputs";
  }
}

TEST(FourthGeneration, OutputStepOnEachClass) {
  const J all_on = {{"outNegation", 1}, {"out1", 1}, {"out2", 1}, {"out3", 1}, {"out4", 1},
                    {"out5", 1},        {"out6", 1}, {"out7", 1}, {"out8", 1}};
  // The ovPDU step flips out1 through out7 but leaves out8 at 1, while the ZQ HW 4.0 step stops
  // after out6, so each class covers only its own count of outputs.
  const J pdu = processed(*make_gen4("OVPDU"), all_on);
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(pdu[fmt::format("out{}", i)], 0) << i;
  EXPECT_EQ(pdu["out8"], 1);
  const J zq = processed(*make_gen4("ZQ_HW_40"), all_on);
  EXPECT_EQ(zq["out6"], 0);
  EXPECT_EQ(zq["out7"], 1);

  // No parser hook: values stay as decoded and nothing is learned.
  for (const char* cls : {"ZQ_EM", "ZQ_HW_40_mini"}) {
    // These classes have no output hook, so string values stay strings and no out_negation entry
    // appears, even though the document carries the flag.
    auto model = make_gen4(cls);
    const J data = processed(*model, {{"outNegation", 1}, {"out1", "1"}, {"out5", 0}});
    EXPECT_EQ(data["out1"], "1") << cls;
    EXPECT_EQ(data["out5"], 0) << cls;
    EXPECT_FALSE(model->_context.contains("out_negation")) << cls;
  }

  // A later document without the flag keeps what was learned; one without
  // out1 is not touched; missing outputs are passed over.
  auto model = make_gen4("ZQ_HW_40");
  // A document holding only the flag is enough to learn the negation; nothing else is needed.
  processed(*model, {{"outNegation", true}});
  // With no out1 in the document the step does nothing, so out2 keeps its string "1" even though
  // the negation is on.
  EXPECT_EQ(processed(*model, {{"out2", "1"}})["out2"], "1");
  // out1 "0" is converted and flipped to 1, and out4 1 becomes 0; no output that was absent is
  // added to the result.
  const J partial = processed(*model, {{"out1", "0"}, {"out4", 1}});
  EXPECT_EQ(partial, (J{{"out1", 1}, {"out4", 0}}));
  EXPECT_EQ(model->_context["out_negation"], true);
  // A later flag of 0 clears what was learned, so the next out1 "0" only becomes the integer 0 and
  // is not flipped.
  processed(*model, {{"outNegation", 0}});
  EXPECT_EQ(processed(*model, {{"out1", "0"}})["out1"], 0);

  // A value that is not numeric raises ConversionError even on a model that has learned no
  // negation, so the conversion runs whether or not a flip follows.
  EXPECT_THROW(processed(*make_gen4("ZQ_HW_40"), {{"out1", "on"}}), ConversionError);
}

// All four classes share the table. The hardware float 4.0 becomes the text "4.0". pm10 " 1e1 ",
// with its spaces, parses to 10.0, and the integer pm2 5 becomes the float 5.0.
TEST(FourthGeneration, KeyTableNamesIdentityAndParticles) {
  const J raw = {{"netMac", "02-00-7F-00-00-05"}, {"softwareVersion", "1.2"}, {"hardwareVersion", 4.0},
                 {"pm1", "3.5"}, {"pm2", 5}, {"pm4", 7.25}, {"pm10", " 1e1 "}, {"co2", 612}, {"boardTemp", 31.2}};
  for (const char* cls : {"ZQ_HW_40", "OVPDU", "ZQ_HW_40_mini", "ZQ_EM"}) {
    SCOPED_TRACE(cls);
    auto model = make_gen4(cls);
    // Without removal the source keys stay in place and the mapped names are added beside them, so
    // netMac and mac both appear.
    const J kept = processed(*model, raw);
    EXPECT_EQ(kept["netMac"], "02-00-7F-00-00-05");
    EXPECT_EQ(kept["mac"], "02-00-7F-00-00-05");
    EXPECT_EQ(kept["software_version"], "1.2");
    EXPECT_EQ(kept["hardware_version"], "4.0");
    EXPECT_EQ(kept["pm1"], "3.5");
    // Particle readings as floating numbers, with no division.
    EXPECT_EQ(kept["pm1.0"], 3.5);
    EXPECT_TRUE(kept["pm2.5"].is_number_float());
    EXPECT_EQ(kept["pm2.5"], 5.0);
    EXPECT_EQ(kept["pm4.0"], 7.25);
    EXPECT_EQ(kept["pm10.0"], 10.0);
    // With removal every source key that has a mapped name is dropped. The unmapped co2 and
    // boardTemp keep their places at the front, and the mapped names follow in the order the exact
    // dump fixes.
    const J removed = processed(*model, raw, true);
    EXPECT_EQ(removed.dump(), R"({"co2":612,"boardTemp":31.2,"mac":"02-00-7F-00-00-05","software_version":"1.2",)"
                              R"("hardware_version":"4.0","pm1.0":3.5,"pm2.5":5.0,"pm4.0":7.25,"pm10.0":10.0})");
    // Comparing addresses rather than contents shows that each class returns the very same table
    // object as ZQ_HW_40.
    EXPECT_EQ(&model->get_class().key_table(), &ZQ_HW_40::model_class().key_table());
  }
  // Conversion through the key table fails with ConversionError even on ZQ_EM, which has no output
  // hook, so it runs apart from the output step.
  EXPECT_THROW(processed(*make_gen4("ZQ_EM"), {{"pm10", "n/a"}}), ConversionError);
}

// ---------------------------------------------------------------------------
// Commands, as a recording server receives them

class Gen4Commands : public ::testing::Test {
 protected:
  // Loopback traffic skips any proxy so requests reach the local server, which answers every GET
  // with the same small JSON body and records its target.
  void SetUp() override {
    zqtest::bypass_proxy_for_loopback();
    server.record_gets("application/json", R"({"status":"ok"})").start();
  }
  // Returns the targets the server received while the call ran, as one string. The tests show
  // several targets joined by a space in arrival order, and "(nothing)" when none arrived.
  std::string sent(const std::function<void()>& call) { return server.targets_sent(call); }
  // The model points at the recording server and uses the fixture's session. Priming the negation
  // goes through processed, so it sends no request and the recording shows only the command under
  // test.
  std::unique_ptr<DeviceModel> model(const std::string& cls, bool negation = false) {
    auto m = make_gen4(cls, "127.0.0.1", server.port(), &session);
    if (negation) processed(*m, {{"outNegation", 1}});
    return m;
  }
  zqtest::HttpServer server;
  asio::io_context loop;
  // Members are initialized in declaration order, so loop must stay declared before session, whose
  // executor comes from it.
  requests::AsyncSession session = requests::get_session(loop.get_executor());
};

struct PathRow {
  const char* cls;
  bool negation;
  std::function<void(DeviceModel&)> call;
  const char* path;
};

TEST_F(Gen4Commands, PathsOfEachClass) {
  // The sensor id is passed into the path exactly as given.
  const std::string id = "28FF641E8A160396";
  // Used with the values {1, 0}: without the negation it sends out2=1&out3=0, and with it
  // out2=0&out3=1.
  const J pair = J::array({2, 3});
  // Explicit values are flipped under the negation but the toggle form out=outN carries no value
  // and is sent unchanged. Vars and ds ids are never flipped. ZQ HW 4.0's frequency takes no
  // index, so set_pwm_freq(2, 5000) sends pwmFrequency=5000. ZQ_EM uses outDuty and outFrequency
  // and ignores a primed negation. Its set_out_level always targets outLevel5 with one decimal:
  // 7.46 gives 7.5, 0.04 gives 0.0 and 5 gives 5.0, and the text "7.46" is parsed before the same
  // rounding.
  const PathRow rows[] = {
      // ZQ HW 4.0
      {"ZQ_HW_40", false, [](DeviceModel& m) { m.set_out(1, 1); }, "/api/v1/save/?out1=1"},
      {"ZQ_HW_40", true, [](DeviceModel& m) { m.set_out(1, 1); }, "/api/v1/save/?out1=0"},
      {"ZQ_HW_40", false, [&](DeviceModel& m) { m.set_out(pair, J::array({1, 0})); }, "/api/v1/save/?out2=1&out3=0"},
      {"ZQ_HW_40", true, [&](DeviceModel& m) { m.set_out(pair, J::array({1, 0})); }, "/api/v1/save/?out2=0&out3=1"},
      {"ZQ_HW_40", true, [](DeviceModel& m) { m.set_out(4); }, "/api/v1/save/?out=out4"},
      {"ZQ_HW_40", false, [](DeviceModel& m) { m.set_pwm(2); }, "/api/v1/save/?pwm=pwm2"},
      {"ZQ_HW_40", true, [](DeviceModel& m) { m.set_pwm(1, 1); }, "/api/v1/save/?pwm1=1"},
      {"ZQ_HW_40", false, [](DeviceModel& m) { m.set_pwm_duty(3, 40); }, "/api/v1/save/?pwmDuty3=40"},
      {"ZQ_HW_40", false, [](DeviceModel& m) { m.set_pwm_duty(1, 12.5); }, "/api/v1/save/?pwmDuty1=12.5"},
      {"ZQ_HW_40", false, [](DeviceModel& m) { m.set_pwm_freq(2, 5000); }, "/api/v1/save/?pwmFrequency=5000"},
      {"ZQ_HW_40", false, [](DeviceModel& m) { m.set_var(1, 1); }, "/api/v1/save/?var1=1"},
      {"ZQ_HW_40", true, [](DeviceModel& m) { m.set_var(J::array({1, 8}), 0); }, "/api/v1/save/?var1=0&var8=0"},
      {"ZQ_HW_40", false, [&](DeviceModel& m) { m.set_ds(2, id); }, "/api/v1/save/?dsID2=28FF641E8A160396"},
      {"ZQ_HW_40", false, [](DeviceModel& m) { m.reset_to_defaults(); }, "/api/v1/save/?eeprom_reset=1"},
      {"ZQ_HW_40", false, [](DeviceModel& m) { m.restart(); }, "/api/v1/save/?restart=1"},
      // ovPDU
      {"OVPDU", false, [](DeviceModel& m) { m.set_out(J::array({1, 7})); }, "/api/v1/save/?out=out1&out=out7"},
      {"OVPDU", true, [](DeviceModel& m) { m.set_out(7, 0); }, "/api/v1/save/?out7=1"},
      {"OVPDU", false, [](DeviceModel& m) { m.set_var(2, 1); }, "/api/v1/save/?var2=1"},
      {"OVPDU", false, [&](DeviceModel& m) { m.set_ds(1, id); }, "/api/v1/save/?dsID1=28FF641E8A160396"},
      {"OVPDU", false, [](DeviceModel& m) { m.restart(); }, "/api/v1/save/?restart=1"},
      // ZQ HW 4.0 mini
      {"ZQ_HW_40_mini", false, [](DeviceModel& m) { m.set_var(3, 0); }, "/api/v1/save/?var3=0"},
      {"ZQ_HW_40_mini", false, [&](DeviceModel& m) { m.set_ds(8, id); }, "/api/v1/save/?dsID8=28FF641E8A160396"},
      {"ZQ_HW_40_mini", false, [](DeviceModel& m) { m.reset_to_defaults(); }, "/api/v1/save/?eeprom_reset=1"},
      // Energy Monitor: PWM on its outputs, never a negation
      {"ZQ_EM", true, [](DeviceModel& m) { m.set_out(1, 1); }, "/api/v1/save/?out1=1"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_out(5); }, "/api/v1/save/?out=out5"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_pwm_duty(2, 30); }, "/api/v1/save/?outDuty2=30"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_pwm_duty(J::array({2, 4}), J::array({30, 70})); },
       "/api/v1/save/?outDuty2=30&outDuty4=70"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_pwm_freq(2, 100); }, "/api/v1/save/?outFrequency2=100"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_pwm_freq(1, 1000000); }, "/api/v1/save/?outFrequency1=1000000"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_out_level(5); }, "/api/v1/save/?outLevel5=5.0"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_out_level(7.46); }, "/api/v1/save/?outLevel5=7.5"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_out_level(0.04); }, "/api/v1/save/?outLevel5=0.0"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_out_level(10); }, "/api/v1/save/?outLevel5=10.0"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_out_level("7.46"); }, "/api/v1/save/?outLevel5=7.5"},
      {"ZQ_EM", false, [](DeviceModel& m) { m.set_var(1, 1); }, "/api/v1/save/?var1=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} negation {} -> {}", row.cls, row.negation, row.path));
    // A new model per row, primed only when the row asks for it, so earlier rows cannot change
    // what this one sends.
    auto m = model(row.cls, row.negation);
    EXPECT_EQ(sent([&] { row.call(*m); }), row.path);
  }
}

// The negation is learned synchronously through the helper and still governs the asynchronous
// commands, so both forms read the same _context.
TEST_F(Gen4Commands, AsynchronousTwinsSendTheSamePaths) {
  auto zq = model("ZQ_HW_40", true);
  EXPECT_EQ(sent([&] { run_async(loop, zq->async_set_out(J::array({2, 3}), J::array({1, 0}))); }),
            "/api/v1/save/?out2=0&out3=1");
  EXPECT_EQ(sent([&] { run_async(loop, zq->async_set_pwm(2)); }), "/api/v1/save/?pwm=pwm2");
  EXPECT_EQ(sent([&] { run_async(loop, zq->async_set_pwm_duty(3, 40)); }), "/api/v1/save/?pwmDuty3=40");
  EXPECT_EQ(sent([&] { run_async(loop, zq->async_set_pwm_freq(2, 5000)); }), "/api/v1/save/?pwmFrequency=5000");
  EXPECT_EQ(sent([&] { run_async(loop, zq->async_set_var(1, 1)); }), "/api/v1/save/?var1=1");
  EXPECT_EQ(sent([&] { run_async(loop, zq->async_set_ds(2, "28AA")); }), "/api/v1/save/?dsID2=28AA");
  EXPECT_EQ(sent([&] { run_async(loop, zq->async_reset_to_defaults()); }), "/api/v1/save/?eeprom_reset=1");
  EXPECT_EQ(sent([&] { run_async(loop, zq->async_restart()); }), "/api/v1/save/?restart=1");
  auto em = model("ZQ_EM");
  EXPECT_EQ(sent([&] { run_async(loop, em->async_set_out_level(7.46)); }), "/api/v1/save/?outLevel5=7.5");
  EXPECT_EQ(sent([&] { run_async(loop, em->async_set_pwm_duty(2, 30)); }), "/api/v1/save/?outDuty2=30");
  EXPECT_EQ(sent([&] { run_async(loop, em->async_set_pwm_freq(2, 100)); }), "/api/v1/save/?outFrequency2=100");
}

// get_all sends the settings read first and the status read second. The mini's settings read asks
// only for general and network config, and its status read has no outValues.
TEST_F(Gen4Commands, GetAllPathsOfEachClassInBothForms) {
  const std::string settings = "/api/v1/read/set/?generalConfig&outConfig&powerConfig&networkConfig";
  const std::pair<const char*, std::string> rows[] = {
      {"ZQ_HW_40", settings + " /api/v1/read/status/?boardValues&statusValues&timeValues&outValues&pwmValues"
                              "&iAValues&dsValues&i2cValues&otherSensorsValues&diffValues&iDValues&powerValues"
                              "&mrValues&varValues"},
      {"OVPDU", settings + " /api/v1/read/status/?boardValues&statusValues&timeValues&outValues&dsValues"
                           "&i2cValues&diffValues&iDValues&powerValues&varValues"},
      {"ZQ_HW_40_mini", "/api/v1/read/set/?generalConfig&networkConfig /api/v1/read/status/?boardValues"
                        "&statusValues&timeValues&dsValues&i2cValues&otherSensorsValues&diffValues&mrValues"
                        "&varValues"},
      {"ZQ_EM", settings + " /api/v1/read/status/?boardValues&statusValues&timeValues&outValues&dsValues"
                           "&i2cValues&otherSensorsValues&diffValues&powerValues&mrValues&varValues&meterValues"},
  };
  for (const auto& [cls, paths] : rows) {
    SCOPED_TRACE(cls);
    auto m = model(cls);
    EXPECT_EQ(sent([&] { m->get_all(); }), paths);
    // The asynchronous form, here with true, sends the same two targets in the same order.
    EXPECT_EQ(sent([&] { run_async(loop, m->async_get_all(true)); }), paths);
    // Reading a ds id takes two requests, a dsReadID=0 save and then a dsValues status read, in
    // that order and the same in both forms.
    EXPECT_EQ(sent([&] { m->get_ds_id(); }), "/api/v1/save/?dsReadID=0 /api/v1/read/status/?dsValues");
    EXPECT_EQ(sent([&] { run_async(loop, m->async_get_ds_id()); }),
              "/api/v1/save/?dsReadID=0 /api/v1/read/status/?dsValues");
  }
}

// Each row must raise QuorixUnsupported with its exact message and send no request. The toggle
// form, with the value omitted or null, is refused for duty, frequency, var, ds id and output
// level, and the messages are matched word for word, including where blocking and asynchronous
// wording differ.
TEST_F(Gen4Commands, WithdrawnHooksAndMissingValuesSendNothing) {
  struct Row {
    const char* cls;
    std::function<void(DeviceModel&)> call;
    const char* message;
  };
  // Runs the operation to completion on the fixture's loop, so its exception is thrown inside the
  // row's try block.
  auto async = [this](auto operation) { run_async(loop, std::move(operation)); };
  const Row rows[] = {
      {"ZQ_EM", [](DeviceModel& m) { m.set_pwm(1, 1); }, "ZQ_EM does not support controlling PWMs"},
      {"ZQ_EM", [&](DeviceModel& m) { async(m.async_set_pwm(1)); }, "ZQ_EM does not support controlling PWMs"},
      {"OVPDU", [](DeviceModel& m) { m.set_pwm(1, 1); }, "OVPDU does not support controlling PWMs"},
      {"OVPDU", [](DeviceModel& m) { m.set_pwm_duty(1, 50); }, "OVPDU does not support controlling PWM duty"},
      {"OVPDU", [&](DeviceModel& m) { async(m.async_set_pwm_duty(1, 50)); },
       "OVPDU does not support controlling PWMs duty"},
      {"OVPDU", [](DeviceModel& m) { m.set_pwm_freq(1, 50); }, "OVPDU does not support controlling PWM freq"},
      {"ZQ_HW_40_mini", [](DeviceModel& m) { m.set_out(1, 1); }, "ZQ_HW_40_mini does not support controlling OUTs"},
      {"ZQ_HW_40_mini", [](DeviceModel& m) { m.set_pwm(1, 1); }, "ZQ_HW_40_mini does not support controlling PWMs"},
      {"ZQ_HW_40_mini", [&](DeviceModel& m) { async(m.async_set_pwm_freq(1, 50)); },
       "ZQ_HW_40_mini does not support controlling PWMs frequency"},
      {"ZQ_HW_40", [](DeviceModel& m) { m.set_out_level(5); }, "ZQ_HW_40 does not support setting the output level"},
      {"OVPDU", [&](DeviceModel& m) { async(m.async_set_out_level(5)); },
       "OVPDU does not support setting the output level"},
      {"ZQ_HW_40", [](DeviceModel& m) { m.set_pwm_duty(2); }, "ZQ_HW_40 does not support toggle for command pwmDuty"},
      {"ZQ_HW_40", [](DeviceModel& m) { m.set_pwm_freq(2); },
       "ZQ_HW_40 does not support toggle for command pwmFrequency"},
      {"ZQ_HW_40", [](DeviceModel& m) { m.set_var(1); }, "ZQ_HW_40 does not support toggle for command var"},
      {"OVPDU", [](DeviceModel& m) { m.set_ds(1); }, "OVPDU does not support toggle for command dsID"},
      {"ZQ_EM", [](DeviceModel& m) { m.set_pwm_duty(2); }, "ZQ_EM does not support toggle for command outDuty"},
      {"ZQ_EM", [](DeviceModel& m) { m.set_pwm_freq(2); }, "ZQ_EM does not support toggle for command outFrequency"},
      {"ZQ_EM", [](DeviceModel& m) { m.set_out_level(nullptr); },
       "ZQ_EM does not support toggle for command outLevel5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto m = model(row.cls);
    std::string message;
    const std::string path = sent([&] {
      try {
        row.call(*m);
      } catch (const QuorixUnsupported& error) {
        message = error.what();
      }
    });
    EXPECT_EQ(message, row.message);
    // The refusal must come before any request goes out.
    EXPECT_EQ(path, "(nothing)");
  }
}

// ---------------------------------------------------------------------------
// Against zqsim: HTTPS on 443 with a login, as these devices serve

class Gen4AgainstZqsim : public ::testing::Test {
 protected:
  // One simulator runs for the whole suite, with four devices at addresses 41 to 44, each serving
  // only HTTPS on 443 behind the same login. Devices 41, 42 and 44 start with negation=1. Nothing
  // here resets device state between tests, so switches made in one test stay in the simulator.
  static void SetUpTestSuite() {
    zqtest::bypass_proxy_for_all_loopback();
    const std::string common = ",http=0,https=443,tftp=0,user=admin,password=vorpa";
    sim = std::make_unique<zqtest::Zqsim>(std::vector<std::string>{
        "ip=" + zqtest::sim_address(41) + ",hw=4.0,sw=1.2,negation=1" + common,
        "ip=" + zqtest::sim_address(42) + ",hw=1.1,sw=1.5ovPDU,negation=1" + common,
        "ip=" + zqtest::sim_address(43) + ",hw=4.1,sw=1.2mini" + common,
        "ip=" + zqtest::sim_address(44) + ",hw=1.0,sw=1.5EM,negation=1" + common,
    });
  }
  static void TearDownTestSuite() { sim.reset(); }

  // The model object that probing creates, on HTTPS 443 with the login.
  std::shared_ptr<DeviceModel> probe(int n) {
    // Probes the device with the login and asks for a model object; a result without one throws
    // runtime_error so the test stops there.
    auto info = get_version(zqtest::sim_address(n), {.username = "admin", .password = "vorpa", .with_device = true});
    if (!info || !info->device_model || !*info->device_model) throw std::runtime_error("no model object");
    auto model = *info->device_model;
    // Switching to the fixture's session lets the asynchronous calls run on the fixture's loop.
    model->session = &session;
    // Draining the log here drops the probe's own requests, so later checks see only what the test
    // sent.
    sim->new_requests(zqtest::sim_address(n));
    return model;
  }
  // Prefixes each path with the scheme, port and method in the form the simulator logs them.
  static std::vector<std::string> https(const std::vector<std::string>& paths) {
    std::vector<std::string> lines;
    for (const auto& path : paths) lines.push_back("https:443 GET " + path);
    return lines;
  }

  static std::unique_ptr<zqtest::Zqsim> sim;
  asio::io_context loop;
  requests::AsyncSession session = requests::get_session(loop.get_executor());
};
// The static member needs this definition outside the class.
std::unique_ptr<zqtest::Zqsim> Gen4AgainstZqsim::sim;

// The class is picked from each device's version strings, and the object keeps the scheme, port
// and user it was probed with.
TEST_F(Gen4AgainstZqsim, ProbingCreatesEachModelOnHttps) {
  const std::pair<int, const char*> devices[] = {{41, "ZQ_HW_40"}, {42, "OVPDU"}, {43, "ZQ_HW_40_mini"}, {44, "ZQ_EM"}};
  for (auto [n, cls] : devices) {
    auto model = probe(n);
    EXPECT_EQ(model->class_name(), cls);
    EXPECT_EQ(model->schema, "https");
    EXPECT_EQ(model->port, 443);
    EXPECT_EQ(model->username, "admin");
  }
}

// The settings document comes first, so the negation it carries already
// reads the outputs of the status document; a plain read before that knows
// nothing.
TEST_F(Gen4AgainstZqsim, NegationFromTheSettingsAppliesWithinGetAll) {
  for (int n : {41, 42}) {
    SCOPED_TRACE(n);
    auto model = probe(n);
    // A plain status read on an object that has learned nothing returns out1 as the device stores
    // it.
    EXPECT_EQ(model->get("/api/v1/read/status/?outValues")["out1"], 0) << "as the device sends it";
    // Device 41 reads blocking and 42 asynchronously. The settings document carrying outNegation
    // is read first, so the stored 0s in the status document already come back as 1.
    const J all = n == 41 ? model->get_all() : run_async(loop, model->async_get_all());
    const int outputs = n == 41 ? 6 : 7;
    for (int i = 1; i <= outputs; ++i) EXPECT_EQ(all[fmt::format("out{}", i)], 1) << i;
    EXPECT_EQ(all["outNegation"], 1);
    EXPECT_EQ(model->_context["out_negation"], true);
  }
  // A fresh object's status read alone knows no negation either.
  auto fresh = probe(41);
  // A new object's status read, taken without the settings, returns the raw 0.
  EXPECT_EQ(run_async(loop, fresh->async_get("/api/v1/read/status/?outValues"))["out6"], 0);
}

TEST_F(Gen4AgainstZqsim, GetAllOfEachClassInBothForms) {
  struct Row {
    int n;
    std::vector<std::string> present, absent;
  };
  const Row rows[] = {
      {41, {"out6", "pwmFrequency", "iA1", "pm2.5", "mr1", "iD1"}, {"meterEnergyTotal"}},
      {42, {"out7", "out7Current", "powerCurrent", "iD2"}, {"pwm1", "iA1", "pm1.0", "mr1"}},
      {43, {"pm1.0", "pm10.0", "co2", "mr4", "boardTemp"}, {"out1", "outNegation", "powerVoltage", "iD1"}},
      {44, {"out5", "outLevel5", "outFrequency2", "meterEnergyTotal", "powerVoltage3", "pm4.0"}, {"pwm1", "iD1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    auto model = probe(row.n);
    const J blocking = model->get_all();
    const J async = run_async(loop, model->async_get_all(true));
    // The blocking and the asynchronous read each send two requests, so four arrive, and the first
    // two must match the last two pair by pair.
    const auto sent = sim->new_requests(zqtest::sim_address(row.n));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], sent[2]);
    EXPECT_EQ(sent[1], sent[3]);
    EXPECT_TRUE(sent[0].starts_with("https:443 GET /api/v1/read/set/?generalConfig&")) << sent[0];
    EXPECT_TRUE(sent[1].starts_with("https:443 GET /api/v1/read/status/?boardValues&")) << sent[1];
    for (const auto& key : row.present) {
      EXPECT_TRUE(blocking.contains(key)) << key;
      EXPECT_TRUE(async.contains(key)) << key;
    }
    for (const auto& key : row.absent) EXPECT_FALSE(blocking.contains(key)) << key;
    EXPECT_EQ(blocking["mac"], blocking["netMac"]);
    EXPECT_EQ(blocking["software_version"], model->software_version);
    // get_all adds a numeric _ping entry alongside the device's keys.
    EXPECT_TRUE(blocking["_ping"].is_number());
    // Passing true drops source names such as netMac but keeps their mapped names.
    EXPECT_FALSE(async.contains("netMac")) << "removed with remove_mapped_keys";
    EXPECT_EQ(async["hardware_version"], model->hardware_version);
  }
}

TEST_F(Gen4AgainstZqsim, SwitchingAndReadingBackInBothForms) {
  auto zq = probe(41);
  // Once the negation is learned, every explicit value sent flips, and every output read flips
  // back.
  zq->get_all();  // learns the negation
  zq->set_out(J::array({1, 3}), 0);
  // The toggle sends no value, so the negation plays no part and the output simply changes state.
  run_async(loop, zq->async_set_out(2));  // toggle: on becomes off
  zq->set_pwm(2);
  run_async(loop, zq->async_set_pwm_duty(3, 40));
  zq->set_pwm_freq(1, 5000);
  run_async(loop, zq->async_set_var(J::array({1, 2}), J::array({1, 0})));
  const J read = run_async(loop, zq->async_get_all());
  EXPECT_EQ(read["out1"], 0);
  EXPECT_EQ(read["out2"], 0);
  EXPECT_EQ(read["out3"], 0);
  EXPECT_EQ(read["out4"], 1);
  EXPECT_EQ(read["pwm2"], 1);
  EXPECT_EQ(read["pwmDuty3"], 40);
  EXPECT_EQ(read["pwmFrequency"], 5000);
  EXPECT_EQ(read["var1"], 1);
  EXPECT_EQ(read["var2"], 0);
  // Without the negation learned, the same command switches the other way.
  auto naive = probe(41);
  // This object never read the settings, so it sends out5=1 as is. The device stores 1, which zq,
  // having learned the negation, reads back as 0.
  naive->set_out(5, 1);
  EXPECT_EQ(zq->get_all()["out5"], 0);

  auto pdu = probe(42);
  // The ovPDU learns its negation through the asynchronous read before it switches.
  run_async(loop, pdu->async_get_all());
  pdu->set_out(7, 0);
  const J pdu_read = pdu->get_all();
  EXPECT_EQ(pdu_read["out7"], 0);
  // The switched-off out7 draws no current while out6 still does.
  EXPECT_EQ(pdu_read["out7Current"], 0.0);
  EXPECT_GT(pdu_read["out6Current"].get<double>(), 0.0);

  // The Energy Monitor shows a negation flag here and still switches plainly.
  auto em = probe(44);
  const J before = em->get_all();
  // ZQ_EM reports outNegation yet has no hook, so its commands and reads stay unflipped and no
  // out_negation entry is ever learned.
  EXPECT_EQ(before["outNegation"], 1);
  EXPECT_EQ(before["out1"], 0);
  em->set_out(1, 1);
  em->set_out_level(7.46);
  run_async(loop, em->async_set_pwm_duty(2, 30));
  run_async(loop, em->async_set_pwm_freq(2, 100));
  run_async(loop, em->async_set_out_level(2));
  const J after = run_async(loop, em->async_get_all());
  EXPECT_EQ(after["out1"], 1);
  EXPECT_EQ(after["outDuty2"], 30);
  EXPECT_EQ(after["outFrequency2"], 100);
  EXPECT_EQ(after["outLevel5"], 2.0);
  EXPECT_FALSE(em->_context.contains("out_negation"));
  // The second save event is the set_out_level(7.46) call after set_out, and the device received
  // the rounded text "7.5".
  EXPECT_EQ(sim->events(zqtest::sim_address(44), "save")[1]["params"]["outLevel5"], "7.5");

  // Defaults put everything back.
  zq->reset_to_defaults();
  // The defaults store 0 on out4, which this negated object reads as 1.
  EXPECT_EQ(zq->get_all()["out4"], 1) << "negated: the stored 0 reads as on";
  // A plain get of pwmValues is untouched by the negation, so pwm2 reads back at its default 0.
  EXPECT_EQ(zq->get("/api/v1/read/status/?pwmValues")["pwm2"], 0);
}

TEST_F(Gen4AgainstZqsim, DsIdInBothForms) {
  auto mini = probe(43);
  // The id comes from the two-request sequence checked just below.
  const auto id = mini->get_ds_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(sim->new_requests(zqtest::sim_address(43)),
            https({"/api/v1/save/?dsReadID=0", "/api/v1/read/status/?dsValues"}));
  EXPECT_EQ(run_async(loop, mini->async_get_ds_id()), id);
  // Once the id is stored as dsID3, both forms of get_ds_id return nullopt, and resetting to
  // defaults makes the same id readable again.
  run_async(loop, mini->async_set_ds(3, *id));
  EXPECT_EQ(mini->get_ds_id(), std::nullopt);
  EXPECT_EQ(run_async(loop, mini->async_get_ds_id()), std::nullopt);
  EXPECT_EQ(mini->get("/api/v1/read/status/?dsValues")["dsID3"], *id);
  mini->reset_to_defaults();
  EXPECT_EQ(mini->get_ds_id(), id);
}

}  // namespace
