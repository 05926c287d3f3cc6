// The second-generation models: output levels in both directions, the
// per-path key rules, the exact command paths (sent to a recording server),
// and reading and switching zqsim's simulated devices in both forms.
#include <gtest/gtest.h>

#include <future>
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

// Finds the DEVICE_MODELS entry whose class name matches and creates a model for the given host,
// port and software version. An unknown name throws logic_error, so a misspelt class fails the
// test instead of yielding a null model.
std::unique_ptr<DeviceModel> make_gen2(const std::string& cls, const std::string& sw = "", const std::string& host = "127.0.0.1",
                                  int port = 80) {
  for (const auto& entry : DEVICE_MODELS())
    if (entry.class_name == cls) return entry.model_class.create({.host = host, .port = port, .software_version = sw});
  throw std::logic_error("no class " + cls);
}

// Teaches the object the device's negation the way a document does: out6
// reads 0 while the negation is on.
void learn_negation(DeviceModel& model, bool on) {
  // out6 "0" turns the negation on. The document passes through _get on /st0.xml, and the learned
  // flag is read back from _context.
  J data = {{"out6", on ? "0" : "1"}};
  // A false last argument keeps the source keys in the document; the removal checks below pass
  // true.
  model._get(data, "/st0.xml", {}, false);
  ASSERT_EQ(model._context["out_negation"], on);
}

// ---------------------------------------------------------------------------
// Reading outputs

TEST(SecondGeneration, OutputLevelsRead) {
  struct Row {
    const char* cls;
    bool negation;
    const char* wire;  // out0 and out5 as the device reports them
    int unified;
  };
  // For example, ZQ_HW_20 without negation reads wire "1" as 0 and "0" as 1, and negation turns
  // that back. ZQ_HW_25_PS reads the wire unchanged without negation and inverted with it.
  const Row rows[] = {
      {"ZQ_HW_20_PS", false, "1", 0}, {"ZQ_HW_20_PS", false, "0", 1}, {"ZQ_HW_20_PS", true, "1", 1},
      {"ZQ_HW_20_PS", true, "0", 0},  {"ZQ_HW_20", false, "1", 0},    {"ZQ_HW_20", false, "0", 1},
      {"ZQ_HW_20", true, "1", 1},     {"ZQ_HW_20", true, "0", 0},     {"ZQ_HW_25", false, "1", 0},
      {"ZQ_HW_25", true, "1", 1},     {"ZQ_HW_25_PS", false, "1", 1}, {"ZQ_HW_25_PS", false, "0", 0},
      {"ZQ_HW_25_PS", true, "1", 0},  {"ZQ_HW_25_PS", true, "0", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} negation {} wire {}", row.cls, row.negation, row.wire));
    auto model = make_gen2(row.cls, "6.12");
    learn_negation(*model, row.negation);
    // The sixth socket reads like the others: the reading side has no step for it.
    J data = {{"out0", row.wire}, {"out5", row.wire}};
    // out0 and out5 share one wire value and must come out equal.
    model->_get(data, "/st0.xml", {}, false);
    EXPECT_EQ(data["out0"], row.unified);
    EXPECT_EQ(data["out5"], row.unified);
  }
}

// A fresh model has learned nothing: out0 "1" reads as 0 and out1 "0" reads as 1.
TEST(SecondGeneration, NegationIsLearnedFromAnyDocumentAndOverwritten) {
  auto model = make_gen2("ZQ_HW_20");
  J fresh = {{"out0", "1"}, {"out1", "0"}};
  model->_get(fresh, "/st0.xml", {}, false);
  EXPECT_EQ(fresh["out0"], 0);
  EXPECT_EQ(fresh["out1"], 1);
  // out6 in the same document applies to it already.
  J negated = {{"out6", "0"}, {"out0", "1"}};
  // The out6 "0" in this document sets the negation before out0 is read, so out0 "1" now reads as
  // 1 and out_negation is written into the document.
  model->_get(negated, "/st0.xml", {}, false);
  EXPECT_EQ(negated["out_negation"], 1);
  EXPECT_EQ(negated["out0"], 1);
  J back = {{"out0", "1"}, {"out6", "1"}};
  // out6 "1" turns the negation off even though it is listed after out0, so out0 "1" reads as 0
  // again.
  model->_get(back, "/st0.xml", {}, false);
  EXPECT_EQ(back["out0"], 0);
  // A document without out6 keeps what was learned.
  J later = {{"out0", "1"}};
  model->_get(later, "/st0.xml", {}, false);
  EXPECT_EQ(later["out0"], 0);
}

// ---------------------------------------------------------------------------
// Per-path rules

J st2_of_plugrid_v1() {
  // r0 to r4 hold the numbers 0 to 40 in steps of 10 as text, and r5 to r11 hold name5 to name11.
  // Every output reads "0", and out6 "0" turns the negation on.
  J data = J::object();
  for (int i = 0; i < 12; ++i) data[fmt::format("r{}", i)] = i < 5 ? std::to_string(10 * i) : fmt::format("name{}", i);
  for (int i = 0; i < 6; ++i) data[fmt::format("out{}", i)] = "0";
  data["out6"] = "0";  // negation on
  return data;
}

TEST(SecondGeneration, FiveSocketPlugridV1ReadsNamesFromItsOwnKeys) {
  // The five-socket variant needs this class together with software version 6.12a.
  auto five = make_gen2("ZQ_HW_20_PS", "6.12a");
  ASSERT_TRUE(static_cast<ZQ_HW_20_PS&>(*five).is_5_socket_ps());
  J data = st2_of_plugrid_v1();
  // On /st2.xml, output i takes its name from r(i+5) and its reset time from r(i) as a number.
  // With negation on, wire "0" reads as 0.
  five->_get(data, "/st2.xml", {}, false);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(data[fmt::format("out{}_name", i)], fmt::format("name{}", i + 5));
    EXPECT_EQ(data[fmt::format("out{}_reset_time", i)], 10 * i);
    EXPECT_EQ(data[fmt::format("out{}", i)], 0) << "negation applied to the five sockets";
  }
  EXPECT_FALSE(data.contains("out5_name"));
  EXPECT_FALSE(data.contains("out5_reset_time"));
  EXPECT_EQ(data["out5"], 1) << "the sixth output keeps the table's value only";
  EXPECT_EQ(data["r10"], "name10");
  EXPECT_EQ(data["r11"], "name11");

  J removed = st2_of_plugrid_v1();
  // With removal, the keys r0 to r9 that were read are gone; r10 and r11 stay, because nothing
  // reads them.
  five->_get(removed, "/st2.xml", {}, true);
  for (const char* key : {"r0", "r4", "r5", "r9"}) EXPECT_FALSE(removed.contains(key)) << key;
  EXPECT_TRUE(removed.contains("r10"));
  EXPECT_TRUE(removed.contains("r11"));

  // Other paths, another software version and a subclass are not the variant.
  J other_path = st2_of_plugrid_v1();
  other_path["r5"] = "50";  // a reset time on other paths
  // On /st0.xml the same object uses the six-socket mapping, so out0_name comes from r6.
  five->_get(other_path, "/st0.xml", {}, false);
  EXPECT_EQ(other_path["out0_name"], "name6");
  for (auto [cls, sw] : {std::pair{"ZQ_HW_20_PS", "6.12"}, std::pair{"ZQ_HW_20", "6.12a"}}) {
    SCOPED_TRACE(cls);
    auto model = make_gen2(cls, sw);
    EXPECT_FALSE(static_cast<ZQ_HW_20_PS&>(*model).is_5_socket_ps());
    J data6 = st2_of_plugrid_v1();
    data6["r5"] = "50";  // a reset time on these
    // These models read out0_name from r6, out5_name from r11 and out5_reset_time from r5 as the
    // number 50.
    model->_get(data6, "/st2.xml", {}, false);
    EXPECT_EQ(data6["out0_name"], "name6");
    EXPECT_EQ(data6["out5_name"], "name11");
    EXPECT_EQ(data6["out5_reset_time"], 50);
  }
}

TEST(SecondGeneration, BoardDocumentLeavesItsFirstFiveRKeysAlone) {
  for (const char* cls : {"ZQ_HW_20_PS", "ZQ_HW_20", "ZQ_HW_25", "ZQ_HW_25_PS"}) {
    SCOPED_TRACE(cls);
    auto model = make_gen2(cls, "6.12a");
    // Texts that the whole-number rows could not read: any conversion would fail.
    J data = {{"r0", "x"}, {"r1", "y"}, {"r2", ""}, {"r3", "z"}, {"r4", "w"}, {"r5", "7"}, {"r6", "Pompa"}};
    model->_get(data, "/board.xml", {}, true);
    // The ordered JSON keeps insertion order: the untouched r0 to r4 come first, the removed r5
    // and r6 are gone, and the two new keys follow at the end.
    EXPECT_EQ(data.dump(), R"({"r0":"x","r1":"y","r2":"","r3":"z","r4":"w","out5_reset_time":7,"out0_name":"Pompa"})");
    J st0 = {{"r0", "x"}};
    // The same text in r0 on /st0.xml is converted and fails.
    EXPECT_THROW(model->_get(st0, "/st0.xml", {}, true), ConversionError);
  }
}

TEST(SecondGeneration, KeyTablesOfTheFourClasses) {
  EXPECT_EQ(ZQ_HW_20_PS::model_class().key_table().size(), 72u);
  EXPECT_EQ(ZQ_HW_20::model_class().key_table().size(), 107u);
  // ZQ_HW_25 shares the very same table object with ZQ_HW_20, which the address comparison checks.
  EXPECT_EQ(&ZQ_HW_25::model_class().key_table(), &ZQ_HW_20::model_class().key_table());
  EXPECT_EQ(ZQ_HW_25_PS::model_class().key_table().size(), 74u);
  // The same key, three meanings.
  J doc = {{"ia1", "215"}, {"ia5", "215"}, {"ia6", "215"}, {"hw", "5"}, {"b27", "0"}, {"b29", "1"}, {"d", nullptr}};
  J ps = doc, board = doc, v2 = doc;
  make_gen2("ZQ_HW_20_PS")->_get(ps, "/st0.xml", {}, true);
  make_gen2("ZQ_HW_20")->_get(board, "/st0.xml", {}, true);
  make_gen2("ZQ_HW_25_PS")->_get(v2, "/st0.xml", {}, true);
  // Here ia1 goes to ds1, ia5 to iAValue1 and ia6 to boardVoltage. For ZQ_HW_20 below, ia1 goes to
  // boardVoltage and ia5 and ia6 to iAValue4 and iAValue5; ZQ_HW_25_PS maps all three to ds keys.
  EXPECT_EQ(ps.dump(), R"({"ds1":21.5,"iAValue1":2.15,"boardVoltage":21.5,"hardware_version":"2.5","dhcp":false,)"
                       R"("basic_auth":true,"dsName1-4_iAName1_iDName1-2":null})");
  EXPECT_EQ(board.dump(), R"({"boardVoltage":21.5,"iAValue4":2.15,"iAValue5":21.5,"hardware_version":"2.5",)"
                          R"("dhcp":false,"basic_auth":true,"dsName1-6_iDName1-4":null})");
  EXPECT_EQ(v2.dump(), R"({"ds1":21.5,"ds5":21.5,"ds6":21.5,"hardware_version":"2.5","dhcp":false,)"
                       R"("basic_auth":true,"dsName1-6_iAName1_iDName1-2":null})");
  // A null hardware version cannot be converted on /st2.xml either.
  J empty_hw = {{"hw", nullptr}};
  EXPECT_THROW(make_gen2("ZQ_HW_20")->_get(empty_hw, "/st2.xml", {}, false), ConversionError);
}

// ---------------------------------------------------------------------------
// Commands, as a recording server receives them

class Gen2Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    zqtest::bypass_proxy_for_loopback();
    // Every GET is recorded by its target and answered with a document holding a single output.
    server.record_gets("text/xml", "<response><out0>1</out0></response>").start();
  }
  // As the rows show, the targets of one call are joined by single blanks, and "(nothing)" stands
  // for no request.
  std::string sent(const std::function<void()>& call) { return server.targets_sent(call); }
  std::unique_ptr<DeviceModel> model(const std::string& cls, bool negation = false, const std::string& sw = "6.12") {
    // Each model points at the recording server, and its negation is learned before any command is
    // sent.
    auto m = make_gen2(cls, sw, "127.0.0.1", server.port());
    learn_negation(*m, negation);
    return m;
  }
  zqtest::HttpServer server;
};

TEST_F(Gen2Commands, OutputLevelsSent) {
  struct Row {
    const char* cls;
    bool negation;
    J index, value;
    const char* path;
  };
  // Indexes 0 and 5 in one command.
  const J both = J::array({0, 5});
  // ZQ_HW_20 sends the inverted level (1 becomes out2=0) unless the negation is on. ZQ_HW_25_PS
  // sends levels as given unless the negation is on. On ZQ_HW_20_PS, socket 5 sends the opposite
  // of socket 0 for the same value. A null value is a toggle.
  const Row rows[] = {
      {"ZQ_HW_20", false, 2, 1, "/outs.cgi?out2=0"},
      {"ZQ_HW_20", false, 2, 0, "/outs.cgi?out2=1"},
      {"ZQ_HW_20", true, 2, 1, "/outs.cgi?out2=1"},
      {"ZQ_HW_20", false, 5, 1, "/outs.cgi?out5=0"},
      {"ZQ_HW_25", false, J::array({0, 3}), J::array({1, 0}), "/outs.cgi?out0=0&out3=1"},
      // The Plugrid v1's sixth socket takes the opposite level.
      {"ZQ_HW_20_PS", false, 5, 1, "/outs.cgi?out5=1"},
      {"ZQ_HW_20_PS", false, 5, 0, "/outs.cgi?out5=0"},
      {"ZQ_HW_20_PS", false, both, 1, "/outs.cgi?out0=0&out5=1"},
      {"ZQ_HW_20_PS", true, 5, 1, "/outs.cgi?out5=0"},
      {"ZQ_HW_20_PS", true, both, 1, "/outs.cgi?out0=1&out5=0"},
      {"ZQ_HW_25_PS", false, 0, 1, "/outs.cgi?out0=1"},
      {"ZQ_HW_25_PS", true, 0, 1, "/outs.cgi?out0=0"},
      {"ZQ_HW_25_PS", false, 5, 1, "/outs.cgi?out5=1"},
      // Toggles: digits run together, no negation.
      {"ZQ_HW_20", true, J::array({1, 3}), nullptr, "/outs.cgi?out=13"},
      {"ZQ_HW_20_PS", false, 4, nullptr, "/outs.cgi?out=4"},
      {"ZQ_HW_20_PS", true, J::array({0, 2, 5}), nullptr, "/outs.cgi?out=025"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} negation {} set_out({}, {})", row.cls, row.negation, row.index.dump(),
                             row.value.dump()));
    auto m = model(row.cls, row.negation);
    EXPECT_EQ(sent([&] { m->set_out(row.index, row.value); }), row.path);
  }
}

// Index 0 sends the bare command name and other indexes append their number. A duty is multiplied
// by ten (50 gives 500, 50.5 gives 505.0), and a single value applies to every listed index. The
// frequency for index 3 is sent without an index, and reading DS ids sends ds=0 before reading
// /board.xml.
TEST_F(Gen2Commands, BoardCommandsSent) {
  for (const char* cls : {"ZQ_HW_20", "ZQ_HW_25"}) {
    SCOPED_TRACE(cls);
    auto m = model(cls);
    const std::pair<std::function<void()>, const char*> rows[] = {
        {[&] { m->set_pwm(0, 1); }, "/ind.cgi?pwm=1"},
        {[&] { m->set_pwm(J::array({0, 2}), J::array({1, 0})); }, "/ind.cgi?pwm=1&pwm2=0"},
        {[&] { m->set_pwm(3, 1); }, "/ind.cgi?pwm3=1"},
        {[&] { m->set_pwm_duty(0, 50); }, "/ind.cgi?pwmd=500"},
        {[&] { m->set_pwm_duty(J::array({0, 1}), J::array({50, 25})); }, "/ind.cgi?pwmd=500&pwmd1=250"},
        {[&] { m->set_pwm_duty(0, 50.5); }, "/ind.cgi?pwmd=505.0"},
        {[&] { m->set_pwm_duty(J::array({1, 2}), 10); }, "/ind.cgi?pwmd1=100&pwmd2=100"},
        {[&] { m->set_pwm_freq(3, 2600); }, "/ind.cgi?pwmf=2600"},
        {[&] { m->set_ds(3); }, "/ind.cgi?ds=3"},
        {[&] { m->get_ds_id(); }, "/ind.cgi?ds=0 /board.xml"},
        {[&] { m->get_all(); }, "/st0.xml /board.xml /st2.xml"},
    };
    for (const auto& [call, path] : rows) EXPECT_EQ(sent(call), path);
  }
}

// Each unsupported operation throws QuorixUnsupported with a text naming the class and the
// operation, and reaches the server with nothing.
TEST_F(Gen2Commands, UnsupportedOperationsSendNothing) {
  struct Row {
    const char* cls;
    std::function<void(DeviceModel&)> call;
    const char* message;
  };
  const Row rows[] = {
      {"ZQ_HW_20_PS", [](DeviceModel& m) { m.set_pwm(0, 1); }, "ZQ_HW_20_PS does not support controlling PWMs"},
      {"ZQ_HW_25_PS", [](DeviceModel& m) { m.set_pwm_duty(0, 1); }, "ZQ_HW_25_PS does not support controlling PWM duty"},
      {"ZQ_HW_25_PS", [](DeviceModel& m) { m.set_ds(1); }, "ZQ_HW_25_PS does not support setting DSs"},
      {"ZQ_HW_20_PS", [](DeviceModel& m) { m.get_ds_id(); }, "ZQ_HW_20_PS does not support reading DS sensor IDs"},
      {"ZQ_HW_20", [](DeviceModel& m) { m.set_pwm(0); }, "ZQ_HW_20 does not support toggle for command pwm"},
      {"ZQ_HW_25", [](DeviceModel& m) { m.set_pwm_duty(1); }, "ZQ_HW_25 does not support toggle for command pwmd"},
      {"ZQ_HW_20", [](DeviceModel& m) { m.set_var(1, 1); }, "ZQ_HW_20 does not support controlling VARs"},
      {"ZQ_HW_25", [](DeviceModel& m) { m.restart(); }, "ZQ_HW_25 does not support restart command"},
      {"ZQ_HW_25_PS", [](DeviceModel& m) { m.reset_to_defaults(); }, "ZQ_HW_25_PS does not support reset to defaults"},
      {"ZQ_HW_20_PS", [](DeviceModel& m) { m.set_out(0, 1), m.set_out_level(5); },
       "ZQ_HW_20_PS does not support setting the output level"},
  };
  for (const auto& row : rows) {
    auto m = model(row.cls);
    std::string message;
    // The try sits inside the recorded call, so the exception does not escape targets_sent.
    const std::string path = sent([&] {
      try {
        row.call(*m);
      } catch (const QuorixUnsupported& error) {
        message = error.what();
      }
    });
    EXPECT_EQ(message, row.message);
    // The last row switched an output first: only that went out.
    EXPECT_EQ(path, std::string(row.message).ends_with("output level") ? "/outs.cgi?out0=0" : "(nothing)");
  }
}

// ---------------------------------------------------------------------------
// Against zqsim

class Gen2AgainstZqsim : public ::testing::Test {
 protected:
  // One simulator serves the whole suite. Devices 22 and 24 have the negation on, 25 runs 6.12a
  // and so has five sockets, and 26 has an empty DS id and requires credentials.
  static void SetUpTestSuite() {
    zqtest::bypass_proxy_for_all_loopback();
    sim = std::make_unique<zqtest::Zqsim>(std::vector<std::string>{
        "ip=" + zqtest::sim_address(21) + ",hw=2.0,sw=6.12",
        "ip=" + zqtest::sim_address(22) + ",hw=2.0,sw=3.18,negation=1",
        "ip=" + zqtest::sim_address(23) + ",hw=2.5,sw=3.02",
        "ip=" + zqtest::sim_address(24) + ",hw=2.5,sw=6.15,negation=1",
        "ip=" + zqtest::sim_address(25) + ",hw=2.0,sw=6.12a",
        "ip=" + zqtest::sim_address(26) + ",hw=2.0,sw=3.18,dsid=,user=admin,password=pw",
    });
  }
  // Stops the simulator after the last test of the suite.
  static void TearDownTestSuite() { sim.reset(); }

  // The model object that probing creates.
  static std::shared_ptr<DeviceModel> probe(int n, requests::AsyncSession* session = nullptr,
                                            const std::string& user = "", const std::string& password = "") {
    // with_device asks for the model object. Any missing level throws, and the session pointer,
    // null unless given, is attached to the model.
    auto info = get_version(zqtest::sim_address(n), {.username = user, .password = password, .with_device = true});
    if (!info || !info->device_model || !*info->device_model) throw std::runtime_error("no model object");
    auto model = *info->device_model;
    model->session = session;
    return model;
  }

  static std::unique_ptr<zqtest::Zqsim> sim;
  asio::io_context loop;
  // Made fresh for each test from that test's loop, which run_async drives for the asynchronous
  // calls.
  requests::AsyncSession session = requests::get_session(loop.get_executor());
};
std::unique_ptr<zqtest::Zqsim> Gen2AgainstZqsim::sim;

TEST_F(Gen2AgainstZqsim, GetAllReadsTheThreeDocumentsOfEachModelInBothForms) {
  const std::pair<int, const char*> devices[] = {
      {21, "ZQ_HW_20_PS"}, {22, "ZQ_HW_20"}, {23, "ZQ_HW_25"}, {24, "ZQ_HW_25_PS"}, {25, "ZQ_HW_20_PS"}};
  for (auto [n, cls] : devices) {
    SCOPED_TRACE(cls);
    auto model = probe(n, &session);
    EXPECT_EQ(model->class_name(), cls);
    // Discards the requests made while probing, so the check below sees only the two reads.
    sim->new_requests(zqtest::sim_address(n));
    J blocking = model->get_all();
    // Passing true removes the keys that were read, as the checks on r0 and ia0 below show.
    J async = run_async(loop, model->async_get_all(true));
    EXPECT_EQ(sim->new_requests(zqtest::sim_address(n)),
              (std::vector<std::string>{"http:80 GET /st0.xml", "http:80 GET /board.xml", "http:80 GET /st2.xml",
                                        "http:80 GET /st0.xml", "http:80 GET /board.xml", "http:80 GET /st2.xml"}));
    // Every output starts off, whatever the model's inversion and the negation.
    const int outputs = n == 25 ? 5 : 6;
    for (int i = 0; i < outputs; ++i) {
      EXPECT_EQ(blocking[fmt::format("out{}", i)], 0) << i;
      EXPECT_EQ(async[fmt::format("out{}", i)], 0) << i;
    }
    EXPECT_EQ(blocking["software_version"], model->software_version);
    EXPECT_EQ(blocking["hardware_version"], model->hardware_version);
    EXPECT_EQ(blocking["out_negation"], n == 22 || n == 24 ? 1 : 0);
    EXPECT_TRUE(blocking["boardTemp"].is_number_float());
    EXPECT_EQ(blocking["out1_name"], "Łazienka");
    EXPECT_TRUE(blocking.contains("r0")) << "kept in blocking form";
    EXPECT_FALSE(async.contains("ia0")) << "removed with remove_mapped_keys";
    EXPECT_TRUE(async.contains("out0"));
  }
}

// get_all first teaches each object its device's negation, so the commands switch the intended
// way.
TEST_F(Gen2AgainstZqsim, SwitchingANegatedDeviceAndReadingItBack) {
  for (int n : {22, 24}) {
    SCOPED_TRACE(n);
    auto model = probe(n, &session);
    model->get_all();  // learns the negation
    J answer = model->set_out(J::array({1, 3}), 1);
    EXPECT_EQ(answer["out1"], 1);
    EXPECT_EQ(answer["out3"], 1);
    EXPECT_EQ(answer["out2"], 0);
    J read = run_async(loop, model->async_get_all());
    EXPECT_EQ(read["out1"], 1);
    EXPECT_EQ(read["out0"], 0);
    // After turning 1 off and toggling 0, the read shows out0 on, out1 off and out3 still on from
    // before.
    run_async(loop, model->async_set_out(1, 0));
    model->set_out(0);  // toggle
    J again = model->get("/st0.xml");
    EXPECT_EQ(again["out0"], 1);
    EXPECT_EQ(again["out1"], 0);
    EXPECT_EQ(again["out3"], 1);
  }
  // A fresh object that has learned nothing switches the wrong way on a negated device.
  auto naive = probe(22);
  naive->set_out(4, 1);
  EXPECT_EQ(probe(22)->get_all()["out4"], 0);
}

TEST_F(Gen2AgainstZqsim, AsynchronousProbingGivesAModelOnTheSession) {
  // The session pointer given to the asynchronous probe ends up on the model it creates.
  auto info = run_async(loop, async_get_version(zqtest::sim_address(23), {.with_device = true}, &session));
  ASSERT_TRUE(info && info->device_model && *info->device_model);
  auto& model = **info->device_model;
  EXPECT_EQ(model.class_name(), "ZQ_HW_25");
  EXPECT_EQ(model.session, &session);
  EXPECT_EQ(run_async(loop, model.async_get_all())["hostname"], "zqsim-" + zqtest::sim_address(23));
}

TEST_F(Gen2AgainstZqsim, DsIdInBothForms) {
  auto model = probe(23, &session);
  EXPECT_EQ(model->get_ds_id(), "28FF9D2E61160411");
  EXPECT_EQ(run_async(loop, model->async_get_ds_id()), "28FF9D2E61160411");
  // Device 26 has an empty DS id, which both forms report as nullopt; it needs the credentials
  // given here.
  auto none = probe(26, &session, "admin", "pw");
  EXPECT_EQ(none->get_ds_id(), std::nullopt);
  EXPECT_EQ(run_async(loop, none->async_get_ds_id()), std::nullopt);
  // PWM state goes through the device and back.
  model->set_pwm_duty(0, 42.5);
  EXPECT_EQ(model->get("/st0.xml")["pwmDuty0"], 42.5);
}

}  // namespace
