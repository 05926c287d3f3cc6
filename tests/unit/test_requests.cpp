// The device HTTP client in both forms against real local servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "http_server.hpp"
#include "log_capture.hpp"
#include "zqsim.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/requests.hpp"

using namespace quorixlib;
namespace rq = quorixlib::requests;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using zqtest::HttpServer;
using zqtest::RawPeer;

namespace {

// Each parametrised test below runs once through the blocking client and once through the
// coroutine client.
enum class Via { blocking, asynchronous };

// Supplies the suffix of the parametrised test names.
std::string name_of(Via via) { return via == Via::blocking ? "blocking" : "asynchronous"; }

// The options both forms share.
struct Call {
  // Unset optionals let the client apply its own defaults. The parameters test shows these as a 3
  // s timeout and 1 retry.
  std::string schema = "http";
  int port = 80;
  std::string username;
  std::string password;
  // In seconds.
  std::optional<double> timeout;
  std::optional<int> retries;
  std::optional<bool> verify;
  rq::Body data;
  std::optional<rq::Headers> headers;
};

// Runs a coroutine on a loop of its own, with a session of that loop.
template <class T>
T run_on_loop(const std::function<asio::awaitable<T>(rq::AsyncSession&)>& body, bool timing_hooks = true) {
  // Every call gets a fresh loop, so nothing carries over between requests unless a test shares a
  // session itself.
  asio::io_context loop;
  // `get_session` adds the timing hooks that fill elapsed and ping. A bare session lacks them, as
  // a later test checks.
  rq::AsyncSession session =
      timing_hooks ? rq::get_session(loop.get_executor()) : rq::AsyncSession(loop.get_executor());
  // The future carries out either the result or the exception. `run` returns once the coroutine
  // has finished, and `get` rethrows any error for `outcome_of` to catch.
  auto result = asio::co_spawn(loop, body(session), asio::use_future);
  loop.run();
  return result.get();
}

rq::AsyncRequestOptions async_options(const Call& c, rq::AsyncSession* session, bool silent = false) {
  rq::AsyncRequestOptions o;
  o.schema = c.schema;
  o.port = c.port;
  o.username = c.username;
  o.password = c.password;
  o.timeout = c.timeout;
  o.retries = c.retries;
  o.verify = c.verify;
  o.data = c.data;
  o.headers = c.headers;
  // The session pointer must stay valid until the request completes.
  o.session = session;
  o.silent = silent;
  return o;
}

rq::QuorixResponse send(Via via, const std::string& method, const std::string& host,
                        const std::optional<std::string>& path, const Call& c = {}) {
  // The blocking form gets no session, so each of its calls stands alone.
  if (via == Via::blocking) {
    return rq::request(method, host, path,
                       {.schema = c.schema, .port = c.port, .username = c.username, .password = c.password,
                        .timeout = c.timeout, .retries = c.retries, .verify = c.verify, .data = c.data,
                        .headers = c.headers});
  }
  // Capturing by reference holds because `run_on_loop` finishes the coroutine before returning.
  return run_on_loop<rq::QuorixResponse>([&](rq::AsyncSession& session) {
    return rq::async_request(method, host, path, async_options(c, &session));
  });
}

std::optional<rq::QuorixResponse> silent_get(Via via, const std::string& host, const std::optional<std::string>& path,
                                             const Call& c = {}) {
  if (via == Via::blocking) {
    // Passes no credentials, body or headers; the silent rows need none.
    return rq::get(host, path,
                   {.schema = c.schema, .port = c.port, .timeout = c.timeout, .retries = c.retries,
                    .verify = c.verify, .silent = true});
  }
  return run_on_loop<std::optional<rq::QuorixResponse>>(
      [&](rq::AsyncSession& session) { return rq::async_get(host, path, async_options(c, &session, true)); });
}

// Counts the attempts the client reports on its own logger.
class AttemptLog {
 public:
  // Counts the http logger's records mentioning an attempt, one per try. The capture starts with
  // the object, so only records logged after construction count.
  int attempts() const {
    int n = 0;
    for (const auto& r : capture_.records())
      if (r.logger == "quorixlib.http" && r.message.find("(attempt ") != std::string::npos) ++n;
    return n;
  }

 private:
  zqtest::LogCapture capture_;
};

// The request error a call throws (its exact type and message), if any.
struct Outcome {
  std::optional<std::type_index> type;
  std::string message;
};

Outcome outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const QuorixRequestError& e) {
    // `typeid` on a reference to a polymorphic exception gives its dynamic type, so subclasses are
    // told apart from their base. Exceptions of other types pass through uncaught.
    return {std::type_index(typeid(e)), e.message()};
  }
  // An empty type means the call threw no request error.
  return {};
}

// ---------------------------------------------------------------------------

TEST(RequestParameters, UrlVerificationAuthenticationAndDefaults) {
  struct Row {
    std::string host;
    std::optional<std::string> path;
    std::string schema;
    int port;
    std::optional<std::string> username, password;
    std::optional<bool> verify;
    std::string url;
    bool verified;
    std::optional<std::pair<std::string, std::string>> auth;
  };
  using Auth = std::pair<std::string, std::string>;
  // A whole URL passed as host, with no path, is used unchanged and its schema and port are
  // ignored; it is verified whatever verify says. Device https defaults to unverified.
  // Authentication appears only with a non-empty user name, and a missing password becomes empty.
  const Row rows[] = {
      {"192.168.1.100", "/st2.xml", "https", 443, {}, {}, {}, "https://192.168.1.100:443/st2.xml", false, {}},
      {"192.168.1.100", "/st2.xml", "http", 80, {}, {}, {}, "http://192.168.1.100:80/st2.xml", true, {}},
      {"10.0.0.5", "/a?b=1", "https", 8443, {}, {}, true, "https://10.0.0.5:8443/a?b=1", true, {}},
      {"10.0.0.5", "/", "http", 80, {}, {}, false, "http://10.0.0.5:80/", false, {}},
      {"https://fw.example/x.json", std::nullopt, "http", 80, {}, {}, false, "https://fw.example/x.json", true, {}},
      {"http://fw.example/x", std::nullopt, "https", 443, {}, {}, false, "http://fw.example/x", true, {}},
      {"dev", "/", "http", 80, "", "secret", {}, "http://dev:80/", true, {}},
      {"dev", "/", "http", 80, std::nullopt, "secret", {}, "http://dev:80/", true, {}},
      {"dev", "/", "http", 80, "admin", std::nullopt, {}, "http://dev:80/", true, Auth{"admin", ""}},
      {"dev", "/", "http", 80, "admin", "pw", {}, "http://dev:80/", true, Auth{"admin", "pw"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    // The two nullopt arguments are timeout and retries, which fall back to 3 and 1.
    rq::Parameters p = rq::_parse_parameters(row.host, row.path, row.schema, row.port, row.username, row.password,
                                             std::nullopt, std::nullopt, row.verify);
    EXPECT_EQ(p.url, row.url);
    EXPECT_EQ(p.verify, row.verified);
    EXPECT_EQ(p.auth, row.auth);
    EXPECT_EQ(p.timeout, 3);
    EXPECT_EQ(p.retries, 1);
  }
  // An explicit 0 retries is kept, not replaced by the default.
  rq::Parameters given = rq::_parse_parameters("h", "/", "http", 80, {}, {}, 0.25, 0);
  EXPECT_EQ(given.timeout, 0.25);
  EXPECT_EQ(given.retries, 0);
}

class BothForms : public ::testing::TestWithParam<Via> {};
INSTANTIATE_TEST_SUITE_P(Requests, BothForms, ::testing::Values(Via::blocking, Via::asynchronous),
                         [](const auto& info) { return name_of(info.param); });

TEST_P(BothForms, UrlVerificationAndAuthenticationAgainstRealServers) {
  HttpServer https(HttpServer::Scheme::https);
  https.echo("/echo");
  https.start();
  HttpServer http;
  // The redirect points at the https server's absolute URL, so following it crosses from http to
  // https.
  http.echo("/echo").redirect("/to-https", https.url("/echo"));
  http.start();

  struct Row {
    const char* name;
    std::string host;
    std::optional<std::string> path;
    Call call;
    bool ssl_error;
    std::string final_url;
    json authorization;
  };
  const int hp = http.port(), sp = https.port();
  // The https server's certificate fails verification here. Rows that verify it, directly, through
  // a whole URL, or after a redirect with verify unset, expect an SSL error.
  const Row rows[] = {
      {"plain device request", "127.0.0.1", "/echo", {.port = hp}, false, http.url("/echo"), nullptr},
      {"https device, unverified by default", "127.0.0.1", "/echo", {.schema = "https", .port = sp}, false,
       https.url("/echo"), nullptr},
      {"https device, verify asked", "127.0.0.1", "/echo", {.schema = "https", .port = sp, .verify = true}, true,
       "", nullptr},
      {"whole URL always verified", https.url("/echo"), std::nullopt, {.verify = false}, true, "", nullptr},
      {"whole URL used unchanged", http.url("/echo"), std::nullopt, {.schema = "https", .port = 1}, false,
       http.url("/echo"), nullptr},
      {"redirect to https is verified", "127.0.0.1", "/to-https", {.port = hp}, true, "", nullptr},
      {"redirect to https, verify off", "127.0.0.1", "/to-https", {.port = hp, .verify = false}, false,
       https.url("/echo"), nullptr},
      {"empty user name: no authentication", "127.0.0.1", "/echo", {.port = hp, .password = "secret"}, false,
       http.url("/echo"), nullptr},
      {"user without password", "127.0.0.1", "/echo", {.port = hp, .username = "user"}, false, http.url("/echo"),
       "Basic dXNlcjo="},
      {"user and password", "127.0.0.1", "/echo", {.port = hp, .username = "user", .password = "pass"}, false,
       http.url("/echo"), "Basic dXNlcjpwYXNz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SSL rows check only the type and fixed message; their final_url is empty.
    if (row.ssl_error) {
      Outcome o = outcome_of([&] { send(GetParam(), "GET", row.host, row.path, row.call); });
      EXPECT_EQ(o.type, std::type_index(typeid(QuorixRequestSSLError)));
      EXPECT_EQ(o.message, "SSL error");
      continue;
    }
    rq::QuorixResponse r = send(GetParam(), "GET", row.host, row.path, row.call);
    EXPECT_EQ(r._response.status_code, 200);
    EXPECT_EQ(r._response.url, row.final_url);
    ASSERT_TRUE(r.parsed);
    // The echo returns the Authorization header it received, or null when none came. The strings
    // are the Basic headers for the given credentials.
    EXPECT_EQ((*r.parsed)["authorization"], row.authorization);
  }
}

// Basic credentials follow a redirect from http on port 80 to https on port
// 443 of the same host, as devices that force HTTPS need, and to the same
// origin; any other change of host, port or scheme drops them.
TEST_P(BothForms, CredentialsFollowOnlyTheUpgradeToHttpsOfTheSameHost) {
  // Loopback traffic bypasses any proxy, so the simulator's own address is reached directly.
  zqtest::bypass_proxy_for_all_loopback();
  const std::string ip = zqtest::sim_address(1);
  // The simulator's redirect fault sends http:80 to https:443 and requires these credentials. A
  // parsed version after the redirect shows the credentials were sent to the https side.
  zqtest::Zqsim sim({"ip=" + ip + ",hw=2.0,sw=6.12a,https=443,fault=redirect,user=admin,password=secret"});
  rq::QuorixResponse upgraded =
      send(GetParam(), "GET", ip, "/st2.xml", {.port = 80, .username = "admin", .password = "secret", .verify = false});
  EXPECT_EQ(upgraded._response.url, "https://" + ip + ":443/st2.xml");
  ASSERT_TRUE(upgraded.parsed);
  EXPECT_EQ((*upgraded.parsed)["ver"], "6.12a");
  // The simulator saw exactly one request on each port, so the upgrade took no extra round.
  EXPECT_EQ(sim.new_requests(ip), (std::vector<std::string>{"http:80 GET /st2.xml", "https:443 GET /st2.xml"}));

  HttpServer https(HttpServer::Scheme::https);
  https.echo("/echo");
  https.start();
  HttpServer other;
  other.echo("/echo");
  other.start();
  HttpServer http;
  // The four redirects are: a relative one to the same origin, one to https on another port, one
  // to another http port, and one to the same other port under the name localhost.
  http.echo("/echo")
      .redirect("/same-origin", "/echo")
      .redirect("/to-https-other-port", https.url("/echo"))
      .redirect("/to-other-port", other.url("/echo"))
      .redirect("/to-other-host", "http://localhost:" + std::to_string(other.port()) + "/echo");
  http.start();
  // The Basic header for admin and secret; only the same-origin row keeps it.
  const json kept = "Basic YWRtaW46c2VjcmV0";
  const std::pair<const char*, json> rows[] = {
      {"/same-origin", kept},
      {"/to-https-other-port", nullptr},
      {"/to-other-port", nullptr},
      {"/to-other-host", nullptr},
  };
  for (const auto& [path, authorization] : rows) {
    SCOPED_TRACE(path);
    rq::QuorixResponse r = send(GetParam(), "GET", "127.0.0.1", path,
                                {.port = http.port(), .username = "admin", .password = "secret", .verify = false});
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ((*r.parsed)["authorization"], authorization);
  }
}

// Every row of the error mapping, with the attempts each form makes.
TEST_P(BothForms, ErrorMappingAndAttempts) {
  // The forms differ in some rows. The asynchronous one retries refused, closed and TLS-failed
  // connections, making two attempts where the blocking one makes one.
  const bool blocking = GetParam() == Via::blocking;
  HttpServer http;
  for (int status : {401, 403, 404, 500, 503}) http.respond("/status/" + std::to_string(status), status);
  http.respond("/bad-json", 200, "application/json", "{\"a\": oops");
  http.start();
  HttpServer https(HttpServer::Scheme::https);
  https.respond("/", 200);
  https.start();
  // hold accepts and never answers; close accepts and closes at once. The backlog peer's full
  // queue makes connecting hang until the time-out. The refused port has no listener.
  RawPeer silent(RawPeer::Mode::hold);
  RawPeer closing(RawPeer::Mode::close);
  zqtest::BacklogFullPeer backlog;
  const int refused = zqtest::unused_port();

  using T = std::type_index;
  struct Row {
    std::string name;
    std::string host, path;
    Call call;
    T type;
    std::string message;  // "Connection error (" rows are checked by their frame
    int attempts;
    std::function<int()> arrived;  // attempts as the peer saw them, where it can tell
  };
  // Wraps the server's per-path hit count so a row can check how many attempts the server really
  // saw. The path is copied because the argument is a temporary.
  auto hits = [&](const std::string& path) { return std::function<int()>([&http, path] { return http.hits(path); }); };
  const T connection = typeid(QuorixRequestConnectionError);
  // HTTP statuses are never retried: one attempt each. Time-outs get one retry by default, hence 2
  // attempts, and 1 with retries set to 0.
  std::vector<Row> rows = {
      {"401", "127.0.0.1", "/status/401", {.port = http.port()}, typeid(QuorixRequestUnauthenticated),
       "Authentication error", 1, hits("/status/401")},
      {"403", "127.0.0.1", "/status/403", {.port = http.port()}, typeid(QuorixRequestHTTPError), "HTTP 403 error", 1,
       hits("/status/403")},
      {"404", "127.0.0.1", "/status/404", {.port = http.port()}, typeid(QuorixRequestNotFound), "Not found", 1,
       hits("/status/404")},
      {"500", "127.0.0.1", "/status/500", {.port = http.port()}, typeid(QuorixRequestInternalServerError),
       "Server error", 1, hits("/status/500")},
      {"503", "127.0.0.1", "/status/503", {.port = http.port()}, typeid(QuorixRequestHTTPError), "HTTP 503 error", 1,
       hits("/status/503")},
      {"refused", "127.0.0.1", "/", {.port = refused}, connection, "Connection error (", blocking ? 1 : 2, {}},
      {"refused, no retries", "127.0.0.1", "/", {.port = refused, .retries = 0}, connection, "Connection error (", 1,
       {}},
      {"connect time-out", "127.0.0.1", "/", {.port = backlog.port(), .timeout = 0.3},
       typeid(QuorixRequestTimeout), "Timed out", 2, {}},
      {"connect time-out, no retries", "127.0.0.1", "/", {.port = backlog.port(), .timeout = 0.3, .retries = 0},
       typeid(QuorixRequestTimeout), "Timed out", 1, {}},
      {"read time-out after the retry", "127.0.0.1", "/", {.port = silent.port(), .timeout = 0.3},
       blocking ? T(typeid(QuorixRequestError)) : T(typeid(QuorixRequestTimeout)),
       blocking ? "Unexpected request error" : "Timed out", 2, [&] { return silent.connections(); }},
      {"closed without an answer", "127.0.0.1", "/", {.port = closing.port()}, connection, "Connection error (",
       blocking ? 1 : 2, [&] { return closing.connections(); }},
      {"TLS handshake failure", "127.0.0.1", "/", {.schema = "https", .port = http.port()},
       blocking ? T(typeid(QuorixRequestSSLError)) : connection, blocking ? "SSL error" : "Connection error (",
       blocking ? 1 : 2, {}},
      {"certificate failure", "127.0.0.1", "/", {.schema = "https", .port = https.port(), .verify = true},
       typeid(QuorixRequestSSLError), "SSL error", blocking ? 1 : 2, {}},
      {"invalid URL", "bad host", "/", {}, typeid(QuorixRequestError), "Invalid URL", 1, {}},
      {"port out of range", "127.0.0.1", "/", {.port = 70000}, typeid(QuorixRequestError), "Invalid URL", 1, {}},
      {"bad JSON", "127.0.0.1", "/bad-json", {.port = http.port()}, typeid(QuorixRequestError),
       "Cannot parse response", 1, hits("/bad-json")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The peers' counts grow across rows, so each row compares against the count taken just before
    // its own call.
    int before = row.arrived ? row.arrived() : 0;
    // A fresh log per row counts only this row's attempt records.
    AttemptLog log;
    auto started = std::chrono::steady_clock::now();
    Outcome o = outcome_of([&] { send(GetParam(), "GET", row.host, row.path, row.call); });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(o.type, row.type);
    if (row.message == "Connection error (") {
      EXPECT_THAT(o.message, ::testing::StartsWith("Connection error ("));
      EXPECT_THAT(o.message, ::testing::EndsWith(")"));
      EXPECT_GT(o.message.size(), std::string("Connection error ()").size());
    } else {
      EXPECT_EQ(o.message, row.message);
    }
    EXPECT_EQ(log.attempts(), row.attempts);
    if (row.arrived) {
      // The peer notes a connection as it accepts it; give it a moment.
      for (int i = 0; i < 100 && row.arrived() - before < row.attempts; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(row.arrived() - before, row.attempts);
    }
    if (row.call.timeout) {
      // Bounds are timeout × attempts less 5%, and that plus one second. For 0.3 s over two
      // attempts, this means between 0.57 and 1.6 s.
      EXPECT_GE(seconds, *row.call.timeout * row.attempts * 0.95);
      EXPECT_LT(seconds, *row.call.timeout * row.attempts + 1.0);
    }
  }
}

// How a body is read depends on its content type and on the form.
TEST_P(BothForms, ContentHandlingByType) {
  const bool blocking = GetParam() == Via::blocking;
  HttpServer http;
  http.respond("/json", 200, "application/json", R"({"b": 1, "a": 2.5, "c": [1, 2.0], "d": "x", "b": 3})")
      .respond("/json-charset", 200, "application/json; charset=utf-8", R"({"k": 1})")
      .respond("/html", 200, "text/html", "{ not json <html")
      .respond("/xml", 200, "text/xml",
               R"(<?xml version="1.0"?><root id="7"><a>1</a><b></b><a x="y">2</a><c>t<d>deep</d>tail</c><e/></root>)")
      .respond("/xml-charset", 200, "text/xml; charset=UTF-8", "<r><v>1</v></r>")
      .respond("/xml-latin1", 200, "text/xml",
               std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><v>caf\xe9</v></r>"))
      .respond("/xml-latin1-charset", 200, "text/xml; charset=ISO-8859-1", std::string("<r><v>caf\xe9</v></r>"))
      .respond("/json-utf16", 200, "application/json", std::string("{\0\"\0k\0\"\0:\0 \0001\0}\0", 16))
      .respond("/plain", 200, "text/plain", "{\"k\": 1}")
      .respond("/none", 200, "", "{\"k\": 1}")
      .respond("/bad-xml", 200, "text/xml", "<root><a>")
      .respond("/bad-bytes", 200, "application/json", "\"\xff\xfe\"")
      // Names typed by users, in the encoding the document declares.
      .respond("/xml-cp1250", 200, "text/xml",
               std::string("<?xml version=\"1.0\" encoding=\"windows-1250\"?><r><n>Biuro-\xa3\xf3" "d\x9f</n></r>"))
      .respond("/xml-8859-2", 200, "text/xml",
               std::string("<?xml version='1.0' encoding = 'ISO-8859-2' ?><r><n>Biuro-\xa3\xf3" "d\xbc</n></r>"))
      .respond("/xml-unknown-encoding", 200, "text/xml",
               "<?xml version=\"1.0\" encoding=\"x-no-such-thing\"?><r><n>1</n></r>")
      // Bytes that are no UTF-8, and a character reference to a lone surrogate.
      .respond("/xml-bad-utf8", 200, "text/xml", std::string("<r><ver>6.12\xff</ver></r>"))
      .respond("/xml-surrogate", 200, "text/xml", "<r><ver>6.12&#xD800;</ver></r>")
      .respond("/json-deep", 200, "application/json",
               R"({"ver":"6.12","hw":)" + std::string(10000, '[') + std::string(10000, ']') + "}")
      .respond("/json-64", 200, "application/json",
               R"({"s":"[[[[","hw":)" + std::string(63, '[') + std::string(63, ']') + "}");
  http.start();

  // Sentinel strings that choose how a row is checked. No expected document in the table equals
  // either.
  const json absent = "absent";
  const json cannot_parse = "Cannot parse response";
  // One expectation per form, because the forms differ in which content types and encodings they
  // read.
  struct Row {
    std::string path;
    json blocking, asynchronous;
  };
  // JSON keeps the first position of a repeated key with its last value. Blocking parses JSON only
  // for the bare type; the coroutine form also accepts a charset. HTML gives an empty object. XML
  // maps the root's children to their text, with attributes dropped: a repeated element keeps the
  // last, an empty one gives null, and mixed content keeps only the text before the first child.
  // Ten thousand nested arrays are refused, 63 are accepted. Only blocking reads the UTF-16 body,
  // and only it replaces bad UTF-8 bytes rather than refusing them.
  const Row rows[] = {
      {"/json", json::parse(R"({"b": 3, "a": 2.5, "c": [1, 2.0], "d": "x"})"),
       json::parse(R"({"b": 3, "a": 2.5, "c": [1, 2.0], "d": "x"})")},
      {"/json-charset", absent, {{"k", 1}}},
      {"/html", json::object(), json::object()},
      {"/xml", {{"a", "2"}, {"b", nullptr}, {"c", "t"}, {"e", nullptr}},
       {{"a", "2"}, {"b", nullptr}, {"c", "t"}, {"e", nullptr}}},
      {"/xml-charset", absent, {{"v", "1"}}},
      {"/xml-latin1", {{"v", "caf\xc3\xa9"}}, {{"v", "caf\xc3\xa9"}}},
      {"/xml-latin1-charset", absent, {{"v", "caf\xc3\xa9"}}},
      {"/json-utf16", {{"k", 1}}, cannot_parse},
      {"/plain", absent, absent},
      {"/none", absent, absent},
      {"/bad-xml", cannot_parse, cannot_parse},
      {"/bad-bytes", cannot_parse, cannot_parse},
      {"/xml-cp1250", {{"n", "Biuro-\u0141\u00f3d\u017a"}}, {{"n", "Biuro-\u0141\u00f3d\u017a"}}},
      {"/xml-8859-2", {{"n", "Biuro-\u0141\u00f3d\u017a"}}, {{"n", "Biuro-\u0141\u00f3d\u017a"}}},
      {"/xml-unknown-encoding", cannot_parse, cannot_parse},
      {"/xml-bad-utf8", {{"ver", "6.12\ufffd"}}, cannot_parse},
      {"/xml-surrogate", {{"ver", "6.12\ufffd\ufffd\ufffd"}}, {{"ver", "6.12\ufffd\ufffd\ufffd"}}},
      {"/json-deep", cannot_parse, cannot_parse},
      {"/json-64", json::parse(R"({"s":"[[[[","hw":)" + std::string(63, '[') + std::string(63, ']') + "}"),
       json::parse(R"({"s":"[[[[","hw":)" + std::string(63, '[') + std::string(63, ']') + "}")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const json& expected = blocking ? row.blocking : row.asynchronous;
    if (expected == cannot_parse) {
      Outcome o = outcome_of([&] { send(GetParam(), "GET", "127.0.0.1", row.path, {.port = http.port()}); });
      EXPECT_EQ(o.type, std::type_index(typeid(QuorixRequestError)));
      EXPECT_EQ(o.message, "Cannot parse response");
      continue;
    }
    rq::QuorixResponse r = send(GetParam(), "GET", "127.0.0.1", row.path, {.port = http.port()});
    if (expected == absent) {
      EXPECT_FALSE(r.parsed);
    } else {
      ASSERT_TRUE(r.parsed);
      EXPECT_EQ(*r.parsed, expected);
      // Key order and the kinds of numbers are kept.
      EXPECT_EQ(r.parsed->dump(), expected.dump());
    }
  }
  // 1 stays an integer while 2.5 and 2.0 stay floating.
  rq::QuorixResponse numbers = send(GetParam(), "GET", "127.0.0.1", "/json", {.port = http.port()});
  EXPECT_TRUE((*numbers.parsed)["b"].is_number_integer());
  EXPECT_TRUE((*numbers.parsed)["a"].is_number_float());
  EXPECT_TRUE((*numbers.parsed)["c"][1].is_number_float());
  // The raw body stays as it came.
  EXPECT_EQ(numbers._response.content, R"({"b": 1, "a": 2.5, "c": [1, 2.0], "d": "x", "b": 3})");
  // A lowercase name finds the header as the server sent it.
  EXPECT_EQ(numbers._response.header("content-type"), "application/json");
}

// elapsed is the seconds until the headers arrive. ping is that in milliseconds, rounded to three
// decimals: 0.2012344 s gives 201.234.
TEST_P(BothForms, ElapsedIsTheTimeToTheHeadersAndPingItsMilliseconds) {
  HttpServer http;
  http.server().Get("/late", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(200ms);
    res.set_content("{}", "application/json");
  });
  // Three pieces, 150 ms apart. A total of at least 0.4 s with elapsed under 0.3 s shows that the
  // clock stops at the headers.
  http.slow_body("/long-body", 3, 150ms);
  http.start();
  rq::QuorixResponse late = send(GetParam(), "GET", "127.0.0.1", "/late", {.port = http.port()});
  ASSERT_TRUE(late.elapsed);
  ASSERT_TRUE(late.ping);
  EXPECT_GE(*late.elapsed, 0.19);
  EXPECT_LT(*late.elapsed, 2.0);
  EXPECT_DOUBLE_EQ(*late.ping, std::round(*late.elapsed * 1000.0 * 1000.0) / 1000.0);
  EXPECT_NE(*late.ping, *late.elapsed * 1000.0 + 1e-7);  // three decimals, not the raw product

  auto started = std::chrono::steady_clock::now();
  rq::QuorixResponse long_body = send(GetParam(), "GET", "127.0.0.1", "/long-body", {.port = http.port()});
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(long_body.elapsed);
  EXPECT_GE(total, 0.4);
  EXPECT_LT(*long_body.elapsed, 0.3);  // the body came long after the headers
}

TEST_P(BothForms, SilentGetTurnsEveryRequestErrorIntoAbsent) {
  HttpServer http;
  for (int status : {401, 403, 404, 500, 503}) http.respond("/status/" + std::to_string(status), status);
  http.respond("/bad-json", 200, "application/json", "{");
  http.respond("/ok", 200, "text/html", "<p>");
  http.start();
  RawPeer silent(RawPeer::Mode::hold);
  zqtest::BacklogFullPeer backlog;
  struct Row {
    std::string host, path;
    Call call;
  };
  const Row rows[] = {
      {"127.0.0.1", "/status/401", {.port = http.port()}},
      {"127.0.0.1", "/status/403", {.port = http.port()}},
      {"127.0.0.1", "/status/404", {.port = http.port()}},
      {"127.0.0.1", "/status/500", {.port = http.port()}},
      {"127.0.0.1", "/status/503", {.port = http.port()}},
      {"127.0.0.1", "/bad-json", {.port = http.port()}},
      {"127.0.0.1", "/", {.port = zqtest::unused_port()}},
      {"127.0.0.1", "/", {.port = silent.port(), .timeout = 0.2, .retries = 0}},
      {"127.0.0.1", "/", {.port = backlog.port(), .timeout = 0.2, .retries = 0}},
      {"127.0.0.1", "/", {.schema = "https", .port = http.port(), .retries = 0}},
      {"bad host", "/", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + row.path + ":" + std::to_string(row.call.port));
    EXPECT_FALSE(silent_get(GetParam(), row.host, row.path, row.call));
  }
  auto ok = silent_get(GetParam(), "127.0.0.1", "/ok", {.port = http.port()});
  ASSERT_TRUE(ok);
  // A successful HTML answer still gives an empty parsed object, not an absent one.
  EXPECT_EQ(ok->parsed, json::object());
}

// The blocking form bounds each wait for data; the asynchronous form bounds
// the whole request.
TEST_P(BothForms, PerReadWaitVersusTotalLimit) {
  HttpServer http;
  // Five pieces 150 ms apart take about 0.75 s, past the 0.5 s limit, yet each single gap stays
  // under it.
  http.slow_body("/slow", 5, 150ms);
  http.start();
  Call call{.port = http.port(), .timeout = 0.5, .retries = 0};
  if (GetParam() == Via::blocking) {
    rq::QuorixResponse r = send(GetParam(), "GET", "127.0.0.1", "/slow", call);
    EXPECT_EQ(r._response.content, "piece 1\npiece 2\npiece 3\npiece 4\npiece 5\n");
  } else {
    Outcome o = outcome_of([&] { send(GetParam(), "GET", "127.0.0.1", "/slow", call); });
    EXPECT_EQ(o.type, std::type_index(typeid(QuorixRequestTimeout)));
    EXPECT_EQ(o.message, "Timed out");
  }
}

TEST_P(BothForms, BodiesAndHeadersGoOutAsGiven) {
  HttpServer http;
  http.echo("/echo");
  http.start();
  struct Row {
    const char* name;
    rq::Body data;
    std::optional<rq::Headers> headers;
    json content_type;
    std::size_t size;
  };
  // Without headers no content type is sent; a given one passes through unchanged. Bytes, 255
  // included, arrive as is.
  const Row rows[] = {
      {"text", std::string("a=1&b=2"), std::nullopt, nullptr, 7},
      {"bytes", rq::Bytes{0, 1, 2, 255}, std::nullopt, nullptr, 4},
      {"text with a type", std::string("{}"), rq::Headers{{"Content-Type", "application/json"}}, "application/json",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rq::QuorixResponse r =
        send(GetParam(), "POST", "127.0.0.1", "/echo", {.port = http.port(), .data = row.data, .headers = row.headers});
    EXPECT_EQ((*r.parsed)["method"], "POST");
    EXPECT_EQ((*r.parsed)["content_type"], row.content_type);
    EXPECT_EQ((*r.parsed)["body_size"], row.size);
  }
}

TEST(BlockingRequests, PostAlwaysSendsAForm) {
  HttpServer http;
  http.echo("/echo");
  http.start();
  // `post` labels the body as a UTF-8 form even when it is binary. Without data the body is empty.
  rq::QuorixResponse r = rq::post("127.0.0.1", "/echo", {.port = http.port(), .data = rq::Bytes(20000, 0xAB)});
  EXPECT_EQ((*r.parsed)["method"], "POST");
  EXPECT_EQ((*r.parsed)["content_type"], "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ((*r.parsed)["body_size"], 20000);
  rq::QuorixResponse empty = rq::post("127.0.0.1", "/echo", {.port = http.port()});
  EXPECT_EQ((*empty.parsed)["body_size"], 0);
}

TEST(BlockingRequests, SessionKeepsConnectionAndCookies) {
  HttpServer http;
  http.echo("/echo");
  http.server().Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "token=abc; Path=/");
    res.set_content("{}", "application/json");
  });
  http.start();
  rq::Session session;
  auto before = rq::get("127.0.0.1", "/echo", {.port = http.port(), .session = &session});
  EXPECT_EQ((*before->parsed)["cookie"], nullptr);
  rq::get("127.0.0.1", "/login", {.port = http.port(), .session = &session});
  auto first = rq::get("127.0.0.1", "/echo", {.port = http.port(), .session = &session});
  auto second = rq::get("127.0.0.1", "/echo", {.port = http.port(), .session = &session});
  // The cookie from /login comes back on later requests. An equal client port shows the connection
  // was reused.
  EXPECT_EQ((*first->parsed)["cookie"], "token=abc");
  EXPECT_EQ((*first->parsed)["remote_port"], (*second->parsed)["remote_port"]);

  // Without the session there is no cookie and a new connection.
  auto alone = rq::get("127.0.0.1", "/echo", {.port = http.port()});
  EXPECT_EQ((*alone->parsed)["cookie"], nullptr);
  EXPECT_NE((*alone->parsed)["remote_port"], (*second->parsed)["remote_port"]);

  session.close();
  // Closing the session drops its cookies, and the session still works afterwards.
  auto after_close = rq::get("127.0.0.1", "/echo", {.port = http.port(), .session = &session});
  EXPECT_EQ((*after_close->parsed)["cookie"], nullptr);
}

TEST(BlockingRequests, EightThreadsAtOnce) {
  // Sixteen server threads let all eight clients be served at once.
  HttpServer http(HttpServer::Scheme::http, 16);
  http.echo("/echo");
  http.server().Get("/work", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(20ms);
    res.set_content(R"({"n": )" + req.get_param_value("n") + "}", "application/json");
  });
  http.start();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      rq::Session session;  // half of them through a session of their own
      for (int i = 0; i < 10; ++i) {
        int n = t * 100 + i;
        auto r = rq::get("127.0.0.1", "/work?n=" + std::to_string(n),
                         {.port = http.port(), .session = t % 2 == 0 ? &session : nullptr});
        if (r && r->parsed && (*r->parsed)["n"] == n) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(good.load(), 80);
  // Eighty requests of 20 ms each would take 1.6 s one after another.
  EXPECT_LT(seconds, 80 * 0.02);  // they did overlap
}

// ---------------------------------------------------------------------------

TEST(AsyncRequests, WithoutASessionIsAnUnexpectedError) {
  asio::io_context loop;
  // Without a session the request fails as an unexpected error. The silent form turns that into an
  // absent result.
  auto result = asio::co_spawn(loop, rq::async_request("GET", "127.0.0.1", "/", {}), asio::use_future);
  auto silent = asio::co_spawn(loop, rq::async_get("127.0.0.1", "/", {.silent = true}), asio::use_future);
  loop.run();
  Outcome o = outcome_of([&] { result.get(); });
  EXPECT_EQ(o.type, std::type_index(typeid(QuorixRequestError)));
  EXPECT_EQ(o.message, "Unexpected request error");
  EXPECT_FALSE(silent.get());
}

TEST(AsyncRequests, SessionWithoutTimingHooksGivesNoElapsedOrPing) {
  HttpServer http;
  http.respond("/", 200, "text/html", "<p>");
  http.start();
  auto r = run_on_loop<rq::QuorixResponse>(
      [&](rq::AsyncSession& session) {
        return rq::async_request("GET", "127.0.0.1", "/", {.port = http.port(), .session = &session});
      },
      false);
  EXPECT_EQ(r._response.status_code, 200);
  EXPECT_FALSE(r.elapsed);
  EXPECT_FALSE(r.ping);

  // A session of one's own with the trace configuration added has them.
  asio::io_context loop;
  // A session built with the trace configuration given explicitly also fills elapsed.
  rq::AsyncSession own(loop.get_executor(), {rq::get_trace_config()});
  auto timed = asio::co_spawn(
      loop, rq::async_request("GET", "127.0.0.1", "/", {.port = http.port(), .session = &own}), asio::use_future);
  loop.run();
  EXPECT_TRUE(timed.get().elapsed);
}

TEST(AsyncRequests, QueryParametersAreAddedToTheUrl) {
  HttpServer http;
  http.echo("/echo");
  http.start();
  auto r = run_on_loop<rq::QuorixResponse>([&](rq::AsyncSession& session) {
    // The params are added to the query the path already has, with spaces and '&' encoded.
    return rq::async_request("GET", "127.0.0.1", "/echo?x=0",
                             {.port = http.port(), .params = rq::Params{{"a", "1"}, {"b", "two words&more"}},
                              .session = &session});
  });
  // The result goes through unordered JSON so the comparison ignores key order.
  EXPECT_EQ(nlohmann::json::parse(r.parsed->dump())["query"],
            nlohmann::json::parse(R"({"x": "0", "a": "1", "b": "two words&more"})"));
}

TEST(AsyncRequests, SessionKeepsConnectionAndCookies) {
  HttpServer http;
  http.echo("/echo");
  http.server().Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "token=xyz; Path=/");
    res.set_content("{}", "application/json");
  });
  http.start();
  auto ports = run_on_loop<std::vector<json>>([&](rq::AsyncSession& session) -> asio::awaitable<std::vector<json>> {
    rq::AsyncRequestOptions o{.port = http.port(), .session = &session};
    co_await rq::async_get("127.0.0.1", "/login", o);
    auto first = co_await rq::async_get("127.0.0.1", "/echo", o);
    auto second = co_await rq::async_get("127.0.0.1", "/echo", o);
    co_return std::vector<json>{*first->parsed, *second->parsed};
  });
  EXPECT_EQ(ports[0]["cookie"], "token=xyz");
  EXPECT_EQ(ports[0]["remote_port"], ports[1]["remote_port"]);
}

// Handles of finished requests serve the next ones: a request finds nothing
// of the one before on its handle (method, body, headers, login), and the
// cookies of an HTTPS host stay with that host, not with its plain HTTP port.
TEST(AsyncRequests, ARequestTakesNothingFromTheOneBefore) {
  HttpServer https(HttpServer::Scheme::https);
  https.echo("/echo");
  https.server().Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "token=secret; Path=/");
    res.set_content("{}", "application/json");
  });
  https.start();
  HttpServer http;
  http.echo("/echo");
  http.start();
  // The POST carries a body, a content type and credentials. Then /login sets a cookie on the
  // https host. The plain request that follows must carry none of these, and the later https
  // request must carry the cookie.
  auto seen = run_on_loop<std::vector<json>>([&](rq::AsyncSession& session) -> asio::awaitable<std::vector<json>> {
    rq::AsyncRequestOptions secure{.schema = "https", .port = https.port(), .username = "admin",
                                   .password = "vorpa", .verify = false, .session = &session};
    rq::AsyncRequestOptions post = secure;
    post.data = std::string("a=1");
    post.headers = rq::Headers{{"Content-Type", "text/plain"}};
    std::vector<json> result;
    result.push_back(*(co_await rq::async_request("POST", "127.0.0.1", "/echo", post)).parsed);
    co_await rq::async_get("127.0.0.1", "/login", secure);
    rq::AsyncRequestOptions plain{.port = http.port(), .session = &session};
    result.push_back(*(co_await rq::async_get("127.0.0.1", "/echo", plain))->parsed);
    result.push_back(*(co_await rq::async_get("127.0.0.1", "/echo", secure))->parsed);
    co_return result;
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body_size"], 3);
  EXPECT_EQ(seen[0]["content_type"], "text/plain");
  EXPECT_TRUE(seen[0]["authorization"].is_string());
  const json plain = seen[1];
  EXPECT_EQ(plain["method"], "GET") << plain;
  EXPECT_EQ(plain["body_size"], 0) << plain;
  EXPECT_TRUE(plain["content_type"].is_null()) << plain;
  EXPECT_TRUE(plain["authorization"].is_null()) << plain;
  EXPECT_TRUE(plain["cookie"].is_null()) << plain;
  EXPECT_EQ(seen[2]["cookie"], "token=secret");
}

// A request that says no other follows soon leaves no connection behind.
TEST(AsyncRequests, ARequestWithoutKeepConnectionClosesIt) {
  HttpServer http;
  http.echo("/echo");
  http.start();
  auto ports = run_on_loop<std::vector<json>>([&](rq::AsyncSession& session) -> asio::awaitable<std::vector<json>> {
    // keep_connection false closes the connection after this request. The second request therefore
    // opens a new one, which the third reuses.
    rq::AsyncRequestOptions last{.port = http.port(), .session = &session, .keep_connection = false};
    rq::AsyncRequestOptions keep{.port = http.port(), .session = &session};
    auto first = co_await rq::async_get("127.0.0.1", "/echo", last);
    auto second = co_await rq::async_get("127.0.0.1", "/echo", keep);
    auto third = co_await rq::async_get("127.0.0.1", "/echo", keep);
    co_return std::vector<json>{*first->parsed, *second->parsed, *third->parsed};
  });
  EXPECT_NE(ports[0]["remote_port"], ports[1]["remote_port"]);
  EXPECT_EQ(ports[1]["remote_port"], ports[2]["remote_port"]);
}

// Documents are asked for uncompressed; one that comes compressed all the same
// is decoded, in both forms.
TEST(Requests, AskForPlainDocumentsAndDecodeACompressedOne) {
  HttpServer http;
  std::mutex mutex;
  std::vector<std::string> asked;
  http.server().Get("/packed", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(req.get_header_value("Accept-Encoding"));
    }
    // A fixed gzip stream. `sizeof - 1` drops the array's final null so the byte count is exact.
    static const char kPacked[] =
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x48\x4c\xce\x4e\x4d\x51\xb2\x52\x28"
        "\x29\x2a\x4d\xad\x05\x00\xb9\xd0\xbb\x73\x10\x00\x00\x00";
    res.set_header("Content-Encoding", "gzip");
    res.set_content(std::string(kPacked, sizeof kPacked - 1), "application/json");
  });
  http.start();
  auto blocking = rq::get("127.0.0.1", "/packed", {.port = http.port()});
  auto async = run_on_loop<rq::QuorixResponse>([&](rq::AsyncSession& session) {
    return rq::async_request("GET", "127.0.0.1", "/packed", {.port = http.port(), .session = &session});
  });
  EXPECT_EQ(*blocking->parsed, json::parse(R"({"packed": true})"));
  EXPECT_EQ(*async.parsed, json::parse(R"({"packed": true})"));
  // Both forms asked for identity encoding, yet both decoded the gzip reply.
  EXPECT_EQ(asked, (std::vector<std::string>{"identity", "identity"}));
}

TEST(AsyncRequests, HundredAtOnceOnOneSessionAndOneLoop) {
  // 128 server threads let all hundred requests wait at once.
  HttpServer http(HttpServer::Scheme::http, 128);
  http.server().Get("/work", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.get_param_value("n"));
    // Delays run 100, 150, 200, 250 and 300 ms by n mod 5, an average of 200 ms. Over 100 requests
    // that is 20 s when served one after another.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + (n % 5) * 50));
    res.set_content(R"({"n": )" + std::to_string(n) + "}", "application/json");
  });
  http.start();
  asio::io_context loop;
  rq::AsyncSession session = rq::get_session(loop.get_executor());
  std::vector<std::future<rq::QuorixResponse>> results;
  auto started = std::chrono::steady_clock::now();
  for (int n = 0; n < 100; ++n) {
    results.push_back(asio::co_spawn(
        loop,
        rq::async_request("GET", "127.0.0.1", "/work?n=" + std::to_string(n), {.port = http.port(), .session = &session}),
        asio::use_future));
  }
  loop.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (int n = 0; n < 100; ++n) {
    rq::QuorixResponse r = results[n].get();
    EXPECT_EQ((*r.parsed)["n"], n);
    // Each request kept its own timing context.
    ASSERT_TRUE(r.elapsed);
    // For n = 7, 7 mod 5 is 2, so the server waited 0.2 s.
    double served = 0.1 + (n % 5) * 0.05;
    // A request never shows a faster neighbour's time (loose above: the
    // sanitizer builds are slow to connect a hundred sockets).
    EXPECT_GE(*r.elapsed, served - 0.01) << n;
    EXPECT_LT(*r.elapsed, served + 5.0) << n;
  }
  EXPECT_LT(seconds, 10.0);  // one after another would take 20 s
}

// The session's one timer serves every transfer: a short limit must hold
// while a longer one runs beside it, and the longer one must still end.
TEST(AsyncRequests, EachRequestKeepsItsOwnTimeLimitOnASharedSession) {
  HttpServer http;
  http.never_answer("/never");
  http.start();
  asio::io_context loop;
  rq::AsyncSession session = rq::get_session(loop.get_executor());
  const auto started = std::chrono::steady_clock::now();
  struct Ended {
    double seconds = -1;
    std::string message;
  };
  Ended short_one, long_one;
  // The completion handler gets the exception pointer. `outcome_of` rethrows it to read the
  // message, and stores the time since start.
  auto run = [&](double limit, Ended& ended) {
    asio::co_spawn(loop,
                   rq::async_request("GET", "127.0.0.1", "/never",
                                     {.port = http.port(), .timeout = limit, .retries = 0, .session = &session}),
                   [&ended, started](std::exception_ptr error, const rq::QuorixResponse&) {
                     ended.message = outcome_of([&] {
                                       if (error) std::rethrow_exception(error);
                                     }).message;
                     ended.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                   });
  };
  // The long limit is started first, so the short one must fire although it was scheduled second.
  run(1.5, long_one);
  run(0.3, short_one);
  loop.run();
  EXPECT_EQ(short_one.message, "Timed out");
  EXPECT_GE(short_one.seconds, 0.28);
  EXPECT_LT(short_one.seconds, 1.0);
  EXPECT_EQ(long_one.message, "Timed out");
  EXPECT_GE(long_one.seconds, 1.45);
  EXPECT_LT(long_one.seconds, 2.5);
}

TEST(AsyncRequests, ClosingTheSessionEndsRunningRequests) {
  HttpServer http;
  http.never_answer("/never");
  http.start();
  asio::io_context loop;
  // The session is held in a pointer so the timer can destroy it while the request is still
  // waiting.
  auto session = std::make_unique<rq::AsyncSession>(rq::get_session(loop.get_executor()));
  auto pending = asio::co_spawn(
      loop, rq::async_request("GET", "127.0.0.1", "/never", {.port = http.port(), .session = session.get()}),
      asio::use_future);
  asio::steady_timer later(loop, 100ms);
  // Destroying the session after 100 ms must end the pending request.
  later.async_wait([&](auto) { session.reset(); });
  auto started = std::chrono::steady_clock::now();
  loop.run();
  // The default limit of 3 s per attempt, with one retry, would run far past 2 s. Ending sooner
  // shows that closing the session ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  Outcome o = outcome_of([&] { pending.get(); });
  EXPECT_EQ(o.type, std::type_index(typeid(QuorixRequestError)));
  EXPECT_EQ(o.message, "Unexpected request error");
}

}  // namespace
