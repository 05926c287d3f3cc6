/*
 * UTF-8 checking, repair and escaping, plus case operations that touch only ASCII A to Z so
 * multibyte characters pass unchanged. The three UTF-8 functions share character_at, which accepts
 * only well-formed sequences. valid_utf8 and is_valid_utf8 also skip ASCII runs with ascii_end
 * before calling it. code_points counts without validating, so its count is exact only for valid
 * input.
 */
#include "quorixlib/text.hpp"

#include <cstdint>
#include <cstring>

namespace quorixlib::text {
namespace {

// Appended once per broken sequence, however many bytes that sequence spans.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where the run of ASCII bytes from `i` ends. Nearly all that devices send is
// ASCII, so it is passed over eight bytes at a time.
std::size_t ascii_end(std::string_view in, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::uint64_t word = 0; i + sizeof word <= in.size(); i += sizeof word) {
    // Copying avoids an unaligned read; a word with any high bit set stops the fast loop and the
    // byte loop finds the exact byte, e.g. for "abcdefgh" followed by two non-ASCII bytes it
    // returns 8.
    std::memcpy(&word, in.data() + i, sizeof word);
    if (word & kHighBits) break;
  }
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) ++i;
  return i;
}

// The length of the valid UTF-8 character at `i`, or 0 when the bytes there do
// not form one; then `broken_end` is where the broken sequence ends.
std::size_t character_at(std::string_view in, std::size_t i, std::size_t& broken_end) {
  const auto c = static_cast<unsigned char>(in[i]);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  // Narrowing the second byte's range rejects overlong forms (E0, F0), surrogates (ED) and values
  // past U+10FFFF (F4); C0, C1 and F5 to FF never start a character.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    length = 3;
  } else if (c == 0xED) {
    length = 3, high = 0x9F;
  } else if (c == 0xF0) {
    length = 4, low = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    length = 4;
  } else if (c == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    broken_end = i + 1;  // a stray continuation byte or a byte that never starts a character
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 1; k < length; ++k, ++j) {
    if (j >= in.size()) {
      broken_end = j;
      return 0;
    }
    const auto b = static_cast<unsigned char>(in[j]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
      // The offending byte is not consumed, so it is examined again as a possible start: a
      // three-byte lead, one valid continuation, then "A" gives one replacement followed by "A".
      broken_end = j;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto begin = text.find_first_not_of(chars);
  // Empty text, or text made only of `chars`, gives an empty view.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a `with` containing `what` cannot loop:
  // replacing "a" by "aa" in "aa" gives "aaaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// With any choice other than replace, broken sequences are dropped without a mark.
std::string valid_utf8(std::string_view in, InvalidUtf8 invalid) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (const std::size_t end = ascii_end(in, i); end > i) {
      out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t broken_end = i;
    if (const std::size_t length = character_at(in, i, broken_end)) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      if (invalid == InvalidUtf8::replace) out.append(kReplacement);
      i = broken_end;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view in) {
  std::size_t i = 0;
  while ((i = ascii_end(in, i)) < in.size()) {
    std::size_t broken_end = i;
    const std::size_t length = character_at(in, i, broken_end);
    if (!length) return false;
    i += length;
  }
  return true;
}

// Makes text safe to show on one line: backslash is doubled so escapes stay unambiguous, and each
// byte of a broken sequence becomes \xHH, e.g. a lone 0xFF gives "\xFF".
std::string escaped(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [](std::string& out, unsigned value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t broken_end = i;
    const std::size_t length = character_at(in, i, broken_end);
    if (length == 0) {
      for (; i < broken_end; ++i) {
        out += "\\x";
        hex(out, static_cast<unsigned char>(in[i]), 2);
      }
      continue;
    }
    const auto c = static_cast<unsigned char>(in[i]);
    if (length == 1) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            hex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      // C1 controls (U+0080..U+009F) and U+2028/U+2029 end lines for some readers.
      const auto b1 = static_cast<unsigned char>(in[i + 1]);
      const bool c1 = length == 2 && c == 0xC2 && b1 <= 0x9F;
      const bool separator = length == 3 && c == 0xE2 && b1 == 0x80 &&
                             (static_cast<unsigned char>(in[i + 2]) == 0xA8 || static_cast<unsigned char>(in[i + 2]) == 0xA9);
      if (c1) {
        out += "\\u00";
        hex(out, b1, 2);
      } else if (separator) {
        out += "\\u202";
        hex(out, static_cast<unsigned char>(in[i + 2]) == 0xA8 ? 8 : 9, 1);
      } else {
        out.append(in.substr(i, length));
      }
    }
    i += length;
  }
  return out;
}

std::size_t code_points(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace quorixlib::text
