// Device and server answers through the HTTP client's content handling, in
// both forms: the first byte picks the content type and the form, the rest
// is the body. Every answer parses or is "Cannot parse response".
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/parsers.hpp"

namespace rq = quorixlib::requests;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::optional<std::string> types[] = {"application/json", "text/xml", "text/html",
                                                     "text/xml; charset=windows-1250", std::nullopt};
  const auto& type = types[data[0] % std::size(types)];
  const rq::Form form = (data[0] / 8) % 2 ? rq::Form::asynchronous : rq::Form::blocking;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    rq::Response response;
    response.status_code = 200;
    if (type) response.headers.emplace_back("Content-Type", *type);
    const rq::QuorixResponse result = rq::_handle_content(type, body, std::move(response), form);
    if (result.parsed) {
      zqfuzz::must_dump(*result.parsed);
      // A version answer: the probe reads its versions from the parsed document.
      zqfuzz::must_dump(quorixlib::parse_version(*result.parsed));
    }
  } catch (const quorixlib::QuorixRequestError& error) {
    if (std::string_view(error.what()) != "Cannot parse response") zqfuzz::foreign("_handle_content", error.what());
  } catch (const std::exception& error) {
    zqfuzz::foreign("_handle_content", error.what());
  }
  return 0;
}
