#include "quorixlib/discovery.hpp"

#include <stdexcept>

namespace quorixlib {
// Placeholder until the listeners land.
std::vector<DeviceRecord> run_discovery(int, std::uint16_t, const std::optional<std::vector<std::string>>&) {
  throw std::runtime_error("discovery is not available yet");
}
}  // namespace quorixlib
