#pragma once
// Text tables of the command line: cells padded with blanks to their column's
// width, counted in characters (not bytes), never cut, joined by "|".
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zqtools {

// One line: each cell followed by blanks up to its width; a longer cell is
// printed whole and shifts the rest of the line.
std::string padded_line(std::span<const std::string_view> cells, std::span<const std::size_t> widths);

// A run of "-" per column, joined by "|".
std::string rule_line(std::span<const std::size_t> widths);

// Header, rule and rows, each line ending in a newline; every column as wide
// as its widest cell (title included). The last cell of a header or row is
// not padded: one long cell there would pad every line with blanks.
std::string fitted_table(const std::vector<std::string>& titles, const std::vector<std::vector<std::string>>& rows);

}  // namespace zqtools
