// `set` refuses values that no command should carry, and `status` tells
// what it could not read: the real zqtools against zqsim's devices and
// against stand-in servers that serve broken documents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "process.hpp"
#include "zqsim.hpp"

namespace {

using zqtest::run_zqtools;
using zqtest::sim_address;

class CliValues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zqtest::bypass_proxy_for_all_loopback();
    sim = std::make_unique<zqtest::Zqsim>(std::vector<std::string>{
        "ip=" + sim_address(81) + ",hw=2.0,sw=3.18",
        "ip=" + sim_address(82) + ",hw=3.5,sw=1.49",
    });
  }
  static void TearDownTestSuite() { sim.reset(); }
  static std::unique_ptr<zqtest::Zqsim> sim;
};
std::unique_ptr<zqtest::Zqsim> CliValues::sim;

TEST_F(CliValues, SetRefusesValuesNoCommandCarries) {
  const std::string board = sim_address(81), zq35 = sim_address(82);
  struct Row {
    std::vector<std::string> args;  // after "set HOST"
    std::string host;
    std::string err;
    bool probed;  // refused by the device's model, after identifying it
  };
  const std::string whole_range = "from -9223372036854775808 to 9223372036854775807";
  const Row rows[] = {
      {{"ds", "2", "X&var3=1"}, zq35,
       "error: 'X&var3=1' is not a DS sensor ID: an ID is its hex digits (28FF4C6A711603B2)\n", false},
      {{"ds", "2", "a#b"}, zq35, "error: 'a#b' is not a DS sensor ID", false},
      {{"ds", "2", "a b"}, board, "error: 'a b' is not a DS sensor ID", false},
      {{"ds", "2", "28FF\n"}, board, "error: '28FF\\n' is not a DS sensor ID", false},
      {{"out", "1", "1,0"}, zq35, "error: one INDEX takes one VALUE, not the list [1,0]\n", false},
      {{"duty", "0", "50,25"}, board, "error: one INDEX takes one VALUE, not the list [50,25]\n", false},
      {{"analog", "2", "5,6", "0"}, zq35, "error: one INDEX takes one SENSOR, not the list [5,6]\n", false},
      {{"level", "1,2"}, zq35, "error: level takes one VALUE, not the list 1,2\n", false},
      {{"var", "1", "99999999999999999999"}, zq35,
       "error: VALUE must be a whole number " + whole_range + ": '99999999999999999999'\n", false},
      {{"out", "-9223372036854775809"}, zq35,
       "error: INDEX must be a whole number " + whole_range + ": '-9223372036854775809'\n", false},
      {{"level", "nan"}, zq35, "error: VALUE must be a number: 'nan'\n", false},
      // A duty is a percentage whatever the model: refused before the device is asked.
      {{"duty", "0", "1000000000000000000"}, board,
       "error: the duty 1000000000000000000 is out of range: a duty is a percentage from 0 to 100\n", false},
      {{"duty", "1", "-0.5"}, zq35, "error: the duty -0.5 is out of range: a duty is a percentage from 0 to 100\n",
       false},
      // What the command can carry depends on the model: refused after the probe, before the command.
      {{"analog", "2", "5", "0", "100000000000000000000"}, zq35,
       "error: the multiplier 1e+20 is out of range: it travels in hundredths", true},
      {{"var", "-9223372036854775808", "1"}, zq35, "error: the index -9223372036854775808 is out of range", true},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"set", row.host};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(args[2] + " " + args[3]);
    sim->new_requests(row.host);
    auto result = run_zqtools(args);
    EXPECT_EQ(result.exit_code, 2) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(row.err)) << result.err;
    const auto sent = sim->new_requests(row.host);
    if (!row.probed) {
      EXPECT_EQ(sent, std::vector<std::string>{});
    }
    EXPECT_FALSE(sent.empty() && row.probed) << "the device was identified first";
    for (const auto& request : sent) {
      // Probing reads version documents; no command reached the device.
      EXPECT_EQ(request.find(".cgi"), std::string::npos) << request;
    }
  }
  // The values that are fine still go out.
  ASSERT_EQ(run_zqtools({"set", zq35, "ds", "2", "28ff4c6a711603b2"}).exit_code, 0);
  const auto sent = sim->new_requests(zq35);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "http:80 GET /stm.cgi?dswrite=2:28ff4c6a711603b2");
}

// A stand-in third-generation device: identified by /xml/stat.xml, its
// documents as the test gives them.
struct StandIn {
  explicit StandIn(const std::string& all_type, const std::string& all_body) {
    server.respond("/xml/stat.xml", 200, "text/xml", "<stat><sw>1.40</sw><hw>3.5</hw></stat>");
    server.respond("/json/all.json", 200, all_type, all_body);
    server.respond("/json/pwmpid.json", 200, "text/html", "<html><form>Login</form></html>");
    server.respond("/json/events_per.json", 200, "application/json; charset=utf-8", R"({"eventVariables":2})");
    server.start();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
  zqtest::HttpServer server;
};

TEST(CliStatus, WarnsOfEachDocumentItCouldNotUseAndFailsWhenNoneWas) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string warnings =
      "warning: could not use /json/pwmpid.json: the answer is an HTML page, not a document\n"
      "warning: could not use /json/events_per.json: the answer's content type 'application/json; charset=utf-8' "
      "is not one the library reads (application/json, text/xml)\n";
  {
    StandIn device("application/json", "[1,2]");
    auto result = run_zqtools({"status", device.host()});
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "warning: could not use /json/all.json: the answer is JSON a list, not a document (an "
                          "object)\n" +
                              warnings + "error: the device at 127.0.0.1 answered no document that could be used\n");
  }
  {
    // One usable document: its entries, and the warnings. Device text with a
    // line break or a control character stays on its own line.
    StandIn device("application/json", R"({"sname":"evil\nname\u001b[31m","tem":2534})");
    auto result = run_zqtools({"status", device.host()});
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.err, warnings);
    EXPECT_NE(result.out.find("\nhostname   evil\\nname\\x1B[31m\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nboardTemp  25.34\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    // --json writes the same text the JSON way.
    auto json = run_zqtools({"status", device.host(), "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.describe();
    EXPECT_NE(json.out.find(R"("hostname": "evil\nname\u001b[31m")"), std::string::npos) << json.out;
  }
}

}  // namespace
