/*
 * Starts programs with posix_spawnp, their standard streams on pipes or /dev/null. run_process
 * feeds stdin and drains stdout and stderr in one poll loop bounded by a single deadline, then
 * waits for the exit status under that same deadline. BackgroundProcess instead hands its output
 * pipes to a reader thread. That thread appends to out_ and err_ under mutex_ and signals changed_
 * after each chunk, which is what wait_for_output waits on. stop() signals and reaps the child,
 * joins the reader, and keeps the status and output in result_, so later calls just return it.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace zqtest {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps the parent's pipe ends out of any program spawned later; dup2 clears the
    // flag on the child's stdio copies.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read = fds[0], write = fds[1];
  }
};

// Starts argv with stdin/stdout/stderr on the given descriptors (the child's
// copies lose O_CLOEXEC through dup2).
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  // argv[0] is both the program that posix_spawnp looks up in PATH and its own argv[0].
  if (argv.empty()) throw std::invalid_argument("run_process: empty command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and nothing blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Every signal is reset to its default disposition, so signals the test process ignores are not
  // ignored in the child.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // posix_spawnp wants char* const[]; the strings in argv outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp reports failure through its return value, not errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  return pid;
}

void fill_status(ProcessResult& result, int status) {
  // exit_code stays at -1 when the child was killed by a signal.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

std::string ProcessResult::describe() const {
  std::string text = "exit " + std::to_string(exit_code);
  if (signal) text += ", signal " + std::to_string(signal);
  if (timed_out) text += ", timed out";
  return text + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input) {
  Pipe in, out, err;
  // The parent closes the child's ends of the pipes so that stdout and stderr reach EOF once the
  // child closes them. stdin is made non-blocking so a large input filling the pipe cannot stall
  // the poll loop.
  const pid_t pid = spawn(argv, in.read, out.write, err.write);
  ::close(in.read), ::close(out.write), ::close(err.write);
  ::fcntl(in.write, F_SETFL, O_NONBLOCK);

  ProcessResult result;
  const auto deadline = Clock::now() + timeout;
  std::size_t written = 0;
  int in_fd = in.write;
  // With no input, stdin is closed at once so the child reads EOF straight away.
  if (input.empty()) ::close(std::exchange(in_fd, -1));
  int open_fds[2] = {out.read, err.read};
  std::string* sinks[2] = {&result.out, &result.err};
  while (open_fds[0] >= 0 || open_fds[1] >= 0) {
    // The remaining time is recomputed each round and used as poll's timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // At most three entries. index maps each poll slot back to 0 for stdout, 1 for stderr and 2
    // for stdin.
    pollfd fds[3];
    int count = 0, index[3];
    for (int k = 0; k < 2; ++k)
      if (open_fds[k] >= 0) index[count] = k, fds[count++] = {open_fds[k], POLLIN, 0};
    if (in_fd >= 0) index[count] = 2, fds[count++] = {in_fd, POLLOUT, 0};
    // An interrupted poll just goes round again.
    if (::poll(fds, count, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int k = 0; k < count; ++k) {
      if (!fds[k].revents) continue;
      if (index[k] == 2) {
        // Writes whatever input remains, starting at offset written.
        const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A write error other than EAGAIN counts all input as written, so stdin is closed and no
        // more writes are tried.
        if (n < 0 && errno != EAGAIN) written = input.size();
        // Closing stdin once everything is written gives the child EOF.
        if (written == input.size()) ::close(std::exchange(in_fd, -1));
        continue;
      }
      char buffer[8192];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[index[k]]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        // EOF or a read error drops the stream from the poll set.
        open_fds[index[k]] = -1;
      }
    }
  }
  // After a timeout break, streams still open are closed here.
  for (int fd : open_fds)
    if (fd >= 0) ::close(fd);
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  // Output closed but the program may linger (it can have closed its streams).
  while (true) {
    // Non-blocking wait, retried every 5 ms against the same deadline. It stops on success or on
    // an error other than EINTR.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fill_status(result, status);
  return result;
}

// The child's stdin is /dev/null, so it reads EOF at once.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  Pipe out, err;
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // If spawning fails, all five descriptors are closed before the exception propagates.
  try {
    pid_ = spawn(argv, null_in, out.write, err.write);
  } catch (...) {
    ::close(null_in), ::close(out.read), ::close(out.write), ::close(err.read), ::close(err.write);
    throw;
  }
  ::close(null_in), ::close(out.write), ::close(err.write);
  out_fd_ = out.read, err_fd_ = err.read;
  // The thread owns out_fd_ and err_fd_ and closes each at EOF or on error. It sets
  // streams_closed_ once both are closed, which lets wait_for_output give up.
  reader_ = std::thread([this] {
    int fds_open[2] = {out_fd_, err_fd_};
    while (fds_open[0] >= 0 || fds_open[1] >= 0) {
      pollfd fds[2];
      int count = 0, which[2];
      for (int k = 0; k < 2; ++k)
        if (fds_open[k] >= 0) which[count] = k, fds[count++] = {fds_open[k], POLLIN, 0};
      // No timeout: the loop ends only when both pipes close, that is when every holder of their
      // write ends has closed them.
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int k = 0; k < count; ++k) {
        if (!fds[k].revents) continue;
        char buffer[8192];
        const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
        // An interrupted read is retried on the next poll round.
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n > 0) {
          (which[k] == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fds[k].fd);
          fds_open[which[k]] = -1;
        }
        // Waiters are woken after every chunk and every close, so they recheck for their text.
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    streams_closed_ = true;
    changed_.notify_all();
  });
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate also becomes true once the streams close, so the second find tells the two cases
  // apart. For example, a program that exits having printed only "error" while the caller waits
  // for "ready" wakes the wait but returns false.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || streams_closed_; }) &&
         out_.find(text) != std::string::npos;
}

// reaped_ makes waitpid run only once per child; its status is kept in status_.
void BackgroundProcess::reap(bool block) {
  if (reaped_ || pid_ < 0) return;
  int status = 0;
  pid_t done;
  do done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  while (done < 0 && errno == EINTR);
  if (done == pid_) reaped_ = true, status_ = status;
}

bool BackgroundProcess::running() {
  reap(false);
  return pid_ >= 0 && !reaped_;
}

std::string BackgroundProcess::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string BackgroundProcess::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

// A second call, including the one from the destructor, returns the stored result_ because pid_ is
// already -1.
ProcessResult BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return result_;
  if (running()) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (running()) {
      ::kill(pid_, SIGKILL);
      // timed_out here records that SIGTERM was not enough and SIGKILL was sent.
      result_.timed_out = true;
    }
    reap(true);
  }
  // The join comes after reaping; the reader ends once every write end of its pipes is closed.
  if (reader_.joinable()) reader_.join();
  fill_status(result_, status_);
  // The reader has been joined, so out_ and err_ are read without the lock.
  result_.out = out_;
  result_.err = err_;
  pid_ = -1;
  return result_;
}

ProcessResult run_zqtools(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  // ZQTOOLS_BIN becomes argv[0], ahead of the caller's arguments.
  args.insert(args.begin(), ZQTOOLS_BIN);
  return run_process(args, timeout);
}

}  // namespace zqtest
