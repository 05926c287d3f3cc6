#pragma once
// What the service's tests share: free loopback ports, waiting for a condition,
// a temporary folder.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "ports.hpp"

namespace serve_tests {

using zqtest::free_loopback_port;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/zq-serve-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name, const std::string& text) const {
    const std::string where = path + "/" + name;
    std::ofstream(where) << text;
    return where;
  }
  std::string path;
};

}  // namespace serve_tests
