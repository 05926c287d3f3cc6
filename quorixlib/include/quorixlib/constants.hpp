#pragma once
// Protocol constants and library settings shared by every unit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorixlib {

// Device families; each member is shown as, and compares equal to, its text.
enum class DeviceFamily { ZQ, PS, DCDC, OVPDU, EM };
std::string_view to_string(DeviceFamily family);
std::optional<DeviceFamily> device_family_from_text(std::string_view text);
inline bool operator==(DeviceFamily family, std::string_view text) { return to_string(family) == text; }

// How firmware reaches a device; each member is shown as its text.
enum class FWUpdateMethod { TFTP, HTTP };
std::string_view to_string(FWUpdateMethod method);
std::optional<FWUpdateMethod> fw_update_method_from_text(std::string_view text);
inline bool operator==(FWUpdateMethod method, std::string_view text) { return to_string(method) == text; }

// The maker's firmware server. The environment variable ZQ_FIRMWARE_SERVER
// overrides the host (a lab or a mirror); it is read once.
inline constexpr std::string_view DEFAULT_FIRMWARE_SERVER = "firmware.solvane.com";
const std::string& firmware_server();

// The maker's website, home of the firmware notes pages. ZQ_WEBSITE overrides it.
inline constexpr std::string_view DEFAULT_MAKER_WEBSITE = "https://www.solvane.com";
const std::string& maker_website();

// A PEM file of the certificate authorities that verified requests trust (a
// lab's or a mirror's own authority): ZQ_CA_BUNDLE, read once. Empty: the
// system's store.
const std::string& ca_bundle();

// Address of the latest-firmware record of one firmware tag: "{}" stands for the tag.
const std::string& FW_URL_TEMPLATE();
std::string fw_url_for_tag(std::string_view tag);

// UDP port of the discovery request and of the bootloader datagram.
inline constexpr std::uint16_t ZQ_UDP_PORT = 30403;
inline constexpr std::string_view ZQ_UDP_DISCOVERY_MSG = "Discovery: Who is out there?";
// The 3-byte datagram that makes a device start its bootloader.
inline constexpr std::string_view ZQ_UDP_BOOTLOADER_MSG{"ZQB", 3};

}  // namespace quorixlib
