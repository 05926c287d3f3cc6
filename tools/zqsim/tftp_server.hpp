#pragma once
// The bootloaders' TFTP servers (RFC 1350, write requests in octet mode):
// a device in bootloader mode takes one firmware file, reports its size and
// SHA-256 and restarts; a request that finds no bootloader within a quarter
// of a second is refused with an error packet. Each transfer runs on a
// thread of its own from a fresh port. Like a patient device it acknowledges
// a repeated block again, re-sends its last acknowledgement while the client
// is silent, and gives up only after the device's tftp_patience_s.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "sim_device.hpp"

namespace zqsim {

class TftpServer {
 public:
  // Binds port tftp_port of every device that has one. Throws std::runtime_error.
  explicit TftpServer(const std::vector<Device*>& devices);
  ~TftpServer();
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  // The listening sockets, to be watched by the caller's loop; call
  // on_readable(k) when sockets()[k] has a datagram.
  const std::vector<int>& sockets() const { return sockets_; }
  void on_readable(std::size_t k);

  // Ends the transfers under way and waits for their threads.
  void stop();

 private:
  void transfer(Device& device, std::uint64_t number, sockaddr_in peer, std::string file);
  // Runs job on a thread of its own, collected once it has ended.
  void start_thread(std::function<void()> job);

  std::vector<Device*> devices_;  // parallel to sockets_
  std::vector<int> sockets_;
  std::atomic<bool> stopping_{false};
  struct Transfer {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex threads_mutex_;
  std::list<Transfer> transfers_;
  // Requests (device, client) that wait for bootloader mode: a request sent
  // again meanwhile is left to the first one.
  std::mutex waiting_mutex_;
  std::set<std::pair<const Device*, std::string>> waiting_;
};

}  // namespace zqsim
