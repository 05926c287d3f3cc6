#include "serve/metrics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "serve/devices_page.hpp"

namespace zqtools::serve {
namespace {

// Where the key table's names say what a value measures, the unit ends the metric's name.
struct Unit {
  std::string_view name;  // snake-case name without the index
  std::string_view unit;
};
constexpr Unit kUnits[] = {
    {"board_temp", "celsius"},     {"i2c_temp", "celsius"},        {"dth22_temp", "celsius"},
    {"dew_point", "celsius"},      {"ds", "celsius"},              {"board_voltage", "volts"},
    {"pwm_frequency", "hertz"},    {"pwm_duty", "percent"},        {"hum", "percent"},
    {"i2c_hum", "percent"},        {"dth22_hum", "percent"},       {"i2c_pressure", "hectopascals"},
};

// Names whose digits belong to the name: gases.
const std::set<std::string, std::less<>> kWholeNames{"co2", "no2", "so2", "o2", "o3", "h2s", "ch4", "nh3"};

// Names the service writes itself; a reading never takes one of them.
const std::set<std::string, std::less<>> kReserved{
    "zq_up", "zq_device_info", "zq_last_read_timestamp_seconds", "zq_read_duration_seconds", "zq_serve_reads_total",
    "zq_serve_devices"};

// Texts that name the device go to zq_device_info; secrets go nowhere; a clock
// would make a new series every read.
const std::set<std::string, std::less<>> kIdentityTexts{"hostname",         "device_name",      "deviceName", "name",
                                                        "mac",              "hardware_version", "software_version",
                                                        "time"};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// camelCase and anything else to snake case: [a-z0-9_], no doubled or outer underscores.
std::string snake(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_upper(c)) {
      const bool after_word = i > 0 && (is_lower(text[i - 1]) || is_digit(text[i - 1]));
      const bool word_start = i > 0 && is_upper(text[i - 1]) && i + 1 < text.size() && is_lower(text[i + 1]);
      if (after_word || word_start) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (is_lower(c) || is_digit(c)) {
      out += c;
    } else {
      out += '_';
    }
  }
  std::string squeezed;
  for (char c : out)
    if (c != '_' || (!squeezed.empty() && squeezed.back() != '_')) squeezed += c;
  while (!squeezed.empty() && squeezed.back() == '_') squeezed.pop_back();
  return squeezed;
}

// Words that Prometheus's linter takes for an abbreviated or non-base unit; as a word of a name
// they are joined to their neighbour (i_d_value -> id_value).
const std::set<std::string, std::less<>> kUnitWords{
    "s",       "ms",     "us",    "ns",         "sec",     "b",      "kb",    "mb",    "gb",     "tb",
    "pb",      "m",      "h",     "d",          "minutes", "hours",  "days",  "weeks", "kelvin", "kelvins",
    "fahrenheit", "rankine", "inches", "yards", "miles",   "bits",   "calories", "pounds", "ounces"};

std::string without_unit_words(const std::string& name) {
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const auto end = name.find('_', start);
    words.push_back(name.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < words.size();) {
    if (!kUnitWords.contains(words[i])) {
      ++i;
      continue;
    }
    if (words.size() == 1) words.push_back("value");
    if (i > 0) {
      words[i - 1] += words[i];
      words.erase(words.begin() + static_cast<long>(i));
      --i;
    } else {
      words[1] = words[0] + words[1];
      words.erase(words.begin());
    }
  }
  std::string joined;
  for (const auto& word : words) joined += (joined.empty() ? "" : "_") + word;
  return joined;
}

// Suffixes that Prometheus reserves for counters and histograms.
bool has_reserved_suffix(std::string_view name) {
  for (std::string_view suffix : {"_total", "_count", "_sum", "_bucket", "_info", "_created"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// A sample's value, written into a buffer on the stack: a device has dozens
// of numbers per read, and none needs a string of its own.
class NumberText {
 public:
  // Every value of every read passes here: the format is compiled, not
  // parsed per number.
  explicit NumberText(double value) {
    if (std::isnan(value)) fixed_ = "NaN";
    else if (std::isinf(value)) fixed_ = value > 0 ? "+Inf" : "-Inf";
    else fmt::format_to(std::back_inserter(buffer_), FMT_COMPILE("{}"), value);
  }
  explicit NumberText(const Document& value) {
    if (value.is_boolean()) fixed_ = value.get<bool>() ? "1" : "0";
    else if (value.is_number_unsigned()) append(fmt::format_int(value.get<std::uint64_t>()));
    else if (value.is_number_integer()) append(fmt::format_int(value.get<std::int64_t>()));
    else *this = NumberText(value.get<double>());
  }
  std::string_view view() const { return fixed_.empty() ? std::string_view(buffer_.data(), buffer_.size()) : fixed_; }

 private:
  void append(const fmt::format_int& digits) { buffer_.append(digits.data(), digits.data() + digits.size()); }

  std::string_view fixed_;
  fmt::basic_memory_buffer<char, 32> buffer_;
};

// A valid UTF-8 text: every byte that starts no valid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    bool ok = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (ok && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      std::uint32_t code = byte & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
      ok = code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (ok) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Appends a label value as the format wants it: valid UTF-8 with backslash,
// double quote and line feed escaped.
void append_escaped_label_value(std::string& out, std::string_view text) {
  // Most values are plain ASCII with nothing to escape.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && c != '\\' && c != '"' && c != '\n';
  });
  if (plain) {
    out += text;
    return;
  }
  for (char c : valid_utf8(text)) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// Appends name="value" with the value escaped.
void append_label(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += "=\"";
  append_escaped_label_value(out, value);
  out += '"';
}

std::string label(std::string_view name, std::string_view value) {
  std::string out;
  append_label(out, name, value);
  return out;
}

std::string escape_help(std::string_view text) {
  std::string out;
  for (char c : valid_utf8(text)) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unix_seconds(SystemTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return fmt::format(FMT_COMPILE("{}.{:03}"), ms / 1000, ms % 1000);
}

// Every family that a page may carry, with its escaped help, numbered once for
// the life of the service: a device's samples name their family by number, so
// building them allocates nothing per sample. The help of a family is the one
// it was first seen with. A reading cannot grow the list without bound: past
// the cap, samples of new families are left out.
class Families {
 public:
  static constexpr std::size_t kCap = 10000;

  std::optional<std::uint32_t> id(std::string_view name, std::string_view help) {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    if (list_.size() >= kCap) return std::nullopt;
    list_.push_back({std::string(name), std::string(help)});
    const auto id = static_cast<std::uint32_t>(list_.size() - 1);
    ids_.emplace(list_.back().name, id);
    return id;
  }

  // Name and help of each family asked for; the texts stay valid (entries
  // never move or go).
  std::vector<std::pair<std::string_view, std::string_view>> names(const std::vector<std::uint32_t>& which) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string_view, std::string_view>> result;
    result.reserve(which.size());
    for (auto id : which) result.emplace_back(list_[id].name, list_[id].help);
    return result;
  }

 private:
  struct Family {
    std::string name, help;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::mutex mutex_;
  std::deque<Family> list_;
  std::unordered_map<std::string_view, std::uint32_t, Hash, std::equal_to<>> ids_;  // views into list_
};

Families& families() {
  static Families instance;
  return instance;
}

// Where a sample's value comes from, besides a member of the reading (its position).
enum Source : std::int32_t { kUpValue = -1, kReadTimestamp = -2, kReadDuration = -3, kUptime = -4, kOne = -5 };

// The uptime that a device gives in parts is one figure in seconds.
constexpr std::pair<std::string_view, double> kUptimeParts[] = {
    {"uptimeDays", 86400}, {"uptimeHours", 3600}, {"uptimeMinutes", 60}, {"uptimeSeconds", 1}};

std::optional<double> uptime_seconds(const Document& reading) {
  std::optional<double> uptime;
  for (const auto& [key, seconds] : kUptimeParts)
    if (auto it = reading.find(key); it != reading.end() && it->is_number())
      uptime = uptime.value_or(0) + it->get<double>() * seconds;
  return uptime;
}

// The members of a reading by position (none when it is not an object).
const Document::object_t::Container* members_of(const Document& reading) {
  return reading.is_object() ? &static_cast<const Document::object_t::Container&>(reading.get_ref<const Document::object_t&>())
                             : nullptr;
}

// What a sample's value comes from this time.
struct Values {
  const DeviceState& state;
  const Document::object_t::Container* members;
  std::optional<double> uptime;

  void append(std::string& out, std::int32_t source) const {
    switch (source) {
      case kUpValue: out += state.up ? '1' : '0'; return;
      case kOne: out += '1'; return;
      case kReadTimestamp: out += unix_seconds(*state.last_good_read); return;
      case kReadDuration: out += NumberText(state.last_duration).view(); return;
      case kUptime: out += NumberText(*uptime).view(); return;
      default: out += NumberText((*members)[static_cast<std::size_t>(source)].second).view();
    }
  }
};

// Collects one device's samples. Help texts come escaped.
class Builder {
 public:
  Builder(DeviceMetrics& metrics, std::string device_label, const Values& values)
      : metrics_(metrics), device_(std::move(device_label)), values_(values) {
    metrics_.text.reserve(4096);
    metrics_.lines.reserve(128);
  }

  void add(std::optional<std::uint32_t> family_id, std::string_view family, std::string_view labels,
           std::int32_t source) {
    if (!family_id) return;  // past the cap of families
    std::string& text = metrics_.text;
    const std::size_t start = text.size();
    text += family;
    text += '{';
    text += device_;
    if (!labels.empty()) {
      text += ',';
      text += labels;
    }
    text += "} ";
    // One sample per series. The device's lines are looked through only when
    // the series was probably seen, so this stays linear.
    const std::string_view series(text.data() + start, text.size() - start);
    if (!remember(std::hash<std::string_view>{}(series))) {
      for (const auto& line : metrics_.lines) {
        if (line.family == *family_id && line.size > series.size() &&
            std::string_view(text.data() + line.offset, series.size()) == series) {
          text.resize(start);
          return;
        }
      }
    }
    const auto prefix = static_cast<std::uint32_t>(text.size() - start);
    values_.append(text, source);
    text += '\n';
    metrics_.lines.push_back({*family_id, static_cast<std::uint32_t>(start),
                              static_cast<std::uint32_t>(text.size() - start), prefix, source});
  }

  void add(std::string_view family, std::string_view help, std::string_view labels, std::int32_t source) {
    add(families().id(family, help), family, labels, source);
  }

 private:
  // Adds a series' hash to the set of those seen; false when it was there.
  // Open addressing in a table at most half full; 0 marks a free slot.
  bool remember(std::size_t hash) {
    if (hash == 0) hash = 1;
    if (2 * (count_ + 1) > seen_.size()) {
      std::vector<std::size_t> old(std::max<std::size_t>(256, 2 * seen_.size()), 0);
      old.swap(seen_);
      count_ = 0;
      for (std::size_t h : old)
        if (h != 0) remember(h);
    }
    const std::size_t mask = seen_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (seen_[i] == hash) return false;
      if (seen_[i] == 0) {
        seen_[i] = hash;
        ++count_;
        return true;
      }
    }
  }

  DeviceMetrics& metrics_;
  std::string device_;
  const Values& values_;
  std::vector<std::size_t> seen_;  // hashes of the series so far: a device has a few hundred
  std::size_t count_ = 0;
};

}  // namespace

std::string escape_label_value(std::string_view text) {
  std::string out;
  append_escaped_label_value(out, text);
  return out;
}

namespace {
MetricName make_metric_name(const std::string& unified_name);

// What a reading's key becomes: its metric, the escaped help of the number's
// family and the index label.
struct KeyPlan {
  MetricName name;
  std::string help;
  std::string index_label;
  std::optional<std::uint32_t> family;  // of a number under this key
  bool hidden_text = false;              // a text under this key names the device or is a secret
};

// A fleet repeats the same few hundred names every read: each is worked out
// once. The reference stays valid: the map's nodes never move, and a name past
// the cap is worked out into this thread's spare, used before the next call.
const KeyPlan& key_plan(const std::string& key) {
  static std::mutex mutex;
  static std::unordered_map<std::string, KeyPlan> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  KeyPlan plan;
  plan.name = make_metric_name(key);
  plan.help = escape_help(fmt::format("The devices' reading {}", plan.name.pattern));
  if (plan.name.index) plan.index_label = label("index", *plan.name.index);
  plan.family = families().id(plan.name.name, plan.help);
  plan.hidden_text = kIdentityTexts.contains(key) || is_secret_name(key);
  std::lock_guard lock(mutex);
  if (known.size() < 10000) return known.try_emplace(key, std::move(plan)).first->second;
  thread_local KeyPlan spare;
  spare = std::move(plan);
  return spare;
}
}  // namespace

MetricName metric_name(const std::string& unified_name) { return key_plan(unified_name).name; }

namespace {
MetricName make_metric_name(const std::string& unified_name) {
  // A stem that ends in a letter, the index, then an optional part after "_" or starting
  // with a capital (out3_name, out3Name).
  static const std::regex indexed(
      "([A-Za-z](?:[A-Za-z0-9_]*?[A-Za-z])?)([0-9]+)(?:_([A-Za-z][A-Za-z0-9_]*)|([A-Z][A-Za-z0-9_]*))?");
  MetricName result;
  std::string base, stem;
  std::smatch match;
  std::string lower;
  for (char c : unified_name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!kWholeNames.contains(lower) && std::regex_match(unified_name, match, indexed)) {
    result.index = match[2].str();
    stem = snake(match[1].str());
    base = stem;
    result.pattern = match[1].str() + "N";
    const auto& part = match[3].matched ? match[3] : match[4];
    if (part.matched) {
      result.part = snake(part.str());
      base += "_" + result.part;
      result.pattern += (match[3].matched ? "_" : "") + part.str();
    }
  } else {
    base = stem = snake(unified_name);
    result.pattern = unified_name;
  }
  if (base.empty()) base = "value";
  if (stem.empty()) stem = "value";
  base = without_unit_words(base);
  stem = without_unit_words(stem);
  // Texts: the stem's _info, whatever the part (out3_name and out3_label -> zq_out_info).
  result.info_name = "zq_" + stem + "_info";
  if (kReserved.contains(result.info_name)) result.info_name = "zq_reading_" + stem + "_info";
  for (const auto& unit : kUnits)
    if (base == unit.name) base += "_" + std::string(unit.unit);
  result.name = "zq_" + base;
  if (kReserved.contains(result.name) || has_reserved_suffix(result.name)) result.name += "_value";
  return result;
}
}  // namespace

// Everything of a state that the lines depend on but the values, written out
// as one text: host, identity, which times are known, and each member's name,
// kind and (for a text, which is a label) value. Each field carries its
// length, so that no two states give the same text. One text per device keeps
// a fleet's shapes small.
struct MetricsShape {
  std::string signature;
};

namespace {

// The shape of a state, written into `out`.
void write_signature(std::string& out, const DeviceState& state, const Document::object_t::Container* members) {
  out.clear();
  for (const std::string* field : {&state.host, &state.name, &state.mac, &state.model, &state.family,
                                   &state.hardware_version, &state.software_version})
    append_with_length(out, *field);
  out += state.identified ? 'i' : '-';
  out += state.last_good_read ? 'g' : '-';
  out += state.last_attempt ? 'a' : '-';
  if (members == nullptr) return;
  for (const auto& [key, value] : *members) {
    append_with_length(out, key);
    if (value.is_number() || value.is_boolean()) {
      out += 'n';
    } else if (value.is_string()) {
      out += 's';
      append_with_length(out, value.get_ref<const std::string&>());
    } else {
      out += 'o';
    }
  }
}

}  // namespace

DeviceMetrics device_metrics(const DeviceState& state, const DeviceMetrics* previous) {
  const auto* members = members_of(state.reading);
  const Values values{state, members, uptime_seconds(state.reading)};
  DeviceMetrics metrics;
  thread_local std::string signature;  // kept for its room: written for every read
  write_signature(signature, state, members);

  // A reading of the same shape as the last gives the same lines: only their values are new.
  if (previous != nullptr && previous->shape && previous->shape->signature == signature) {
    metrics.shape = previous->shape;
    metrics.text.reserve(previous->text.size() + 64);
    metrics.lines.reserve(previous->lines.size());
    for (const auto& line : previous->lines) {
      const auto start = static_cast<std::uint32_t>(metrics.text.size());
      metrics.text.append(previous->text, line.offset, line.prefix);
      values.append(metrics.text, line.source);
      metrics.text += '\n';
      metrics.lines.push_back(
          {line.family, start, static_cast<std::uint32_t>(metrics.text.size()) - start, line.prefix, line.source});
    }
    return metrics;
  }

  metrics.shape = std::make_shared<const MetricsShape>(MetricsShape{signature});
  Builder out(metrics, label("device", state.host), values);
  out.add("zq_up", "1 when the last read of the device succeeded, else 0", "", kUpValue);
  if (state.identified) {
    std::string identity;
    identity.reserve(192);
    append_label(identity, "name", state.name);
    identity += ',';
    append_label(identity, "mac", state.mac);
    identity += ',';
    append_label(identity, "model", state.model);
    identity += ',';
    append_label(identity, "family", state.family);
    identity += ',';
    append_label(identity, "hardware_version", state.hardware_version);
    identity += ',';
    append_label(identity, "software_version", state.software_version);
    out.add("zq_device_info", "The device's identity; always 1", identity, kOne);
  }
  if (state.last_good_read)
    out.add("zq_last_read_timestamp_seconds", "Time of the device's last good read, in seconds since the epoch", "",
            kReadTimestamp);
  if (state.last_attempt) out.add("zq_read_duration_seconds", "Seconds that the device's last read took", "", kReadDuration);

  const bool has_uptime = values.uptime.has_value();
  if (has_uptime) out.add("zq_uptime_seconds", "The devices' uptime (uptimeDays to uptimeSeconds)", "", kUptime);

  // Texts of one index (out3_name, out3_label) share one _info sample.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> texts;
  const std::size_t count = members == nullptr ? 0 : members->size();
  auto is_read = [&](const std::string& key) {
    return !key.empty() && key[0] != '_' &&
           !(has_uptime && key.starts_with("uptime") && key.size() > 6 &&
             std::isupper(static_cast<unsigned char>(key[6])));
  };
  // A device key that packs what its indexed names hold one each (the bit mask
  // `out` beside out0 ... out5) would put another kind of value into their
  // metric: left out, its parts are there.
  std::vector<std::uint32_t> indexed_families;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [key, value] = (*members)[i];
    if (!is_read(key) || !(value.is_number() || value.is_boolean())) continue;
    if (const KeyPlan& plan = key_plan(key); plan.name.index && plan.family) indexed_families.push_back(*plan.family);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [key, value] = (*members)[i];
    if (!is_read(key)) continue;
    if (value.is_number() || value.is_boolean()) {
      const KeyPlan& plan = key_plan(key);
      if (!plan.name.index && plan.family &&
          std::find(indexed_families.begin(), indexed_families.end(), *plan.family) != indexed_families.end())
        continue;
      out.add(plan.family, plan.name.name, plan.index_label, static_cast<std::int32_t>(i));
    } else if (value.is_string()) {
      const KeyPlan& plan = key_plan(key);
      if (plan.hidden_text) continue;
      const MetricName& name = plan.name;
      texts[{name.info_name, name.index.value_or("")}].emplace_back(name.part.empty() ? "value" : name.part,
                                                                   value.get<std::string>());
    }
  }
  for (const auto& [where, labels] : texts) {
    std::string text = where.second.empty() ? "" : label("index", where.second);
    std::set<std::string> used{"device", "index"};
    for (const auto& [name, value] : labels) {
      if (!used.insert(name).second) continue;
      if (!text.empty()) text += ',';
      append_label(text, name, value);
    }
    out.add(where.first, "Texts of the devices' readings, as labels; always 1", text, kOne);
  }
  return metrics;
}

std::string exposition(const std::vector<const DeviceMetrics*>& devices, const ServiceFigures& figures) {
  std::string page;
  page += "# HELP zq_serve_devices Devices that the service watches\n# TYPE zq_serve_devices gauge\n";
  page += fmt::format("zq_serve_devices {}\n", figures.devices);
  page += "# HELP zq_serve_reads_total Device reads that ended, by result\n# TYPE zq_serve_reads_total counter\n";
  page += fmt::format("zq_serve_reads_total{{result=\"ok\"}} {}\n", figures.reads_ok);
  page += fmt::format("zq_serve_reads_total{{result=\"error\"}} {}\n", figures.reads_error);
  page += fmt::format("zq_serve_reads_total{{result=\"timeout\"}} {}\n", figures.reads_timeout);
  page += fmt::format("zq_serve_reads_total{{result=\"skipped\"}} {}\n", figures.reads_skipped);

  // Each family once: its help and type, then the samples of every device,
  // families in the order of their names.
  std::vector<std::vector<std::string_view>> by_family;
  std::vector<std::uint32_t> used;
  std::size_t size = page.size();
  for (const auto* device : devices)
    for (const auto& line : device->lines) {
      if (line.family >= by_family.size()) by_family.resize(line.family + 1);
      auto& lines = by_family[line.family];
      if (lines.empty()) used.push_back(line.family);
      lines.emplace_back(device->text.data() + line.offset, line.size);
      size += line.size;
    }
  struct Named {
    std::string_view name, help;
    std::uint32_t id;
  };
  std::vector<Named> order;
  order.reserve(used.size());
  const auto names = families().names(used);
  for (std::size_t i = 0; i < used.size(); ++i) order.push_back({names[i].first, names[i].second, used[i]});
  std::sort(order.begin(), order.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  for (const auto& family : order) size += 2 * family.name.size() + family.help.size() + 32;
  page.reserve(size);
  for (const auto& family : order) {
    page += "# HELP ";
    page += family.name;
    page += ' ';
    page += family.help;
    page += "\n# TYPE ";
    page += family.name;
    page += " gauge\n";
    for (std::string_view line : by_family[family.id]) page += line;
  }
  return page;
}

void MetricsSink::update(const DeviceState& state) {
  // Only the loop thread changes the map, so it reads the device's last metrics without the lock.
  const auto last = devices_.find(state.host);
  DeviceMetrics metrics = device_metrics(state, last == devices_.end() ? nullptr : &last->second);
  std::lock_guard lock(mutex_);
  auto [it, added] = devices_.try_emplace(state.host);
  if (added) order_.push_back(state.host);
  it->second = std::move(metrics);
}

void MetricsSink::device_removed(const std::string& host) {
  std::lock_guard lock(mutex_);
  devices_.erase(host);
  order_.erase(std::remove(order_.begin(), order_.end(), host), order_.end());
}

std::string MetricsSink::page() const {
  const ServiceFigures figures = figures_ ? figures_() : ServiceFigures{};
  std::lock_guard lock(mutex_);
  std::vector<const DeviceMetrics*> list;
  list.reserve(order_.size());
  for (const auto& host : order_) list.push_back(&devices_.at(host));
  return exposition(list, figures);
}

}  // namespace zqtools::serve
