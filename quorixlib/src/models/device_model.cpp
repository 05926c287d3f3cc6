#include "quorixlib/models/device_model.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/text.hpp"
#include "../requests_internal.hpp"

namespace quorixlib {
namespace {

// Where each name of a list is, by its hash: open addressing in a table at
// most half full, a slot holding a position plus one. An ordered object finds
// a name by walking its members, and a node-based map allocates per name; this
// keeps a read of a few hundred names linear with one allocation. The names
// are read back through name_at, so the table holds no copies of them.
template <typename NameAt>
class NamePositions {
 public:
  NamePositions(std::size_t most, NameAt name_at) : name_at_(std::move(name_at)) {
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
  }
  // The slot of a name: its position plus one, or the free slot (0) where
  // it goes. At most `most` names may be put in.
  std::uint32_t& operator[](std::string_view name) {
    for (std::size_t i = std::hash<std::string_view>{}(name) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == 0 || name_at_(slots_[i] - 1) == name) return slots_[i];
    }
  }

 private:
  NameAt name_at_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// Puts `value` under `name` in a list of (name, value) pairs that `positions`
// indexes: in place where the name already is, else at the end.
template <typename Members, typename Positions, typename V>
void put_at(Members& members, Positions& positions, std::string_view name, V&& value) {
  std::uint32_t& slot = positions[name];
  if (slot != 0) {
    (members.begin() + static_cast<std::ptrdiff_t>(slot - 1))->second = std::forward<V>(value);
  } else {
    members.emplace_back(name, std::forward<V>(value));
    slot = static_cast<std::uint32_t>(members.size());
  }
}

// The hooks' messages, for the blocking and the asynchronous forms.
constexpr std::string_view kOuts = " does not support controlling OUTs";
constexpr std::string_view kPwms = " does not support controlling PWMs";
constexpr std::string_view kPwmDuty = " does not support controlling PWM duty";
constexpr std::string_view kAsyncPwmDuty = " does not support controlling PWMs duty";
constexpr std::string_view kPwmFreq = " does not support controlling PWM freq";
constexpr std::string_view kAsyncPwmFreq = " does not support controlling PWMs frequency";
constexpr std::string_view kVars = " does not support controlling VARs";
constexpr std::string_view kDs = " does not support setting DSs";
constexpr std::string_view kGetAll = " does not support get_all command";
constexpr std::string_view kReset = " does not support reset to defaults";
constexpr std::string_view kRestart = " does not support restart command";
constexpr std::string_view kDsId = " does not support reading DS sensor IDs";
constexpr std::string_view kAnalog = " does not support setting analog inputs";
constexpr std::string_view kOutLevel = " does not support setting the output level";

[[noreturn]] void missing_body(const DeviceModel& model, std::string_view hook) {
  throw std::logic_error(fmt::format("{} supplies {} in its record but does not define it", model.class_name(), hook));
}

std::string format_item(std::string_view format, std::string_view param, const Value& index, const Value& value) {
  std::string item(format);
  text::replace_all(item, "{cmd_param}", param);
  text::replace_all(item, "{index}", command_text(index));
  if (!value.is_null()) text::replace_all(item, "{value}", command_text(value));
  return item;
}

Value negated(const Value& value) {
  if (!value.is_array()) return int_inverted(value);
  Value out = Value::array();
  for (const auto& element : value) out.push_back(int_inverted(element));
  return out;
}

Value add(const Value& index, const Value& offset) {
  if (index.is_number_integer() && offset.is_number_integer()) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(to_whole_number(index), to_whole_number(offset), &sum))
      throw QuorixValueError(fmt::format("the index {} is out of range: shifted by {} it leaves the whole numbers a "
                                         "command can write ({} to {})",
                                         shown_value(index), shown_value(offset), std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()));
    return sum;
  }
  return to_floating_number(index) + to_floating_number(offset);
}

// Characters a query value carries as they are. "&", "=", ";", "#" and "?"
// end or split the value, "%" and "+" are decoded by the device, and blanks,
// controls and bytes outside ASCII break the request line or reach the
// device in a form nobody chose.
bool carries(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$'()*,:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string character_name(unsigned char c) {
  if (c == ' ') return "a blank";
  if (c < 0x20 || c == 0x7F) return "a control character";
  if (c >= 0x80) return "a character outside ASCII";
  return fmt::format("'{}'", static_cast<char>(c));
}

void check_query_text(const std::string& text) {
  for (unsigned char c : text)
    if (!carries(c))
      throw QuorixValueError(fmt::format("the value {} cannot be sent: {} would change the command",
                                         shown_value(Value(text)), character_name(c)));
}

// What one answer gives the read: a document of keys, or the reason why not.
std::string problem_of(const requests::QuorixResponse& response) {
  const auto type = response._response.header("Content-Type");
  // A login or error page, with or without a charset.
  if (type && requests::detail::media_type(*type) == "text/html")
    return "the answer is an HTML page, not a document";
  if (response.parsed) {
    if (response.parsed->is_object()) return {};
    const char* kind = response.parsed->is_array()    ? "a list"
                       : response.parsed->is_string() ? "a text"
                       : response.parsed->is_null()   ? "null"
                                                      : "a single value";
    return fmt::format("the answer is JSON {}, not a document (an object)", kind);
  }
  if (!type) return "the answer has no content type";
  return fmt::format("the answer's content type '{}' is not one the library reads (application/json, text/xml)",
                     text::escaped(*type));
}

}  // namespace

// ---------------------------------------------------------------------------
// Key tables and class records

KeyTable::KeyTable(std::vector<KeyRow> rows) : rows_(std::move(rows)) { index(); }

void KeyTable::index() {
  by_key_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) by_key_[rows_[i].key] = i;
}

KeyTable KeyTable::with(std::vector<KeyRow> changes) const {
  KeyTable table = *this;
  for (auto& row : changes) {
    auto found = table.by_key_.find(row.key);
    if (found != table.by_key_.end()) {
      table.rows_[found->second] = std::move(row);
    } else {
      table.by_key_[row.key] = table.rows_.size();
      table.rows_.push_back(std::move(row));
    }
  }
  return table;
}

const KeyRow* KeyTable::find(std::string_view key) const {
  auto found = by_key_.find(key);
  return found == by_key_.end() ? nullptr : &rows_[found->second];
}

const DeviceInfo* ModelClass::descriptor() const {
  for (auto* c = this; c; c = c->parent)
    if (c->info) return &*c->info;
  return nullptr;
}

bool ModelClass::check(const Version& hardware_version, const Version& software_version) const {
  for (auto* c = this; c; c = c->parent)
    if (c->check_version) return c->check_version(hardware_version, software_version);
  return false;
}

const KeyTable& ModelClass::key_table() const {
  for (auto* c = this; c; c = c->parent)
    if (c->mapping) return *c->mapping;
  static const KeyTable empty;
  return empty;
}

const std::vector<std::string>& ModelClass::parser_names() const {
  for (auto* c = this; c; c = c->parent)
    if (c->parsers) return *c->parsers;
  static const std::vector<std::string> none;
  return none;
}

const ParserHook* ModelClass::parser(std::string_view hook_name) const {
  for (auto* c = this; c; c = c->parent)
    for (const auto& [name, hook] : c->parser_hooks)
      if (name == hook_name) return &hook;
  return nullptr;
}

bool ModelClass::supplies(Hook hook) const {
  for (auto* c = this; c; c = c->parent)
    for (const auto& [mentioned, supplied] : c->hooks)
      if (mentioned == hook) return supplied;
  return false;
}

bool ModelClass::is_a(const ModelClass& other) const {
  for (auto* c = this; c; c = c->parent)
    if (c == &other) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Creation

const ModelClass& DeviceModel::base_class() {
  static const ModelClass record{.name = "DeviceModel"};
  return record;
}

DeviceModel::DeviceModel(std::string host_, std::string schema_, int port_, std::string username_,
                         std::string password_, std::string hardware_version_, std::string software_version_,
                         requests::AsyncSession* session_)
    : host(std::move(host_)),
      schema(std::move(schema_)),
      port(port_),
      username(std::move(username_)),
      password(std::move(password_)),
      hardware_version(std::move(hardware_version_)),
      software_version(std::move(software_version_)),
      session(session_) {
  if (schema == "https" && port != 443)
    logger().warn("Devices (ZQ3.X, ZQ4.X, ovPDU) always use port 443 for https. You are about to use {}.", port);
}

// ---------------------------------------------------------------------------
// Reading

Document DeviceModel::process(requests::QuorixResponse& response, const std::string& path,
                              const GetOptions& options) {
  // An answer without a document of keys (plain text, no content type, a
  // JSON list) is read as an empty document: the request itself went through.
  // The caller may ask to be told.
  if (options.report) options.report->push_back({path, problem_of(response)});
  Document data = response.parsed && response.parsed->is_object() ? std::move(*response.parsed) : Document::object();
  data["_ping"] = response.ping ? Value(*response.ping) : Value(nullptr);
  static const KeySet no_keys;
  _get(data, path, options.skip_keys ? *options.skip_keys : no_keys, options.remove_mapped_keys);
  return data;
}

Document DeviceModel::get(const std::string& path, const GetOptions& options) {
  auto response = requests::get(host, path,
                                {.schema = schema,
                                 .port = port,
                                 .username = username,
                                 .password = password,
                                 .timeout = options.timeout,
                                 .retries = options.retries,
                                 .verify = options.verify,
                                 .data = options.data,
                                 .headers = options.headers});
  return process(*response, path, options);
}

asio::awaitable<Document> DeviceModel::async_get(std::string path, GetOptions options) {
  // Named before the co_await: GCC 12 destroys an aggregate temporary of a
  // co_await expression twice.
  requests::AsyncRequestOptions request_options{.schema = schema,
                                                .port = port,
                                                .username = username,
                                                .password = password,
                                                .timeout = options.timeout,
                                                .retries = options.retries,
                                                .verify = options.verify,
                                                .data = options.data,
                                                .headers = options.headers,
                                                .session = session,
                                                .keep_connection = options.keep_connection};
  auto response = co_await requests::async_get(host, path, std::move(request_options));
  co_return process(*response, path, options);
}

Document& DeviceModel::_get(Document& data, const std::string& path, const KeySet& skip_keys,
                            bool remove_mapped_keys) {
  const ModelClass& cls = get_class();
  const KeyTable& table = cls.key_table();

  // Every conversion first, so that a failing one leaves nothing half done;
  // a later key that gives the same name replaces the earlier value. Each
  // member's row is looked up once and kept for the rebuild below.
  // The names are views into the class's key table, which outlives the read.
  const std::size_t count = data.is_object() ? data.size() : 0;
  std::vector<const KeyRow*> row_of;
  row_of.reserve(count);
  std::size_t most = 0;  // names the conversions can give
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    const KeyRow* row = skip_keys.contains(key) ? nullptr : table.find(key);
    row_of.push_back(row);
    if (row == nullptr) continue;
    const auto* names = std::get_if<std::vector<std::string>>(&row->name);
    most += names ? names->size() : 1;
  }
  std::vector<std::pair<std::string_view, Value>> updates;
  updates.reserve(most);
  NamePositions update_at(most, [&](std::size_t i) { return updates[i].first; });
  auto put = [&](std::string_view name, Value value) { put_at(updates, update_at, name, std::move(value)); };
  std::size_t index = 0;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const KeyRow* row = row_of[index++];
    if (row == nullptr) continue;
    const std::string& key = it.key();
    Value converted = read_key(path, key, row->format, it.value());
    if (const auto* name = std::get_if<std::string>(&row->name)) {
      put(*name, std::move(converted));
    } else {
      const auto& names = std::get<std::vector<std::string>>(row->name);
      if (!converted.is_array())
        throw ConversionError(fmt::format("cannot read {} of {}: not a list: {}", text::escaped(key),
                                          text::escaped(path), shown_value(converted)));
      for (std::size_t i = 0; i < names.size() && i < converted.size(); ++i) put(names[i], converted[i]);
    }
  }
  if (data.is_null()) data = Document::object();
  // The members as the vector they are stored in, for access by position.
  Document::object_t::Container& members = data.get_ref<Document::object_t&>();
  // A key goes when the table gives it another single name and it is not skipped.
  auto is_mapped_row = [&](const KeyRow* row) {
    if (row == nullptr) return false;
    const auto* name = std::get_if<std::string>(&row->name);
    return name != nullptr && *name != row->key && !skip_keys.contains(row->key);
  };
  // Each update replaces the member of its name in place or comes last; with
  // remove_mapped_keys, the members that stay and then the updates go into
  // one new vector (an update under a name that is mapped away would go with it).
  const bool rebuild = remove_mapped_keys;
  if (rebuild || !updates.empty()) {
    Document::object_t::Container rebuilt;
    Document::object_t::Container& target = rebuild ? rebuilt : members;
    // Views into the target's keys stay valid: nothing is added beyond the reserve.
    target.reserve(members.size() + updates.size());
    if (rebuild) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (!is_mapped_row(row_of[i])) target.emplace_back(members[i].first, std::move(members[i].second));
    }
    NamePositions member_at(target.size() + updates.size(), [&](std::size_t i) -> std::string_view {
      return (target.begin() + static_cast<std::ptrdiff_t>(i))->first;
    });
    for (std::size_t i = 0; i < target.size(); ++i) member_at[target[i].first] = static_cast<std::uint32_t>(i + 1);
    for (auto& [name, value] : updates) {
      if (rebuild && is_mapped_row(table.find(name))) continue;
      put_at(target, member_at, name, std::move(value));
    }
    if (rebuild) members.swap(rebuilt);
  }

  for (const auto& hook_name : cls.parser_names()) {
    const ParserHook* hook = cls.parser(hook_name);
    if (hook == nullptr)
      throw std::logic_error(fmt::format("{} lists the parser hook {} but defines none", cls.name, hook_name));
    (*hook)(*this, data, path);
  }
  return data;
}

// ---------------------------------------------------------------------------
// Control operations

void DeviceModel::require(Hook hook, std::string_view suffix) const {
  if (!get_class().supplies(hook)) throw QuorixUnsupported(std::string(class_name()) + std::string(suffix));
}

Document DeviceModel::set_out(const Value& index, const Value& value) {
  require(Hook::set_out, kOuts);
  return get(_set_out(index, value));
}
Document DeviceModel::set_pwm(const Value& index, const Value& value) {
  require(Hook::set_pwm, kPwms);
  return get(_set_pwm(index, value));
}
Document DeviceModel::set_pwm_duty(const Value& index, const Value& value) {
  require(Hook::set_pwm_duty, kPwmDuty);
  check_pwm_duty(value);
  return get(_set_pwm_duty(index, value));
}
Document DeviceModel::set_pwm_freq(const Value& index, const Value& value) {
  require(Hook::set_pwm_freq, kPwmFreq);
  return get(_set_pwm_freq(index, value));
}
Document DeviceModel::set_var(const Value& index, const Value& value) {
  require(Hook::set_var, kVars);
  return get(_set_var(index, value));
}
Document DeviceModel::set_ds(const Value& index, const Value& value) {
  require(Hook::set_ds, kDs);
  check_ds_id(value);
  return get(_set_ds(index, value));
}
Document DeviceModel::reset_to_defaults() {
  require(Hook::reset_to_defaults, kReset);
  return get(_reset_to_defaults());
}
Document DeviceModel::restart() {
  require(Hook::restart, kRestart);
  return get(_restart());
}
Document DeviceModel::set_analog_input(const Value& index, const Value& sensor, const Value& calibration,
                                       const Value& multiplier) {
  require(Hook::set_analog_input, kAnalog);
  return get(_set_analog_input(index, sensor, calibration, multiplier));
}
Document DeviceModel::set_out_level(const Value& value) {
  require(Hook::set_out_level, kOutLevel);
  return get(_set_out_level(value));
}

Document DeviceModel::get_all(bool remove_mapped_keys, std::vector<DocumentReport>* report) {
  return get_all(GetOptions{.remove_mapped_keys = remove_mapped_keys, .report = report});
}

namespace {

// The documents of one reading merged into one, a later document's value
// winning. The documents are kept until the end and their members moved once
// into an object of the right size: growing an object member by member would
// copy every name at each step (a member's name is const). An ordered object
// finds a name by walking its members, so the names are looked up in a hash
// map: a reading of a few hundred entries stays linear.
class Merged {
 public:
  void add(Document&& part) {
    if (!part.is_object()) {
      Document object = Document::object();
      for (auto& [key, value] : part.items()) object[key] = std::move(value);
      part = std::move(object);
    }
    parts_.push_back(std::move(part));
  }
  Document take() {
    if (parts_.empty()) return Document::object();
    // The first document is the start: its members stay where they are, and
    // an object has each name once.
    Document document = std::move(parts_.front());
    auto& members = static_cast<Document::object_t::Container&>(document.get_ref<Document::object_t&>());
    if (parts_.size() == 1) {
      parts_.clear();
      return document;
    }
    // Names are compared in place, so the members never move: room for all.
    std::size_t total = members.size();
    for (std::size_t p = 1; p < parts_.size(); ++p) total += parts_[p].size();
    members.reserve(total);
    NamePositions slot_of(total, [&](std::size_t i) -> std::string_view { return members[i].first; });
    for (std::size_t i = 0; i < members.size(); ++i) slot_of[members[i].first] = static_cast<std::uint32_t>(i + 1);
    for (std::size_t p = 1; p < parts_.size(); ++p) {
      for (auto& [key, value] : parts_[p].get_ref<Document::object_t&>()) {
        put_at(members, slot_of, key, std::move(value));
      }
    }
    parts_.clear();
    return document;
  }

 private:
  std::vector<Document> parts_;
};

}  // namespace

Document DeviceModel::get_all(GetOptions options) {
  require(Hook::get_all, kGetAll);
  Merged merged;
  for (const auto& path : _get_all()) merged.add(get(path, options));
  return merged.take();
}

std::optional<std::string> DeviceModel::ds_id_from(const Document& data, const std::string& key) {
  auto found = data.find(key);
  if (found == data.end() || found->is_null()) return std::nullopt;
  if (found->is_string()) {
    if (found->get_ref<const std::string&>().empty()) return std::nullopt;
    return found->get<std::string>();
  }
  return found->dump();
}

std::optional<std::string> DeviceModel::get_ds_id() {
  require(Hook::get_ds_id, kDsId);
  DsIdRead read = _get_ds_id();
  get(read.trigger);
  return ds_id_from(get(read.document), read.key);
}

asio::awaitable<Document> DeviceModel::send(std::string path) {
  GetOptions options;
  co_return co_await async_get(std::move(path), std::move(options));
}

asio::awaitable<Document> DeviceModel::async_set_out(Value index, Value value) {
  require(Hook::set_out, kOuts);
  co_return co_await send(_set_out(index, value));
}
asio::awaitable<Document> DeviceModel::async_set_pwm(Value index, Value value) {
  require(Hook::set_pwm, kPwms);
  co_return co_await send(_set_pwm(index, value));
}
asio::awaitable<Document> DeviceModel::async_set_pwm_duty(Value index, Value value) {
  require(Hook::set_pwm_duty, kAsyncPwmDuty);
  check_pwm_duty(value);
  co_return co_await send(_set_pwm_duty(index, value));
}
asio::awaitable<Document> DeviceModel::async_set_pwm_freq(Value index, Value value) {
  require(Hook::set_pwm_freq, kAsyncPwmFreq);
  co_return co_await send(_set_pwm_freq(index, value));
}
asio::awaitable<Document> DeviceModel::async_set_var(Value index, Value value) {
  require(Hook::set_var, kVars);
  co_return co_await send(_set_var(index, value));
}
asio::awaitable<Document> DeviceModel::async_set_ds(Value index, Value value) {
  require(Hook::set_ds, kDs);
  check_ds_id(value);
  co_return co_await send(_set_ds(index, value));
}
asio::awaitable<Document> DeviceModel::async_reset_to_defaults() {
  require(Hook::reset_to_defaults, kReset);
  co_return co_await send(_reset_to_defaults());
}
asio::awaitable<Document> DeviceModel::async_restart() {
  require(Hook::restart, kRestart);
  co_return co_await send(_restart());
}
asio::awaitable<Document> DeviceModel::async_set_analog_input(Value index, Value sensor, Value calibration,
                                                              Value multiplier) {
  require(Hook::set_analog_input, kAnalog);
  co_return co_await send(_set_analog_input(index, sensor, calibration, multiplier));
}
asio::awaitable<Document> DeviceModel::async_set_out_level(Value value) {
  require(Hook::set_out_level, kOutLevel);
  co_return co_await send(_set_out_level(value));
}

asio::awaitable<Document> DeviceModel::async_get_all(bool remove_mapped_keys, std::vector<DocumentReport>* report) {
  // Named before the co_await: GCC 12 destroys an aggregate temporary of a co_await
  // expression twice.
  GetOptions options{.remove_mapped_keys = remove_mapped_keys, .report = report};
  co_return co_await async_get_all(std::move(options));
}

asio::awaitable<Document> DeviceModel::async_get_all(GetOptions options) {
  require(Hook::get_all, kGetAll);
  Merged merged;
  const std::vector<std::string> paths = _get_all();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The documents follow one another on one connection, and the last
    // closes it: a reading repeated every few seconds over a fleet would
    // otherwise leave each device holding an idle connection (few sockets on
    // small devices) and the session a cache of them to look through.
    options.keep_connection = i + 1 < paths.size();
    merged.add(co_await async_get(paths[i], options));
  }
  co_return merged.take();
}

asio::awaitable<std::optional<std::string>> DeviceModel::async_get_ds_id() {
  require(Hook::get_ds_id, kDsId);
  DsIdRead read = _get_ds_id();
  co_await send(read.trigger);
  Document data = co_await send(read.document);
  co_return ds_id_from(data, read.key);
}

// Defaults of the hooks: never reached through the operations unless a
// record supplies a hook that its class does not define.
std::string DeviceModel::_set_out(const Value&, const Value&) { missing_body(*this, "_set_out"); }
std::string DeviceModel::_set_pwm(const Value&, const Value&) { missing_body(*this, "_set_pwm"); }
std::string DeviceModel::_set_pwm_duty(const Value&, const Value&) { missing_body(*this, "_set_pwm_duty"); }
std::string DeviceModel::_set_pwm_freq(const Value&, const Value&) { missing_body(*this, "_set_pwm_freq"); }
std::string DeviceModel::_set_var(const Value&, const Value&) { missing_body(*this, "_set_var"); }
std::string DeviceModel::_set_ds(const Value&, const Value&) { missing_body(*this, "_set_ds"); }
std::vector<std::string> DeviceModel::_get_all() { missing_body(*this, "_get_all"); }
std::string DeviceModel::_reset_to_defaults() { missing_body(*this, "_reset_to_defaults"); }
std::string DeviceModel::_restart() { missing_body(*this, "_restart"); }
DsIdRead DeviceModel::_get_ds_id() { missing_body(*this, "_get_ds_id"); }
std::string DeviceModel::_set_analog_input(const Value&, const Value&, const Value&, const Value&) {
  missing_body(*this, "_set_analog_input");
}
std::string DeviceModel::_set_out_level(const Value&) { missing_body(*this, "_set_out_level"); }

// ---------------------------------------------------------------------------
// Helpers

std::string command_text(const Value& value) {
  if (value.is_string()) {
    check_query_text(value.get_ref<const std::string&>());
    return value.get<std::string>();
  }
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number)) throw QuorixValueError(fmt::format("the value {} is not a finite number", shown_value(value)));
    // Shortest round-trip digits in plain decimal notation, then ".0" when
    // the number came out whole.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    std::string text(buffer, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  if (value.is_null()) return "";
  throw QuorixValueError(fmt::format("the value {} is not one value: a command takes a number or a text here",
                                     shown_value(value)));
}

std::string shown_value(const Value& value) {
  if (value.is_string()) return "'" + text::escaped(value.get_ref<const std::string&>()) + "'";
  // JSON writes a number that is not finite as null.
  if (value.is_number_float()) return fmt::format("{}", value.get<double>());
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void check_pwm_duty(const Value& value) {
  auto check = [](const Value& v) {
    std::optional<double> duty;
    if (v.is_number() || v.is_string()) {
      try {
        duty = to_floating_number(v);
      } catch (const ConversionError&) {
      }
    }
    if (!duty || !std::isfinite(*duty) || *duty < 0 || *duty > 100)
      throw QuorixValueError(
          fmt::format("the duty {} is out of range: a duty is a percentage from 0 to 100", shown_value(v)));
  };
  if (value.is_null()) return;
  if (!value.is_array()) return check(value);
  for (const auto& element : value) check(element);
}

void check_ds_id(const Value& id) {
  if (id.is_null()) return;
  if (id.is_array()) {
    for (const auto& element : id) check_ds_id(element);
    return;
  }
  const bool hex = id.is_string() && !id.get_ref<const std::string&>().empty() &&
                   id.get_ref<const std::string&>().find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
  if (!hex)
    throw QuorixValueError(fmt::format("{} is not a DS sensor ID: an ID is its hex digits (28FF4C6A711603B2)",
                                       shown_value(id)));
}

Value read_key(const std::string& path, std::string_view key, const Format& conversion, const Value& value) {
  try {
    return conversion(value);
  } catch (const ConversionError& error) {
    throw ConversionError(
        fmt::format("cannot read {} of {}: {}", text::escaped(key), text::escaped(path), error.what()));
  }
}

void read_outputs(Document& data, const std::string& path, int first, int count, bool negated) {
  const Format conversion = negated ? Format(int_inverted) : Format(whole_number);
  for (int i = first; i < first + count; ++i) {
    const std::string name = fmt::format("out{}", i);
    if (auto found = data.find(name); found != data.end()) *found = read_key(path, name, conversion, *found);
  }
}

void unreadable(const std::string& path, std::string_view key, std::string_view problem) {
  throw QuorixDocumentError(fmt::format("cannot read {} of {}: {}", text::escaped(key), text::escaped(path), problem));
}

std::string set_cmd_helper(const DeviceModel& caller, std::string_view cmd_prefix, std::string_view cmd_param,
                           const Value& index, const Value& value_, bool negation, bool toggle_available,
                           std::string_view cmd_set_format, std::string_view cmd_toggle_format) {
  std::string command(cmd_prefix);
  const Value value = negation && !value_.is_null() ? negated(value_) : value_;
  if (!toggle_available && value.is_null())
    throw QuorixUnsupported(fmt::format("{} does not support toggle for command {}", caller.class_name(), cmd_param));
  const bool toggle = value.is_null();
  if (!index.is_array() && value.is_array())
    throw QuorixValueError(fmt::format("one index takes one value: {} {} was given the list {}", cmd_param,
                                       shown_value(index), shown_value(value_)));
  if (index.is_array()) {
    std::vector<std::string> items;
    if (toggle) {
      for (const auto& i : index) items.push_back(format_item(cmd_toggle_format, cmd_param, i, nullptr));
    } else if (value.is_array()) {
      for (std::size_t k = 0; k < index.size() && k < value.size(); ++k)
        items.push_back(format_item(cmd_set_format, cmd_param, index[k], value[k]));
    } else {
      for (const auto& i : index) items.push_back(format_item(cmd_set_format, cmd_param, i, value));
    }
    command += fmt::format("{}", fmt::join(items, "&"));
  } else {
    command += format_item(toggle ? cmd_toggle_format : cmd_set_format, cmd_param, index, value);
  }
  return command;
}

Value apply_index_offset(const Value& index, const Value& offset, const IndexFunction& func) {
  const IndexFunction& f = func ? func : IndexFunction(add);
  if (!index.is_array()) return f(index, offset);
  Value out = Value::array();
  for (const auto& element : index) out.push_back(f(element, offset));
  return out;
}

std::unique_ptr<DeviceModel> get_device(const Version& hardware_version, const Version& software_version,
                                        std::string host, std::string schema, int port, std::string username,
                                        std::string password, requests::AsyncSession* session) {
  for (const auto& entry : DEVICE_MODELS()) {
    if (!entry.check_version(hardware_version, software_version)) continue;
    return entry.model_class.create({.host = std::move(host),
                                     .schema = std::move(schema),
                                     .port = port,
                                     .username = std::move(username),
                                     .password = std::move(password),
                                     .hardware_version = hardware_version.value_or(""),
                                     .software_version = software_version.value_or(""),
                                     .session = session});
  }
  return nullptr;
}

}  // namespace quorixlib
