// zqsim's HTTP fault switches that the probing ladder does not walk through.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/requests.hpp"
#include "zqsim.hpp"

namespace {

namespace rq = quorixlib::requests;
using Clock = std::chrono::steady_clock;
using zqtest::sim_address;

double seconds_from(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(ZqsimHttp, SlowAnswersLateAndTheStatusFaultIgnoresCredentials) {
  const std::string slow = sim_address(1), locked = sim_address(2), tls_silent = sim_address(3);
  zqtest::Zqsim sim({"ip=" + slow + ",hw=2.0,sw=6.12a,fault=slow,slow=0.6",
                     "ip=" + locked + ",hw=2.0,sw=6.12a,user=admin,password=secret,fault=401",
                     "ip=" + tls_silent + ",hw=4.0,sw=1.2,https=443,fault=https:silent"});

  auto start = Clock::now();
  const auto answer = rq::get(slow, "/st2.xml");
  EXPECT_GE(seconds_from(start), 0.6);
  EXPECT_EQ((*answer->parsed)["ver"], "6.12a");
  // Shorter than the hold-back: the wait for the answer runs out.
  EXPECT_THROW(rq::get(slow, "/st2.xml", {.timeout = 0.2, .retries = 0}), quorixlib::QuorixRequestError);

  EXPECT_THROW(rq::get(locked, "/st2.xml", {.username = "admin", .password = "secret"}),
               quorixlib::QuorixRequestUnauthenticated);

  // A TLS listener that accepts and never answers: the handshake never ends,
  // which the blocking client counts as no connection in time.
  start = Clock::now();
  EXPECT_THROW(rq::get(tls_silent, "/", {.schema = "https", .port = 443, .timeout = 0.3, .retries = 0}),
               quorixlib::QuorixRequestTimeout);
  EXPECT_LT(seconds_from(start), 2.0);
  // Its plain listener is unaffected.
  EXPECT_EQ(rq::get(tls_silent, "/api/v1/read/set/?generalConfig")->_response.status_code, 200);
  EXPECT_EQ(sim.new_requests(tls_silent),
            (std::vector<std::string>{"https:443 connection", "http:80 GET /api/v1/read/set/?generalConfig"}));
}

}  // namespace
