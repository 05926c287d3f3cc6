// Device documents through the processing of every model: the HTTP client's
// content handling in either form, then the key table and the parser hooks of
// one of the 13 models, with versions that steer its steps, for one of the
// paths the models read or command.
//
// Input: byte 0 picks the model (in DEVICE_MODELS order), byte 1 the path,
// byte 2 the content type (bits 0-1), the form (bit 2), whether mapped keys
// are removed (bit 3) and whether two documents follow (bit 4), byte 3 the
// hardware (bits 0-2) and software version (bits 3-7); the rest is the body.
// Two documents are split at the first NUL byte and read in turn by the same
// object, so that the second sees what the first taught it (negations).
//
// A read ends with a document that writes out as JSON and whose texts
// escape to one line, or with the errors the library promises for a bad
// document: "Cannot parse response", a ConversionError or a
// QuorixDocumentError that names the document's path.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/requests.hpp"
#include "quorixlib/text.hpp"

namespace {

namespace rq = quorixlib::requests;
using quorixlib::Document;

// Every path a model reads, commands, or probes with; gen2 treats two of them
// specially ("/st2.xml", "/board.xml").
constexpr const char* kPaths[] = {
    "/st0.xml",
    "/board.xml",
    "/st2.xml",
    "/outs.cgi?out0=1",
    "/ind.cgi?ds=0",
    "/xml/stat.xml",
    "/json/outputs.json",
    "/json/inputs.json",
    "/json/all.json",
    "/json/pwmpid.json",
    "/json/events_per.json",
    "/json/dsi2c.json",
    "/stm.cgi?dswrite=0",
    "/inpa.cgi?sensor=15",
    "/api/v1/read/set/?generalConfig",
    "/api/v1/read/set/?generalConfig&networkConfig",
    // Settings before status, as get_all reads them (two-document inputs take the next path).
    "/api/v1/read/set/?generalConfig&outConfig&powerConfig&networkConfig",
    "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&pwmValues&iAValues&dsValues&i2cValues"
    "&otherSensorsValues&diffValues&iDValues&powerValues&mrValues&varValues",
    "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&dsValues&i2cValues&diffValues"
    "&iDValues&powerValues&varValues",
    "/api/v1/read/status/?boardValues&statusValues&timeValues&dsValues&i2cValues&otherSensorsValues"
    "&diffValues&mrValues&varValues",
    "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&dsValues&i2cValues"
    "&otherSensorsValues&diffValues&powerValues&mrValues&varValues&meterValues",
    "/api/v1/read/status/?dsValues",
    "/api/v1/save/?out1=1",
};
// Versions that steer the steps: the gates at 1.22b, 1.31, 1.33, 1.49 and
// 1.50, the five-socket Plugrid, the suffixes, and none at all.
constexpr const char* kHardware[] = {"2.0", "2.5", "3.0", "3.5", "3.9", "4.0", "1.0", ""};
constexpr const char* kSoftware[] = {"3.18", "6.12a", "6.15", "1.20", "1.22b", "1.31", "1.32", "1.40",
                                     "1.49", "1.50",  "1.60", "1.60ps", "1.50dcdc", "1.2", "1.2ovPDU",
                                     "1.2mini", "1.0EM", ""};
constexpr const char* kTypes[] = {"application/json", "text/xml", "text/html", "text/xml; charset=windows-1250"};

// The texts of a document, escaped as the command line prints them, hold no
// control character: one entry stays one line.
void must_escape_to_one_line(const Document& value) {
  auto check = [](std::string_view text) {
    for (unsigned char c : quorixlib::text::escaped(text))
      if (c < 0x20 || c == 0x7F) zqfuzz::foreign("escaped", "a control character survived escaping");
  };
  if (value.is_string()) check(value.get_ref<const std::string&>());
  if (value.is_object())
    for (const auto& [key, element] : value.items()) {
      check(key);
      must_escape_to_one_line(element);
    }
  if (value.is_array())
    for (const auto& element : value) must_escape_to_one_line(element);
}

// One answer through the client's content handling and the model's processing.
void read(quorixlib::DeviceModel& model, const std::string& path, const char* type, rq::Form form,
          bool remove_mapped_keys, std::string_view body) {
  std::optional<rq::QuorixResponse> response;
  try {
    rq::Response raw;
    raw.status_code = 200;
    raw.headers.emplace_back("Content-Type", type);
    // The asynchronous client hands on the media type without parameters.
    std::string_view given(type);
    if (form == rq::Form::asynchronous) given = given.substr(0, given.find(';'));
    response = rq::_handle_content(std::string(given), body, std::move(raw), form);
  } catch (const quorixlib::QuorixRequestError& error) {
    if (std::string_view(error.what()) != "Cannot parse response") zqfuzz::foreign("_handle_content", error.what());
    return;
  }
  // As the model's get does: an answer without a document of keys is an empty one.
  Document data = response->parsed && response->parsed->is_object() ? std::move(*response->parsed)
                                                                       : Document::object();
  data["_ping"] = 1.5;
  const std::string named = " of " + quorixlib::text::escaped(path) + ": ";
  try {
    model._get(data, path, {}, remove_mapped_keys);
  } catch (const quorixlib::ConversionError& error) {
    if (std::string_view(error.what()).find(named) == std::string_view::npos)
      zqfuzz::foreign("conversion error without its path", error.what());
    return;
  } catch (const quorixlib::QuorixDocumentError& error) {
    if (std::string_view(error.what()).find(named) == std::string_view::npos)
      zqfuzz::foreign("document error without its path", error.what());
    return;
  } catch (const std::exception& error) {
    zqfuzz::foreign("_get", error.what());
  }
  zqfuzz::must_dump(data);
  must_escape_to_one_line(data);
  zqfuzz::must_dump(model._context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto& models = quorixlib::DEVICE_MODELS();
  const auto& entry = models[data[0] % models.size()];
  const std::size_t path_index = data[1] % std::size(kPaths);
  const char* type = kTypes[data[2] & 3];
  const rq::Form form = data[2] & 4 ? rq::Form::asynchronous : rq::Form::blocking;
  const bool remove_mapped_keys = data[2] & 8;
  const bool two = data[2] & 16;
  const std::string hardware = kHardware[data[3] & 7];
  const std::string software = kSoftware[(data[3] >> 3) % std::size(kSoftware)];
  std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);

  std::unique_ptr<quorixlib::DeviceModel> model;
  try {
    model = entry.model_class.create({.host = "127.0.0.1", .hardware_version = hardware, .software_version = software});
  } catch (const std::exception& error) {
    zqfuzz::foreign("create", error.what());
  }
  if (two) {
    const auto split = body.find('\0');
    const std::string_view first = body.substr(0, split);
    read(*model, kPaths[path_index], type, form, remove_mapped_keys, first);
    body = split == std::string_view::npos ? std::string_view() : body.substr(split + 1);
    // The second document: the next path, as get_all reads them one after another.
    read(*model, kPaths[(path_index + 1) % std::size(kPaths)], type, form, remove_mapped_keys, body);
  } else {
    read(*model, kPaths[path_index], type, form, remove_mapped_keys, body);
  }
  return 0;
}
