/*
 * Loopback peers for network tests. HttpServer wraps a cpp-httplib Server or SSLServer: the
 * constructor installs a pre-routing hook that counts hits per path under mutex_, and behaviours
 * register through route() for GET and POST alike. start() binds and serves on a thread; stop()
 * sets stopping_ and wakes handlers blocked in wait_for_stop before stopping the library and
 * joining. RawPeer runs a poll loop on its own thread, woken for shutdown through a pipe, and
 * BacklogFullPeer fills a zero-backlog listener so further connects stall. The self-signed
 * certificate is built lazily, once per process.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace zqtest {
namespace {

// errno is read when fail runs, so it must be called straight after the failing system call,
// before anything else can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Binds a TCP socket to a free port of 127.0.0.1 and returns it and the port.
std::pair<int, int> bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // The zeroed port asks the kernel for any free port; getsockname below reads back the one
  // chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The port arrives in network byte order; ntohs turns it into the host number.
  return {fd, ntohs(address.sin_port)};
}

// Owns the key, the certificate and the folder with the PEM files; files hands out raw pointers
// that stay valid only while the store lives.
struct CertificateStore {
  CertificateStore() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    if (key == nullptr || certificate == nullptr) throw std::runtime_error("cannot make a test key");
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(::getpid()));
    // Valid from one hour back (-3600 s) until seven days ahead (7 * 24 * 3600 = 604800 s).
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // Issuer equals subject, so the certificate signs itself; CA:TRUE and keyCertSign below let a
    // client load it as its own trust anchor.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Passing the certificate as both issuer and subject lets extension values that refer to the
    // issuer resolve against itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // Signed only after every field and extension is set, since any later change would not be
    // covered by the signature.
    if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");

    char pattern[] = "/tmp/zqtest-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
    folder = pattern;
    files.cert_file = folder + "/cert.pem";
    files.key_file = folder + "/key.pem";
    files.certificate = certificate;
    files.key = key;
    std::FILE* out = std::fopen(files.cert_file.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(files.key_file.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
  }
  ~CertificateStore() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  std::string folder;
  TestCertificate files;
};

}  // namespace

// A function-local static is built on the first call, even with threads racing, and destroyed at
// normal exit, which removes the PEM folder.
const TestCertificate& test_certificate() {
  static CertificateStore store;
  return store.files;
}

void bypass_proxy_for_loopback() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    std::string value = old != nullptr && *old != '\0' ? std::string(old) + "," : std::string();
    if (value.find("127.0.0.1") == std::string::npos) ::setenv(name, (value + "127.0.0.1,localhost").c_str(), 1);
  }
}

// The port is free only when the socket closes; connects to it are refused only as long as nothing
// else binds it.
int unused_port() {
  auto [fd, port] = bind_loopback();
  ::close(fd);
  return port;
}

// ---------------------------------------------------------------------------

HttpServer::HttpServer(Scheme scheme, int threads) : scheme_(scheme) {
  // Called here so that HTTP clients in the same process reach this loopback server directly.
  bypass_proxy_for_loopback();
  if (scheme == Scheme::https) {
    const auto& certificate = test_certificate();
    server_ = std::make_unique<httplib::SSLServer>(certificate.cert_file.c_str(), certificate.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Headers and body leave in separate writes; without this the body waits
  // for the client's delayed acknowledgement on a reused connection.
  server_->set_tcp_nodelay(true);
  // threads bounds how many requests are served at once; with the default 32 and 32 keep-alive
  // connections open, the pool has no thread left for another.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // The library listens with a backlog of 5, too few for many clients that
  // connect at once; note the socket so that start() can widen it.
  server_->set_socket_options([this](socket_t sock) {
    // The library's default options are applied first so they still hold; the socket is only
    // noted.
    httplib::default_socket_options(sock);
    listen_fd_ = sock;
  });
  // Runs for every request before routing, so hits counts paths with or without a behaviour;
  // returning Unhandled lets normal routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    ++hits_[request.path];
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  // Binding triggers the socket-options hook above, which records listen_fd_.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server cannot bind");
  // Calling listen again on a socket that already listens only changes its backlog, here to 1024.
  if (listen_fd_ >= 0) ::listen(listen_fd_, 1024);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls once a millisecond, up to 5000 times (about five seconds), for the serving thread to
  // report it is running.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) throw std::runtime_error("the test server did not start");
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopping_ under the lock means a waiter either sees it already set or is already
    // waiting when notify_all fires.
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  // Handlers blocked in never_answer or slow_body are woken first so they give back their pool
  // threads. A second call, as from the destructor after an explicit stop, finds the thread no
  // longer joinable and does nothing more.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::url(std::string_view path) const {
  return scheme() + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// True as soon as stop() has been called, also before this wait began; false once limit passes
// without it.
bool HttpServer::wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stopped_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpServer::route(const std::string& path, const httplib::Server::Handler& handler) {
  server_->Get(path, handler);
  // Read with a content reader: a plain handler refuses form bodies over 8 KiB.
  server_->Post(path, [handler](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) {
    // The request arrives const, so the body is gathered from the reader's pieces into a copy
    // before the plain handler runs on it.
    httplib::Request copy = request;
    reader([&](const char* data, size_t length) {
      copy.body.append(data, length);
      return true;
    });
    handler(copy, response);
  });
}

HttpServer& HttpServer::respond(const std::string& path, int status, const std::string& content_type,
                                const std::string& body) {
  // Captured by value so the arguments outlive this call; an empty content_type sets only the
  // body, leaving out the Content-Type header that set_content would add.
  route(path, [=](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    if (content_type.empty()) {
      response.body = body;
    } else {
      response.set_content(body, content_type.c_str());
    }
  });
  return *this;
}

HttpServer& HttpServer::redirect(const std::string& path, const std::string& target, int status) {
  route(path, [=](const httplib::Request&, httplib::Response& response) { response.set_redirect(target, status); });
  return *this;
}

HttpServer& HttpServer::never_answer(const std::string& path) {
  route(path, [this](const httplib::Request&, httplib::Response& response) {
    // Holds this request's pool thread until stop() or 60 seconds; the 503 goes out only after
    // that.
    wait_for_stop(std::chrono::seconds(60));
    response.status = 503;
  });
  return *this;
}

HttpServer& HttpServer::slow_body(const std::string& path, int chunks, std::chrono::milliseconds gap,
                                  const std::string& content_type) {
  route(path, [=, this](const httplib::Request&, httplib::Response& response) {
    // The provider is called once per piece; the shared counter keeps its count across those
    // calls, which a by-value int capture could not.
    auto sent = std::make_shared<int>(0);
    response.set_chunked_content_provider(content_type, [=, this](size_t, httplib::DataSink& sink) {
      // Example: with chunks 3 the calls send "piece 1", "piece 2" and "piece 3" (each line ending
      // in a newline), each after one gap, and the fourth call ends the body.
      if (*sent == chunks) {
        sink.done();
        return true;
      }
      // A stop during the gap returns false, which aborts the response instead of finishing it.
      if (wait_for_stop(gap)) return false;
      ++*sent;
      std::string piece = "piece " + std::to_string(*sent) + "\n";
      return sink.write(piece.data(), piece.size());
    });
  });
  return *this;
}

HttpServer& HttpServer::record_gets(const std::string& content_type, const std::string& body) {
  // The pattern .* matches any path; request.target keeps the query, which request.path would
  // drop.
  server_->Get(".*", [this, content_type, body](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
    }
    response.set_content(body, content_type);
  });
  return *this;
}

// targets_ is cleared first so only the GETs sent by call are reported; call runs without the lock
// because the handler takes it. Example: GETs to /a?x=1 and then /b give "/a?x=1 /b".
std::string HttpServer::targets_sent(const std::function<void()>& call) {
  {
    std::lock_guard lock(mutex_);
    targets_.clear();
  }
  call();
  std::lock_guard lock(mutex_);
  if (targets_.empty()) return "(nothing)";
  std::string all = targets_[0];
  for (std::size_t i = 1; i < targets_.size(); ++i) all += " " + targets_[i];
  return all;
}

HttpServer& HttpServer::echo(const std::string& path) {
  route(path, [](const httplib::Request& request, httplib::Response& response) {
    auto header = [&](const char* name) {
      return request.has_header(name) ? nlohmann::json(request.get_header_value(name)) : nlohmann::json(nullptr);
    };
    nlohmann::json answer = {{"method", request.method},
                             {"path", request.path},
                             {"query", request.params.empty() ? nlohmann::json(nullptr) : nlohmann::json::object()},
                             {"body_size", request.body.size()},
                             {"authorization", header("Authorization")},
                             {"content_type", header("Content-Type")},
                             {"cookie", header("Cookie")},
                             {"remote_port", request.remote_port}};
    for (const auto& [key, value] : request.params) answer["query"][key] = value;
    response.set_content(answer.dump(), "application/json");
  });
  return *this;
}

// ---------------------------------------------------------------------------

RawPeer::RawPeer(Mode mode) : mode_(mode) {
  bypass_proxy_for_loopback();
  std::tie(listener_, port_) = bind_loopback();
  if (::listen(listener_, 64) != 0) fail("listen");
  // The destructor writes a byte to wake_[1], which makes wake_[0] readable and ends the poll loop
  // at once instead of after its timeout.
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
  thread_ = std::thread([this] { serve(); });
}

RawPeer::~RawPeer() {
  char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  // Joined before closing so the serve thread no longer polls the descriptors closed below.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void RawPeer::serve() {
  struct Connection {
    int fd;
    std::string head;
  };
  std::vector<Connection> connections;
  for (;;) {
    // The poll set is rebuilt on each pass: index 0 is the wake pipe, 1 the listener, and each
    // index i from 2 on is connections[i - 2].
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& c : connections) watched.push_back({c.fd, POLLIN, 0});
    // The one-second timeout only bounds a pass; an interrupted poll just starts the next one.
    if (::poll(watched.data(), watched.size(), 1000) < 0 && errno != EINTR) break;
    // Any event on the wake pipe ends the loop, and every connection still open is closed after
    // it.
    if (watched[0].revents != 0) break;
    if (watched[1].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
        connections.push_back({fd, {}});
      }
    }
    // A newly accepted connection is appended after watched was built, so the polled indices still
    // match their connections.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Connection& c = connections[i - 2];
      char buffer[16384];
      ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      // End of stream or an error closes the connection. In close mode it also closes once the
      // gathered data holds the blank line that ends a request head; hold mode reads on and
      // discards.
      bool gone = got <= 0;
      if (!gone && mode_ == Mode::close) {
        c.head.append(buffer, static_cast<size_t>(got));
        gone = c.head.find("\r\n\r\n") != std::string::npos;
      }
      if (gone) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    // Connections are only marked with -1 inside the loop and removed after it, keeping the
    // indices valid during the pass.
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  for (const auto& c : connections) ::close(c.fd);
}

// ---------------------------------------------------------------------------

BacklogFullPeer::BacklogFullPeer() {
  std::tie(listener_, port_) = bind_loopback();
  // Backlog 0 asks for the smallest accept queue, and nothing ever accepts, so a few connects fill
  // it.
  if (::listen(listener_, 0) != 0) fail("listen");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  // Connect until one connect stays unanswered: then the queue is full.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("socket");
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    bool connected = rc == 0;
    // A non-blocking connect reports EINPROGRESS; waiting up to 200 ms for writability and then
    // reading SO_ERROR tells whether the handshake completed.
    if (!connected && errno == EINPROGRESS) {
      pollfd probe{fd, POLLOUT, 0};
      int err = 0;
      socklen_t length = sizeof err;
      connected = ::poll(&probe, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == 0;
    }
    // The first connect left unanswered for 200 ms shows the queue is full; it is closed and the
    // peer is ready. After 16 completed connects the constructor gives up.
    if (!connected) {
      ::close(fd);
      return;
    }
    fillers_.push_back(fd);
  }
  throw std::runtime_error("the accept queue of the backlog peer did not fill");
}

BacklogFullPeer::~BacklogFullPeer() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

}  // namespace zqtest
