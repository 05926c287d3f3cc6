/*
 * Turns the outcome of each device of an update run into the final report: a table with count
 * lines, or a JSON array. Both readers treat a device still pending as skipped because of an
 * interrupt. Each walks the device list once, in its order, and keeps nothing between calls.
 */
#include "cli/update_report.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/table.hpp"

namespace zqtools {

std::string result_text(const UpdateDevice& d) {
  switch (d.result) {
    case UpdateResult::flashed: return d.unchanged ? "flashed (unchanged)" : "flashed";
    case UpdateResult::up_to_date: return "up to date";
    case UpdateResult::would_flash: return "would flash";
    case UpdateResult::skipped: return "skipped: " + d.reason;
    case UpdateResult::failed: return "failed: " + d.reason;
    case UpdateResult::pending: break;
  }
  // Reached for pending, whose case breaks out of the switch instead of returning.
  return "skipped: interrupted";
}

namespace {

const char* json_result(UpdateResult result) {
  switch (result) {
    case UpdateResult::flashed: return "flashed";
    case UpdateResult::up_to_date: return "up-to-date";
    case UpdateResult::would_flash: return "would-flash";
    case UpdateResult::failed: return "failed";
    // Pending also lands here, so an interrupted device reads "skipped" in JSON as it does in the
    // table.
    default: return "skipped";
  }
}

}  // namespace

std::string report_json(const std::vector<UpdateDevice>& devices) {
  auto list = nlohmann::ordered_json::array();
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  for (const auto& d : devices) {
    nlohmann::ordered_json item;
    item["host"] = d.target.text;
    item["model"] = text_or_null(d.model);
    item["from"] = text_or_null(d.from);
    item["to"] = text_or_null(d.to);
    item["result"] = json_result(d.result);
    // Only skipped, failed and pending get a reason, and pending's is "interrupted" to match
    // result_text. Every other result writes null even when d.reason holds text.
    const bool has_reason = d.result == UpdateResult::skipped || d.result == UpdateResult::failed ||
                            d.result == UpdateResult::pending;
    const std::string reason = d.result == UpdateResult::pending ? "interrupted" : d.reason;
    item["reason"] = has_reason ? nlohmann::ordered_json(reason) : nlohmann::ordered_json(nullptr);
    // Rounded to milliseconds: 1.23456 becomes 1234.56, rounds to 1235, and ends as 1.235.
    item["seconds"] = std::round(d.seconds * 1000) / 1000;
    list.push_back(item);
  }
  return list.dump(2) + "\n";
}

std::string report_table(const std::vector<UpdateDevice>& devices, bool dry_run) {
  std::vector<std::vector<std::string>> rows;
  std::map<UpdateResult, int> counts;
  for (const auto& d : devices) {
    rows.push_back({d.target.text, d.model.value_or("?"), d.from.value_or("-"), d.to.value_or("-"), result_text(d)});
    // Pending is counted as skipped, in step with its "skipped: interrupted" row.
    ++counts[d.result == UpdateResult::pending ? UpdateResult::skipped : d.result];
  }
  std::string text = fitted_table({"HOST", "MODEL", "FROM", "TO", "RESULT"}, rows);
  // operator[] inserts zero for a result never seen, so missing results print as 0.
  if (dry_run) text += fmt::format("{} would flash\n", counts[UpdateResult::would_flash]);
  text += fmt::format("{} flashed, {} up to date, {} skipped, {} failed\n", counts[UpdateResult::flashed],
                      counts[UpdateResult::up_to_date], counts[UpdateResult::skipped], counts[UpdateResult::failed]);
  return text;
}

}  // namespace zqtools
