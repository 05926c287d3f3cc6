/*
 * Converts raw JSON values from devices into whole numbers, floating numbers, flags, texts, local
 * times, bit lists and name lists. Every failure throws ConversionError with an escaped display of
 * the offending value. whole_number, floating_number, text_value and flag_value wrap the typed
 * converters so they return a Value. list_map builds, caches and returns a converter that applies
 * one element converter to each member of a list. parse_version picks hardware and software
 * versions out of the three identity shapes that devices send.
 */
#include "quorixlib/parsers.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "quorixlib/text.hpp"

namespace quorixlib {
namespace {

// The replace handler turns invalid bytes into a replacement character instead of throwing while
// an error is being reported.
std::string shown(const Value& value) {
  // Escaped: the text comes from a device and ends up in a message line.
  if (value.is_string()) return "'" + text::escaped(value.get_ref<const std::string&>()) + "'";
  // Texts inside a list may hold bytes that are no UTF-8; dump() would throw on them.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// A decimal number with optional sign, fraction and exponent: [+-]?(d+.?d*|.d+)([eE][+-]?d+)?
// Checked in one pass, whatever the length of the text.
bool is_decimal(std::string_view text) {
  // "1.", ".5" and "+1e-3" pass. ".", "1e", "+" and " 1" fail, since nothing may remain after the
  // number.
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < n && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Needed so that "." or ".e5" is refused even though each part is optional on its own.
  if (mantissa == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}


[[noreturn]] void fail(std::string_view what, const Value& value) {
  throw ConversionError(fmt::format("not a {}: {}", what, shown(value)));
}

}  // namespace

std::int64_t to_whole_number(const Value& value) {
  // true gives 1. Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      fail("whole number in range", value);
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double number = std::trunc(value.get<double>());
    // 9.2e18 lies just below the largest int64, so the cast that follows cannot overflow.
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) fail("whole number in range", value);
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_string()) fail("whole number", value);
  auto text = text::trim(value.get_ref<const std::string&>());
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Only an optional sign and digits pass: " 42 " gives 42, while "12.0" and "0x1" fail.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) fail("whole number", value);
  // from_chars accepts "-" but not "+", so "+7" is read as "7".
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Digits beyond int64, such as "9223372036854775808", end up here as out of range.
  if (error != std::errc() || end != text.data() + text.size()) fail("whole number in range", value);
  return number;
}

double to_floating_number(const Value& value) {
  // Integers and floats alike are read through get<double>.
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_string()) fail("number", value);
  auto text = text::trim(value.get_ref<const std::string&>());
  if (!is_decimal(text)) fail("number", value);
  // is_decimal has already guaranteed at least one character.
  if (text[0] == '+') text.remove_prefix(1);
  double number = 0;
  // from_chars rounds correctly, so 215 / 10 is exactly 21.5 later on.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Too large for a double (1e400, 1.8e308) is no reading at all. A number
  // too small for one (1e-400) reads as the nearest, zero.
  if (error == std::errc::result_out_of_range) {
    const auto mantissa_end = text.find_first_of("eE");
    const auto exponent = mantissa_end == std::string_view::npos ? std::string_view() : text.substr(mantissa_end + 1);
    // A positive or missing exponent means the number is too large. A negative one means it is too
    // small: "1e-400" gives 0.0 and "-1e-400" gives -0.0.
    if (exponent.empty() || exponent[0] != '-') fail("number in range", value);
    number = text[0] == '-' ? -0.0 : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    fail("number", value);
  }
  return number;
}

// Both keys are always present and stay null for a non-object or an unknown shape. "ver" is
// checked before "sw", which is checked before "hardwareVersion".
Value parse_version(const Value& data) {
  Value result = Value::object();
  result["hardware_version"] = nullptr;
  result["software_version"] = nullptr;
  if (!data.is_object()) return result;
  auto get = [&](const char* key) { return data.contains(key) ? data.at(key) : Value(nullptr); };
  if (data.contains("ver")) {
    // Second generation reports only the digit after "2.".
    Value hw = get("hw");
    // hw 5 and hw "5" both give "2.5".
    if (!hw.is_null()) result["hardware_version"] = "2." + (hw.is_string() ? hw.get<std::string>() : hw.dump());
    result["software_version"] = get("ver");
  } else if (data.contains("sw")) {
    result["hardware_version"] = get("hw");
    result["software_version"] = get("sw");
  } else if (data.contains("hardwareVersion")) {
    result["hardware_version"] = get("hardwareVersion");
    result["software_version"] = get("softwareVersion");
  }
  return result;
}

// 0 gives 1. Any other whole number, such as 2 or -1, gives 0.
int int_inverted(const Value& value) { return to_whole_number(value) == 0 ? 1 : 0; }

// Only the exact text "up" gives 1; "UP" or " up" give 0.
int up_to_int(const Value& value) { return value.is_string() && value.get_ref<const std::string&>() == "up" ? 1 : 0; }

double float_div10(const Value& value) { return to_floating_number(value) / 10.0; }
double float_div100(const Value& value) { return to_floating_number(value) / 100.0; }
double float_div1000(const Value& value) { return to_floating_number(value) / 1000.0; }

// Reads whole seconds since the epoch and breaks them into local calendar time with localtime_r.
std::chrono::local_seconds str_datetime(const Value& value) {
  std::time_t seconds = static_cast<std::time_t>(to_whole_number(value));
  std::tm local{};
  if (!localtime_r(&seconds, &local)) fail("time in range", value);
  using namespace std::chrono;
  // localtime_r takes years up to INT_MAX; a calendar date holds far fewer.
  const long long year_number = static_cast<long long>(local.tm_year) + 1900;
  // std::chrono::year holds only -32767 to 32767, so later years are refused instead of wrapped.
  if (year_number < static_cast<int>(year::min()) || year_number > static_cast<int>(year::max()))
    fail("time in range", value);
  auto day = year{static_cast<int>(year_number)} / month{static_cast<unsigned>(local.tm_mon + 1)} /
             std::chrono::day{static_cast<unsigned>(local.tm_mday)};
  return local_days{day} + hours{local.tm_hour} + minutes{local.tm_min} + std::chrono::seconds{local.tm_sec};
}

IntListConverter strint_to_int_list(int length) {
  // Bits are listed least significant first and padded with zeros to length, never cut; the sign
  // is dropped. 6 with length 4 gives [0,1,1,0], as does -6.
  return [length](const Value& value) {
    std::int64_t number = to_whole_number(value);
    // Subtracting in unsigned negates INT64_MIN without signed overflow.
    std::uint64_t magnitude = number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    std::vector<int> bits;
    for (; magnitude; magnitude >>= 1) bits.push_back(static_cast<int>(magnitude & 1));
    if (static_cast<int>(bits.size()) < length) bits.resize(static_cast<std::size_t>(length), 0);
    return bits;
  };
}

// Splits on '*': "1*0*12" gives [1,0,12]. An empty text or piece, as in "1**2", fails in
// to_whole_number.
std::vector<std::int64_t> strdot_to_int_list(const Value& value) {
  if (!value.is_string()) fail("text", value);
  const auto& text = value.get_ref<const std::string&>();
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (true) {
    auto star = text.find('*', start);
    // When star is npos the length wraps to a huge value, and substr takes the rest of the text.
    numbers.push_back(to_whole_number(Value(text.substr(start, star - start))));
    if (star == std::string::npos) break;
    start = star + 1;
  }
  return numbers;
}

std::int64_t int_mul(const Value& value, const Value& multiplier) {
  // Booleans and texts are no numbers here, so both are refused.
  if (!value.is_number() || !multiplier.is_number()) fail("pair of numbers", Value::array({value, multiplier}));
  if (value.is_number_integer() && multiplier.is_number_integer()) {
    std::int64_t product = 0;
    // Two integers are multiplied with an overflow check. If either is a float, the product is
    // taken in double and cut toward zero: 3 * 2.5 gives 7.
    if (__builtin_mul_overflow(to_whole_number(value), to_whole_number(multiplier), &product))
      fail("product in range", Value::array({value, multiplier}));
    return product;
  }
  return to_whole_number(Value(value.get<double>() * multiplier.get<double>()));
}

std::vector<std::string> name_list(std::string_view name, int count, int start) {
  std::string pattern(name);
  // "out" with count 3 and start 1 gives out1, out2 and out3. Only the first "{}" is filled in.
  if (pattern.find("{}") == std::string::npos) pattern += "{}";
  auto at = pattern.find("{}");
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i)  // counted wide: start + i may pass INT_MAX
    names.push_back(pattern.substr(0, at) + std::to_string(static_cast<long long>(start) + i) + pattern.substr(at + 2));
  return names;
}

Value whole_number(const Value& value) { return to_whole_number(value); }
Value floating_number(const Value& value) { return to_floating_number(value); }

Value text_value(const Value& value) {
  // Null passes through, and numbers become their JSON text: 12 gives "12".
  if (value.is_string() || value.is_null()) return value;
  return value.dump();
}

Value flag_value(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value;
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    auto text = text::trim(value.get_ref<const std::string&>());
    // " 0 " gives false; "no" gives true.
    return !text.empty() && text != "0";
  }
  // Empty lists and objects are false; others are true.
  return !value.empty();
}

namespace {

// One store for every kind of conversion, keyed by the function's address.
template <class Result>
const ListConverter& cached_list_map(Result (*type_)(const Value&)) {
  // Each Result type gets its own mutex and map from its template instance. The converter lives
  // behind a unique_ptr that is never replaced, so the returned reference stays valid for the rest
  // of the program.
  static std::mutex lock;
  static std::map<Result (*)(const Value&), std::unique_ptr<ListConverter>> converters;
  std::lock_guard guard(lock);
  auto& slot = converters[type_];
  if (!slot)
    slot = std::make_unique<ListConverter>([type_](const Value& list) {
      if (!list.is_array()) fail("list", list);
      Value out = Value::array();
      // Each element's result is wrapped back into a Value, so int and double converters produce a
      // JSON list as well.
      for (const auto& element : list) out.push_back(Value(type_(element)));
      return out;
    });
  return *slot;
}

}  // namespace

// One overload for each converter result type; calls with the same function share one cached
// converter.
const ListConverter& list_map(Value (*type_)(const Value&)) { return cached_list_map(type_); }
const ListConverter& list_map(double (*type_)(const Value&)) { return cached_list_map(type_); }
const ListConverter& list_map(int (*type_)(const Value&)) { return cached_list_map(type_); }

}  // namespace quorixlib
