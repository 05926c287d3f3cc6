/*
 * Builds the fourth-generation settings and status documents and applies "/api/v1/save/?"
 * assignments to one device's state. The constructor fixes the model, a per-device offset base_
 * taken from the last address byte, and three attached DS sensors, then builds state_ from them.
 * read_settings and read_status take the mutex and add each group that both the model has and the
 * query names, in the fixed order of their if-blocks below. save validates every assignment with
 * check before apply touches state_. apply relies on that check and dereferences parsed values
 * without testing them.
 */
#include "gen4_documents.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "quorixlib/models.hpp"

namespace zqsim {
namespace {

using Json = Gen4Device::Json;

// Must match the three entries of State's pwm and pwm_duty vectors; read_status and apply index
// them up to this count.
constexpr int kPwmChannels = 3;
// Must match the eight entries of State's vars.
constexpr int kVariables = 8;
// Must match the eight entries of State's ds_ids.
constexpr int kDsPositions = 8;

// The device's own group order: a document lists its groups this way
// whatever order the query names them in.
const std::vector<std::string> kSettingsGroups{"generalConfig", "outConfig", "powerConfig", "networkConfig"};
const std::vector<std::string> kStatusGroups{"boardValues", "statusValues", "timeValues",  "outValues",
                                             "pwmValues",   "iAValues",     "dsValues",    "i2cValues",
                                             "otherSensorsValues", "diffValues", "iDValues", "powerValues",
                                             "mrValues",    "varValues",    "meterValues"};

// Groups each model lacks.
bool has_group(Gen4Model model, const std::string& group) {
  // Returns true for any name outside the model's exclusion list, unknown names included; the
  // asked lambdas also require the query to name the group, so unknown names still give nothing.
  // Example: an ovPDU asked for "pwmValues" gets false.
  switch (model) {
    case Gen4Model::zq_hw_40:
      return group != "meterValues";
    case Gen4Model::ovpdu:
      return group != "pwmValues" && group != "iAValues" && group != "otherSensorsValues" && group != "mrValues" &&
             group != "meterValues";
    case Gen4Model::zq_hw_40_mini:
      return group != "outConfig" && group != "powerConfig" && group != "outValues" && group != "pwmValues" &&
             group != "iAValues" && group != "iDValues" && group != "powerValues" && group != "meterValues";
    case Gen4Model::zq_em:
      return group != "pwmValues" && group != "iAValues" && group != "iDValues";
  }
  // Reached only for a value outside the four enumerators.
  return false;
}

// Accepts only a whole string of decimal digits with an optional leading '-'; from_chars rejects a
// leading '+' or spaces. For "12a" parsing stops at 'a', end falls short of the string's end, and
// the result is nullopt.
std::optional<long> whole(const std::string& text) {
  long number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

// from_chars also parses forms such as "1e1" (10.0), "inf" and "nan"; the isfinite test drops the
// last two, so no range check downstream sees them.
std::optional<double> decimal(const std::string& text) {
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(number))
    return std::nullopt;
  return number;
}

// The number after `prefix` in key ("out3" -> 3), when key is prefix + digits.
std::optional<long> index_after(const std::string& key, std::string_view prefix) {
  // Requires at least one character after the prefix, and whole requires the rest to be a number.
  // With prefix "out", "outDuty2" leaves "Duty2" and fails, while "out-1" yields -1, which the
  // range checks then reject.
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return std::nullopt;
  return whole(key.substr(prefix.size()));
}

// A reading rounded to the places a device shows.
double rounded(double value, int places) {
  // Example: rounded(21.56, 1) gives round(215.6) / 10 = 21.6, the nearest double to it.
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

std::string netmask(int prefix) {
  const std::uint32_t mask = prefix <= 0 ? 0 : 0xFFFFFFFFu << (32 - std::min(prefix, 32));
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
}

std::string gateway(const DeviceConfig& config) {
  const std::uint32_t own = config.address();
  // Prefix 32 or more is guarded for the same undefined shift; prefix 24 gives host_bits 0xFF.
  const std::uint32_t host_bits = config.prefix >= 32 ? 0 : (0xFFFFFFFFu >> config.prefix);
  const std::uint32_t first = (own & ~host_bits) + (host_bits > 1 ? 1 : 0);
  return fmt::format("{}.{}.{}.{}", first >> 24, (first >> 16) & 0xFF, (first >> 8) & 0xFF, first & 0xFF);
}

}  // namespace

Gen4Model gen4_model_of(const DeviceConfig& config) {
  // Any model name other than these three, including ZQ HW 4.0 itself, yields zq_hw_40.
  const auto& model = quorixlib::get_device_info(config.hw, config.sw).model;
  if (model == "ovPDU") return Gen4Model::ovpdu;
  if (model == "ZQ HW 4.0 mini") return Gen4Model::zq_hw_40_mini;
  if (model == "ZQ Energy Monitor") return Gen4Model::zq_em;
  return Gen4Model::zq_hw_40;
}

Gen4Device::Gen4Device(const DeviceConfig& config)
    : config_(config), model_(gen4_model_of(config)), base_(static_cast<double>((config.address() & 0xFF) % 10)) {
  const std::uint32_t own = config_.address();
  for (int k = 1; k <= 3; ++k)
    // A DS18B20's 64-bit ROM code: family 0x28, a serial, a check byte.
    sensors_.emplace_back(fmt::format("28{:02X}{:02X}{:02X}{:02X}{:02X}00{:02X}", (own >> 24) & 0xFF,
                                      (own >> 16) & 0xFF, (own >> 8) & 0xFF, own & 0xFF, k, 0x10 * k + 3),
                          rounded(20.5 + k + base_ / 10, 2));
  // Must follow the loop: initial_state copies sensors_[0] and sensors_[1], which do not exist
  // before it runs.
  state_ = initial_state();
}

// The mini's zero outputs make check refuse every output key on it.
int Gen4Device::outputs() const {
  switch (model_) {
    case Gen4Model::zq_hw_40: return 6;
    case Gen4Model::ovpdu: return 7;
    case Gen4Model::zq_hw_40_mini: return 0;
    case Gen4Model::zq_em: return 5;
  }
  return 0;
}

Gen4Device::State Gen4Device::initial_state() const {
  State state;
  // Sized to the model's output count, so the mini gets an empty vector.
  state.outs.assign(static_cast<std::size_t>(outputs()), 0);
  state.negation = config_.negation;
  // Two of the three attached sensors hold positions; the third waits to be found.
  state.ds_ids[0] = sensors_[0].first;
  // Positions 3 to 8 stay empty strings, so the third sensor surfaces only through dsReadID after
  // a search.
  state.ds_ids[1] = sensors_[1].first;
  return state;
}

bool Gen4Device::logically_on(int output) const {
  // output is 1-based; callers loop 1 to outputs().
  const int wire = state_.outs[static_cast<std::size_t>(output - 1)];
  // The Energy Monitor has no output negation, whatever its settings show.
  return model_ == Gen4Model::zq_em || !state_.negation ? wire != 0 : wire == 0;
}

std::optional<std::string> Gen4Device::ds_read_id() const {
  // The flag is set by saving dsReadID=0 and is cleared only by eeprom_reset, which rebuilds the
  // state.
  if (!state_.ds_search) return std::nullopt;
  // Sensors are tried in construction order. After the initial state this is sensor 3; once all
  // three IDs are assigned it is nullopt. Clearing dsID1 would make sensor 1 the answer again.
  for (const auto& [id, temperature] : sensors_)
    if (std::find(state_.ds_ids.begin(), state_.ds_ids.end(), id) == state_.ds_ids.end()) return id;
  return std::nullopt;
}

Json Gen4Device::read_settings(const std::vector<std::string>& groups) const {
  // Serialises against save, which another listener's thread may run at the same time.
  std::lock_guard lock(mutex_);
  const auto asked = [&](const std::string& group) {
    return has_group(model_, group) && std::find(groups.begin(), groups.end(), group) != groups.end();
  };
  Json document = Json::object();
  if (asked("generalConfig")) {
    document["deviceName"] = config_.name;
    document["hardwareVersion"] = config_.hw;
    document["softwareVersion"] = config_.sw;
    document["serialNumber"] = fmt::format("ZQ4{:08X}", config_.address());
    document["language"] = "en";
    document["tempUnit"] = "C";
  }
  if (asked("outConfig")) {
    // The Energy Monitor shows the flag only when its settings carry one.
    if (model_ != Gen4Model::zq_em || config_.negation) document["outNegation"] = state_.negation ? 1 : 0;
    document["outRestore"] = 1;
    const char* label = model_ == Gen4Model::ovpdu ? "Socket" : "Output";
    // An ovPDU names them "Socket 1" to "Socket 7".
    for (int k = 1; k <= outputs(); ++k) document[fmt::format("out{}Name", k)] = fmt::format("{} {}", label, k);
    if (model_ == Gen4Model::zq_hw_40)
      for (int k = 1; k <= kPwmChannels; ++k) document[fmt::format("pwm{}Name", k)] = fmt::format("PWM {}", k);
    if (model_ == Gen4Model::ovpdu) document["outSwitchDelay"] = 500;
    if (model_ == Gen4Model::zq_em) {
      document["out1Mode"] = "switch";
      for (int k = 2; k <= 4; ++k) document[fmt::format("out{}Mode", k)] = "pwm";
      document["out5Mode"] = "0-10V";
      // Index 0 serves outputs 2 to 4, index 1 serves output 5.
      document["outFrequency1"] = state_.out_frequency[0];
      document["outFrequency2"] = state_.out_frequency[1];
    }
  }
  if (asked("powerConfig")) {
    document["powerNominalVoltage"] = 230;
    document["powerNominalFrequency"] = 50;
    if (model_ == Gen4Model::ovpdu) {
      document["powerMaxCurrent"] = 16.0;
      document["powerOverloadOff"] = 1;
    } else if (model_ == Gen4Model::zq_em) {
      document["powerPhases"] = 3;
      document["powerCtRatio"] = 100;
    } else {
      document["powerMaxCurrent"] = 10.0;
    }
  }
  if (asked("networkConfig")) {
    document["netMac"] = config_.mac;
    document["netIp"] = config_.ip;
    document["netMask"] = netmask(config_.prefix);
    document["netGateway"] = gateway(config_);
    // The DNS server is reported as the gateway's address.
    document["netDns"] = gateway(config_);
    document["netDhcp"] = 0;
    document["httpPort"] = config_.http_port;
    document["httpsPort"] = config_.https_port;
  }
  return document;
}

Json Gen4Device::read_status(const std::vector<std::string>& groups) const {
  std::lock_guard lock(mutex_);
  const auto asked = [&](const std::string& group) {
    return has_group(model_, group) && std::find(groups.begin(), groups.end(), group) != groups.end();
  };
  const double b = base_ / 10;  // 0.0 to 0.9
  Json document = Json::object();
  if (asked("boardValues")) {
    document["boardTemp"] = rounded(31.2 + b, 1);
    if (model_ == Gen4Model::zq_hw_40) document["boardVoltage"] = rounded(12.04 + b / 10, 2);
    if (model_ == Gen4Model::zq_hw_40_mini) document["boardVoltage"] = rounded(5.02 + b / 10, 2);
  }
  if (asked("statusValues")) {
    // started is reset both by restart and by eeprom_reset, since initial_state makes a fresh
    // State whose started is now.
    const auto up = std::chrono::steady_clock::now() - state_.started;
    document["uptime"] = std::chrono::duration_cast<std::chrono::seconds>(up).count();
    document["freeHeap"] = 118432;
    document["ethLink"] = 1;
    document["restartCount"] = state_.restarts;
  }
  if (asked("timeValues")) {
    // Apart from uptime, the only status value that changes on its own.
    document["time"] = static_cast<long long>(std::time(nullptr));
    document["timeZone"] = "UTC";
    document["ntpSync"] = 1;
  }
  if (asked("outValues")) {
    // The stored values, before negation; logically_on applies it.
    for (int k = 1; k <= outputs(); ++k) document[fmt::format("out{}", k)] = state_.outs[static_cast<std::size_t>(k - 1)];
    if (model_ == Gen4Model::zq_em) {
      // Duty of output k is stored at k - 2, so outDuty2 reads out_duty[0].
      for (int k = 2; k <= 4; ++k) document[fmt::format("outDuty{}", k)] = state_.out_duty[static_cast<std::size_t>(k - 2)];
      document["outLevel5"] = state_.out_level5;
    }
  }
  if (asked("pwmValues")) {
    for (int k = 1; k <= kPwmChannels; ++k) document[fmt::format("pwm{}", k)] = state_.pwm[static_cast<std::size_t>(k - 1)];
    for (int k = 1; k <= kPwmChannels; ++k)
      document[fmt::format("pwmDuty{}", k)] = state_.pwm_duty[static_cast<std::size_t>(k - 1)];
    document["pwmFrequency"] = state_.pwm_frequency;
  }
  if (asked("iAValues"))
    for (int k = 1; k <= 4; ++k) document[fmt::format("iA{}", k)] = rounded(0.5 * k + b, 3);
  if (asked("dsValues")) {
    for (int k = 1; k <= kDsPositions; ++k) {
      const auto& id = state_.ds_ids[static_cast<std::size_t>(k - 1)];
      const auto sensor = std::find_if(sensors_.begin(), sensors_.end(), [&](const auto& s) { return s.first == id; });
      // Each position shows the temperature of the attached sensor whose ID it holds, or null when
      // it is empty or holds an ID no attached sensor has. Initially ds1 and ds2 are numbers and
      // ds3 to ds8 are null.
      document[fmt::format("ds{}", k)] = sensor != sensors_.end() ? Json(sensor->second) : Json(nullptr);
    }
    for (int k = 1; k <= kDsPositions; ++k) document[fmt::format("dsID{}", k)] = state_.ds_ids[static_cast<std::size_t>(k - 1)];
    // Present only after a search and while some attached sensor holds no position.
    if (auto id = ds_read_id()) document["dsReadID"] = *id;
  }
  if (asked("i2cValues")) {
    document["i2cTemp1"] = rounded(22.4 + b, 1);
    document["i2cHum1"] = rounded(45.6 - b, 1);
    document["i2cPress1"] = rounded(1013.2 + b, 1);
  }
  if (asked("otherSensorsValues")) {
    document["pm1"] = rounded(3.1 + b, 1);
    document["pm2"] = rounded(5.4 + b, 1);
    document["pm4"] = 7;  // the sensor reports whole numbers at times
    document["pm10"] = rounded(8.9 + b, 1);
    document["co2"] = 612;
  }
  if (asked("diffValues"))
    for (int k = 1; k <= 4; ++k) document[fmt::format("diff{}", k)] = rounded(0.5 * k - b, 1);
  if (asked("iDValues")) {
    // Only ZQ HW 4.0 (four inputs) and ovPDU (two) reach this, as the other models lack the group;
    // input 1 always reads 1.
    const int inputs = model_ == Gen4Model::ovpdu ? 2 : 4;
    for (int k = 1; k <= inputs; ++k) document[fmt::format("iD{}", k)] = k == 1 ? 1 : 0;
  }
  if (asked("powerValues")) {
    if (model_ == Gen4Model::zq_em) {
      for (int phase = 1; phase <= 3; ++phase) {
        // Phase 1 with b = 0: voltage 230.2, current 1.8, active power rounded(230.2 * 1.8 * 0.97,
        // 1) = 401.9.
        const double voltage = rounded(229.8 + phase * 0.4 + b, 1), current = rounded(1.8 * phase + b, 2);
        document[fmt::format("powerVoltage{}", phase)] = voltage;
        document[fmt::format("powerCurrent{}", phase)] = current;
        document[fmt::format("powerActive{}", phase)] = rounded(voltage * current * 0.97, 1);
        document[fmt::format("powerFactor{}", phase)] = 0.97;
      }
      document["powerFrequency"] = 50.01;
    } else {
      // The current follows the outputs that are on.
      const double voltage = rounded(230.1 + b, 1);
      // The draw with every output off.
      double current = 0.12;
      if (model_ == Gen4Model::ovpdu) {
        for (int k = 1; k <= outputs(); ++k) {
          // Output k draws 0.35 * k A when logically on; all seven on give 0.35 * 28 + 0.12 = 9.92
          // A.
          const double load = logically_on(k) ? rounded(0.35 * k, 2) : 0.0;
          document[fmt::format("out{}Current", k)] = load;
          current += load;
        }
      } else {
        // Each output that is on adds 0.5 A: a ZQ HW 4.0 with two on reports 1.12 A.
        for (int k = 1; k <= outputs(); ++k) current += logically_on(k) ? 0.5 : 0.0;
      }
      current = rounded(current, 2);
      document["powerVoltage"] = voltage;
      document["powerFrequency"] = 50.01;
      document["powerCurrent"] = current;
      // With b = 0.0 and 1.12 A: 230.1 * 1.12 * 0.95 = 244.8264, reported as 244.8.
      document["powerActive"] = rounded(voltage * current * 0.95, 1);
      document["powerFactor"] = 0.95;
      document["powerEnergy"] = rounded(12.345 + b, 3);
    }
  }
  if (asked("mrValues"))
    for (int k = 1; k <= 4; ++k) document[fmt::format("mr{}", k)] = rounded(10.0 * k + b, 1);
  if (asked("varValues"))
    for (int k = 1; k <= kVariables; ++k) document[fmt::format("var{}", k)] = state_.vars[static_cast<std::size_t>(k - 1)];
  if (asked("meterValues")) {
    for (int phase = 1; phase <= 3; ++phase) document[fmt::format("meterEnergy{}", phase)] = rounded(101.5 * phase + b, 3);
    document["meterEnergyTotal"] = rounded(609.0 + 3 * b, 3);
    document["meterEnergyExport"] = rounded(1.25 + b, 3);
  }
  return document;
}

// Returns "key=value: reason" for a refused assignment, nullopt for a valid one, and never changes
// state. The bare keys out, pwm and var toggle the channel named in the value, as in out=out3.
std::optional<std::string> Gen4Device::check(const std::string& key, const std::string& value) const {
  const bool em = model_ == Gen4Model::zq_em, zq = model_ == Gen4Model::zq_hw_40;
  const auto bad = [&](std::string_view why) { return fmt::format("{}={}: {}", key, value, why); };
  const auto in_range = [](std::optional<long> n, long low, long high) { return n && *n >= low && *n <= high; };
  const auto flag = [&]() -> std::optional<std::string> {
    if (value == "0" || value == "1") return std::nullopt;
    return bad("expected 0 or 1");
  };
  const auto toggle = [&](std::string_view prefix, long count) -> std::optional<std::string> {
    if (in_range(index_after(value, prefix), 1, count)) return std::nullopt;
    return bad("no such channel");
  };

  // A mini (no outputs) is refused here.
  if (key == "out") return outputs() > 0 ? toggle("out", outputs()) : bad("this device has no outputs");
  if (key == "pwm") return zq ? toggle("pwm", kPwmChannels) : bad("this device has no PWM channels");
  if (key == "var") return toggle("var", kVariables);
  if (key == "pwmFrequency") {
    if (!zq) return bad("this device has no PWM channels");
    return in_range(whole(value), 1, 1000000) ? std::nullopt : std::optional(bad("expected 1 to 1000000"));
  }
  if (key == "outLevel5") {
    if (!em) return bad("this device has no 0-10 V output");
    const auto level = decimal(value);
    return level && *level >= 0 && *level <= 10 ? std::nullopt : std::optional(bad("expected 0.0 to 10.0"));
  }
  // Accepted on the Energy Monitor as well.
  if (key == "outNegation") return model_ != Gen4Model::zq_hw_40_mini ? flag() : bad("this device has no outputs");
  // Saving dsReadID=0 starts the search that read_status reports.
  if (key == "dsReadID") return value == "0" ? std::nullopt : std::optional(bad("expected 0"));
  if (key == "eeprom_reset" || key == "restart") return value == "1" ? std::nullopt : std::optional(bad("expected 1"));
  // Indexed keys; the longer prefixes first, as "outDuty2" also starts with "out".
  if (auto n = index_after(key, "outDuty")) {
    if (!em || *n < 2 || *n > 4) return bad("no such PWM output");
    return in_range(whole(value), 0, 100) ? std::nullopt : std::optional(bad("expected 0 to 100"));
  }
  if (auto n = index_after(key, "outFrequency")) {
    if (!em || *n < 1 || *n > 2) return bad("no such output frequency");
    return in_range(whole(value), 1, 1000000) ? std::nullopt : std::optional(bad("expected 1 to 1000000"));
  }
  if (auto n = index_after(key, "pwmDuty")) {
    if (!zq || *n < 1 || *n > kPwmChannels) return bad("no such PWM channel");
    return in_range(whole(value), 0, 100) ? std::nullopt : std::optional(bad("expected 0 to 100"));
  }
  // Any string of up to 32 characters is taken, the empty one too, which clears the position.
  if (auto n = index_after(key, "dsID")) {
    if (*n < 1 || *n > kDsPositions) return bad("no such DS position");
    return value.size() <= 32 ? std::nullopt : std::optional(bad("not a DS sensor ID"));
  }
  // Names such as "outName" fail index_after and fall through to "unknown setting"; "out0" gets
  // "no such output".
  if (auto n = index_after(key, "out")) return *n >= 1 && *n <= outputs() ? flag() : bad("no such output");
  if (auto n = index_after(key, "pwm")) return zq && *n >= 1 && *n <= kPwmChannels ? flag() : bad("no such PWM channel");
  if (auto n = index_after(key, "var")) return *n >= 1 && *n <= kVariables ? flag() : bad("no such variable");
  return bad("unknown setting");
}

// Must run only on pairs check accepted: each optional is dereferenced unchecked. The branch order
// matches check's, so each key lands in the branch that validated it.
void Gen4Device::apply(const std::string& key, const std::string& value) {
  const auto at = [](long n) { return static_cast<std::size_t>(n - 1); };
  if (key == "out") {
    auto& out = state_.outs[at(*index_after(value, "out"))];
    // Flips the stored value, not the logical state; with negation on, the visible state flips the
    // same way.
    out = out == 0 ? 1 : 0;
  } else if (key == "pwm") {
    auto& pwm = state_.pwm[at(*index_after(value, "pwm"))];
    pwm = pwm == 0 ? 1 : 0;
  } else if (key == "var") {
    auto& var = state_.vars[at(*index_after(value, "var"))];
    var = var == 0 ? 1 : 0;
  } else if (key == "pwmFrequency") {
    state_.pwm_frequency = *whole(value);
  } else if (key == "outLevel5") {
    // Stored to one place: "7.46" becomes 7.5.
    state_.out_level5 = rounded(*decimal(value), 1);
  } else if (key == "outNegation") {
    state_.negation = value == "1";
  } else if (key == "dsReadID") {
    state_.ds_search = true;
  } else if (key == "eeprom_reset") {
    // The restart count survives the reset; everything else, search flag and uptime start
    // included, returns to the initial state.
    const int restarts = state_.restarts;
    state_ = initial_state();
    state_.restarts = restarts;
  } else if (key == "restart") {
    state_.restarts += 1;
    state_.started = std::chrono::steady_clock::now();
  } else if (auto n = index_after(key, "outDuty")) {
    // Index n - 2, matching the 2 to 4 range that check allows.
    state_.out_duty[static_cast<std::size_t>(*n - 2)] = static_cast<int>(*whole(value));
  } else if (auto n = index_after(key, "outFrequency")) {
    state_.out_frequency[at(*n)] = *whole(value);
  } else if (auto n = index_after(key, "pwmDuty")) {
    state_.pwm_duty[at(*n)] = static_cast<int>(*whole(value));
  } else if (auto n = index_after(key, "dsID")) {
    // An ID that no attached sensor has is stored too; its position then reads null.
    state_.ds_ids[at(*n)] = value;
  } else if (auto n = index_after(key, "out")) {
    state_.outs[at(*n)] = value == "1" ? 1 : 0;
  } else if (auto n = index_after(key, "pwm")) {
    state_.pwm[at(*n)] = value == "1" ? 1 : 0;
  } else if (auto n = index_after(key, "var")) {
    state_.vars[at(*n)] = value == "1" ? 1 : 0;
  }
}

Gen4Device::SaveResult Gen4Device::save(const Assignments& assignments) {
  std::lock_guard lock(mutex_);
  SaveResult result;
  // First pass: the first refused assignment, in request order, ends the save with nothing
  // applied.
  for (const auto& [key, value] : assignments) {
    if (auto error = check(key, value)) {
      result.error = std::move(error);
      return result;
    }
  }
  // Second pass, in request order: out1=1 then out1=0 leaves 0, while out=out1 twice toggles back.
  // A restart is flagged even when other assignments follow it.
  for (const auto& [key, value] : assignments) {
    apply(key, value);
    if (key == "restart") result.restart = true;
  }
  return result;
}

}  // namespace zqsim
