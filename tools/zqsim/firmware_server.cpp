/*
 * Serves the firmware folder over HTTPS with cpp-httplib on a thread of its own. A request for a
 * tag's latest record scans the folder at that moment and picks the file whose version sorts last.
 * It answers with a JSON record whose url points back at this server's /files routes, and those
 * routes then stream the file in chunks. The configured faults change individual steps: the
 * pre-routing handler delays each request, record() drops or reshapes the record, and serve_file()
 * stops the stream halfway. stop() wakes any delayed answer before it shuts the server down and
 * joins the thread.
 */
#include "firmware_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events.hpp"

namespace zqsim {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

struct Firmware {
  fs::path path;
  std::string version;
};

// The file of a tag whose version sorts last, if the folder holds any.
std::optional<Firmware> latest_of(const std::string& directory, const std::string& tag) {
  // Files are skipped when their stem has no underscore, has a different tag before it, or has
  // nothing after it. With no match, or when the folder cannot be opened (the error code replaces
  // the exception), the result is empty.
  std::optional<Firmware> latest;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    if (!entry.is_regular_file()) continue;
    const std::string stem = entry.path().stem().string();
    const auto underscore = stem.find('_');
    if (underscore == std::string::npos || stem.substr(0, underscore) != tag || underscore + 1 == stem.size())
      continue;
    std::string version = stem.substr(underscore + 1);
    // strverscmp compares runs of digits as numbers, so between nb35_1.9 and nb35_1.60 the version
    // 1.60 wins. When two versions compare equal, the one found first stays.
    if (!latest || ::strverscmp(version.c_str(), latest->version.c_str()) > 0)
      latest = Firmware{entry.path(), std::move(version)};
  }
  return latest;
}

std::string modification_date(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  // When the file's time cannot be read, the current time is used, so the record still carries a
  // date.
  const std::time_t seconds =
      error ? std::time(nullptr)
            : std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

const std::vector<std::string> kFirmwareFaultNames{"404", "slow", "dir-url", "not-json", "cut", "one-name"};

bool FirmwareServerConfig::has_fault(std::string_view name) const {
  return std::find(faults.begin(), faults.end(), name) != faults.end();
}

void parse_listen_address(const std::string& text, FirmwareServerConfig& config) {
  const auto colon = text.rfind(':');
  config.address = text.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = text.substr(colon + 1);
    std::size_t used = 0;
    int value = -1;
    // When the text has no digits, stoi throws and the catch leaves value at -1, which the range
    // check rejects. A text such as "80x" also fails, because used stops at 2 of 3 characters.
    try {
      value = std::stoi(port, &used);
    } catch (const std::exception&) {
    }
    if (used != port.size() || value < 1 || value > 65535)
      throw std::invalid_argument(fmt::format("'{}': the port must be a number from 1 to 65535", text));
    config.port = value;
  }
  if (config.address.empty()) throw std::invalid_argument(fmt::format("'{}': no address", text));
}

struct FirmwareServer::Impl {
  FirmwareServerConfig config;
  TlsIdentity identity;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;

  std::string base_url() const { return fmt::format("https://{}:{}", config.address, config.port); }

  // Holds an answer back for the "slow" fault; gives up when zqsim stops.
  void wait_slow() {
    std::unique_lock lock(mutex);
    // Waits up to config.slow seconds. stop() sets stopping under this same mutex and then
    // notifies, so an answer that is being held back returns at once instead of delaying shutdown.
    stopping_cv.wait_for(lock, std::chrono::duration<double>(config.slow), [this] { return stopping; });
  }

  void record(const httplib::Request& request, httplib::Response& response) {
    const std::string tag = request.matches[1];
    // The 404 fault skips the folder scan, so every tag reads as missing.
    std::optional<Firmware> latest = config.has_fault("404") ? std::nullopt : latest_of(config.directory, tag);
    if (!latest) {
      response.status = 404;
      response.set_content(J{{"detail", "Not found."}}.dump(), "application/json");
      return;
    }
    if (config.has_fault("not-json")) {
      response.set_content("Firmware service under maintenance, please come back later.\n", "text/plain");
      return;
    }
    // For nb35_1.60.bin the url is normally <base>/files/nb35_1.60.bin. With dir-url it is
    // <base>/files/, and with one-name it is <base>/files/nb35/firmware.bin. dir-url wins when
    // both faults are set.
    const std::string file = latest->path.filename().string();
    // "one-name": every tag's file under the same last segment, as a server
    // that keeps each model's file in a folder of its own may name them.
    const std::string file_url =
        config.has_fault("dir-url")    ? std::string()
        : config.has_fault("one-name") ? tag + "/firmware" + latest->path.extension().string()
                                       : file;
    J document = {
        {"name", latest->version},
        {"description",
         {{"en", fmt::format("Firmware {} for {} (simulated).", latest->version, tag)},
          {"pl", fmt::format("Oprogramowanie {} dla {} (symulowane).", latest->version, tag)}}},
        {"url", base_url() + "/files/" + file_url},
        {"date", modification_date(latest->path)},
    };
    response.set_content(document.dump(), "application/json");
  }

  // "one-name": /files/<tag>/firmware.<ext> is the tag's latest file.
  void tag_file(const httplib::Request& request, httplib::Response& response) {
    // matches[2] is the optional extension with its dot. When the request has no extension this is
    // empty, which matches only a latest file that has no extension either.
    const auto latest = latest_of(config.directory, request.matches[1]);
    if (!latest || latest->path.extension().string() != std::string(request.matches[2])) {
      response.status = 404;
      response.set_content(J{{"detail", "Not found."}}.dump(), "application/json");
      return;
    }
    serve_file(latest->path.filename().string(), response);
  }

  void file(const httplib::Request& request, httplib::Response& response) {
    serve_file(request.matches[1], response);
  }

  void serve_file(const std::string& name, httplib::Response& response) {
    const fs::path path = fs::path(config.directory) / name;
    // Only the bare name of a file directly in the folder is accepted. An empty name, ".", "..",
    // or any name with a slash gets a 404.
    const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    std::error_code error;
    const std::uint64_t size = plain && fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
    if (!plain || error || !fs::is_regular_file(path, error)) {
      response.status = 404;
      response.set_content(J{{"detail", "Not found."}}.dump(), "application/json");
      return;
    }
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    // "cut": half the file, then the connection ends (a provider that gives
    // up makes the server close it), as when a download breaks off.
    const std::uint64_t sent_at_most = config.has_fault("cut") ? size / 2 : size;
    response.set_content_provider(
        size, "application/octet-stream",
        [in, sent_at_most](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // allowed is what remains below sent_at_most from this offset. Each chunk is capped at
          // 64 KiB, so a 150 KiB file goes out in at least three calls. Seeking on every call
          // serves whatever offset is asked for.
          const std::size_t allowed = offset < sent_at_most ? sent_at_most - offset : 0;
          const std::size_t chunk = std::min<std::size_t>({length, allowed, 64 * 1024});
          if (chunk == 0) return false;
          std::string buffer(chunk, '\0');
          in->seekg(static_cast<std::streamoff>(offset));
          if (!in->read(buffer.data(), static_cast<std::streamsize>(chunk))) return false;
          return sink.write(buffer.data(), chunk);
        });
  }
};

FirmwareServer::FirmwareServer(FirmwareServerConfig config, TlsIdentity identity)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->identity = identity;
}

FirmwareServer::~FirmwareServer() { stop(); }

std::string FirmwareServer::base_url() const { return impl_->base_url(); }

void FirmwareServer::start() {
  Impl& impl = *impl_;
  const std::string where = impl.base_url();
  impl.server = std::make_unique<httplib::SSLServer>(impl.identity.certificate, impl.identity.key);
  httplib::SSLServer& server = *impl.server;
  if (!server.is_valid()) throw std::runtime_error("Cannot set up TLS for the firmware server " + where);
  server.set_keep_alive_timeout(2);
  server.set_pre_routing_handler([&impl](const httplib::Request& request, httplib::Response&) {
    if (trace_requests()) {
      auto e = event("request", impl.config.address);
      e["scheme"] = "https";
      e["port"] = impl.config.port;
      e["method"] = request.method;
      e["target"] = request.target;
      emit(e);
    }
    if (impl.config.has_fault("slow")) impl.wait_slow();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The record route needs the trailing slash. A request for /firmware/nb35/latest without it
  // falls through to the catch-all 404.
  server.Get(R"(/firmware/([^/]+)/latest/)",
             [&impl](const httplib::Request& request, httplib::Response& response) { impl.record(request, response); });
  server.Get(R"(/files/([^/]+)/firmware(\.[^/.]*)?)", [&impl](const httplib::Request& request, httplib::Response& response) {
    impl.tag_file(request, response);
  });
  server.Get(R"(/files/([^/]*))",
             [&impl](const httplib::Request& request, httplib::Response& response) { impl.file(request, response); });
  // Registered last, so it only answers paths that none of the routes above matched.
  server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content(J{{"detail", "Not found."}}.dump(), "application/json");
  });
  errno = 0;
  if (!server.bind_to_port(impl.config.address, impl.config.port))
    throw std::runtime_error(fmt::format("Cannot listen on {} (firmware server): {}", where,
                                         errno != 0 ? std::strerror(errno) : "bind failed"));
  // Binding happens on the caller's thread, so a busy port makes start() throw. Only the accept
  // loop moves to the new thread.
  impl.thread = std::thread([&server] { server.listen_after_bind(); });
  // Polls for about five seconds at most until the server reports that it is running. If it never
  // does, start() still returns without an error.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FirmwareServer::stop() {
  // Returns at once when start() never launched the thread, or when an earlier stop() already
  // joined it. This lets the destructor call stop() again after an explicit stop.
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

}  // namespace zqsim
