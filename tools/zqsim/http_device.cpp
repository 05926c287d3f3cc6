/*
 * Serves each simulated device's web interface. HttpDevices::start builds one httplib server per
 * HTTP or HTTPS port of every device, except that a port with the "silent" fault gets a raw socket
 * in HangListeners, which accepts connections and never answers. Each server sends a request first
 * through a pre-routing handler, which traces it and applies connection-level faults. It then goes
 * to the routes of the device's generation (2, 3 or 4), and anything left falls to catch-all
 * routes that answer 404 or 500. A device's HTTP and HTTPS listeners share one generation state,
 * kept in Impl's maps keyed by device pointer, and all servers run their requests on one shared
 * pool that stop() shuts down last.
 */
#include "http_device.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "digest.hpp"
#include "events.hpp"
#include "gen2_device.hpp"
#include "gen3_documents.hpp"
#include "gen4_documents.hpp"

namespace zqsim {
namespace {

using J = nlohmann::ordered_json;

// The version path of each generation and the bootloader's paths.
constexpr const char* kSecondGenPath = R"(/st2\.xml)";
// Route patterns are regular expressions, so the dots are escaped; the fourth generation's paths
// contain none.
constexpr const char* kThirdGenPath = R"(/xml/stat\.xml)";
constexpr const char* kFourthGenPath = "/api/v1/read/set/";
constexpr const char* kFourthGenStatusPath = "/api/v1/read/status/";
constexpr const char* kStatusPath = R"(/xml/st\.xml)";
constexpr const char* kCommandPath = R"(/stm\.cgi)";
constexpr const char* kUploadPath = "/api/v1/upload_firmware/new_firmware";
constexpr const char* kSavePath = "/api/v1/save/";
// Compared with the command path's upgrade parameter; even a match starts the bootloader only
// while upgr() is "1".
constexpr const char* kBootloaderCode = "mijflsn7";

const char* scheme_of(Listener listener) { return listener == Listener::https ? "https" : "http"; }

// Dotted-quad text of an IPv4 address, so that it can be compared with the request's address
// strings.
std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// The socket of the connection that carries `request`: the TLS session's, or
// the one whose two ends are the request's addresses.
int connection_fd(const httplib::Request& request) {
  // Over TLS, the OpenSSL session already knows its socket.
  if (request.ssl != nullptr) return SSL_get_fd(request.ssl);
  // A plain request does not carry its socket, so every open descriptor of the process is tried in
  // turn.
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", and any name that is not wholly a number.
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_in local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
      continue;
    // Descriptors that are not connected sockets fail the calls above; sockets that are not IPv4
    // are skipped here.
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == request.local_port && ntohs(peer.sin_port) == request.remote_port &&
        address_text(local) == request.local_addr && address_text(peer) == request.remote_addr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(folder);
  // Is -1 when /proc cannot be read or no socket matches, for example a connection over IPv6.
  return found;
}

// Ends the connection without an answer, as a device that restarts or
// crashes mid-request does. The server's own write then fails and it closes.
void drop_connection(const httplib::Request& request, httplib::Response& response) {
  const int fd = connection_fd(request);
  // Shutdown, not close: the descriptor stays the server's to close, while both directions end at
  // once for the client.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // When no socket was found, the client receives this 500 instead of a dropped connection.
  response.status = 500;
}

// Builds <?xml version="1.0" encoding="utf-8"?><response> with one child per pair, in order;
// {{"sw","1.26"}} gives <response><sw>1.26</sw></response>, written raw without indentation or
// newlines.
std::string xml_document(const std::vector<std::pair<std::string, std::string>>& children) {
  pugi::xml_document document;
  auto declaration = document.prepend_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "utf-8";
  auto root = document.append_child("response");
  for (const auto& [name, text] : children) root.append_child(name.c_str()).text().set(text.c_str());
  std::ostringstream out;
  document.save(out, "", pugi::format_raw);
  return out.str();
}

// The query's items in their order, decoded ("a&b=1" gives "a", "b=1").
std::vector<std::string> query_items(const httplib::Request& request) {
  std::vector<std::string> items;
  // Read from the raw target rather than request.params, so that items keep the order and text in
  // which they were sent.
  const auto mark = request.target.find('?');
  if (mark == std::string::npos) return items;
  std::string_view query(request.target);
  query.remove_prefix(mark + 1);
  while (!query.empty()) {
    // amp is the item's length; the last item has no '&' after it, so find's npos is clamped to
    // the remaining size.
    const auto amp = std::min(query.find('&'), query.size());
    // Empty items, as in "a&&b" or after a trailing '&', are skipped; the true argument also turns
    // '+' into a space.
    if (amp > 0) items.push_back(httplib::detail::decode_url(std::string(query.substr(0, amp)), true));
    // Removes the item and its '&'; at the last item the min keeps the removal within the view.
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return items;
}

std::string html_page(std::string_view title) {
  return fmt::format("<!DOCTYPE html><html><head><title>{0}</title></head><body><h1>{0}</h1></body></html>", title);
}

// A forwarder to the pool that all listeners share, so that many devices do
// not mean many idle workers. Stopping one listener leaves the pool running.
class SharedQueue : public httplib::TaskQueue {
 public:
  explicit SharedQueue(httplib::ThreadPool& pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  // Does nothing, so stopping one server leaves the pool and other servers' tasks running;
  // HttpDevices::stop shuts the pool down once.
  void shutdown() override {}

 private:
  httplib::ThreadPool& pool_;
};

// Listeners of the "silent" fault: they accept connections, read whatever
// comes and never answer, until the client gives up or zqsim stops.
class HangListeners {
 public:
  // The eventfd that stop() writes to wake run() out of poll.
  HangListeners() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HangListeners() {
    stop();
    // Listening sockets are closed only here, after stop() has joined the thread, so run() never
    // polls a closed descriptor.
    for (const auto& l : listeners_) ::close(l.fd);
    if (wake_ >= 0) ::close(wake_);
  }

  // Must be called before start(), since run() reads listeners_ without a lock.
  void add(const Device& device, Listener listener, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(fmt::format("Cannot open a TCP socket: {}", std::strerror(errno)));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, device.ip().c_str(), &local.sin_addr);
    // Same backlog of 128 as the httplib listeners get.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 128) != 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(
          fmt::format("Cannot listen on {}:{} ({}): {}", device.ip(), port, scheme_of(listener), std::strerror(error)));
    }
    // Nonblocking, so accept4 in run() returns at once if the client has already gone.
    listeners_.push_back({fd, &device, listener, port});
  }

  void start() {
    // Without silent listeners no thread starts, and stop() then returns at once.
    if (!listeners_.empty()) thread_ = std::thread([this] { run(); });
  }

  void stop() {
    // Also makes the destructor's call after an earlier stop() a no-op, since a joined thread is
    // not joinable.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // Any nonzero count makes wake_ readable, which run() checks first.
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
  }

 private:
  struct Entry {
    int fd;
    const Device* device;
    Listener listener;
    int port;
  };
  // At most this many connections are held unanswered; a new one beyond it closes the oldest.
  static constexpr std::size_t kMaxHeld = 1024;

  // The poll set is rebuilt each round: slot 0 is the wake-up, then one slot per listener, then
  // one per held connection, the layout the indexes below rely on.
  void run() {
    std::vector<int> held;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
      for (int fd : held) fds.push_back({fd, POLLIN, 0});
      // Waits with no timeout; only an interruption by a signal repeats the round, and any other
      // poll error ends the thread.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A wake-up ends the loop even if connections are ready too.
      if (fds[0].revents & POLLIN) break;
      // The connections polled above first, while their entries still match.
      std::vector<int> still;
      for (std::size_t k = 0; k < held.size(); ++k) {
        // With 2 listeners, the third held connection (k = 2) sits at fds[1 + 2 + 2] = fds[5].
        const auto& p = fds[1 + listeners_.size() + k];
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          char sink[4096];
          // Data is read and discarded so that the socket does not stay readable and wake poll
          // again at once.
          const ssize_t n = ::recv(held[k], sink, sizeof sink, 0);
          // n == 0 is the client's close, and a real error ends the connection too; EAGAIN or
          // EINTR keep it held.
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            ::close(held[k]);
            continue;
          }
        }
        still.push_back(held[k]);
      }
      held.swap(still);
      for (std::size_t k = 0; k < listeners_.size(); ++k) {
        if (!(fds[1 + k].revents & POLLIN)) continue;
        const int fd = ::accept4(listeners_[k].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A failed accept, such as a client that reset before it was taken, is ignored.
        if (fd < 0) continue;
        if (held.size() >= kMaxHeld) {
          ::close(held.front());
          held.erase(held.begin());
        }
        held.push_back(fd);
        if (trace_requests()) {
          auto e = event("connection", listeners_[k].device->ip());
          e["scheme"] = scheme_of(listeners_[k].listener);
          e["port"] = listeners_[k].port;
          emit(e);
        }
      }
    }
    // On stop, the held connections are closed, which their clients see as the end of the
    // connection.
    for (int fd : held) ::close(fd);
  }

  int wake_;
  std::vector<Entry> listeners_;
  std::thread thread_;
};

}  // namespace

struct HttpDevices::Impl {
  // One server, the thread that runs its accept loop, and the listening socket recorded by
  // set_socket_options so that the backlog can be raised after bind.
  struct Served {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int listen_fd = -1;
    std::string where;
  };

  std::vector<Device*> devices;
  // The second-generation state of each device that has one; an HTTP and an
  // HTTPS listener of one device share it.
  std::map<const Device*, std::unique_ptr<SecondGenDevice>> second_gen;
  // Not owned; read only in add_listener, so it must be set for any device with an HTTPS port.
  const TlsIdentity* tls;
  // Sized by the threads argument: that many requests run at once over all listeners.
  httplib::ThreadPool pool;
  std::vector<std::unique_ptr<Served>> served;
  HangListeners hang;
  // The fourth generation's state, shared by a device's two listeners.
  std::map<const Device*, std::unique_ptr<Gen4Device>> gen4;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Guarded by stop_mutex and set once by stop(); wait_slow watches it.
  bool stopping = false;

  Impl(const std::vector<Device*>& d, const TlsIdentity* t, int threads)
      : devices(d), tls(t), pool(static_cast<std::size_t>(threads)) {}

  // Holds an answer back for the "slow" fault; gives up when zqsim stops.
  void wait_slow(double seconds) {
    std::unique_lock lock(stop_mutex);
    // The predicate returns at once if stop() came before the wait, and a notify ends the wait
    // early, so stop never waits out a long delay.
    stop_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping; });
  }

  Gen4Device& gen4_device(const Device& device) {
    // Creates the state on first use, so the HTTP and HTTPS listeners, added one after the other,
    // get the same object.
    auto& slot = gen4[&device];
    if (!slot) slot = std::make_unique<Gen4Device>(device.config());
    return *slot;
  }

  void add_listener(Device& device, Listener listener, int port);
  void add_routes(httplib::Server& server, Device& device, Listener listener, int port);
};

namespace {

// True when the request carries the device's credentials; otherwise answers 401.
bool authorized(const DeviceConfig& config, const httplib::Request& request, httplib::Response& response) {
  // A device with no user name asks for no credentials at all, whatever its password.
  if (config.user.empty()) return true;
  const auto expected = httplib::make_basic_authentication_header(config.user, config.password);
  // Compares the whole header text with what httplib makes ("Basic " and base64 of user:password);
  // any other scheme, case or spacing fails.
  if (request.get_header_value("Authorization") == expected.second) return true;
  response.status = 401;
  response.set_header("WWW-Authenticate", "Basic realm=\"zqsim\"");
  response.set_content(html_page("401 Unauthorized"), "text/html");
  return false;
}

// A document with its content type as the device's faults say: exact,
// with a charset parameter, or none at all.
void send_document(const DeviceConfig& config, Listener listener, httplib::Response& response, std::string body,
                   std::string content_type) {
  response.status = 200;
  // With "no-type", the body is set directly, so no Content-Type header is sent at all.
  if (config.has_fault("no-type", listener)) {
    response.body = std::move(body);
    return;
  }
  // Gives, for example, "text/xml; charset=utf-8".
  if (config.has_fault("charset", listener)) content_type += "; charset=utf-8";
  response.set_content(body, content_type.c_str());
}

}  // namespace

// httplib tries routes in the order they are added, so the "html" route shadows the second
// generation's /st2.xml and the catch-all routes, added last, get only unmatched requests. The
// handlers hold references to device and config, which must outlive the server.
void HttpDevices::Impl::add_routes(httplib::Server& server, Device& device, Listener listener, int port) {
  const DeviceConfig& config = device.config();
  const int generation = config.generation();

  // Runs before any route, in this order: trace, restart, slow delay, drop, forced status,
  // redirect. Returning Handled skips the routes.
  server.set_pre_routing_handler([this, &device, &config, listener, port](const httplib::Request& request,
                                                                           httplib::Response& response) {
    using Handled = httplib::Server::HandlerResponse;
    if (trace_requests()) {
      auto e = event("request", device.ip());
      e["scheme"] = scheme_of(listener);
      e["port"] = port;
      e["method"] = request.method;
      e["target"] = request.target;
      emit(e);
    }
    // A restarting device has no web server: the connection ends unanswered.
    if (device.restarting()) {
      drop_connection(request, response);
      return Handled::Handled;
    }
    // The slow fault only delays; the request then goes on through the later faults and the
    // routes.
    if (config.has_fault("slow", listener)) wait_slow(config.slow);
    if (config.has_fault("drop", listener)) {
      drop_connection(request, response);
      return Handled::Handled;
    }
    // A status fault such as 503 answers every request with that status and an error page; 401
    // also asks for credentials.
    if (auto status = config.status_fault(listener)) {
      response.status = *status;
      if (*status == 401) response.set_header("WWW-Authenticate", "Basic realm=\"zqsim\"");
      response.set_content(html_page(fmt::format("Error {}", *status)), "text/html");
      return Handled::Handled;
    }
    if (listener == Listener::http && config.has_fault("redirect", listener)) {
      const int https = config.https_port != 0 ? config.https_port : 443;
      response.set_redirect(fmt::format("https://{}:{}{}", device.ip(), https, request.target), 302);
      return Handled::Handled;
    }
    return Handled::Unhandled;
  });

  if (config.has_fault("html", listener)) {
    // A web server that is no ZQ device, or a login page in front of one.
    server.Get(kSecondGenPath, [](const httplib::Request&, httplib::Response& response) {
      response.set_content(html_page("Welcome"), "text/html");
    });
  }

  if (generation == 2) {
    auto& slot = second_gen[&device];
    // Created on first use so that the device's second listener shares it.
    if (!slot) slot = std::make_unique<SecondGenDevice>(config);
    SecondGenDevice& state = *slot;
    // One route for three documents; request.path picks which of the state's documents is sent.
    server.Get(R"(/(st0|board|st2)\.xml)", [&device, &config, &state, listener](const httplib::Request& request,
                                                                                httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      // auto makes a copy of the items, so the version written below leaves the stored document
      // unchanged.
      auto items = *state.document(request.path);
      // After a flash the device reports its new software version.
      for (auto& [name, text] : items)
        if (name == "ver") text = device.software_version();
      send_document(config, listener, response, xml_document(items), "text/xml");
    });
    // Commands answer with the outputs' state, as "/st0.xml" shows it.
    auto command = [&config, &state, listener](bool outputs) {
      return [&config, &state, listener, outputs](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(config, request, response)) return;
        // request.params is a multimap, so the parameters arrive sorted by name, not in the order
        // sent.
        std::vector<std::pair<std::string, std::string>> params(request.params.begin(), request.params.end());
        if (outputs) state.outs(params);
        else state.ind(params);
        send_document(config, listener, response, xml_document(*state.document("/st0.xml")), "text/xml");
      };
    };
    server.Get(R"(/outs\.cgi)", command(true));
    server.Get(R"(/ind\.cgi)", command(false));
  } else if (generation == 3) {
    server.Get(kThirdGenPath, [&device, &config, listener](const httplib::Request& request,
                                                           httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      send_document(config, listener, response,
                    xml_document({{"sw", device.software_version()}, {"hw", config.hw}}), "text/xml");
    });
    ThirdGeneration& state = third_generation(device);
    server.Get(R"(/json/[^/]+)", [&device, &state, &config, listener](const httplib::Request& request,
                                                                       httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      // A path that the state has no document for gets its 404 here, not from the catch-all route.
      if (auto document = state.document(request.path)) {
        // The version changes when the device restarts into new firmware.
        if (document->contains("sw")) (*document)["sw"] = device.software_version();
        return send_document(config, listener, response, document->dump(), "application/json");
      }
      response.status = 404;
      response.set_content(html_page("404 Not Found"), "text/html");
    });
    server.Get(R"(/(outs|inpa)\.cgi)", [&state, &config, listener](const httplib::Request& request,
                                                                  httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      send_document(config, listener, response, state.command(request.path, request.params)->dump(),
                    "application/json");
    });
  }

  if (generation == 2 || generation == 3) {
    server.Get(kStatusPath, [&device, &config, listener](const httplib::Request& request, httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      send_document(config, listener, response,
                    xml_document({{"upgr", device.upgr()}, {"auth", config.auth}, {"userpass", config.userpass}}),
                    "text/xml");
    });
    server.Get(kCommandPath, [&device, &config, generation, listener](const httplib::Request& request,
                                                                       httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      if (config.has_fault("stm-404", listener)) {
        response.status = 404;
        response.set_content(html_page("404 Not Found"), "text/html");
        return;
      }
      if (config.has_fault("stm-drop", listener)) return drop_connection(request, response);
      // The third generation first applies the command's parameters to its state, before the auth
      // and upgrade parameters below.
      if (generation == 3) third_generation(device).command(request.path, request.params);
      // Applied before the upgrade check below reads upgr().
      if (request.has_param("auth")) device.enable_upgrades(request.get_param_value("auth"));
      if (request.has_param("upgrade")) {
        // The bootloader starts only with the right code while upgr() is "1". Otherwise the event
        // names one reason: a wrong code reports "wrong code" even when upgrades are disabled too.
        const bool code = request.get_param_value("upgrade") == kBootloaderCode;
        if (code && device.upgr() == "1") {
          device.start_bootloader("http");
        } else {
          auto e = event("bootloader-refused", device.ip());
          e["via"] = "http";
          e["reason"] = code ? "upgrades disabled" : "wrong code";
          emit(e);
        }
      }
      // Reached by every request that passed the faults, refused or not.
      response.set_content(html_page("OK"), "text/html");
    });
  }

  if (generation == 4) {
    Gen4Device& gen4 = gen4_device(device);
    server.Get(kFourthGenPath, [&device, &config, &gen4, listener](const httplib::Request& request,
                                                                   httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      // The query items are passed in the order sent, bare names included.
      auto document = gen4.read_settings(query_items(request));
      // The version changes when the device restarts into new firmware.
      if (document.contains("softwareVersion")) document["softwareVersion"] = device.software_version();
      send_document(config, listener, response, document.dump(), "application/json");
    });
    server.Get(kFourthGenStatusPath, [&config, &gen4, listener](const httplib::Request& request,
                                                                 httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      send_document(config, listener, response, gen4.read_status(query_items(request)).dump(), "application/json");
    });
    // Read through a content reader: firmware files are far larger than the
    // 8 KiB that the server takes as a form body otherwise.
    server.Post(kUploadPath, [&device, &config, listener](const httplib::Request& request, httplib::Response& response,
                                                          const httplib::ContentReader& reader) {
      if (!authorized(config, request, response)) return;
      Sha256 digest;
      std::uint64_t size = 0;
      // Each chunk is hashed and counted as it arrives and nothing is kept, so memory does not
      // grow with the file's size; returning true reads on.
      reader([&](const char* data, std::size_t length) {
        digest.update(data, length);
        size += length;
        return true;
      });
      auto e = event("upload", device.ip());
      e["size"] = size;
      e["sha256"] = digest.hex();
      e["content_type"] = request.get_header_value("Content-Type");
      emit(e);
      device.firmware_uploaded();
      // Answers {"status":"ok","size":N}, with N the number of bytes read.
      send_document(config, listener, response, J{{"status", "ok"}, {"size", size}}.dump(), "application/json");
    });
    server.Get(kSavePath, [&device, &config, &gen4, listener](const httplib::Request& request,
                                                              httplib::Response& response) {
      if (!authorized(config, request, response)) return;
      Gen4Device::Assignments assignments;
      for (const auto& item : query_items(request)) {
        const auto equals = item.find('=');
        // Each item splits at its first '=': "a=b=c" gives "a" and "b=c", and a bare "a" gives "a"
        // and an empty value.
        assignments.emplace_back(item.substr(0, equals), equals == std::string::npos ? "" : item.substr(equals + 1));
      }
      const auto saved = gen4.save(assignments);
      const bool restart = saved.restart;
      // save-drop applies only to saves that restart the device.
      const bool drop = restart && config.has_fault("save-drop", listener);
      auto e = event("save", device.ip());
      J params = J::object();
      // The event's params come from request.params, sorted by name, with a later duplicate
      // overwriting an earlier one; this differs from the ordered assignments given to save.
      for (const auto& [key, value] : request.params) params[key] = value;
      e["params"] = params;
      e["restart"] = restart;
      e["answered"] = !drop;
      if (saved.error) e["error"] = *saved.error;
      emit(e);
      // The device restarts before it answers.
      if (drop) {
        drop_connection(request, response);
      } else if (saved.error) {
        send_document(config, listener, response, J{{"status", "error"}, {"message", *saved.error}}.dump(),
                      "application/json");
        // Set after send_document, which sets 200.
        response.status = 400;
      } else {
        send_document(config, listener, response, J{{"status", "ok"}}.dump(), "application/json");
      }
      // Only a saved upload restarts the device into new firmware; a plain
      // restart is taken at once.
      if (restart) device.restart_if_uploaded();
    });
  }

  // Paths of other generations: the second and third generation answer 404,
  // the fourth 500. Credentials are not asked for paths a device lacks.
  const int missing = generation == 4 ? 500 : 404;
  auto not_here = [missing](const httplib::Request&, httplib::Response& response) {
    response.status = missing;
    response.set_content(html_page(missing == 404 ? "404 Not Found" : "500 Internal Server Error"), "text/html");
  };
  // ".*" matches any path that no earlier route took.
  server.Get(".*", not_here);
  server.Post(".*", [not_here](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
    // The body is read and discarded before the answer, so that the client's upload completes.
    reader([](const char*, std::size_t) { return true; });
    not_here(request, response);
  });
}

void HttpDevices::Impl::add_listener(Device& device, Listener listener, int port) {
  const DeviceConfig& config = device.config();
  const std::string where = fmt::format("{}:{} ({})", device.ip(), port, scheme_of(listener));
  // A silent port gets no httplib server at all, only a raw socket in hang.
  if (config.has_fault("silent", listener)) {
    hang.add(device, listener, port);
    return;
  }
  auto entry = std::make_unique<Served>();
  entry->where = where;
  if (listener == Listener::https) {
    if (tls == nullptr) throw std::runtime_error("No certificate for " + where);
    // SSLServer derives from Server, so both are held and used through the same pointer.
    entry->server = std::make_unique<httplib::SSLServer>(tls->certificate, tls->key);
  } else {
    entry->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *entry->server;
  // For TLS, this fails when the certificate or key cannot be used.
  if (!server.is_valid()) throw std::runtime_error("Cannot set up TLS for " + where);
  // Replaces each server's own queue factory, so all servers' requests run on the one pool.
  server.new_task_queue = [this] { return new SharedQueue(pool); };
  // The Served object keeps this address after the unique_ptr moves into served, so the callback's
  // raw pointer stays valid.
  Served* raw = entry.get();
  server.set_socket_options([raw](socket_t sock) {
    httplib::default_socket_options(sock);
    raw->listen_fd = sock;
  });
  // An idle kept-alive connection holds a pool thread for up to 2 seconds.
  server.set_keep_alive_timeout(2);
  add_routes(server, device, listener, port);
  // Cleared so that a failure that sets no errno is reported as "bind failed", not as a stale
  // error.
  errno = 0;
  if (!server.bind_to_port(device.ip(), port))
    throw std::runtime_error(fmt::format("Cannot listen on {}: {}", where,
                                         errno != 0 ? std::strerror(errno) : "bind failed"));
  // The library's backlog of 5 is too short for clients that connect at once.
  if (raw->listen_fd >= 0) ::listen(raw->listen_fd, 128);
  served.push_back(std::move(entry));
}

HttpDevices::HttpDevices(const std::vector<Device*>& devices, const TlsIdentity* tls, int threads)
    : impl_(std::make_unique<Impl>(devices, tls, threads)) {}

HttpDevices::~HttpDevices() { stop(); }

void HttpDevices::start() {
  // Every listener is bound before any server thread starts, so a bind failure throws while no
  // thread exists yet.
  for (Device* device : impl_->devices) {
    const DeviceConfig& config = device->config();
    if (config.http_port != 0) impl_->add_listener(*device, Listener::http, config.http_port);
    if (config.https_port != 0) impl_->add_listener(*device, Listener::https, config.https_port);
  }
  for (auto& entry : impl_->served) {
    httplib::Server* server = entry->server.get();
    entry->thread = std::thread([server] { server->listen_after_bind(); });
  }
  // Waits up to 5000 × 1 ms per server for it to run, so clients can connect once start returns; a
  // server that is late is waited for no longer.
  for (auto& entry : impl_->served)
    for (int i = 0; i < 5000 && !entry->server->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The silent listeners start last, after every server runs.
  impl_->hang.start();
}

void HttpDevices::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->stop_mutex);
    // The flag is tested and set under the mutex, so only the first call stops anything; the
    // destructor's later call returns here.
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  // Wakes every handler held in wait_slow, so that the servers' stop is not held back by the
  // delay.
  impl_->stop_cv.notify_all();
  impl_->hang.stop();
  for (auto& entry : impl_->served) {
    // Only servers whose thread was started are stopped; the join waits for the accept loop to
    // end.
    if (entry->thread.joinable()) {
      entry->server->stop();
      entry->thread.join();
    }
  }
  // Shut down last, when no server can enqueue more work, since SharedQueue::shutdown does
  // nothing.
  impl_->pool.shutdown();
}

}  // namespace zqsim
