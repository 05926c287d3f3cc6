#pragma once
// Firmware files for tests: random bytes in a folder of their own, and the
// SHA-256 that zqsim reports for what a device received.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zqtest {

// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// A file of `size` random bytes (seeded by the size, so equal sizes give equal
// files), removed with its folder when the object goes.
class FirmwareFile {
 public:
  explicit FirmwareFile(std::size_t size, const std::string& name = "firmware.bin");
  ~FirmwareFile();
  FirmwareFile(const FirmwareFile&) = delete;
  FirmwareFile& operator=(const FirmwareFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& bytes() const { return bytes_; }
  std::string sha256() const { return sha256_hex(bytes_); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::filesystem::path folder_, path_;
  std::string bytes_;
};

// A scratch folder of its own under /tmp, holding the files a firmware server offers ("served")
// and the firmware folders of the client beside them; removed with everything in it when the
// object goes.
class ServedFolder {
 public:
  ServedFolder();
  ~ServedFolder();
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path served() const { return path_ / "served"; }
  // A file of `size` random bytes (seeded by its size and name) offered by the server; returns
  // its bytes.
  std::string serve(const std::string& name, std::size_t size) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zqtest
