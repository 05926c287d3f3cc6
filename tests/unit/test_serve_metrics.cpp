// The service's Prometheus page: metric names from the library's names, labels
// escaped, texts and secrets, and promtool's verdict on what it writes, also
// for random readings and for a real reading of every model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/version_probe.hpp"
#include "serve/devices_page.hpp"
#include "serve/ha_discovery.hpp"
#include "serve/metrics.hpp"
#include "zqsim.hpp"

namespace serve_metrics_tests {

using zqtools::serve::DeviceMetrics;
using zqtools::serve::DeviceState;
using zqtools::serve::ServiceFigures;
using J = nlohmann::ordered_json;

std::string page_of(const std::vector<DeviceState>& states) {
  std::vector<DeviceMetrics> metrics;
  for (const auto& state : states) metrics.push_back(zqtools::serve::device_metrics(state));
  std::vector<const DeviceMetrics*> list;
  for (const auto& m : metrics) list.push_back(&m);
  return zqtools::serve::exposition(list, ServiceFigures{.reads_ok = 3, .devices = states.size()});
}

// promtool's verdict on a page: empty when it finds no problem.
std::string promtool_problems(const std::string& page) {
  auto result = zqtest::run_process({"promtool", "check", "metrics"}, std::chrono::seconds(30), page);
  if (result.exit_code == 0 && result.out.empty() && result.err.empty()) return {};
  return result.describe();
}

// Every line of the page as the text format 0.0.4 has it, and each family's
// samples together under one TYPE.
void expect_well_formed(const std::string& page) {
  static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? (NaN|[+-]Inf|-?[0-9.eE+-]+))");
  std::istringstream lines(page);
  std::set<std::string> typed;
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, comment)) {
      if (match[1] == "TYPE") {
        EXPECT_TRUE(typed.insert(match[2]).second) << "family typed twice: " << line;
        current = match[2];
      }
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, match, sample)) << "not a sample line: " << line;
    const std::string name = match[1];
    EXPECT_TRUE(name == current) << "sample outside its family " << current << ": " << line;
  }
}

TEST(ServeMetrics, UnifiedNamesBecomePrometheusNames) {
  struct Case {
    std::string unified, metric, index, part;
  };
  const std::vector<Case> cases{
      {"out3", "zq_out", "3", ""},
      {"out3_reset_time", "zq_out_reset_time", "3", "reset_time"},
      {"out0_name", "zq_out_name", "0", "name"},
      {"boardTemp", "zq_board_temp_celsius", "", ""},
      {"boardVoltage", "zq_board_voltage_volts", "", ""},
      {"iAValue2", "zq_i_a_value", "2", ""},
      {"iD_negation", "zq_id_negation", "", ""},
      {"pwmDuty0", "zq_pwm_duty_percent", "0", ""},
      {"pwmFrequency13", "zq_pwm_frequency_hertz", "13", ""},
      {"ds4", "zq_ds_celsius", "4", ""},
      {"cal_iA1", "zq_cal_i_a", "1", ""},
      {"diff1_part2", "zq_diff_part2", "1", "part2"},
      {"pm2.5", "zq_pm2_5", "", ""},
      {"dth22 temp", "zq_dth22_temp_celsius", "", ""},
      {"i2cTemp", "zq_i2c_temp_celsius", "", ""},
      {"uptimeDays", "zq_uptimedays", "", ""},
      // Words that read as abbreviated units are joined to their neighbour.
      {"iDValue3", "zq_id_value", "3", ""},
      {"mValue", "zq_mvalue", "", ""},
      {"b", "zq_bvalue", "", ""},
      {"co2", "zq_co2", "", ""},
      {"out2Name", "zq_out_name", "2", "name"},
      {"i2cHum1", "zq_i2c_hum_percent", "1", ""},
      {"power2_iD4_divisor", "zq_power_i_d4_divisor", "2", "i_d4_divisor"},
      // Names that would take one of the service's own names or a counter's suffix.
      {"up", "zq_up_value", "", ""},
      {"serve_devices", "zq_serve_devices_value", "", ""},
      {"energy_total", "zq_energy_total_value", "", ""},
      {"--", "zq_value", "", ""},
  };
  for (const auto& c : cases) {
    const auto name = zqtools::serve::metric_name(c.unified);
    EXPECT_EQ(name.name, c.metric) << c.unified;
    EXPECT_EQ(name.index.value_or(""), c.index) << c.unified;
    EXPECT_EQ(name.part, c.part) << c.unified;
  }
}

DeviceState sample_state() {
  DeviceState state;
  state.host = "pdu-1.example:8080";
  state.identified = true;
  state.up = true;
  state.model = "ZQ HW 3.5";
  state.family = "ZQ3";
  state.hardware_version = "3.5";
  state.software_version = "1.49";
  state.name = "Rack \"A\"\\2";
  state.mac = "00:11:22:33:44:55";
  state.last_good_read = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000123));
  state.last_attempt = state.last_good_read;
  state.last_duration = 0.042;
  state.reading = J{{"out", 1},  // the device's bit mask, beside the outputs one each
                    {"out0", 1},
                    {"out1", 0},
                    {"pwm", 2},  // without pwm0 ...: a value of its own
                    {"out0_name", "Pump\nline 2"},
                    {"out1_name", std::string("caf\xC3\xA9 \xFF bad")},
                    {"boardTemp", 25.34},
                    {"iD_negation", true},
                    {"uptimeDays", 1},
                    {"uptimeHours", 2},
                    {"uptimeMinutes", 3},
                    {"uptimeSeconds", 4},
                    {"ntp_host", "pool.ntp.org"},
                    {"admin_password", "hunter2-secret"},
                    {"snmp_public_community", "c0mmunity-secret"},
                    {"hostname", "rack-a"},
                    {"mac", "00:11:22:33:44:55"},
                    {"software_version", "1.49"},
                    {"list", J::array({1, 2})},
                    {"nothing", nullptr},
                    {"huge", 1e308 * 10}};
  return state;
}

TEST(ServeMetrics, OneDevicesPageHasItsValuesTextsAndNoSecrets) {
  const std::string page = page_of({sample_state()});
  const std::string device = R"(device="pdu-1.example:8080")";
  for (const std::string& line : std::vector<std::string>{
           "zq_up{" + device + "} 1",
           "zq_out{" + device + ",index=\"0\"} 1",
           "zq_out{" + device + ",index=\"1\"} 0",
           "zq_board_temp_celsius{" + device + "} 25.34",
           "zq_id_negation{" + device + "} 1",
           "zq_uptime_seconds{" + device + "} 93784",
           "zq_last_read_timestamp_seconds{" + device + "} 1765000000.123",
           "zq_read_duration_seconds{" + device + "} 0.042",
           "zq_out_info{" + device + ",index=\"0\",name=\"Pump\\nline 2\"} 1",
           "zq_out_info{" + device + ",index=\"1\",name=\"caf\xC3\xA9 \xEF\xBF\xBD bad\"} 1",
           "zq_ntp_host_info{" + device + ",value=\"pool.ntp.org\"} 1",
           "zq_device_info{" + device +
               R"(,name="Rack \"A\"\\2",mac="00:11:22:33:44:55",model="ZQ HW 3.5",family="ZQ3",hardware_version="3.5",software_version="1.49"} 1)",
           "zq_serve_reads_total{result=\"ok\"} 3",
           "zq_serve_devices 1",
           "# TYPE zq_serve_reads_total counter",
       })
    EXPECT_NE(page.find(line + "\n"), std::string::npos) << line << "\nin\n" << page;
  EXPECT_EQ(page.find("hunter2"), std::string::npos);
  EXPECT_EQ(page.find("c0mmunity"), std::string::npos);
  EXPECT_EQ(page.find("zq_hostname"), std::string::npos);
  EXPECT_EQ(page.find("zq_out{" + device + "}"), std::string::npos) << page;
  EXPECT_NE(page.find("zq_pwm{" + device + "} 2\n"), std::string::npos) << page;
  expect_well_formed(page);
  EXPECT_EQ(promtool_problems(page), "");
}

// The /devices page: one JSON array in the order the devices came, each reading as it was
// read but for its secrets, whether or not a reading has any.
TEST(ServeDevicesPage, EntriesKeepTheReadingAndHideOnlySecrets) {
  zqtools::serve::DevicesPageSink sink;
  DeviceState with_secrets = sample_state();
  DeviceState plain = sample_state();
  plain.host = "10.0.0.8";
  plain.up = false;
  plain.last_error = "Timed out";
  plain.reading.erase("admin_password");
  plain.reading.erase("snmp_public_community");
  plain.reading["smtp_password"] = "";  // unset: shown as unset
  sink.device_read(with_secrets, zqtools::serve::ReadResult::ok);
  sink.device_read(plain, zqtools::serve::ReadResult::error);
  const std::string page = sink.page();
  EXPECT_EQ(page.find("hunter2"), std::string::npos);
  EXPECT_EQ(page.find("c0mmunity"), std::string::npos);
  const J devices = J::parse(page);
  ASSERT_EQ(devices.size(), 2u) << page;
  // (The sample's text that is no UTF-8 comes back with U+FFFD in its place.)
  const auto replaced = [](const J& value) { return value.dump(-1, ' ', false, J::error_handler_t::replace); };
  EXPECT_EQ(replaced(devices[0]), replaced(zqtools::serve::device_entry(with_secrets)));
  EXPECT_EQ(devices[0]["reading"]["admin_password"], "********");
  EXPECT_EQ(devices[0]["reading"]["boardTemp"], with_secrets.reading["boardTemp"]);
  EXPECT_EQ(devices[1]["host"], "10.0.0.8");
  EXPECT_EQ(devices[1]["up"], false);
  EXPECT_EQ(devices[1]["last_error"], "Timed out");
  EXPECT_EQ(replaced(devices[1]["reading"]), replaced(plain.reading));
}

// A device read again shows its latest state only, whether the new reading
// keeps the shape of the last one or not.
TEST(ServeDevicesPage, AnEntryShowsTheLatestReadingWhateverItsShape) {
  zqtools::serve::DevicesPageSink sink;
  const auto replaced = [](const J& value) { return value.dump(-1, ' ', false, J::error_handler_t::replace); };
  DeviceState state = sample_state();
  state.reading["outs"] = J::array({1, 0, 1});
  state.reading["label"] = "short";
  std::vector<DeviceState> reads;
  reads.push_back(state);
  state.reading["boardTemp"] = 31.5;          // same shape, other values
  state.reading["label"] = std::string(40, 'L');  // a longer text in the same place
  state.reading["outs"] = J::array({0, 0, 0});
  state.up = false;
  state.last_error = "Timed out";
  reads.push_back(state);
  state.reading.erase("label");                 // a name gone
  state.reading["new_sensor"] = 4;              // one more
  state.reading["outs"] = J::array({1, 1});     // a shorter list
  state.reading["boardTemp"] = "n/a";           // another kind of value
  state.up = true;
  state.last_error.clear();
  reads.push_back(state);
  J swapped = J::object();  // the same names in another order
  for (auto it = state.reading.rbegin(); it != state.reading.rend(); ++it) swapped[it.key()] = it.value();
  state.reading = swapped;
  reads.push_back(state);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    sink.device_read(reads[i], zqtools::serve::ReadResult::ok);
    const J devices = J::parse(sink.page());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(replaced(devices[0]), replaced(zqtools::serve::device_entry(reads[i])));
  }
}

// The state published over MQTT: the reading under its own names in its own
// order, without the service's own entries, secrets shown as set or not.
// Home Assistant gets one entity per value: a bit mask beside the outputs it
// packs is no sensor of its own; a name without indexed parts is.
TEST(ServeHaEntities, ABitMaskBesideItsPartsIsNoSensor) {
  zqtools::serve::DeviceState state;
  state.can_switch_outputs = true;
  state.reading = J{{"out", 5}, {"out0", 1}, {"out1", 0}, {"out2", 1}, {"outnn", 0}, {"pwm", 3}, {"boardTemp", 25.0}};
  std::vector<std::string> made;
  for (const auto& entity : zqtools::serve::device_entities(state)) made.push_back(entity.component + " " + entity.key);
  EXPECT_EQ(made, (std::vector<std::string>{"switch out0", "switch out1", "switch out2", "sensor outnn", "sensor pwm",
                                            "sensor boardTemp"}));
}

TEST(ServeMqttState, TheReadingWithSecretsMasked) {
  DeviceState state = sample_state();
  state.reading["_ping"] = 12;
  state.reading["smtp_PassWord"] = "";  // unset: shown as unset
  const J published = zqtools::serve::state_document(state);
  J expected = state.reading;
  expected.erase("_ping");
  expected["admin_password"] = "********";
  expected["snmp_public_community"] = "********";
  EXPECT_EQ(published.dump(-1, ' ', false, J::error_handler_t::replace),
            expected.dump(-1, ' ', false, J::error_handler_t::replace));
}

TEST(ServeDevicesPage, SecretNamesAreFoundInAnyCaseAndLength) {
  const std::string long_name(300, 'x');
  const std::pair<std::string, bool> cases[] = {
      {"password", true},         {"DSPassWord", true},  {"snmpCOMMUNITY", true},
      {"apiToken", true},         {"clientSecret", true}, {long_name + "Token", true},
      {"boardTemp", false},       {"", false},            {long_name, false},
      {"tok", false},
  };
  for (const auto& [name, secret] : cases)
    EXPECT_EQ(zqtools::serve::is_secret_name(name), secret) << name.substr(0, 40);
}

// Two entries of a reading that name one series give one sample (the first);
// entries of other indexes stay apart.
TEST(ServeMetrics, OneSamplePerSeries) {
  ASSERT_EQ(zqtools::serve::metric_name("boardTemp").name, zqtools::serve::metric_name("board_temp").name);
  DeviceState state;
  state.host = "10.0.0.7";
  state.up = true;
  state.reading = {{"boardTemp", 21.5}, {"board_temp", 99}, {"out1", 1}, {"out2", 0}};
  const std::string page = page_of({state});
  const std::string series = zqtools::serve::metric_name("boardTemp").name + "{device=\"10.0.0.7\"} ";
  const auto first = page.find(series);
  ASSERT_NE(first, std::string::npos) << page;
  EXPECT_EQ(page.find(series, first + 1), std::string::npos) << page;
  EXPECT_EQ(page.substr(first + series.size(), 5), "21.5\n");
  EXPECT_NE(page.find("zq_out{device=\"10.0.0.7\",index=\"1\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("zq_out{device=\"10.0.0.7\",index=\"2\"} 0\n"), std::string::npos) << page;
  expect_well_formed(page);
}

TEST(ServeMetrics, DevicesShareFamiliesAndAWeakDeviceBreaksNothing) {
  DeviceState down;
  down.host = "10.0.0.9";  // never identified, never read
  DeviceState other = sample_state();
  other.host = "10.0.0.8";
  const std::string page = page_of({sample_state(), down, other});
  EXPECT_NE(page.find("zq_up{device=\"10.0.0.9\"} 0\n"), std::string::npos);
  // zq_out of both devices under one TYPE line.
  const auto first = page.find("# TYPE zq_out gauge");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(page.find("# TYPE zq_out gauge", first + 1), std::string::npos);
  expect_well_formed(page);
  EXPECT_EQ(promtool_problems(page), "");
}

// A device read again gets the page of its latest state, whether it starts
// from the lines of its last reading (same shape, new values) or not.
TEST(ServeMetrics, ADeviceReadAgainGetsThePageOfItsLatestState) {
  using Step = std::function<void(DeviceState&)>;
  const std::vector<std::pair<const char*, Step>> steps{
      {"same shape, other numbers", [](DeviceState& s) {
         s.reading["out0"] = 0;
         s.reading["boardTemp"] = std::numeric_limits<double>::quiet_NaN();
         s.reading["iD_negation"] = false;
         s.reading["uptimeHours"] = 23;
         s.last_duration = 1.5;
         s.last_good_read = *s.last_good_read + std::chrono::seconds(15);
       }},
      {"down, the same reading", [](DeviceState& s) { s.up = false; }},
      {"up again", [](DeviceState& s) { s.up = true; }},
      {"a text changes", [](DeviceState& s) { s.reading["out0_name"] = "Heater"; }},
      {"a number becomes a flag", [](DeviceState& s) { s.reading["out1"] = true; }},
      {"a number becomes a text", [](DeviceState& s) { s.reading["boardTemp"] = "n/a"; }},
      {"a name gone", [](DeviceState& s) { s.reading.erase("uptimeDays"); }},
      {"a name more", [](DeviceState& s) { s.reading["out2"] = 1; }},
      {"the same names in another order", [](DeviceState& s) {
         J swapped = J::object();
         for (auto it = s.reading.rbegin(); it != s.reading.rend(); ++it) swapped[it.key()] = it.value();
         s.reading = swapped;
       }},
      {"other software", [](DeviceState& s) { s.software_version = "1.50"; }},
      {"not identified", [](DeviceState& s) { s.identified = false; }},
      {"no good read yet", [](DeviceState& s) { s.last_good_read.reset(); }},
      {"another host", [](DeviceState& s) { s.host = "10.0.0.9"; }},
      {"no reading", [](DeviceState& s) { s.reading = J(); }},
      {"a reading again", [](DeviceState& s) { s.reading = sample_state().reading; }},
  };
  DeviceState state = sample_state();
  DeviceMetrics last = zqtools::serve::device_metrics(state);
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change(state);
    // Twice: from a reading of another shape, then from one of the same shape.
    for (int again = 0; again < 2; ++again) {
      DeviceMetrics next = zqtools::serve::device_metrics(state, &last);
      EXPECT_EQ(zqtools::serve::exposition({&next}, ServiceFigures{.reads_ok = 3, .devices = 1}), page_of({state}));
      last = std::move(next);
    }
  }
}

// Random readings (odd names, odd texts, every kind of value) never give a page that
// breaks the format.
TEST(ServeMetrics, RandomReadingsAlwaysGiveAValidPage) {
  std::mt19937 random(20261217);
  const std::string alphabet = std::string("abcXYZ019_ .-\"\\\n{}=,#\t") + "\xC3\xA9\xFF\xE2\x82";
  auto random_text = [&](int max) {
    std::string text;
    const int length = static_cast<int>(random() % (max + 1));
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  auto random_value = [&]() -> J {
    switch (random() % 7) {
      case 0: return static_cast<std::int64_t>(random()) - (1LL << 31);
      case 1: return std::uniform_real_distribution<double>(-1e9, 1e9)(random);
      case 2: return random() % 2 == 0;
      case 3: return random_text(20);
      case 4: return nullptr;
      case 5: return std::numeric_limits<double>::quiet_NaN();
      default: return std::numeric_limits<std::uint64_t>::max();
    }
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<DeviceState> states;
    for (int d = 0; d < 3; ++d) {
      DeviceState state;
      state.host = random_text(12);
      state.identified = random() % 2 == 0;
      state.model = random_text(8);
      state.name = random_text(8);
      state.up = random() % 2 == 0;
      for (int k = 0; k < 30; ++k) {
        // Names like the library's (out3, out3_name) and anything at all.
        std::string key = random() % 2 == 0 ? fmt::format("out{}{}", random() % 4, random() % 2 ? "_name" : "")
                                            : random_text(10);
        state.reading[key] = random_value();
      }
      states.push_back(std::move(state));
    }
    const std::string page = page_of(states);
    SCOPED_TRACE(page);
    expect_well_formed(page);
    if (round % 10 == 0) {
      EXPECT_EQ(promtool_problems(page), "");
    }
    if (testing::Test::HasFailure()) break;
  }
}

// The models' real readings, as zqsim plays them, give a page that promtool passes.
TEST(ServeMetrics, EveryModelsReadingPassesPromtool) {
  zqtest::bypass_proxy_for_all_loopback();
  struct Kind {
    const char* hw;
    const char* sw;
    bool https;
    const char* extra;
  };
  const Kind kinds[] = {
      {"1.0", "1.5EM", true, ""},   {"4.0", "1.2mini", true, ""},  {"1.1", "1.5ovPDU", true, ",negation=1"},
      {"4.0", "1.2", true, ""},     {"3.9", "1.60", false, ""},    {"3.5", "1.49", false, ""},
      {"3.5", "1.60ps", false, ""}, {"3.5", "1.50dcdc", false, ""}, {"3.0", "1.26", false, ""},
      {"2.5", "3.02", false, ""},   {"2.5", "6.15", false, ""},    {"2.0", "3.18", false, ",negation=1"},
      {"2.0", "6.12a", false, ""},
  };
  std::vector<std::string> devices;
  for (std::size_t i = 0; i < std::size(kinds); ++i)
    devices.push_back(fmt::format("ip={},hw={},sw={}{}{}", zqtest::sim_address(60 + static_cast<int>(i)), kinds[i].hw,
                                  kinds[i].sw, kinds[i].extra,
                                  kinds[i].https ? ",http=0,https=443,user=admin,password=vorpa" : ""));
  zqtest::Zqsim sim(devices);
  std::vector<DeviceState> states;
  std::set<std::string> models;
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const std::string host = zqtest::sim_address(60 + static_cast<int>(i));
    quorixlib::VersionOptions options{.port = kinds[i].https ? 443 : 80,
                                      .schema = kinds[i].https ? "https" : "http",
                                      .username = "admin",
                                      .password = "vorpa",
                                      .with_device = true};
    auto info = quorixlib::get_version(host, options);
    ASSERT_TRUE(info && info->device_model && *info->device_model) << host;
    DeviceState state;
    state.host = host;
    state.identified = state.up = true;
    state.model = (*info)["model"].get<std::string>();
    state.reading = (*info->device_model)->get_all(true);
    models.insert(state.model);
    states.push_back(std::move(state));
  }
  EXPECT_EQ(models.size(), 13u);
  const std::string page = page_of(states);
  expect_well_formed(page);
  EXPECT_EQ(promtool_problems(page), "");
  // Known values of the simulated devices under their metric names.
  EXPECT_NE(page.find("zq_board_temp_celsius{device=\"" + zqtest::sim_address(65) + "\"} 25.34\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("zq_out{device=\"" + zqtest::sim_address(65) + "\",index=\"0\"}"), std::string::npos);
}

}  // namespace serve_metrics_tests
