#pragma once
// Local HTTP and HTTPS peers for tests and benchmarks: a cpp-httplib server
// on a free port of 127.0.0.1 with scripted behaviours, raw TCP peers for the
// failures a well-behaved server cannot produce (no answer, a connection
// closed without an answer, a connect that never completes), and a
// throw-away self-signed certificate made at test time.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zqtest {

// A self-signed certificate for CN=localhost with the names localhost and
// 127.0.0.1, made once per process. The PEM files live in a temporary folder
// that is removed at exit.
struct TestCertificate {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  std::string cert_file;
  std::string key_file;
};
const TestCertificate& test_certificate();

// Keeps requests to loopback away from any proxy named in the environment.
void bypass_proxy_for_loopback();

// A TCP port of 127.0.0.1 on which nothing listens (connections are refused).
int unused_port();

class HttpServer {
 public:
  enum class Scheme { http, https };

  // threads: requests served at once (each keep-alive connection holds one).
  explicit HttpServer(Scheme scheme = Scheme::http, int threads = 32);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The server itself, to add handlers of any kind; add them before start().
  httplib::Server& server() { return *server_; }

  // Binds a free port of 127.0.0.1 and serves on a thread of its own.
  void start();
  // Wakes every handler that waits for the end, then stops and joins.
  void stop();

  int port() const { return port_; }
  std::string scheme() const { return scheme_ == Scheme::https ? "https" : "http"; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path = "") const;

  // Scripted behaviours for GET and POST on one path.
  // A fixed answer.
  HttpServer& respond(const std::string& path, int status, const std::string& content_type = "text/plain",
                      const std::string& body = "");
  // A redirect to target (a whole URL).
  HttpServer& redirect(const std::string& path, const std::string& target, int status = 302);
  // An answer that never comes: the handler waits until stop().
  HttpServer& never_answer(const std::string& path);
  // A chunked body of `chunks` pieces with `gap` between them. The server
  // compresses text types for clients that accept it and would then hold
  // the pieces back, hence the binary type by default.
  HttpServer& slow_body(const std::string& path, int chunks, std::chrono::milliseconds gap,
                        const std::string& content_type = "application/octet-stream");
  // A JSON object with the request's method, path, body size, and the
  // values of the headers Authorization, Content-Type and Cookie (null when
  // missing), and the client's port ("remote_port").
  HttpServer& echo(const std::string& path);

  // Every GET, whatever its path, answered with `body`; its target (path and
  // query) is recorded for targets_sent.
  HttpServer& record_gets(const std::string& content_type, const std::string& body);
  // The targets of the GETs that `call` sent to record_gets, in order and
  // joined by blanks; "(nothing)" when it sent none.
  std::string targets_sent(const std::function<void()>& call);

  // Requests that reached a path so far (any method, any behaviour).
  int hits(const std::string& path) const;

  // For handlers that must wait: true when stop() was called within `limit`.
  bool wait_for_stop(std::chrono::milliseconds limit);

 private:
  void route(const std::string& path, const httplib::Server::Handler& handler);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::map<std::string, int> hits_;
  std::vector<std::string> targets_;
};

// A bare TCP peer on a free port of 127.0.0.1 that reads each request's head
// and then does what its mode says. It counts the connections it accepted.
class RawPeer {
 public:
  enum class Mode {
    hold,   // keep the connection open, answer nothing, until stopped
    close,  // close the connection without an answer
  };
  explicit RawPeer(Mode mode);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve();

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A listening socket whose accept queue is full, so that a further connect
// is never answered: the peer for connect time-outs.
class BacklogFullPeer {
 public:
  BacklogFullPeer();
  ~BacklogFullPeer();
  BacklogFullPeer(const BacklogFullPeer&) = delete;
  BacklogFullPeer& operator=(const BacklogFullPeer&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace zqtest
