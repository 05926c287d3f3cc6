#pragma once
// The latest firmware of a device: which one the maker's firmware server
// offers for the device's model, fetched into a local firmware directory.
//
// The three operations report every request failure as a result, never as
// an error: a success flag with either a value or a message for the user.
// Only local failures (the firmware directory cannot be created, the file
// cannot be written) reach the caller as exceptions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorixlib/version_probe.hpp"

namespace quorixlib {

// Time-out of each request to the firmware server, in seconds: for the
// connection and for each wait for data.
inline constexpr double FIRMWARE_SERVER_TIMEOUT = 5;

// The message of a firmware file that could not be downloaded; callers that fetch files
// themselves begin theirs with it.
inline constexpr std::string_view DOWNLOAD_FAILED_MESSAGE = "Failed to download file";

// (true, value) or (false, message).
template <class T>
struct FirmwareResult {
  bool ok = false;
  T value{};            // meaningful when ok
  std::string message;  // meaningful when not ok

  explicit operator bool() const { return ok; }
  static FirmwareResult success(T v) { return {true, std::move(v), {}}; }
  static FirmwareResult failure(std::string m) { return {false, T{}, std::move(m)}; }
};

// The latest-firmware record of the firmware server: an object with at least
// the texts "name" (the version) and "url" (where the file is), usually also
// "description" {"en", "pl"} and "date".
using LatestFirmwareCheck = FirmwareResult<nlohmann::ordered_json>;
// The device's VersionInfo completed with "path" (the local firmware file)
// and "new_sw" (the record's "name").
using LatestFirmware = FirmwareResult<VersionInfo>;

struct FirmwareOptions {
  double timeout = FIRMWARE_SERVER_TIMEOUT;  // seconds, per request attempt
};

// The record in the firmware server's answer, or the message that tells what
// the answer lacks.
LatestFirmwareCheck read_latest_firmware_record(const requests::QuorixResponse& response);

// Asks the firmware server for the record at fw_url (absent: the model has
// no firmware on the server). Certificates are always verified.
LatestFirmwareCheck check_for_latest_firmware(const std::optional<std::string>& fw_url,
                                              const FirmwareOptions& options = {});

// Identifies the device, looks up its latest firmware and makes sure the file
// is in firmware_directory: a file of that name already there is used as it
// is, otherwise it is downloaded (the directory is created if need be). An
// absent port stands for a scheme without a port of its own (Flasher::run).
LatestFirmware get_latest_firmware(std::string_view host, std::optional<int> port, std::string_view schema,
                                   std::string_view username, std::string_view password,
                                   const std::filesystem::path& firmware_directory,
                                   const FirmwareOptions& options = {});

// The file name that a download URL gives in the firmware directory: the text
// after its last "/", when that is a plain name (not empty, not "." or "..",
// without a path separator). Absent otherwise.
std::optional<std::string> firmware_file_name(std::string_view download_url);

// Downloads download_url to save_location, creating its directory with all
// missing parents. False when the request fails (nothing is written then).
// The file appears under its name only once it is complete, replacing a file
// of that name. Throws std::filesystem::filesystem_error or std::system_error
// when the directory or the file cannot be written.
bool download_firmware(const std::string& download_url, const std::filesystem::path& save_location,
                       const FirmwareOptions& options = {});

}  // namespace quorixlib
