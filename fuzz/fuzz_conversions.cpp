// The value conversions of device documents: a JSON value in, a typed value
// or a ConversionError out, in time linear in the input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "quorixlib/parsers.hpp"

using quorixlib::ConversionError;
using quorixlib::Value;

namespace {

template <class F>
void run(const char* name, F&& call) {
  try {
    call();
  } catch (const ConversionError&) {
  } catch (const std::exception& error) {
    zqfuzz::foreign(name, error.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The value as a document gives it: a text, or (when the text is JSON) a
  // number, list or map; the first byte picks.
  Value value = text;
  if (data[0] & 1) {
    value = Value::parse(text, nullptr, false);
    if (value.is_discarded()) value = text;
  }
  const Value other = Value::parse(std::to_string(data[0]) + ".5");
  run("to_whole_number", [&] { quorixlib::to_whole_number(value); });
  run("to_floating_number", [&] { quorixlib::to_floating_number(value); });
  run("int_inverted", [&] { quorixlib::int_inverted(value); });
  run("up_to_int", [&] { quorixlib::up_to_int(value); });
  run("float_div10", [&] { quorixlib::float_div10(value); });
  run("float_div1000", [&] { quorixlib::float_div1000(value); });
  run("str_datetime", [&] { quorixlib::str_datetime(value); });
  run("strint_to_int_list", [&] { quorixlib::strint_to_int_list(data[0] % 40)(value); });
  run("strdot_to_int_list", [&] { quorixlib::strdot_to_int_list(value); });
  run("int_mul", [&] { quorixlib::int_mul(value, other); });
  run("int_mul", [&] { quorixlib::int_mul(value, value); });
  run("list_map", [&] { zqfuzz::must_dump(quorixlib::list_map(quorixlib::floating_number)(value)); });
  run("parse_version", [&] { zqfuzz::must_dump(quorixlib::parse_version(value)); });
  run("name_list", [&] {
    const int start = static_cast<int>(2147483647u - data[0]);
    quorixlib::name_list(text.substr(0, 64), data[0] % 8, start);
  });
  return 0;
}
