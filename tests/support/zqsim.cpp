#include "zqsim.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace zqtest {
namespace {

// 127.A.B: A from 100 to 199 keeps clear of the 127.0.0.x addresses that
// other tests use.
const std::string& address_block() {
  static const std::string block = [] {
    std::random_device random;
    return fmt::format("127.{}.{}.", 100 + random() % 100, random() % 256);
  }();
  return block;
}

// The test CA's two files, in a folder of this process that goes at exit.
struct CaFiles {
  CaFiles() {
    char pattern[] = "/tmp/zqsim-ca-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    certificate = folder + "/ca.pem";
    key = folder + "/ca-key.pem";
  }
  ~CaFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string folder, certificate, key;
};

const CaFiles& ca_files() {
  static const CaFiles files;
  return files;
}

}  // namespace

std::string firmware_server_address() { return sim_address(250); }

std::string firmware_server_setting(int port) {
  return port == 443 ? firmware_server_address() : fmt::format("{}:{}", firmware_server_address(), port);
}

const std::string& test_ca_file() { return ca_files().certificate; }

std::vector<std::string> firmware_server_args(const FirmwareServerOptions& options) {
  std::vector<std::string> args{"--firmware-server", fmt::format("{}:{}", firmware_server_address(), options.port),
                                "--firmware-slow", fmt::format("{}", options.slow)};
  if (!options.directory.empty()) args.insert(args.end(), {"--firmware-dir", options.directory});
  if (options.trusted_ca) args.insert(args.end(), {"--ca-cert", ca_files().certificate, "--ca-key", ca_files().key});
  for (const auto& fault : options.faults) args.insert(args.end(), {"--firmware-fault", fault});
  return args;
}

void use_firmware_lab(int port) {
  ::setenv("ZQ_FIRMWARE_SERVER", firmware_server_setting(port).c_str(), 1);
  ::setenv("ZQ_CA_BUNDLE", test_ca_file().c_str(), 1);
}

std::string sim_address(int n) {
  if (n < 1 || n > 254) throw std::invalid_argument("sim_address: n must lie between 1 and 254");
  return address_block() + std::to_string(n);
}

void bypass_proxy_for_all_loopback() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    const std::string value = old != nullptr && *old != '\0' ? std::string(old) : std::string();
    if (value.find("127.0.0.0/8") != std::string::npos) continue;
    const std::string extended = (value.empty() ? std::string() : value + ",") + "127.0.0.0/8,localhost";
    ::setenv(name, extended.c_str(), 1);
  }
}

Zqsim::Zqsim(const std::vector<std::string>& devices, const std::vector<std::string>& extra_args) {
  bypass_proxy_for_all_loopback();
  char pattern[] = "/tmp/zqsim-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  certificate_file_ = folder_ + "/cert.pem";
  // Discovery requests are taken on this process's own block only.
  std::vector<std::string> argv{ZQSIM_BIN,        "--listen",          address_block() + "255", "--log-requests",
                                "--save-cert", certificate_file_};
  for (const auto& device : devices) argv.insert(argv.end(), {"--device", device});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<BackgroundProcess>(argv);
  if (!process_->wait_for_output("zqsim: ready", std::chrono::seconds(10))) {
    const auto result = process_->stop();
    throw std::runtime_error("zqsim did not get ready: " + result.describe());
  }
}

Zqsim::~Zqsim() {
  if (process_) process_->stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

ProcessResult Zqsim::stop() { return process_->stop(); }

std::vector<nlohmann::json> Zqsim::events() {
  const std::string marker = fmt::format(R"({{"event":"sync","n":{}}})", ++syncs_);
  ::kill(process_->pid(), SIGUSR1);
  if (!process_->wait_for_output(marker, std::chrono::seconds(5)))
    throw std::runtime_error("zqsim did not answer a sync request: " + process_->err());
  std::vector<nlohmann::json> result;
  std::istringstream lines(process_->out());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() != '{') continue;
    auto e = nlohmann::json::parse(line);
    if (e.value("event", "") != "sync") result.push_back(std::move(e));
  }
  return result;
}

std::vector<nlohmann::json> Zqsim::events(const std::string& device, const std::string& kind) {
  std::vector<nlohmann::json> result;
  for (auto& e : events())
    if (e.value("device", "") == device && (kind.empty() || e.value("event", "") == kind)) result.push_back(e);
  return result;
}

std::vector<std::string> Zqsim::new_requests(const std::string& device) {
  std::vector<std::string> all;
  for (const auto& e : events(device)) {
    const std::string kind = e.value("event", "");
    const std::string where = fmt::format("{}:{}", e.value("scheme", ""), e.value("port", 0));
    if (kind == "request") all.push_back(fmt::format("{} {} {}", where, e.value("method", ""), e.value("target", "")));
    if (kind == "connection") all.push_back(where + " connection");
  }
  std::size_t* seen = nullptr;
  for (auto& [name, count] : seen_requests_)
    if (name == device) seen = &count;
  if (seen == nullptr) seen = &seen_requests_.emplace_back(device, 0).second;
  std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(*seen, all.size())), all.end());
  *seen = all.size();
  return fresh;
}

}  // namespace zqtest
