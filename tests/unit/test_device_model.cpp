// The model base: key-table application, hook presence and its messages,
// command composition, get/get_all against a local server in both forms,
// the creation warning and get_device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "http_server.hpp"
#include "log_capture.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "run_async.hpp"

namespace quorixlib {

// Small model classes of the test's own, with a table of every row kind.
class TestModel : public DeviceModel {
  QUORIX_MODEL_CLASS(TestModel, DeviceModel)

 public:
  // The documents that get_all reads, in order. They are public so that a test can swap in a path
  // that never answers.
  std::vector<std::string> paths{"/one.xml", "/two.xml"};
  // A parser hook that is registered by name in the class record. It marks which path it parsed
  // and copies the converted boardTemp into _context, so tests can see that hooks run after
  // conversion.
  void _parse_mark(Document& data, const std::string& path) {
    data["parsed_path"] = path;
    // A hook sees the converted value under the unified name.
    if (data.contains("boardTemp")) _context["last_temp"] = data["boardTemp"];
  }

 protected:
  // Both commands are composed by set_cmd_helper with the prefix "/outs.cgi?". Only the parameter
  // name differs.
  std::string _set_out(const Value& index, const Value& value) override {
    return set_cmd_helper(*this, "/outs.cgi?", "out", index, value);
  }
  std::string _set_pwm(const Value& index, const Value& value) override {
    return set_cmd_helper(*this, "/outs.cgi?", "pwm", index, value);
  }
  std::vector<std::string> _get_all() override { return paths; }
};

// Withdraws _set_out; its table and parsers are inherited.
class TestWithdrawn : public TestModel {
  QUORIX_MODEL_CLASS(TestWithdrawn, TestModel)
};

// Supplies _set_out again below a withdrawal.
class TestResupplied : public TestWithdrawn {
  QUORIX_MODEL_CLASS(TestResupplied, TestWithdrawn)
};

// check_version accepts only hardware 9.9. The mapping holds every row kind: a scalar conversion,
// a list row of six names fed by a 4-bit conversion, two keys (sec4 and t) for the single name
// time, a key mapped to itself, a text row, a whole-number row and a list_map row.
const ModelClass& TestModel::model_class() {
  static const ModelClass record{
      .name = "TestModel",
      .parent = &DeviceModel::base_class(),
      .info = DeviceInfo("Test", DeviceFamily::ZQ, {.extras = {{"number_of_outputs", 6}}}),
      .check_version = [](const Version& hw, const Version&) { return hw == "9.9"; },
      .mapping = KeyTable{{
          {"ia0", "boardTemp", float_div10},
          {"out", std::vector<std::string>{"out0", "out1", "out2", "out3", "out4", "out5"}, strint_to_int_list(4)},
          {"sec4", "time", whole_number},
          {"t", "time", whole_number},
          {"na", "na", text_value},
          {"nm", "hostname", text_value},
          {"cnt", "count", whole_number},
          {"vals", std::vector<std::string>{"v1", "v2"}, list_map(float_div10)},
      }},
      .parsers = std::vector<std::string>{"_parse_mark"},
      .hooks = {{Hook::set_out, true}, {Hook::set_pwm, true}, {Hook::get_all, true}},
      .parser_hooks = {{"_parse_mark", parser_hook(&TestModel::_parse_mark)}},
      .create = create_model<TestModel>,
  };
  // A function-local static is built once, so the parent pointers in derived records stay valid
  // for the whole run.
  return record;
}

const ModelClass& TestWithdrawn::model_class() {
  // Only the name, parent, hooks and factory are given. The info, version check, mapping and
  // parsers come from TestModel's record, as ClassLevelDataIsInheritedUnlessDefined checks.
  static const ModelClass record{
      .name = "TestWithdrawn",
      .parent = &TestModel::model_class(),
      .hooks = {{Hook::set_out, false}},
      .create = create_model<TestWithdrawn>,
  };
  return record;
}

const ModelClass& TestResupplied::model_class() {
  // Mentions set_out again, so for this class the nearest mention supplies the hook despite the
  // parent's withdrawal.
  static const ModelClass record{
      .name = "TestResupplied",
      .parent = &TestWithdrawn::model_class(),
      .hooks = {{Hook::set_out, true}},
      .create = create_model<TestResupplied>,
  };
  return record;
}

}  // namespace quorixlib

namespace {

using namespace quorixlib;
using J = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Key tables

struct TableCase {
  const char* name;
  J document;
  // Keys listed here are neither converted nor removed.
  KeySet skip;
  // Whether device keys that were converted are removed after their unified names are written.
  bool remove;
  // The whole document after processing, in order.
  J expected;  // the whole document after processing, in order
};

class KeyTableApplication : public ::testing::TestWithParam<TableCase> {};

// Each case uses a fresh model and the path "/p". parsed_path is erased because _parse_mark adds
// it on every read. Comparing the dumps checks both the key order and the values.
TEST_P(KeyTableApplication, GivesTheDocument) {
  const auto& c = GetParam();
  TestModel model("127.0.0.1");
  J data = c.document;
  model._get(data, "/p", c.skip, c.remove);
  data.erase("parsed_path");
  EXPECT_EQ(data.dump(), c.expected.dump());
}

// In the list row, "5" is binary 0101 read lowest bit first, which gives out0=1, out1=0, out2=1
// and out3=0. The four bits fill only four of the six names. Where two keys give the name time,
// the one later in the document wins, and a unified name that already exists is replaced in its
// place.
INSTANTIATE_TEST_SUITE_P(
    Base, KeyTableApplication,
    ::testing::Values(
        TableCase{"converted_beside_device_key", {{"ia0", "215"}, {"x", "7"}}, {}, false,
                  {{"ia0", "215"}, {"x", "7"}, {"boardTemp", 21.5}}},
        TableCase{"removal_keeps_unmapped_keys", {{"ia0", "215"}, {"x", "7"}}, {}, true,
                  {{"x", "7"}, {"boardTemp", 21.5}}},
        TableCase{"skipped_key_neither_converted_nor_removed", {{"ia0", "215"}, {"x", "7"}}, {"ia0"}, true,
                  {{"ia0", "215"}, {"x", "7"}}},
        // Four bits for six names: the shorter decides; a list row's key stays.
        TableCase{"list_row_pairs_to_the_shorter", {{"out", "5"}}, {}, true,
                  {{"out", "5"}, {"out0", 1}, {"out1", 0}, {"out2", 1}, {"out3", 0}}},
        TableCase{"list_row_of_list_map", {{"vals", J::array({"215", "-15", "3"})}}, {}, false,
                  {{"vals", J::array({"215", "-15", "3"})}, {"v1", 21.5}, {"v2", -1.5}}},
        TableCase{"same_name_twice_later_key_wins", {{"sec4", "1"}, {"t", "2"}}, {}, false,
                  {{"sec4", "1"}, {"t", "2"}, {"time", 2}}},
        TableCase{"same_name_twice_other_order", {{"t", "2"}, {"sec4", "1"}}, {}, true, {{"time", 1}}},
        TableCase{"key_mapped_to_itself_converted_in_place_and_kept", {{"na", "x"}, {"t", "3"}}, {}, true,
                  {{"na", "x"}, {"time", 3}}},
        // An empty element: a text row keeps it absent; a whole-number row fails (below).
        TableCase{"text_row_on_absent_value_stays_absent", {{"nm", nullptr}}, {}, true, {{"hostname", nullptr}}},
        TableCase{"unified_name_replaces_an_existing_key", {{"time", "old"}, {"t", "9"}}, {}, false,
                  {{"time", 9}, {"t", "9"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceModelBase, ConversionFailureFailsTheWholeDocument) {
  TestModel model("127.0.0.1");
  // Each document fails differently: "21,5" is no number, a null cnt is no whole number, and "x"
  // is no bit string.
  for (J data : {J{{"ia0", "21,5"}, {"t", "1"}}, J{{"cnt", nullptr}}, J{{"out", "x"}}}) {
    J before = data;
    EXPECT_THROW(model._get(data, "/p", {}, true), ConversionError) << before.dump();
    // Conversion finishes before anything is merged, so a failing document is left exactly as it
    // was given.
    EXPECT_EQ(data, before) << "nothing was merged before the failure";
  }
}

TEST(DeviceModelBase, ParserHooksSeeConvertedValuesAndThePath) {
  TestModel model("127.0.0.1");
  J data = {{"ia0", "215"}};
  // The hook sees the real path and the converted value: ia0 "215" divided by 10 gives 21.5.
  model._get(data, "/st2.xml", {}, false);
  EXPECT_EQ(data["parsed_path"], "/st2.xml");
  EXPECT_EQ(model._context["last_temp"], 21.5);
}

TEST(DeviceModelBase, ClassLevelDataIsInheritedUnlessDefined) {
  EXPECT_EQ(TestWithdrawn::info().model, "Test");
  // The inherited version check accepts hardware 9.9 whatever the software version.
  EXPECT_TRUE(TestWithdrawn::check_version("9.9", std::nullopt));
  EXPECT_EQ(&TestWithdrawn::model_class().key_table(), &TestModel::model_class().key_table());
  // The base class has no descriptor and an empty table, and it accepts no versions.
  EXPECT_EQ(DeviceModel::base_class().descriptor(), nullptr);
  EXPECT_EQ(DeviceModel::base_class().key_table().size(), 0u);
  EXPECT_FALSE(DeviceModel::base_class().check("2.0", "6.15"));
}

// Every model of the catalogue: its record names itself, its parser names
// resolve to hooks, and its factory makes an object of that class.
TEST(DeviceModelBase, EveryCatalogueClassIsComplete) {
  // For every catalogue entry, the record's name and descriptor must match the entry, and every
  // parser name must resolve to a hook. An object made by the factory must report the same class
  // name and the same record.
  for (const auto& entry : DEVICE_MODELS()) {
    SCOPED_TRACE(std::string(entry.class_name));
    const ModelClass& cls = entry.model_class;
    EXPECT_EQ(cls.name, entry.class_name);
    EXPECT_EQ(cls.descriptor(), &entry.info);
    for (const auto& name : cls.parser_names()) EXPECT_NE(cls.parser(name), nullptr) << name;
    ASSERT_NE(cls.create, nullptr);
    auto object = cls.create({.host = "127.0.0.1"});
    EXPECT_EQ(object->class_name(), entry.class_name);
    EXPECT_EQ(&object->get_class(), &cls);
  }
}

// ---------------------------------------------------------------------------
// Hooks

TEST(DeviceModelBase, NearestClassThatMentionsAHookDecides) {
  EXPECT_TRUE(TestModel::model_class().supplies(Hook::set_out));
  EXPECT_FALSE(TestWithdrawn::model_class().supplies(Hook::set_out));
  EXPECT_TRUE(TestResupplied::model_class().supplies(Hook::set_out));
  // TestWithdrawn does not mention set_pwm, so it inherits it from TestModel. restart is mentioned
  // by no class in the chain, so it is not supplied.
  EXPECT_TRUE(TestWithdrawn::model_class().supplies(Hook::set_pwm));  // not mentioned: inherited
  EXPECT_FALSE(TestResupplied::model_class().supplies(Hook::restart));  // mentioned nowhere
}

using zqtest::run_async;

// Only QuorixUnsupported is caught, so any other exception fails the test instead of being read as
// a refusal.
std::string unsupported_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const QuorixUnsupported& error) {
    return error.what();
  }
  return "(nothing raised)";
}

TEST(DeviceModelBase, MissingHooksRefuseWithTheirMessagesAndSendNothing) {
  zqtest::bypass_proxy_for_loopback();
  zqtest::HttpServer server;
  // Counts every request the catch-all handler receives, so that the end of the test can prove
  // that no refusal sent anything.
  std::atomic<int> requests_seen{0};
  server.server().Get(".*", [&](const httplib::Request&, httplib::Response& r) {
    ++requests_seen;
    r.set_content("<r/>", "text/xml");
  });
  server.start();
  asio::io_context loop;
  auto session = requests::get_session(loop.get_executor());
  TestWithdrawn model("127.0.0.1", "http", server.port(), "", "", "", "", &session);
  auto blocking = [&](auto op) { return unsupported_message([&] { op(); }); };
  auto async = [&](auto op) { return unsupported_message([&] { run_async(loop, op()); }); };

  // The wording differs between the forms ("PWM duty" in the blocking form against "PWMs duty" in
  // the async form), and each message is pinned exactly.
  const std::pair<std::string, std::string> cases[] = {
      {blocking([&] { model.set_out(1, 1); }), "TestWithdrawn does not support controlling OUTs"},
      {async([&] { return model.async_set_out(1, 1); }), "TestWithdrawn does not support controlling OUTs"},
      {blocking([&] { model.set_pwm_duty(0, 5); }), "TestWithdrawn does not support controlling PWM duty"},
      {async([&] { return model.async_set_pwm_duty(0, 5); }), "TestWithdrawn does not support controlling PWMs duty"},
      {blocking([&] { model.set_pwm_freq(0, 5); }), "TestWithdrawn does not support controlling PWM freq"},
      {async([&] { return model.async_set_pwm_freq(0, 5); }),
       "TestWithdrawn does not support controlling PWMs frequency"},
      {blocking([&] { model.set_var(1, 1); }), "TestWithdrawn does not support controlling VARs"},
      {async([&] { return model.async_set_var(1, 1); }), "TestWithdrawn does not support controlling VARs"},
      {blocking([&] { model.set_ds(1, "28FF"); }), "TestWithdrawn does not support setting DSs"},
      {async([&] { return model.async_set_ds(1, "28FF"); }), "TestWithdrawn does not support setting DSs"},
      {blocking([&] { model.reset_to_defaults(); }), "TestWithdrawn does not support reset to defaults"},
      {async([&] { return model.async_reset_to_defaults(); }), "TestWithdrawn does not support reset to defaults"},
      {blocking([&] { model.restart(); }), "TestWithdrawn does not support restart command"},
      {async([&] { return model.async_restart(); }), "TestWithdrawn does not support restart command"},
      {blocking([&] { model.get_ds_id(); }), "TestWithdrawn does not support reading DS sensor IDs"},
      {blocking([&] { model.set_out_level(5); }), "TestWithdrawn does not support setting the output level"},
      {blocking([&] { model.set_analog_input(1, 2); }), "TestWithdrawn does not support setting analog inputs"},
      // No toggle where the command has none.
      {unsupported_message([&] { set_cmd_helper(model, "/ind.cgi?", "pwm", 3, nullptr, false, false); }),
       "TestWithdrawn does not support toggle for command pwm"},
  };
  // Each row was evaluated while the array was built, so every call has already run by this point.
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  // Every refusal is raised before a request is made.
  EXPECT_EQ(requests_seen, 0);

  // The hook that is there goes out, in both forms.
  model.set_pwm(1, 1);
  run_async(loop, model.async_set_pwm(2));
  EXPECT_EQ(requests_seen, 2);
}

// ---------------------------------------------------------------------------
// Reading against a local server

class BaseAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    zqtest::bypass_proxy_for_loopback();
    // Both one.xml and two.xml hold t, which maps to time. bad.xml fails conversion, /plain is no
    // XML document, and /never gets no answer.
    server.respond("/one.xml", 200, "text/xml", "<r><t>100</t><ia0>215</ia0><a>1</a></r>");
    server.respond("/two.xml", 200, "text/xml", "<r><t>200</t><b>2</b></r>");
    server.respond("/bad.xml", 200, "text/xml", "<r><ia0>warm</ia0></r>");
    server.respond("/plain", 200, "text/plain", "OK");
    server.never_answer("/never");
    server.start();
  }
  zqtest::HttpServer server;
  asio::io_context loop;
  requests::AsyncSession session = requests::get_session(loop.get_executor());
};

TEST_F(BaseAgainstServer, GetAllMergesInOrderInBothForms) {
  TestModel model("127.0.0.1", "http", server.port(), "", "", "", "", &session);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    // true removes the device keys that were mapped, which is why t is gone from the result.
    J merged = async ? run_async(loop, model.async_get_all(true)) : model.get_all(true);
    EXPECT_EQ(merged["time"], 200);  // the later document's
    EXPECT_EQ(merged["boardTemp"], 21.5);
    EXPECT_EQ(merged["a"], "1");
    EXPECT_EQ(merged["b"], "2");
    EXPECT_FALSE(merged.contains("t"));
    // The hook ran for each document, and the last one read sets parsed_path.
    EXPECT_EQ(merged["parsed_path"], "/two.xml");
    EXPECT_TRUE(merged["_ping"].is_number()) << merged.dump();
    // Each name once, where it first came: a later value takes the earlier place.
    std::vector<std::string> keys;
    for (const auto& item : merged.items()) keys.push_back(item.key());
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << merged.dump();
    auto at = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
    EXPECT_LT(at("time"), at("boardTemp"));
    EXPECT_LT(at("boardTemp"), at("b"));
    EXPECT_LT(at("a"), at("b"));
  }
}

// The options of a whole read reach every document: one that does not answer ends the read after
// its own time-out, asked once (the defaults would wait 3 s twice).
TEST_F(BaseAgainstServer, GetAllGivesItsOptionsToEveryDocument) {
  TestModel model("127.0.0.1", "http", server.port(), "", "", "", "", &session);
  // These options must reach each document read, so the mapped key t is removed here as well.
  J merged = model.get_all(GetOptions{.remove_mapped_keys = true, .timeout = 2.0, .retries = 0});
  EXPECT_EQ(merged["boardTemp"], 21.5);
  EXPECT_FALSE(merged.contains("t"));
  model.paths = {"/one.xml", "/never"};
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    const auto start = std::chrono::steady_clock::now();
    // No retries and a 0.4 s time-out, so the document that never answers should end the read
    // quickly.
    GetOptions options{.timeout = 0.4, .retries = 0};
    // (The blocking form names a wait for the answer an unexpected request error.)
    EXPECT_THROW(async ? run_async(loop, model.async_get_all(options)) : model.get_all(options), QuorixRequestError);
    // 2.5 s is well under the 6 s that the default 3 s time-out, asked twice, would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  }
}

TEST_F(BaseAgainstServer, ConversionFailureAndUnparsedAnswers) {
  TestModel model("127.0.0.1", "http", server.port(), "", "", "", "", &session);
  EXPECT_THROW(model.get("/bad.xml"), ConversionError);
  EXPECT_THROW(run_async(loop, model.async_get("/bad.xml")), ConversionError);
  // An answer without a document of keys is an empty document.
  J plain = model.get("/plain");
  // The plain answer yields an empty document, to which only _ping and the hook's parsed_path are
  // added.
  EXPECT_EQ(plain.size(), 2u) << plain.dump();
  EXPECT_TRUE(plain.contains("_ping"));
  EXPECT_EQ(plain["parsed_path"], "/plain");
  // Request errors pass unchanged.
  EXPECT_THROW(model.get("/missing"), QuorixRequestNotFound);
}

TEST(DeviceModelBase, AsyncWithoutSessionFailsAsARequestError) {
  // There is no session, and nothing listens on the port. The request error is expected from the
  // missing session.
  TestModel model("127.0.0.1", "http", zqtest::unused_port());
  asio::io_context loop;
  EXPECT_THROW(run_async(loop, model.async_get("/one.xml")), QuorixRequestError);
}

// ---------------------------------------------------------------------------
// Commands

TEST(SetCmdHelper, ComposesItems) {
  TestModel model("127.0.0.1");
  struct Case {
    J index, value;
    bool negation;
    std::string expected;
  };
  // Several rules are shown here. One value given for a list of indexes is repeated for each.
  // Lists of different lengths pair up to the shorter one. Negation swaps 1 and 0. A null value
  // makes a toggle such as out=out3, which ignores negation.
  const Case cases[] = {
      {1, 1, false, "/outs.cgi?out1=1"},
      {J::array({0, 2}), J::array({1, 0}), false, "/outs.cgi?out0=1&out2=0"},
      {J::array({0, 2}), 1, false, "/outs.cgi?out0=1&out2=1"},
      {J::array({0, 1, 2}), 1, true, "/outs.cgi?out0=0&out1=0&out2=0"},
      {J::array({0, 2}), nullptr, false, "/outs.cgi?out=out0&out=out2"},
      {3, nullptr, false, "/outs.cgi?out=out3"},
      {3, nullptr, true, "/outs.cgi?out=out3"},  // a toggle takes no negation
      {J::array({0, 1, 2}), J::array({1, 0}), false, "/outs.cgi?out0=1&out1=0"},
      {J::array({0, 1}), J::array({1, 0}), true, "/outs.cgi?out0=0&out1=1"},
      {0, 50.5, false, "/outs.cgi?out0=50.5"},
      {0, 505.0, false, "/outs.cgi?out0=505.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set_cmd_helper(model, "/outs.cgi?", "out", c.index, c.value, c.negation), c.expected)
        << c.index.dump() << " " << c.value.dump();
  // The last flag set to false forbids a toggle, so a null value is refused.
  EXPECT_THROW(set_cmd_helper(model, "/outs.cgi?", "out", 3, nullptr, false, false), QuorixUnsupported);
  // Other formats: every placeholder replaced as often as it occurs.
  EXPECT_EQ(set_cmd_helper(model, "/stm.cgi?", "pwmd", J::array({0, 2}), 50, false, false, "{cmd_param}={index}{value}"),
            "/stm.cgi?pwmd=050&pwmd=250");
  // Every placeholder in the format is replaced: ds with index 3 and value 28FF01 gives
  // ds=3:28FF01.
  EXPECT_EQ(set_cmd_helper(model, "/x?", "ds", 3, "28FF01", false, false, "{cmd_param}={index}:{value}"),
            "/x?ds=3:28FF01");
  // A placeholder that occurs twice is replaced both times.
  EXPECT_EQ(set_cmd_helper(model, "/x?", "p", 1, 2, false, true, "{cmd_param}{index}{cmd_param}={value}"),
            "/x?p1p=2");
}

TEST(SetCmdHelper, NumbersAsCommandsWriteThem) {
  // The 1e20 case shows that large doubles are written in full with ".0", not in exponent form.
  // true is written as 1, and 0.1+0.2 shows its full digits rather than being rounded to 0.3.
  const std::pair<J, std::string> cases[] = {
      {7, "7"},       {-3, "-3"},       {50.5, "50.5"},        {505.0, "505.0"}, {0.1, "0.1"},
      {-0.5, "-0.5"}, {7.46, "7.46"},   {1e20, "100000000000000000000.0"}, {"ABC", "ABC"}, {true, "1"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(command_text(value), text) << value.dump();
}

TEST(ApplyIndexOffset, ShiftsNumbersAndLists) {
  EXPECT_EQ(apply_index_offset(J::array({1, 2, 3}), -1), J::array({0, 1, 2}));
  EXPECT_EQ(apply_index_offset(5, -1), 4);
  EXPECT_EQ(apply_index_offset(5), 5);
  // int_mul does not round up to the nearest integer: 0.29 times 100 gives 28, while 1.5 gives
  // 150.
  auto hundredths = [](const J& v, const J&) { return J(int_mul(v, 100)); };
  EXPECT_EQ(apply_index_offset(J::array({1.5, 0.29}), nullptr, hundredths), J::array({150, 28}));
}

// ---------------------------------------------------------------------------
// Creation and get_device

TEST(DeviceModelBase, HttpsOnAnotherPortWarns) {
  // The exact warning text that the constructor logs when https is used on any port but 443.
  const std::string text = "Devices (ZQ3.X, ZQ4.X, ovPDU) always use port 443 for https. You are about to use 8443.";
  {
    zqtest::LogCapture log;
    TestModel model("127.0.0.1", "https", 8443);
    EXPECT_EQ(log.messages("WARNING"), std::vector<std::string>{text});
  }
  // Neither https on 443 nor http on 8443 logs anything.
  for (auto [schema, port] : {std::pair{"https", 443}, std::pair{"http", 8443}}) {
    zqtest::LogCapture log;
    TestModel model("127.0.0.1", schema, port);
    EXPECT_TRUE(log.records().empty()) << schema << " " << port;
  }
}

TEST(GetDevice, CreatesTheFirstFittingClass) {
  asio::io_context loop;
  auto session = requests::get_session(loop.get_executor());
  // The arguments are hardware version, software version, host, schema, port, user, password and
  // session. All of them must end up on the model, and its _context must start empty.
  auto model = get_device("2.0", "6.15", "10.0.0.7", "https", 443, "admin", "pw", &session);
  ASSERT_NE(model, nullptr);
  // For hardware 2.0 with software 6.15, the class chosen is ZQ_HW_25_PS, the first catalogue
  // entry whose check fits.
  EXPECT_EQ(model->class_name(), "ZQ_HW_25_PS");
  EXPECT_NE(dynamic_cast<ZQ_HW_25_PS*>(model.get()), nullptr);
  EXPECT_EQ(model->host, "10.0.0.7");
  EXPECT_EQ(model->schema, "https");
  EXPECT_EQ(model->port, 443);
  EXPECT_EQ(model->username, "admin");
  EXPECT_EQ(model->password, "pw");
  EXPECT_EQ(model->hardware_version, "2.0");
  EXPECT_EQ(model->software_version, "6.15");
  EXPECT_EQ(model->session, &session);
  EXPECT_TRUE(model->_context.empty());

  // get_device returns null when no class accepts the versions, including when both versions are
  // absent.
  EXPECT_EQ(get_device("3.10", "1.0", "h"), nullptr);
  EXPECT_EQ(get_device(std::nullopt, std::nullopt, "h"), nullptr);
  // The hardware version alone decides among these classes when the software version is 1.5EM.
  const std::pair<const char*, const char*> classes[] = {{"1.0", "ZQ_EM"}, {"3.0", "ZQ_HW_30"}, {"4.0", "ZQ_HW_40"}};
  for (auto [hw, name] : classes) EXPECT_EQ(get_device(hw, "1.5EM", "h")->class_name(), name);
}

TEST(Conversions, TextAndFlagValuesAndListMapOfAnyConversion) {
  EXPECT_EQ(text_value("abc"), "abc");
  EXPECT_EQ(text_value(12), "12");
  EXPECT_EQ(text_value(1.5), "1.5");
  EXPECT_TRUE(text_value(nullptr).is_null());
  // Text "1" and "on" count as true, while "0", the empty text and null count as false. Numbers
  // and bools are read by their own truth.
  const std::pair<J, bool> flags[] = {{"1", true},  {"on", true},  {"0", false}, {"", false},
                                      {nullptr, false}, {1, true}, {0, false},  {true, true}};
  for (const auto& [value, flag] : flags) EXPECT_EQ(flag_value(value), flag) << value.dump();
  EXPECT_EQ(list_map(float_div10)(J::array({"215", 5})), J::array({21.5, 0.5}));
  // list_map gives back the same object for the same conversion, so the two addresses are equal.
  EXPECT_EQ(&list_map(float_div10), &list_map(float_div10));
  EXPECT_EQ(list_map(int_inverted)(J::array({"0", "1"})), J::array({1, 0}));
  // One row type holds every kind of conversion.
  const Format formats[] = {float_div10, int_inverted, whole_number, strint_to_int_list(2), list_map(up_to_int)};
  EXPECT_EQ(formats[0]("215"), 21.5);
  EXPECT_EQ(formats[1]("0"), 1);
  EXPECT_EQ(formats[3]("1"), J::array({1, 0}));
  EXPECT_EQ(formats[4](J::array({"up", "down"})), J::array({1, 0}));
}

}  // namespace
