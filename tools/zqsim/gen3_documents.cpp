/*
 * Simulates a third-generation device's JSON interface with one state object per device, shaped by
 * a kind derived from the device's hardware and software versions. document() builds JSON
 * documents from that state, adding or leaving out fields by kind and by software version, which
 * is compared as text. command() applies CGI parameters to outputs, PWM, events, analog inputs and
 * DS positions. Both methods take the object's mutex, and command() releases it before rebuilding
 * the inputs document, which takes it again. third_generation() hands out the state for a Device
 * and creates it on first use.
 */
#include "gen3_documents.hpp"

#include <charconv>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "events.hpp"
#include "sim_device.hpp"

namespace zqsim {
namespace {

using J = nlohmann::ordered_json;

ThirdGeneration::Kind kind_of(const DeviceConfig& config) {
  using Kind = ThirdGeneration::Kind;
  // The order matters. Hardware 3.0 is checked first, so a 3.0 device whose software ends in "ps"
  // still counts as hw30. The software suffixes come next, and only then the hardware version.
  if (config.hw == "3.0") return Kind::hw30;
  if (config.sw.ends_with("dcdc")) return Kind::dcdc;
  if (config.sw.ends_with("ps")) return Kind::ps;
  // Versions are texts: 3.95 and 4 lie at or above 3.9.
  if (config.hw >= "3.9") return Kind::hw39;
  return Kind::hw35;
}

int output_count(ThirdGeneration::Kind kind) { return kind == ThirdGeneration::Kind::dcdc ? 2 : 6; }

std::optional<long long> whole(std::string_view text) {
  long long number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // A leading minus is accepted, so "-100" gives -100. A plus sign is rejected, because from_chars
  // takes none for integers.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

// "{index}{value}" with a one-digit index, as in pwmd=175 or calibration=1-100.
std::optional<std::pair<int, long long>> index_and_value(std::string_view text) {
  if (text.size() < 2 || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto value = whole(text.substr(1));
  if (!value) return std::nullopt;
  // "1-100" gives input 1 with value -100, and "175" gives index 1 with value 75.
  return std::pair{text[0] - '0', *value};
}

// The digit after a parameter name: "out3" with name "out" gives 3.
std::optional<int> numbered(std::string_view key, std::string_view name, int count) {
  // Only one-character suffixes match, so "out10" never does. A suffix outside 0 to count-1, a
  // letter included, is rejected.
  if (!key.starts_with(name) || key.size() != name.size() + 1) return std::nullopt;
  const int n = key.back() - '0';
  if (n < 0 || n >= count) return std::nullopt;
  return n;
}

// For example, bits 0b0101 with n 1 on gives 0b0111, and with n 2 off gives 0b0001.
void set_bit(int& bits, int n, bool on) { bits = on ? bits | (1 << n) : bits & ~(1 << n); }

// Raw analog levels of the six inputs, in hundredths.
constexpr int kAnalogRaw[6] = {1203, 455, 0, 0, 2210, 0};
// What the DS sensors on the bus measure, in tenths, by position.
constexpr int kDsTenths[8] = {215, 190, 224, 187, 250, 203, 199, 230};
constexpr int kDefaultDuty[4] = {50, 0, 25, 0};
constexpr int kDefaultFreq[2] = {1000, 25000};

}  // namespace

ThirdGeneration::ThirdGeneration(const DeviceConfig& config) : config_(config), kind_(kind_of(config)) {
  // eeprom_reset calls this same function later. After a reset, outputs, PWM, events, outnn,
  // inpdnn and the DS positions are zero or empty rather than the start-up values set below.
  reset_settings();
  outnn_ = config_.negation ? 1 : 0;
  inpdnn_ = config_.inpdnn;
  // Outputs 0 and 2 on; a negated device reports and takes them inverted.
  const int mask = (1 << output_count(kind_)) - 1;
  // With six outputs the mask is 0b111111. Without negation outputs_ is 0b000101 (5); with
  // negation it is 0b111010 (58). A dcdc device's mask of 0b11 gives 0b01 or 0b10.
  outputs_ = (outnn_ != 0 ? ~0b101 : 0b101) & mask;
  pwm_ = 0b0001;
  events_ = 0b00000010;
  inputs_ = 0b0001;
  ds_ids_[0] = "28FF4C6A711603B2";
  ds_ids_[1] = "28FF0A1B2C3D4E5F";
}

void ThirdGeneration::reset_settings() {
  outnn_ = 0;
  inpdnn_ = 0;
  outputs_ = 0;
  pwm_ = 0;
  events_ = 0;
  for (int i = 0; i < 4; ++i) pwm_duty_[i] = kDefaultDuty[i];
  for (int i = 0; i < 2; ++i) pwm_freq_[i] = kDefaultFreq[i];
  for (auto& a : analog_) a = Analog{};
  for (auto& id : ds_ids_) id.clear();
  ds_found_.clear();
}

// The comparison is textual: "1.50" passes "1.49", and "1.22b" passes "1.22b", but "1.22" does
// not.
bool ThirdGeneration::software_at_least(std::string_view version) const { return config_.sw >= version; }

bool ThirdGeneration::applies_input_negation() const {
  // Hardware 3.0, and hardware 3.5 below software 1.49, report the raw levels.
  if (kind_ == Kind::hw30) return false;
  if (kind_ == Kind::hw35 && !software_at_least("1.49")) return false;
  return true;
}

// With inputs_ 0b0001 and inpdnn_ 0b0011, the reported value is 0b0010. Where negation does not
// apply, the raw bits are sent.
int ThirdGeneration::reported_inputs() const { return applies_input_negation() ? (inputs_ ^ inpdnn_) & 0xF : inputs_; }

int ThirdGeneration::analog_reading(int index) const {
  const Analog& a = analog_[index];
  // Rounds to the nearest hundredth. Raw 1203 with multiplier 150 gives (180450 + 50) / 100 =
  // 1805, and the calibration is then added as is.
  const long long scaled = (static_cast<long long>(kAnalogRaw[index]) * a.multiplier + 50) / 100;
  return static_cast<int>(scaled + a.calibration);
}

// A position with no assigned ID reads 0. Otherwise it reads that position's fixed value.
double ThirdGeneration::ds_reading(int position) const { return ds_ids_[position].empty() ? 0 : kDsTenths[position]; }

void ThirdGeneration::add_identity(J& d) const {
  d["sw"] = config_.sw;
  d["hw"] = config_.hw;
  d["sname"] = config_.name;
  d["ip4"] = config_.mac;
  d["time"] = static_cast<long long>(std::time(nullptr));
  d["vin"] = kind_ == Kind::dcdc ? 2412 : 1203;
  d["tem"] = 2534;
}

void ThirdGeneration::add_outputs(J& d) const {
  d["out"] = outputs_;
  d["outnn"] = outnn_;
}

void ThirdGeneration::add_inputs(J& d) const {
  d["ind"] = reported_inputs();
  d["inpdnn"] = inpdnn_;
  for (int i = 0; i < 6; ++i) d[fmt::format("inpp{}", i + 1)] = analog_reading(i);
  d["inpd1tim"] = 0;
  d["inpd3tim"] = 0;
}

void ThirdGeneration::add_pwm(J& d) const {
  d["pwm"] = pwm_;
  for (int i = 0; i < 4; ++i) d[fmt::format("pwmd{}", i)] = pwm_duty_[i];
  d["pwmf0"] = pwm_freq_[0];
  d["pwmf1"] = pwm_freq_[1];
}

void ThirdGeneration::add_ds(J& d) const {
  for (int p = 0; p < 8; ++p) d[fmt::format("ds{}", p + 1)] = static_cast<int>(ds_reading(p));
  d["dthTemp"] = 231;
  d["dthHum"] = 456;
}

void ThirdGeneration::add_diffs(J& d) const {
  // The device keeps the selection (sources ds1, ds2 and analog input 1);
  // newer software sends the differences in thousandths, older software in
  // the unit of each source sensor.
  d["diffsel"] = "6*7*0";
  // Every kind except hw30 uses thousandths from software 1.49 on: diff1 then reads 2500 instead
  // of 25.
  const bool thousandths = kind_ != Kind::hw30 && software_at_least("1.49");
  const int values[6] = {thousandths ? 2500 : 25, thousandths ? -1200 : -12, thousandths ? 1500 : 150, 0, 0, 0};
  for (int i = 0; i < 6; ++i) d[fmt::format("diff{}", i + 1)] = values[i];
}

void ThirdGeneration::add_mapped_readings(J& d) const {
  // An energy meter on the Modbus: voltage, current, power, power factor,
  // frequency, energy, ... in hundredths where the device sends whole numbers.
  static const int kSdm[29] = {23012, 512,  117800, 98,  5000, 12345, 2301, 77,  4,   8,
                               15,    16,   23,     42,  108,  99,    4521, 300, 1200, 33,
                               120,   0,    0,      0,   0,    5,     6,    7,   8};
  // There are four layouts. Hardware 3.0, or software below 1.32, sends sdm1 to sdm14. Below 1.33
  // the full 29-value array is added. Below 1.50 a thirty-entry mapping is sent. From 1.50 on,
  // customReadings is sent.
  if (kind_ == Kind::hw30 || !software_at_least("1.32")) {
    for (int i = 0; i < 14; ++i) d[fmt::format("sdm{}", i + 1)] = kSdm[i];
    return;
  }
  if (!software_at_least("1.33")) {
    d["modbusSensor"] = 5;
    d["sdm"] = J(std::vector<int>(std::begin(kSdm), std::end(kSdm)));
    for (int i = 0; i < 14; ++i) d[fmt::format("sdm{}", i + 1)] = kSdm[i];
    return;
  }
  if (!software_at_least("1.50")) {
    // Thirty mapped readings: device digit, then register number; 00 unmapped.
    std::string mapping = "10*11*12*13*20*21";
    // Six mapped entries plus 24 unmapped ones make thirty.
    for (int i = 6; i < 30; ++i) mapping += "*00";
    d["modbusSensor"] = 1;
    d["modbusMapping"] = mapping;
    d["modbusReadings"] = J::array({J::array({230.1, 5.12, 1178.0, 0.98}), J::array({21.5, 45.5})});
    return;
  }
  d["customReadings"] = J::array({230.1, 5.12, 1178.0, 0.98, 21.5, 45.5});
}

J ThirdGeneration::all() const {
  J d = J::object();
  add_identity(d);
  switch (kind_) {
    case Kind::hw30:
      // Outputs and inputs have documents of their own on hardware 3.0.
      add_ds(d);
      add_diffs(d);
      add_mapped_readings(d);
      break;
    case Kind::hw35:
    case Kind::hw39:
      add_outputs(d);
      d["pwm"] = pwm_;
      add_inputs(d);
      add_ds(d);
      d["bm280p"] = 101325;
      d["dewPoint"] = 108;
      if (software_at_least("1.40")) {
        d["co2"] = 612;
        d["pm1"] = 35;
        d["pm2"] = 52;
        d["pm4"] = 61;
        d["pm10"] = 70;
      }
      if (kind_ == Kind::hw39) {
        d["ozon"] = 12;
        d["distanceSensor"] = 123.4;
        const int duralux[9] = {215, 190, 0, 0, 1234, 1, 0, 55, 3};
        for (int i = 0; i < 9; ++i) d[fmt::format("d{}", i)] = duralux[i];
      }
      add_diffs(d);
      add_mapped_readings(d);
      if (software_at_least("1.50")) d["eventVariables"] = events_;
      break;
    case Kind::ps:
      add_outputs(d);
      // power1 reads 23500 and power2 47000; the rest read 0. The energy values follow the same
      // pattern.
      for (int i = 1; i <= 6; ++i) d[fmt::format("power{}", i)] = i <= 2 ? 23500 * i : 0;
      for (int i = 1; i <= 6; ++i) d[fmt::format("energy{}", i)] = i <= 2 ? 1234567 * i : 0;
      d["ds1"] = static_cast<int>(ds_reading(0));
      break;
    case Kind::dcdc:
      add_outputs(d);
      d["inpp1"] = analog_reading(0);
      d["inpp2"] = analog_reading(1);
      d["power1"] = 28950;
      d["power2"] = 27110;
      d["energy1"] = 5012345;
      d["energy2"] = 4698001;
      d["ds1"] = static_cast<int>(ds_reading(0));
      break;
  }
  return d;
}

J ThirdGeneration::outputs_answer() const {
  J d = J::object();
  add_outputs(d);
  d["pwm"] = pwm_;
  d["eventVariables"] = events_;
  return d;
}

std::optional<J> ThirdGeneration::document(std::string_view path) const {
  std::lock_guard lock(mutex_);
  if (path == "/json/all.json") return all();
  if (path == "/json/pwmpid.json") {
    J d = J::object();
    add_pwm(d);
    return d;
  }
  if (path == "/json/outputs.json") {
    J d = J::object();
    // With outputs_ 0b000101, out0 and out2 read 1 and the others read 0.
    for (int i = 0; i < output_count(kind_); ++i) d[fmt::format("out{}", i)] = (outputs_ >> i) & 1;
    d["outnn"] = outnn_;
    return d;
  }
  if (path == "/json/inputs.json") {
    J d = J::object();
    add_inputs(d);
    J sensors = J::array(), calibrations = J::array(), multipliers = J::array();
    for (const auto& a : analog_) {
      sensors.push_back(a.sensor);
      calibrations.push_back(a.calibration);
      multipliers.push_back(a.multiplier);
    }
    d["inpaSensor"] = sensors;
    d["inpaCalibration"] = calibrations;
    d["inpaMultiplier"] = multipliers;
    return d;
  }
  if (path == "/json/events_per.json") {
    // Software below 1.22b treats this path like any unknown one.
    if (!software_at_least("1.22b")) return std::nullopt;
    return J{{"eventVariables", events_}};
  }
  if (path == "/json/dsi2c.json") {
    J d = J::object();
    add_ds(d);
    d["bm280p"] = 101325;
    J ids = J::array();
    for (const auto& id : ds_ids_) ids.push_back(id);
    d["dsids"] = ids;
    // dsid is present only while a scan has found a sensor that no position holds yet.
    if (!ds_found_.empty()) d["dsid"] = ds_found_;
    return d;
  }
  return std::nullopt;
}

std::optional<J> ThirdGeneration::command(std::string_view path, const std::multimap<std::string, std::string>& params) {
  std::unique_lock lock(mutex_);
  const int outputs = output_count(kind_);
  auto report = [this](std::string_view kind) {
    auto e = event(kind, config_.ip);
    emit(e);
  };

  if (path == "/outs.cgi") {
    for (const auto& [key, value] : params) {
      if (key == "out" || key == "pwm") {
        // Toggle: out=out4, pwm=pwm1.
        int& bits = key == "out" ? outputs_ : pwm_;
        // The value names the bit to flip: out=out4 toggles output 4. Malformed values are
        // ignored.
        if (auto n = numbered(value, key, key == "out" ? outputs : 4)) bits ^= 1 << *n;
      } else if (auto n = numbered(key, "out", outputs)) {
        // Only the exact values "0" and "1" set a bit; anything else is ignored.
        if (value == "0" || value == "1") set_bit(outputs_, *n, value == "1");
      } else if (auto p = numbered(key, "pwm", 4)) {
        if (value == "0" || value == "1") set_bit(pwm_, *p, value == "1");
      } else if (auto v = numbered(key, "vout", 8)) {
        if (value == "0" || value == "1") set_bit(events_, *v, value == "1");
      }
    }
    return outputs_answer();
  }

  if (path == "/inpa.cgi") {
    for (const auto& [key, value] : params) {
      auto item = index_and_value(value);
      // The value's first digit picks the input, and indexes 6 to 9 are skipped. For example,
      // calibration=1-100 sets input 1's calibration to -100. A value out of a key's range is
      // dropped.
      if (!item || item->first > 5) continue;
      Analog& a = analog_[item->first];
      if (key == "sensor" && item->second >= 0 && item->second <= 20) a.sensor = static_cast<int>(item->second);
      if (key == "calibration" && item->second >= -32768 && item->second <= 32767)
        a.calibration = static_cast<int>(item->second);
      if (key == "multiplier" && item->second >= 1 && item->second <= 32767) a.multiplier = static_cast<int>(item->second);
    }
    // document() locks the same non-recursive mutex, so calling it with the lock still held would
    // deadlock.
    lock.unlock();
    return document("/json/inputs.json");
  }

  if (path == "/stm.cgi") {
    for (const auto& [key, value] : params) {
      if (key == "pwmd") {
        if (auto item = index_and_value(value); item && item->first < 4 && item->second >= 0 && item->second <= 100)
          pwm_duty_[item->first] = static_cast<int>(item->second);
      } else if (key == "pwmf") {
        if (auto item = index_and_value(value); item && item->first < 2 && item->second >= 1 && item->second <= 1000000)
          pwm_freq_[item->first] = static_cast<int>(item->second);
      } else if (key == "dswrite") {
        if (value == "0") {
          // A scan of the bus: a sensor that no position holds yet is found.
          bool known = false;
          for (const auto& id : ds_ids_) known = known || id == config_.dsid;
          ds_found_ = config_.dsid.empty() || known ? std::string() : config_.dsid;
        } else if (value.size() >= 2 && value[0] >= '1' && value[0] <= '8' && value[1] == ':') {
          const std::string id = value.substr(2);
          ds_ids_[value[0] - '1'] = id;
          if (id == ds_found_) ds_found_.clear();
        }
      } else if (key == "eeprom_reset" && value == "1") {
        reset_settings();
        report("reset-defaults");
      } else if (key == "zq3restart" && value == "1") {
        ++restarts_;
        report("restart");
      }
    }
    // Settings changes return no document.
    return std::nullopt;
  }
  return std::nullopt;
}

// Returns one state per Device address, built from its configuration on the first call. The
// reference stays valid because the map holds each state through a unique_ptr and the shown code
// never erases entries.
ThirdGeneration& third_generation(const Device& device) {
  static std::mutex mutex;
  static std::map<const Device*, std::unique_ptr<ThirdGeneration>> states;
  std::lock_guard lock(mutex);
  auto& state = states[&device];
  if (!state) state = std::make_unique<ThirdGeneration>(device.config());
  return *state;
}

}  // namespace zqsim
