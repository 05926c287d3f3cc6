/*
 * Checks the value conversions of the quorixlib parsers header, which turn JSON values read from
 * devices into numbers, bit lists, local times, name lists and version pairs. Most tests are
 * tables run through one loop, with the input dumped beside any failing expectation. Every refused
 * input must surface as `ConversionError`, whatever the text or bytes, never as a JSON library
 * error or a wrong number. The date test changes the process time zone and restores it at the end;
 * the list-converter test shares a cache across threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quorixlib/parsers.hpp"

using namespace quorixlib;
using J = Value;

namespace {

// The first key present picks the shape, in the order ver, then sw, then hardwareVersion. In the
// ver shape, hw gets "2." in front: "0" gives "2.0" and "3.5" gives "2.3.5". A missing hw gives
// null. In the other shapes, values pass as they are.
TEST(ParseVersion, FirstMatchingShapeDecides) {
  struct Case {
    const char* document;
    J hw;
    J sw;
  } cases[] = {
      {R"({"ver":"6.12a","hw":"0"})", "2.0", "6.12a"},
      {R"({"ver":"6.15","hw":"5"})", "2.5", "6.15"},
      {R"({"ver":"6.12a"})", nullptr, "6.12a"},
      {R"({"ver":"6.12a","hw":null})", nullptr, "6.12a"},
      {R"({"sw":"1.49","hw":"3.5"})", "3.5", "1.49"},
      {R"({"sw":"1.49"})", nullptr, "1.49"},
      {R"({"hardwareVersion":"4.0"})", "4.0", nullptr},
      {R"({"hardwareVersion":"4.0","softwareVersion":"1.2mini"})", "4.0", "1.2mini"},
      {R"({"ver":"6.10","sw":"1.49","hw":"0"})", "2.0", "6.10"},
      // A present key with an absent value still decides its shape.
      {R"({"ver":null,"sw":"1.49","hw":"3.5"})", "2.3.5", nullptr},
      // Values pass unchanged: a JSON number stays a number.
      {R"({"hardwareVersion":4.0,"softwareVersion":12})", 4.0, 12},
      {R"({})", nullptr, nullptr},
      {R"(null)", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A null document gives two null fields rather than an error.
    auto result = parse_version(J::parse(c.document));
    EXPECT_EQ(result["hardware_version"], c.hw) << c.document;
    EXPECT_EQ(result["software_version"], c.sw) << c.document;
  }
}

TEST(Parsers, WholeNumberRules) {
  struct Case {
    J value;
    int inverted;
  } good[] = {{"0", 1}, {"1", 0}, {"2", 0}, {"-1", 0}, {" 0 ", 1}, {"+0", 1}, {0, 1}, {5, 0}, {true, 0}, {false, 1},
              {0.7, 1}, {-0.7, 1}, {1.5, 0}};
  // Gives 1 when the whole number is zero and 0 otherwise. Strings may carry spaces around them
  // and a sign. Numbers truncate toward zero, so 0.7 and -0.7 both count as zero. Booleans count
  // as 1 and 0.
  for (const auto& c : good) EXPECT_EQ(int_inverted(c.value), c.inverted) << c.value.dump();
  // Refused: a decimal point or hex prefix in text, separators or inner spaces, empty or blank
  // text, null and arrays.
  for (J bad : {J("1.0"), J("0x1"), J("abc"), J(""), J(" "), J("1 2"), J("1_000"), J(nullptr), J::array()}) {
    EXPECT_THROW(int_inverted(bad), ConversionError) << bad.dump();
  }
  try {
    int_inverted("1.0");
    FAIL();
  } catch (const ConversionError& e) {
    // The message quotes the refused text in single quotes.
    EXPECT_NE(std::string(e.what()).find("'1.0'"), std::string::npos) << e.what();
  }
}

TEST(Parsers, UpToIntNeverFails) {
  // Only the exact lowercase "up" gives 1. Any other text or non-string gives 0, never an error.
  EXPECT_EQ(up_to_int("up"), 1);
  for (J other : {J("Up"), J("UP"), J("down"), J(""), J(1), J(nullptr)}) EXPECT_EQ(up_to_int(other), 0);
}

TEST(Parsers, DivisionsAreTrueDivisions) {
  EXPECT_EQ(float_div10("215"), 21.5);
  EXPECT_EQ(float_div100("1234"), 12.34);
  EXPECT_EQ(float_div100("1"), 0.01);
  EXPECT_EQ(float_div1000("5"), 0.005);
  EXPECT_EQ(float_div10("-15"), -1.5);
  // Exponents and surrounding spaces are accepted; plain numbers are divided as well.
  EXPECT_EQ(float_div10(" 1e2 "), 10.0);
  EXPECT_EQ(float_div10(215), 21.5);
  // 3 * 0.1 differs from 3 / 10 in the last bit; the division is wanted.
  EXPECT_EQ(float_div10("3"), 0.3);
  // inf, nan and decimal commas are refused even though some number readers take them.
  for (J bad : {J(""), J("abc"), J("inf"), J("nan"), J("1,5"), J(nullptr)})
    EXPECT_THROW(float_div10(bad), ConversionError) << bad.dump();
}

// Found by fuzzing: numbers out of a double's range read as 0, and a long
// number text took seconds (or the whole stack) to check.
TEST(Parsers, FloatingNumbersOutOfRangeAndLongTexts) {
  // A text whose value overflows a double is refused, at any exponent size.
  for (J bad : {J("1e400"), J("1.8e308"), J("-1e400"), J(" 1e999999999999 ")})
    EXPECT_THROW(float_div10(bad), ConversionError) << bad.dump();
  EXPECT_EQ(float_div10("1e-400"), 0.0);  // too small to tell from zero
  // Stays inside the double range, so it divides normally to 1.7e307.
  EXPECT_DOUBLE_EQ(float_div10("1.7e308"), 1.7e307);
  EXPECT_EQ(to_floating_number(" .5 "), 0.5);
  EXPECT_EQ(to_floating_number("5."), 5.0);
  // The mantissa needs at least one digit, and an exponent marker needs digits after it.
  for (J bad : {J("."), J("e5"), J("1e"), J("1e+"), J("--1"), J("1.2.3"), J("+.e1")})
    EXPECT_THROW(to_floating_number(bad), ConversionError) << bad.dump();

  const std::string digits(50000, '7');
  EXPECT_THROW(to_floating_number(digits + "x"), ConversionError);
  // A long run of digits whose only fault is the last character must still be refused.
  EXPECT_THROW(to_floating_number(std::string(16000, '1') + "a"), ConversionError);
  EXPECT_THROW(to_whole_number(digits), ConversionError);  // beyond 64 bits
  EXPECT_THROW(float_div10(digits), ConversionError);       // beyond a double
  // A long fraction rounds to the nearest double, here 0.7777777777777778.
  EXPECT_EQ(to_floating_number("0." + digits), 0.7777777777777778);
}

TEST(Parsers, FailuresAreConversionErrorsWhateverTheBytes) {
  // Texts that are no UTF-8 still give a message, not the JSON writer's own error.
  const J invalid = std::string("6.12\xff");
  // The same invalid string goes in through plain, array and bit-list paths; every one must end as
  // `ConversionError`.
  for (auto call : std::initializer_list<std::function<void()>>{
           [&] { int_mul(invalid, 1); },
           [&] { int_mul(J::array({invalid}), 2); },
           [&] { int_inverted(invalid); },
           [&] { float_div100(invalid); },
           [&] { strdot_to_int_list(J::array({invalid})); },
       }) {
    EXPECT_THROW(call(), ConversionError);
  }
}

TEST(Parsers, StrDatetimeIsLocalTime) {
  // Overwriting TZ and calling `tzset` makes the local-time conversion use that zone. Both
  // instants below then get one hour added.
  setenv("TZ", "Europe/Warsaw", 1);
  tzset();
  auto t = str_datetime("0");
  EXPECT_EQ(t.time_since_epoch(), std::chrono::hours(1));  // 1970-01-01 01:00 in Warsaw
  EXPECT_EQ(str_datetime(" 1700000000 ").time_since_epoch(), std::chrono::seconds(1700000000 + 3600));
  // Past the calendar's years (the last one reaches the end of localtime_r's range).
  for (const char* seconds : {"1.5", "1000000000000000", "-1000000000000000", "67768036000000000"})
    EXPECT_THROW(str_datetime(seconds), ConversionError) << seconds;
  // Clears TZ and calls `tzset` again, so later tests run in the process's default zone.
  unsetenv("TZ");
  tzset();
}

TEST(Parsers, StrintToIntList) {
  struct Case {
    int length;
    J value;
    std::vector<int> bits;
  } cases[] = {
      {8, "5", {1, 0, 1, 0, 0, 0, 0, 0}},
      {8, "300", {0, 0, 1, 1, 0, 1, 0, 0, 1}},
      {4, "0", {0, 0, 0, 0}},
      {4, "-5", {1, 0, 1, 0}},
      {0, "0", {}},
      {6, "63", {1, 1, 1, 1, 1, 1}},
      {6, "64", {0, 0, 0, 0, 0, 0, 1}},
      {2, 3, {1, 1}},
  };
  // The converter gives bits least significant first, padded with zeros to the length. It grows
  // when the value needs more: 300 is 100101100 in binary, nine bits, so length 8 still yields
  // nine entries. -5 gives the same bits as 5. Length 0 with "0" gives an empty list.
  for (const auto& c : cases) EXPECT_EQ(strint_to_int_list(c.length)(c.value), c.bits) << c.value.dump();
  EXPECT_THROW(strint_to_int_list(4)("x"), ConversionError);
}

TEST(Parsers, StrdotToIntList) {
  // Splits on '*', allowing spaces around parts. Empty text, or an empty part between two stars,
  // is refused.
  EXPECT_EQ(strdot_to_int_list("1*0*1"), (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_EQ(strdot_to_int_list("5"), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(strdot_to_int_list("7 * 8"), (std::vector<std::int64_t>{7, 8}));
  EXPECT_THROW(strdot_to_int_list(""), ConversionError);
  EXPECT_THROW(strdot_to_int_list("1**2"), ConversionError);
}

TEST(Parsers, IntMulTruncatesTheBinaryProduct) {
  // The product is taken as a double and truncated toward zero. 0.29 × 100 is 28.999999999999996
  // in binary, giving 28. 1.15 × 100 is 114.99999999999999, giving 114. 2.5 × 3 is 7.5, giving 7.
  EXPECT_EQ(int_mul(0.29, 100), 28);
  EXPECT_EQ(int_mul(1.15, 100), 114);
  EXPECT_EQ(int_mul(2.5, 3), 7);
  EXPECT_EQ(int_mul(-1.5, 1), -1);
  EXPECT_EQ(int_mul(7, 6), 42);
  // Products beyond 64 bits are conversion errors, not wrapped numbers.
  EXPECT_THROW(int_mul(std::int64_t{1} << 62, 4), ConversionError);
  EXPECT_THROW(int_mul(J(std::uint64_t{1} << 63), 1), ConversionError);
  EXPECT_THROW(int_mul(1e300, 1e300), ConversionError);
  // −2^62 × 2 is exactly −2^63, the smallest signed 64-bit value, so it still fits.
  EXPECT_EQ(int_mul(std::int64_t{-1} << 62, 2), std::numeric_limits<std::int64_t>::min());
}

TEST(Parsers, NameList) {
  using V = std::vector<std::string>;
  // Appends start, start+1 and so on to the prefix; start defaults to 1. A "{}" in the prefix
  // takes the number in its place. Zero or negative counts give an empty list.
  EXPECT_EQ(name_list("out", 6, 0), (V{"out0", "out1", "out2", "out3", "out4", "out5"}));
  EXPECT_EQ(name_list("ds", 3), (V{"ds1", "ds2", "ds3"}));
  EXPECT_EQ(name_list("x{}y", 2), (V{"x1y", "x2y"}));
  EXPECT_EQ(name_list("out", 0, 0), V{});
  EXPECT_EQ(name_list("out", -2), V{});
  EXPECT_EQ(name_list("event", 8).back(), "event8");
  // Numbers past the int range are written without wrapping.
  EXPECT_EQ(name_list("n", 3, 2147483646), (V{"n2147483646", "n2147483647", "n2147483648"}));
}

TEST(Parsers, ListMapKeepsOneConverterPerConversion) {
  // `list_map` keeps one converter per conversion function and returns it by reference. Comparing
  // addresses checks that cache.
  const auto& ints = list_map(whole_number);
  EXPECT_EQ(ints(J::array({"1", "2"})), J::array({1, 2}));
  EXPECT_EQ(&ints, &list_map(whole_number));
  EXPECT_NE(&ints, &list_map(floating_number));
  EXPECT_THROW(ints(J::array({"1", "x"})), ConversionError);

  // Concurrent first use still yields a single converter.
  auto conversion = +[](const J& v) { return J(v.dump()); };
  std::vector<const ListConverter*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &list_map(conversion); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
