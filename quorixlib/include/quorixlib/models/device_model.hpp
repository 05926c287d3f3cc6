#pragma once
// The device model base: one object stands for one device at one address.
//
// A model class is data plus a few hooks. Its class-level data (descriptor,
// identification rule, key table, parser list, which hooks it supplies or
// withdraws, its parser hooks by name) is one constant ModelClass record,
// built on first use and shared by every object. The base sends every
// request, applies the key table and the parser hooks to every answer, and
// offers the control operations in a blocking and an asynchronous form that
// share one implementation of the processing.
//
// A model class is declared with QUORIX_MODEL_CLASS(Name, Base) and defines
// its record in its generation's unit:
//
//   class ZQ_X : public DeviceModel {
//     QUORIX_MODEL_CLASS(ZQ_X, DeviceModel)
//    protected:
//     std::string _set_out(const Value& index, const Value& value) override;
//   };
//
//   const ModelClass& ZQ_X::model_class() {
//     static const ModelClass record{.name = "ZQ_X", .parent = &DeviceModel::base_class(), ...};
//     return record;
//   }
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quorixlib/models/catalogue.hpp"
#include "quorixlib/parsers.hpp"
#include "quorixlib/requests.hpp"

namespace quorixlib {

// A processed document: the device's own keys beside the unified names, and
// "_ping". Null stands for an absent value.
using Document = nlohmann::ordered_json;
// Device keys, looked up by text.
using KeySet = std::set<std::string, std::less<>>;

// One row of a key table: the device key, one unified name or a list of them
// (the conversion then gives a list, paired with the names in order), and
// the conversion.
struct KeyRow {
  std::string key;
  std::variant<std::string, std::vector<std::string>> name;
  Format format;
};

// A key table: rows in order, looked up by device key.
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(std::vector<KeyRow> rows);  // NOLINT: tables are written as lists of rows

  // This table with rows replaced (in their place) or added (at the end).
  KeyTable with(std::vector<KeyRow> changes) const;

  const KeyRow* find(std::string_view key) const;
  const std::vector<KeyRow>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }

 private:
  void index();
  std::vector<KeyRow> rows_;
  // Looked up by string_view without making a string: every key of every read.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> by_key_;
};

// The hooks that a model class may supply to the base, one per operation.
// get_ds_id, set_analog_input and set_out_level are the operations of some
// generations only; their hooks live here so that a program can ask any
// model for them and get QuorixUnsupported where a model lacks them.
enum class Hook {
  set_out,
  set_pwm,
  set_pwm_duty,
  set_pwm_freq,
  set_var,
  set_ds,
  get_all,
  reset_to_defaults,
  restart,
  get_ds_id,
  set_analog_input,
  set_out_level,
};

class DeviceModel;

// A parser hook: changes the document in place; it may read and write the
// object's _context.
using ParserHook = std::function<void(DeviceModel& model, Document& data, const std::string& path)>;

// A member function of a model class as a parser hook.
template <class Model>
ParserHook parser_hook(void (Model::*hook)(Document&, const std::string&)) {
  return [hook](DeviceModel& model, Document& data, const std::string& path) {
    (static_cast<Model&>(model).*hook)(data, path);
  };
}

// The settings a model object is created with, in their order.
struct ModelSettings {
  std::string host;
  std::string schema = "http";
  int port = 80;
  std::string username;
  std::string password;
  std::string hardware_version;
  std::string software_version;
  requests::AsyncSession* session = nullptr;
};

// The class-level data of one model class. A field left empty is inherited
// from the parent class.
struct ModelClass {
  std::string_view name;
  const ModelClass* parent = nullptr;
  std::optional<DeviceInfo> info;
  bool (*check_version)(const Version& hardware_version, const Version& software_version) = nullptr;
  std::optional<KeyTable> mapping;
  std::optional<std::vector<std::string>> parsers;
  // The hooks this class mentions: true supplies it, false withdraws an
  // inherited one.
  std::vector<std::pair<Hook, bool>> hooks;
  // The parser hooks this class defines or overrides, by name.
  std::vector<std::pair<std::string, ParserHook>> parser_hooks;
  // Creates an object of this class (absent for the abstract base).
  std::unique_ptr<DeviceModel> (*create)(const ModelSettings& settings) = nullptr;

  // The nearest class's entry; info is null only for the base.
  const DeviceInfo* descriptor() const;
  bool check(const Version& hardware_version, const Version& software_version) const;
  const KeyTable& key_table() const;
  const std::vector<std::string>& parser_names() const;
  const ParserHook* parser(std::string_view hook_name) const;
  // Decided by the nearest class that mentions the hook.
  bool supplies(Hook hook) const;
  // True when this is `other` or derives from it.
  bool is_a(const ModelClass& other) const;
};

template <class Model>
std::unique_ptr<DeviceModel> create_model(const ModelSettings& s) {
  return std::make_unique<Model>(s.host, s.schema, s.port, s.username, s.password, s.hardware_version,
                                 s.software_version, s.session);
}

// The boilerplate of a model class: constructors, its record, and the
// class-level info and check_version.
#define QUORIX_MODEL_CLASS(NAME, BASE)                                                                       \
 public:                                                                                                     \
  using BASE::BASE;                                                                                          \
  static const ::quorixlib::ModelClass& model_class();                                                       \
  const ::quorixlib::ModelClass& get_class() const override { return model_class(); }                       \
  static const ::quorixlib::DeviceInfo& info() { return *model_class().descriptor(); }                      \
  static bool check_version(const ::quorixlib::Version& hardware_version,                                    \
                            const ::quorixlib::Version& software_version) {                                  \
    return model_class().check(hardware_version, software_version);                                          \
  }                                                                                                          \
                                                                                                             \
 private:

// One document that a read fetched, and why it could not be used: an answer
// that holds no document of keys (an HTML page, a JSON list, a content type
// the client does not parse). Such an answer is processed as an empty
// document; `problem` is empty for a usable one.
struct DocumentReport {
  std::string path;
  std::string problem;
};

// Options of get and async_get: which keys to leave alone, whether to drop
// mapped device keys, where to note how the document went, and the request
// options passed on unchanged.
struct GetOptions {
  std::optional<KeySet> skip_keys;
  bool remove_mapped_keys = false;
  std::vector<DocumentReport>* report = nullptr;
  std::optional<double> timeout;
  std::optional<int> retries;
  std::optional<bool> verify;
  requests::Body data;
  std::optional<requests::Headers> headers;
  bool keep_connection = true;  // asynchronous form: see requests::AsyncRequestOptions
};

// The paths of the DS-sensor ID read: a command that makes the device look
// for a new sensor, the document to read then, and the key of the ID in it.
struct DsIdRead {
  std::string trigger;
  std::string document;
  std::string key;
};

class DeviceModel {
 public:
  DeviceModel(std::string host, std::string schema = "http", int port = 80, std::string username = "",
              std::string password = "", std::string hardware_version = "", std::string software_version = "",
              requests::AsyncSession* session = nullptr);
  virtual ~DeviceModel() = default;
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  // The record of the abstract base: no descriptor, no rule, empty table.
  static const ModelClass& base_class();
  // The record of the object's class.
  virtual const ModelClass& get_class() const = 0;
  std::string_view class_name() const { return get_class().name; }
  // The descriptor of the object's class.
  const DeviceInfo& class_info() const { return *get_class().descriptor(); }

  // Reading: a GET of path (and query), processed by the key table and the
  // parser hooks. Request errors pass unchanged; a value that its row or a
  // parser hook cannot convert fails the whole read with ConversionError, a
  // list or selector the processing cannot use with QuorixDocumentError, both
  // naming the path and the key.
  Document get(const std::string& path, const GetOptions& options = {});
  asio::awaitable<Document> async_get(std::string path, GetOptions options = {});
  // The processing step shared by both forms; models may replace it (and
  // call this one for the common work). Returns data, changed in place.
  virtual Document& _get(Document& data, const std::string& path, const KeySet& skip_keys, bool remove_mapped_keys);

  // Control operations. Each refuses with QuorixUnsupported, before
  // anything is sent, when the object's class does not supply its hook.
  // Index and value: a number or a list (null value: toggle), a text where a
  // model takes one (DS sensor IDs: hex digits). A value that the command
  // cannot carry as given is refused with QuorixValueError, before anything
  // is sent (see command_text).
  Document set_out(const Value& index, const Value& value = nullptr);
  Document set_pwm(const Value& index, const Value& value = nullptr);
  Document set_pwm_duty(const Value& index, const Value& value = nullptr);
  Document set_pwm_freq(const Value& index, const Value& value = nullptr);
  Document set_var(const Value& index, const Value& value = nullptr);
  Document set_ds(const Value& index, const Value& value = nullptr);
  // The documents of _get_all read one after another and merged in order;
  // with `report`, one entry per document read.
  Document get_all(bool remove_mapped_keys = false, std::vector<DocumentReport>* report = nullptr);
  // The same with options for every document read (a shorter time-out, no retry, ...).
  Document get_all(GetOptions options);
  Document reset_to_defaults();
  Document restart();
  // The ID of the DS sensor the device has just detected; absent when none.
  std::optional<std::string> get_ds_id();
  // Sensor type, and optionally calibration and multiplier, of analog inputs.
  Document set_analog_input(const Value& index, const Value& sensor, const Value& calibration = nullptr,
                            const Value& multiplier = nullptr);
  // The level of the 0 to 10 V output.
  Document set_out_level(const Value& value);

  asio::awaitable<Document> async_set_out(Value index, Value value = nullptr);
  asio::awaitable<Document> async_set_pwm(Value index, Value value = nullptr);
  asio::awaitable<Document> async_set_pwm_duty(Value index, Value value = nullptr);
  asio::awaitable<Document> async_set_pwm_freq(Value index, Value value = nullptr);
  asio::awaitable<Document> async_set_var(Value index, Value value = nullptr);
  asio::awaitable<Document> async_set_ds(Value index, Value value = nullptr);
  asio::awaitable<Document> async_get_all(bool remove_mapped_keys = false,
                                          std::vector<DocumentReport>* report = nullptr);
  asio::awaitable<Document> async_get_all(GetOptions options);
  asio::awaitable<Document> async_reset_to_defaults();
  asio::awaitable<Document> async_restart();
  asio::awaitable<std::optional<std::string>> async_get_ds_id();
  asio::awaitable<Document> async_set_analog_input(Value index, Value sensor, Value calibration = nullptr,
                                                   Value multiplier = nullptr);
  asio::awaitable<Document> async_set_out_level(Value value);

  // Connection settings, as given at creation.
  std::string host;
  std::string schema;
  int port;
  std::string username;
  std::string password;
  std::string hardware_version;
  std::string software_version;
  requests::AsyncSession* session;  // not owned
  // What one document teaches about later ones ("out_negation", ...).
  Document _context = Document::object();

 protected:
  // Command hooks: the path and query of one request. Only called when the
  // class's record supplies them; a class that declares a hook in its record
  // overrides the function.
  virtual std::string _set_out(const Value& index, const Value& value);
  virtual std::string _set_pwm(const Value& index, const Value& value);
  virtual std::string _set_pwm_duty(const Value& index, const Value& value);
  virtual std::string _set_pwm_freq(const Value& index, const Value& value);
  virtual std::string _set_var(const Value& index, const Value& value);
  virtual std::string _set_ds(const Value& index, const Value& value);
  virtual std::vector<std::string> _get_all();
  virtual std::string _reset_to_defaults();
  virtual std::string _restart();
  virtual DsIdRead _get_ds_id();
  virtual std::string _set_analog_input(const Value& index, const Value& sensor, const Value& calibration,
                                        const Value& multiplier);
  virtual std::string _set_out_level(const Value& value);

  // Raises QuorixUnsupported, the class name followed by `suffix`, unless
  // the object's class supplies the hook.
  void require(Hook hook, std::string_view suffix) const;

 private:
  Document process(requests::QuorixResponse& response, const std::string& path, const GetOptions& options);
  // async_get with the default options.
  asio::awaitable<Document> send(std::string path);
  static std::optional<std::string> ds_id_from(const Document& data, const std::string& key);
};

// Builds a command from a prefix and one item per index (see the format
// texts: "{cmd_param}", "{index}" and "{value}" are replaced). With negation
// each value is inverted first; an absent value is a toggle, refused with
// QuorixUnsupported when toggle_available is false.
std::string set_cmd_helper(const DeviceModel& caller, std::string_view cmd_prefix, std::string_view cmd_param,
                           const Value& index, const Value& value, bool negation = false,
                           bool toggle_available = true,
                           std::string_view cmd_set_format = "{cmd_param}{index}={value}",
                           std::string_view cmd_toggle_format = "{cmd_param}={cmd_param}{index}");

// func(index, offset), element by element for a list; addition by default.
using IndexFunction = std::function<Value(const Value& index, const Value& offset)>;
Value apply_index_offset(const Value& index, const Value& offset = 0, const IndexFunction& func = {});

// A value as a command writes it: whole numbers in decimal, fractional
// numbers as the shortest text that reads back the same with at least one
// digit after the point (50.5, 505.0), texts unchanged. A value is one value
// of the query, never more: a list, a number that is not finite, and a text
// with a character that would change the query (anything but ASCII letters,
// digits and - . _ ~ ! $ ' ( ) * , : @ /) are refused with QuorixValueError.
std::string command_text(const Value& value);

// A value as the library's messages show it: a text in quotes and escaped,
// a number as written, anything else as JSON.
std::string shown_value(const Value& value);

// A DS sensor ID as the commands take it: a text of hex digits (or a list of
// them); anything else is refused with QuorixValueError.
void check_ds_id(const Value& id);

// A PWM duty as every model takes it: a percentage from 0 to 100 (or a list
// of them); anything else, infinities and NaN included, is refused with
// QuorixValueError naming the range. An absent value (a toggle) passes.
void check_pwm_duty(const Value& value);

// conversion(value), where value is the document's `key`: a ConversionError
// names the document's path and the key.
Value read_key(const std::string& path, std::string_view key, const Format& conversion, const Value& value);
// The output step of the models: "out{first}" to "out{first + count - 1}", those that `data`
// holds, become whole numbers, inverted when the outputs are negated.
void read_outputs(Document& data, const std::string& path, int first, int count, bool negated);
// A QuorixDocumentError naming the document's path and the key.
[[noreturn]] void unreadable(const std::string& path, std::string_view key, std::string_view problem);

// A new object of the first class in DEVICE_MODELS whose rule holds; null
// when none does.
std::unique_ptr<DeviceModel> get_device(const Version& hardware_version, const Version& software_version,
                                        std::string host, std::string schema = "http", int port = 80,
                                        std::string username = "", std::string password = "",
                                        requests::AsyncSession* session = nullptr);

}  // namespace quorixlib
