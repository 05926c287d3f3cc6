/*
 * Builds firmware fixtures for tests: a file of seeded pseudo-random bytes in a fresh mkdtemp
 * folder, or a scratch folder whose "served" subfolder holds such files. Both objects remove their
 * folder recursively when destroyed, and sha256_hex gives the digest tests compare against.
 */
#include "firmware_file.hpp"

#include <openssl/evp.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace zqtest {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// EVP_Digest fills length bytes (32 for SHA-256); each is printed as two lower-case hex digits,
// giving 64 characters.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

FirmwareFile::FirmwareFile(std::size_t size, const std::string& name) {
  char pattern[] = "/tmp/zq-fw-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
  folder_ = pattern;
  path_ = folder_ / name;
  // Seeding by size alone makes equal sizes give byte-for-byte equal files; only the low byte of
  // each 32-bit draw is kept.
  std::mt19937 random(static_cast<unsigned>(size));
  bytes_.resize(size);
  for (auto& byte : bytes_) byte = static_cast<char>(random() & 0xFF);
  std::ofstream(path_, std::ios::binary).write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
}

FirmwareFile::~FirmwareFile() {
  // The error_code overload reports failures into ignored instead of throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

ServedFolder::ServedFolder() {
  char pattern[] = "/tmp/zq-served-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
  std::filesystem::create_directories(served());
}

ServedFolder::~ServedFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ServedFolder::serve(const std::string& name, std::size_t size) const {
  std::string bytes(size, '\0');
  // The seed is size plus name length, so two names of equal length with equal sizes get identical
  // bytes.
  std::mt19937 random(static_cast<unsigned>(size + name.size()));
  for (auto& b : bytes) b = static_cast<char>(random());
  std::ofstream(served() / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

}  // namespace zqtest
