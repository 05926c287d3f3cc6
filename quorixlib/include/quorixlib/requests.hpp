#pragma once
// The device HTTP client: every request of the library goes through here.
//
// Blocking form: request / get / post, optionally through a Session that
// keeps connections and cookies. Asynchronous form: async_request / async_get,
// coroutines on the caller's Asio loop through an AsyncSession of that loop.
// Both build URLs the same way, turn every failure into a QuorixRequestError
// (or a child) and parse the body by its content type.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quorixlib/exceptions.hpp"

namespace quorixlib::requests {

inline constexpr double DEFAULT_TIMEOUT = 3;  // seconds
inline constexpr int DEFAULT_RETRIES = 1;

// The port for a request when the caller has none: the scheme's standard port
// (80 for "http", 443 for "https"); 0 for any other scheme, which the client
// refuses before it connects anyway.
inline int port_or_default(std::optional<int> port, std::string_view schema) {
  if (port) return *port;
  return schema == "https" ? 443 : schema == "http" ? 80 : 0;
}

// ---------------------------------------------------------------------------
// Request bodies

// A body of known size that is read in blocks, so that a large upload (a
// firmware file) never sits in memory whole. seek(0) starts it over: every
// attempt of a request, retries included, sends it from its beginning.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies up to n bytes into buffer; 0 only at the end. Throws on failure.
  virtual std::size_t read(char* buffer, std::size_t n) = 0;
  // Positions the next read at offset bytes from the beginning.
  virtual void seek(std::uint64_t offset) = 0;
};

// A file, opened here for reading; its size is taken at opening.
class FileBody final : public BodySource {
 public:
  explicit FileBody(const std::filesystem::path& path);
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const override { return size_; }
  std::size_t read(char* buffer, std::size_t n) override;
  void seek(std::uint64_t offset) override;

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

using Bytes = std::vector<std::uint8_t>;
// No body, text, bytes, or a stream that the caller owns for the call.
using Body = std::variant<std::monostate, std::string, Bytes, BodySource*>;

using Headers = std::map<std::string, std::string>;
using Params = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// Responses

// The underlying response: the final one after redirects.
struct Response {
  long status_code = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string url;                                           // final URL
  std::string content;                                       // raw body bytes
  // Seconds from sending to the response headers, when measured.
  std::optional<double> elapsed;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct QuorixResponse {
  Response _response;
  // XML: flat map of the root's children; JSON: the value; HTML: {}.
  std::optional<nlohmann::ordered_json> parsed;
  std::optional<double> elapsed;  // seconds
  std::optional<double> ping;     // milliseconds, three decimals
};

// ---------------------------------------------------------------------------
// Sessions

// Keeps connections and cookies between the requests sent through it. Used by
// one thread at a time; closed when it goes out of scope.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Drops the connections and cookies; a later request starts afresh.
  void close();

  struct Impl;
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

// Per-request timing context: on_request_end stores the elapsed time here.
struct TimingContext {
  std::optional<double> elapsed;
};

// What each trace configuration's hooks see for one request attempt.
struct TraceContext {
  std::optional<std::chrono::steady_clock::time_point> start;
  TimingContext* trace_request_ctx = nullptr;
};

// Hooks called when an asynchronous request starts and when its final
// response headers have arrived.
struct TraceConfig {
  using Hook = std::function<void(TraceContext&)>;
  std::vector<Hook> on_request_start;
  std::vector<Hook> on_request_end;
};

// A session of the asynchronous form: libcurl's multi interface driven by
// the sockets and timers of one Asio loop (run by one thread). Any number of
// requests may run on it at once. Closed when it goes out of scope; requests
// still running then fail.
class AsyncSession {
 public:
  explicit AsyncSession(asio::any_io_executor executor, std::vector<TraceConfig> trace_configs = {});
  ~AsyncSession();
  AsyncSession(AsyncSession&&) noexcept;
  AsyncSession& operator=(AsyncSession&&) noexcept;

  void close();
  bool closed() const;
  const asio::any_io_executor& get_executor() const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Parameters

// Options of the blocking form, in the order of the designated initialisers:
//   get(host, "/st2.xml", {.schema = "https", .port = 443, .session = &s});
struct RequestOptions {
  std::string schema = "http";
  int port = 80;
  std::string username;  // empty: no authentication
  std::string password;
  std::optional<double> timeout;  // absent: DEFAULT_TIMEOUT
  std::optional<int> retries;     // absent: DEFAULT_RETRIES
  std::optional<bool> verify;     // absent: verify unless schema is "https"
  Body data;
  std::optional<Headers> headers;
  Session* session = nullptr;
  bool silent = false;  // get only: request errors give an absent result
};

// Options of the asynchronous form; the session is required.
struct AsyncRequestOptions {
  std::string schema = "http";
  int port = 80;
  std::optional<std::string> username;  // absent or empty: no authentication
  std::optional<std::string> password;
  std::optional<double> timeout;  // total limit for the whole request
  std::optional<int> retries;
  std::optional<bool> verify;
  std::optional<Params> params;  // query parameters added to the URL
  Body data;
  std::optional<Headers> headers;
  AsyncSession* session = nullptr;
  bool silent = false;  // async_get only
  // false: close the connection after this request, when the caller knows
  // that no other request to the device follows soon.
  bool keep_connection = true;
};

// Which form a failure or a body comes from: they map and parse differently.
enum class Form { blocking, asynchronous };

// The parameters of one request after the defaults are applied.
struct Parameters {
  std::string url;
  std::optional<std::pair<std::string, std::string>> auth;  // Basic (user, password)
  double timeout = DEFAULT_TIMEOUT;
  int retries = DEFAULT_RETRIES;
  bool verify = true;
};

// URL, authentication, time-out, retries and verification switch. A whole
// URL in host (path absent) is used unchanged and always verified.
Parameters _parse_parameters(std::string_view host, const std::optional<std::string>& path,
                             std::string_view schema = "http", int port = 80,
                             const std::optional<std::string>& username = std::nullopt,
                             const std::optional<std::string>& password = std::nullopt,
                             std::optional<double> timeout = std::nullopt,
                             std::optional<int> retries = std::nullopt,
                             std::optional<bool> verify = std::nullopt);

// ---------------------------------------------------------------------------
// Failures

// The client's own failure before it is mapped: a transfer result of libcurl
// or a status of 400 and above. It becomes the cause of the mapped error.
class TransferFailure : public std::runtime_error {
 public:
  enum class Kind {
    connect_timeout,  // blocking: no connection in time
    read_timeout,     // blocking: a wait for data of the answer ran out
    total_timeout,    // asynchronous: the whole request ran over its limit
    tls,              // blocking: any TLS failure
    certificate,      // asynchronous: certificate failure while connecting
    connection,       // refused, reset, unresolved, closed without answer, ...
    invalid_url,
    http_status,
    other,
  };
  TransferFailure(Kind kind, const std::string& text, int curl_code = 0, long status = 0);

  Kind kind() const noexcept { return kind_; }
  int curl_code() const noexcept { return curl_code_; }
  long status() const noexcept { return status_; }

 private:
  Kind kind_;
  int curl_code_;
  long status_;
};

// Throws the library error for a failure, keeping the failure as its cause.
// Library errors pass unchanged.
[[noreturn]] void _handle_errors(std::exception_ptr failure);

// Builds the result from the body. content_type is the whole header value
// (blocking form) or the bare media type in lower case (asynchronous form);
// body is the raw bytes (blocking) or the decoded text (asynchronous).
// Throws QuorixRequestError "Cannot parse response".
QuorixResponse _handle_content(const std::optional<std::string>& content_type, std::string_view body,
                               Response response, Form form);

// ---------------------------------------------------------------------------
// Blocking form

QuorixResponse request(std::string_view method, std::string_view host, const std::optional<std::string>& path,
                       const RequestOptions& options = {});
// Absent only when options.silent is set and the request failed.
std::optional<QuorixResponse> get(std::string_view host, const std::optional<std::string>& path,
                                  const RequestOptions& options = {});
// Always sent as a form ("application/x-www-form-urlencoded; charset=UTF-8"),
// whatever the body; options.headers is not used.
QuorixResponse post(std::string_view host, const std::optional<std::string>& path,
                    const RequestOptions& options = {});

// ---------------------------------------------------------------------------
// Asynchronous form (run on the session's loop)

asio::awaitable<QuorixResponse> async_request(std::string method, std::string host, std::optional<std::string> path,
                                              AsyncRequestOptions options = {});
asio::awaitable<std::optional<QuorixResponse>> async_get(std::string host, std::optional<std::string> path,
                                                         AsyncRequestOptions options = {});

// A trace configuration holding the timing hooks that fill elapsed and ping.
TraceConfig get_trace_config();
// A session with the timing hooks, on the given loop or on the calling
// coroutine's loop.
AsyncSession get_session(const asio::any_io_executor& executor);
asio::awaitable<AsyncSession> get_session();

}  // namespace quorixlib::requests
