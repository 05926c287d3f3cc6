// HTTP client figures over loopback, against a cpp-httplib server in a child
// process (so that its memory and threads do not count):
//   1. streamed upload of 64 MiB: peak memory growth of this process, and
//      throughput against `curl --data-binary @file`;
//   2. 1000 small GETs: asynchronous on one session with 50 in flight,
//      blocking one after another, and curl, as requests per second.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "http_server.hpp"
#include "quorixlib/requests.hpp"

namespace rq = quorixlib::requests;
using Clock = std::chrono::steady_clock;

namespace {

// 64u << 20 is 67,108,864 bytes, or 64 MiB; the upload check compares the server's reported size
// with this value exactly.
constexpr std::size_t kUploadSize = 64u << 20;
constexpr int kGets = 1000;
// kGets / kInFlight is 1000 / 50 = 20 requests per worker, and 50 × 20 makes exactly kGets. With a
// count that does not divide evenly, the workers would do fewer requests, the done counter would
// fall short, and the run would exit.
constexpr int kInFlight = 50;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Finds the first line that starts with field (rfind at position 0 is a prefix test). atol skips
// the spaces after the field name and stops at " kB", so "VmRSS:   5120 kB" gives 5120. Returns -1
// if no line matches.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Forks a server that answers GET /small and swallows POST /upload; returns
// its pid and port.
std::pair<pid_t, int> start_server() {
  // The pipe carries the child's port to the parent. The parent blocks on it until the server
  // listens, so the first request cannot come before the server has started.
  int channel[2];
  if (::pipe(channel) != 0) std::exit(2);
  // The child asks for SIGTERM when its parent dies, so the server does not outlive an aborted
  // benchmark.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(channel[0]);
    zqtest::HttpServer server(zqtest::HttpServer::Scheme::http, 64);
    // cpp-httplib otherwise closes a keep-alive connection after a few requests; a high limit lets
    // one session reuse its connection for all 1000 GETs.
    server.server().set_keep_alive_max_count(100000);
    server.server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status": "ok", "value": 42})", "application/json");
    });
    server.server().Post("/upload", [](const httplib::Request&, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
      std::size_t size = 0;
      // The body arrives in chunks that are only counted, never stored, so the server's memory
      // does not grow with the 64 MiB upload. Returning true asks for the next chunk.
      reader([&](const char*, size_t length) {
        size += length;
        return true;
      });
      // The reply is {"size": N}, which the client compares with kUploadSize.
      res.set_content(R"({"size": )" + std::to_string(size) + "}", "application/json");
    });
    server.start();
    int port = server.port();
    (void)!::write(channel[1], &port, sizeof port);
    ::close(channel[1]);
    ::pause();  // until the parent ends us
    // _Exit skips the static destructors and atexit handlers inherited from the parent.
    std::_Exit(0);
  }
  ::close(channel[1]);
  int port = 0;
  // A short read or EOF means the child died before reporting a port.
  if (::read(channel[0], &port, sizeof port) != sizeof port) std::exit(2);
  ::close(channel[0]);
  return {pid, port};
}

// The timing includes starting the shell and the command's process. Any nonzero status ends the
// whole benchmark.
double run_shell(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// Keeps the fastest run. With runs at 0, the result stays at 1e9.
double best_of(int runs, const std::function<double()>& run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, run());
  return best;
}

}  // namespace

int main() {
  // Line buffering makes each result line appear as soon as it is printed, even when output is
  // piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zqtest::bypass_proxy_for_loopback();
  auto [server_pid, port] = start_server();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The pid in the name keeps concurrent runs from sharing a file.
  auto file = std::filesystem::temp_directory_path() / ("zq-bench-upload-" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(file, std::ios::binary);
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 14);
    // Each block is 16384 words × 8 = 131,072 bytes, so 512 writes give exactly kUploadSize.
    for (std::size_t written = 0; written < kUploadSize; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  // --- 1. Streamed upload -------------------------------------------------
  rq::get("127.0.0.1", "/small", {.port = port});  // libraries loaded, pools made
  {
    // On Linux, writing 5 resets VmHWM to the current RSS. VmHWM read after the first upload
    // therefore shows only that upload's peak.
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
  }
  long rss_before = status_kib("VmRSS:");
  auto upload = [&] {
    rq::FileBody body(file);
    auto start = Clock::now();
    auto response = rq::post("127.0.0.1", "/upload", {.port = port, .timeout = 10, .data = &body});
    double took = seconds_since(start);
    if ((*response.parsed)["size"] != kUploadSize) {
      std::fprintf(stderr, "upload arrived incomplete\n");
      std::exit(1);
    }
    return took;
  };
  double ours = upload();
  // Measured after the first upload only, before the repeated runs, which do not affect the
  // figure.
  long peak_growth = status_kib("VmHWM:") - rss_before;
  // With the best of four more runs, ours is the fastest of five uploads.
  ours = std::min(ours, best_of(4, upload));
  // The same request headers as ours, so that the server does the same work.
  const std::string curl = "curl -s -o /dev/null -H 'Accept-Encoding: gzip, deflate' ";
  double curl_time = best_of(5, [&] { return run_shell(curl + "--data-binary @" + file.string() + " " + base + "/upload"); });
  // curl reads a --data-binary file whole first; -T streams it.
  double curl_streamed_time = best_of(5, [&] {
    return run_shell(curl + "-X POST -H 'Content-Type: application/x-www-form-urlencoded' -T " + file.string() + " " +
                     base + "/upload");
  });
  // Each run builds a fresh loop and session. loop.run returns once the detached request coroutine
  // has finished.
  auto async_upload = [&] {
    asio::io_context loop;
    rq::AsyncSession session = rq::get_session(loop.get_executor());
    rq::FileBody body(file);
    auto start = Clock::now();
    asio::co_spawn(loop,
                   rq::async_request("POST", "127.0.0.1", "/upload",
                                     {.port = port, .timeout = 10, .data = &body, .session = &session}),
                   asio::detached);
    loop.run();
    return seconds_since(start);
  };
  double ours_async = best_of(5, async_upload);
  const double mib = static_cast<double>(kUploadSize) / (1 << 20);
  std::printf("Streamed upload of %.0f MiB over loopback\n", mib);
  // peak_growth is in KiB, so dividing by 1024 gives MiB.
  std::printf("  peak memory growth (blocking post): %.1f MiB (target < 8)\n", peak_growth / 1024.0);
  std::printf("  blocking post:      %7.3f s  %7.0f MiB/s\n", ours, mib / ours);
  std::printf("  asynchronous POST:  %7.3f s  %7.0f MiB/s\n", ours_async, mib / ours_async);
  std::printf("  curl --data-binary: %7.3f s  %7.0f MiB/s\n", curl_time, mib / curl_time);
  std::printf("  curl -T (streamed):  %7.3f s  %7.0f MiB/s\n", curl_streamed_time, mib / curl_streamed_time);
  // The ratios divide curl's time by ours, so values above 1 mean ours is faster. For example,
  // 0.50 s against 0.40 s gives 1.25.
  std::printf("  throughput ratio blocking/curl: %.2f, asynchronous/curl: %.2f (target >= 0.9);"
              " against curl -T: %.2f, %.2f\n",
              curl_time / ours, curl_time / ours_async, curl_streamed_time / ours, curl_streamed_time / ours_async);
  std::filesystem::remove(file);

  // --- 2. 1000 small GETs -------------------------------------------------
  auto check = [](const rq::QuorixResponse& r) {
    // A failed parse or a wrong value ends the benchmark, so only correct responses are timed.
    if (!r.parsed || (*r.parsed)["value"] != 42) std::exit(1);
  };
  // Starts in_flight workers on one loop and session. Each worker sends its share of requests one
  // after another: with 50 workers that is 50 × 20, with 1 worker it is 1 × 1000.
  auto async_run = [&](int in_flight) {
    return best_of(3, [&] {
      asio::io_context loop;
      rq::AsyncSession session = rq::get_session(loop.get_executor());
      int done = 0;
      // Named arguments: GCC 12 mishandles temporaries inside co_await in lambdas.
      auto worker = [&](int count) -> asio::awaitable<void> {
        rq::AsyncRequestOptions options{.port = port, .session = &session};
        for (int i = 0; i < count; ++i) {
          auto request = rq::async_request("GET", "127.0.0.1", "/small", options);
          check(co_await std::move(request));
          ++done;
        }
      };
      auto start = Clock::now();
      for (int w = 0; w < in_flight; ++w) asio::co_spawn(loop, worker(kGets / in_flight), asio::detached);
      loop.run();
      // Checks that every worker finished all its requests before the time is counted.
      if (done != kGets) std::exit(1);
      return seconds_since(start);
    });
  };
  double async_time = async_run(kInFlight);
  double async_one_time = async_run(1);
  // Reuses one blocking session for all 1000 requests. The next measurement passes no session.
  double session_time = best_of(3, [&] {
    rq::Session session;
    auto start = Clock::now();
    for (int i = 0; i < kGets; ++i) check(*rq::get("127.0.0.1", "/small", {.port = port, .session = &session}));
    return seconds_since(start);
  });
  double fresh_time = best_of(3, [&] {
    auto start = Clock::now();
    for (int i = 0; i < kGets; ++i) check(*rq::get("127.0.0.1", "/small", {.port = port}));
    return seconds_since(start);
  });
  // Starts one curl process per request. A failing curl stops the loop with status 1, and
  // run_shell then ends the benchmark. This loop runs once, not best of three.
  std::string loop_script = "for i in $(seq " + std::to_string(kGets) + "); do " + curl + base +
                            "/small || exit 1; done";
  double curl_loop_time = run_shell(loop_script);
  auto config = std::filesystem::temp_directory_path() / ("zq-bench-curl-" + std::to_string(::getpid()) + ".cfg");
  {
    std::ofstream out(config);
    // Each url/output pair is one transfer, so one curl process reading this file with -K makes
    // all 1000 requests.
    for (int i = 0; i < kGets; ++i) out << "url = \"" << base << "/small\"\noutput = \"/dev/null\"\n";
  }
  double curl_one_time = best_of(3, [&] { return run_shell("curl -s -H 'Accept-Encoding: gzip, deflate' -K " + config.string()); });
  std::filesystem::remove(config);

  // Requests per second: 1000 requests in 0.25 s gives 4000.
  auto rate = [](double t) { return kGets / t; };
  std::printf("\n%d small GETs over loopback (requests per second)\n", kGets);
  std::printf("  asynchronous, one session, %d in flight: %8.0f\n", kInFlight, rate(async_time));
  std::printf("  asynchronous, one session, 1 in flight:   %8.0f\n", rate(async_one_time));
  std::printf("  blocking one after another, session:     %8.0f\n", rate(session_time));
  std::printf("  blocking one after another, no session:  %8.0f\n", rate(fresh_time));
  std::printf("  curl in a loop (one process each):       %8.0f\n", rate(curl_loop_time));
  std::printf("  curl, one process for all URLs:          %8.0f\n", rate(curl_one_time));
  // Each ratio is the second time divided by the first, so values above 1 mean the first-named way
  // is faster.
  std::printf("  ratios: async/blocking(session) %.2f, async/curl-loop %.2f, blocking(session)/curl-loop %.2f,"
              " blocking(session)/curl-one-process %.2f\n",
              session_time / async_time, curl_loop_time / async_time, curl_loop_time / session_time,
              curl_one_time / session_time);

  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);
  // The server child has already been signalled and reaped, so no process is left behind.
  return 0;
}
