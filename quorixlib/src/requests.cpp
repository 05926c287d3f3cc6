// The blocking form of the HTTP client, over libcurl's easy interface.
#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "quorixlib/logging.hpp"
#include "requests_internal.hpp"

namespace quorixlib::requests {

// Each attempt gets a fresh easy handle, run by a multi handle: the multi
// handle keeps the live connections, a share the cookies, so that a session
// carries both from one request to the next. Waiting through
// curl_multi_poll lets the per-read wait end on time rather than on
// libcurl's one-second progress beat.
struct Handles {
  // Builds the multi handle and, when asked, a share. A constructor that throws runs no
  // destructor, so close() is called by hand to free whichever of the two was already made.
  explicit Handles(bool keep_cookies) {
    detail::global_init();
    multi = curl_multi_init();
    if (keep_cookies) share = curl_share_init();
    if (multi == nullptr || (keep_cookies && share == nullptr)) {
      close();
      throw std::runtime_error("cannot create libcurl handles");
    }
    // Only cookie data is shared. Each easy handle joins the share per step in attempt, through
    // CURLOPT_SHARE.
    if (share != nullptr) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~Handles() { close(); }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  // Nulling both pointers makes a second call, such as the destructor after an explicit close(),
  // do nothing.
  void close() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    multi = nullptr;
    share = nullptr;
  }
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
};

struct Session::Impl {
  void close() { handles.reset(); }
  // Handles are made on first use. After close() the next request builds new ones, so cookies and
  // live connections start over.
  Handles& get() {
    if (!handles) handles = std::make_unique<Handles>(true);
    return *handles;
  }
  std::unique_ptr<Handles> handles;
};

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
void Session::close() {
  if (impl_) impl_->close();
}
// A moved-from Session has a null impl_. It gets a fresh Impl here and goes on as an empty
// session.
Session::Impl& Session::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

namespace {

using Clock = std::chrono::steady_clock;

// The wait for data of the answer: once connected, no byte may stand still
// for longer than the time-out. libcurl's own low-speed limit counts whole
// seconds only.
struct ReadWait {
  CURL* easy;
  Clock::duration limit;
  // A default time point means no progress has been seen since the connection was made.
  Clock::time_point last_activity{};
  // Starting at -1 makes the first report after connecting count as activity, because libcurl's
  // counters never go below zero.
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  bool expired = false;
};

// Returning nonzero makes libcurl abort the transfer. `expired` lets failure_of tell this wait
// apart from other aborts. For example, with a limit of 5 s and both counters unchanged for 5.2 s,
// it returns 1.
int on_progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* wait = static_cast<ReadWait*>(userp);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(wait->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // libcurl reports a pretransfer time of zero until the transfer has reached that point.
  if (pretransfer <= 0) return 0;  // still connecting: the connect time-out rules
  auto now = Clock::now();
  if (dlnow != wait->last_down || ulnow != wait->last_up || wait->last_activity == Clock::time_point{}) {
    wait->last_down = dlnow;
    wait->last_up = ulnow;
    wait->last_activity = now;
    return 0;
  }
  if (now - wait->last_activity > wait->limit) {
    wait->expired = true;
    return 1;
  }
  return 0;
}

// Runs one transfer to its end on the calling thread.
CURLcode perform(CURLM* multi, CURL* easy, const ReadWait& wait) {
  CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) throw std::runtime_error(curl_multi_strerror(added));
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
      curl_multi_remove_handle(multi, easy);
      throw std::runtime_error(curl_multi_strerror(code));
    }
    int left = 0;
    bool done = false;
    // All queued messages are drained, but only a DONE for this easy handle ends the loop.
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    // Wake up in time to see the per-read wait run out; libcurl shortens
    // the wait itself for its own timers.
    auto wake = std::chrono::milliseconds(1000);
    // With a 2 s limit and activity 1.4996 s ago, until is 500.4 ms. That rounds up to 501 ms,
    // plus 1 gives 502 ms, which lies inside [1, 1000]. Once the wait has already run out, until
    // is negative and the poll lasts 1 ms.
    if (wait.last_activity != Clock::time_point{}) {
      auto until = wait.last_activity + wait.limit - Clock::now();
      wake = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(until) + std::chrono::milliseconds(1),
                        std::chrono::milliseconds(1), wake);
    }
    // The poll result is not checked. The next round of curl_multi_perform reports any fault.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wake.count()), nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

Response attempt(const std::string& method, const Parameters& parameters, const RequestOptions& options,
                 const std::optional<Headers>& headers) {
  // Without a session, the handles live only for this call and go away with `own` when it returns
  // or throws.
  std::unique_ptr<Handles> own;
  Handles* handles = nullptr;
  if (options.session != nullptr) {
    handles = &options.session->impl().get();
  } else {
    // Cookies still count along the redirect steps of this one request.
    own = std::make_unique<Handles>(true);
    handles = own.get();
  }
  // One easy handle serves every redirect step and is cleaned up on every exit.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw std::runtime_error("cannot create a libcurl handle");
  CURL* easy = handle.get();
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(parameters.timeout));

  Parameters step = parameters;
  std::string url = parameters.url;
  std::string step_method = method;
  bool with_body = true;
  double before = 0;  // seconds spent on the redirect steps before this one
  for (int redirects = 0;; ++redirects) {
    // The reset drops the options of the previous step, share and callback included, so each is
    // set again. An empty COOKIEFILE turns on the cookie engine without reading any file.
    curl_easy_reset(easy);
    if (handles->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, handles->share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    detail::Transfer transfer(easy);
    detail::prepare(transfer, step_method, url, step, with_body ? options.data : Body{}, headers);
    // The connect wait uses the same time-out, at least 1 ms. For example, 0.0004 s gives 0.4,
    // which is cast to 0 and raised to 1.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     std::max<long>(1, static_cast<long>(parameters.timeout * 1000.0)));
    // `wait` lives on the stack for this step only. perform runs the transfer to its end before
    // `wait` leaves scope, so the callback never sees a dead pointer.
    ReadWait wait{easy, limit};
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &wait);

    CURLcode code = perform(handles->multi, easy, wait);
    if (code != CURLE_OK) {
      auto failure = detail::failure_of(transfer, code, Form::blocking, wait.expired);
      // Say how long the wait was: "timed out" alone does not tell a slow device from a dead one.
      if (failure.kind() == TransferFailure::Kind::read_timeout)
        throw TransferFailure(failure.kind(), fmt::format("no data for {:g} s: the read timed out", parameters.timeout),
                              code);
      throw failure;
    }
    detail::collect(transfer);
    if (auto next = detail::redirect_of(transfer, step_method)) {
      // Reaching this with `redirects` at the maximum means that many redirects were already
      // followed and one more is asked for.
      if (redirects == detail::kMaxRedirects)
        throw TransferFailure(TransferFailure::Kind::other, "more than 30 redirects", CURLE_TOO_MANY_REDIRECTS);
      curl_off_t spent = 0;
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &spent);
      // libcurl gives this time in microseconds, so dividing by 1e6 gives seconds.
      before += static_cast<double>(spent) / 1e6;
      if (step.auth && !detail::credentials_follow(url, next->url)) step.auth.reset();
      url = std::move(next->url);
      step_method = std::move(next->method);
      // Once a step drops the body, no later step gets it back.
      with_body = with_body && next->keep_body;
      continue;
    }
    curl_off_t first_byte = 0;
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &first_byte);
    // Elapsed is the whole time of the earlier steps plus this step's time to the first byte.
    transfer.response.elapsed = before + static_cast<double>(first_byte) / 1e6;
    // An error status is thrown as a failure, so send's retry loop judges it like a transfer
    // fault.
    if (transfer.response.status_code >= 400) throw detail::status_failure(transfer.response);
    return std::move(transfer.response);
  }
}

// A request gets at most retries + 1 attempts. Only a TransferFailure that detail::retryable
// accepts is tried again; every other exception goes to _handle_errors.
QuorixResponse send(std::string_view method, std::string_view host, const std::optional<std::string>& path,
                    const RequestOptions& options, const std::optional<Headers>& headers) {
  Parameters parameters = _parse_parameters(host, path, options.schema, options.port, options.username,
                                            options.password, options.timeout, options.retries, options.verify);
  std::string method_text(method);
  Response response;
  for (int left = parameters.retries, number = 1;; --left, ++number) {
    try {
      logger(LogComponent::http).debug("HTTP {} {} (attempt {})", method_text, detail::loggable_url(parameters.url), number);
      response = attempt(method_text, parameters, options, headers);
      break;
    } catch (const TransferFailure& failure) {
      if (left > 0 && detail::retryable(failure, Form::blocking)) {
        logger(LogComponent::http).debug("HTTP {} {} failed ({}), trying again", method_text, detail::loggable_url(parameters.url),
                       failure.what());
        continue;
      }
      _handle_errors(std::current_exception());
    } catch (const std::exception&) {
      _handle_errors(std::current_exception());
    }
  }
  // The body is taken out before _handle_content gets the response, so it is not held twice. It is
  // then moved back into the result.
  std::optional<std::string> content_type = response.header("Content-Type");
  std::string body = std::move(response.content);
  response.content.clear();
  QuorixResponse result = _handle_content(content_type, body, std::move(response), Form::blocking);
  result._response.content = std::move(body);
  return result;
}

}  // namespace

QuorixResponse request(std::string_view method, std::string_view host, const std::optional<std::string>& path,
                       const RequestOptions& options) {
  // `request` sends the caller's own headers, unlike post.
  return send(method, host, path, options, options.headers);
}

std::optional<QuorixResponse> get(std::string_view host, const std::optional<std::string>& path,
                                  const RequestOptions& options) {
  try {
    return request("GET", host, path, options);
  } catch (const QuorixRequestError&) {
    // With `silent` set, a request error turns into an empty result. Other exception types still
    // pass through.
    if (options.silent) return std::nullopt;
    throw;
  }
}

QuorixResponse post(std::string_view host, const std::optional<std::string>& path, const RequestOptions& options) {
  // Built once. Every POST carries this form Content-Type, and options.headers is not used.
  static const std::optional<Headers> form{Headers{{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}}};
  return send("POST", host, path, options, form);
}

}  // namespace quorixlib::requests
