// The Python module against the C++ library on the same simulated devices:
// get_all of 100 devices (all 13 models in turn) from Python with a pool of
// 16 threads against C++ with the asynchronous form on one session and loop
// (target: Python <= 1.2x), and the overhead of one get_all called from
// Python over the same call made in C++ in the same process (target <= 50 us;
// the C++ program's own figure is printed beside it). On a busy machine the
// network's jitter hides a few tens of microseconds, so the binding's own part
// (a call through it and turning the document into a dict) is measured apart. The devices answer at
// once: with no wait to overlap, both sides measure their own cost. A second
// fleet whose answers are 20 ms late is reported beside it: there a pool of
// 16 threads waits in 100/16 turns where the asynchronous form waits once.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "quorixlib/models.hpp"
#include "zqsim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDevices = 100;
constexpr int kRounds = 5;
constexpr int kSingleCalls = 400;

struct Kind {
  const char* hardware;
  const char* software;
};
// Every model, over plain HTTP (the fourth generation too).
constexpr Kind kEveryModel[] = {{"1.0", "1.5EM"}, {"4.0", "1.2mini"}, {"1.1", "1.5ovPDU"}, {"4.0", "1.2"},
                                {"3.9", "1.60"},  {"3.5", "1.49"},    {"3.5", "1.60ps"},   {"3.5", "1.50dcdc"},
                                {"3.0", "1.26"},  {"2.5", "3.02"},    {"2.5", "6.15"},     {"2.0", "3.18"},
                                {"2.0", "6.12a"}};

struct Fleet {
  int first;  // sim_address(first) onwards
  const char* latency;
};

const Kind& kind_of(int i) { return kEveryModel[i % std::size(kEveryModel)]; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double async_round(const Fleet& fleet) {
  asio::io_context loop;
  auto session = quorixlib::requests::get_session(loop.get_executor());
  std::vector<std::unique_ptr<quorixlib::DeviceModel>> models;
  for (int i = 0; i < kDevices; ++i)
    models.push_back(quorixlib::get_device(kind_of(i).hardware, kind_of(i).software,
                                           zqtest::sim_address(fleet.first + i), "http", 80, "", "", &session));
  const auto start = Clock::now();
  std::vector<std::future<quorixlib::Document>> reads;
  for (auto& model : models) reads.push_back(asio::co_spawn(loop, model->async_get_all(), asio::use_future));
  loop.run();
  for (auto& read : reads) read.get();
  return seconds_since(start);
}

double single_median(const Fleet& fleet) {
  auto model = quorixlib::get_device(kind_of(0).hardware, kind_of(0).software, zqtest::sim_address(fleet.first));
  model->get_all();
  std::vector<double> times;
  for (int i = 0; i < kSingleCalls; ++i) {
    const auto start = Clock::now();
    model->get_all();
    times.push_back(seconds_since(start));
  }
  std::nth_element(times.begin(), times.begin() + kSingleCalls / 2, times.end());
  return times[kSingleCalls / 2];
}

nlohmann::json python_run(const Fleet& fleet) {
  std::vector<std::string> argv{"env", "PYTHONPATH=" ZQ_PYTHON_PATH, "PYTHONDONTWRITEBYTECODE=1", ZQ_PYTHON_EXE,
                                ZQ_SOURCE_DIR "/bench/bench_python_fleet.py", std::to_string(kRounds),
                                std::to_string(kSingleCalls)};
  for (int i = 0; i < kDevices; ++i)
    argv.push_back(
        fmt::format("{}:{}:{}", kind_of(i).hardware, kind_of(i).software, zqtest::sim_address(fleet.first + i)));
  const auto result = zqtest::run_process(argv, std::chrono::seconds(300));
  if (result.exit_code != 0) throw std::runtime_error("the Python side failed: " + result.describe());
  return nlohmann::json::parse(result.out);
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += fmt::format(" {:.3f}", v);
  return text;
}

}  // namespace

int main() {
  zqtest::bypass_proxy_for_all_loopback();
  const Fleet prompt{1, ""};
  const Fleet late{101, ",fault=slow,slow=0.02"};
  std::vector<std::string> devices;
  for (const Fleet& fleet : {prompt, late})
    for (int i = 0; i < kDevices; ++i)
      devices.push_back(fmt::format("ip={},hw={},sw={}{}", zqtest::sim_address(fleet.first + i), kind_of(i).hardware,
                                    kind_of(i).software, fleet.latency));
  zqtest::Zqsim sim(devices);

  for (const auto& [what, fleet] : {std::pair{"answering at once", prompt}, std::pair{"each answer 20 ms late", late}}) {
    // C++ before and after Python, so that a drift of the machine shows.
    std::vector<double> cpp;
    for (int round = 0; round < kRounds; ++round) cpp.push_back(async_round(fleet));
    const double cpp_single_before = single_median(fleet);
    const auto py = python_run(fleet);
    for (int round = 0; round < kRounds; ++round) cpp.push_back(async_round(fleet));
    const double cpp_single = std::min(cpp_single_before, single_median(fleet));
    const auto pool = py["pool16"].get<std::vector<double>>();
    const double best_cpp = *std::min_element(cpp.begin(), cpp.end());
    const double best_py = *std::min_element(pool.begin(), pool.end());
    const double ratio = best_py / best_cpp;
    fmt::print("get_all of {} devices of all 13 models, {}: C++ async on one session s:{}  Python pool of 16 s:{}\n",
               kDevices, what, listed(cpp), listed(pool));
    const bool target = fleet.latency[0] == '\0';
    fmt::print("ratio Python/C++ (best of each): {:.2f}  {}\n", ratio,
               target ? (ratio <= 1.2 ? "(target <= 1.2) ok" : "(target <= 1.2) MISSED TARGET")
                      : "(for comparison; 16 threads wait in turns)");
    const double from_python = py["single_median"].get<double>();
    const double in_process = py["single_median_cpp_here"].get<double>();
    const double overhead_us = (from_python - in_process) * 1e6;
    fmt::print("one get_all of a {} ({} keys, {}): from Python {:.1f} us, the same call in C++ in that process "
               "{:.1f} us: overhead {:.1f} us  {}; C++ in its own process {:.1f} us\n",
               py["class"].get<std::string>(), py["keys"].get<int>(), what, from_python * 1e6, in_process * 1e6,
               overhead_us,
               target ? (overhead_us <= 50 ? "(target <= 50 us) ok" : "(target <= 50 us) MISSED TARGET")
                      : "(for comparison)",
               cpp_single * 1e6);
    if (target) {
      const double binding_us = (py["call_median"].get<double>() + py["conversion_median"].get<double>()) * 1e6;
      fmt::print("the binding's own part of that call, without the network: a call {:.1f} us + the document "
                 "into a dict {:.1f} us = {:.1f} us  {}\n",
                 py["call_median"].get<double>() * 1e6, py["conversion_median"].get<double>() * 1e6, binding_us,
                 binding_us <= 50 ? "(target <= 50 us) ok" : "(target <= 50 us) MISSED TARGET");
    }
  }
  return 0;
}
