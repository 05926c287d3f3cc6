// What the service's CPU stands on: `zqtools serve` reading 1000 simulated
// devices every 15 s beside the same HTTP requests made with libcurl alone.
// First the service runs as in bench_serve; zqsim records what each device was
// asked while the service's steady CPU is measured. Then a plain libcurl
// multi loop replays exactly those requests (same schedule spread over the
// interval, at most 32 reads at once, a read's requests on one connection that
// is closed after its last, the same login, TLS sessions shared per HTTPS
// device) and nothing else: no parsing, no state, no metrics. Prints both CPU
// figures and their ratio: what the service adds above the HTTP client it is
// built on.
//   bench_serve_floor [SECONDS]   (default 60: the measured time of each side, at least 30)
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "serve_fleet.hpp"
#include "zqsim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace serve_bench;

constexpr int kInterval = 15;
constexpr int kParallel = 32;  // the service's default -j

bool healthy(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(2);
  auto result = client.Get("/healthz");
  return result && result->status == 200;
}

// The shortest run of requests that the list repeats: one read of the device
// (possibly starting mid-read, which asks the same things).
std::vector<std::string> one_read(const std::vector<std::string>& requests) {
  for (std::size_t period = 1; period <= requests.size(); ++period) {
    bool repeats = true;
    for (std::size_t i = 0; i + period < requests.size() && repeats; ++i) repeats = requests[i] == requests[i + period];
    if (repeats) return {requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(period)};
  }
  return requests;
}

struct Device {
  std::string base;                  // scheme://address:port
  std::vector<std::string> targets;  // one read, in order
  CURL* easy = nullptr;
  CURLSH* share = nullptr;  // TLS sessions, for an HTTPS device
  std::size_t next = 0;
  std::string body;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void* data) {
  static_cast<std::string*>(data)->clear();
  return size * count;
}

void start_request(CURLM* multi, Device& device) {
  CURL* easy = device.easy;
  const std::string url = device.base + device.targets[device.next];
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // The last request of a read closes its connection, as the service's does.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, device.next + 1 == device.targets.size() ? 1L : 0L);
  curl_multi_add_handle(multi, easy);
}

// libcurl's event interface driven by epoll, the leanest way to run many
// transfers at once (the service drives the same interface from Asio).
struct Loop {
  int epoll = -1;
  long timer_ms = -1;  // libcurl's wish: -1 none, else milliseconds from when it was set
  Clock::time_point timer_set;
};

int on_socket(CURL*, curl_socket_t socket, int what, void* data, void*) {
  auto& loop = *static_cast<Loop*>(data);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event event{};
  event.data.fd = socket;
  if (what & CURL_POLL_IN) event.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
  if (::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, socket, &event) != 0) ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, socket, &event);
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* data) {
  auto& loop = *static_cast<Loop*>(data);
  loop.timer_ms = timeout_ms;
  loop.timer_set = Clock::now();
  return 0;
}

// The plain libcurl side: runs for `seconds`, then prints its counts and ends.
int replay(std::vector<Device>& devices, double seconds) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Loop loop;
  loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
  for (auto& device : devices) {
    CURL* easy = curl_easy_init();
    device.easy = easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &device);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    // Every address here is numeric: as the service does, keep its names for
    // good, so that libcurl does not walk its whole name cache on each connect.
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, -1L);
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, "admin");
    curl_easy_setopt(easy, CURLOPT_PASSWORD, "vorpa");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &device.body);
    if (device.base.starts_with("https:")) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      device.share = curl_share_init();
      curl_share_setopt(device.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_easy_setopt(easy, CURLOPT_SHARE, device.share);
    }
  }
  // Device i is due at i/N of each interval, as the service spreads its reads.
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto slot = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kInterval)) /
                    static_cast<long>(devices.size());
  std::size_t due = 0;  // reads started so far, over all rounds
  int running = 0;
  long ok = 0, failed = 0, late = 0;
  int still = 0;
  epoll_event events[64];
  while (Clock::now() < end) {
    const auto now = Clock::now();
    while (running < kParallel && begin + slot * static_cast<long>(due) <= now) {
      Device& device = devices[due % devices.size()];
      ++due;
      if (device.next != 0) {  // its previous read is still going: skipped, as the service skips
        ++late;
        continue;
      }
      start_request(multi, device);
      ++running;
    }
    // Wait for a socket, libcurl's timer or the next read, whichever comes first.
    auto until = begin + slot * static_cast<long>(due);
    if (running >= kParallel) until = end;
    if (loop.timer_ms >= 0) until = std::min(until, loop.timer_set + std::chrono::milliseconds(loop.timer_ms));
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int ready = ::epoll_wait(loop.epoll, events, 64, static_cast<int>(std::clamp<long>(wait, 0, 1000)));
    for (int i = 0; i < ready; ++i) {
      int flags = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, events[i].data.fd, flags, &still);
    }
    if (loop.timer_ms >= 0 && Clock::now() >= loop.timer_set + std::chrono::milliseconds(loop.timer_ms)) {
      loop.timer_ms = -1;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Device* device = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&device));
      long status = 0;
      curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      const bool good = message->data.result == CURLE_OK && status == 200;
      curl_multi_remove_handle(multi, message->easy_handle);
      good ? ++ok : ++failed;
      if (good && ++device->next < device->targets.size()) {
        start_request(multi, *device);
      } else {
        device->next = 0;
        --running;
      }
    }
  }
  std::printf("%ld %ld %ld\n", ok, failed, late);
  std::fflush(stdout);
  _exit(0);  // the measurement is over; what cleanup costs is not asked
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::max(30, argc > 1 ? std::atoi(argv[1]) : 60);
  zqtest::bypass_proxy_for_all_loopback();
  const auto [device_texts, hosts] = fleet();
  std::printf("starting zqsim with %d devices...\n", kGroups * kPerGroup);
  std::fflush(stdout);
  zqtest::Zqsim sim(device_texts, {"--http-threads", "256"});

  const std::string folder = hosts_folder("bench-serve-floor", hosts);
  std::vector<std::string> addresses;
  for (const auto& host : hosts) addresses.push_back(host.starts_with("https://") ? host.substr(8) : host);

  // The service, measured after its first interval (identification).
  const int port = zqtest::free_loopback_port();
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  const pid_t service = start_serve(folder + "/hosts", kInterval, listen);
  const auto started = Clock::now();
  while (!healthy(port) && Clock::now() - started < 10s) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(std::chrono::seconds(kInterval + 1));
  const std::size_t events_before = sim.events().size();
  const auto [user0, system0] = user_system_seconds(service);
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto [user1, system1] = user_system_seconds(service);
  const double service_wall = std::chrono::duration<double>(Clock::now() - from).count();
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);

  // What each device was asked while the service was measured.
  std::map<std::string, std::vector<nlohmann::json>> asked_of;
  const auto events = sim.events();
  std::size_t asked = 0;
  for (std::size_t i = events_before; i < events.size(); ++i)
    if (events[i].value("event", "") == "request") {
      asked_of[events[i].value("device", "")].push_back(events[i]);
      ++asked;
    }
  std::vector<Device> devices;
  std::size_t per_read = 0;
  for (const auto& address : addresses) {
    const auto& requests = asked_of[address];
    if (requests.empty()) {
      std::fprintf(stderr, "the service asked %s nothing while it was measured\n", address.c_str());
      return 1;
    }
    std::vector<std::string> targets;
    for (const auto& request : requests) targets.push_back(request.value("method", "") + " " + request.value("target", ""));
    Device device;
    device.base = fmt::format("{}://{}:{}", requests.front().value("scheme", "http"), address,
                              requests.front().value("port", 80));
    for (auto& target : one_read(targets)) {
      if (!target.starts_with("GET ")) {
        std::fprintf(stderr, "the service sent %s to %s: only GET is replayed\n", target.c_str(), address.c_str());
        return 1;
      }
      device.targets.push_back(target.substr(4));
    }
    per_read += device.targets.size();
    devices.push_back(std::move(device));
  }

  // The same requests with libcurl alone, measured over the same stretch after one interval.
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t plain = fork();
  if (plain == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    return replay(devices, kInterval + 1 + seconds + 1);
  }
  ::close(out[1]);
  std::this_thread::sleep_for(std::chrono::seconds(kInterval + 1));
  const auto [puser0, psystem0] = user_system_seconds(plain);
  const auto pfrom = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto [puser1, psystem1] = user_system_seconds(plain);
  const double plain_wall = std::chrono::duration<double>(Clock::now() - pfrom).count();
  char counts[128] = {};
  const auto got = ::read(out[0], counts, sizeof counts - 1);
  ::waitpid(plain, nullptr, 0);
  long ok = 0, failed = 0, late = 0;
  if (got <= 0 || std::sscanf(counts, "%ld %ld %ld", &ok, &failed, &late) != 3) {
    std::fprintf(stderr, "the libcurl side reported nothing\n");
    return 1;
  }
  std::filesystem::remove_all(folder);

  const double service_cpu = 100.0 * (user1 - user0 + system1 - system0) / service_wall;
  const double plain_cpu = 100.0 * (puser1 - puser0 + psystem1 - psystem0) / plain_wall;
  std::printf("devices %zu, interval %d s, each side measured %.0f s after its first interval\n", hosts.size(),
              kInterval, seconds * 1.0);
  std::printf("requests per read %.2f on average (%zu asked while the service was measured)\n",
              static_cast<double>(per_read) / static_cast<double>(devices.size()), asked);
  std::printf("zqtools serve: CPU %.2f %% of one core (user %.2f %%, kernel %.2f %%)\n", service_cpu,
              100.0 * (user1 - user0) / service_wall, 100.0 * (system1 - system0) / service_wall);
  std::printf("libcurl alone, same requests: CPU %.2f %% of one core (user %.2f %%, kernel %.2f %%); "
              "%ld requests ok, %ld failed, %ld reads skipped\n",
              plain_cpu, 100.0 * (puser1 - puser0) / plain_wall, 100.0 * (psystem1 - psystem0) / plain_wall, ok,
              failed, late);
  std::printf("ratio service / libcurl alone: %.2f\n", service_cpu / plain_cpu);
  return 0;
}
