#pragma once
// Conversions from the values of device documents to typed values. A value is
// what the HTTP client parsed: a JSON value, where null stands for absent.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorixlib {

using Value = nlohmann::ordered_json;

// A value that a conversion cannot read. Deliberately outside the library's
// own error family: it marks a document that is not what the model expects.
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Reading rules shared by the conversions.
std::int64_t to_whole_number(const Value& value);
double to_floating_number(const Value& value);

// {"hardware_version": ..., "software_version": ...} from the first document
// shape that matches ("ver", then "sw", then "hardwareVersion"); values pass
// unchanged, null where absent. A null document gives both absent.
Value parse_version(const Value& data);

int int_inverted(const Value& value);
int up_to_int(const Value& value);
double float_div10(const Value& value);
double float_div100(const Value& value);
double float_div1000(const Value& value);
// Seconds since the epoch as local wall-clock time, without a zone.
std::chrono::local_seconds str_datetime(const Value& value);

using IntListConverter = std::function<std::vector<int>(const Value&)>;
// Binary digits of the number's magnitude, least significant first, padded to length.
IntListConverter strint_to_int_list(int length);
std::vector<std::int64_t> strdot_to_int_list(const Value& value);
std::int64_t int_mul(const Value& value, const Value& multiplier);
std::vector<std::string> name_list(std::string_view name, int count, int start = 1);

// Conversions in value form: one value in, one value out.
Value whole_number(const Value& value);
Value floating_number(const Value& value);
// The value as text: a text unchanged, a number in its decimal form, a flag
// as true or false. An absent value stays absent (null).
Value text_value(const Value& value);
// An on/off setting: absent, the empty text, the text 0 and the number 0
// are off; any other text or number is on.
Value flag_value(const Value& value);

// One conversion as a value: any function above, a converter made by
// strint_to_int_list or list_map, or a small function of a model's own,
// whatever typed result it gives. The rows of the model key tables hold one.
class Format {
 public:
  template <class F>
    requires std::invocable<const F&, const Value&> &&
             std::convertible_to<std::invoke_result_t<const F&, const Value&>, Value>
  Format(F function)  // NOLINT: implicit, so tables list plain functions
      : function_([function = std::move(function)](const Value& value) -> Value { return Value(function(value)); }) {}

  Value operator()(const Value& value) const { return function_(value); }

 private:
  std::function<Value(const Value&)> function_;
};

using ListConverter = std::function<Value(const Value&)>;
// The converter that applies `type_` to each element of a list. One converter
// per conversion for the life of the process: the same object every time.
const ListConverter& list_map(Value (*type_)(const Value&));
const ListConverter& list_map(double (*type_)(const Value&));
const ListConverter& list_map(int (*type_)(const Value&));

}  // namespace quorixlib
