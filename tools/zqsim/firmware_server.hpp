#pragma once
// The maker's firmware server, as a lab needs it: over HTTPS, the
// latest-firmware record of each firmware tag at /firmware/<tag>/latest/ and
// the firmware files at /files/<file>, made from the files of one folder.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tls.hpp"

namespace zqsim {

struct FirmwareServerConfig {
  std::string address;  // IPv4 address to listen on
  int port = 443;
  // Files named <tag>_<version>.<extension> (nb35_1.60.bin); the latest of a
  // tag is the one whose version sorts last (numbers compared as numbers).
  // Read at every request, so files may be added while the server runs.
  std::string directory;
  // 404 (every record), slow (every answer held back `slow` seconds),
  // dir-url (the record's url ends in "/"), not-json (the record is a plain
  // text page), cut (a file download stops halfway and the connection closes),
  // one-name (every tag's file is offered as /files/<tag>/firmware.<ext>, so
  // the files of two tags have one name).
  std::vector<std::string> faults;
  double slow = 2.0;

  bool has_fault(std::string_view name) const;
};

extern const std::vector<std::string> kFirmwareFaultNames;

// Parses "ADDRESS[:PORT]" into config.address and config.port.
// Throws std::invalid_argument.
void parse_listen_address(const std::string& text, FirmwareServerConfig& config);

class FirmwareServer {
 public:
  // identity: the server's certificate and key (see issue_server_certificate).
  FirmwareServer(FirmwareServerConfig config, TlsIdentity identity);
  ~FirmwareServer();
  FirmwareServer(const FirmwareServer&) = delete;
  FirmwareServer& operator=(const FirmwareServer&) = delete;

  // Binds and serves. Throws std::runtime_error when it cannot listen.
  void start();
  void stop();
  // "https://address:port", the base of the files' URLs.
  std::string base_url() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zqsim
