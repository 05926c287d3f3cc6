#include "serve/http_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <httplib.h>

namespace zqtools::serve {

HttpServer::HttpServer(Pages pages) : server_(std::make_unique<httplib::Server>()) {
  // A scraper or two at a time: a small pool keeps the service small.
  server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  // The server's stop waits for every connection's worker, and a worker waits
  // out an idle kept-alive connection (a scraper's, between scrapes) for the
  // whole keep-alive time: each connection serves one request and closes.
  // A client that connects and says nothing, or stalls in its request, is
  // given up after a second.
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(1, 0);
  // The HTTP library's default asks for SO_REUSEPORT, with which a second
  // service on the same port would bind too and take every other scrape.
  server_->set_socket_options([](socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->Get("/metrics", [metrics = pages.metrics](const httplib::Request&, httplib::Response& response) {
    // A fleet's page is megabytes: it is sent from where it was written, not copied.
    auto page = std::make_shared<std::string>(metrics());
    response.set_content_provider(page->size(), "text/plain; version=0.0.4; charset=utf-8",
                                  [page](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    return sink.write(page->data() + offset, length);
                                  });
  });
  server_->Get("/devices", [devices = pages.devices](const httplib::Request&, httplib::Response& response) {
    response.set_content(devices(), "application/json");
  });
  server_->Get("/healthz", [healthy = pages.healthy](const httplib::Request&, httplib::Response& response) {
    const bool ok = healthy();
    response.status = ok ? 200 : 503;
    response.set_content(ok ? "ok\n" : "the reading schedule does not run\n", "text/plain");
  });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::bind(const std::string& address, int port) {
  errno = 0;
  if (server_->bind_to_port(address, port)) return {};
  const int error = errno;
  return error != 0 ? std::strerror(error) : "the address cannot be bound";
}

void HttpServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool parse_listen(const std::string& text, std::string& address, int& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int number = std::stoi(digits);
  if (number < 1 || number > 65535) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  if (host.find_first_of(" \t/") != std::string::npos) return false;
  address = host;
  port = number;
  return true;
}

}  // namespace zqtools::serve
