/*
 * Finds, checks and fetches a device's latest firmware. get_latest_firmware asks the device for
 * its version record and takes its "fw_url" entry. check_for_latest_firmware fetches the JSON
 * record at that address, which read_latest_firmware_record accepts only as an object with text
 * "url" and "name". The last path part of "url" names a file in the firmware directory. An
 * existing regular file there is reused; otherwise download_firmware fetches it and stores it
 * through a temporary file that is renamed into place. On success the version record gains "path"
 * and "new_sw".
 */
#include "quorixlib/firmware.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "quorixlib/constants.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/text.hpp"
#include "requests_internal.hpp"

namespace quorixlib {
namespace {

namespace fs = std::filesystem;

// A URL in the form the HTTP client logs it (no user information, no query).
std::string shown(std::string_view url) { return requests::detail::loggable_url(url); }

constexpr std::string_view kNoInformation = "Cannot get information about latest firmware";

std::string no_firmware_url_message() {
  return fmt::format("Cannot get firmware files for this device directly. You can look for it at {}.",
                     maker_website());
}

// A new file beside `target`, under a name no download uses: a hidden name
// that ends in ".part" plus a random suffix.
std::pair<fs::path, int> create_temporary(const fs::path& target) {
  std::random_device random;
  // Each try draws a new random suffix. A name collision leads to another try, and after 100
  // collisions the call gives up with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = target;
    // For a target "fw.bin" this gives ".fw.bin.part-" followed by the random number, zero-padded
    // to at least eight hex digits.
    candidate.replace_filename(fmt::format(".{}.part-{:08x}", target.filename().string(), random()));
    // O_EXCL makes the call fail when the name already exists, so an existing file is never opened
    // or overwritten.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {candidate, fd};
    // Any error other than a collision ends the search at once.
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + candidate.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot create a temporary file beside " + target.string());
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    // write may store fewer bytes than asked. The loop drops the written prefix and goes on, and
    // retries a call interrupted by a signal.
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // On disk before the rename, so that a crash cannot leave an empty or
  // partial file under the firmware's name.
  if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

// Writes bytes to path through a temporary file that is renamed into place
// only when complete: the firmware directory never holds a partial file
// under a firmware's name, which a later lookup would take as downloaded.
void write_complete_file(const fs::path& path, std::string_view bytes) {
  auto [temporary, fd] = create_temporary(path);
  try {
    write_all(fd, bytes, temporary);
    // fd is set to -1 before the throw, so the catch block does not close the descriptor a second
    // time.
    if (::close(fd) != 0) {
      fd = -1;
      throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
    }
    fd = -1;
    // The temporary file sits in the same directory as path, so a single rename puts it in place
    // and replaces any file already there.
    fs::rename(temporary, path);
  } catch (...) {
    // On any failure the descriptor is closed if still open and the temporary file is deleted,
    // ignoring errors, before the original exception goes on.
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace

std::optional<std::string> firmware_file_name(std::string_view download_url) {
  // Takes the text after the last '/', or the whole string when there is none. For example,
  // ".../fw/abc.bin" gives "abc.bin", and ".../fw/" gives an empty name and so no name.
  auto slash = download_url.rfind('/');
  std::string name(slash == std::string_view::npos ? download_url : download_url.substr(slash + 1));
  // Joined to the firmware directory, "." or ".." would name that directory or its parent rather
  // than a file.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // A backslash separates paths elsewhere; a NUL would cut the name short.
  if (name.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return std::nullopt;
  return name;
}

LatestFirmwareCheck read_latest_firmware_record(const requests::QuorixResponse& response) {
  // The lookup needs "url" and "name" as texts; anything else the server sends
  // (an error page, JSON under a content type with parameters, which the
  // client leaves unparsed) is reported as what it lacks.
  const auto& parsed = response.parsed;
  // The failure names the response's Content-Type, made valid UTF-8 by replacement, or "none" when
  // the header is absent.
  if (!parsed || !parsed->is_object()) {
    return LatestFirmwareCheck::failure(
        fmt::format("Invalid answer from the firmware server: not a JSON object (content type: {})",
                    text::valid_utf8(response._response.header("Content-Type").value_or("none"),
                                     text::InvalidUtf8::replace)));
  }
  // Both keys are checked, so one message names every lack. When neither key is present, it reads:
  // no text "url" and "name".
  std::vector<std::string> missing;
  for (const char* key : {"url", "name"}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) missing.push_back(fmt::format("\"{}\"", key));
  }
  if (!missing.empty())
    return LatestFirmwareCheck::failure(
        fmt::format("Invalid answer from the firmware server: no text {}", fmt::join(missing, " and ")));
  return LatestFirmwareCheck::success(*parsed);
}

LatestFirmwareCheck check_for_latest_firmware(const std::optional<std::string>& fw_url,
                                              const FirmwareOptions& options) {
  // Without a firmware address no request is made, and the message points to the maker's website.
  if (!fw_url) return LatestFirmwareCheck::failure(no_firmware_url_message());
  std::optional<requests::QuorixResponse> response;
  try {
    // Only request errors become a failure here; any other exception reaches the caller.
    response = requests::get(*fw_url, std::nullopt, {.timeout = options.timeout});
  } catch (const QuorixRequestError& error) {
    logger(LogComponent::firmware).debug("Latest-firmware lookup at {} failed: {}", shown(*fw_url), error.what());
    return LatestFirmwareCheck::failure(error.message());
  }
  LatestFirmwareCheck record = read_latest_firmware_record(*response);
  if (!record) logger(LogComponent::firmware).debug("Latest-firmware lookup at {}: {}", shown(*fw_url), record.message);
  return record;
}

LatestFirmware get_latest_firmware(std::string_view host, std::optional<int> port, std::string_view schema,
                                   std::string_view username, std::string_view password,
                                   const fs::path& firmware_directory, const FirmwareOptions& options) {
  // With no port given, the port comes from port_or_default for the schema.
  std::optional<VersionInfo> info = get_version(host, {.port = requests::port_or_default(port, schema),
                                                       .schema = std::string(schema),
                                                       .username = std::string(username),
                                                       .password = std::string(password)});
  if (!info) return LatestFirmware::failure(std::string(kNoInformation));

  std::optional<std::string> fw_url;
  // fw_url is set only when the entry exists and is a string; otherwise the check reports that no
  // firmware address is known.
  if (auto it = info->data.find("fw_url"); it != info->data.end() && it->is_string()) fw_url = it->get<std::string>();
  LatestFirmwareCheck latest = check_for_latest_firmware(fw_url, options);
  if (!latest) return LatestFirmware::failure(std::move(latest.message));

  // read_latest_firmware_record accepts a record only when "url" is text, so this get finds a
  // string.
  const std::string url = latest.value["url"].get<std::string>();
  std::optional<std::string> file_name = firmware_file_name(url);
  if (!file_name) {
    logger(LogComponent::firmware).warn("The firmware's download address {} names no file", shown(url));
    return LatestFirmware::failure(std::string(DOWNLOAD_FAILED_MESSAGE));
  }
  const fs::path path = firmware_directory / *file_name;
  // A regular file under that name counts as already downloaded and is not fetched again;
  // write_complete_file keeps partial files from ever holding that name.
  if (fs::is_regular_file(path)) {
    logger(LogComponent::firmware).info("Firmware {} is already in {}", *file_name, firmware_directory.string());
  } else if (!download_firmware(url, path, options)) {
    return LatestFirmware::failure(std::string(DOWNLOAD_FAILED_MESSAGE));
  }
  // The caller finds the local file's path and the firmware's "name" in the returned version
  // record.
  info->data["path"] = path.string();
  info->data["new_sw"] = latest.value["name"];
  return LatestFirmware::success(std::move(*info));
}

// Returns false only when the request fails. Errors from creating directories or writing the file
// are thrown to the caller.
bool download_firmware(const std::string& download_url, const fs::path& save_location,
                       const FirmwareOptions& options) {
  std::optional<requests::QuorixResponse> response;
  try {
    logger(LogComponent::firmware).info("Downloading {} to {}", shown(download_url), save_location.string());
    response = requests::get(download_url, std::nullopt, {.timeout = options.timeout});
  } catch (const QuorixRequestError& error) {
    logger(LogComponent::firmware).warn("Download of {} failed: {}", shown(download_url), error.what());
    return false;
  }
  if (save_location.has_parent_path()) fs::create_directories(save_location.parent_path());
  write_complete_file(save_location, response->_response.content);
  return true;
}

}  // namespace quorixlib
