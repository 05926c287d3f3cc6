// The asynchronous form of the HTTP client: libcurl's multi interface driven
// by the sockets and timers of the caller's Asio loop. No thread of its own.
#include <poll.h>

// GCC 12 mistakes the matched operator new/delete of asio::awaitable frames
// for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorixlib/logging.hpp"
#include "quorixlib/text.hpp"
#include "requests_internal.hpp"

namespace quorixlib::requests {

namespace {

constexpr long kMaxIdleConnections = 64;
constexpr long kIdleConnectionSeconds = 2;

// Easy handles of finished transfers, reset, for the next ones: a new handle
// costs its allocation, its defaults and, on first use, its receive buffer,
// for every request. A reset handle keeps nothing of its last request but
// caches that the session's shares and multi handle hold anyway (cookies, TLS
// sessions, names, connections); the next transfer sets its own share.
struct SpareHandles {
  static constexpr std::size_t kCap = 64;

  SpareHandles() = default;
  SpareHandles(const SpareHandles&) = delete;
  SpareHandles& operator=(const SpareHandles&) = delete;
  ~SpareHandles() { close(); }

  CURL* take() {
    if (handles.empty()) return curl_easy_init();
    CURL* easy = handles.back();
    handles.pop_back();
    return easy;
  }
  void give_back(CURL* easy) {
    if (easy == nullptr) return;
    if (closed || handles.size() >= kCap) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    handles.push_back(easy);
  }
  // A spare handle still holds its last share: they go before the shares do.
  void close() {
    closed = true;
    for (CURL* easy : handles) curl_easy_cleanup(easy);
    handles.clear();
  }

  std::vector<CURL*> handles;
  bool closed = false;
};

// Gives a handle back to the spares when its transfer ends.
struct HandleLease {
  explicit HandleLease(SpareHandles& spares) : spares(spares), easy(spares.take()) {}
  ~HandleLease() { spares.give_back(easy); }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return easy; }
  explicit operator bool() const { return easy != nullptr; }

  SpareHandles& spares;
  CURL* easy;
};

// One attempt on an easy handle of its own while it runs; the coroutine that
// sent it waits on `signal` until the session reports it done.
struct AsyncTransfer {
  AsyncTransfer(const asio::any_io_executor& executor, SpareHandles& spares)
      : handle(spares), transfer(handle.get()), signal(executor, asio::steady_timer::time_point::max()) {}

  HandleLease handle;
  detail::Transfer transfer;
  asio::steady_timer signal;
  bool done = false;
  CURLcode result = CURLE_OK;
};

// A socket that libcurl asked to watch.
struct Watch {
  explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
  asio::posix::stream_descriptor descriptor;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

}  // namespace

struct AsyncSession::Impl : std::enable_shared_from_this<AsyncSession::Impl> {
  Impl(asio::any_io_executor executor, std::vector<TraceConfig> configs)
      : executor(std::move(executor)), trace_configs(std::move(configs)), timer(this->executor) {
    detail::global_init();
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("cannot create libcurl handles");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Idle connections are kept for the next documents of one reading, which
    // follow within milliseconds, so a small cache does. libcurl walks the
    // whole cache to find the oldest on each return, and once a second walks
    // it again from the start for every dead connection it drops, polling the
    // live ones each time: a cache as large as a fleet costs more than the
    // requests.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }

  ~Impl() {
    close();
    // Every transfer holds the session alive, so none uses a share now.
    for (auto& [host, share] : shares) curl_share_cleanup(share);
  }

  void close() {
    if (multi == nullptr) return;
    for (AsyncTransfer* t : running) {
      curl_multi_remove_handle(multi, t->handle.get());
      t->result = CURLE_ABORTED_BY_CALLBACK;
      std::snprintf(t->transfer.errbuf, CURL_ERROR_SIZE, "the session was closed");
      t->done = true;
      t->signal.cancel();
    }
    running.clear();
    curl_multi_cleanup(multi);
    multi = nullptr;
    spares.close();
    for (auto& [fd, watch] : watches) {
      watch->removed = true;
      watch->descriptor.release();
    }
    watches.clear();
    timer.cancel();
  }

  // Cookies and TLS sessions are the session's. A share holds only a handful
  // of TLS sessions, so with one share for all hosts a fleet read in turn
  // would push out each device's session before its next request, and every
  // HTTPS request would be a full handshake: HTTPS hosts get a share each
  // (with their cookies). Plain HTTP needs no sessions and shares one, which
  // saves the few kilobytes a share costs on a fleet of a thousand. Names
  // stay in the multi handle's own cache, which is as much the session's.
  CURLSH* share_for(std::string_view url) {
    std::string key = text::to_lower(url.substr(0, url.find(':'))) == "https"
                          ? text::to_lower(detail::url_host(url))
                          : std::string();
    auto it = shares.find(key);
    if (it != shares.end()) return it->second;
    CURLSH* share = curl_share_init();
    if (share == nullptr) throw std::runtime_error("cannot create a libcurl share handle");
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    shares.emplace(std::move(key), share);
    return share;
  }

  void add(AsyncTransfer& t) {
    if (multi == nullptr) throw std::runtime_error("the session is closed");
    CURLMcode code = curl_multi_add_handle(multi, t.handle.get());
    if (code != CURLM_OK) throw std::runtime_error(curl_multi_strerror(code));
    running.insert(&t);
  }

  void remove(AsyncTransfer& t) {
    if (running.erase(&t) > 0 && multi != nullptr) curl_multi_remove_handle(multi, t.handle.get());
  }

  void action(curl_socket_t socket, int flags) {
    if (multi == nullptr) return;
    int still_running = 0;
    curl_multi_socket_action(multi, socket, flags, &still_running);
    finish_done();
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;
      AsyncTransfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi, easy);
      if (t != nullptr && running.erase(t) > 0) {
        t->result = result;
        t->done = true;
        t->signal.cancel();
      }
    }
  }

  void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
    if ((watch->want & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      wait(socket, watch, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((watch->want & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      wait(socket, watch, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
  }

  void wait(curl_socket_t socket, const std::shared_ptr<Watch>& watch, asio::posix::descriptor_base::wait_type type,
            int flag) {
    auto handler = [weak = weak_from_this(), socket, watch, flag](const asio::error_code& ec) {
      (flag == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
      if (ec || watch->removed) return;
      auto self = weak.lock();
      if (!self) return;
      self->action(socket, flag);
      if (!watch->removed) self->arm(socket, watch);
    };
    // Asio's reactor is edge-triggered: readiness that is already there when
    // the wait starts would bring no event, so look first.
    pollfd probe{socket, static_cast<short>(flag == CURL_CSELECT_IN ? POLLIN : POLLOUT), 0};
    if (::poll(&probe, 1, 0) > 0) {
      asio::post(executor, [handler] { handler(asio::error_code()); });
    } else {
      watch->descriptor.async_wait(type, handler);
    }
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->watches.find(socket);
      if (it != self->watches.end()) {
        it->second->removed = true;
        it->second->descriptor.release();  // libcurl closes the socket itself
        self->watches.erase(it);
      }
      return 0;
    }
    auto& watch = self->watches[socket];
    if (!watch) {
      watch = std::make_shared<Watch>(self->executor);
      asio::error_code ec;
      watch->descriptor.assign(socket, ec);
      if (ec) {
        logger(LogComponent::http).error("Cannot watch socket {}: {}", socket, ec.message());
        self->watches.erase(socket);
        return -1;
      }
    }
    watch->want = what;
    self->arm(socket, watch);
    return 0;
  }

  // libcurl moves its one timer many times per transfer, mostly later. Each
  // move of an Asio timer that is the loop's earliest is a system call, so
  // the timer only ever moves earlier: when it fires before libcurl's time,
  // it waits again for the rest. A time of zero asks for a call at once.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->due.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      self->due.reset();
      if (!self->timeout_posted) {
        self->timeout_posted = true;
        asio::post(self->executor, [weak = self->weak_from_this()] {
          if (auto self = weak.lock()) {
            self->timeout_posted = false;
            self->action(CURL_SOCKET_TIMEOUT, 0);
          }
        });
      }
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->due = at;
    if (self->timer_waiting && self->timer.expiry() <= at) return 0;
    self->timer.expires_at(at);  // a pending wait ends with operation_aborted
    self->start_timer_wait();
    return 0;
  }

  void start_timer_wait() {
    timer_waiting = true;
    timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;  // moved earlier: the wait that replaced this one takes over
      auto self = weak.lock();
      if (!self) return;
      self->timer_waiting = false;
      if (!self->due) return;
      if (std::chrono::steady_clock::now() < *self->due) {
        self->timer.expires_at(*self->due);
        self->start_timer_wait();
        return;
      }
      self->due.reset();
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  asio::any_io_executor executor;
  std::vector<TraceConfig> trace_configs;
  asio::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> due;  // libcurl's time, if any
  bool timer_waiting = false;
  bool timeout_posted = false;
  CURLM* multi = nullptr;
  std::unordered_map<std::string, CURLSH*> shares;  // by HTTPS host; "" for plain HTTP
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::set<AsyncTransfer*> running;
  SpareHandles spares;  // closed with the session, before the shares go
};

AsyncSession::AsyncSession(asio::any_io_executor executor, std::vector<TraceConfig> trace_configs)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(trace_configs))) {}
AsyncSession::~AsyncSession() { close(); }
AsyncSession::AsyncSession(AsyncSession&&) noexcept = default;
AsyncSession& AsyncSession::operator=(AsyncSession&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
void AsyncSession::close() {
  if (impl_) impl_->close();
}
bool AsyncSession::closed() const { return !impl_ || impl_->multi == nullptr; }
const asio::any_io_executor& AsyncSession::get_executor() const {
  if (!impl_) throw QuorixError("The asynchronous session was moved away and has no executor");
  return impl_->executor;
}

namespace {

// Leaves the multi handle when the waiting coroutine goes away early.
struct Enrolment {
  AsyncSession::Impl& session;
  AsyncTransfer& transfer;
  ~Enrolment() {
    if (!transfer.done) session.remove(transfer);
  }
};

asio::awaitable<Response> attempt(AsyncSession::Impl& session, const std::string& method, const std::string& url,
                                  const Parameters& parameters, const AsyncRequestOptions& options) {
  // The time limit holds for the whole request, its redirect steps included.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(parameters.timeout));
  // Each attempt has its own timing context, so concurrent requests on one
  // session never mix their times.
  TimingContext timing;
  std::vector<TraceContext> contexts(session.trace_configs.size(), TraceContext{std::nullopt, &timing});
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    for (const auto& hook : session.trace_configs[i].on_request_start) hook(contexts[i]);
  }

  Parameters step = parameters;
  std::string step_url = url;
  std::string step_method = method;
  bool with_body = true;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw TransferFailure(TransferFailure::Kind::total_timeout, "the time limit ran out");
    AsyncTransfer t(session.executor, session.spares);
    if (!t.handle) throw std::runtime_error("cannot create a libcurl handle");
    CURL* easy = t.handle.get();
    detail::prepare(t.transfer, step_method, step_url, step, with_body ? options.data : Body{}, options.headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_SHARE, session.share_for(step_url));
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    if (!options.keep_connection) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // Called for the final response only, not for a redirect step.
    t.transfer.on_final_headers = [&] {
      try {
        for (std::size_t i = 0; i < contexts.size(); ++i) {
          for (const auto& hook : session.trace_configs[i].on_request_end) hook(contexts[i]);
        }
      } catch (const std::exception& e) {
        logger(LogComponent::http).error("A request-end hook failed: {}", e.what());
      }
    };

    session.add(t);
    Enrolment enrolment{session, t};
    if (!t.done) {
      asio::error_code ec;
      co_await t.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!t.done) throw asio::system_error(asio::error::operation_aborted);  // the caller gave up
    if (t.result != CURLE_OK) throw detail::failure_of(t.transfer, t.result, Form::asynchronous);
    detail::collect(t.transfer);
    if (auto next = detail::redirect_of(t.transfer, step_method)) {
      if (redirects == detail::kMaxRedirects)
        throw TransferFailure(TransferFailure::Kind::other, "more than 30 redirects", CURLE_TOO_MANY_REDIRECTS);
      if (step.auth && !detail::credentials_follow(step_url, next->url)) step.auth.reset();
      step_url = std::move(next->url);
      step_method = std::move(next->method);
      with_body = with_body && next->keep_body;
      continue;
    }
    t.transfer.response.elapsed = timing.elapsed;
    if (t.transfer.response.status_code >= 400) throw detail::status_failure(t.transfer.response);
    co_return std::move(t.transfer.response);
  }
}

std::string with_query(const std::string& url, const Params& params) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), &curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    throw TransferFailure(TransferFailure::Kind::invalid_url, curl_url_strerror(rc));
  }
  for (const auto& [key, value] : params) {
    std::string pair = key + "=" + value;
    curl_url_set(parts.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
  }
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(parts.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
    throw TransferFailure(TransferFailure::Kind::invalid_url, curl_url_strerror(rc));
  }
  std::string result(text);
  curl_free(text);
  return result;
}

}  // namespace

asio::awaitable<QuorixResponse> async_request(std::string method, std::string host, std::optional<std::string> path,
                                              AsyncRequestOptions options) {
  if (options.session == nullptr || options.session->closed()) {
    _handle_errors(std::make_exception_ptr(std::invalid_argument("no open asynchronous session")));
  }
  std::shared_ptr<AsyncSession::Impl> session = options.session->impl();
  Parameters parameters = _parse_parameters(host, path, options.schema, options.port, options.username,
                                            options.password, options.timeout, options.retries, options.verify);
  std::string url = parameters.url;
  if (options.params && !options.params->empty()) {
    try {
      url = with_query(url, *options.params);
    } catch (const std::exception&) {
      _handle_errors(std::current_exception());
    }
  }

  Response response;
  for (int left = parameters.retries, number = 1;; --left, ++number) {
    std::exception_ptr failure;
    bool again = false;
    try {
      logger(LogComponent::http).debug("HTTP {} {} (attempt {})", method, detail::loggable_url(url), number);
      response = co_await attempt(*session, method, url, parameters, options);
    } catch (const TransferFailure& f) {
      failure = std::current_exception();
      again = left > 0 && detail::retryable(f, Form::asynchronous);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      failure = std::current_exception();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (!failure) break;
    if (!again) _handle_errors(failure);
    logger(LogComponent::http).debug("HTTP {} {} failed, trying again", method, detail::loggable_url(url));
  }

  std::optional<std::string> header = response.header("Content-Type");
  std::optional<std::string> type;
  if (header) type = detail::media_type(*header);
  std::string text;
  try {
    std::optional<std::string> charset = header ? detail::charset_of(*header) : std::nullopt;
    // Without a charset from the server, an XML document's own declaration tells.
    if (!charset && type == "text/xml") charset = detail::declared_xml_encoding(response.content);
    text = detail::decode_text(response.content, charset.value_or("UTF-8"));
  } catch (const std::exception&) {
    // A body that is no text in its charset cannot be parsed either.
    throw QuorixRequestError("Cannot parse response", std::current_exception());
  }
  co_return _handle_content(type, text, std::move(response), Form::asynchronous);
}

asio::awaitable<std::optional<QuorixResponse>> async_get(std::string host, std::optional<std::string> path,
                                                         AsyncRequestOptions options) {
  bool silent = options.silent;
  try {
    co_return co_await async_request("GET", std::move(host), std::move(path), std::move(options));
  } catch (const QuorixRequestError&) {
    if (!silent) throw;
  }
  co_return std::nullopt;
}

TraceConfig get_trace_config() {
  TraceConfig config;
  config.on_request_start.emplace_back([](TraceContext& context) { context.start = std::chrono::steady_clock::now(); });
  config.on_request_end.emplace_back([](TraceContext& context) {
    if (!context.start || context.trace_request_ctx == nullptr) return;
    context.trace_request_ctx->elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *context.start).count();
  });
  return config;
}

AsyncSession get_session(const asio::any_io_executor& executor) { return AsyncSession(executor, {get_trace_config()}); }

asio::awaitable<AsyncSession> get_session() {
  co_return get_session(co_await asio::this_coro::executor);
}

}  // namespace quorixlib::requests
