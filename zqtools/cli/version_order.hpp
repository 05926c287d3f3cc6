#pragma once
// Whether a device's software is older or newer than a firmware on offer.
// Version texts ("1.49", "1.10", "6.12a", "1.2mini") can be read in more than
// one way: as a decimal number (1.10 = 1.1 < 1.9) or as whole numbers
// separated by dots (1.10 > 1.9). A verdict is given only where every reading
// that fits both texts agrees; the `update` and `latest` commands share it.
#include <string>
#include <string_view>

namespace zqtools {

enum class VersionOrder {
  same,     // the texts are equal
  older,    // every fitting reading says the device's version is older
  newer,    // every fitting reading says it is newer
  equal,    // every fitting reading says equal, though the texts differ ("6.12a", "6.12")
  unclear,  // the readings disagree, or none fits
};

// `device` against `offered`. A reading fits a text when the text starts with
// the reading's form (digits, and for a decimal at most one dot) followed by
// nothing or by something that is neither digit nor dot ("1.60ps").
VersionOrder order_versions(std::string_view device, std::string_view offered);

// The device is up to date: its version is the one offered or newer.
inline bool up_to_date(VersionOrder order) { return order == VersionOrder::same || order == VersionOrder::newer; }

// Why two versions cannot be ordered (VersionOrder::equal or unclear), in words naming both.
std::string unclear_versions_reason(std::string_view device, std::string_view offered);

}  // namespace zqtools
