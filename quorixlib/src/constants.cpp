/*
 * Converts device families and firmware update methods to their display texts and back, and builds
 * firmware locations from settings. Each setting is read once, on the first call of its function,
 * and kept for the rest of the program. Because of that caching, settings must be loaded before
 * the first call.
 */
#include "quorixlib/constants.hpp"

#include "quorixlib/settings.hpp"

namespace quorixlib {

std::string_view to_string(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::ZQ: return "ZQ";
    case DeviceFamily::PS: return "PS";
    case DeviceFamily::DCDC: return "DCDC";
    case DeviceFamily::OVPDU: return "ovPDU";
    case DeviceFamily::EM: return "EM";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "?";
}

std::optional<DeviceFamily> device_family_from_text(std::string_view text) {
  // Matches the exact texts from to_string, so case counts: "ovPDU" is found, "OVPDU" gives
  // nullopt.
  for (auto family : {DeviceFamily::ZQ, DeviceFamily::PS, DeviceFamily::DCDC, DeviceFamily::OVPDU, DeviceFamily::EM})
    if (to_string(family) == text) return family;
  return std::nullopt;
}

std::string_view to_string(FWUpdateMethod method) {
  // Any value other than TFTP yields "HTTP".
  return method == FWUpdateMethod::TFTP ? "TFTP" : "HTTP";
}

std::optional<FWUpdateMethod> fw_update_method_from_text(std::string_view text) {
  if (text == "TFTP") return FWUpdateMethod::TFTP;
  if (text == "HTTP") return FWUpdateMethod::HTTP;
  return std::nullopt;
}

const std::string& firmware_server() {
  static const std::string host = settings::text("ZQ_FIRMWARE_SERVER");
  return host;
}

const std::string& maker_website() {
  static const std::string site = settings::text("ZQ_WEBSITE");
  return site;
}

const std::string& ca_bundle() {
  static const std::string file = settings::text("ZQ_CA_BUNDLE");
  return file;
}

const std::string& FW_URL_TEMPLATE() {
  static const std::string url = "https://" + firmware_server() + "/firmware/{}/latest/";
  return url;
}

std::string fw_url_for_tag(std::string_view tag) {
  std::string url = FW_URL_TEMPLATE();
  url.replace(url.find("{}"), 2, tag);
  return url;
}

}  // namespace quorixlib
