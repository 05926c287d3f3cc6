/*
 * Builds text tables: fitted_table measures each column in code points over titles and rows, then
 * prints header, rule and rows through padded_line and rule_line.
 */
#include "cli/table.hpp"

#include <algorithm>

#include "quorixlib/text.hpp"

namespace zqtools {

std::string padded_line(std::span<const std::string_view> cells, std::span<const std::size_t> widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line.push_back('|');
    line.append(cells[i]);
    // Widths count characters: a name such as "Biuro-Łódź" takes ten columns, not thirteen bytes.
    const std::size_t shown = quorixlib::text::code_points(cells[i]);
    // A cell beyond the given widths, or already at its width, gets no blanks; fitted_table relies
    // on this to leave the last column unpadded.
    if (i < widths.size() && shown < widths[i]) line.append(widths[i] - shown, ' ');
  }
  return line;
}

std::string rule_line(std::span<const std::size_t> widths) {
  std::string line;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i) line.push_back('|');
    line.append(widths[i], '-');
  }
  return line;
}

std::string fitted_table(const std::vector<std::string>& titles, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& title : titles) widths.push_back(quorixlib::text::code_points(title));
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], quorixlib::text::code_points(row[i]));
  auto line = [&](const std::vector<std::string>& texts) {
    const std::vector<std::string_view> cells(texts.begin(), texts.end());
    // first(size - 1) drops the last width, so the last cell is never padded, while the rule line
    // still uses every width.
    return padded_line(cells, std::span<const std::size_t>(widths).first(widths.empty() ? 0 : widths.size() - 1)) +
           "\n";
  };
  std::string table = line(titles) + rule_line(widths) + "\n";
  for (const auto& row : rows) table += line(row);
  return table;
}

}  // namespace zqtools
