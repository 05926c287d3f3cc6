#pragma once
// What the flasher and the device views say of an address they cannot use.
#include <optional>

#include <QString>

#include "common/address.hpp"

namespace zqtools::gui {

inline const QString HOST_REQUIRED = QStringLiteral("The form is invalid - The Host field is required.");

// Where an address came from: the messages name it.
enum class AddressSource { host_field, discovery_list };

// Why an address cannot be used, or nothing when it gives an address with a host (then in
// `address`). An empty text is for the caller to refuse first.
std::optional<QString> address_problem(const QString& text, Address& address,
                                       AddressSource source = AddressSource::host_field);

}  // namespace zqtools::gui
