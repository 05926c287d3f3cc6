// Discovery answers: any datagram gives a record or none, never an error, and
// the record's texts are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorixlib/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  try {
    if (auto record = quorixlib::DiscoveryHandler::handle(datagram, "192.168.1.50", "192.168.1.10"))
      zqfuzz::must_dump(record->to_json());
  } catch (const std::exception& error) {
    zqfuzz::foreign("DiscoveryHandler::handle", error.what());
  }
  return 0;
}
