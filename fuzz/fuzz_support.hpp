#pragma once
// Shared by the fuzz targets: what every parsed result must allow.
#include <cstdlib>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace zqfuzz {

// A document the library hands on must always write out as JSON (a window
// or `probe --json` does); the JSON writer throws on text that is no UTF-8.
template <class Json>
void must_dump(const Json& value) {
  const std::string text = value.dump();
  if (text.empty()) std::abort();
}

// Ends the run as a finding: an error of a kind the library promises not to throw.
[[noreturn]] inline void foreign(const char* where, const char* what) {
  std::fprintf(stderr, "%s: foreign error: %s\n", where, what);
  std::abort();
}

}  // namespace zqfuzz
