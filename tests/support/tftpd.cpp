/*
 * Runs tftpd-hpa's in.tftpd as a listener on a chosen address and port, serving a fresh temporary
 * directory. Readiness is detected by probing whether the UDP port has become bound. Transfer
 * processes are found by scanning /proc for non-zombie children of the listener. Each is
 * identified by pid and start time, so a reused pid is never taken for it. stop() ends the
 * listener first, then waits for or kills the transfers it recorded, and finally removes the
 * directory.
 */
#include "tftpd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zqtest {
namespace {

using namespace std::chrono_literals;

// A fixed path: posix_spawn, unlike posix_spawnp, does no PATH lookup.
constexpr const char* kTftpd = "/usr/sbin/in.tftpd";

// port is in host byte order; the result is bound to 127.0.0.1.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True once something holds the UDP port on the address.
bool port_taken(const std::string& address, std::uint16_t port) {
  // The probe's bind succeeds on a free port. Only EADDRINUSE counts as taken, and any other
  // failure reads as free. The probe socket is closed again either way.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start = 0;
};

// The fields of /proc/PID/stat that tell a process's parent, state and start.
bool read_stat(pid_t pid, ProcStat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name (field 2) sits in parentheses and may contain spaces or ')'. Parsing
  // therefore starts after the last ')', and +2 skips the ") " that follows it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string skip;
  // Field 3 is the state and field 4 the parent pid.
  rest >> out.state >> out.ppid;
  // Skips fields 5 through 21, seventeen fields in all, so the next read is starttime.
  for (int field = 5; field < 22; ++field) rest >> skip;  // up to starttime, field 22
  rest >> out.start;
  // False if any extraction failed, for instance on a short line.
  return static_cast<bool>(rest);
}

// Gone, or a zombie that only waits to be reaped, or its pid reused.
bool process_gone(pid_t pid, unsigned long long start) {
  ProcStat st;
  // A different start time means the pid now belongs to another process.
  return !read_stat(pid, st) || st.state == 'Z' || st.start != start;
}

std::string server_user() {
  // Falls back to "nobody" when the system has no tftp user.
  return ::getpwnam("tftp") != nullptr ? "tftp" : "nobody";
}

}  // namespace

// Port 0 lets the kernel choose. The socket is closed before returning, so the port is only known
// to have been free.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind: " + err);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

TftpServer::TftpServer() : TftpServer(Options{}) {}

TftpServer::TftpServer(Options options) {
  // mkdtemp replaces the XXXXXX in place, which is why the string's buffer is passed.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zq-tftpd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  dir_ = tmpl;
  // The server drops to its own user and must be able to create files here.
  ::chmod(dir_.c_str(), 0777);
  // The destructor does not run when a constructor throws, so the directory is removed here.
  try {
    start(options);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

TftpServer::~TftpServer() { stop(); }

void TftpServer::start(const Options& options) {
  // The port may be taken between choosing and binding; try a few.
  for (int attempt = 0; attempt < (options.port != 0 ? 1 : 5); ++attempt) {
    // A fixed port gets one attempt; with port 0 each of up to five attempts picks a new free
    // port.
    port_ = options.port != 0 ? options.port : free_udp_port();
    std::vector<std::string> args = {kTftpd, "-L", "-a", options.address + ":" + std::to_string(port_)};
    if (options.allow_create) args.push_back("-c");
    if (options.retransmit_us != 0) {
      args.push_back("-T");
      args.push_back(std::to_string(options.retransmit_us));
    }
    // "-u" takes the user pushed next; the directory goes last.
    for (const char* a : {"-s", "-u"}) args.push_back(a);
    args.push_back(server_user());
    args.push_back(dir_.string());
    std::vector<char*> argv;
    // argv points into args' strings, which stay alive through posix_spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null as well.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Not the test's own output: a server outliving a crashed test must not
    // hold the test runner's pipes open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // No spawn attributes are passed, so the listener inherits this process's signal mask and
    // dispositions.
    const int rc = ::posix_spawn(&pid, kTftpd, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start in.tftpd: ") + std::strerror(rc));
    pid_ = pid;

    // Each attempt allows 5 s, checking every 5 ms whether the listener has exited or the port is
    // bound.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // The listener exited early and has now been reaped; the next attempt tries another port.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // it could not bind: another port
      }
      // The port is bound, so the server is ready; pid_ is kept for stop().
      if (port_taken(options.address, port_)) return;
      std::this_thread::sleep_for(5ms);
    }
    // Still running after 5 s without binding: killed and reaped before the next attempt.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("in.tftpd did not start listening on " + options.address);
}

std::vector<std::pair<pid_t, unsigned long long>> TftpServer::transfer_processes() const {
  std::vector<std::pair<pid_t, unsigned long long>> found;
  // With no listener there are no transfers to look for.
  if (pid_ <= 0) return found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    ProcStat st;
    // Only direct, non-zombie children of the listener count. Their start time is kept so that
    // stop() can detect pid reuse.
    if (read_stat(pid, st) && st.ppid == pid_ && st.state != 'Z') found.emplace_back(pid, st.start);
  }
  return found;
}

bool TftpServer::wait_idle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (transfer_processes().empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string TftpServer::read_file(std::string_view name) {
  // wait_idle's result is ignored; the file is read as it stands after at most the default 10 s.
  wait_idle();
  const auto path = dir_ / std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("the TFTP server has no file " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void TftpServer::stop() {
  // Transfers are listed before the listener dies, because afterwards they no longer show it as
  // their parent.
  if (pid_ > 0) {
    // The transfers outlive the listener; note them before it goes.
    const auto transfers = transfer_processes();
    ::kill(pid_, SIGTERM);
    // SIGTERM gets 2 s, then SIGKILL follows.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    // One 3 s deadline shared by all transfers, not 3 s for each.
    const auto transfers_until = std::chrono::steady_clock::now() + 3s;
    for (const auto& [pid, start] : transfers) {
      while (!process_gone(pid, start) && std::chrono::steady_clock::now() < transfers_until) {
        std::this_thread::sleep_for(10ms);
      }
      // The start time is checked again so that only the recorded process is killed, never a
      // process that reused its pid.
      if (!process_gone(pid, start)) ::kill(pid, SIGKILL);
    }
  }
  // dir_ is cleared so that a second stop() skips removal; pid_ is already -1 by then.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace zqtest
