/*
 * Builds a test network from two named network namespaces, host and dev, joined by a veth pair, by
 * running the ip tool. The constructor first removes namespaces left behind by dead processes,
 * then creates and wires both, tearing everything down if any step fails; the destructor deletes
 * them. Commands reach a namespace through ip netns exec, either run to completion (exec) or left
 * running (spawn, start_zqsim), while run_in_namespace runs a function on a thread moved into it.
 */
#include "lab.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zqtest {
namespace {

constexpr const char* kPrefix = "zqlab-";
constexpr const char* kNetnsDir = "/run/netns";
// Time limit handed to run_process for every ip call.
constexpr auto kIpTimeout = std::chrono::seconds(20);

// Numbers the labs of this process so that each lab gets distinct namespace names.
std::atomic<int> lab_counter{0};

ProcessResult run_ip(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, kIpTimeout, input);
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

void kill_namespace_processes(const std::string& ns) {
  // The pids are read as whitespace-separated numbers; pid 1 and this process are never killed.
  const ProcessResult pids = run_ip({"netns", "pids", ns});
  std::istringstream list(pids.out);
  for (long pid; list >> pid;)
    if (pid > 1 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Deletion is tried up to 20 times, 50 ms apart (about one second); a failure after that is
// ignored.
void delete_namespace(const std::string& ns) {
  kill_namespace_processes(ns);
  // A killed process may take a moment to leave; retry briefly.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (run_ip({"netns", "del", ns}).exit_code == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string lab_unavailable_reason() {
  if (::geteuid() != 0) return "needs root (CAP_SYS_ADMIN) to create network namespaces";
  try {
    // An exception while running ip becomes a reason as well; an empty result means nothing stops
    // the lab.
    if (run_ip({"-V"}).exit_code != 0) return "the `ip` program (iproute2) does not run";
  } catch (const std::exception& error) {
    return std::string("the `ip` program (iproute2) is missing: ") + error.what();
  }
  return {};
}

// Only the exact value "true" of CI counts; unset or any other value means not required.
bool lab_required() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Names look like zqlab-<pid>-<n>-host; strtol stops at the dash after the pid, so
// zqlab-4242-0-host yields 4242. A namespace is stale only when kill(pid, 0) fails with ESRCH, no
// process having that pid; a living owner, or one this process may not signal, keeps its
// namespaces.
void Lab::remove_stale() {
  DIR* dir = ::opendir(kNetnsDir);
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // zqlab-<pid>-<n>-host / -dev
    const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kPrefix), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  // Deleted only after closedir, so the directory is not read while entries are being removed.
  for (const auto& name : stale) delete_namespace(name);
}

Lab::Lab() : Lab(Options{}) {}

Lab::Lab(Options options) : options_(std::move(options)) {
  remove_stale();
  // Example: the second lab of pid 4242 gets zqlab-4242-1-host and zqlab-4242-1-dev; the atomic
  // counter keeps labs built on different threads apart.
  const std::string base = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(lab_counter++);
  host_ns_ = base + "-host";
  dev_ns_ = base + "-dev";
  try {
    ip({"netns", "add", host_ns_});
    ip({"netns", "add", dev_ns_});
    ip({"-n", host_ns_, "link", "set", "lo", "up"});
    ip({"-n", dev_ns_, "link", "set", "lo", "up"});
    // The pair is created in the host namespace and its peer end moved straight into dev.
    ip({"-n", host_ns_, "link", "add", kHostLink, "type", "veth", "peer", "name", kDevLink, "netns", dev_ns_});
    ip({"-n", host_ns_, "addr", "add", options_.host_cidr, "dev", kHostLink});
    ip({"-n", host_ns_, "link", "set", kHostLink, "up"});
    ip({"-n", dev_ns_, "link", "set", kDevLink, "up"});
    // The default route sends host traffic via options_.gateway, which ip accepts only if it is
    // reachable over the address set above.
    ip({"-n", host_ns_, "route", "add", "default", "via", options_.gateway});
    // All simulated devices share one neighbour table: let the answers of a
    // burst of hundreds of devices wait for the host's address to resolve
    // instead of being dropped, as separate devices would.
    exec(dev_ns_, {"sysctl", "-qw", std::string("net.ipv4.neigh.") + kDevLink + ".unres_qlen_bytes=16777216"});
  } catch (...) {
    // Undoes whatever was built so far; for a namespace that never got created, delete_namespace
    // only spends its retries.
    teardown();
    throw;
  }
}

Lab::~Lab() { teardown(); }

void Lab::teardown() {
  if (!dev_ns_.empty()) delete_namespace(dev_ns_);
  if (!host_ns_.empty()) delete_namespace(host_ns_);
}

// Example: host_cidr "X/24" gives "X"; a value without a slash is returned whole.
std::string Lab::host_address() const { return options_.host_cidr.substr(0, options_.host_cidr.find('/')); }

void Lab::ip(const std::vector<std::string>& args, const std::string& input) {
  const ProcessResult result = run_ip(args, input);
  if (result.exit_code != 0) throw std::runtime_error("ip " + joined(args) + " failed: " + result.describe());
}

void Lab::add_host_addresses(const std::vector<std::string>& cidrs, const std::string& link) {
  std::string batch;
  // One ip -batch run reads every addr add line from standard input, so hundreds of addresses cost
  // one process rather than one each.
  for (const auto& cidr : cidrs) batch += "addr add " + cidr + " dev " + link + "\n";
  ip({"-n", host_ns_, "-batch", "-"}, batch);
}

void Lab::add_device_addresses(const std::vector<std::string>& cidrs, const std::string& link) {
  std::string batch;
  for (const auto& cidr : cidrs) batch += "addr add " + cidr + " dev " + link + "\n";
  ip({"-n", dev_ns_, "-batch", "-"}, batch);
}

std::pair<std::string, std::string> Lab::add_link_without_gateway(const std::string& host_cidr) {
  // links_ numbers the extra pairs: the first call makes zqh0 and zqd0, the next zqh1 and zqd1.
  const std::string host_side = "zqh" + std::to_string(links_);
  const std::string dev_side = "zqd" + std::to_string(links_);
  ++links_;
  ip({"-n", host_ns_, "link", "add", host_side, "type", "veth", "peer", "name", dev_side, "netns", dev_ns_});
  ip({"-n", host_ns_, "addr", "add", host_cidr, "dev", host_side});
  ip({"-n", host_ns_, "link", "set", host_side, "up"});
  ip({"-n", dev_ns_, "link", "set", dev_side, "up"});
  // Same neighbour-queue widening as the constructor applies to the main link, here for the new
  // device side.
  exec(dev_ns_, {"sysctl", "-qw", "net.ipv4.neigh." + dev_side + ".unres_qlen_bytes=16777216"});
  return {host_side, dev_side};
}

// Installs in both namespaces an nftables rule dropping incoming UDP at random; example: 30 drops
// packets whose random number mod 100 is below 30, about three in ten. Zero or less only removes
// the rule.
void Lab::lose_udp(int percent) {
  const std::string rules =
      "table inet zqloss {\n"
      "  chain in {\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    meta l4proto udp numgen random mod 100 < " + std::to_string(percent) + " drop\n"
      "  }\n"
      "}\n";
  for (const auto& ns : {host_ns_, dev_ns_}) {
    // Its result is not checked, so the delete failing when no table exists yet does no harm.
    exec(ns, {"nft", "delete", "table", "inet", "zqloss"});  // from an earlier call, if any
    if (percent <= 0) continue;
    const ProcessResult result = exec(ns, {"nft", "-f", "-"}, std::chrono::seconds(10), rules);
    if (result.exit_code != 0) throw std::runtime_error("nft failed in " + ns + ": " + result.describe());
  }
}

ProcessResult Lab::exec(const std::string& ns, const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        const std::string& input) {
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(full, timeout, input);
}

std::unique_ptr<BackgroundProcess> Lab::spawn(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<BackgroundProcess>(full);
}

std::unique_ptr<BackgroundProcess> Lab::start_zqsim(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZQSIM_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = spawn(dev_ns_, argv);
  // Waits up to ten seconds for the ready line; otherwise the process is stopped and its result
  // goes into the error.
  if (!process->wait_for_output("zqsim: ready", std::chrono::seconds(10))) {
    const ProcessResult result = process->stop();
    throw std::runtime_error("zqsim did not start: " + result.describe());
  }
  return process;
}

void Lab::run_in_namespace(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  // setns moves only the calling thread, so a separate thread enters the namespace and runs fn
  // while the caller's thread keeps its own.
  std::thread worker([&] {
    try {
      const std::string path = std::string(kNetnsDir) + "/" + ns;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
      const int rc = ::setns(fd, CLONE_NEWNET);
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      if (rc != 0) throw std::system_error(error, std::generic_category(), "setns " + ns);
      fn();
    } catch (...) {
      // The exception is carried out of the worker and rethrown on the caller's thread after the
      // join.
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zqtest
