#pragma once
// Small text helpers shared by the library, the program and the device lab.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorixlib::text {

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// `text` without leading and trailing characters from `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);
// ASCII letters in lower case; other bytes unchanged.
std::string to_lower(std::string_view text);
// Equal when compared ASCII letters without regard to case.
bool iequals(std::string_view a, std::string_view b);
// Every `what` in `text` replaced by `with`, left to right; replaced text is not searched again.
void replace_all(std::string& text, std::string_view what, std::string_view with);

// What becomes of a byte sequence that is not UTF-8 (overlong forms,
// surrogates, code points above U+10FFFF, truncated or stray bytes). A broken
// sequence counts up to the byte that breaks it, which is then read again as
// the start of the next character.
enum class InvalidUtf8 { drop, replace /* by U+FFFD, once per broken sequence */ };
// Valid UTF-8 from any bytes.
std::string valid_utf8(std::string_view bytes, InvalidUtf8 invalid);
bool is_valid_utf8(std::string_view bytes);
// The number of characters (code points) of valid UTF-8 text.
std::size_t code_points(std::string_view utf8);

// Text from a device or a user, written so that it stays on one line and
// shows what it holds: a backslash as \\, line feed, carriage return and tab
// as \n, \r and \t, any other control character (C0, DEL, C1) and the line
// and paragraph separators as \xHH or \uHHHH, a byte that is no UTF-8 as
// \xHH. Every other character, letters outside ASCII included, stays.
std::string escaped(std::string_view text);

}  // namespace quorixlib::text
