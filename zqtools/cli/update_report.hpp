#pragma once
// What became of each device of an `update` run, and the report at its end:
// a table with a count line, or one JSON array.
#include <optional>
#include <string>
#include <vector>

#include "cli/update_plan.hpp"
#include "quorixlib/version_probe.hpp"

namespace zqtools {

enum class UpdateResult { pending, flashed, up_to_date, would_flash, skipped, failed };

// One device of the run.
struct UpdateDevice {
  PlannedHost target;
  std::optional<quorixlib::VersionInfo> info;  // what its probe found
  std::optional<std::string> model, from, to;
  UpdateResult result = UpdateResult::pending;
  std::string reason;      // skipped or failed: why
  bool unchanged = false;  // flashed, and back with the version it had before
  double seconds = 0;
};

// "flashed", "flashed (unchanged)", "up to date", "would flash", "skipped: REASON", "failed: REASON";
// a device still pending was stopped by an interrupt: "skipped: interrupted".
std::string result_text(const UpdateDevice& device);

// The table (HOST, MODEL, FROM, TO, RESULT) and the count line; a dry run
// adds "N would flash" before it.
std::string report_table(const std::vector<UpdateDevice>& devices, bool dry_run);

// One JSON array, an object per device with host, model, from, to, result,
// reason and seconds.
std::string report_json(const std::vector<UpdateDevice>& devices);

}  // namespace zqtools
