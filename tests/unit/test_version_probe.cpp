// Version probing against zqsim devices on loopback: the ladder of first
// failures and second requests in both forms, the documents that identify no
// model, and the `zqtools probe` command.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/version_probe.hpp"
#include "zqsim.hpp"

namespace {

using namespace quorixlib;
using zqtest::sim_address;
using Clock = std::chrono::steady_clock;

enum class Form { blocking, asynchronous };

// "model | hw H sw S | scheme:port", with "-" for an absent version.
std::string describe(const VersionInfo& info) {
  auto text = [](const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : std::string("-"); };
  return fmt::format("{} | hw {} sw {} | {}:{}", text(info["model"]), text(info["hardware_version"]),
                     text(info["software_version"]), info.schema(), info.port());
}

// The class and message of a request error, most specific class first.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const QuorixRequestSSLError& e) {
    return std::string("QuorixRequestSSLError: ") + e.what();
  } catch (const QuorixRequestConnectionError& e) {
    return std::string("QuorixRequestConnectionError: ") + e.what();
  } catch (const QuorixRequestTimeout& e) {
    return std::string("QuorixRequestTimeout: ") + e.what();
  } catch (const QuorixRequestUnauthenticated& e) {
    return std::string("QuorixRequestUnauthenticated: ") + e.what();
  } catch (const QuorixRequestNotFound& e) {
    return std::string("QuorixRequestNotFound: ") + e.what();
  } catch (const QuorixRequestInternalServerError& e) {
    return std::string("QuorixRequestInternalServerError: ") + e.what();
  } catch (const QuorixRequestHTTPError& e) {
    return std::string("QuorixRequestHTTPError: ") + e.what();
  } catch (const QuorixRequestError& e) {
    return std::string("QuorixRequestError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
}

// One probe's outcome: the description of its result, "absent", or the error.
struct ProbeOutcome {
  std::string text;
  std::optional<VersionInfo> info;
};

ProbeOutcome probe_outcome_of(const std::function<std::optional<VersionInfo>()>& probe) {
  try {
    auto info = probe();
    if (!info) return {"absent", std::nullopt};
    return {describe(*info), info};
  } catch (...) {
    return {describe(std::current_exception()), std::nullopt};
  }
}

// Runs every probe at once: threads in the blocking form, coroutines on one
// loop with one session in the asynchronous form. The slow cases then cost
// their time once, not once each.
std::vector<ProbeOutcome> probe_all(Form form, const std::vector<std::pair<std::string, VersionOptions>>& calls) {
  std::vector<ProbeOutcome> outcomes(calls.size());
  if (form == Form::blocking) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i)
      threads.emplace_back([&, i] {
        outcomes[i] = probe_outcome_of([&] { return get_version(calls[i].first, calls[i].second); });
      });
    for (auto& t : threads) t.join();
    return outcomes;
  }
  asio::io_context loop;
  requests::AsyncSession session = requests::get_session(loop.get_executor());
  std::vector<std::future<std::optional<VersionInfo>>> futures;
  for (const auto& [host, options] : calls)
    futures.push_back(asio::co_spawn(loop, async_get_version(host, options, &session), asio::use_future));
  loop.run();
  for (std::size_t i = 0; i < calls.size(); ++i) outcomes[i] = probe_outcome_of([&] { return futures[i].get(); });
  return outcomes;
}

struct Expect {
  std::vector<std::string> requests;  // what reached the device, in order
  std::string result;                 // with silent: describe(info) or "absent"
  std::string error;                  // without silent, when the result is absent
};

struct ProbeCase {
  const char* name;
  std::string device;  // zqsim device keys without ip
  VersionOptions caller;
  Expect blocking;
  Expect async;  // empty requests and result: as blocking
};

const std::string kFourthGen = "https:443 GET /api/v1/read/set/?generalConfig";

std::vector<ProbeCase> ladder() {
  const std::string st2 = "http:80 GET /st2.xml", stat = "http:80 GET /xml/stat.xml";
  const std::string plugrid = "Plugrid v1 (ZQ2.0) | hw 2.0 sw 6.12a | http:80";
  const std::string unknown = "? | hw - sw - | http:80";
  const VersionOptions https80{.port = 80, .schema = "https"};
  const VersionOptions admin{.username = "admin", .password = "secret"};
  return {
      {"second generation answers at once", "hw=2.0,sw=6.12a", {}, {{st2}, plugrid, ""}, {}},
      {"second generation reports the digit after 2.", "hw=2.5,sw=3.02", {},
       {{st2}, "ZQ HW 2.5 | hw 2.5 sw 3.02 | http:80", ""}, {}},
      {"404 leads to the third generation's path", "hw=3.5,sw=1.26", {},
       {{st2, stat}, "ZQ HW 3.5 | hw 3.5 sw 1.26 | http:80", ""}, {}},
      {"500 leads to the fourth generation's path", "hw=4.0,sw=1.2", {},
       {{st2, "http:80 GET /api/v1/read/set/?generalConfig"}, "ZQ HW 4.0 | hw 4.0 sw 1.2 | http:80", ""}, {}},
      {"refused on 80: HTTPS on 443", "hw=4.0,sw=1.2,http=0,https=443", {},
       {{kFourthGen}, "ZQ HW 4.0 | hw 4.0 sw 1.2 | https:443", ""}, {}},
      // The client's TLS hello never makes a request on the plain listener.
      // Only the blocking form counts this as an SSL error; the asynchronous
      // form sees a connection failure and asks the fourth generation's path.
      {"TLS failure on the first request", "hw=3.5,sw=1.26,https=443", https80,
       {{"https:443 GET /xml/stat.xml"}, "ZQ HW 3.5 | hw 3.5 sw 1.26 | https:443", ""},
       {{kFourthGen}, "absent", "QuorixRequestNotFound: Not found"}},
      {"connection closed without an answer", "hw=4.0,sw=1.2,https=443,fault=http:drop", {},
       {{st2, kFourthGen}, "ZQ HW 4.0 | hw 4.0 sw 1.2 | https:443", ""},
       {{st2, st2, kFourthGen}, "ZQ HW 4.0 | hw 4.0 sw 1.2 | https:443", ""}},
      // Blocking: a read time-out after its retry is no time-out error, so no
      // second request. Asynchronous: the total limit runs out, which is.
      {"accepted but never answered", "hw=4.0,sw=1.2,https=443,fault=http:silent", {},
       {{"http:80 connection", "http:80 connection"}, "absent", "QuorixRequestError: Unexpected request error"},
       {{"http:80 connection", "http:80 connection", kFourthGen}, "ZQ HW 4.0 | hw 4.0 sw 1.2 | https:443", ""}},
      {"401 on the first request", "hw=2.0,sw=6.12a,user=admin,password=secret", {},
       {{st2}, "absent", "QuorixRequestUnauthenticated: Authentication error"}, {}},
      {"404, then the second request's own failure", "hw=3.5,sw=1.26,user=admin,password=secret", {},
       {{st2, stat}, "absent", "QuorixRequestUnauthenticated: Authentication error"}, {}},
      {"credentials go with both requests", "hw=3.5,sw=1.26,user=admin,password=secret", admin,
       {{st2, stat}, "ZQ HW 3.5 | hw 3.5 sw 1.26 | http:80", ""}, {}},
      {"another status ends probing", "hw=2.0,sw=6.12a,fault=503", {},
       {{st2}, "absent", "QuorixRequestHTTPError: HTTP 503 error"}, {}},
      // A followed redirect is verified, and the device's certificate is
      // self-signed: the SSL error sends the probe to HTTPS on 443. The
      // asynchronous form retries the certificate failure first.
      {"redirect to a self-signed HTTPS", "hw=3.5,sw=1.26,https=443,fault=redirect", {},
       {{st2, "https:443 GET /xml/stat.xml"}, "ZQ HW 3.5 | hw 3.5 sw 1.26 | https:443", ""},
       {{st2, st2, "https:443 GET /xml/stat.xml"}, "ZQ HW 3.5 | hw 3.5 sw 1.26 | https:443", ""}},
      {"an HTML page identifies nothing", "hw=2.0,sw=6.12a,fault=html", {}, {{st2}, unknown, ""}, {}},
      {"no content type: no document", "hw=2.0,sw=6.12a,fault=no-type", {}, {{st2}, unknown, ""}, {}},
      // Only the asynchronous form compares the bare media type.
      {"XML with a charset parameter", "hw=2.0,sw=6.12a,fault=charset", {}, {{st2}, unknown, ""},
       {{st2}, plugrid, ""}},
  };
}

class ProbeLadder : public ::testing::TestWithParam<Form> {};
INSTANTIATE_TEST_SUITE_P(VersionProbe, ProbeLadder, ::testing::Values(Form::blocking, Form::asynchronous),
                         [](const auto& info) { return info.param == Form::blocking ? "Blocking" : "Async"; });

TEST_P(ProbeLadder, FirstFailureChoosesTheSecondRequest) {
  const Form form = GetParam();
  const auto cases = ladder();
  // Two devices per case: one probed with silent, one without, all at once.
  std::vector<std::string> devices;
  std::vector<std::pair<std::string, VersionOptions>> calls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (int k = 0; k < 2; ++k) {
      const std::string ip = sim_address(static_cast<int>(2 * i + k + 1));
      devices.push_back("ip=" + ip + "," + cases[i].device);
      VersionOptions options = cases[i].caller;
      options.silent = k == 0;
      calls.emplace_back(ip, options);
    }
  }
  zqtest::Zqsim sim(devices);
  const auto started = Clock::now();
  const auto outcomes = probe_all(form, calls);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ProbeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const Expect& expect =
        form == Form::asynchronous && !c.async.result.empty() ? c.async : c.blocking;
    const ProbeOutcome& silent = outcomes[2 * i];
    const ProbeOutcome& loud = outcomes[2 * i + 1];
    EXPECT_EQ(silent.text, expect.result);
    EXPECT_EQ(loud.text, expect.result == "absent" ? expect.error : expect.result);
    EXPECT_EQ(sim.new_requests(calls[2 * i].first), expect.requests) << "with silent";
    EXPECT_EQ(sim.new_requests(calls[2 * i + 1].first), expect.requests) << "without silent";
    if (silent.info) {
      const auto& network = (*silent.info)["network_info"];
      EXPECT_EQ(network["host"], calls[2 * i].first);
      EXPECT_EQ(network["username"], c.caller.username);
      EXPECT_EQ(network["password"], c.caller.password);
      EXPECT_TRUE(silent.info->contains("fw_update_method"));
    }
  }
  // The silent devices cost two 3-second waits; run one after the other,
  // the cases would take far longer.
  EXPECT_LT(seconds, 12.0);
}

TEST(VersionProbe, WithoutInfoOnlyVersionsAndNetworkInfo) {
  const std::string ip = sim_address(1);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=4.0,sw=1.2,http=8080"});
  const auto info = get_version(ip, {.port = 8080, .with_info = false});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data, nlohmann::ordered_json::parse(fmt::format(
                            R"({{"hardware_version": "4.0", "software_version": "1.2", "network_info": {{"host": "{}",
                                "schema": "http", "port": 8080, "username": "", "password": ""}}}})",
                            ip)));
}

// ---------------------------------------------------------------------------
// zqtools probe

TEST(ZqtoolsProbe, NamesTheModelOfEachGenerationAndOfAnHttpsOnlyDevice) {
  struct Row {
    std::string device;
    std::string model;
  };
  const std::vector<Row> rows{
      {"hw=2.0,sw=6.12a", "Plugrid v1 (ZQ2.0)"},   {"hw=2.5,sw=3.02", "ZQ HW 2.5"},
      {"hw=3.9,sw=1.60", "ZQ HW 3.9"},             {"hw=3.5,sw=1.26ps", "Plugrid v2 (ZQ3.5)"},
      {"hw=4.0,sw=1.2", "ZQ HW 4.0"},              {"hw=1.0,sw=1.3ovPDU", "ovPDU"},
      {"hw=1.0,sw=1.5EM", "ZQ Energy Monitor"},    {"hw=4.0,sw=2.1mini,http=0,https=443", "ZQ HW 4.0 mini"},
  };
  std::vector<std::string> devices;
  for (std::size_t i = 0; i < rows.size(); ++i)
    devices.push_back(fmt::format("ip={},{}", sim_address(static_cast<int>(i + 1)), rows[i].device));
  zqtest::Zqsim sim(devices);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].device);
    const auto result =
        zqtest::run_process({ZQTOOLS_BIN, "probe", sim_address(static_cast<int>(i + 1))}, std::chrono::seconds(20));
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_NE(result.out.find(rows[i].model), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST(ZqtoolsProbe, JsonShowsWhatWasLearnedButNotThePassword) {
  zqtest::bypass_proxy_for_all_loopback();
  const std::string ip = sim_address(60);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=3.5,sw=1.49,user=admin,password=s3cret"});
  const auto result =
      zqtest::run_process({ZQTOOLS_BIN, "probe", ip, "-u", "admin", "-p", "s3cret", "--json"}, std::chrono::seconds(20));
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.out.find("s3cret"), std::string::npos) << result.out;
  const auto shown = nlohmann::ordered_json::parse(result.out);
  EXPECT_EQ(shown["model"], "ZQ HW 3.5");
  EXPECT_EQ(shown["network_info"]["username"], "admin");
  EXPECT_EQ(shown["network_info"]["password"], "********");
}

TEST(ZqtoolsProbe, UnreachableDeviceFailsWithTheReason) {
  zqtest::bypass_proxy_for_all_loopback();
  // Nothing listens on this address: port 80 and then 443 refuse.
  const auto result = zqtest::run_process({ZQTOOLS_BIN, "probe", sim_address(250)}, std::chrono::seconds(20));
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.out, "");
  // Both requests are named, each with its failure.
  EXPECT_TRUE(result.err.starts_with("error: cannot identify the device at " + sim_address(250) +
                                     ": tried http port 80 /st2.xml: Connection error ("))
      << result.err;
  EXPECT_NE(result.err.find("; then https port 443 "), std::string::npos) << result.err;
}

// A redirect to HTTPS keeps the caller's port and reports "https" when the
// device's certificate is trusted. zqtools runs in a mount namespace of its
// own in which the system's CA bundle is zqsim's certificate alone.
TEST(ZqtoolsProbe, RedirectToTrustedHttpsReportsHttpsOnTheCallersPort) {
  const std::string ip = sim_address(1);
  zqtest::Zqsim sim({"ip=" + ip + ",hw=2.0,sw=6.12a,https=443,fault=redirect"});
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const auto result = zqtest::run_process(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       fmt::format("mount --bind '{}' '{}' && exec '{}' probe --json {}", sim.certificate_file(), bundle, ZQTOOLS_BIN,
                   ip)},
      std::chrono::seconds(20));
  if (result.exit_code != 0 && result.err.find("unshare") != std::string::npos && std::getenv("CI") == nullptr)
    GTEST_SKIP() << "no mount namespaces here: " << result.err;
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  const auto info = nlohmann::json::parse(result.out);
  EXPECT_EQ(info["model"], "Plugrid v1 (ZQ2.0)");
  EXPECT_EQ(info["network_info"]["schema"], "https");
  EXPECT_EQ(info["network_info"]["port"], 80);
  // Asked once over HTTP and answered over HTTPS; no second request.
  EXPECT_EQ(sim.new_requests(ip), (std::vector<std::string>{"http:80 GET /st2.xml", "https:443 GET /st2.xml"}));
}

}  // namespace
