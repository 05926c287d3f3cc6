#pragma once
// What the flasher and the device views say of a Host text they cannot use.
#include <optional>

#include <QString>

#include "common/address.hpp"

namespace zqtools::gui {

inline const QString HOST_REQUIRED = QStringLiteral("The form is invalid - The Host field is required.");

// Why a Host text cannot be used, or nothing when it gives an address with a host (then in
// `address`).
std::optional<QString> address_problem(const QString& text, Address& address);

}  // namespace zqtools::gui
