// What the models refuse to send, and how they report documents they cannot
// use: values that would change a command's query, lists where one value
// goes, numbers beyond what a command writes (all refused before anything is
// sent, as a recording server sees), reads that fail naming the document's
// path and key, the report of answers that hold no document, and the DC/DC
// converter's two outputs against zqsim.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "http_server.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/text.hpp"
#include "run_async.hpp"
#include "zqsim.hpp"

namespace {

using namespace quorixlib;
using J = nlohmann::ordered_json;
using zqtest::run_async;

// Looks the class up by its catalogue name in DEVICE_MODELS() and builds it through that entry's
// factory, always for host 127.0.0.1. The port defaults to 80, the versions to empty and the
// session to none. A name that matches no entry throws std::logic_error, so a misspelled class
// fails the test loudly instead of yielding a null model.
std::unique_ptr<DeviceModel> cv_model(const std::string& cls, int port = 80, const std::string& hw = "",
                                      const std::string& sw = "", requests::AsyncSession* session = nullptr) {
  for (const auto& entry : DEVICE_MODELS())
    if (entry.class_name == cls)
      return entry.model_class.create(
          {.host = "127.0.0.1", .port = port, .hardware_version = hw, .software_version = sw, .session = session});
  throw std::logic_error("no class " + cls);
}

// The message of the QuorixValueError that `call` raises; "(none)" when it raises none.
std::string cv_refusal(const std::function<void()>& call) {
  // Only QuorixValueError is caught here. Any other exception leaves this helper and fails the
  // calling test, so a refusal of the wrong kind is not mistaken for the expected one.
  try {
    call();
  } catch (const QuorixValueError& error) {
    return error.what();
  }
  return "(none)";
}

// Gives each test a recording server that answers every GET with a small JSON body. sent(call)
// returns the targets that server saw while call ran, or "(nothing)" when it saw none. Models made
// through model() are bound to that server's port and to this fixture's session, so both the
// blocking and the asynchronous forms reach it.
class CommandValues : public ::testing::Test {
 protected:
  void SetUp() override {
    zqtest::bypass_proxy_for_loopback();
    // The server is started here, before any model is made, because model() reads server.port().
    server.record_gets("application/json", R"({"status":"ok"})").start();
  }
  std::string sent(const std::function<void()>& call) { return server.targets_sent(call); }
  std::unique_ptr<DeviceModel> model(const std::string& cls, const std::string& sw = "") {
    return cv_model(cls, server.port(), "", sw, &session);
  }
  zqtest::HttpServer server;
  asio::io_context loop;
  // The session is built from the loop's executor, so it must be declared after loop. Members are
  // constructed in declaration order and destroyed in reverse, which keeps the loop alive for as
  // long as the session is.
  requests::AsyncSession session = requests::get_session(loop.get_executor());
};

TEST_F(CommandValues, TextsThatWouldChangeTheQueryAreRefusedUnsent) {
  struct Bad {
    std::string text, shown, why;
  };
  // Each row holds the raw text, the text as the message quotes it (escaped, so a newline shows as
  // \n) and the reason the message gives.
  const Bad bad[] = {
      {"X&var3=1", "'X&var3=1'", "'&'"},  {"a#b", "'a#b'", "'#'"},       {"a b", "'a b'", "a blank"},
      {"a=b", "'a=b'", "'='"},            {"a?b", "'a?b'", "'?'"},       {"50%", "'50%'", "'%'"},
      {"a+b", "'a+b'", "'+'"},            {"a\nb", "'a\\nb'", "a control character"},
      {"Łódź", "'Łódź'", "a character outside ASCII"},
  };
  auto refusals = [&] {
    for (const char* cls : {"ZQ_HW_35", "ZQ_HW_40"}) {
      auto m = model(cls);
      for (const auto& b : bad) {
        SCOPED_TRACE(std::string(cls) + " " + b.shown);
        // For example, "a b" gives "the value 'a b' cannot be sent: a blank would change the
        // command".
        const std::string changes = "the value " + b.shown + " cannot be sent: " + b.why + " would change the command";
        // A variable's value: any text goes through the same gate.
        EXPECT_EQ(cv_refusal([&] { m->set_var(1, b.text); }), changes);
        EXPECT_EQ(cv_refusal([&] { run_async(loop, m->async_set_var(1, b.text)); }), changes);
        // A DS sensor ID is its hex digits, whatever the generation.
        const std::string not_an_id = b.shown + " is not a DS sensor ID: an ID is its hex digits (28FF4C6A711603B2)";
        // A DS ID is checked as hex digits first, so every bad text, even "a=b", gets the DS
        // message and not the query-character one.
        EXPECT_EQ(cv_refusal([&] { m->set_ds(2, b.text); }), not_an_id);
        EXPECT_EQ(cv_refusal([&] { run_async(loop, m->async_set_ds(2, b.text)); }), not_an_id);
      }
    }
    // Only the fact of a refusal is checked on this model, not its wording. The number 28 is
    // refused because an ID must be text, and "28FG" is refused because G is no hex digit.
    auto board = model("ZQ_HW_20");
    EXPECT_NE(cv_refusal([&] { board->set_ds(3, "X&var3=1"); }), "(none)");
    EXPECT_NE(cv_refusal([&] { board->set_ds(3, 28); }), "(none)") << "an ID is a text";
    EXPECT_NE(cv_refusal([&] { board->set_ds(3, "28FG"); }), "(none)");
  };
  EXPECT_EQ(sent(refusals), "(nothing)");

  // Valid IDs go out with their letter case unchanged. The list form pairs each index with its ID
  // in one request joined by '&', and sent() separates the two requests with a blank.
  auto zq = model("ZQ_HW_40");
  EXPECT_EQ(sent([&] {
              zq->set_ds(2, "28ff4c6a711603B2");
              zq->set_ds(J::array({1, 2}), J::array({"28FF", "28AA"}));
            }),
            "/api/v1/save/?dsID2=28ff4c6a711603B2 /api/v1/save/?dsID1=28FF&dsID2=28AA");
}

TEST_F(CommandValues, OneIndexTakesOneValue) {
  const J pair = J::array({1, 0});
  // The messages name the index as the command writes it: analog input 2 on ZQ_HW_35 appears as
  // sensor 1.
  const std::pair<std::string, std::function<void()>> calls[] = {
      {"one index takes one value: out 1 was given the list [1,0]", [&] { model("ZQ_HW_40")->set_out(1, pair); }},
      {"one index takes one value: out 1 was given the list [1,0]",
       [&] { run_async(loop, model("ZQ_HW_40")->async_set_out(1, pair)); }},
      {"one index takes one value: out 1 was given the list [1,0]", [&] { model("ZQ_HW_35")->set_out(1, pair); }},
      {"one index takes one value: pwmd 0 was given the list [50,25]",
       [&] { model("ZQ_HW_35")->set_pwm_duty(0, J::array({50, 25})); }},
      {"one index takes one value: sensor 1 was given the list [3,4]",
       [&] { model("ZQ_HW_35")->set_analog_input(2, J::array({3, 4})); }},
      {"one index takes one value: out 1 was given the list [1,0]", [&] { model("ZQ_HW_20")->set_out(1, pair); }},
      // Commands written without the helper: one value, or none at all.
      {"the value [2600,3000] is not one value: a command takes a number or a text here",
       [&] { model("ZQ_HW_20")->set_pwm_freq(0, J::array({2600, 3000})); }},
      {"the value [1,2] is not one value: a command takes a number or a text here",
       [&] { model("ZQ_HW_20")->set_ds(J::array({1, 2})); }},
      {"the value [5000,6000] is not one value: a command takes a number or a text here",
       [&] { model("ZQ_HW_40")->set_pwm_freq(1, J::array({5000, 6000})); }},
      {"the level [1,2] is not one finite number", [&] { model("ZQ_EM")->set_out_level(J::array({1, 2})); }},
  };
  // The refusal check runs inside sent(), so a single row checks both the exact message and that
  // no request went out.
  for (const auto& [message, call] : calls)
    EXPECT_EQ(sent([&] { EXPECT_EQ(cv_refusal(call), message); }), "(nothing)");
}

TEST_F(CommandValues, NumbersBeyondWhatACommandWritesAreRefusedWithTheirRange) {
  // The lowest int64_t. Shifting it by -1 to the index a command writes would overflow, which is
  // why the var and analog index rows refuse it.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The multiplier travels in hundredths, so its range is the int64_t range divided by 100. For
  // example, 9e16 becomes 9e18, just under the int64_t maximum of about 9.22e18, and is sent; 1e20
  // would be 1e22, which is outside the range.
  const std::string multiplier_range = "so it lies from -92233720368547758.08 to 92233720368547758.07";
  const std::pair<std::string, std::function<void()>> calls[] = {
      {"the multiplier 1e+20 is out of range: it travels in hundredths, " + multiplier_range,
       [&] { model("ZQ_HW_35")->set_analog_input(2, 5, nullptr, 1e20); }},
      {"the multiplier 1e+20 is out of range: it travels in hundredths, " + multiplier_range,
       [&] { run_async(loop, model("ZQ_HW_30")->async_set_analog_input(2, 5, -100, 1e20)); }},
      {"the index -9223372036854775808 is out of range: shifted by -1 it leaves the whole numbers a command can "
       "write (-9223372036854775808 to 9223372036854775807)",
       [&] { model("ZQ_HW_35")->set_var(kMin, 1); }},
      {"the index -9223372036854775808 is out of range: shifted by -1 it leaves the whole numbers a command can "
       "write (-9223372036854775808 to 9223372036854775807)",
       [&] { model("ZQ_HW_35")->set_analog_input(J::array({1, kMin}), 5); }},
      {"the level inf is not one finite number",
       [&] { model("ZQ_EM")->set_out_level(std::numeric_limits<double>::infinity()); }},
  };
  for (const auto& [message, call] : calls)
    EXPECT_EQ(sent([&] { EXPECT_EQ(cv_refusal(call), message); }), "(nothing)");

  // The edges themselves go out as the numbers they are.
  EXPECT_EQ(sent([&] { model("ZQ_HW_35")->set_analog_input(1, 5, nullptr, 9e16); }),
            "/inpa.cgi?sensor=05&multiplier=09000000000000000000");
}

// A duty is a percentage on every generation, in both forms: anything
// outside 0 to 100, or no finite number, is refused with the range and
// nothing is sent; the edges go out.
TEST_F(CommandValues, DutiesOutsideZeroToHundredAreRefusedOnEveryGeneration) {
  // Each value fails in its own way. Two are too large (an int64_t and 1e20), 100.5 lies just
  // above 100, and -0.5 and -1 lie below 0. NaN and infinity are not finite, "abc" is no number,
  // and the list's second element, 101, is out of range.
  const J values[] = {std::int64_t{1'000'000'000'000'000'000}, 1e20, 100.5, -0.5, std::int64_t{-1},
                      std::nan(""), std::numeric_limits<double>::infinity(), "abc", J::array({50, 101})};
  // The same duty rules are checked on every generation listed here, in the blocking and the
  // asynchronous form.
  for (const char* cls : {"ZQ_HW_20", "ZQ_HW_25", "ZQ_HW_30", "ZQ_HW_35", "ZQ_HW_40", "ZQ_EM"}) {
    auto m = model(cls);
    for (const auto& value : values) {
      SCOPED_TRACE(std::string(cls) + " " + value.dump());
      // A list value is given an index list of the same length, so that it is the duty itself, and
      // not an index-value mismatch, that gets refused.
      const J index = value.is_array() ? J::array({1, 2}) : J(1);
      // For the list, the message shows the offending element (101) rather than the whole list,
      // since 50 is in range. shown_value formats it the way the library does.
      const J shown = value.is_array() ? value[1] : value;
      const std::string message =
          "the duty " + quorixlib::shown_value(shown) + " is out of range: a duty is a percentage from 0 to 100";
      EXPECT_EQ(sent([&] { EXPECT_EQ(cv_refusal([&] { m->set_pwm_duty(index, value); }), message); }), "(nothing)");
      EXPECT_EQ(sent([&] {
                  EXPECT_EQ(cv_refusal([&] { run_async(loop, m->async_set_pwm_duty(index, value)); }), message);
                }),
                "(nothing)");
    }
  }
  // The edges 0 and 100 are accepted, and both items go out in one request.
  EXPECT_EQ(sent([&] { model("ZQ_HW_20")->set_pwm_duty(J::array({0, 1}), J::array({0, 100})); }),
            "/ind.cgi?pwmd=0&pwmd1=1000");
  // A double stays a double in the command: 100.0 is written as "100.0", not as "100".
  EXPECT_EQ(sent([&] { model("ZQ_HW_40")->set_pwm_duty(3, 100.0); }), "/api/v1/save/?pwmDuty3=100.0");
}

// Device text as the messages and the command line show it: one line, and
// every byte that is not plain text visible.
TEST(EscapedText, StaysOnOneLineAndShowsWhatItHolds) {
  // The fourth case builds its string with an explicit length of 20, because the C-string
  // constructor would stop at the embedded NUL byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain Łódź 28FF", "plain Łódź 28FF"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0bel\x07" "esc\x1b[31mdel\x7f", 20), "nul\\x00bel\\x07esc\\x1B[31mdel\\x7F"},
      {"next\xC2\x85line", "next\\u0085line"},               // C1 control NEL
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},                       // no UTF-8
  };
  // Valid non-ASCII UTF-8 such as Łódź passes through unchanged. Control characters, the backslash
  // and invalid bytes become visible escapes, so the result stays on one line.
  for (const auto& [raw, shown] : cases) EXPECT_EQ(text::escaped(raw), shown);
}

// Text from devices is checked and mended a word of ASCII at a time: a
// character or a broken byte on either side of a word's edge is still seen.
TEST(Utf8Text, BrokenBytesAreFoundWhereverTheyFallInARunOfAscii) {
  // The lengths straddle 8 and 16, so the multibyte sequences begin before, exactly at and just
  // after a word boundary of the ASCII scan.
  for (std::size_t ascii : {0, 1, 7, 8, 9, 15, 16, 17}) {
    const std::string before(ascii, 'a');
    const std::string after = "tail";
    SCOPED_TRACE(ascii);
    EXPECT_TRUE(text::is_valid_utf8(before + "\xC5\x81\xC3\xB3" "d\xC5\xBA" + after));
    EXPECT_TRUE(text::is_valid_utf8(before + "\xF0\x9F\x94\x8C" + after));
    EXPECT_FALSE(text::is_valid_utf8(before + "\xFF" + after));
    // A lead byte with nothing after it is invalid even at the very end of the text.
    EXPECT_FALSE(text::is_valid_utf8(before + "\xC5"));  // cut at the end
    EXPECT_FALSE(text::is_valid_utf8(before + "\xED\xA0\x80" + after));  // a surrogate
    EXPECT_EQ(text::valid_utf8(before + "\xC5\x81" + after, text::InvalidUtf8::drop), before + "\xC5\x81" + after);
    // With replace, the single bad byte becomes the three-byte replacement character while
    // everything around it is kept.
    EXPECT_EQ(text::valid_utf8(before + "\xFF" + after, text::InvalidUtf8::replace), before + "\xEF\xBF\xBD" + after);
    // With drop, both the lone lead byte and the stray continuation byte at the end are removed,
    // leaving just the two ASCII runs joined.
    EXPECT_EQ(text::valid_utf8(before + "\xC3" + after + "\x80", text::InvalidUtf8::drop), before + after);
  }
}

// ---------------------------------------------------------------------------
// Documents the models cannot read

TEST(DocumentErrors, ConversionFailuresNameThePathAndTheKey) {
  struct Case {
    std::string cls, sw, path;
    J document;
    std::string message;
  };
  // Each case pairs a class and software version with a document that holds one value its
  // conversion cannot read. The message is expected to name the key and the path, and to quote the
  // value escaped.
  const Case cases[] = {
      {"ZQ_HW_20", "3.18", "/st0.xml", {{"ia0", "warm"}}, "cannot read ia0 of /st0.xml: not a number: 'warm'"},
      {"ZQ_HW_35", "1.40", "/json/all.json", {{"out", 1}, {"outnn", "x"}},
       "cannot read outnn of /json/all.json: not a whole number: 'x'"},
      {"ZQ_HW_35", "1.50", "/json/all.json", {{"diff1", "x\ny"}},
       "cannot read diff1 of /json/all.json: not a number: 'x\\ny'"},
      {"ZQ_HW_35", "1.60", "/json/all.json", {{"customReadings", {1, "two"}}},
       "cannot read customReadings of /json/all.json: not a number: 'two'"},
      {"ZQ_HW_40", "1.2", "/api/v1/read/status/?outValues", {{"out1", "on"}},
       "cannot read out1 of /api/v1/read/status/?outValues: not a whole number: 'on'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The hardware version follows the class: 2.0 for ZQ_HW_20, 3.5 for ZQ_HW_35, and 4.0
    // otherwise.
    auto m = cv_model(c.cls, 80, c.cls == "ZQ_HW_20" ? "2.0" : c.cls == "ZQ_HW_35" ? "3.5" : "4.0", c.sw);
    J data = c.document;
    try {
      // The call uses no skipped keys and no removal. It must throw ConversionError, and any other
      // exception type leaves the loop and fails the test.
      m->_get(data, c.path, {}, false);
      ADD_FAILURE() << "the read went through";
    } catch (const ConversionError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(DocumentErrors, ListsTheModelCannotUseRaiseTheirOwnKind) {
  auto m = cv_model("ZQ_HW_35", 80, "3.5", "1.40");
  // "1*2" holds two selectors where the model needs three. That is a document it cannot use rather
  // than a value it cannot convert, so it raises QuorixDocumentError.
  J data = {{"diff1", 5}, {"diffsel", "1*2"}};
  try {
    m->_get(data, "/json/all.json", {}, false);
    ADD_FAILURE() << "the read went through";
  } catch (const QuorixDocumentError& error) {
    EXPECT_EQ(std::string(error.what()),
              "cannot read diffsel of /json/all.json: it holds 2 selectors where 3 are needed");
  }
}

// A third-generation device whose documents hold nothing usable: the reads
// go on with empty documents, and the report says which and why.
TEST(DocumentReports, AnswersWithoutADocumentAreReportedInBothForms) {
  zqtest::bypass_proxy_for_loopback();
  zqtest::HttpServer server;
  // Each document is unusable in a different way: a JSON array, an HTML page, and a content type
  // whose charset parameter the blocking client does not accept.
  server.respond("/json/all.json", 200, "application/json", "[1,2]");
  server.respond("/json/pwmpid.json", 200, "text/html", "<html><body>Login</body></html>");
  server.respond("/json/events_per.json", 200, "application/json; charset=utf-8", R"({"eventVariables":2})");
  server.start();
  asio::io_context loop;
  requests::AsyncSession session = requests::get_session(loop.get_executor());
  // The session is given so that the same model can also read asynchronously through this loop.
  auto m = cv_model("ZQ_HW_35", server.port(), "3.5", "1.40", &session);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"/json/all.json", "the answer is JSON a list, not a document (an object)"},
      {"/json/pwmpid.json", "the answer is an HTML page, not a document"},
      {"/json/events_per.json",
       "the answer's content type 'application/json; charset=utf-8' is not one the library reads (application/json, "
       "text/xml)"},
  };
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    std::vector<DocumentReport> report;
    // The report gets one entry per document path. Its problem text is empty where the document
    // could be used.
    const J merged = async ? run_async(loop, m->async_get_all(true, &report)) : m->get_all(true, &report);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : report) got.emplace_back(r.path, r.problem);
    auto want = expected;
    // The asynchronous client reads a JSON answer whatever its parameters.
    if (async) want.back().second = "";
    EXPECT_EQ(got, want);
    if (async) {
      EXPECT_EQ(merged["event2"], 1) << merged.dump();
    } else {
      // In the blocking form no document was used, so only the _ping key that every read adds is
      // left.
      EXPECT_EQ(merged.size(), 1u) << merged.dump();  // _ping alone
    }
  }
  // A document of keys is usable.
  zqtest::HttpServer good;
  good.respond("/json/all.json", 200, "application/json", R"({"tem":2534})");
  good.respond("/json/pwmpid.json", 200, "application/json", "{}");
  good.respond("/json/events_per.json", 200, "application/json", R"({"eventVariables":2})");
  good.start();
  // No session is needed here, since only the blocking form is used.
  auto fine = cv_model("ZQ_HW_35", good.port(), "3.5", "1.40");
  std::vector<DocumentReport> report;
  // tem 2534 is read as 25.34 under the name boardTemp. The report still lists all three
  // documents, each with an empty problem.
  EXPECT_EQ(fine->get_all(false, &report)["boardTemp"], 25.34);
  ASSERT_EQ(report.size(), 3u);
  for (const auto& r : report) EXPECT_EQ(r.problem, "") << r.path;
}

// ---------------------------------------------------------------------------
// The DC/DC converter has the two outputs zqsim gives it

TEST(DcdcOutputs, OnlyTheConvertersTwoOutputsEvenWhenNegated) {
  auto offline = cv_model("ZQ_HW_35_DCDC", 80, "3.5", "1.50dcdc");
  J data = {{"out", 2}, {"outnn", 1}};
  // Only out0 and out1 are written from out and outnn. No keys appear for the outputs the
  // converter lacks.
  offline->_get(data, "/json/all.json", {}, true);
  EXPECT_EQ(data["out0"], 1);
  EXPECT_EQ(data["out1"], 0);
  for (const char* absent : {"out2", "out3", "out4", "out5"}) EXPECT_FALSE(data.contains(absent)) << data.dump();

  zqtest::bypass_proxy_for_all_loopback();
  const std::string ip = zqtest::sim_address(91);
  // zqsim runs one DC/DC converter with negation enabled, and get_device picks the class from the
  // hardware and software versions.
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.50dcdc,negation=1"});
  auto device = get_device("3.5", "1.50dcdc", ip);
  ASSERT_TRUE(device);
  J all = device->get_all(true);
  EXPECT_EQ(all["out0"], 1) << all.dump();  // zqsim's output 0 is on, reported inverted
  EXPECT_EQ(all["out1"], 0);
  EXPECT_FALSE(all.contains("out2")) << all.dump();
  // Switching output 1 on is checked by reading every document again.
  device->set_out(1, 1);
  all = device->get_all(true);
  EXPECT_EQ(all["out1"], 1);
  EXPECT_FALSE(all.contains("out5"));
}

}  // namespace
