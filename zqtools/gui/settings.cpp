/*
 * Builds the settings in force from fixed defaults and a JSON file, checking each value against
 * the default's type and the files and choices it names. Formatting and comparison both work on a
 * copy without "password", so the password never reaches the file, and a change to it alone is no
 * difference. Writing goes through a synced temporary file that is renamed over the target.
 */
#include "gui/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zqtools::gui {
namespace fs = std::filesystem;

const Settings& DEFAULTS() {
  // A function-local static is built once, on first use. ordered_json keeps this insertion order,
  // and it becomes the key order of the file.
  static const Settings defaults = {
      {"ip_address", "192.168.1.100"},
      {"username", "admin"},
      {"password", "vorpa"},
      {"firmwares", Settings::array()},
      {"firmware", ""},
      {"discovery_sort_by", ""},
      {"discovery_sort_order", ""},
      {"discovery_filter", ""},
      {"geometry", "1048x442+175+175"},
      {"logging_level", "INFO"},
  };
  return defaults;
}

bool is_discovery_column(const std::string& id) {
  static const std::array<const char*, 5> columns = {"ip_address", "name", "mac_address", "family", "version"};
  for (const char* column : columns) {
    if (id == column) return true;
  }
  return false;
}

bool is_sort_order(const std::string& order) { return order == "ascending" || order == "descending"; }

namespace {

bool names_regular_file(const Settings& value) {
  if (!value.is_string()) return false;
  std::error_code error;
  // The error_code overload turns a bad or unreadable path into false instead of an exception.
  return fs::is_regular_file(value.get<std::string>(), error);
}

// Empty when the file is missing or holds no JSON object.
Settings file_object(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Settings::object();
  try {
    Settings parsed = Settings::parse(in);
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
    // Not JSON, or not readable at all (a folder of that name): the defaults serve.
  }
  return Settings::object();
}

}  // namespace

Settings read_settings(const fs::path& file) {
  Settings settings = DEFAULTS();
  const Settings from_file = file_object(file);
  for (const auto& [key, value] : from_file.items()) {
    auto known = DEFAULTS().find(key);
    if (known == DEFAULTS().end()) {
      // operator[] replaces a known key where the defaults put it and appends an unknown one, so
      // the file's extra keys survive after the known ones.
      settings[key] = value;
    } else if (known->type() == value.type()) {
      settings[key] = value;
    }
  }
  if (!names_regular_file(settings["firmware"])) settings["firmware"] = "";
  Settings firmwares = Settings::array();
  // Entries that are not strings, or not existing regular files, are dropped; the rest keep their
  // order.
  for (const auto& path : settings["firmwares"]) {
    if (names_regular_file(path)) firmwares.push_back(path);
  }
  settings["firmwares"] = std::move(firmwares);
  const std::string sort_by = settings["discovery_sort_by"].get<std::string>();
  if (!sort_by.empty() && !is_discovery_column(sort_by)) settings["discovery_sort_by"] = "";
  const std::string sort_order = settings["discovery_sort_order"].get<std::string>();
  if (!sort_order.empty() && !is_sort_order(sort_order)) settings["discovery_sort_order"] = "";
  return settings;
}

namespace {

Settings without_password(const Settings& settings) {
  Settings copy = settings;
  copy.erase("password");
  return copy;
}

}  // namespace

std::string format_settings(const Settings& settings) {
  // Invalid UTF-8 (a path of odd bytes) must not stop the write; it becomes U+FFFD.
  return without_password(settings).dump(2, ' ', true, Settings::error_handler_t::replace);
}

bool settings_differ(const Settings& in_force, const Settings& current) {
  return without_password(in_force) != without_password(current);
}

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

void write_settings(const fs::path& file, const Settings& settings) {
  const std::string text = format_settings(settings);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code made;
  // create_directories reports no error for a folder that already exists; `made` is set only when
  // creating one fails.
  fs::create_directories(folder, made);
  if (made) fail("cannot create the folder", folder, made.value());

  // The temporary file lies in the target's folder so the rename stays within one file system;
  // mkstemp fills in the X's in place.
  std::string temporary = (folder / (file.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) fail("cannot write the settings file", file, errno);
  // mkstemp makes the file private; keep the mode of the file it replaces, else rw-r--r--.
  struct stat old {};
  // The mask 07777 keeps the old file's permission, setuid, setgid and sticky bits.
  fchmod(fd, ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
  std::size_t written = 0;
  int error = 0;
  // write may take fewer bytes than asked, so the loop resumes after the last byte written, and
  // retries after EINTR.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The fsync comes before the rename, so the name never points at data that has not reached the
  // disk. Only the first error met is reported.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed, and the target is left as it was.
  if (error != 0) {
    ::unlink(temporary.c_str());
    fail("cannot write the settings file", file, error);
  }
}

}  // namespace zqtools::gui
