#pragma once
// The service's HTTP side: GET /metrics, /devices and /healthz.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace zqtools::serve {

struct Pages {
  std::function<std::string()> metrics;
  std::function<std::string()> devices;
  std::function<bool()> healthy;
};

class HttpServer {
 public:
  explicit HttpServer(Pages pages);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and port; on failure returns why (empty: bound).
  std::string bind(const std::string& address, int port);
  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// ADDR:PORT ("127.0.0.1:9797", "[::1]:9797", "localhost:9797") into address and
// port; false when the text is not of that form.
bool parse_listen(const std::string& text, std::string& address, int& port);

}  // namespace zqtools::serve
