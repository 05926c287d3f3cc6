/*
 * Looks up a model's latest firmware on the firmware server and downloads firmware files for a run
 * into one folder. Both paths go through server_get, which bounds each request by
 * FIRMWARE_SERVER_TIMEOUT, and both turn request failures into words with failure_text, so callers
 * get a problem string rather than an exception. RunDownloads::fetch reserves a file name under
 * its mutex and then downloads outside the lock, so several fetches can download at once. A file
 * reaches its final name only through write_whole_file's rename.
 */
#include "cli/update_firmware.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/firmware.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/text.hpp"

namespace zqtools {
namespace {

namespace fs = std::filesystem;

// The request error in words. A wait for the answer that ran out reaches the
// caller as the client's "Unexpected request error": say what happened.
std::string failure_text(const quorixlib::QuorixRequestError& error) {
  // Rethrowing the stored cause is how its type is inspected; any other cause, or no cause at all,
  // falls through to the client's own message.
  try {
    if (error.cause()) std::rethrow_exception(error.cause());
  } catch (const quorixlib::requests::TransferFailure& failure) {
    if (failure.kind() == quorixlib::requests::TransferFailure::Kind::read_timeout)
      return fmt::format("Timed out (no answer within {:g} s)", quorixlib::FIRMWARE_SERVER_TIMEOUT);
  } catch (...) {
  }
  return error.message();
}

std::optional<quorixlib::requests::QuorixResponse> server_get(const std::string& url) {
  return quorixlib::requests::get(url, std::nullopt, {.timeout = quorixlib::FIRMWARE_SERVER_TIMEOUT});
}

// Writes bytes to path through a new temporary file beside it, renamed into
// place when complete and on disk. Throws std::system_error.
void write_whole_file(const fs::path& path, std::string_view bytes) {
  std::random_device random;
  fs::path temporary;
  int fd = -1;
  // Up to 100 random names are tried. O_EXCL makes open fail with EEXIST rather than reuse an
  // existing file, and only that error earns another try; any other error throws at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = path;
    // The name starts with a dot and sits in the same directory as path, so the final rename stays
    // within one directory; for fw.bin it looks like .fw.bin.part-0000002a.
    temporary.replace_filename(fmt::format(".{}.part-{:08x}", path.filename().string(), random()));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), temporary.string());
  }
  // Every one of the 100 names already existed.
  if (fd < 0) throw std::system_error(EEXIST, std::generic_category(), temporary.string());
  // Closes the descriptor if it is still open, removes the partial temporary file and throws with
  // the final path. The close below sets fd to -1 before its result is checked, so fail does not
  // close it twice.
  auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::system_error(error, std::generic_category(), path.string());
  };
  // write can write fewer bytes than asked; the loop skips past what was written until nothing is
  // left, and retries after a signal interruption.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data is flushed to disk before the file takes its final name.
  if (::fsync(fd) != 0) fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail(errno);
  // rename replaces any file already at path in one step, so path holds either the old file or the
  // complete new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
}

}  // namespace

// A 404 gives Kind::none with no problem. Any other request failure, or a record that cannot be
// read, leaves kind at its default failed with problem set. Only a good record gives found.
OfferedFirmware look_up_latest_firmware(const std::string& fw_url) {
  OfferedFirmware offered;
  std::optional<quorixlib::requests::QuorixResponse> response;
  try {
    response = server_get(fw_url);
  } catch (const quorixlib::QuorixRequestNotFound&) {
    offered.kind = OfferedFirmware::Kind::none;
    return offered;
  } catch (const quorixlib::QuorixRequestError& error) {
    offered.problem = failure_text(error);
    return offered;
  }
  const auto record = quorixlib::read_latest_firmware_record(*response);
  if (!record) {
    offered.problem = record.message;
    return offered;
  }
  offered.kind = OfferedFirmware::Kind::found;
  offered.version = record.value["name"].get<std::string>();
  offered.url = record.value["url"].get<std::string>();
  return offered;
}

RunDownloads::RunDownloads(fs::path directory) : directory_(std::move(directory)) {}

// The name is reserved before the download, so it stays taken for the run even when the download
// fails, and a second fetch of the same URL gets the next suffix.
std::optional<fs::path> RunDownloads::fetch(const std::string& url, std::string& problem) {
  const std::string shown_url = quorixlib::text::escaped(url);
  const auto file_name = quorixlib::firmware_file_name(url);
  if (!file_name) {
    problem = fmt::format("{}: the download address names no file: {}", quorixlib::DOWNLOAD_FAILED_MESSAGE, shown_url);
    return std::nullopt;
  }
  fs::path path;
  {
    std::lock_guard lock(mutex_);
    const fs::path name(*file_name);
    std::string chosen = *file_name;
    // With fw.bin and fw-2.bin taken, n goes 2 then 3 and gives fw-3.bin. Stem and extension split
    // at the last dot, so a.tar.gz becomes a.tar-2.gz.
    for (int n = 2; taken_.contains(chosen); ++n)
      chosen = fmt::format("{}-{}{}", name.stem().string(), n, name.extension().string());
    taken_.insert(chosen);
    path = directory_ / chosen;
  }
  std::optional<quorixlib::requests::QuorixResponse> response;
  try {
    response = server_get(url);
  } catch (const quorixlib::QuorixRequestError& error) {
    problem = fmt::format("{}: {}: {}", quorixlib::DOWNLOAD_FAILED_MESSAGE, shown_url, failure_text(error));
    return std::nullopt;
  }
  std::error_code error;
  // The folder is created only after a successful download, and an existing folder is no error.
  fs::create_directories(directory_, error);
  if (error) {
    problem = fmt::format("cannot create the firmware folder {}: {}", directory_.string(), error.message());
    return std::nullopt;
  }
  try {
    write_whole_file(path, response->_response.content);
  } catch (const std::system_error& e) {
    problem = fmt::format("cannot write the firmware file {}: {}", path.string(), e.code().message());
    return std::nullopt;
  }
  return path;
}

}  // namespace zqtools
