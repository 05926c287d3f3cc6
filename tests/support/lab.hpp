#pragma once
// The network lab: a pair of network namespaces made and removed by the test
// itself. "host" plays the workstation: its link zqh0 has an address and a
// default route (so it counts as having a gateway). "dev" holds the simulated
// devices' addresses on the peer link zqd0. The veth pair is created inside
// the host namespace with its peer put straight into the device namespace, so
// the machine's own namespace is never touched.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "process.hpp"

namespace zqtest {

// Why the lab cannot run here (not root, no `ip`), or empty when it can.
std::string lab_unavailable_reason();
// CI=true: lab tests must run, so a missing lab is a failure there.
bool lab_required();

// In a test body: skip with the reason outside CI, fail in CI.
#define ZQ_REQUIRE_LAB()                                                                   \
  do {                                                                                     \
    const std::string zq_lab_why_ = ::zqtest::lab_unavailable_reason();                    \
    if (!zq_lab_why_.empty()) {                                                            \
      if (::zqtest::lab_required()) FAIL() << "CI=true needs the network lab: " << zq_lab_why_; \
      GTEST_SKIP() << "network lab unavailable: " << zq_lab_why_;                          \
    }                                                                                      \
  } while (0)

class Lab {
 public:
  struct Options {
    std::string host_cidr = "10.200.1.1/24";  // address of zqh0 in the host namespace
    std::string gateway = "10.200.1.254";     // its default route (need not answer)
  };
  static constexpr const char* kHostLink = "zqh0";
  static constexpr const char* kDevLink = "zqd0";

  Lab();
  explicit Lab(Options options);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& host_ns() const { return host_ns_; }
  const std::string& dev_ns() const { return dev_ns_; }
  std::string host_address() const;  // host_cidr without its prefix

  // More addresses ("10.200.1.2/24") on a host or device link; many at once
  // are added in one `ip -batch`.
  void add_host_addresses(const std::vector<std::string>& cidrs, const std::string& link = kHostLink);
  void add_device_addresses(const std::vector<std::string>& cidrs, const std::string& link = kDevLink);
  // Another veth pair between the namespaces; its host side gets host_cidr
  // and no route through it, so the interface has no gateway. Returns the
  // names {host side, device side}.
  std::pair<std::string, std::string> add_link_without_gateway(const std::string& host_cidr);

  // A lossy link: nftables rules in both namespaces drop `percent` of the UDP
  // datagrams that arrive, each way, at random (a drop on the way out would
  // tell the sender, which a lossy network does not). 0 removes the rules.
  // Throws std::runtime_error when nft fails.
  void lose_udp(int percent);

  // Runs a program inside a namespace (ip netns exec).
  ProcessResult exec(const std::string& ns, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20), const std::string& input = {});
  std::unique_ptr<BackgroundProcess> spawn(const std::string& ns, const std::vector<std::string>& argv);
  // zqsim in the device namespace with `args`; returns once it is ready.
  std::unique_ptr<BackgroundProcess> start_zqsim(const std::vector<std::string>& args);

  // Runs fn on a thread of its own that has joined namespace ns (sockets it
  // opens, and threads it starts, live there) and returns fn's result.
  template <typename F>
  auto in_namespace(const std::string& ns, F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      run_in_namespace(ns, std::function<void()>(std::forward<F>(fn)));
    } else {
      std::optional<R> result;
      run_in_namespace(ns, [&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  // Removes lab namespaces left by earlier runs whose process is gone.
  static void remove_stale();

 private:
  static void run_in_namespace(const std::string& ns, const std::function<void()>& fn);
  void ip(const std::vector<std::string>& args, const std::string& input = {});
  void teardown();

  Options options_;
  std::string host_ns_, dev_ns_;
  int links_ = 1;
};

}  // namespace zqtest
