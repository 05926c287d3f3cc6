#pragma once
// The firmware of an `update --latest` run: each model's latest firmware is
// looked up once, and its file is downloaded afresh once, under a name that
// no other model's file of the run has, so that a device is only ever given
// the file that its own model's lookup named.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace zqtools {

struct OfferedFirmware {
  enum class Kind { found, none, failed };
  Kind kind = Kind::failed;
  std::string version, url;  // found: the record's "name" and "url"
  std::string problem;       // failed: why, in words
};

// Asks the firmware server at fw_url. A server that has nothing for the
// model (404) gives Kind::none; a server that does not answer in time says so
// in words, rather than the HTTP client's "Unexpected request error".
OfferedFirmware look_up_latest_firmware(const std::string& fw_url);

class RunDownloads {
 public:
  explicit RunDownloads(std::filesystem::path directory);

  // Downloads url into the directory: under the URL's file name, or, when
  // another download of this run has taken that name, under the name with
  // "-2", "-3", ... before its extension. The file is written under a
  // temporary name and renamed into place once complete, replacing whatever
  // was there. Absent, with `problem` in words, when that fails.
  std::optional<std::filesystem::path> fetch(const std::string& url, std::string& problem);

 private:
  std::filesystem::path directory_;
  std::mutex mutex_;
  std::set<std::string> taken_;
};

}  // namespace zqtools
