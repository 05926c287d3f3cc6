// The catalogue: any pair of version texts names a model or "?", and a
// software version gives a hardware version or the empty text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "quorixlib/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const std::string hw = input.substr(0, split);
  const std::string sw = split == std::string::npos ? std::string() : input.substr(split + 1);
  try {
    quorixlib::detect_version(sw);
    quorixlib::get_device_info(hw, sw);
    quorixlib::get_device_info(std::nullopt, sw);
    quorixlib::get_device_info(hw, std::nullopt);
    zqfuzz::must_dump(quorixlib::get_device_info_dict(hw, sw));
  } catch (const std::exception& error) {
    zqfuzz::foreign("catalogue", error.what());
  }
  return 0;
}
