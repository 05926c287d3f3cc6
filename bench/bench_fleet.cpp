// Reading a fleet: get_all of 100 simulated devices, asynchronously on one
// session and loop, against the same devices read one after another with the
// blocking form, every answer 20 ms late as from a small controller; once
// with 100 second-generation devices and once with a mix
// of all 13 models (the fourth generation over HTTPS with a login). And the
// processing cost of one "/st2.xml" document through the key table and the
// parser hooks.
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

#include "quorixlib/models.hpp"
#include "zqsim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using J = nlohmann::ordered_json;
constexpr int kDevices = 100;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One model of the mix, as zqsim plays it and as the library is told to reach it.
struct Kind {
  const char* hardware;
  const char* software;
  bool https_with_login;
  const char* device_keys;
};
constexpr Kind kEveryModel[] = {
    {"1.0", "1.5EM", true, ""},    {"4.0", "1.2mini", true, ""}, {"1.1", "1.5ovPDU", true, ",negation=1"},
    {"4.0", "1.2", true, ""},      {"3.9", "1.60", false, ""},   {"3.5", "1.49", false, ""},
    {"3.5", "1.60ps", false, ""},  {"3.5", "1.50dcdc", false, ""}, {"3.0", "1.26", false, ""},
    {"2.5", "3.02", false, ""},    {"2.5", "6.15", false, ""},   {"2.0", "3.18", false, ",negation=1"},
    {"2.0", "6.12a", false, ""},
};
constexpr int kMixFirst = 101;  // the mixed fleet's addresses: sim_address(101) onwards
// A small controller takes tens of milliseconds to answer; on loopback with no
// wait at all both forms would only measure this machine's two cores.
constexpr const char* kDeviceLatency = ",fault=slow,slow=0.02";

const Kind& mixed_kind(int i) { return kEveryModel[i % std::size(kEveryModel)]; }

std::vector<std::string> mixed_devices() {
  std::vector<std::string> devices;
  for (int i = 0; i < kDevices; ++i) {
    const Kind& kind = mixed_kind(i);
    devices.push_back(fmt::format("ip={},hw={},sw={}{}{}{}", zqtest::sim_address(kMixFirst + i), kind.hardware,
                                  kind.software, kind.device_keys, kDeviceLatency,
                                  kind.https_with_login ? ",http=0,https=443,tftp=0,user=admin,password=vorpa" : ""));
  }
  return devices;
}

using Fleet = std::vector<std::unique_ptr<quorixlib::DeviceModel>> (*)(quorixlib::requests::AsyncSession*);

std::vector<std::unique_ptr<quorixlib::DeviceModel>> second_generation(quorixlib::requests::AsyncSession* session) {
  std::vector<std::unique_ptr<quorixlib::DeviceModel>> models;
  for (int i = 1; i <= kDevices; ++i)
    models.push_back(quorixlib::get_device("2.0", "3.18", zqtest::sim_address(i), "http", 80, "", "", session));
  return models;
}

std::vector<std::unique_ptr<quorixlib::DeviceModel>> every_model(quorixlib::requests::AsyncSession* session) {
  std::vector<std::unique_ptr<quorixlib::DeviceModel>> models;
  for (int i = 0; i < kDevices; ++i) {
    const Kind& kind = mixed_kind(i);
    const bool secure = kind.https_with_login;
    models.push_back(quorixlib::get_device(kind.hardware, kind.software, zqtest::sim_address(kMixFirst + i),
                                           secure ? "https" : "http", secure ? 443 : 80, secure ? "admin" : "",
                                           secure ? "vorpa" : "", session));
  }
  return models;
}

double blocking_round(Fleet fleet) {
  auto models = fleet(nullptr);
  const auto start = Clock::now();
  for (auto& model : models) model->get_all();
  return seconds_since(start);
}

double async_round(Fleet fleet) {
  asio::io_context loop;
  auto session = quorixlib::requests::get_session(loop.get_executor());
  auto models = fleet(&session);
  const auto start = Clock::now();
  std::vector<std::future<quorixlib::Document>> reads;
  for (auto& model : models) reads.push_back(asio::co_spawn(loop, model->async_get_all(), asio::use_future));
  loop.run();
  for (auto& read : reads) read.get();  // every read must have succeeded
  return seconds_since(start);
}

// A "/st2.xml" of a ZQ HW 2.0 as the HTTP client parses it.
J st2_document() {
  J data = {{"ver", "3.18"}, {"hw", "0"}, {"na", "zqsim-boiler-room"}};
  const char* names[] = {"Pompa", "Łazienka", "Światło", "Brama", "Grzałka", "Wentylator"};
  for (int i = 0; i < 6; ++i) data[fmt::format("r{}", i)] = std::to_string(5 * i);
  for (int i = 0; i < 6; ++i) data[fmt::format("r{}", i + 6)] = names[i];
  data["a"] = "06:00-22:00";
  data["as"] = "0";
  data["t"] = "1765900000";
  data["_ping"] = 1.234;
  return data;
}

double processing_microseconds(bool remove_mapped_keys) {
  auto model = quorixlib::get_device("2.0", "3.18", "127.0.0.1");
  const J document = st2_document();
  constexpr int kIterations = 20000;
  const auto start = Clock::now();
  std::size_t keys = 0;
  for (int i = 0; i < kIterations; ++i) {
    J data = document;
    model->_get(data, "/st2.xml", {}, remove_mapped_keys);
    keys += data.size();
  }
  const double total = seconds_since(start);
  if (keys == 0) std::puts("no keys?");
  // The copy of the document is part of each iteration; it is measured apart.
  const auto copy_start = Clock::now();
  for (int i = 0; i < kIterations; ++i) {
    J data = document;
    keys += data.size();
  }
  const double copying = seconds_since(copy_start);
  return (total - copying) / kIterations * 1e6;
}

}  // namespace

int main() {
  const double kept = processing_microseconds(false);
  const double removed = processing_microseconds(true);
  fmt::print("processing one /st2.xml (ZQ_HW_20): {:.1f} us keeping device keys, {:.1f} us removing them  "
             "(target <= 50 us)  {}\n",
             kept, removed, std::max(kept, removed) <= 50 ? "ok" : "MISSED TARGET");

  zqtest::bypass_proxy_for_all_loopback();
  auto devices = mixed_devices();
  devices.push_back(fmt::format("ip={},count={},hw=2.0,sw=3.18{}", zqtest::sim_address(1), kDevices, kDeviceLatency));
  zqtest::Zqsim sim(devices);
  const std::pair<const char*, Fleet> fleets[] = {{"second-generation devices", &second_generation},
                                                   {"devices of all 13 models", &every_model}};
  for (const auto& [what, fleet] : fleets) {
    std::vector<double> blocking, async;
    for (int round = 0; round < kRounds; ++round) {
      blocking.push_back(blocking_round(fleet));
      async.push_back(async_round(fleet));
    }
    const double best_blocking = *std::min_element(blocking.begin(), blocking.end());
    const double best_async = *std::min_element(async.begin(), async.end());
    const double ratio = best_async / best_blocking;
    std::string b, a;
    for (double s : blocking) b += fmt::format(" {:.3f}", s);
    for (double s : async) a += fmt::format(" {:.3f}", s);
    fmt::print("get_all of {} {} (each answer 20 ms late): blocking one after another s:{}  async on one session s:{}\n",
               kDevices, what, b, a);
    fmt::print("ratio async/blocking (best of {}): {:.3f}  (target <= 0.2)  {}\n", kRounds, ratio,
               ratio <= 0.2 ? "ok" : "MISSED TARGET");
  }
  return 0;
}
