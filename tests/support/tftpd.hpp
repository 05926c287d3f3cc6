#pragma once
// A real TFTP server for tests: tftpd-hpa's in.tftpd on 127.0.0.1 (or an
// address of a lab namespace), a free port and a throw-away directory of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zqtest {

class TftpServer {
 public:
  struct Options {
    // -c: let clients create files. Without it the server refuses to write a
    // file that does not exist yet.
    bool allow_create = true;
    // -T: the server's own re-send time-out in microseconds (0: its default).
    unsigned retransmit_us = 0;
    // Where it listens: an IPv4 address of the network namespace of the
    // thread that starts it (Lab::in_namespace), and a port (0: a free one).
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
  };

  // Starts the server and waits until it listens; throws std::runtime_error
  // when it does not come up.
  TftpServer();
  explicit TftpServer(Options options);
  ~TftpServer();
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  pid_t pid() const noexcept { return pid_; }

  // Waits until no transfer process is left, so that every received file is
  // complete and closed. Transfers linger about a second after their last
  // packet. Returns false if some are still there after `limit`.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The bytes the server received under `name` (waits for the transfers to
  // end first). Throws std::runtime_error when there is no such file.
  std::string read_file(std::string_view name);

  // Stops the listener, then waits for (and at last kills) its transfer
  // processes, and removes the directory. Safe to call twice.
  void stop();

 private:
  void start(const Options& options);
  std::vector<std::pair<pid_t, unsigned long long>> transfer_processes() const;

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

}  // namespace zqtest
