/*
 * Orders two version texts by reading the leading run of digits and dots in up to two ways, and
 * gives a verdict only when every reading agrees. number_groups splits that run into digit groups
 * or rejects it. compare_whole compares digit strings of any length by value. compare_dotted and
 * compare_decimal are the two readings, and order_versions combines them. unclear_versions_reason
 * runs the same checks again to say in words why no order came out.
 */
#include "cli/version_order.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "quorixlib/text.hpp"

namespace zqtools {
namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The leading run of digits and dots, when it has the form digits(.digits)*
// and what follows is neither.
std::optional<std::vector<std::string_view>> number_groups(std::string_view text) {
  // end stops at the first character that is neither digit nor dot: "1.60ps" gives the run "1.60"
  // and the groups "1" and "60".
  std::size_t end = 0;
  while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
  const std::string_view run = text.substr(0, end);
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = run.find('.', start);
    const std::string_view group = run.substr(start, dot == std::string_view::npos ? run.size() - start : dot - start);
    if (group.empty()) return std::nullopt;  // "", ".5", "1.", "1..2"
    groups.push_back(group);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return groups;
}

// Whole numbers of any length compared by value, without overflow.
int compare_whole(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Leading zeros are dropped down to one digit, so "000" becomes "0". After that the longer digit
  // string is the larger, and strings of equal length compare as text, which matches numeric
  // order. Example: "007" against "10" is "7" against "10", and the shorter one gives -1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Decimal reading: integer part by value, then the fraction's digits (trailing zeros do not count).
int compare_decimal(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (const int c = compare_whole(a[0], b[0]); c != 0) return c;
  // Only the first two groups are read, since order_versions calls this only when neither text has
  // more than two. A missing fraction is empty, so "1" equals "1.0".
  std::string_view fa = a.size() > 1 ? a[1] : "", fb = b.size() > 1 ? b[1] : "";
  while (!fa.empty() && fa.back() == '0') fa.remove_suffix(1);
  while (!fb.empty() && fb.back() == '0') fb.remove_suffix(1);
  // With trailing zeros dropped, comparing fraction digits as text compares them as decimal
  // fractions: "10" becomes "1", and "1" < "9", so 1.10 < 1.9.
  const int c = fa.compare(fb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Dotted reading: group by group, a missing group counting as 0.
int compare_dotted(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    // Example: for 1.10 against 1.9, "1" equals "1", then "10" > "9" by value, so the result is 1.
    const int c = compare_whole(k < a.size() ? a[k] : "0", k < b.size() ? b[k] : "0");
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace

VersionOrder order_versions(std::string_view device, std::string_view offered) {
  if (device == offered) return VersionOrder::same;
  const auto a = number_groups(device), b = number_groups(offered);
  if (!a || !b) return VersionOrder::unclear;
  // The dotted reading always counts, and the decimal one only when neither text has more than one
  // dot. "1.10" against "1.9" gets 1 and -1, which is unclear. "1.2.3" against "1.3" gets only the
  // dotted -1, which is older.
  std::vector<int> verdicts{compare_dotted(*a, *b)};
  if (a->size() <= 2 && b->size() <= 2) verdicts.push_back(compare_decimal(*a, *b));
  auto all = [&](int v) {
    for (int verdict : verdicts)
      if (verdict != v) return false;
    return true;
  };
  if (all(-1)) return VersionOrder::older;
  if (all(1)) return VersionOrder::newer;
  // Reached, for example, by "6.12a" against "6.12": the texts differ, but both runs read "6.12".
  if (all(0)) return VersionOrder::equal;
  return VersionOrder::unclear;
}

std::string unclear_versions_reason(std::string_view device, std::string_view offered) {
  const std::string a = quorixlib::text::escaped(device), b = quorixlib::text::escaped(offered);
  // The checks follow order_versions: a text without a version number first, then equal numbers.
  // Any other case gets the wording about readings that disagree.
  if (!number_groups(device) || !number_groups(offered))
    return fmt::format("cannot tell whether version {} is older than {}: not both are version numbers", a, b);
  if (order_versions(device, offered) == VersionOrder::equal)
    return fmt::format("cannot tell whether version {} is older than {}: the numbers are equal, the texts are not", a, b);
  return fmt::format("cannot tell whether version {} is older than {}: as decimals and as dotted numbers they order "
                     "differently",
                     a, b);
}

}  // namespace zqtools
