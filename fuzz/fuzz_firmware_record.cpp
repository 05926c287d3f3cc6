// The firmware server's latest-firmware record: a record with a usable file
// name, or a message for the user.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/firmware.hpp"
#include "quorixlib/requests.hpp"

namespace rq = quorixlib::requests;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    rq::Response response;
    response.headers.emplace_back("Content-Type", "application/json");
    const auto answer = rq::_handle_content("application/json", body, std::move(response), rq::Form::blocking);
    const auto record = quorixlib::read_latest_firmware_record(answer);
    if (record) {
      quorixlib::firmware_file_name(record.value["url"].get<std::string>());
      zqfuzz::must_dump(record.value);
    } else if (record.message.empty()) {
      zqfuzz::foreign("read_latest_firmware_record", "a failure without a message");
    }
  } catch (const quorixlib::QuorixRequestError&) {
    // "Cannot parse response": the lookup reports that message.
  } catch (const std::exception& error) {
    zqfuzz::foreign("latest-firmware record", error.what());
  }
  return 0;
}
